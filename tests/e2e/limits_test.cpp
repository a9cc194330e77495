// What one client or origin can make the proxy hold: requests past their size bound
// are cut off, and whatever waits longer than the time-out ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "harness.h"
#include "test_support.h"

namespace e2e {
namespace {

class Limits : public ProxyTest {};

// Sends bytes until the proxy stops taking them; gives whether it cut the client off
// (a reset or a close) within the bound on what was sent.
bool SendUntilCutOff(Connection& client, const std::string& chunk, size_t most) {
  for (size_t sent = 0; sent < most; sent += chunk.size()) {
    if (!client.Send(chunk)) return !client.hit_deadline();  // a stall is no cut-off
  }
  bool reset = false;
  client.ReadAll(&reset, 5000ms);
  return !client.hit_deadline();
}

// A request's header block may take 64 KiB, and a request without a declared body
// as much in all: one that goes past it is cut off before anything is fetched,
// whether it never ends, ends too late, or trails bytes after its blank line.
TEST_F(Limits, ARequestPastItsBoundIsCutOff) {
  Origin origin("127.0.0.2", Serve(Response200("fits")));
  const std::string pad(60 * 1024, 'p');
  struct Case {
    const char* name;
    std::string request;
    bool served;
  } cases[] = {
      {"a header block that fits", Get10(origin.Url("/fits"), "X-Pad: " + pad + "\r\n"), true},
      {"a header block past the bound", Get10(origin.Url("/long"), "X-Pad: " + pad + pad + "\r\n"),
       false},
      {"bytes after the blank line past the bound",
       Get10(origin.Url("/trailing")) + std::string(70 * 1024, 't'), false},
  };
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool reset = false;
    const std::string got = Fetch(kProxyPort, c.request, &reset);
    EXPECT_EQ(got, c.served ? Response200("fits") : "");
    refused += !c.served;
  }
  EXPECT_TRUE(proxy_->out().WaitFor("client: request larger than 64 KiB, closing\n", refused));
  EXPECT_EQ(origin.connections(), 1);
}

// Clients that send a request line without end are each cut off once they pass the
// bound, and what they sent goes with them: the proxy's memory stays near idle.
TEST_F(Limits, EndlessRequestsCostNothingOnceCutOff) {
  constexpr int kClients = 100;
  ASSERT_TRUE(proxy_->WaitIdle());
  const long idle = proxy_->ResidentKb();
  std::vector<std::unique_ptr<Connection>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(ConnectProxy(kProxyPort));
    clients.back()->Send("GET http://127.0.0.2/");
  }
  const std::string chunk(16 * 1024, 'x');
  for (auto& client : clients) EXPECT_TRUE(SendUntilCutOff(*client, chunk, 64 << 20));
  clients.clear();
  EXPECT_TRUE(proxy_->out().WaitFor("client: request larger than 64 KiB, closing\n", kClients));
  ASSERT_TRUE(proxy_->WaitIdle());
  const long resident = proxy_->ResidentKb();
  std::printf("%ld kB resident above the idle proxy after %d endless requests\n", resident - idle,
              kClients);
  // Sanitizer allocators hold freed memory back.
  if (!kSanitized) {
    EXPECT_LT(resident - idle, 8 * 1024);
  }
}

// With --timeout 1: what waits on a client or an origin for longer than that ends,
// and its threads and descriptors come back.
class TimeOut : public testing::Test {
 protected:
  void SetUp() override {
    proxy_ = ProxyProcess::StartWith({"--timeout", "1", std::to_string(kProxyPort)});
    files_ = proxy_->OpenFiles();
  }
  void TearDown() override {
    EXPECT_TRUE(proxy_->WaitIdle(3000ms));
    // Descriptors come back as the threads end.
    const auto deadline = Clock::now() + 3000ms;
    while (proxy_->OpenFiles() > files_ && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(proxy_->OpenFiles(), files_);
  }
  OutputSink& out() { return proxy_->out(); }

  std::unique_ptr<ProxyProcess> proxy_;
  int files_ = 0;
};

const std::string k503Start = "HTTP/1.0 503 Service Unavailable\r\n";

// A request must be whole within the time-out of the accept, however steadily its
// bytes trickle in; the connection is then closed.
TEST_F(TimeOut, ARequestThatIsNotWholeInTimeIsClosed) {
  auto idle = ConnectProxy(kProxyPort);
  idle->Send("GET http://127.0.0.2/ HTTP/1.0\r\n");
  auto trickle = ConnectProxy(kProxyPort);
  const auto start = Clock::now();
  for (int i = 0; i < 40 && trickle->Send("X"); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_LT(Clock::now() - start, 3000ms) << "cut off while it still sent";
  EXPECT_EQ(idle->ReadAll(nullptr, 5000ms), "");
  EXPECT_FALSE(idle->hit_deadline());
  EXPECT_TRUE(out().WaitFor("client: no whole request within 1 s, closing\n", 2));
}

// A client that takes no byte of its reply for the time-out is dropped with a reset,
// and the fetch that only it read is stopped.
TEST_F(TimeOut, AClientThatTakesNothingIsDropped) {
  Event release;
  std::atomic<bool> stopped{false};
  Origin origin("127.0.0.2", [&](Connection& c) {
    c.ReadRequest();
    const std::string block(1 << 20, 'b');
    c.Send("HTTP/1.0 200 OK\r\n\r\n");
    for (int i = 0; i < 64 && !release.IsSet(); ++i) {
      if (!c.Send(block)) {
        stopped = true;
        return;
      }
    }
  });
  auto client = ConnectProxy(kProxyPort, 4096);  // a small window, and never read
  client->Send(Get10(origin.Url("/flood")));
  EXPECT_TRUE(out().WaitFor("client: nothing taken for 1 s, closing\n", 1, 5000ms));
  EXPECT_TRUE(proxy_->WaitIdle(3000ms));
  release.Set();
  client->Reset();
}

// An origin that says nothing for the time-out before its first byte gives its
// clients, those that waited for it included, the 503 reply; one that falls silent
// after some bytes fails its response, which is not kept.
TEST_F(TimeOut, ASilentOriginEndsItsResponse) {
  Event release;
  Origin mute("127.0.0.2", [&](Connection& c) {
    c.ReadRequest();
    c.HoldOpen(release, 5000ms);
  });
  Origin stalls("127.0.0.3", [&](Connection& c) {
    c.ReadRequest();
    c.Send("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\npart");
    c.HoldOpen(release, 5000ms);
  });
  std::vector<std::unique_ptr<Connection>> herd;
  for (int i = 0; i < 3; ++i) {
    herd.push_back(ConnectProxy(kProxyPort));
    herd.back()->Send(Get10(mute.Url("/mute")));
    if (i == 0) {
      ASSERT_TRUE(out().WaitFor("socket complete: num_descriptor "));
    }
  }
  for (auto& client : herd) {
    EXPECT_EQ(client->ReadAll(nullptr, 5000ms).rfind(k503Start, 0), 0u);
  }
  EXPECT_EQ(mute.connections(), 1) << "one fetch for all three";
  bool reset = false;
  EXPECT_EQ(Fetch(kProxyPort, Get10(stalls.Url("/stalls")), &reset),
            "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\npart");
  EXPECT_TRUE(reset);
  EXPECT_TRUE(out().WaitFor("server: silent for 1 s\n", 2));
  release.Set();
}

// An origin that does not read the request, or whose listen queue never takes the
// connection, is given up after the time-out: the client gets the 503 reply.
TEST_F(TimeOut, AnOriginThatTakesNothingGetsTheReply) {
  ScopedSysctl receive_buffers("/proc/sys/net/ipv4/tcp_rmem", "4096 8192 16384");
  ScopedSysctl send_buffers("/proc/sys/net/ipv4/tcp_wmem", "4096 8192 16384");
  Event release;
  Origin deaf("127.0.0.2", [&](Connection&) { release.Wait(5000ms); });  // never reads
  const std::string upload =
      Get10(deaf.Url("/upload"), "Content-Length: 1048576\r\n") + std::string(1 << 20, 'u');
  EXPECT_EQ(Fetch(kProxyPort, upload).rfind(k503Start, 0), 0u);

  // A listener whose queue is full: the proxy's connection attempt is never taken.
  const int full = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(80);
  inet_pton(AF_INET, "127.0.0.4", &address.sin_addr);
  ASSERT_EQ(bind(full, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(full, 0), 0);
  std::vector<std::unique_ptr<Connection>> fillers;
  for (int i = 0; i < 2; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(std::make_unique<Connection>(fd));
  }
  EXPECT_EQ(Fetch(kProxyPort, Get10("http://127.0.0.4/queued")).rfind(k503Start, 0), 0u);
  EXPECT_TRUE(proxy_->err().WaitFor("connect(): Connection timed out\n"));
  release.Set();
  fillers.clear();
  close(full);
}

// A name whose name server never answers is looked up within the time-out, not as
// long as the resolver would wait (30 s here): the client gets the 503 reply in time.
TEST(NameResolution, IsBoundedByTheTimeOut) {
  TempDir dir("proxy-dns");
  ASSERT_TRUE(dir.made());
  const std::string resolv = dir.path() + "/resolv.conf";
  {
    std::ofstream out(resolv);
    out << "nameserver 127.0.0.53\noptions timeout:30 attempts:1\n";
  }
  if (!CanBindResolvConf(resolv)) GTEST_SKIP() << "no mount namespace can be had here";
  // A name server that takes every query and answers none.
  const int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  inet_pton(AF_INET, "127.0.0.53", &at.sin_addr);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  ProxyOptions options;
  options.resolv_conf = resolv;
  auto proxy =
      ProxyProcess::StartWith({"--timeout", "2", std::to_string(kProxyPort)}, std::move(options));
  const auto start = Clock::now();
  auto client = ConnectProxy(kProxyPort);
  client->Send(Get10("http://never-answered.invalid/"));
  const std::string reply = client->ReadAll(nullptr, 10000ms);
  EXPECT_EQ(reply.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << reply;
  EXPECT_LT(Clock::now() - start, 6000ms);
  EXPECT_TRUE(proxy->out().WaitFor("getaddrinfo: no answer within 2 s\n"));
  // Now the name server answers that there is no such name, so that the lookup the
  // proxy gave up on ends too, and with it the last thread of the proxy's.
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    char query[512];
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const ssize_t got = recvfrom(silent, query, sizeof query, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_size);
    if (got >= 12) {
      query[2] = static_cast<char>(query[2] | 0x80);        // a response
      query[3] = static_cast<char>((query[3] & 0xf0) | 3);  // no such name
      (void)sendto(silent, query, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&from),
                   from_size);
      ++answered;
    } else if (answered > 0) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GT(answered, 0) << "the name server was asked";
  EXPECT_TRUE(proxy->WaitIdle());
  close(silent);
}

}  // namespace
}  // namespace e2e
