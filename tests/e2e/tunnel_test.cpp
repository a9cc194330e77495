// CONNECT tunnels (--connect-ports) and HTTP/1.1 requests answered as HTTP/1.0
// (--http11), through the real proxy: bytes both ways, each close passed on, the
// access checks of a GET, and requests forwarded as the HTTP/1.0 ones they stand for.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "harness.h"

namespace e2e {
namespace {

constexpr char kEstablished[] = "HTTP/1.0 200 Connection established\r\n\r\n";

// Accepts one connection on sock and runs handler on it, on a thread of its own.
std::thread ServeOnce(int sock, std::function<void(Connection&)> handler) {
  return std::thread([sock, handler] {
    const int fd = accept(sock, nullptr, nullptr);
    if (fd < 0) return;
    Connection conn(fd);
    handler(conn);
  });
}

// The bytes the client sent before the 200 and after it reach the destination, its
// bytes reach the client, and each side's close is passed on while the other side
// may still send.
TEST(Tunnel, CopiesBytesBothWaysAndPassesEachClose) {
  auto proxy = ProxyProcess::StartWith({"--connect-ports", "443,563", std::to_string(kProxyPort)});
  const int listening = ListeningSocket(443);
  std::string got_by_destination;
  std::thread destination = ServeOnce(listening, [&](Connection& conn) {
    got_by_destination = conn.ReadAtLeast(5);
    conn.Send(std::string(100000, 'd'));   // more than one chunk of the tunnel's
    got_by_destination += conn.ReadAll();  // until the client's close is passed on
    conn.Send("after your close");
  });
  auto client = ConnectProxy(kProxyPort);
  client->Send("CONNECT 127.0.0.2:443 HTTP/1.1\r\nHost: 127.0.0.2:443\r\n\r\nearly");
  const std::string head(kEstablished);
  EXPECT_EQ(client->ReadAtLeast(head.size() + 100000), head + std::string(100000, 'd'));
  client->Send("late");
  client->ShutdownWrite();
  EXPECT_EQ(client->ReadAll(), "after your close");
  destination.join();
  EXPECT_EQ(got_by_destination, "earlylate");
  close(listening);
  EXPECT_TRUE(
      proxy->out().WaitFor("TUNNEL CLOSED: " + std::to_string(head.size() + 100000 + 16) +
                           " bytes to the client, 9 to the destination, page = 127.0.0.2:443\n"));
}

// A port not listed, a target that is no host:port, and a destination the client may
// not reach get the 403 reply; one that nothing listens on, the 503 reply; and
// without the option CONNECT keeps its 405 reply.
TEST(Tunnel, WhatAGetMayNotReachATunnelMayNotEither) {
  ASSERT_TRUE(AddLoopbackAddress("10.1.0.1"));  // a client off loopback
  auto proxy = ProxyProcess::StartWith({"--connect-ports", "443", std::to_string(kProxyPort)});
  const auto status = [](const std::string& request, const std::string& source = "") {
    auto client = ConnectProxy(kProxyPort, 0, source);
    client->Send(request);
    const std::string reply = client->ReadAll();
    return reply.substr(0, reply.find("\r\n"));
  };
  EXPECT_EQ(status("CONNECT 127.0.0.2:22 HTTP/1.1\r\n\r\n"), "HTTP/1.0 403 Forbidden");
  EXPECT_EQ(status("CONNECT 127.0.0.2 HTTP/1.1\r\n\r\n"), "HTTP/1.0 403 Forbidden");
  EXPECT_EQ(status("CONNECT 127.0.0.2:0443x HTTP/1.1\r\n\r\n"), "HTTP/1.0 403 Forbidden");
  EXPECT_EQ(status("CONNECT 0.0.0.0:443 HTTP/1.1\r\n\r\n"), "HTTP/1.0 403 Forbidden");
  // A client off loopback never reaches loopback.
  EXPECT_EQ(status("CONNECT 127.0.0.2:443 HTTP/1.1\r\n\r\n", "10.1.0.1"), "HTTP/1.0 403 Forbidden");
  EXPECT_EQ(status("CONNECT 127.0.0.2:443 HTTP/1.1\r\n\r\n"), "HTTP/1.0 503 Service Unavailable");
  EXPECT_TRUE(proxy->out().WaitFor("TUNNEL DENIED: not a port of --connect-ports", 3));
  proxy.reset();
  auto plain = ProxyProcess::StartWith({std::to_string(kProxyPort)});
  EXPECT_EQ(status("CONNECT 127.0.0.2:443 HTTP/1.1\r\n\r\n"), "HTTP/1.0 405 Method not allowed");
}

// --http11: an HTTP/1.1 request is forwarded as HTTP/1.0, without the fields of the
// client's connection and with the URL's host in Host; what it fetches serves an
// HTTP/1.0 client as a hit, and the other way round. A body sent chunked gets 411.
TEST(Http11, ARequestIsForwardedAsHttp10AndItsPageServesBothKinds) {
  auto proxy = ProxyProcess::StartWith({"--http11", std::to_string(kProxyPort)});
  const std::string page = Response200("one page for both");
  Origin origin("127.0.0.2", Serve(page));
  const std::string url = origin.Url("/both");
  EXPECT_EQ(Fetch(kProxyPort, "GET " + url +
                                  " HTTP/1.1\r\nHost: elsewhere.test\r\nConnection: keep-alive, "
                                  "X-Hop\r\nX-Hop: 1\r\nTE: trailers\r\nAccept: */*\r\n\r\n"),
            page);
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(origin.requests()[0],
            "GET " + url + " HTTP/1.0\r\nHost: 127.0.0.2\r\nAccept: */*\r\n\r\n");
  EXPECT_EQ(Fetch(kProxyPort, Get10(url)), page);
  EXPECT_EQ(origin.connections(), 1) << "an HTTP/1.0 client's hit";
  const std::string other = origin.Url("/first-for-1.0");
  EXPECT_EQ(Fetch(kProxyPort, Get10(other)), page);
  EXPECT_EQ(Fetch(kProxyPort, "GET " + other + " HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n"), page);
  EXPECT_EQ(origin.connections(), 2) << "an HTTP/1.1 client's hit";
  const std::string chunked =
      Fetch(kProxyPort, "GET " + origin.Url("/chunked") +
                            " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.substr(0, chunked.find("\r\n")), "HTTP/1.0 411 Length Required");
  const std::string two = Fetch(kProxyPort, "GET " + origin.Url("/v2") + " HTTP/2.0\r\n\r\n");
  EXPECT_EQ(two.substr(0, two.find("\r\n")), "HTTP/1.0 505 HTTP Version not supported");
  EXPECT_EQ(origin.connections(), 2);
}

}  // namespace
}  // namespace e2e
