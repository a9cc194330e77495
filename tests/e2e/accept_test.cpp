// The accept loop: descriptors running out, connections near the descriptor limit,
// clients slow to send, and bursts that wait in the listen queue.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "harness.h"
#include "test_support.h"

namespace e2e {
namespace {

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
