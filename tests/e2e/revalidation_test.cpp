// Revalidation: a stale kept page with a validator is not fetched whole again. The
// next request for it goes to the origin with the page's validators added; a 304
// refreshes the kept page (its fields, its lifetime) and serves it, a herd waits for
// the one exchange, a 200 replaces the page, and any other answer is relayed and
// drops it.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "harness.h"
#include "test_support.h"

namespace e2e {
namespace {

std::string Response(const std::string& fields, const std::string& body) {
  return "HTTP/1.0 200 OK\r\n" + fields + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// An origin that answers a conditional request with what answer_conditional gives,
// and any other with the page; it counts both, and keeps the last conditions.
class ValidatingOrigin {
 public:
  ValidatingOrigin(std::string page, std::string answer_conditional,
                   std::chrono::milliseconds delay = 0ms)
      : page_(std::move(page)),
        conditional_answer_(std::move(answer_conditional)),
        origin_("127.0.0.2", [this, delay](Connection& conn) {
          const std::string request = conn.ReadRequest();
          const std::string condition = FieldOf(request, "If-None-Match");
          {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!condition.empty()) last_condition_ = condition;
            if (!FieldOf(request, "If-Modified-Since").empty()) ++since_;
          }
          if (condition.empty()) {
            ++plain_;
            conn.Send(page_);
            return;
          }
          ++conditional_;
          std::this_thread::sleep_for(delay);
          conn.Send(conditional_answer_);
        }) {}

  std::string Url(const std::string& path) { return origin_.Url(path); }
  int plain() const { return plain_; }
  int conditional() const { return conditional_; }
  int since() {
    std::lock_guard<std::mutex> lock(mutex_);
    return since_;
  }
  std::string last_condition() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_condition_;
  }

 private:
  const std::string page_;
  const std::string conditional_answer_;
  std::atomic<int> plain_{0};
  std::atomic<int> conditional_{0};
  std::mutex mutex_;
  std::string last_condition_;  // under mutex_
  int since_ = 0;               // under mutex_
  Origin origin_;               // last: its thread uses the fields above
};

class Revalidation : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.made());
    log_ = dir_.path() + "/access.log";
    proxy_ = ProxyProcess::StartWith({"--access-log", log_, std::to_string(kProxyPort)});
  }

  // The access log's words for the requests so far, in order (the lines reach the
  // file once their threads are idle: the proxy is stopped first).
  std::vector<std::string> Words() {
    proxy_->Signal(SIGTERM);
    EXPECT_EQ(proxy_->WaitExit(), 0);
    std::ifstream in(log_);
    std::vector<std::string> words;
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line.substr(line.rfind('"') + 1));
      std::string status, bytes, word;
      fields >> status >> bytes >> word;
      words.push_back(status + " " + word);
    }
    return words;
  }

  TempDir dir_{"proxy-revalidation"};
  std::string log_;
  std::unique_ptr<ProxyProcess> proxy_;
};

const std::string kStale =
    "Cache-Control: max-age=1\r\nETag: \"v1\"\r\n"
    "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\nX-Copy: first\r\n";

// A 304 refreshes the stale page: its fields from the 304 (a new lifetime, a new
// field), its body as it was; the page serves as a hit from then on.
TEST_F(Revalidation, A304RefreshesTheStalePageAndItsLifetime) {
  const std::string dated = "Date: Fri, 01 Jan 2100 00:00:00 GMT\r\n";  // no apparent age
  ValidatingOrigin origin(Response(kStale, "the body"),
                          "HTTP/1.0 304 Not Modified\r\n" + dated +
                              "Cache-Control: max-age=60\r\nX-Copy: refreshed\r\n\r\n");
  const std::string url = origin.Url("/refreshed");
  EXPECT_EQ(Fetch(kProxyPort, Get10(url)), Response(kStale, "the body"));
  std::this_thread::sleep_for(1100ms);  // stale
  const std::string refreshed =
      "HTTP/1.0 200 OK\r\nETag: \"v1\"\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
      "Content-Length: 8\r\n" +
      dated + "Cache-Control: max-age=60\r\nX-Copy: refreshed\r\n\r\nthe body";
  EXPECT_EQ(Fetch(kProxyPort, Get10(url)), refreshed);
  EXPECT_EQ(origin.conditional(), 1);
  EXPECT_EQ(origin.last_condition(), "\"v1\"");
  EXPECT_EQ(origin.since(), 1) << "both validators sent";
  EXPECT_TRUE(proxy_->out().WaitFor("REVALIDATED: page = " + url + "\n"));
  std::this_thread::sleep_for(1100ms);  // past the old lifetime, within the new one
  EXPECT_EQ(Fetch(kProxyPort, Get10(url)), refreshed);
  EXPECT_EQ(origin.plain(), 1);
  EXPECT_EQ(origin.conditional(), 1) << "fresh again: a hit";
  EXPECT_EQ(Words(), (std::vector<std::string>{"200 MISS", "200 REVALIDATED", "200 HIT"}));
}

// Ten clients of a stale page at once: one revalidation, which they all wait for,
// and all get the refreshed page.
TEST_F(Revalidation, AHerdWaitsForOneRevalidation) {
  ValidatingOrigin origin(Response(kStale, "body"),
                          "HTTP/1.0 304 Not Modified\r\nCache-Control: max-age=60\r\n\r\n", 300ms);
  const std::string url = origin.Url("/herd");
  EXPECT_EQ(Fetch(kProxyPort, Get10(url)), Response(kStale, "body"));
  std::this_thread::sleep_for(1100ms);
  std::vector<std::string> replies(10);
  std::vector<std::thread> clients;
  for (int i = 0; i < 10; ++i) {
    clients.emplace_back([&, i] { replies[i] = Fetch(kProxyPort, Get10(url)); });
  }
  for (auto& t : clients) t.join();
  for (const std::string& reply : replies) {
    EXPECT_NE(reply.find("Cache-Control: max-age=60\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nbody")) << reply;
  }
  EXPECT_EQ(origin.conditional(), 1);
  EXPECT_EQ(origin.plain(), 1);
  const std::vector<std::string> words = Words();
  ASSERT_EQ(words.size(), 11u);
  for (size_t i = 1; i < words.size(); ++i) EXPECT_EQ(words[i], "200 REVALIDATED");
}

// A 304 whose header block comes in pieces, the status line alone first, is read
// whole before anything is stored or relayed.
TEST_F(Revalidation, A304InPiecesIsReadWholeFirst) {
  std::atomic<int> asked{0};
  Origin origin("127.0.0.2", [&](Connection& conn) {
    conn.ReadRequest();
    if (++asked == 1) {
      conn.Send(Response(kStale, "body"));
      return;
    }
    conn.Send("HTTP/1.0 304 Not Modified\r\n");
    std::this_thread::sleep_for(200ms);
    conn.Send("Cache-Control: max-age=60\r\n");
    std::this_thread::sleep_for(200ms);
    conn.Send("\r\n");
  });
  const std::string url = origin.Url("/pieces");
  EXPECT_EQ(Fetch(kProxyPort, Get10(url)), Response(kStale, "body"));
  std::this_thread::sleep_for(1100ms);
  const std::string reply = Fetch(kProxyPort, Get10(url));
  EXPECT_EQ(reply.substr(0, 17), "HTTP/1.0 200 OK\r\n") << reply;
  EXPECT_NE(reply.find("Cache-Control: max-age=60\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nbody")) << reply;
}

// A 200 to a revalidation replaces the page.
TEST_F(Revalidation, A200ToARevalidationReplacesTheStalePage) {
  ValidatingOrigin replaced(Response(kStale, "old"), Response("X-Copy: new\r\n", "new"));
  const std::string url = replaced.Url("/replaced");
  EXPECT_EQ(Fetch(kProxyPort, Get10(url)), Response(kStale, "old"));
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(Fetch(kProxyPort, Get10(url)), Response("X-Copy: new\r\n", "new"));
  EXPECT_EQ(Fetch(kProxyPort, Get10(url)), Response("X-Copy: new\r\n", "new")) << "kept";
  EXPECT_EQ(replaced.plain() + replaced.conditional(), 2);
}

// Any other answer to a revalidation is relayed as it came, and the stale page goes:
// the next request fetches whole.
TEST_F(Revalidation, AnErrorToARevalidationIsRelayedAndDropsTheStalePage) {
  const std::string gone = "HTTP/1.0 404 Not Found\r\nContent-Length: 4\r\n\r\ngone";
  ValidatingOrigin origin(Response(kStale, "old"), gone);
  const std::string url = origin.Url("/gone");
  EXPECT_EQ(Fetch(kProxyPort, Get10(url)), Response(kStale, "old"));
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(Fetch(kProxyPort, Get10(url)), gone);
  EXPECT_EQ(Fetch(kProxyPort, Get10(url)), Response(kStale, "old")) << "fetched whole";
  EXPECT_EQ(origin.conditional(), 1);
  EXPECT_EQ(origin.plain(), 2);
}

// A herd on a page to revalidate at every use waits for the one revalidation, as a
// herd on a stale page does: the answer was made after each of them asked.
TEST_F(Revalidation, AHerdOnANoCachePageWaitsForOneRevalidation) {
  const std::string fields = "Cache-Control: no-cache\r\nETag: \"n\"\r\n";
  ValidatingOrigin origin(Response(fields, "body"),
                          "HTTP/1.0 304 Not Modified\r\nCache-Control: no-cache\r\n\r\n", 300ms);
  const std::string url = origin.Url("/no-cache-herd");
  EXPECT_EQ(Fetch(kProxyPort, Get10(url)), Response(fields, "body"));
  std::vector<std::string> replies(10);
  std::vector<std::thread> clients;
  for (int i = 0; i < 10; ++i) {
    clients.emplace_back([&, i] { replies[i] = Fetch(kProxyPort, Get10(url)); });
  }
  for (auto& t : clients) t.join();
  for (const std::string& reply : replies) EXPECT_TRUE(reply.ends_with("\r\n\r\nbody")) << reply;
  EXPECT_EQ(origin.plain(), 1);
  EXPECT_LE(origin.conditional(), 2) << "one exchange (two if a client came after it)";
}

// no-cache with a validator: kept, and revalidated before every use, never served
// as it is.
TEST_F(Revalidation, ANoCachePageIsRevalidatedBeforeEveryUse) {
  const std::string fields = "Cache-Control: no-cache\r\nETag: \"n\"\r\n";
  ValidatingOrigin origin(Response(fields, "fresh each time"),
                          "HTTP/1.0 304 Not Modified\r\nETag: \"n\"\r\n\r\n");
  const std::string url = origin.Url("/no-cache");
  EXPECT_EQ(Fetch(kProxyPort, Get10(url)), Response(fields, "fresh each time"));
  for (int i = 1; i <= 3; ++i) {
    const std::string reply = Fetch(kProxyPort, Get10(url));
    EXPECT_TRUE(reply.ends_with("\r\n\r\nfresh each time")) << reply;
    EXPECT_EQ(origin.conditional(), i);
  }
  EXPECT_EQ(origin.plain(), 1);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// Stale on error: an origin that cannot be reached, or answers a server error, while
// a stale page is revalidated gets its clients that page, as it was, for as long as
// its stale-if-error (or --stale-if-error) allows; a must-revalidate page never.
TEST(StaleOnError, TheStalePageServesWhileTheOriginFailsAsFarAsItAllows) {
  auto proxy = ProxyProcess::StartWith({"--stale-if-error", "60", std::to_string(kProxyPort)});
  const std::string allowed = "Cache-Control: max-age=1, stale-if-error=60\r\nETag: \"s\"\r\n";
  const std::string by_option = "Cache-Control: max-age=1\r\nETag: \"o\"\r\n";
  const std::string never = "Cache-Control: max-age=1, must-revalidate\r\nETag: \"m\"\r\n";
  const std::string error = "HTTP/1.0 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy";
  {
    ValidatingOrigin up(Response(by_option, "by option"), error);
    EXPECT_EQ(Fetch(kProxyPort, Get10(up.Url("/option"))), Response(by_option, "by option"));
    std::this_thread::sleep_for(1100ms);
    // A server error: the stale page in its place.
    EXPECT_EQ(Fetch(kProxyPort, Get10(up.Url("/option"))), Response(by_option, "by option"));
    EXPECT_EQ(up.conditional(), 1);
    EXPECT_TRUE(proxy->out().WaitFor("STALE ON ERROR: page = " + up.Url("/option") + "\n"));
  }
  {
    ValidatingOrigin up(Response(allowed, "allowed"), error);
    EXPECT_EQ(Fetch(kProxyPort, Get10(up.Url("/down"))), Response(allowed, "allowed"));
  }
  {
    ValidatingOrigin up(Response(never, "never stale"), error);
    EXPECT_EQ(Fetch(kProxyPort, Get10(up.Url("/must"))), Response(never, "never stale"));
  }
  std::this_thread::sleep_for(1100ms);
  // The origin is gone: connections are refused.
  EXPECT_EQ(Fetch(kProxyPort, Get10("http://127.0.0.2/down")), Response(allowed, "allowed"));
  const std::string refused = Fetch(kProxyPort, Get10("http://127.0.0.2/must"));
  EXPECT_EQ(refused.substr(0, 13), "HTTP/1.0 503 ") << "must-revalidate: never stale";
  // The lines come through a pipe, a moment after their answers.
  EXPECT_TRUE(proxy->out().WaitFor("STALE ON ERROR: ", 2));
  EXPECT_EQ(CountOf(proxy->out().Text(), "STALE ON ERROR: "), 2);
}

// A stale copy served for a failing origin is its lead's alone: a client of another
// variant that joined the revalidation, or one that may not reach the origin, gets
// what the origin gives it, never the copy.
TEST(StaleOnError, TheStaleCopyServesOnlyThoseItWouldServe) {
  ASSERT_TRUE(AddLoopbackAddress("10.1.0.9"));  // a client off loopback
  auto proxy = ProxyProcess::StartWith({"--stale-if-error", "60", std::to_string(kProxyPort)});
  const std::string fields =
      "Cache-Control: max-age=1\r\nETag: \"en\"\r\nVary: Accept-Language\r\n";
  // Up once, then failing whatever it is asked.
  std::atomic<int> asked{0};
  Origin origin("127.0.0.2", [&](Connection& conn) {
    conn.ReadRequest();
    if (++asked == 1) {
      conn.Send(Response(fields, "english"));
      return;
    }
    std::this_thread::sleep_for(500ms);
    conn.Send("HTTP/1.0 503 Busy\r\nContent-Length: 4\r\n\r\nbusy");
  });
  const std::string url = origin.Url("/variant");
  EXPECT_EQ(Fetch(kProxyPort, Get10(url, "Accept-Language: en\r\n")), Response(fields, "english"));
  std::this_thread::sleep_for(1100ms);
  auto lead = ConnectProxy(kProxyPort);
  lead->Send(Get10(url, "Accept-Language: en\r\n"));
  ASSERT_TRUE(proxy->out().WaitFor("OK server(", 2));
  auto other = ConnectProxy(kProxyPort);
  other->Send(Get10(url, "Accept-Language: fr\r\n"));
  auto outsider = ConnectProxy(kProxyPort, 0, "10.1.0.9");
  outsider->Send(Get10(url, "Accept-Language: en\r\n"));
  EXPECT_EQ(lead->ReadAll(), Response(fields, "english")) << "the lead's stale copy";
  const std::string fr = other->ReadAll();
  EXPECT_EQ(fr.substr(0, 13), "HTTP/1.0 503 ") << "another variant: the origin's own answer";
  const std::string out = outsider->ReadAll();
  EXPECT_EQ(out.find("english"), std::string::npos) << out;
  EXPECT_EQ(out.substr(0, 22), "HTTP/1.0 403 Forbidden") << "the origin guard";
}

}  // namespace
}  // namespace e2e
