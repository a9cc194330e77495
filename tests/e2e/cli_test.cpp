// The command line, the start-up lines, the listening port and the accept loop.
#include <gtest/gtest.h>

#include "harness.h"

namespace e2e {
namespace {

const std::string kEmpty405Request = "";  // a client that shuts down without sending

// Any request that gets an answer shows that the proxy listens on port.
void ExpectServes(int port) {
  const std::string reply = Fetch(port, "POST http://x/ HTTP/1.0\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.0 405 Method not allowed\r\n", 0), 0u) << reply;
}

TEST(CommandLine, WrongArgumentsGiveTheUsageLineAndStatusOne) {
  // The low 16 bits of 65536 and 131072, which reach the socket, are 0.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"3128", "3129"}, {"0"}, {"-5"}, {"abc"}, {" +x"}, {""}, {"-0"}, {"65536"}, {"131072"}};
  for (const auto& args : cases) {
    ProxyProcess proxy(args);
    EXPECT_EQ(proxy.WaitExit(), 1) << testing::PrintToString(args);
    EXPECT_TRUE(proxy.out().WaitClosed());
    EXPECT_EQ(proxy.out().Text(), "Use: listen_port\n") << testing::PrintToString(args);
    EXPECT_EQ(proxy.err().Text(), "");
  }
}

TEST(CommandLine, StartUpLinesComeInOrder) {
  auto proxy = ProxyProcess::Start(kProxyPort);
  EXPECT_EQ(proxy->out().Text(), "bind to port 3128\n[init_cache]\n[/init_cache]\n");
  ExpectServes(kProxyPort);
  EXPECT_TRUE(proxy->out().WaitFor("accept client. ip: 127.0.0.1\n"));
}

TEST(CommandLine, PortIsReadLikeAtoi) {
  struct Case {
    std::string arg;
    std::string bound;  // the number the trace shows
    int port;           // the port it listens on
  } cases[] = {
      {"3129abc", "3129", 3129},
      {"  +3130", "3130", 3130},
      {"68667", "68667", 68667 - 65536},  // only the low 16 bits reach the socket
  };
  for (const Case& c : cases) {
    ProxyProcess proxy({c.arg});
    ASSERT_TRUE(proxy.out().WaitFor("[/init_cache]\n")) << proxy.err().Text();
    EXPECT_EQ(proxy.out().Text().rfind("bind to port " + c.bound + "\n", 0), 0u);
    ExpectServes(c.port);
  }
}

TEST(CommandLine, APortInUseFailsToBind) {
  auto first = ProxyProcess::Start(kProxyPort);
  ProxyProcess second({std::to_string(kProxyPort)});
  EXPECT_EQ(second.WaitExit(), 1);
  EXPECT_TRUE(second.out().WaitClosed());
  EXPECT_EQ(second.out().Text(), "bind to port 3128\n");
  EXPECT_EQ(second.err().Text(), "bind(): Address already in use\n");
  ExpectServes(kProxyPort);  // the first one is unharmed
}

TEST(CommandLine, RestartsAtOnceOnThePortItJustLeft) {
  {
    auto proxy = ProxyProcess::Start(kProxyPort);
    // Connections the proxy closed first stay in TIME_WAIT on its port.
    for (int i = 0; i < 3; ++i) ExpectServes(kProxyPort);
  }
  auto again = ProxyProcess::Start(kProxyPort);
  EXPECT_TRUE(again->Running()) << again->err().Text();
  ExpectServes(kProxyPort);
}

TEST(AcceptLoop, RunningOutOfDescriptorsIsReportedAndSurvived) {
  auto proxy = ProxyProcess::Start(kProxyPort, {.max_open_files = 24});
  const int spare = 24 - proxy->OpenFiles();
  ASSERT_GT(spare, 0);
  // Idle connections each hold a descriptor in the proxy until they go away.
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < spare + 4; ++i) idle.push_back(ConnectProxy(kProxyPort));
  EXPECT_TRUE(proxy->out().WaitFor("accept(): error\n"));
  EXPECT_TRUE(proxy->Running());
  idle.clear();
  ExpectServes(kProxyPort);
  EXPECT_TRUE(proxy->Running());
}

}  // namespace
}  // namespace e2e
