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

TEST_F(Access, TheDeniedReplyHasItsAdvertisedLength) {
  EXPECT_EQ(k403.size() - k403.find("\r\n\r\n") - 4, 73u);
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
