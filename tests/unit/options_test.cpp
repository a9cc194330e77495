// The command line: the port as it always was, each option's good and bad values,
// --help, and the default cache size from the memory that the proxy may use.
#include "options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Two tests walk this list: each name must stand in the --help text, and in both the manual page
// and the readme. A name added here fails those tests until all three texts mention it.
const std::vector<std::string> kOptionNames = {"--allow",          "--allow-internal-origins",
                                               "--deny-origin",    "--cache-size",
                                               "--timeout",        "--access-log",
                                               "--max-lifetime",   "--stale-if-error",
                                               "--proxy-protocol", "--stats-port",
                                               "--stop-timeout",   "--config",
                                               "--version",        "--help"};

// Builds what main would receive: the program name first, then the arguments, then a null pointer.
// The pointers lead into the strings of args, so they hold only as long as args does; callers that
// pass a braced list read the result after those strings are gone.
CommandLine Parse(const std::vector<std::string>& args) {
  std::vector<const char*> argv{"proxy"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  // The count takes in the program name but not the closing null: for {"3128"} it is 2, and
  // argv[2] is the null pointer.
  return parse_command_line(static_cast<int>(args.size()) + 1, argv.data());
}

// Failure messages only. PrintToString puts each string in quotes, so an empty argument or one
// with spaces can still be told apart.
std::string Args(const std::vector<std::string>& args) { return testing::PrintToString(args); }

// Gives the ranges in list order, a space after each, and an empty text for an empty list. Because
// order shows in the text, comparing two such texts also compares the order in which ranges were
// added.
std::string Describe(const std::vector<Cidr>& list) {
  std::string text;
  for (const Cidr& cidr : list) {
    // The result is read back as a C string, so format_cidr has to leave a terminated text within
    // kCidrTextSize bytes.
    char one[kCidrTextSize];
    (void)format_cidr(cidr, one);
    text += std::string(one) + " ";
  }
  return text;
}

// Every field of settings, so that one comparison shows any difference.
std::string Describe(const Settings& s) {
  // The tests compare settings through this text and not field by field. A field left out here
  // could differ without failing a test, so a new one has to be added. For config files only their
  // number is shown, not their names.
  std::ostringstream out;
  out << "port " << s.port << ", allow [" << Describe(s.access.clients) << "], internal "
      << s.access.internal_origins_allowed << ", deny [" << Describe(s.access.denied_origins)
      << "], cache " << s.cache_size << ", timeout " << s.timeout_seconds << ", log '"
      << s.access_log << "', max lifetime " << s.max_lifetime_seconds << ", stale on error "
      << s.stale_if_error_seconds << ", front ends [" << Describe(s.proxy_protocol) << "], stop "
      << s.stop_timeout_seconds << ", stats " << s.stats_port << ", config files "
      << s.config_files.size();
  return out.str();
}

// Makes the mask from a prefix length of 0 to 32. Prefix 8 shifts the ones left by 24, giving
// 0xff000000; prefix 32 shifts by 0 and keeps all the ones.
Cidr Net(uint32_t network, int prefix) {
  // Prefix 0 is a case of its own because shifting a 32-bit value by 32 is undefined in C++. The
  // network is stored as given, so callers pass one with no bits set below the prefix.
  return Cidr{network, prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix)};
}

// What goes wrong with the port gives kUsage and a fixed line, while a wrong option gives kError
// and a line that names it. The value -5 belongs here as well, though its low 16 bits are 65531
// and not 0, so a test of those bits alone would not refuse it.
TEST(CommandLine, WrongArgumentsGiveTheUsageLine) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"3128", "3129"},
      {"0"},
      {"-5"},
      {"-0"},
      {"abc"},
      {" +x"},
      {""},
      {"65536"},  // only the low 16 bits reach the socket, and they are 0
      {"131072"},
      {"--"},
      {"--", "--help"},  // after "--", a port that reads as 0
      {"--", "3128", "3129"},
      {"--timeout", "5"},  // no port
      {"3128", "--help"},  // options come before the port
      {"3128", "--timeout", "5"},
  };
  for (const auto& args : cases) {
    const CommandLine line = Parse(args);
    EXPECT_EQ(line.outcome, CommandLine::kUsage) << Args(args);
    EXPECT_EQ(line.message, "Use: listen_port\n") << Args(args);
  }
}

// As with atoi, leading spaces and a plus sign are skipped and reading stops at the first
// character that is no digit, so "8080abc" is 8080. The parser keeps the whole number: 68667 stays
// as it is, and its low 16 bits are 68667 - 65536 = 3131.
TEST(CommandLine, ThePortIsReadLikeAtoi) {
  struct Case {
    std::vector<std::string> args;
    int port;
  } cases[] = {
      {{"3128"}, 3128},   {{"8080abc"}, 8080},    {{"  +3130"}, 3130},
      {{"68667"}, 68667},  // as read; main uses its low 16 bits
      {{"65535"}, 65535}, {{"--", "3128"}, 3128}, {{"--timeout", "5", "--", "3129"}, 3129},
  };
  for (const Case& c : cases) {
    const CommandLine line = Parse(c.args);
    // The parser's own message is added to the failure text, since it tells why a port was
    // refused.
    EXPECT_EQ(line.outcome, CommandLine::kRun) << Args(c.args) << line.message;
    EXPECT_EQ(line.message, "");
    EXPECT_EQ(line.settings.port, c.port) << Args(c.args);
  }
}

TEST(CommandLine, ThePortAloneGivesTheDefaults) {
  const CommandLine line = Parse({"3128"});
  Settings expected;
  expected.port = 3128;
  // Both sides take their defaults from Settings, so this shows that parsing changes nothing but
  // the port. It can't show that a default itself has changed, which is why some values are
  // spelled out below.
  EXPECT_EQ(Describe(line.settings), Describe(expected));
  EXPECT_TRUE(line.settings.access.clients.empty()) << "the default list";
  EXPECT_EQ(line.settings.timeout_seconds, 60);
  // This default comes from the memory of the machine that runs the test, so it is compared with
  // the function's result and not with a fixed number.
  EXPECT_EQ(line.settings.cache_size, default_cache_size());
}

// Options that hold a list add to it each time they are given; for the others the last value wins,
// so 1M followed by 3M leaves 3M. K, M and G stand for shifts by 10, 20 and 30 bits in either
// letter case: 1073741824G is 2^30 times 2^30, the same 2^60 as 1152921504606846976, which is the
// largest size taken. Leading zeros don't make a number octal.
TEST(CommandLine, EachOptionTakesItsValueInEitherForm) {
  struct Case {
    std::vector<std::string> args;  // before the port
    // Applied to fresh defaults, it states the whole effect the arguments should have. An option
    // that also touched some other field would show up in the comparison.
    std::function<void(Settings*)> change;
  } cases[] = {
      {{"--allow", "10.0.0.0/8"}, [](Settings* s) { s->access.clients = {Net(0x0a000000, 8)}; }},
      {{"--allow=10.0.0.0/8"}, [](Settings* s) { s->access.clients = {Net(0x0a000000, 8)}; }},
      {{"--allow", "0.0.0.0/0", "--allow=127.0.0.1"},
       [](Settings* s) {
         s->access.clients = {Net(0, 0), Net(0x7f000001, 32)};
       }},
      {{"--allow-internal-origins"},
       [](Settings* s) { s->access.internal_origins_allowed = true; }},
      {{"--deny-origin", "127.0.0.2", "--deny-origin=192.0.2.0/24"},
       [](Settings* s) {
         // 0xc0000200 is 192.0.2.0. As with --allow, the second use adds a range and doesn't
         // replace the first.
         s->access.denied_origins = {Net(0x7f000002, 32), Net(0xc0000200, 24)};
       }},
      {{"--cache-size", "1048576"}, [](Settings* s) { s->cache_size = 1048576; }},
      {{"--cache-size=0"}, [](Settings* s) { s->cache_size = 0; }},
      {{"--cache-size", "512K"}, [](Settings* s) { s->cache_size = 512u << 10; }},
      {{"--cache-size", "512m"}, [](Settings* s) { s->cache_size = 512u << 20; }},
      {{"--cache-size=2G"}, [](Settings* s) { s->cache_size = uint64_t{2} << 30; }},
      {{"--cache-size", "1073741824G"}, [](Settings* s) { s->cache_size = uint64_t{1} << 60; }},
      {{"--cache-size", "1152921504606846976"},
       [](Settings* s) { s->cache_size = uint64_t{1} << 60; }},
      {{"--cache-size", "1M", "--cache-size", "3M"}, [](Settings* s) { s->cache_size = 3u << 20; }},
      {{"--timeout", "0"}, [](Settings* s) { s->timeout_seconds = 0; }},
      {{"--timeout=86400"}, [](Settings* s) { s->timeout_seconds = 86400; }},
      {{"--timeout", "007"}, [](Settings* s) { s->timeout_seconds = 7; }},
      {{"--timeout", "5", "--timeout", "9"}, [](Settings* s) { s->timeout_seconds = 9; }},
      {{"--max-lifetime", "1"}, [](Settings* s) { s->max_lifetime_seconds = 1; }},
      {{"--stale-if-error", "0"}, [](Settings* s) { s->stale_if_error_seconds = 0; }},
      {{"--stale-if-error=86400"}, [](Settings* s) { s->stale_if_error_seconds = 86400; }},
      {{"--max-lifetime=2147483648"},
       [](Settings* s) { s->max_lifetime_seconds = int64_t{1} << 31; }},
      {{"--access-log", "/var/log/caching-proxy/3128.log"},
       [](Settings* s) { s->access_log = "/var/log/caching-proxy/3128.log"; }},
      {{"--access-log=a=b.log"}, [](Settings* s) { s->access_log = "a=b.log"; }},
      {{"--access-log", "--help"}, [](Settings* s) { s->access_log = "--help"; }},  // a value
      {{"--allow", "10.0.0.0/8", "--allow-internal-origins", "--deny-origin", "10.9.0.0/16",
        "--cache-size", "64M", "--timeout", "30", "--access-log", "x.log"},
       [](Settings* s) {
         // Several options in one command: each must reach its own field, and above all the
         // allowed and the denied ranges must not be mixed up.
         s->access.clients = {Net(0x0a000000, 8)};
         s->access.internal_origins_allowed = true;
         s->access.denied_origins = {Net(0x0a090000, 16)};
         s->cache_size = 64u << 20;
         s->timeout_seconds = 30;
         s->access_log = "x.log";
       }},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // The port goes last, because an option that follows the port gives the usage line instead.
    args.push_back("3128");
    const CommandLine line = Parse(args);
    // Stops the test here, since comparing the settings of a command line that was refused would
    // only add noise.
    ASSERT_EQ(line.outcome, CommandLine::kRun) << Args(args) << line.message;
    Settings expected;
    expected.port = 3128;
    c.change(&expected);
    EXPECT_EQ(Describe(line.settings), Describe(expected)) << Args(args);
  }
}

// Pins the exact wording. Control characters are written as \x0a and the like, so a newline in an
// argument can't split the message. An unknown option is named without its "=value", and a
// shortened name such as --allow-internal is not completed. The size limit is tried one G above
// 2^60, one byte above it, and with a number too large for 64 bits, which must not wrap round to a
// small one.
TEST(CommandLine, AProblemIsOneLineNamingTheOption) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--bogus", "3128"}, "proxy: --bogus: unknown option (proxy --help lists them)"},
      {{"--allow-internal", "3128"},
       "proxy: --allow-internal: unknown option (proxy --help lists them)"},
      {{"--Allow", "10.0.0.0/8", "3128"},
       "proxy: --Allow: unknown option (proxy --help lists them)"},
      {{"--bogus=1", "3128"}, "proxy: --bogus: unknown option (proxy --help lists them)"},
      {{"--x\ny", "3128"}, "proxy: --x\\x0ay: unknown option (proxy --help lists them)"},
      {{"--allow"}, "proxy: --allow: needs a value (CIDR)"},
      {{"--allow", "10.0.0.300/8", "3128"},
       "proxy: --allow: \"10.0.0.300/8\" is not an IPv4 address with a prefix length (A.B.C.D/N)"},
      {{"--allow=", "3128"},
       "proxy: --allow: \"\" is not an IPv4 address with a prefix length (A.B.C.D/N)"},
      {{"--allow", "192.168.1.5/16", "3128"},
       "proxy: --allow: \"192.168.1.5/16\" has bits set beyond its prefix: did you mean "
       "192.168.0.0/16?"},
      {{"--deny-origin", "localhost", "3128"},
       "proxy: --deny-origin: \"localhost\" is not an IPv4 address with a prefix length "
       "(A.B.C.D/N)"},
      {{"--deny-origin=127.0.0.1/8", "3128"},
       "proxy: --deny-origin: \"127.0.0.1/8\" has bits set beyond its prefix: did you mean "
       "127.0.0.0/8?"},
      {{"--deny-origin"}, "proxy: --deny-origin: needs a value (CIDR)"},
      {{"--allow-internal-origins=yes", "3128"},
       "proxy: --allow-internal-origins: takes no value, but was given \"yes\""},
      {{"--allow-internal-origins=", "3128"},
       "proxy: --allow-internal-origins: takes no value, but was given \"\""},
      {{"--help=1"}, "proxy: --help: takes no value, but was given \"1\""},
      {{"--cache-size", "5X", "3128"},
       "proxy: --cache-size: \"5X\" is not a size in bytes (a number, or one with K, M or G: "
       "512M)"},
      {{"--cache-size", "", "3128"},
       "proxy: --cache-size: \"\" is not a size in bytes (a number, or one with K, M or G: 512M)"},
      {{"--cache-size", "M", "3128"},
       "proxy: --cache-size: \"M\" is not a size in bytes (a number, or one with K, M or G: 512M)"},
      {{"--cache-size", "-1", "3128"},
       "proxy: --cache-size: \"-1\" is not a size in bytes (a number, or one with K, M or G: "
       "512M)"},
      {{"--cache-size", "1.5G", "3128"},
       "proxy: --cache-size: \"1.5G\" is not a size in bytes (a number, or one with K, M or G: "
       "512M)"},
      {{"--cache-size", "512MB", "3128"},
       "proxy: --cache-size: \"512MB\" is not a size in bytes (a number, or one with K, M or G: "
       "512M)"},
      {{"--cache-size", "1073741825G", "3128"},
       "proxy: --cache-size: \"1073741825G\" is more than 1073741824G"},
      {{"--cache-size", "1152921504606846977", "3128"},
       "proxy: --cache-size: \"1152921504606846977\" is more than 1073741824G"},
      {{"--cache-size", "99999999999999999999999", "3128"},
       "proxy: --cache-size: \"99999999999999999999999\" is more than 1073741824G"},
      {{"--timeout"}, "proxy: --timeout: needs a value (SECONDS)"},
      {{"--max-lifetime", "0", "3128"},
       "proxy: --max-lifetime: \"0\" is not from 1 to 2147483648 seconds"},
      {{"--max-lifetime", "2147483649", "3128"},
       "proxy: --max-lifetime: \"2147483649\" is not from 1 to 2147483648 seconds"},
      {{"--connect-ports", "443,", "3128"},
       "proxy: --connect-ports: \"\" is not a port from 1 to 65535 (a list: 443,563)"},
      {{"--connect-ports", "0", "3128"},
       "proxy: --connect-ports: \"0\" is not a port from 1 to 65535 (a list: 443,563)"},
      {{"--connect-ports", "443,65536", "3128"},
       "proxy: --connect-ports: \"65536\" is not a port from 1 to 65535 (a list: 443,563)"},
      {{"--stats-port", "0", "3128"}, "proxy: --stats-port: \"0\" is not a port (1 to 65535)"},
      {{"--stats-port", "9x", "3128"}, "proxy: --stats-port: \"9x\" is not a port (1 to 65535)"},
      {{"--stop-timeout", "86401", "3128"},
       "proxy: --stop-timeout: \"86401\" is more than 86400 seconds (a day)"},
      {{"--stop-timeout", "soon", "3128"},
       "proxy: --stop-timeout: \"soon\" is not a whole number of seconds"},
      {{"--http11=yes", "3128"}, "proxy: --http11: takes no value, but was given \"yes\""},
      {{"--stale-if-error", "-1", "3128"},
       "proxy: --stale-if-error: \"-1\" is not a whole number of seconds"},
      {{"--stale-if-error", "2147483649", "3128"},
       "proxy: --stale-if-error: \"2147483649\" is more than 2147483648 seconds"},
      {{"--max-lifetime", "1h", "3128"},
       "proxy: --max-lifetime: \"1h\" is not a whole number of seconds"},
      {{"--timeout", "abc", "3128"}, "proxy: --timeout: \"abc\" is not a whole number of seconds"},
      {{"--timeout", "-1", "3128"}, "proxy: --timeout: \"-1\" is not a whole number of seconds"},
      {{"--timeout", "1.5", "3128"}, "proxy: --timeout: \"1.5\" is not a whole number of seconds"},
      {{"--timeout", "5s", "3128"}, "proxy: --timeout: \"5s\" is not a whole number of seconds"},
      {{"--timeout=", "3128"}, "proxy: --timeout: \"\" is not a whole number of seconds"},
      {{"--timeout", "86401", "3128"},
       "proxy: --timeout: \"86401\" is more than 86400 seconds (a day)"},
      {{"--timeout", "99999999999999999999", "3128"},
       "proxy: --timeout: \"99999999999999999999\" is more than 86400 seconds (a day)"},
      {{"--access-log=", "3128"}, "proxy: --access-log: the file name is empty"},
      {{"--access-log"}, "proxy: --access-log: needs a value (FILE)"},
      // The first problem is the one told, before a missing port.
      {{"--timeout", "x", "--bogus"}, "proxy: --timeout: \"x\" is not a whole number of seconds"},
      {{"--allow", "1.2.3.4\n", "3128"},
       "proxy: --allow: \"1.2.3.4\\x0a\" is not an IPv4 address with a prefix length (A.B.C.D/N)"},
  };
  for (const Case& c : cases) {
    const CommandLine line = Parse(c.args);
    // Some cases have no port either, such as {"--allow"}. They must still give kError, so the
    // option's problem comes before the usage line.
    EXPECT_EQ(line.outcome, CommandLine::kError) << Args(c.args);
    // The table leaves out the final newline, which is added here.
    EXPECT_EQ(line.message, c.message + "\n") << Args(c.args);
  }
}

// Reading stops at --help, so the words after it are not checked: "x" and "y" would otherwise be
// one port too many and give kUsage.
TEST(CommandLine, HelpNamesEveryOptionAndEndsTheReading) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"--help", "3128"}, {"--timeout", "5", "--help", "x", "y"}}) {
    const CommandLine line = Parse(args);
    ASSERT_EQ(line.outcome, CommandLine::kHelp) << Args(args);
    // With a start position of 0, rfind can match only at the very beginning, so this tests what
    // the text starts with and doesn't search the rest.
    EXPECT_EQ(line.message.rfind("Usage: proxy [OPTION]... PORT\n", 0), 0u) << line.message;
    for (const std::string& name : kOptionNames) {
      // The spaces on both sides make the name stand alone. Without the last one, "--allow" would
      // be found inside "--allow-internal-origins" even if it had no line of its own.
      EXPECT_NE(line.message.find("  " + name + " "), std::string::npos) << name;
    }
    EXPECT_EQ(line.message.back(), '\n');
  }
  // An option before --help that is wrong is told first.
  EXPECT_EQ(Parse({"--bogus", "--help"}).outcome, CommandLine::kError);
}

// A file that can't be opened gives an empty string and no error, so callers check for empty text
// before they search it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether text holds name as a whole word: not followed by more of an option's name.
bool HoldsWord(const std::string& text, const std::string& name) {
  // A match that turns out to be the start of a longer name doesn't end the search; it goes on one
  // character further. What stands before the name is not looked at, so a caller who cares puts
  // that into name.
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    const size_t after = at + name.size();
    if (after == text.size()) return true;
    const char next = text[after];
    // The backslash counts as more of a name because the manual page writes dashes as "\-": after
    // "\-\-allow", the "\-internal" of a longer option begins with one. The cast is needed because
    // isalnum is undefined for negative values, which a char outside ASCII can have.
    if (next != '-' && next != '\\' && !std::isalnum(static_cast<unsigned char>(next))) return true;
  }
  return false;
}

TEST(CommandLine, TheManualPageAndTheReadmeDocumentEveryOption) {
  // PROXY_SOURCE_DIR has to be defined as a string literal by the build, since it is joined to the
  // path at compile time. The files are read from there when the test runs.
  const std::string manual = ReadFile(PROXY_SOURCE_DIR "/docs/proxy.1");
  const std::string readme = ReadFile(PROXY_SOURCE_DIR "/README.md");
  ASSERT_FALSE(manual.empty());
  ASSERT_FALSE(readme.empty());
  for (const std::string& name : kOptionNames) {
    std::string escaped;  // the manual page writes a dash as "\-"
    // For example, "--stats-port" becomes "\-\-stats\-port".
    for (const char c : name) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_TRUE(HoldsWord(manual, escaped)) << name << " in proxy.1";
    // Only the opening backtick is required, so both `--timeout` and `--timeout SECONDS` count.
    EXPECT_TRUE(HoldsWord(readme, "`" + name)) << name << " in README.md";
  }
}

// A directory of made-up cgroup files, removed at the end.
class FakeCgroups {
 public:
  // Writes nothing when the directory could not be made (which fails the test), so
  // that no path is taken from the root of the file system.
  void Write(const std::string& path, const std::string& text) {
    if (!root_.made()) return;
    // The path has to begin with a slash, since it is joined straight to the root. For
    // "/memory.max" the part before the last slash is empty, and only the root itself is asked
    // for.
    std::filesystem::create_directories(root() + path.substr(0, path.rfind('/')));
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before a test reads it. Writing the same path again replaces the old content.
    std::ofstream(root() + path) << text;
  }
  const std::string& root() const { return root_.path(); }

 private:
  // Owns the directory, so the files last as long as this object and a test must keep it alive
  // while it reads them.
  TempDir root_{"cgroups"};
};

TEST(MemoryLimit, IsTheLowestOfPhysicalMemoryAndTheCgroupLimitsAboveTheProcess) {
  // 16 GiB, the answer wherever no lower limit is found. Passing it in makes the results the same
  // on every machine.
  constexpr uint64_t kPhysical = uint64_t{16} << 30;
  FakeCgroups fs;
  // cgroup v2: the service's own limit, and a lower one of its slice.
  fs.Write("/system.slice/memory.max", "1073741824\n");
  // "max" sets no limit at this level, so the 1073741824 of the slice above decides and the
  // process gets 1 GiB.
  fs.Write("/system.slice/proxy.service/memory.max", "max\n");
  fs.Write("/user.slice/memory.max", "max\n");
  // The other way round: the slice is unlimited and the inner group sets 512 MiB. Together the two
  // show that each level on the way up counts.
  fs.Write("/user.slice/u/memory.max", "536870912\n");
  // 64 GiB, four times the physical memory given, so it must not raise the result.
  fs.Write("/big/memory.max", "68719476736\n");
  fs.Write("/odd/memory.max", "12abc\n");
  fs.Write("/memory.max", "max\n");
  // cgroup v1: the memory controller's own hierarchy.
  fs.Write("/memory/docker/c1/memory.limit_in_bytes", "268435456\n");
  // This is 2^63 - 4096, far above physical memory, so the root of this hierarchy limits nothing
  // until it is rewritten below.
  fs.Write("/memory/memory.limit_in_bytes", "9223372036854771712\n");
  // The first field is the text of /proc/self/cgroup. A "0::" line leads to memory.max files
  // straight under the root, while a line whose controller list holds memory leads to
  // memory.limit_in_bytes files under /memory. That list is split at commas, so "cpu,memory,blkio"
  // counts and "cpu" alone does not.
  struct Case {
    std::string proc_self_cgroup;
    uint64_t limit;
  } cases[] = {
      {"0::/system.slice/proxy.service\n", uint64_t{1} << 30},
      {"0::/user.slice/u\n", uint64_t{512} << 20},
      {"0::/big\n", kPhysical},  // a limit above physical memory
      {"0::/odd\n", kPhysical},  // not a number: no limit
      {"0::/\n", kPhysical},
      {"0::/not/there\n", kPhysical},  // no files: no limit
      {"", kPhysical},
      {"garbage", kPhysical},
      {"0::/user.slice/u", uint64_t{512} << 20},  // no final newline
      {"4:memory:/docker/c1\n0::/\n", uint64_t{256} << 20},
      {"5:cpu,memory,blkio:/docker/c1\n", uint64_t{256} << 20},
      {"5:cpu:/docker/c1\n", kPhysical},  // not the memory controller
      {"4:memory:/\n", kPhysical},
      // A container sees its own cgroup at the root of the mount, under a path that
      // is not there: the limits above the path are read up to the root.
      {"4:memory:/docker/other/deep\n", kPhysical},
      {"0::/system.slice/proxy.service/\n", uint64_t{1} << 30},
  };
  for (const Case& c : cases) {
    // The text is quoted in the message so that the empty case can be seen.
    EXPECT_EQ(memory_limit_from(c.proc_self_cgroup, fs.root(), kPhysical), c.limit)
        << '"' << c.proc_self_cgroup << '"';
  }
  // 134217728 is 128 MiB. The path /docker/other/deep still doesn't exist, so this value can only
  // be found by climbing to the root of the hierarchy. The rewrite has to follow the table, where
  // it would lower the 256 MiB cases to 128 MiB.
  fs.Write("/memory/memory.limit_in_bytes", "134217728\n");
  EXPECT_EQ(memory_limit_from("4:memory:/docker/other/deep\n", fs.root(), kPhysical),
            uint64_t{128} << 20);
}

TEST(MemoryLimit, TheDefaultCacheSizeIsAQuarterOfIt) {
  // This one asks the real machine, so the checks give bounds and relations and no fixed size.
  // They need the limit to stay the same between the calls.
  const uint64_t limit = memory_limit();
  // A low bound that catches a limit read as 0 or in the wrong unit. The test can't pass where the
  // process may use 16 MiB or less.
  EXPECT_GT(limit, uint64_t{16} << 20);
  const long pages = sysconf(_SC_PHYS_PAGES);
  // Page count times page size is the physical memory in bytes. The limit may equal it or be
  // lowered by a cgroup, but never exceed it.
  EXPECT_LE(limit, static_cast<uint64_t>(pages) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(default_cache_size(), limit / 4);
  // A Settings made without a command line must start with the same size, not only one that the
  // parser filled in.
  EXPECT_EQ(Settings{}.cache_size, limit / 4);
}

TEST(Settings, AreTheDefaultsUntilInstalled) {
  // Settings are shared by the whole process, so this holds only if no earlier test has left
  // others installed.
  EXPECT_EQ(Describe(settings()), Describe(Settings{}));
  Settings chosen;
  chosen.port = 3128;
  chosen.timeout_seconds = 5;
  // A list is changed as well as plain numbers, so the check covers a field that holds several
  // values.
  chosen.access.clients = {Net(0, 0)};
  ASSERT_TRUE(install_settings(chosen));
  EXPECT_EQ(Describe(settings()), Describe(chosen));
  ASSERT_TRUE(install_settings(Settings{}));  // back to the defaults for the other tests
  EXPECT_EQ(Describe(settings()), Describe(Settings{}));
}

}  // namespace

// A cache larger than the memory the process may use would have it killed: it is
// lowered to three quarters of that memory; any size within it stays.
TEST(CacheSizeWithin, ASizeAboveTheMemoryIsLoweredToThreeQuartersOfIt) {
  // 300 MiB, of which three quarters are 225 MiB, or 235929600 bytes.
  constexpr uint64_t kLimit = uint64_t{300} << 20;
  // The edge is the limit itself: asking for exactly 300 MiB keeps it, while one byte more drops
  // to 225 MiB and not to 300. How far the request lies above makes no difference, so 1 GiB and
  // kMaxCacheSize end at the same 225 MiB.
  const struct {
    uint64_t asked, kept;
  } cases[] = {
      {0, 0},
      {kLimit / 4, kLimit / 4},
      {kLimit, kLimit},
      {kLimit + 1, kLimit / 4 * 3},
      {uint64_t{1} << 30, kLimit / 4 * 3},
      {kMaxCacheSize, kLimit / 4 * 3},
  };
  for (const auto& c : cases) EXPECT_EQ(cache_size_within(c.asked, kLimit), c.kept) << c.asked;
}
