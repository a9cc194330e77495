// A herd of first requests for one URL: one fetch while the status code is awaited,
// and what becomes of those that waited when the response is not to be kept.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "harness.h"

namespace e2e {
namespace {

class Herd : public ProxyTest {
 protected:
  // Connects count clients and sends each the request; unless at_once, the first one
  // alone until it has gone on to its fetch, so that the others find it under way.
  std::vector<std::unique_ptr<Connection>> Clients(int count, const std::string& request,
                                                   bool at_once = false) {
    std::vector<std::unique_ptr<Connection>> clients;
    for (int i = 0; i < count; ++i) {
      clients.push_back(ConnectProxy(kProxyPort));
      clients.back()->Send(request);
      if (i == 0 && !at_once) {
        EXPECT_TRUE(proxy_->out().WaitFor("socket complete: num_descriptor "));
      }
    }
    return clients;
  }

  // Expects exactly count lines holding needle, once the sink has caught up.
  static void ExpectLines(OutputSink& sink, const std::string& needle, int count) {
    EXPECT_TRUE(count == 0 || sink.WaitFor(needle, count)) << needle;
    EXPECT_EQ(CountOf(sink.Text(), needle), count) << needle;
  }

  bool WaitForWaiters(int count) {
    return proxy_->out().WaitFor("WAITING FOR FETCH: page = ", count);
  }
};

// Forty first requests at once: one origin connection, and every client gets the
// page byte for byte, each of those that waited as a hit.
TEST_F(Herd, FirstRequestsAtOnceShareOneFetch) {
  constexpr int kClients = 40;
  const std::string page = Response200(BinaryBody(1 << 20));
  ProxyProcess* proxy = proxy_.get();
  Origin origin("127.0.0.2", [&](Connection& c) {
    c.ReadRequest();
    proxy->out().WaitFor("WAITING FOR FETCH: page = ", kClients - 1);
    c.Send(page);
  });
  const std::string url = origin.Url("/herd");
  auto clients = Clients(kClients, Get10(url), true);
  for (auto& client : clients) {
    bool reset = true;
    EXPECT_TRUE(client->ReadAll(&reset) == page);
    EXPECT_FALSE(reset);
  }
  EXPECT_EQ(origin.connections(), 1);
  ExpectLines(proxy_->out(), "WAITING FOR FETCH: page = " + url + "\n", kClients - 1);
  ExpectLines(proxy_->out(), "GET(page from cache)\n", kClients - 1);
  ExpectLines(proxy_->out(), "method = GET", kClients);
}

// The client whose request started the fetch may go before the status line comes:
// the others are still served over that one connection.
TEST_F(Herd, TheFirstClientLeavingLeavesTheOthersServed) {
  const std::string page = Response200(BinaryBody(100000));
  ProxyProcess* proxy = proxy_.get();
  Origin origin("127.0.0.2", [&](Connection& c) {
    c.ReadRequest();
    proxy->out().WaitFor("client: hang-up while waiting\n");
    c.Send(page);
  });
  auto clients = Clients(4, Get10(origin.Url("/first-goes")));
  ASSERT_TRUE(WaitForWaiters(3));
  clients[0]->Reset();
  for (size_t i = 1; i < clients.size(); ++i) EXPECT_TRUE(clients[i]->ReadAll() == page) << i;
  EXPECT_EQ(origin.connections(), 1);
  ExpectLines(proxy_->out(), "client: hang-up while waiting\n", 1);
}

// First bytes that show no status code can ever be read (a zero byte ends their
// text before a blank): those that waited are sent on at once, each to a fetch of
// its own, while the first fetch still runs and its origin never closes. (The bytes
// end a header block, so that each response the origin closes on is whole.)
TEST_F(Herd, ThoseThatWaitOnAResponseWithoutAReadableCodeGoOnAtOnce) {
  constexpr int kClients = 10;
  const std::string binary("\0binary;\r\n\r\n", 12);
  ProxyProcess* proxy = proxy_.get();
  std::atomic<int> number{0};
  Event release;
  Origin origin("127.0.0.2", [&](Connection& c) {
    c.ReadRequest();
    if (++number == 1) {
      proxy->out().WaitFor("WAITING FOR FETCH: page = ", kClients - 1);
      c.Send(binary);
      c.HoldOpen(release);  // until the test ends
    } else {
      c.Send(binary);
    }
  });
  const std::string url = origin.Url("/binary");
  auto clients = Clients(kClients, Get10(url));
  for (int i = 1; i < kClients; ++i) {
    EXPECT_EQ(clients[i]->ReadAll(), binary) << i;
    EXPECT_FALSE(clients[i]->hit_deadline()) << i << " waited for the first fetch";
  }
  EXPECT_EQ(clients[0]->ReadAtLeast(binary.size()), binary);
  EXPECT_EQ(origin.connections(), kClients);
  ExpectLines(proxy_->out(), "NON CACHED: no status code, page = " + url + "\n", kClients);
  release.Set();
}

// A 404 for a herd of twenty: those that waited are dispatched again all at once,
// each to an answer of its own, so the origin has all of their connections open at
// the same time rather than one after another.
TEST_F(Herd, ThoseThatWaitedOnA404GoOnAllAtOnce) {
  constexpr int kClients = 20;
  const std::string missing = "HTTP/1.0 404 Not Found\r\nContent-Length: 7\r\n\r\nmissing";
  ProxyProcess* proxy = proxy_.get();
  std::atomic<int> number{0}, again{0};
  Event all_again;
  Origin origin("127.0.0.2", [&](Connection& c) {
    c.ReadRequest();
    if (++number == 1) {
      proxy->out().WaitFor("WAITING FOR FETCH: page = ", kClients - 1);
    } else if (++again == kClients - 1) {
      all_again.Set();
    } else {
      all_again.Wait(10s);
    }
    c.Send(missing);
  });
  const std::string url = origin.Url("/none");
  auto clients = Clients(kClients, Get10(url));
  for (auto& client : clients) EXPECT_EQ(client->ReadAll(), missing);
  EXPECT_TRUE(all_again.IsSet()) << "those that waited fetched one after another";
  EXPECT_EQ(origin.connections(), kClients);
  ExpectLines(proxy_->out(), "NON CACHED: code = 404, page = " + url + "\n", kClients);
  ExpectLines(proxy_->out(), "method = GET", 2 * kClients - 1);
  ExpectLines(proxy_->out(), "WAITING FOR FETCH", kClients - 1);
}

// An origin that resets before its status line fails only the client whose fetch
// it was, which gets the 503 reply; those that waited go again and get the page.
TEST_F(Herd, AResetBeforeTheStatusLineFailsOnlyTheFetchsOwnClient) {
  const std::string page = Response200("the page");
  ProxyProcess* proxy = proxy_.get();
  std::atomic<int> number{0};
  Origin origin("127.0.0.2", [&](Connection& c) {
    c.ReadRequest();
    if (++number == 1) {
      proxy->out().WaitFor("WAITING FOR FETCH: page = ", 3);
      c.Reset();
      return;
    }
    c.Send(page);
  });
  auto clients = Clients(4, Get10(origin.Url("/reset")));
  bool reset = true;
  const std::string reply = clients[0]->ReadAll(&reset);
  EXPECT_EQ(reply.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << reply;
  EXPECT_FALSE(reset);
  for (size_t i = 1; i < clients.size(); ++i) {
    EXPECT_EQ(clients[i]->ReadAll(&reset), page) << i;
    EXPECT_FALSE(reset) << i;
  }
  EXPECT_GE(origin.connections(), 2);
}

// Adds a route for 198.51.100.0/24 (documentation addresses, which no test puts on
// lo) through the loopback interface: nothing answers there, so a connection to it
// waits until the connect gives up.
bool RouteToNowhere() {
  rtentry route{};
  auto* destination = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
  destination->sin_family = AF_INET;
  inet_pton(AF_INET, "198.51.100.0", &destination->sin_addr);
  auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
  mask->sin_family = AF_INET;
  inet_pton(AF_INET, "255.255.255.0", &mask->sin_addr);
  route.rt_flags = RTF_UP;
  char device[] = "lo";
  route.rt_dev = device;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const bool added = ioctl(fd, SIOCADDRT, &route) == 0 || errno == EEXIST;
  close(fd);
  return added;
}

// Those that wait on a fetch whose origin cannot be reached get the same fixed
// reply: they asked for the same host at the same moment.
TEST_F(Herd, ThoseThatWaitShareTheReplyForAnOriginNotReached) {
  ASSERT_TRUE(RouteToNowhere());
  ScopedSysctl retries("/proc/sys/net/ipv4/tcp_syn_retries", "1");  // gives up in 3 s
  const std::string url = "http://198.51.100.9/unreachable";
  auto clients = Clients(4, Get10(url));
  ASSERT_TRUE(WaitForWaiters(3));
  for (auto& client : clients) {
    const std::string reply = client->ReadAll();
    EXPECT_EQ(reply.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << reply;
  }
  ExpectLines(proxy_->err(), "connect(): ", 1);
  ExpectLines(proxy_->out(), "NON CACHED: page = " + url + "\n", 1);
}

// Requests that get a fixed reply never wait on a pending page: they are answered
// at once while the fetch of their URL waits for its status line.
TEST_F(Herd, FixedRepliesDoNotWaitOnAPendingPage) {
  Event release;
  Origin origin("127.0.0.2", [&](Connection& c) {
    c.ReadRequest();
    release.Wait();
    c.Send(Response200("late"));
  });
  const std::string url = origin.Url("/pending");
  auto first = Clients(1, Get10(url));
  for (const std::string& line : {"POST " + url + " HTTP/1.0", "GET " + url + " HTTP/1.1"}) {
    auto client = ConnectProxy(kProxyPort);
    client->Send(line + "\r\n\r\n");
    const std::string reply = client->ReadAll(nullptr, 5000ms);
    EXPECT_FALSE(client->hit_deadline()) << line;
    EXPECT_NE(reply.find(line[0] == 'P' ? "405 Method" : "505 HTTP"), std::string::npos) << reply;
  }
  ExpectLines(proxy_->out(), "WAITING FOR FETCH", 0);
  release.Set();
  EXPECT_EQ(first[0]->ReadAll(), Response200("late"));
}

// All clients of a pending page leaving, those that waited included, stops the
// fetch: the origin sees its connection closed, and every thread and descriptor of
// the fetch is released.
TEST_F(Herd, AllClientsLeavingStopsTheFetch) {
  const int files = proxy_->OpenFiles();
  Event closed;
  Origin origin("127.0.0.2", [&](Connection& c) {
    c.ReadRequest();
    if (c.WaitPeerClosed()) closed.Set();
  });
  auto clients = Clients(4, Get10(origin.Url("/abandoned")));
  ASSERT_TRUE(WaitForWaiters(3));
  for (auto& client : clients) client->Reset();
  EXPECT_TRUE(closed.Wait()) << "the fetch was stopped";
  EXPECT_TRUE(proxy_->WaitIdle());
  EXPECT_EQ(proxy_->OpenFiles(), files);
  EXPECT_TRUE(proxy_->out().WaitFor("client: hang-up while waiting\n", 4));
}

}  // namespace
}  // namespace e2e
