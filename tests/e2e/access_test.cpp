// Who may use the proxy and what it may reach for them: clients outside the allowed
// networks, and destinations that a client could reach only through the proxy, get
// the 403 reply with nothing fetched or kept; and what clients send never puts a
// line of its own into the trace.
#include <gtest/gtest.h>

#include "harness.h"

namespace e2e {
namespace {

const std::string k403 =
    "HTTP/1.0 403 Forbidden\r\n"
    "Server: vorel/3.0.STABLE8\r\n"
    "Mime-Version: 1.0\r\n"
    "Date: Sun, 23 Oct 2011 14:23:28 GMT\r\n"
    "Content-Type: text/html\r\n"
    "Content-Length: 73\r\n"
    "Expires: Sun, 23 Oct 2011 14:23:28 GMT\r\n"
    "X-Vorel-Error: ERR_ACCESS_DENIED 0\r\n"
    "X-Cache: MISS from cache-proxy\r\n"
    "X-Cache-Lookup: MISS from cache-proxy:2000\r\n"
    "Via: 1.0 cache-proxy (vorel/3.0.STABLE8)\r\n"
    "Proxy-Connection: close\r\n"
    "\r\n"
    " <html><head><title>Ololo</title></head><body>ACCESS DENIED</body></html>";

// Addresses on the namespace's loopback that are not in 127.0.0.0/8: a client on a
// private network (allowed by default), one on a public one (not), and an origin
// that is no internal destination.
const char kPrivateClient[] = "10.9.9.9";
const char kPublicClient[] = "192.0.2.7";
const char kOuterOrigin[] = "10.9.9.8";

class Access : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* ip : {kPrivateClient, kPublicClient, kOuterOrigin}) {
      ASSERT_TRUE(AddLoopbackAddress(ip));
    }
  }

  static std::string FetchFrom(const std::string& source, const std::string& request) {
    auto client = ConnectProxy(kProxyPort, 0, source);
    client->Send(request);
    bool reset = true;
    std::string got = client->ReadAll(&reset);
    EXPECT_FALSE(reset) << "a normal close";
    return got;
  }
};

// The 403 reply that the proxy really sends declares the length of its own body.
TEST_F(Access, TheDeniedReplyHasItsAdvertisedLength) {
  auto proxy = ProxyProcess::Start(kProxyPort);
  const std::string reply = FetchFrom(kPublicClient, Get10("http://127.0.0.2/"));
  const size_t blank = reply.find("\r\n\r\n");
  const size_t field = reply.find("\r\nContent-Length: ");
  ASSERT_NE(blank, std::string::npos) << reply;
  ASSERT_LT(field, blank) << reply;
  EXPECT_EQ(std::stoul(reply.substr(field + 18)), reply.size() - blank - 4) << reply;
}

// By default loopback and the private networks may use the proxy; --allow replaces
// that list. A client outside it gets the 403 reply, hit or miss, and nothing is
// fetched or kept for it.
TEST_F(Access, OnlyClientsOfTheAllowedNetworksMayUseTheProxy) {
  const std::string page = Response200("a page");
  Origin origin("127.0.0.2", Serve(page));
  const std::string request = Get10(origin.Url("/p"));
  {
    auto proxy = ProxyProcess::Start(kProxyPort);
    EXPECT_EQ(FetchFrom("127.0.0.1", request), page);
    EXPECT_EQ(FetchFrom(kPublicClient, request), k403) << "not even a hit";
    EXPECT_TRUE(proxy->out().WaitFor(std::string("ACCESS DENIED: client ") + kPublicClient + "\n"));
    EXPECT_EQ(FetchFrom(kPublicClient, Get10(origin.Url("/miss"))), k403);
    EXPECT_EQ(FetchFrom(kPrivateClient, Get10(origin.Url("/outer"), "")), k403)
        << "a private client, but the origin is internal to it";
  }
  {
    auto proxy = ProxyProcess::StartWith(
        {"--allow", "127.0.0.1/32", "--allow=192.0.2.0/24", std::to_string(kProxyPort)});
    EXPECT_EQ(FetchFrom("127.0.0.1", request), page);
    EXPECT_EQ(FetchFrom("127.0.0.5", request), k403) << "loopback, but not on the list";
    EXPECT_EQ(FetchFrom(kPrivateClient, request), k403) << "the default list is replaced";
    EXPECT_TRUE(proxy->out().WaitFor("ACCESS DENIED: client 127.0.0.5\n"));
  }
  EXPECT_EQ(origin.connections(), 2) << "one fetch for each proxy's loopback client";
}

// A client that is not on loopback may not reach loopback destinations through the
// proxy, however the host is written, nor get them from the cache; it may reach
// others. --allow-internal-origins lifts the guard, and --deny-origin denies a
// destination to every client, loopback ones included.
TEST_F(Access, WhatADestinationMayBeDependsOnTheClient) {
  const std::string inner = Response200("inner");
  const std::string outer = Response200("outer");
  Origin inner_origin("127.0.0.2", Serve(inner));
  Origin outer_origin(kOuterOrigin, Serve(outer));
  {
    auto proxy = ProxyProcess::Start(kProxyPort);
    EXPECT_EQ(FetchFrom("127.0.0.1", Get10("http://127.0.0.2/kept")), inner);
    for (const char* url : {"http://127.0.0.2/kept", "http://127.0.0.2/x", "http://2130706434/x",
                            "http://0x7f000002/x", "http://127.0.2/x"}) {
      SCOPED_TRACE(url);
      EXPECT_EQ(FetchFrom(kPrivateClient, Get10(url)), k403);
    }
    EXPECT_TRUE(proxy->out().WaitFor(std::string("ACCESS DENIED: origin 127.0.0.2 for client ") +
                                     kPrivateClient + ", page = http://2130706434/x\n"));
    EXPECT_EQ(FetchFrom(kPrivateClient, Get10(outer_origin.Url("/o"))), outer);
  }
  EXPECT_EQ(inner_origin.connections(), 1) << "only the loopback client's fetch";
  {
    auto proxy = ProxyProcess::StartWith({"--allow-internal-origins", std::to_string(kProxyPort)});
    EXPECT_EQ(FetchFrom(kPrivateClient, Get10("http://127.0.0.2/x")), inner);
  }
  {
    auto proxy =
        ProxyProcess::StartWith({"--deny-origin", "127.0.0.2/32", "--deny-origin",
                                 std::string(kOuterOrigin) + "/32", std::to_string(kProxyPort)});
    EXPECT_EQ(FetchFrom("127.0.0.1", Get10("http://127.0.0.2/x")), k403);
    EXPECT_EQ(FetchFrom("127.0.0.1", Get10(outer_origin.Url("/o"))), k403);
    EXPECT_EQ(FetchFrom("127.0.0.1", Get10("http://127.0.0.3/x")).rfind("HTTP/1.0 503", 0), 0u)
        << "others are still tried";
  }
  EXPECT_EQ(inner_origin.connections(), 2);
  EXPECT_EQ(outer_origin.connections(), 1);
}

// 0.0.0.0/8 is no origin anyone means, and a connect takes it to the machine itself:
// it is refused to every client, whatever the options, so that neither a loopback
// client's fetch nor the guard's lifting with 127.0.0.0/8 denied lets anyone reach
// the service on 127.0.0.1 through it, and no page of it is ever kept to be served.
TEST_F(Access, ThisNetworkIsNoOriginForAnyClient) {
  Origin service("127.0.0.1", Serve(Response200("secret")));
  const char* urls[] = {"http://0/secret", "http://0.0.0.0/secret", "http://0x0/secret",
                        "http://0.0.0.7/secret"};
  {
    auto proxy = ProxyProcess::Start(kProxyPort);
    for (const char* client : {"127.0.0.1", kPrivateClient}) {
      for (const char* url : urls) {
        SCOPED_TRACE(std::string(client) + " " + url);
        EXPECT_EQ(FetchFrom(client, Get10(url)), k403);
      }
    }
    EXPECT_TRUE(proxy->out().WaitFor(
        "ACCESS DENIED: origin 0.0.0.0 for client 127.0.0.1, page = http://0/secret\n"));
  }
  {
    auto proxy = ProxyProcess::StartWith(
        {"--allow-internal-origins", "--deny-origin", "127.0.0.0/8", std::to_string(kProxyPort)});
    EXPECT_EQ(FetchFrom(kPrivateClient, Get10("http://127.0.0.1/secret")), k403);
    for (const char* url : urls) {
      SCOPED_TRACE(url);
      EXPECT_EQ(FetchFrom(kPrivateClient, Get10(url)), k403);
      EXPECT_EQ(FetchFrom("127.0.0.1", Get10(url)), k403);
    }
  }
  EXPECT_EQ(service.connections(), 0);
}

// With the proxy on port 80, a request for an address of the machine comes back to
// the proxy itself, which would forward it again, and again. The connection is
// recognised as the proxy's own and closed at once: one request costs one fetch that
// is never made, and its client gets the 503 reply. A request whose page has no URL
// (the blank that ends it lies past the header block) is caught as well as a plain
// one, and so is a loop through an address that is not on loopback.
TEST_F(Access, ARequestThatWouldComeBackToTheProxyIsRefused) {
  const char kOwnAddress[] = "10.9.9.6";
  ASSERT_TRUE(AddLoopbackAddress(kOwnAddress));
  auto proxy = ProxyProcess::Start(80);
  struct Case {
    const char* client;
    std::string request;
    const char* page;  // as the LOOP line names it
  } cases[] = {
      {"127.0.0.1", "GET http://127.0.0.1/HTTP/1.0\r\n\r\n a\r\n\r\n", "(null)"},
      {"127.0.0.1", Get10("http://127.0.0.1/x"), "http://127.0.0.1/x"},
      {"127.0.0.1", Get10("http://127.0.0.9/x"), "http://127.0.0.9/x"},
      {kPrivateClient, Get10(std::string("http://") + kOwnAddress + "/y"), "http://10.9.9.6/y"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto client = ConnectProxy(80, 0, c.client);
    client->Send(c.request);
    const std::string reply = client->ReadAll(nullptr, 5000ms);
    EXPECT_EQ(reply.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << reply;
    EXPECT_TRUE(proxy->out().WaitFor(std::string("LOOP: page = ") + c.page + "\n"));
    EXPECT_TRUE(proxy->out().WaitFor("socket complete: num_descriptor ", ++n));
  }
  EXPECT_TRUE(proxy->WaitIdle());
  // Each request's connection reached the proxy once more, and was closed before a
  // byte was sent on it: two accepts a request, one fetch never made.
  EXPECT_LE(CountOf(proxy->out().Text(), "accept client. ip: "), 2 * n) << proxy->out().Text();
  EXPECT_EQ(CountOf(proxy->out().Text(), "OK server("), 0);
}

// What a client sends is traced with its control bytes escaped: a line feed in a URL
// cannot start a line of the client's own.
TEST(Trace, OutsideTextIsEscaped) {
  auto proxy = ProxyProcess::Start(kProxyPort);
  Fetch(kProxyPort, "GET http://127.0.0.3/a\nFORGED\x1b[2J b HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(proxy->out().WaitFor("NON CACHED: page = "));
  const std::string out = proxy->out().Text();
  EXPECT_NE(out.find("url = http://127.0.0.3/a\\x0aFORGED\\x1b[2J\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("\nFORGED"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
}

}  // namespace
}  // namespace e2e
