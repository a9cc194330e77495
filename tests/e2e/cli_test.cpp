// The command line, the start-up lines, the listening port and the accept loop.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "harness.h"
#include "test_support.h"

namespace e2e {
namespace {

// Any request that gets an answer shows that the proxy listens on port.
void ExpectServes(int port) {
  const std::string reply = Fetch(port, "POST http://x/ HTTP/1.0\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.0 405 Method not allowed\r\n", 0), 0u) << reply;
}

TEST(CommandLine, WrongArgumentsGiveTheUsageLineAndStatusOne) {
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
  for (const auto& args : cases) {
    ProxyProcess proxy(args);
    EXPECT_EQ(proxy.WaitExit(), 1) << testing::PrintToString(args);
    EXPECT_TRUE(proxy.out().WaitClosed());
    EXPECT_EQ(proxy.out().Text(), "Use: listen_port\n") << testing::PrintToString(args);
    EXPECT_EQ(proxy.err().Text(), "");
  }
}

TEST(CommandLine, ABadOptionIsOneLineOnStandardErrorBeforeAnythingIsBound) {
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
    EXPECT_EQ(proxy.WaitExit(), 1) << testing::PrintToString(c.args);
    EXPECT_TRUE(proxy.err().WaitClosed());
    const std::string err = proxy.err().Text();
    EXPECT_EQ(err.rfind(c.option, 0), 0u) << err;
    EXPECT_EQ(CountOf(err, "\n"), 1) << err;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(proxy.out().Text(), "") << "nothing was bound";
  }
  // The port stayed free: a proxy started now binds it.
  auto proxy = ProxyProcess::Start(kProxyPort);
  ExpectServes(kProxyPort);
}

TEST(CommandLine, HelpNamesEveryOptionAndEndsWithStatusZero) {
  ProxyProcess proxy({"--help"});
  EXPECT_EQ(proxy.WaitExit(), 0);
  EXPECT_TRUE(proxy.out().WaitClosed());
  const std::string help = proxy.out().Text();
  EXPECT_EQ(help.rfind("Usage: proxy [OPTION]... PORT\n", 0), 0u) << help;
  for (const char* name : {"--allow ", "--allow-internal-origins ", "--deny-origin ",
                           "--cache-size ", "--timeout ", "--access-log ", "--help "}) {
    EXPECT_NE(help.find(name), std::string::npos) << name;
  }
  EXPECT_EQ(proxy.err().Text(), "");
}

TEST(CommandLine, WithOptionsTheProxyStartsAsWithThePortAlone) {
  TempDir dir("proxy-log");
  ASSERT_TRUE(dir.made());
  const std::string log = dir.path() + "/access.log";
  {
    auto proxy = ProxyProcess::StartWith({"--allow", "127.0.0.0/8", "--deny-origin=127.0.0.9",
                                          "--cache-size", "64M", "--timeout=30", "--access-log",
                                          log, "--", std::to_string(kProxyPort)});
    EXPECT_EQ(proxy->out().Text(), "bind to port 3128\n[init_cache]\n[/init_cache]\n");
    ExpectServes(kProxyPort);
    struct stat info;
    ASSERT_EQ(stat(log.c_str(), &info), 0) << "the log is made at start-up";
    EXPECT_EQ(info.st_mode & 0777 & ~0640u, 0u) << "nothing beyond rw-r-----";
  }
}

TEST(Signals, SighupNeverEndsTheProxyWithOrWithoutALog) {
  TempDir dir("proxy-log");
  ASSERT_TRUE(dir.made());
  const std::string log = dir.path() + "/access.log";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {std::to_string(kProxyPort)}, {"--access-log", log, std::to_string(kProxyPort)}}) {
    auto proxy = ProxyProcess::StartWith(args);
    ASSERT_EQ(kill(proxy->pid(), SIGHUP), 0);
    ExpectServes(kProxyPort);
    EXPECT_EQ(proxy->WaitExit(200ms), -1) << testing::PrintToString(args) << " ended";
    EXPECT_EQ(proxy->err().Text(), "");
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

// Near the descriptor limit, the threads that wait for connections must leave the
// descriptors to the connections that they serve: a miss needs one for its origin.
constexpr int kFewDescriptors = 40;

// The descriptors of process pid whose numbers are below limit: those that the
// limit counts (a process may have inherited others, above it).
int DescriptorsBelow(pid_t pid, int limit) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir))
    count += entry->d_name[0] != '.' && std::atoi(entry->d_name) < limit;
  closedir(dir);
  return count;
}

// Waits until the proxy holds no more descriptors than it did when idle: it has
// closed every connection, and its threads are free.
bool WaitClosedAll(ProxyProcess& proxy, int idle) {
  const auto deadline = Clock::now() + kTimeout;
  while (proxy.OpenFiles() > idle) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(AcceptLoop, AMissRightAfterResetHalfRequestsAtTheLimitIsServed) {
  auto proxy = ProxyProcess::Start(kProxyPort, {.max_open_files = kFewDescriptors});
  const int idle = proxy->OpenFiles();
  const std::string page = Response200("fetched");
  Origin origin("127.0.0.2", Serve(page));
  // More than the proxy has descriptors for: each one it accepts holds a thread,
  // and the others wait in the queue.
  std::vector<std::unique_ptr<Connection>> halves;
  for (int i = 0; i < kFewDescriptors + 20; ++i) {
    halves.push_back(ConnectProxy(kProxyPort));
    halves.back()->Send("GET " + origin.Url("/half") + " HTTP/1.0\r\n");
  }
  ASSERT_TRUE(proxy->out().WaitFor("accept(): error\n")) << "the descriptors ran out";
  for (auto& c : halves) c->Reset();
  // Once the proxy has closed them all, every thread that served one is free; the
  // miss comes at once.
  ASSERT_TRUE(WaitClosedAll(*proxy, idle));
  EXPECT_EQ(Fetch(kProxyPort, Get10(origin.Url("/miss"))), page) << proxy->out().Text();
}

TEST(AcceptLoop, MissesRightAfterABurstAtTheLimitAreServed) {
  auto proxy = ProxyProcess::Start(kProxyPort, {.max_open_files = kFewDescriptors});
  const std::string page = Response200("kept");
  Origin origin("127.0.0.2", Serve(page));
  const std::string hit = Get10(origin.Url("/hit"));
  ASSERT_EQ(Fetch(kProxyPort, hit), page);
  // As many connections at once as the proxy has descriptors for, each served by a
  // thread of its own: every one is held until all are in.
  const int idle = proxy->OpenFiles();
  const int burst = kFewDescriptors - DescriptorsBelow(proxy->pid(), kFewDescriptors) - 1;
  ASSERT_GT(burst, 10);
  const size_t half = hit.size() - 2;  // all but the blank line
  std::vector<std::unique_ptr<Connection>> clients;
  for (int i = 0; i < burst; ++i) {
    clients.push_back(ConnectProxy(kProxyPort));
    clients.back()->Send(hit.substr(0, half));
  }
  ASSERT_TRUE(proxy->out().WaitFor("accept client. ip", 1 + burst));
  for (auto& c : clients) c->Send(hit.substr(half));
  int served = 0;
  for (auto& c : clients) served += c->ReadAll() == page;
  EXPECT_EQ(served, burst);
  ASSERT_TRUE(WaitClosedAll(*proxy, idle));
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(Fetch(kProxyPort, Get10(origin.Url("/miss" + std::to_string(i)))), page)
        << "miss " << i << "\n"
        << proxy->out().Text();
  }
}

TEST(AcceptLoop, AClientMayWaitBeforeItSendsItsRequest) {
  auto proxy = ProxyProcess::Start(kProxyPort);
  auto client = ConnectProxy(kProxyPort);
  // Longer than an idle thread waits in accept before it ends.
  std::this_thread::sleep_for(1500ms);
  client->Send("POST http://x/ HTTP/1.0\r\n\r\n");
  const std::string reply = client->ReadAll();
  EXPECT_EQ(reply.rfind("HTTP/1.0 405 Method not allowed\r\n", 0), 0u) << reply;
  EXPECT_EQ(proxy->err().Text(), "");
}

// A counter of the TcpExt lines of this namespace's /proc/net/netstat.
long TcpExtCounter(const std::string& name) {
  std::ifstream netstat("/proc/net/netstat");
  std::string names, values;
  while (std::getline(netstat, names) && std::getline(netstat, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string key, value;
    while (n >> key && v >> value) {
      if (key == name) return std::stol(value);
    }
  }
  return -1;
}

// Waits until every thread of process pid has stopped.
bool WaitStopped(pid_t pid) {
  const auto deadline = Clock::now() + kTimeout;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  while (Clock::now() < deadline) {
    bool all = true;
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return false;
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream stat(tasks + "/" + entry->d_name + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const size_t state = text.rfind(") ");  // the state follows the command's name
      all = all && state != std::string::npos && text.compare(state + 2, 1, "T") == 0;
    }
    closedir(dir);
    if (all) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A connection to the proxy whose connect is under way.
int StartConnect() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kProxyPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);  // EINPROGRESS
  return fd;
}

TEST(AcceptLoop, ABurstWhileNoThreadAcceptsWaitsInTheQueueAndIsServed) {
  constexpr int kBurst = 300;
  // The listen queue is capped by this namespace's limit, which older kernels set
  // to 128: give it room for the burst.
  ScopedSysctl limit("/proc/sys/net/core/somaxconn", "1024");
  auto proxy = ProxyProcess::Start(kProxyPort);
  const std::string page = Response200(BinaryBody(1000));
  Origin origin("127.0.0.2", Serve(page));
  const std::string request = Get10(origin.Url("/burst"));
  ASSERT_EQ(Fetch(kProxyPort, request), page);  // from now on a hit

  const long overflows = TcpExtCounter("ListenOverflows");
  ASSERT_GE(overflows, 0);
  ASSERT_EQ(kill(proxy->pid(), SIGSTOP), 0);
  ASSERT_TRUE(WaitStopped(proxy->pid())) << "no thread of the proxy accepts from now on";
  std::vector<std::unique_ptr<Connection>> clients;
  for (int i = 0; i < kBurst; ++i) clients.push_back(std::make_unique<Connection>(StartConnect()));
  // The kernel completes each handshake and queues the connection, with its request;
  // a connection that found the queue full would still wait for a retransmission.
  int established = 0;
  for (auto& c : clients) {
    pollfd pfd{c->fd(), POLLOUT, 0};
    if (poll(&pfd, 1, 2000) == 1 && c->PendingError() == 0 && c->Send(request)) ++established;
  }
  EXPECT_EQ(established, kBurst);
  EXPECT_EQ(TcpExtCounter("ListenOverflows"), overflows) << "connections dropped";
  ASSERT_EQ(kill(proxy->pid(), SIGCONT), 0);
  int served = 0;
  for (auto& c : clients) served += c->ReadAll() == page;
  EXPECT_EQ(served, kBurst);
  EXPECT_TRUE(proxy->out().WaitFor("accept client. ip: 127.0.0.1\n", kBurst + 1));
}

}  // namespace
}  // namespace e2e
