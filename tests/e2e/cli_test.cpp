// The command line, the start-up lines, the listening port and signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "harness.h"
#include "test_support.h"

namespace e2e {
namespace {

// Runs the proxy as a process of its own with chosen arguments and judges it by exit status,
// standard output and standard error. Where the proxy should end, a test builds ProxyProcess
// directly, waits for the exit, and then for a pipe to close before comparing its text. Where it
// should keep running, a test mostly goes through Start or StartWith and proves the port works
// with ExpectServes. Three endings are kept apart: no usable port gives status 1, a bad option 2,
// and help 0. Many tests share kProxyPort, so they rely on a proxy being gone once its object is
// destroyed.
TEST(ProxyCommandLine, WrongArgumentsGiveTheUsageLineAndStatusOne) {
  // The low 16 bits of 65536 and 131072, which reach the socket, are 0.
  const std::vector<std::vector<std::string>> cases = {{},
                                                       {"3128", "3129"},
                                                       {"0"},
                                                       {"-5"},
                                                       {"abc"},
                                                       {" +x"},
                                                       {""},
                                                       {"-0"},
                                                       {"65536"},
                                                       {"131072"},
                                                       {"--"},
                                                       {"3128", "--help"},
                                                       {"--timeout", "5"}};
  // The cases with dashed words end here too, not as option errors: "--" leaves no port after it,
  // "--timeout" takes the 5 as its value and so leaves none, and "--help" after the port is a
  // second argument.
  for (const auto& args : cases) {
    ProxyProcess proxy(args);
    EXPECT_EQ(proxy.WaitExit(), 1) << testing::PrintToString(args);
    // The exit can be seen before the last output has been read, so the text is complete only once
    // the pipe has closed.
    EXPECT_TRUE(proxy.out().WaitClosed());
    EXPECT_EQ(proxy.out().Text(), "Use: listen_port\n") << testing::PrintToString(args);
    EXPECT_EQ(proxy.err().Text(), "");
  }
}

TEST(ProxyCommandLine, ABadOptionIsOneLineOnStandardErrorBeforeAnythingIsBound) {
  struct Case {
    std::vector<std::string> args;
    std::string option;  // the line begins with it
  } cases[] = {
      {{"--bogus", "3128"}, "proxy: --bogus: "},
      {{"--allow", "10.0.0.300/8", "3128"}, "proxy: --allow: "},
      {{"--allow=192.168.1.5/16", "3128"}, "proxy: --allow: "},
      {{"--deny-origin", "localhost", "3128"}, "proxy: --deny-origin: "},
      {{"--allow-internal-origins=yes", "3128"}, "proxy: --allow-internal-origins: "},
      {{"--cache-size", "lots", "3128"}, "proxy: --cache-size: "},
      {{"--timeout", "-1", "3128"}, "proxy: --timeout: "},
      {{"--timeout"}, "proxy: --timeout: "},
      {{"--access-log", "/nonexistent/dir/access.log", "3128"},
       "proxy: --access-log: cannot open \"/nonexistent/dir/access.log\": "},
  };
  for (const Case& c : cases) {
    ProxyProcess proxy(c.args);
    // Status 2 tells a bad option from a missing or unusable port, which gives 1.
    EXPECT_EQ(proxy.WaitExit(), 2) << testing::PrintToString(c.args);
    EXPECT_TRUE(proxy.err().WaitClosed());
    const std::string err = proxy.err().Text();
    EXPECT_EQ(err.rfind(c.option, 0), 0u) << err;
    // One line feed in all, and that one at the end, means exactly one whole line.
    EXPECT_EQ(CountOf(err, "\n"), 1) << err;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(proxy.out().Text(), "") << "nothing was bound";
  }
  // The port stayed free: a proxy started now binds it.
  auto proxy = ProxyProcess::Start(kProxyPort);
  ExpectServes(kProxyPort);
}

TEST(ProxyCommandLine, HelpNamesEveryOptionAndEndsWithStatusZero) {
  ProxyProcess proxy({"--help"});
  EXPECT_EQ(proxy.WaitExit(), 0);
  EXPECT_TRUE(proxy.out().WaitClosed());
  const std::string help = proxy.out().Text();
  EXPECT_EQ(help.rfind("Usage: proxy [OPTION]... PORT\n", 0), 0u) << help;
  // The blank after each name matters: without it "--allow" would also be found inside
  // "--allow-internal-origins".
  for (const char* name : {"--allow ", "--allow-internal-origins ", "--deny-origin ",
                           "--cache-size ", "--timeout ", "--access-log ", "--help "}) {
    EXPECT_NE(help.find(name), std::string::npos) << name;
  }
  EXPECT_EQ(proxy.err().Text(), "");
}

TEST(ProxyCommandLine, WithOptionsTheProxyStartsAsWithThePortAlone) {
  TempDir dir("proxy-log");
  ASSERT_TRUE(dir.made());
  const std::string log = dir.path() + "/access.log";
  {
    // Covers both ways to give a value, as the next word and after "=", an address without a
    // prefix length, and "--" before the port.
    auto proxy = ProxyProcess::StartWith({"--allow", "127.0.0.0/8", "--deny-origin=127.0.0.9",
                                          "--cache-size", "64M", "--timeout=30", "--access-log",
                                          log, "--", std::to_string(kProxyPort)});
    EXPECT_EQ(proxy->out().Text(), "bind to port 3128\n[init_cache]\n[/init_cache]\n");
    ExpectServes(kProxyPort);
    struct stat info;
    ASSERT_EQ(stat(log.c_str(), &info), 0) << "the log is made at start-up";
    // Masks out the permitted bits, so a stricter umask passes as well: 0600 leaves 0, while 0644
    // leaves 0004 and fails.
    EXPECT_EQ(info.st_mode & 0777 & ~0640u, 0u) << "nothing beyond rw-r-----";
  }
}

// The default action of SIGHUP ends a process, so the proxy has to deal with the signal even when
// it has no log to reopen.
TEST(Signals, SighupNeverEndsTheProxyWithOrWithoutALog) {
  TempDir dir("proxy-log");
  ASSERT_TRUE(dir.made());
  const std::string log = dir.path() + "/access.log";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {std::to_string(kProxyPort)}, {"--access-log", log, std::to_string(kProxyPort)}}) {
    auto proxy = ProxyProcess::StartWith(args);
    ASSERT_EQ(kill(proxy->pid(), SIGHUP), 0);
    ExpectServes(kProxyPort);
    // Here -1 means that the process was still running after 200 ms; the wait catches an end that
    // comes only after the request was served.
    EXPECT_EQ(proxy->WaitExit(200ms), -1) << testing::PrintToString(args) << " ended";
    EXPECT_EQ(proxy->err().Text(), "");
  }
}

TEST(ProxyCommandLine, StartUpLinesComeInOrder) {
  auto proxy = ProxyProcess::Start(kProxyPort);
  // Comparing the whole text, not searching in it, fixes the order of the lines and rules out
  // extra ones.
  EXPECT_EQ(proxy->out().Text(), "bind to port 3128\n[init_cache]\n[/init_cache]\n");
  ExpectServes(kProxyPort);
  EXPECT_TRUE(proxy->out().WaitFor("accept client. ip: 127.0.0.1\n"));
}

TEST(ProxyCommandLine, PortIsReadLikeAtoi) {
  struct Case {
    std::string arg;
    std::string bound;  // the number the trace shows
    int port;           // the port it listens on
  } cases[] = {
      {"3129abc", "3129", 3129},
      {"  +3130", "3130", 3130},
      {"68667", "68667", 68667 - 65536},  // only the low 16 bits reach the socket
  };
  // Leading blanks and a plus sign are skipped and reading stops at the first non-digit. 68667 is
  // traced in full but listens on 3131; 65536 is refused, as its low 16 bits give 0.
  for (const Case& c : cases) {
    ProxyProcess proxy({c.arg});
    // A failed bind ends the proxy before the cache lines, so once this line is seen the port is
    // bound and can be tried.
    ASSERT_TRUE(proxy.out().WaitFor("[/init_cache]\n")) << proxy.err().Text();
    EXPECT_EQ(proxy.out().Text().rfind("bind to port " + c.bound + "\n", 0), 0u);
    ExpectServes(c.port);
  }
}

TEST(ProxyCommandLine, APortInUseFailsToBind) {
  auto first = ProxyProcess::Start(kProxyPort);
  ProxyProcess second({std::to_string(kProxyPort)});
  EXPECT_EQ(second.WaitExit(), 1);
  EXPECT_TRUE(second.out().WaitClosed());
  EXPECT_TRUE(second.err().WaitClosed());  // each pipe is read on its own
  // The line is printed before the bind is tried, so it appears even though the bind fails; the
  // cache lines never follow.
  EXPECT_EQ(second.out().Text(), "bind to port 3128\n");
  EXPECT_EQ(second.err().Text(), "bind(): Address already in use\n");
  ExpectServes(kProxyPort);  // the first one is unharmed
}

TEST(ProxyCommandLine, RestartsAtOnceOnThePortItJustLeft) {
  {
    auto proxy = ProxyProcess::Start(kProxyPort);
    // Connections the proxy closed first stay in TIME_WAIT on its port.
    for (int i = 0; i < 3; ++i) ExpectServes(kProxyPort);
  }
  // The block above has destroyed the first proxy, but its closed connections still occupy the
  // port in TIME_WAIT. On Linux a bind without SO_REUSEADDR would fail here with "Address already
  // in use".
  auto again = ProxyProcess::Start(kProxyPort);
  EXPECT_TRUE(again->Running()) << again->err().Text();
  ExpectServes(kProxyPort);
}

}  // namespace
}  // namespace e2e
