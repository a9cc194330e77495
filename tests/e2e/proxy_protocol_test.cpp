// Front ends that name their clients: a fake load balancer on 127.0.0.1, trusted
// with --proxy-protocol, begins each connection with a PROXY header (version 1 or
// 2), and the client it names is the one that --allow, the origin guard, the trace
// and the access log see. A connection from the front end without a valid header
// is closed with nothing fetched; other clients send no header and none is read.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "harness.h"
#include "test_support.h"

namespace e2e {
namespace {

const char kFrontEnd[] = "127.0.0.1";
const char kOutsideClient[] = "192.0.2.7";  // outside the default --allow
const char kInsideClient[] = "10.5.0.9";    // allowed, not on loopback
const char kOuterOrigin[] = "10.9.9.8";     // no internal destination

std::string V1(const std::string& client) {
  return "PROXY TCP4 " + client + " 127.0.0.1 40001 3128\r\n";
}

std::string Be16(size_t value) {
  return {static_cast<char>(value >> 8 & 0xff), static_cast<char>(value & 0xff)};
}

// A version 2 header: PROXY over TCP/IPv4 from client (with a TLV, as a load
// balancer may add), or LOCAL when client is empty.
std::string V2(const std::string& client) {
  std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
  if (client.empty()) return header + std::string("\x20\x00", 2) + Be16(0);
  unsigned a, b, c, d;
  EXPECT_EQ(std::sscanf(client.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4);
  const std::string tlv = std::string("\x01", 1) + Be16(8) + "http/1.0";
  return header + "\x21\x11" + Be16(12 + tlv.size()) + static_cast<char>(a) + static_cast<char>(b) +
         static_cast<char>(c) + static_cast<char>(d) + std::string("\x7f\x00\x00\x01", 4) +
         Be16(40001) + Be16(3128) + tlv;
}

// How a front end's bytes reach the proxy: all in one send; the header cut in two
// sends; the header alone, the request a moment later.
enum class Delivery { kOneSend, kHeaderCut, kRequestLater };

class ProxyProtocol : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.made());
    log_ = dir_.path() + "/access.log";
    for (const char* ip : {kOutsideClient, kInsideClient, kOuterOrigin, "10.7.0.3"}) {
      ASSERT_TRUE(AddLoopbackAddress(ip));
    }
    proxy_ =
        ProxyProcess::StartWith({"--proxy-protocol", std::string(kFrontEnd) + "/32", "--access-log",
                                 log_, "--timeout", "2", std::to_string(kProxyPort)});
  }

  // Sends bytes from source as delivery says (the header is the first header_size
  // of them) and reads the whole reply.
  static std::string Send(const std::string& source, const std::string& bytes, size_t header_size,
                          Delivery delivery = Delivery::kOneSend) {
    auto client = ConnectProxy(kProxyPort, 0, source);
    size_t cut = delivery == Delivery::kHeaderCut      ? header_size / 2
                 : delivery == Delivery::kRequestLater ? header_size
                                                       : bytes.size();
    client->Send(bytes.substr(0, cut));
    if (cut < bytes.size()) {
      std::this_thread::sleep_for(50ms);  // apart, as far as the receives go
      client->Send(bytes.substr(cut));
    }
    return client->ReadAll();
  }

  // The access log's lines once it holds at least count of them (in the order their
  // threads wrote them).
  std::vector<std::string> LogLines(size_t count) {
    std::vector<std::string> lines;
    const auto deadline = Clock::now() + kTimeout;
    do {
      lines.clear();
      std::ifstream in(log_);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(10ms);
    } while (Clock::now() < deadline);
    return lines;
  }

  TempDir dir_{"proxy-pp"};
  std::string log_;
  std::unique_ptr<ProxyProcess> proxy_;
};

bool Denied(const std::string& reply) {
  return reply.rfind("HTTP/1.0 403 Forbidden\r\n", 0) == 0 &&
         reply.find("ACCESS DENIED") != std::string::npos;
}

// The one line of lines that holds text; "" (and a failure) when not exactly one does.
std::string LineWith(const std::vector<std::string>& lines, const std::string& text) {
  std::string found;
  int count = 0;
  for (const std::string& line : lines) {
    if (line.find(text) == std::string::npos) continue;
    found = line;
    ++count;
  }
  EXPECT_EQ(count, 1) << "lines with " << text;
  return count == 1 ? found : "";
}

// The client that the header names is the one the rules are applied to, and the
// one the access log shows; a header that names none leaves the front end, on
// loopback, as the client. Whichever way the bytes come.
TEST_F(ProxyProtocol, TheHeaderNamesTheClientThatTheRulesAndTheLogSee) {
  Origin inner("127.0.0.2", Serve(Response200("inner")));
  Origin outer(kOuterOrigin, Serve(Response200("outer")));
  struct Case {
    std::string client;  // the header's; empty for LOCAL or UNKNOWN
    std::string url;
    std::string body;    // served; empty: the 403 reply
    std::string status;  // as the access log shows it
  } cases[] = {
      {kOutsideClient, "http://10.9.9.8/a", "", "403"},
      {kInsideClient, "http://127.0.0.2/b", "", "403"},  // the origin guard
      {kInsideClient, "http://10.9.9.8/c", "outer", "200"},
      {"", "http://127.0.0.2/d", "inner", "200"},  // the front end itself
  };
  const Delivery deliveries[] = {Delivery::kOneSend, Delivery::kHeaderCut, Delivery::kRequestLater};
  struct Logged {
    std::string client, request, status;
  };
  std::vector<Logged> expected_log;
  int n = 0;
  for (const bool v2 : {false, true}) {
    for (const Case& c : cases) {
      const Delivery delivery = deliveries[n++ % 3];
      const std::string header = v2                 ? V2(c.client)
                                 : c.client.empty() ? "PROXY UNKNOWN\r\n"
                                                    : V1(c.client);
      const std::string url = c.url + (v2 ? "2" : "1");
      SCOPED_TRACE(std::string(v2 ? "v2 " : "v1 ") + c.client + " " + url + " delivery " +
                   std::to_string(static_cast<int>(delivery)));
      const std::string reply = Send(kFrontEnd, header + Get10(url), header.size(), delivery);
      if (c.body.empty()) {
        EXPECT_TRUE(Denied(reply)) << reply;
      } else {
        EXPECT_EQ(reply, Response200(c.body));
      }
      expected_log.push_back(
          {c.client.empty() ? kFrontEnd : c.client, "\"GET " + url + " HTTP/1.0\"", c.status});
    }
  }
  EXPECT_TRUE(
      proxy_->out().WaitFor("accept client. ip: 192.0.2.7 (by the PROXY header from "
                            "127.0.0.1)\n",
                            2));
  EXPECT_TRUE(
      proxy_->out().WaitFor("accept client. ip: 10.5.0.9 (by the PROXY header from "
                            "127.0.0.1)\n",
                            4));
  EXPECT_TRUE(proxy_->out().WaitFor(
      "accept client. ip: 127.0.0.1 (the front end itself: its PROXY header names no client)\n",
      2));
  EXPECT_TRUE(proxy_->out().WaitFor("ACCESS DENIED: client 192.0.2.7\n", 2));
  EXPECT_TRUE(proxy_->out().WaitFor(
      "ACCESS DENIED: origin 127.0.0.2 for client 10.5.0.9, page = http://127.0.0.2/b1\n"));
  EXPECT_EQ(inner.connections(), 2) << "only the front end's own requests";
  EXPECT_EQ(outer.connections(), 2);

  // Each line: the client the header named, the request without the header, and
  // what was done for it.
  const std::vector<std::string> lines = LogLines(expected_log.size());
  ASSERT_EQ(lines.size(), expected_log.size());
  for (const Logged& want : expected_log) {
    const std::string line = LineWith(lines, want.request);
    EXPECT_EQ(line.rfind(want.client + " - - [", 0), 0u) << line;
    EXPECT_NE(line.find(want.request + " " + want.status + " "), std::string::npos) << line;
  }
}

// A front end's connection without a valid header is closed with a line that says
// why, nothing is fetched, and the log shows the front end with NONE.
TEST_F(ProxyProtocol, AFrontEndWithoutAValidHeaderIsClosed) {
  Origin inner("127.0.0.2", Serve(Response200("inner")));
  const std::string request = Get10("http://127.0.0.2/x");
  struct Case {
    std::string bytes;
    std::string reason;
  } cases[] = {
      {request, "not a PROXY header"},
      {"PROXY TCP4 192.0.2.300 127.0.0.1 1 2\r\n" + request, "v1: bad source address"},
      {"PROXY TCP6 2001:db8::7 2001:db8::1 1 2\r\n" + request, "v1: an IPv6 client (TCP6)"},
      {std::string("\r\n\r\n\0\r\nQUIT\n\x21\x21", 14) + Be16(36) + std::string(36, '\x01') +
           request,
       "v2: an IPv6 client"},
      {std::string("\r\n\r\n\0\r\nQUIT\n\x11\x11", 14) + request, "v2: wrong version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(Send(kFrontEnd, c.bytes, 0), "");
    EXPECT_TRUE(proxy_->out().WaitFor(" client: no PROXY header from front end 127.0.0.1 (" +
                                      c.reason + "), closing\n"));
  }
  {
    // A header that ends with the connection, and one that never ends.
    auto client = ConnectProxy(kProxyPort, 0, kFrontEnd);
    client->Send("PROXY TCP4 192.0.2.7 ");
    client->ShutdownWrite();
    EXPECT_EQ(client->ReadAll(), "");
    EXPECT_TRUE(proxy_->out().WaitFor(
        " client: no PROXY header from front end 127.0.0.1 (the connection ended first), "
        "closing\n"));
    const auto sent = Clock::now();
    auto silent = ConnectProxy(kProxyPort, 0, kFrontEnd);
    silent->Send(std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16));
    EXPECT_EQ(silent->ReadAll(), "");
    EXPECT_GE(Clock::now() - sent, 1900ms) << "within the request's time-out";
    EXPECT_TRUE(proxy_->out().WaitFor(
        " client: no PROXY header from front end 127.0.0.1 (not whole within 2 s), closing\n"));
  }
  EXPECT_EQ(inner.connections(), 0);
  EXPECT_EQ(CountOf(proxy_->out().Text(), "(by the PROXY header"), 0);
  const std::vector<std::string> lines = LogLines(std::size(cases) + 2);
  ASSERT_EQ(lines.size(), std::size(cases) + 2);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind("127.0.0.1 - - [", 0), 0u) << line;
    EXPECT_NE(line.find("\" - 0 NONE "), std::string::npos) << line;
  }
}

// Clients other than the front end send no header, and none is read: a header that
// one sends is the start of its request (a PROXY method, which gets the 405 reply),
// and its own address is the one the rules see.
TEST_F(ProxyProtocol, OtherClientsAreReadAsBefore) {
  Origin outer(kOuterOrigin, Serve(Response200("outer")));
  EXPECT_EQ(Send("127.0.0.5", Get10("http://10.9.9.8/plain"), 0), Response200("outer"));
  EXPECT_EQ(Send("10.7.0.3", Get10("http://10.9.9.8/plain"), 0), Response200("outer"));
  const std::string header = V1(kOutsideClient);
  const std::string reply = Send("10.7.0.3", header + Get10("http://10.9.9.8/y"), header.size());
  EXPECT_EQ(reply.rfind("HTTP/1.0 405 ", 0), 0u) << reply;
  EXPECT_TRUE(Denied(Send("10.7.0.3", Get10("http://127.0.0.2/z"), 0))) << "its own guard";
  EXPECT_EQ(outer.connections(), 1) << "one fetch, then a hit";

  const std::vector<std::string> lines = LogLines(4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(LineWith(lines, " MISS ").rfind("127.0.0.5 - - [", 0), 0u);
  EXPECT_EQ(LineWith(lines, " HIT ").rfind("10.7.0.3 - - [", 0), 0u);
  EXPECT_EQ(LineWith(lines, "\"PROXY TCP4 ").rfind("10.7.0.3 - - [", 0), 0u);
  EXPECT_EQ(LineWith(lines, "/z HTTP/1.0\" 403 ").rfind("10.7.0.3 - - [", 0), 0u);
  EXPECT_EQ(CountOf(proxy_->out().Text(), "PROXY header"), 0) << proxy_->out().Text();
}

}  // namespace
}  // namespace e2e
