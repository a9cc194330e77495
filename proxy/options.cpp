// options.cpp - the command line: the table of options, their values, and --help.
#include "options.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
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
// or gives false with *problem saying what is wrong with it. A list option has clear,
// which a later source of options (a --config file after the command line, or after
// another file) calls before its first value of it: the later list wins.
struct Option {
  std::string_view name;     // without the leading "--"
  const char* value;         // the value's form, as the help shows it; null for a flag
  const char* help;          // lines of help, "\n" between them
  const char* default_text;  // null when there is nothing to say
  // Null for version and help: parse answers those two before it would call apply, and
  // read_config_file refuses an option without one.
  bool (*apply)(std::string_view value, Settings* settings, std::string* problem);
  void (*clear)(Settings* settings) = nullptr;
};

std::string quoted(std::string_view value) { return "\"" + printable(value) + "\""; }

// Shared by the options that take networks. A good value is appended to the list, a bad one leaves
// the list as it was. Emptying the list before a source's first value is apply_option's work.
bool apply_cidr(std::string_view value, std::vector<Cidr>* list, std::string* problem) {
  Cidr cidr;
  CidrError error;
  if (parse_cidr(value, &cidr, &error)) {
    list->push_back(cidr);
    return true;
  }
  // cidr is read here although parse_cidr gave false, so the suggestion relies on parse_cidr
  // filling it with the masked network when it reports kHostBits.
  if (error == CidrError::kHostBits) {
    char network[kCidrTextSize];
    (void)format_cidr(cidr, network);  // the length is not needed
    *problem = quoted(value) + " has bits set beyond its prefix: did you mean " + network + "?";
  } else {
    *problem = quoted(value) + " is not an IPv4 address with a prefix length (A.B.C.D/N)";
  }
  return false;
}

// The built-in list of clients does not mix with the values given: apply_option calls clear_allow
// before the first of them.
bool apply_allow(std::string_view value, Settings* settings, std::string* problem) {
  return apply_cidr(value, &settings->access.clients, problem);
}

bool apply_deny_origin(std::string_view value, Settings* settings, std::string* problem) {
  return apply_cidr(value, &settings->access.denied_origins, problem);
}

// No option of the table sets this back to false, so once one source names it, a later source
// cannot undo it.
bool apply_allow_internal_origins(std::string_view, Settings* settings, std::string*) {
  settings->access.internal_origins_allowed = true;
  return true;
}

// Tells a malformed number from one that is merely too large: callers ask this first and then
// read_number, so that the two cases can get different messages. Empty text is no number.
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
    // Tests n * 10 + digit > max without computing it, so nothing overflows even for a max of 2^64
    // - 1. With max 65535 and n 6553, digit 5 gives (65535 - 5) / 10 = 6553 and passes, while
    // digit 6 gives 6552 and is refused. max must be at least 9, or max - digit could wrap round.
    if (n > (max - digit) / 10) return false;
    n = n * 10 + digit;
  }
  *number = n;
  return true;
}

// Splits off one unit letter and multiplies the rest by it: 512M becomes digits "512" and unit
// 1048576, so 536870912 bytes. A number without a letter counts bytes.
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
  // A letter alone, such as "M", has lost its only character by now and fails here, as an empty
  // value does.
  if (!all_digits(digits)) {
    *problem = quoted(value) + " is not a size in bytes (a number, or one with K, M or G: 512M)";
    return false;
  }
  // The limit is divided by the unit before the digits are read, so that count * unit below can
  // neither pass kMaxCacheSize nor wrap.
  if (!read_number(digits, kMaxCacheSize / unit, &count)) {
    *problem = quoted(value) + " is more than 1073741824G";
    return false;
  }
  settings->cache_size = count * unit;
  return true;
}

// value as a whole number of seconds, at most most, in *seconds; false with *problem
// saying why, too_many telling what a larger number is.
bool whole_seconds(std::string_view value, uint64_t most, const char* too_many, uint64_t* seconds,
                   std::string* problem) {
  // The digits are checked first, so that "5m" is reported as no number and only a real number
  // above most gets the too_many text.
  if (!all_digits(value)) {
    *problem = quoted(value) + " is not a whole number of seconds";
    return false;
  }
  if (!read_number(value, most, seconds)) {
    *problem = quoted(value) + too_many;
    return false;
  }
  return true;
}

constexpr const char* kMoreThanADay = " is more than 86400 seconds (a day)";

bool apply_timeout(std::string_view value, Settings* settings, std::string* problem) {
  uint64_t seconds;
  if (!whole_seconds(value, kMaxTimeoutSeconds, kMoreThanADay, &seconds, problem)) return false;
  // whole_seconds has held the number to kMaxTimeoutSeconds, so the narrowing to int loses
  // nothing. Zero passes and stands for no limit.
  settings->timeout_seconds = static_cast<int>(seconds);
  return true;
}

// The same text serves for a number that is too large and for zero, which whole_seconds lets
// through and the check after it refuses.
bool apply_max_lifetime(std::string_view value, Settings* settings, std::string* problem) {
  constexpr const char* kOutside = " is not from 1 to 2147483648 seconds";
  uint64_t seconds;
  if (!whole_seconds(value, kMaxLifetimeCap, kOutside, &seconds, problem)) return false;
  if (seconds == 0) {
    *problem = quoted(value) + kOutside;
    return false;
  }
  // Kept in 64 bits because the largest value allowed, 2147483648, is one more than a 32-bit int
  // holds.
  settings->max_lifetime_seconds = static_cast<int64_t>(seconds);
  return true;
}

// Collects the ports in a list of its own and hands it over only when the whole value is good. The
// assignment replaces what an earlier option or source gave, which is why this list option needs
// no clear function.
bool apply_connect_ports(std::string_view value, Settings* settings, std::string* problem) {
  std::vector<uint16_t> ports;
  for (std::string_view rest = value;;) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    uint64_t port;
    // An empty item fails all_digits, so an empty value, "443," and "443,,563" are all refused.
    // port is compared only after read_number has set it.
    if (!all_digits(item) || !read_number(item, 65535, &port) || port == 0) {
      *problem = quoted(item) + " is not a port from 1 to 65535 (a list: 443,563)";
      return false;
    }
    ports.push_back(static_cast<uint16_t>(port));
    // With "443,563" the first round finds the comma at 3 and leaves "563"; the second finds none,
    // takes the rest as the last item and stops here.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  settings->connect_ports = std::move(ports);
  return true;
}

bool apply_http11(std::string_view, Settings* settings, std::string*) {
  settings->http11 = true;
  return true;
}

// Unlike max-lifetime, zero is a valid value here: it adds nothing to what the pages themselves
// allow.
bool apply_stale_if_error(std::string_view value, Settings* settings, std::string* problem) {
  uint64_t seconds;
  if (!whole_seconds(value, kMaxLifetimeCap, " is more than 2147483648 seconds", &seconds,
                     problem)) {
    return false;
  }
  settings->stale_if_error_seconds = static_cast<int64_t>(seconds);
  return true;
}

// Only notes the name. The file is opened by main after parsing, so a path that cannot be opened
// is not found here. An empty value comes from "--access-log=".
bool apply_access_log(std::string_view value, Settings* settings, std::string* problem) {
  if (value.empty()) {
    *problem = "the file name is empty";
    return false;
  }
  settings->access_log = value;
  return true;
}

bool apply_proxy_protocol(std::string_view value, Settings* settings, std::string* problem) {
  return apply_cidr(value, &settings->proxy_protocol, problem);
}

bool apply_stop_timeout(std::string_view value, Settings* settings, std::string* problem) {
  uint64_t seconds;
  if (!whole_seconds(value, kMaxTimeoutSeconds, kMoreThanADay, &seconds, problem)) return false;
  settings->stop_timeout_seconds = static_cast<int>(seconds);
  return true;
}

bool apply_stats_port(std::string_view value, Settings* settings, std::string* problem) {
  uint64_t port;
  // Port 0 is refused because a stats_port of 0 means that there is no status port: main starts
  // one only for another value.
  if (!all_digits(value) || !read_number(value, 65535, &port) || port == 0) {
    *problem = quoted(value) + " is not a port (1 to 65535)";
    return false;
  }
  settings->stats_port = static_cast<int>(port);
  return true;
}

bool apply_config(std::string_view value, Settings* settings, std::string* problem) {
  if (value.empty()) {
    *problem = "the file name is empty";
    return false;
  }
  // The file is not read yet: parse goes through the names in this order once the command line is
  // done, so a file wins over options that stand after its --config.
  settings->config_files.emplace_back(value);
  return true;
}

// These run before a source's first value of the option, so they drop the built-in list as well as
// one from an earlier source.
void clear_allow(Settings* settings) { settings->access.clients.clear(); }
void clear_deny_origin(Settings* settings) { settings->access.denied_origins.clear(); }
void clear_proxy_protocol(Settings* settings) { settings->proxy_protocol.clear(); }

// The parsers pick these options out by name, so the table entries use the same constants and the
// two cannot drift apart.
constexpr std::string_view kHelp = "help";
constexpr std::string_view kVersion = "version";
constexpr std::string_view kConfig = "config";

// The order here is the order of the help. Entries are known by address elsewhere (find_option
// returns a pointer into the table, and lists_named holds such pointers), so they are to be passed
// by reference and not copied.
const Option kOptions[] = {
    {"allow", "CIDR",
     "a network of clients that may use the proxy;\n"
     "repeatable, and the list replaces the default;\n"
     "0.0.0.0/0 serves everyone, others get a 403",
     "127.0.0.0/8 10.0.0.0/8 172.16.0.0/12\n"
     "192.168.0.0/16 100.64.0.0/10 169.254.0.0/16",
     apply_allow, clear_allow},
    {"allow-internal-origins", nullptr,
     "let clients not on loopback reach loopback\n"
     "(127.0.0.0/8) and link-local (169.254.0.0/16)\n"
     "destinations",
     "only clients on loopback may", apply_allow_internal_origins},
    {"deny-origin", "CIDR",
     "a network of destinations denied to every client,\n"
     "local ones included; repeatable",
     "none", apply_deny_origin, clear_deny_origin},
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
    {"http11", nullptr,
     "answer HTTP/1.1 requests as an HTTP/1.0 proxy:\n"
     "forwarded as HTTP/1.0, the connection closed\n"
     "after the response",
     "off: HTTP/1.1 misses get the 505 reply", apply_http11},
    {"connect-ports", "LIST",
     "open CONNECT tunnels to these ports (443,563),\n"
     "after the access checks of a GET",
     "none: CONNECT gets the 405 reply", apply_connect_ports},
    {"max-lifetime", "SECONDS",
     "the longest a kept page stays fresh, whatever it\n"
     "states (1 to 2147483648)",
     "none: as the page states", apply_max_lifetime},
    {"stale-if-error", "SECONDS",
     "how long past its lifetime a kept page may be\n"
     "served when its origin fails a revalidation\n"
     "(more if the page allows); 0: as pages allow",
     "0", apply_stale_if_error},
    {"access-log", "FILE",
     "append a line per request to FILE, which is\n"
     "reopened on SIGHUP",
     "none", apply_access_log},
    {"proxy-protocol", "CIDR",
     "a network of front ends (load balancers) whose\n"
     "connections begin with a PROXY protocol header\n"
     "(version 1 or 2) naming the client; repeatable",
     "none", apply_proxy_protocol, clear_proxy_protocol},
    {"stop-timeout", "SECONDS",
     "on SIGTERM, how long requests in flight may take\n"
     "to finish before the proxy exits",
     "30", apply_stop_timeout},
    {"stats-port", "PORT",
     "answer GET /metrics and GET /health on this TCP\n"
     "port of 127.0.0.1",
     "none", apply_stats_port},
    {kConfig, "FILE",
     "read options from FILE, one a line, spelled as\n"
     "here (# starts a comment); repeatable, a later\n"
     "file winning; SIGHUP reads them again",
     "none", apply_config},
    {kVersion, nullptr, "print the name and version and exit", nullptr, nullptr},
    {kHelp, nullptr, "print this help and exit", nullptr, nullptr},
};

// An option's name and value form must leave two spaces before this column. The longest now, "
// --allow-internal-origins", has 26 characters and just fits; a longer one makes help_text start
// its description on the next line.
constexpr size_t kHelpColumn = 28;

// Appends text's lines, the first after what the line holds already, the others
// indented to the help column.
void append_lines(std::string* out, std::string_view text) {
  for (;;) {
    const size_t end = text.find('\n');
    out->append(text.substr(0, end));
    out->push_back('\n');
    // Returning before the indent keeps spaces from trailing after the last line. The text's own
    // last line needs no newline, since one is added to it above.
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
    // For "  --allow CIDR", 14 characters, the other branch adds 14 spaces to reach column 28.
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
  // The figure is computed when the help is asked for, from the memory limit of the process that
  // prints it, so it can differ between a host and a container. A default of 2147483648 bytes
  // shows as 2.0.
  char size[64];
  (void)std::snprintf(
      size, sizeof size, "%.1f",
      static_cast<double>(default_cache_size()) / static_cast<double>(uint64_t{1} << 30));
  text.append("\n\"--\" ends the options. Here the default cache size is ")
      .append(size)
      .append("G.\n");
  return text;
}

// For a missing or unusable port, or operands left over: print_outcome gives status 1 for it,
// where a bad option gives 2.
CommandLine usage() {
  CommandLine line;
  line.outcome = CommandLine::kUsage;
  line.message = "Use: listen_port\n";
  return line;
}

// Builds a new CommandLine, so the settings read up to the failure are dropped with the old one.
CommandLine error(std::string_view option, const std::string& problem) {
  CommandLine line;
  line.outcome = CommandLine::kError;
  line.message = "proxy: --" + printable(option) + ": " + problem + "\n";
  return line;
}

// Names match exactly and whole: there are no abbreviations. Null means that the name is unknown.
const Option* find_option(std::string_view name) {
  for (const Option& candidate : kOptions) {
    if (candidate.name == name) return &candidate;
  }
  return nullptr;
}

// Applies one option, named name with its value, from a source of options in which
// the list options of lists already named are noted (so that a later source's list
// replaces an earlier one's).
bool apply_option(const Option& option, std::string_view value, Settings* settings,
                  std::vector<const Option*>* lists_named, std::string* problem) {
  // The first value of a list option in a source empties the list, and later ones from the same
  // source add to it. Two --allow on the command line give a list of two; one --allow in a file
  // then leaves a list of one. A refused value leaves the list emptied, which does no harm because
  // both callers then give up with an error.
  if (option.clear != nullptr) {
    bool named = false;
    for (const Option* listed : *lists_named) named = named || listed == &option;
    if (!named) {
      option.clear(settings);
      lists_named->push_back(&option);
    }
  }
  return option.apply(value, settings, problem);
}

// Reads the options of a --config file into *line's settings; false with line's
// outcome kError and its message naming the file (and the line) when the file
// cannot be read or holds a bad option.
bool read_config_file(const std::string& path, CommandLine* line) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string text;
  // This flag hides the system call's name, hence ::read below. It stays true through end of file
  // and turns false on an error, which also ends the loop.
  bool read = fd != -1;
  while (read) {
    char chunk[4096];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) read = false;
    if (got <= 0) break;
    text.append(chunk, static_cast<size_t>(got));
    // Bounds the memory taken when the path names something endless, such as a device. A file of
    // exactly 1 MiB is still accepted.
    if (text.size() > 1024 * 1024) {
      errno = EFBIG;
      read = false;
    }
  }
  // Saved before close, which may change errno, so that the message gives the reason of the open
  // or read that failed.
  const int err = errno;
  if (fd != -1) (void)close(fd);  // read-only: nothing to lose
  if (!read) {
    char buffer[128];
    line->outcome = CommandLine::kError;
    line->message = "proxy: --config: cannot read " + quoted(path) + ": " +
                    strerror_r(err, buffer, sizeof buffer) + "\n";
    return false;
  }
  // New for each file, so that a file's first value of a list option replaces the list from the
  // command line or from a file before it.
  std::vector<const Option*> lists_named;
  int number = 0;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t end = rest.find('\n');
    std::string_view entry = rest.substr(0, end);
    // The last line may lack its newline: the rest is then used up whole, which ends the loop.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // Counted before blank and comment lines are skipped, so that the number in a message is the
    // line's place in the file.
    ++number;
    // A "#" starts a comment wherever it stands, inside a value too, so a value in a file cannot
    // contain one.
    const size_t hash = entry.find('#');
    if (hash != std::string_view::npos) entry = entry.substr(0, hash);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
      entry.remove_prefix(1);
    // The carriage return is trimmed as well, so files with CRLF line ends read the same.
    while (!entry.empty() &&
           (entry.back() == ' ' || entry.back() == '\t' || entry.back() == '\r')) {
      entry.remove_suffix(1);
    }
    if (entry.empty()) continue;
    const std::string where = "proxy: " + printable(path) + ":" + std::to_string(number) + ": ";
    if (entry.substr(0, 2) != "--") {
      line->outcome = CommandLine::kError;
      line->message = where + quoted(entry) + " is not an option (--name VALUE)\n";
      return false;
    }
    // For "--cache-size 512M" split is 12, so the name is the 10 characters after the dashes.
    // Blanks in front of the value are dropped below; those behind it went with the line's
    // trimming.
    const size_t split = entry.find_first_of("= \t");
    const std::string_view name =
        entry.substr(2, split == std::string_view::npos ? entry.npos : split - 2);
    std::string_view value;
    if (split != std::string_view::npos) {
      value = entry.substr(split + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    }
    const Option* option = find_option(name);
    std::string problem;
    // Options without apply (help and version) only make sense on a command line. Refusing config
    // keeps files from naming other files, so reading them cannot recurse.
    if (option == nullptr || option->apply == nullptr || option->name == kConfig) {
      problem = option == nullptr ? "unknown option (proxy --help lists them)"
                                  : "is not an option a file may hold";
    } else if (option->value == nullptr && !value.empty()) {
      // Only a line with no separator at all counts as lacking its value. "--access-log=" goes on
      // with an empty value, which the option's own apply judges.
      problem = "takes no value, but was given " + quoted(value);
    } else if (option->value != nullptr && split == std::string_view::npos) {
      problem = std::string("needs a value (") + option->value + ")";
    } else if (apply_option(*option, value, &line->settings, &lists_named, &problem)) {
      continue;
    }
    // Reached by all the failures above, since a good option has gone on to the next line.
    // Settings from earlier lines stay applied in *line, so the outcome must be looked at before
    // the settings are used.
    line->outcome = CommandLine::kError;
    line->message = where + "--" + printable(name) + ": " + problem + "\n";
    return false;
  }
  return true;
}

CommandLine parse(int argc, const char* const* argv) {
  CommandLine line;
  std::vector<const Option*> lists_named;
  int at = 1;
  for (; at < argc; ++at) {
    const std::string_view arg = argv[at];
    // The first argument that does not start with two dashes ends the options, so "-5" is taken as
    // the port and refused below.
    if (arg.substr(0, 2) != "--") break;
    if (arg == "--") {
      ++at;
      break;
    }
    // Only the first "=" separates, so a value may hold others.
    const size_t equals = arg.find('=');
    const std::string_view name =
        arg.substr(2, equals == std::string_view::npos ? arg.npos : equals - 2);
    const Option* option = find_option(name);
    if (option == nullptr) return error(name, "unknown option (proxy --help lists them)");
    std::string_view value;
    if (option->value == nullptr) {
      if (equals != std::string_view::npos) {
        return error(name, "takes no value, but was given " + quoted(arg.substr(equals + 1)));
      }
    } else if (equals != std::string_view::npos) {
      value = arg.substr(equals + 1);
    } else if (at + 1 < argc) {
      // The next argument is the value whatever it looks like, even if it starts with "--".
      value = argv[++at];
    } else {
      return error(name, std::string("needs a value (") + option->value + ")");
    }
    // Answered at once: arguments after it are not looked at and no configuration file is read,
    // but a bad option before it has already ended the parse with an error.
    if (option->name == kHelp) {
      line.outcome = CommandLine::kHelp;
      line.message = help_text();
      return line;
    }
    if (option->name == kVersion) {
      line.outcome = CommandLine::kVersion;
      line.message = "proxy (caching-proxy) " PROXY_VERSION "\n";
      return line;
    }
    std::string problem;
    if (!apply_option(*option, value, &line.settings, &lists_named, &problem)) {
      return error(name, problem);
    }
  }
  // Exactly one argument must remain. For "proxy --http11 8080" argc is 3 and at is 2, which
  // leaves one.
  if (argc - at != 1) return usage();
  // Read like atoi: white space, a sign, digits; no digits gives 0. Only the low 16
  // bits reach the socket, so a number whose low 16 bits are 0 would bind to a port
  // the system picks.
  const int port = static_cast<int>(std::strtol(argv[at], nullptr, 10));
  // 65536 is refused because its low 16 bits are 0, while 65537 passes and would bind to port 1.
  if (port <= 0 || (port & 0xffff) == 0) return usage();
  line.settings.port = port;
  // The files, in order, after the command line: a later source wins.
  const std::vector<std::string> files = line.settings.config_files;
  // Files are read even when the command line alone was complete, and the first one that fails
  // ends the parse with its message already in line.
  for (const std::string& file : files) {
    if (!read_config_file(file, &line)) return line;
  }
  return line;
}

// Reads the start of a small file into buffer, zero-terminated; false when it cannot
// be opened or read.
bool read_small_file(const char* path, char* buffer, size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd == -1) return false;
  size_t used = 0;
  // Leaves one byte for the terminating zero. A file longer than size - 1 bytes is cut off without
  // notice.
  while (used + 1 < size) {
    const ssize_t got = read(fd, buffer + used, size - 1 - used);
    if (got < 0 && errno == EINTR) continue;
    // An error after some bytes ends the text like the end of the file; what was read counts, and
    // only an empty result gives false.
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
  // "536870912\n" is cut at the newline and read as a number; "max" has no digits and falls to the
  // no-limit value, as does a file that is missing. That value is the largest there is, so it
  // never wins when the lowest is taken.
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
  // A group is also bound by the limits of its ancestors. For "/a/b" this reads the file in
  // base/a/b, then base/a, then base; for "/", trimmed to nothing above, only the one in base.
  for (;;) {
    char path[PATH_MAX];
    const int size =
        std::snprintf(path, sizeof path, "%.*s%.*s/%s", static_cast<int>(base.size()), base.data(),
                      static_cast<int>(cgroup.size()), cgroup.data(), file);
    // A path too long for the buffer is skipped, and the shorter ones of its ancestors are still
    // tried.
    if (size > 0 && static_cast<size_t>(size) < sizeof path) {
      const uint64_t limit = read_limit(path);
      if (limit < lowest) lowest = limit;
    }
    if (cgroup.empty()) return lowest;
    // Ends only because cgroup starts with "/", which memory_limit_from checks: cutting at the
    // last slash then shortens it each time. Without a slash, rfind would find nothing and the
    // same text would come round for ever.
    cgroup = cgroup.substr(0, cgroup.rfind('/'));
  }
}

}  // namespace

// Takes the contents of the process's cgroup list and the mount point as arguments and gives the
// lowest of physical and the limits found. Lines that do not have the expected form are passed
// over.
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
    // With no first colon the search for a second is skipped, and the one check below covers both
    // cases.
    const size_t second = first == std::string_view::npos ? first : entry.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = entry.substr(0, first);
    const std::string_view controllers = entry.substr(first + 1, second - first - 1);
    const std::string_view path = entry.substr(second + 1);
    if (path.empty() || path[0] != '/') continue;
    uint64_t found = ~uint64_t{0};
    // The unified hierarchy (cgroup v2) has a line such as "0::/a/b", and its groups lie directly
    // below the root.
    if (id == "0" && controllers.empty()) {
      found = lowest_limit(cgroup_root, path, "memory.max");
    } else {
      bool memory = false;
      // Version 1 lines such as "4:cpu,memory:/a" name their controllers. Whole names are
      // compared, so that a longer name containing "memory" does not match.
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
  // sysconf gives -1 for a value it does not know; the memory then counts as unlimited, and only a
  // cgroup can lower it.
  const uint64_t physical = pages > 0 && page_size > 0
                                ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size)
                                : ~uint64_t{0};
  char text[8192];
  if (!read_small_file("/proc/self/cgroup", text, sizeof text)) return physical;
  return memory_limit_from(text, "/sys/fs/cgroup", physical);
}

uint64_t default_cache_size() {
  // Worked out once, at the first call, and kept: a cgroup limit changed later does not move the
  // default. The cap matters when no limit could be found, as a quarter of 2^64 - 1 is then more
  // than kMaxCacheSize.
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
    // Its message stays empty, which print_outcome takes as the sign that memory ran out.
    CommandLine line;  // allocates nothing
    line.outcome = CommandLine::kError;
    return line;
  }
}

uint64_t cache_size_within(uint64_t asked, uint64_t limit) {
  // Asked for 8 GiB with a limit of 4 GiB, this gives 3 GiB, leaving a quarter for the rest of the
  // process. A request equal to the limit is kept as it is. Dividing before multiplying keeps a
  // large limit from overflowing.
  return asked > limit ? limit / 4 * 3 : asked;
}

int print_outcome(const CommandLine& line) {
  switch (line.outcome) {
    case CommandLine::kRun:
      // Not an exit status: it says that there is nothing to print and the proxy is to run.
      return -1;
    case CommandLine::kHelp:
    case CommandLine::kVersion:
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
  return 2;
}

namespace {

// A record of settings and the one it replaced: the records live for as long as the
// process, none destroyed under a thread that may still read it (a reload leaves the
// old record to those that hold it; reloads are few, and a record is small), and
// each stays reachable from the newest.
struct Installed {
  Settings settings;
  const Installed* older;
};

// The settings that threads read: set by install_settings before the threads that
// read them start, and replaced, whole, by a reload (one writer at a time).
std::atomic<const Installed*> installed{nullptr};

// Makes chosen the settings that threads read; false if there is no memory for it.
bool install(Settings* chosen) {
  Installed* fresh = new (std::nothrow) Installed{Settings{}, nullptr};
  if (fresh == nullptr) return false;
  try {
    fresh->settings = std::move(*chosen);
  } catch (const std::bad_alloc&) {
    delete fresh;
    return false;
  }
  fresh->older = installed.load(std::memory_order_acquire);
  // The release store pairs with the acquire load in settings(): a thread that sees the new
  // pointer also sees the filled record, so both fields must be set before it. The load and this
  // store are separate steps, so two writers at once could drop a record from the chain.
  installed.store(fresh, std::memory_order_release);
  return true;
}

}  // namespace

bool install_settings(Settings chosen) { return install(&chosen); }

// Parses the same arguments again, which reads the configuration files anew. On any failure the
// settings in use stay as they were.
bool reload_settings(int argc, const char* const* argv, Settings* reloaded) {
  CommandLine line = parse_command_line(argc, argv);
  if (line.outcome != CommandLine::kRun) {
    (void)print_outcome(line);
    return false;
  }
  try {
    *reloaded = line.settings;
  } catch (const std::bad_alloc&) {
    say_error("memory is finished\n");
    return false;
  }
  // Comes after the copy into *reloaded because install moves the settings out of line. If it
  // fails, *reloaded holds settings that are not in force, so the caller must go by the result.
  if (!install(&line.settings)) {
    say_error("memory is finished\n");
    return false;
  }
  return true;
}

// The reference stays valid after a reload, as old records are kept, but a later call may give a
// newer record. Code that needs several values to agree should take one reference and read them
// all from it.
const Settings& settings() {
  if (const Installed* current = installed.load(std::memory_order_acquire)) {
    return current->settings;
  }
  // Serves calls made before install_settings. It is never deleted, so no destructor at exit can
  // take it from a thread that is still running.
  static const Settings* const defaults = new Settings;
  return *defaults;
}
