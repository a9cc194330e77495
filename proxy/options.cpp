// options.cpp - the command line: the table of options, their values, and --help.
#include "options.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

#include "say.h"

namespace {

// One option of the table. apply reads the value (empty for a flag) into *settings,
// or gives false with *problem saying what is wrong with it.
struct Option {
  std::string_view name;     // without the leading "--"
  const char* value;         // the value's form, as the help shows it; null for a flag
  const char* help;          // lines of help, "\n" between them
  const char* default_text;  // null when there is nothing to say
  bool (*apply)(std::string_view value, Settings* settings, std::string* problem);
};

std::string quoted(std::string_view value) { return "\"" + printable(value) + "\""; }

bool apply_cidr(std::string_view value, std::vector<Cidr>* list, std::string* problem) {
  Cidr cidr;
  CidrError error;
  if (parse_cidr(value, &cidr, &error)) {
    list->push_back(cidr);
    return true;
  }
  if (error == CidrError::kHostBits) {
    char network[kCidrTextSize];
    (void)format_cidr(cidr, network);  // the length is not needed
    *problem = quoted(value) + " has bits set beyond its prefix: did you mean " + network + "?";
  } else {
    *problem = quoted(value) + " is not an IPv4 address with a prefix length (A.B.C.D/N)";
  }
  return false;
}

bool apply_allow(std::string_view value, Settings* settings, std::string* problem) {
  return apply_cidr(value, &settings->access.clients, problem);
}

bool apply_deny_origin(std::string_view value, Settings* settings, std::string* problem) {
  return apply_cidr(value, &settings->access.denied_origins, problem);
}

bool apply_allow_internal_origins(std::string_view, Settings* settings, std::string*) {
  settings->access.internal_origins_allowed = true;
  return true;
}

bool all_digits(std::string_view value) {
  for (const char c : value) {
    if (c < '0' || c > '9') return false;
  }
  return !value.empty();
}

// Reads decimal digits, all of value; false when there are none, other characters,
// or a number above max.
bool read_number(std::string_view value, uint64_t max, uint64_t* number) {
  if (value.empty()) return false;
  uint64_t n = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (n > (max - digit) / 10) return false;
    n = n * 10 + digit;
  }
  *number = n;
  return true;
}

bool apply_cache_size(std::string_view value, Settings* settings, std::string* problem) {
  uint64_t unit = 1;
  std::string_view digits = value;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'K':
      case 'k':
        unit = uint64_t{1} << 10;
        break;
      case 'M':
      case 'm':
        unit = uint64_t{1} << 20;
        break;
      case 'G':
      case 'g':
        unit = uint64_t{1} << 30;
        break;
      default:
        break;
    }
    if (unit != 1) digits.remove_suffix(1);
  }
  uint64_t count;
  if (!all_digits(digits)) {
    *problem = quoted(value) + " is not a size in bytes (a number, or one with K, M or G: 512M)";
    return false;
  }
  if (!read_number(digits, kMaxCacheSize / unit, &count)) {
    *problem = quoted(value) + " is more than 1073741824G";
    return false;
  }
  settings->cache_size = count * unit;
  return true;
}

bool apply_timeout(std::string_view value, Settings* settings, std::string* problem) {
  uint64_t seconds;
  if (!all_digits(value)) {
    *problem = quoted(value) + " is not a whole number of seconds";
    return false;
  }
  if (!read_number(value, kMaxTimeoutSeconds, &seconds)) {
    *problem = quoted(value) + " is more than 86400 seconds (a day)";
    return false;
  }
  settings->timeout_seconds = static_cast<int>(seconds);
  return true;
}

bool apply_access_log(std::string_view value, Settings* settings, std::string* problem) {
  if (value.empty()) {
    *problem = "the file name is empty";
    return false;
  }
  settings->access_log = value;
  return true;
}

constexpr std::string_view kHelp = "help";

const Option kOptions[] = {
    {"allow", "CIDR",
     "a network of clients that may use the proxy;\n"
     "repeatable, and the list replaces the default;\n"
     "0.0.0.0/0 serves everyone, others get a 403",
     "127.0.0.0/8 10.0.0.0/8 172.16.0.0/12\n"
     "192.168.0.0/16 100.64.0.0/10 169.254.0.0/16",
     apply_allow},
    {"allow-internal-origins", nullptr,
     "let clients not on loopback reach loopback\n"
     "(127.0.0.0/8) and link-local (169.254.0.0/16)\n"
     "destinations",
     "only clients on loopback may", apply_allow_internal_origins},
    {"deny-origin", "CIDR",
     "a network of destinations denied to every client,\n"
     "local ones included; repeatable",
     "none", apply_deny_origin},
    {"cache-size", "SIZE",
     "bytes of pages kept, with K, M or G for powers\n"
     "of 1024 (512M, 2G); 0 keeps none",
     "a quarter of the memory the proxy may use:\n"
     "physical memory, or the cgroup's limit if lower",
     apply_cache_size},
    {"timeout", "SECONDS",
     "how long a client or an origin may keep the\n"
     "proxy waiting, at most 86400 (a day); 0: no limit",
     "60", apply_timeout},
    {"access-log", "FILE",
     "append a line per request to FILE, which is\n"
     "reopened on SIGHUP",
     "none", apply_access_log},
    {kHelp, nullptr, "print this help and exit", nullptr, nullptr},
};

constexpr size_t kHelpColumn = 28;

// Appends text's lines, the first after what the line holds already, the others
// indented to the help column.
void append_lines(std::string* out, std::string_view text) {
  for (;;) {
    const size_t end = text.find('\n');
    out->append(text.substr(0, end));
    out->push_back('\n');
    if (end == std::string_view::npos) return;
    out->append(kHelpColumn, ' ');
    text.remove_prefix(end + 1);
  }
}

std::string help_text() {
  std::string text =
      "Usage: proxy [OPTION]... PORT\n"
      "A caching forward proxy for HTTP/1.0 on TCP port PORT of every IPv4 interface.\n"
      "\n"
      "Options, which come before the port, as --name VALUE or --name=VALUE:\n";
  for (const Option& option : kOptions) {
    std::string head = "  --";
    head.append(option.name);
    if (option.value != nullptr) head.append(" ").append(option.value);
    text.append(head);
    if (head.size() + 2 > kHelpColumn) {
      text.push_back('\n');
      text.append(kHelpColumn, ' ');
    } else {
      text.append(kHelpColumn - head.size(), ' ');
    }
    append_lines(&text, option.help);
    if (option.default_text != nullptr) {
      text.append(kHelpColumn, ' ');
      append_lines(&text, std::string("default: ") + option.default_text);
    }
  }
  char size[64];
  (void)std::snprintf(
      size, sizeof size, "%.1f",
      static_cast<double>(default_cache_size()) / static_cast<double>(uint64_t{1} << 30));
  text.append("\n\"--\" ends the options. Here the default cache size is ")
      .append(size)
      .append("G.\n");
  return text;
}

CommandLine usage() {
  CommandLine line;
  line.outcome = CommandLine::kUsage;
  line.message = "Use: listen_port\n";
  return line;
}

CommandLine error(std::string_view option, const std::string& problem) {
  CommandLine line;
  line.outcome = CommandLine::kError;
  line.message = "proxy: --" + printable(option) + ": " + problem + "\n";
  return line;
}

CommandLine parse(int argc, const char* const* argv) {
  CommandLine line;
  int at = 1;
  for (; at < argc; ++at) {
    const std::string_view arg = argv[at];
    if (arg.substr(0, 2) != "--") break;
    if (arg == "--") {
      ++at;
      break;
    }
    const size_t equals = arg.find('=');
    const std::string_view name =
        arg.substr(2, equals == std::string_view::npos ? arg.npos : equals - 2);
    const Option* option = nullptr;
    for (const Option& candidate : kOptions) {
      if (candidate.name == name) option = &candidate;
    }
    if (option == nullptr) return error(name, "unknown option (proxy --help lists them)");
    std::string_view value;
    if (option->value == nullptr) {
      if (equals != std::string_view::npos) {
        return error(name, "takes no value, but was given " + quoted(arg.substr(equals + 1)));
      }
    } else if (equals != std::string_view::npos) {
      value = arg.substr(equals + 1);
    } else if (at + 1 < argc) {
      value = argv[++at];
    } else {
      return error(name, std::string("needs a value (") + option->value + ")");
    }
    if (option->name == kHelp) {
      line.outcome = CommandLine::kHelp;
      line.message = help_text();
      return line;
    }
    std::string problem;
    if (!option->apply(value, &line.settings, &problem)) return error(name, problem);
  }
  if (argc - at != 1) return usage();
  // Read like atoi: white space, a sign, digits; no digits gives 0. Only the low 16
  // bits reach the socket, so a number whose low 16 bits are 0 would bind to a port
  // the system picks.
  const int port = static_cast<int>(std::strtol(argv[at], nullptr, 10));
  if (port <= 0 || (port & 0xffff) == 0) return usage();
  line.settings.port = port;
  return line;
}

// Reads the start of a small file into buffer, zero-terminated; false when it cannot
// be opened or read.
bool read_small_file(const char* path, char* buffer, size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd == -1) return false;
  size_t used = 0;
  while (used + 1 < size) {
    const ssize_t got = read(fd, buffer + used, size - 1 - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    used += static_cast<size_t>(got);
  }
  (void)close(fd);  // read-only: nothing to lose
  buffer[used] = '\0';
  return used > 0;
}

// The limit in a cgroup limit file: a number of bytes, or "max" (or anything else)
// for none.
uint64_t read_limit(const char* path) {
  char text[64];
  uint64_t limit;
  if (!read_small_file(path, text, sizeof text) ||
      !read_number(std::string_view(text, std::strcspn(text, "\n")), ~uint64_t{0}, &limit)) {
    return ~uint64_t{0};
  }
  return limit;
}

// The lowest limit in file of directory base + cgroup and of the directories above
// it up to base.
uint64_t lowest_limit(std::string_view base, std::string_view cgroup, const char* file) {
  uint64_t lowest = ~uint64_t{0};
  while (!cgroup.empty() && cgroup.back() == '/') cgroup.remove_suffix(1);
  for (;;) {
    char path[PATH_MAX];
    const int size =
        std::snprintf(path, sizeof path, "%.*s%.*s/%s", static_cast<int>(base.size()), base.data(),
                      static_cast<int>(cgroup.size()), cgroup.data(), file);
    if (size > 0 && static_cast<size_t>(size) < sizeof path) {
      const uint64_t limit = read_limit(path);
      if (limit < lowest) lowest = limit;
    }
    if (cgroup.empty()) return lowest;
    cgroup = cgroup.substr(0, cgroup.rfind('/'));
  }
}

}  // namespace

uint64_t memory_limit_from(std::string_view proc_self_cgroup, std::string_view cgroup_root,
                           uint64_t physical) {
  uint64_t limit = physical;
  while (!proc_self_cgroup.empty()) {
    const size_t end = proc_self_cgroup.find('\n');
    std::string_view entry = proc_self_cgroup.substr(0, end);
    proc_self_cgroup.remove_prefix(end == std::string_view::npos ? proc_self_cgroup.size()
                                                                 : end + 1);
    // hierarchy-ID:controller-list:cgroup-path
    const size_t first = entry.find(':');
    const size_t second = first == std::string_view::npos ? first : entry.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = entry.substr(0, first);
    const std::string_view controllers = entry.substr(first + 1, second - first - 1);
    const std::string_view path = entry.substr(second + 1);
    if (path.empty() || path[0] != '/') continue;
    uint64_t found = ~uint64_t{0};
    if (id == "0" && controllers.empty()) {
      found = lowest_limit(cgroup_root, path, "memory.max");
    } else {
      bool memory = false;
      for (std::string_view rest = controllers; !rest.empty();) {
        const size_t comma = rest.find(',');
        memory = memory || rest.substr(0, comma) == "memory";
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
      }
      if (!memory) continue;
      char base[PATH_MAX];
      const int size = std::snprintf(base, sizeof base, "%.*s/memory",
                                     static_cast<int>(cgroup_root.size()), cgroup_root.data());
      if (size <= 0 || static_cast<size_t>(size) >= sizeof base) continue;
      found = lowest_limit(base, path, "memory.limit_in_bytes");
    }
    if (found < limit) limit = found;
  }
  return limit;
}

uint64_t memory_limit() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  const uint64_t physical = pages > 0 && page_size > 0
                                ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size)
                                : ~uint64_t{0};
  char text[8192];
  if (!read_small_file("/proc/self/cgroup", text, sizeof text)) return physical;
  return memory_limit_from(text, "/sys/fs/cgroup", physical);
}

uint64_t default_cache_size() {
  static const uint64_t size = [] {
    const uint64_t quarter = memory_limit() / 4;
    return quarter < kMaxCacheSize ? quarter : kMaxCacheSize;
  }();
  return size;
}

CommandLine parse_command_line(int argc, const char* const* argv) {
  try {
    return parse(argc, argv);
  } catch (const std::bad_alloc&) {
    CommandLine line;  // allocates nothing
    line.outcome = CommandLine::kError;
    return line;
  }
}

uint64_t cache_size_within(uint64_t asked, uint64_t limit) {
  return asked > limit ? limit / 4 * 3 : asked;
}

int print_outcome(const CommandLine& line) {
  switch (line.outcome) {
    case CommandLine::kRun:
      return -1;
    case CommandLine::kHelp:
      trace("%s", line.message.c_str());
      return 0;
    case CommandLine::kUsage:
      trace("%s", line.message.c_str());
      return 1;
    case CommandLine::kError:
      break;
  }
  const std::string_view text = line.message.empty() ? std::string_view("memory is finished\n")
                                                     : std::string_view(line.message);
  say_error("%.*s", static_cast<int>(text.size()), text.data());
  return 1;
}

namespace {

// Set once by install_settings, before the threads that read it start.
const Settings* installed = nullptr;

}  // namespace

// The records live for as long as the process: none is destroyed at exit under a
// thread that still reads it.
void install_settings(Settings chosen) {
  static Settings* const storage = new Settings;
  *storage = std::move(chosen);
  installed = storage;
}

const Settings& settings() {
  if (installed != nullptr) return *installed;
  static const Settings* const defaults = new Settings;
  return *defaults;
}
