// Responses that belong to the request they answer: the origin gets a request's bytes
// unchanged, so what it answers a request that carries a body, or whose Host field
// names another site than its URL, may depend on them. Such a response is relayed to
// its own client alone: it is not kept, not shared with requests that wait, and
// replaces no kept copy; and such a request is served by no kept page.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "harness.h"

namespace e2e {
namespace {

class Sharing : public ProxyTest {};

std::string Kept(const std::string& body) {
  return "HTTP/1.0 200 OK\r\nCache-Control: max-age=100000\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// An origin that serves one site per Host field, as name-based virtual hosts do.
Origin::Handler SiteByHost() {
  return [](Connection& c) {
    const std::string host = FieldOf(c.ReadRequest(), "Host");
    c.Send(Kept("the site of " + (host.empty() ? "127.0.0.2" : host)));
  };
}

TEST_F(Sharing, AHostThatNamesAnotherSiteGetsItsOwnClientItsOwnAnswer) {
  Origin origin("127.0.0.2", SiteByHost());
  const std::string url = origin.Url("/");
  const std::string good = Kept("the site of 127.0.0.2");
  const std::string planted = Kept("the site of attacker.test");
  EXPECT_EQ(Fetch(kProxyPort, Get10(url, "Host: attacker.test\r\n")), planted);
  EXPECT_TRUE(proxy_->out().WaitFor("NON CACHED: Host differs from the URL, page = " + url + "\n"));
  EXPECT_EQ(Fetch(kProxyPort, Get10(url)), good) << "the planted page was not kept";
  EXPECT_EQ(origin.connections(), 2);
  // The URL's own host, in any case and with a port, is the same site: a hit.
  EXPECT_EQ(Fetch(kProxyPort, Get10(url, "Host: 127.0.0.2\r\n")), good);
  EXPECT_EQ(Fetch(kProxyPort, Get10(url, "Host: 127.0.0.2:80\r\n")), good);
  EXPECT_EQ(origin.connections(), 2);
  // Another site is never served from the cache, and its reload replaces nothing.
  EXPECT_EQ(Fetch(kProxyPort, Get10(url, "Host: attacker.test\r\nPragma: no-cache\r\n")), planted);
  EXPECT_EQ(origin.connections(), 3);
  EXPECT_EQ(Fetch(kProxyPort, Get10(url)), good);
  EXPECT_EQ(origin.connections(), 3);
}

// Neither way round does such a request share a fetch under way: one with another
// Host does not wait for the URL's own fetch, and nobody waits for its fetch.
TEST_F(Sharing, ARequestForAnotherSiteSharesNoFetch) {
  struct Round {
    const char* first;  // the extra header lines of the request that comes first
    const char* second;
  } rounds[] = {{"Host: attacker.test\r\n", ""}, {"", "Host: attacker.test\r\n"}};
  int fetches = 0;
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.first);
    Event release;
    Origin origin("127.0.0.2", [&](Connection& c) {
      const std::string host = FieldOf(c.ReadRequest(), "Host");
      release.Wait();
      c.Send(Kept("the site of " + (host.empty() ? "127.0.0.2" : host)));
    });
    const std::string url = origin.Url("/held" + std::to_string(fetches));
    auto first = ConnectProxy(kProxyPort);
    first->Send(Get10(url, round.first));
    ASSERT_TRUE(proxy_->out().WaitFor("OK server(", ++fetches));
    auto second = ConnectProxy(kProxyPort);
    second->Send(Get10(url, round.second));
    EXPECT_TRUE(proxy_->out().WaitFor("OK server(", ++fetches)) << "the second fetches on its own";
    release.Set();
    const auto site = [](const char* host) {
      return Kept(*host != '\0' ? "the site of attacker.test" : "the site of 127.0.0.2");
    };
    EXPECT_EQ(first->ReadAll(), site(round.first));
    EXPECT_EQ(second->ReadAll(), site(round.second));
    EXPECT_EQ(origin.connections(), 2);
  }
  EXPECT_EQ(CountOf(Out(), "WAITING FOR FETCH"), 0) << Out();
}

// A request body shapes what the origin answers: the answer is its client's alone,
// and a later request without the body gets its own answer, not the planted one.
TEST_F(Sharing, ARequestBodyShapesOnlyItsOwnResponse) {
  Origin origin("127.0.0.2", [](Connection& c) {
    const std::string request = c.ReadRequest();
    const size_t body = std::strtoul(FieldOf(request, "Content-Length").c_str(), nullptr, 10);
    const size_t head = request.find("\r\n\r\n") + 4;
    const std::string got =
        request.size() - head < body ? c.ReadAtLeast(body - (request.size() - head)) : "";
    c.Send(Kept("body " + (request + got).substr(head)));
  });
  const std::string url = origin.Url("/search");
  const std::string with_body = "GET " + url + " HTTP/1.0\r\nContent-Length: 9\r\n\r\nq=planted";
  EXPECT_EQ(Fetch(kProxyPort, with_body), Kept("body q=planted"));
  EXPECT_TRUE(proxy_->out().WaitFor("NON CACHED: request has a body, page = " + url + "\n"));
  EXPECT_EQ(Fetch(kProxyPort, Get10(url)), Kept("body "));
  EXPECT_EQ(Fetch(kProxyPort, Get10(url)), Kept("body ")) << "kept for requests without one";
  EXPECT_EQ(Fetch(kProxyPort, with_body), Kept("body q=planted")) << "not served from the cache";
  EXPECT_EQ(origin.connections(), 3);
}

}  // namespace
}  // namespace e2e
