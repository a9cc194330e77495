// What a shared cache keeps of a 200, and for how long: responses that belong to one
// user or forbid storing are relayed to their own client only, kept ones go stale
// after what their age on arrival left of their stated lifetime, a reload fetches
// anew, and a page whose Vary names fields is served only to requests that agree on
// them.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <set>

#include "harness.h"

namespace e2e {
namespace {

class Keep : public ProxyTest {};

// The IMF-fixdate of the given second since the epoch.
std::string HttpDate(time_t seconds) {
  tm civil{};
  gmtime_r(&seconds, &civil);
  char text[64];
  strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &civil);
  return text;
}

std::string Response(const std::string& fields, const std::string& body) {
  return "HTTP/1.0 200 OK\r\n" + fields + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Each case is fetched twice: a response that may not be kept reaches the origin
// twice and says why in its NON CACHED line; one that may, once.
TEST_F(Keep, WhatAResponseAllowsDecidesWhetherItIsKept) {
  struct Case {
    const char* name;
    std::string fields;         // the response's, besides its length
    std::string request_extra;  // the request's, besides the defaults
    const char* reason;         // the NON CACHED line's, or null when kept
  } cases[] = {
      {"plain", "Content-Type: text/plain\r\n", "", nullptr},
      {"a session", "Set-Cookie: id=1\r\n", "", "Set-Cookie"},
      {"no-store", "Cache-Control: no-store\r\n", "", "Cache-Control: no-store"},
      {"private among others", "cache-control: max-age=60, PRIVATE\r\n", "",
       "Cache-Control: private"},
      {"no-cache in a second field", "Cache-Control: public\r\nCache-Control: no-cache\r\n", "",
       "Cache-Control: no-cache"},
      {"pragma", "Pragma: no-cache\r\n", "", "Pragma: no-cache"},
      {"vary star", "Vary: *\r\n", "", "Vary: *"},
      {"max-age=0", "Cache-Control: max-age=0\r\n", "", "max-age=0"},
      {"expired",
       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nExpires: Sun, 06 Nov 1994 08:49:37 GMT\r\n", "",
       "expired"},
      {"expires not a date", "Expires: 0\r\n", "", "Expires not a date"},
      {"for one user", "", "Authorization: Basic dTpw\r\n", "Authorization"},
      {"for one user, but public", "Cache-Control: public\r\n", "Authorization: Basic dTpw\r\n",
       nullptr},
      {"a lifetime", "Cache-Control: max-age=3600\r\n", "", nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string response = Response(c.fields, c.name);
    Origin origin("127.0.0.2", Serve(response));
    const std::string url = origin.Url("/k" + std::to_string(++n));
    for (int round = 1; round <= 2; ++round) {
      EXPECT_EQ(Fetch(kProxyPort, Get10(url, c.request_extra)), response) << "round " << round;
    }
    EXPECT_EQ(origin.connections(), c.reason == nullptr ? 1 : 2);
    if (c.reason != nullptr) {
      EXPECT_TRUE(proxy_->out().WaitFor(
          std::string("NON CACHED: ") + c.reason + ", page = " + url + "\n", 2));
    } else {
      EXPECT_TRUE(proxy_->out().WaitFor("NEW ITEM IN CACHE: code = 200, page = " + url + "\n"));
    }
  }
}

// Requests that wait on a fetch under way never get a response that is not kept:
// each of them is sent on to a fetch of its own, and every client gets the session
// that the origin made for it alone.
TEST_F(Keep, ThoseThatWaitNeverGetAResponseThatIsNotKept) {
  constexpr int kClients = 8;
  ProxyProcess* proxy = proxy_.get();
  std::atomic<int> number{0};
  Origin origin("127.0.0.2", [&](Connection& c) {
    c.ReadRequest();
    const int n = ++number;
    if (n == 1) proxy->out().WaitFor("WAITING FOR FETCH: page = ", kClients - 1);
    c.Send(Response("Set-Cookie: id=" + std::to_string(n) + "\r\n", "for " + std::to_string(n)));
  });
  const std::string request = Get10(origin.Url("/session"));
  std::vector<std::unique_ptr<Connection>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(ConnectProxy(kProxyPort));
    clients.back()->Send(request);
    if (i == 0) {
      ASSERT_TRUE(proxy_->out().WaitFor("socket complete: num_descriptor "));
    }
  }
  std::set<std::string> sessions;
  for (auto& client : clients) {
    const std::string got = client->ReadAll();
    const std::string id = FieldOf(got, "Set-Cookie");
    EXPECT_EQ(got, Response("Set-Cookie: " + id + "\r\n", "for " + id.substr(3)));
    sessions.insert(id);
  }
  EXPECT_EQ(sessions.size(), static_cast<size_t>(kClients)) << "a session served twice";
  EXPECT_EQ(origin.connections(), kClients);
  EXPECT_EQ(CountOf(Out(), "GET(page from cache)"), 0);
}

// Those that wait on a page whose Vary names a field get it only when they agree with
// the request it was fetched for; the others are sent on to fetch their own.
TEST_F(Keep, ThoseThatWaitOnAVaryingPageGetItOnlyWhenTheyAgree) {
  ProxyProcess* proxy = proxy_.get();
  std::atomic<int> number{0};
  Origin origin("127.0.0.2", [&](Connection& c) {
    const std::string request = c.ReadRequest();
    if (++number == 1) proxy->out().WaitFor("WAITING FOR FETCH: page = ", 4);
    c.Send(Response("Vary: Accept-Language\r\n", "in " + FieldOf(request, "Accept-Language")));
  });
  const std::string url = origin.Url("/herd-varies");
  const char* languages[] = {"en", "en", "fr", "en", "de"};
  std::vector<std::unique_ptr<Connection>> clients;
  for (const char* language : languages) {
    clients.push_back(ConnectProxy(kProxyPort));
    clients.back()->Send(Get10(url, std::string("Accept-Language: ") + language + "\r\n"));
    if (clients.size() == 1) {
      ASSERT_TRUE(proxy_->out().WaitFor("socket complete: num_descriptor "));
    }
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    EXPECT_EQ(clients[i]->ReadAll(),
              Response("Vary: Accept-Language\r\n", std::string("in ") + languages[i]))
        << i;
  }
  EXPECT_EQ(origin.connections(), 3) << "en once, fr and de on their own";
}

// A kept page with a stated lifetime is served only while its age is under it; then
// a request fetches a new copy, which serves the requests after it. The lifetime is
// s-maxage first, then max-age, then Expires minus Date.
TEST_F(Keep, AStatedLifetimeEndsWhatIsServedFromTheCache) {
  // A Date ahead of the proxy's clock gives no apparent age, so that Expires one
  // second after it is a lifetime of exactly one second whenever it arrives.
  const time_t ahead = std::time(nullptr) + 600;
  struct Case {
    const char* name;
    std::string fields;
  } cases[] = {
      {"s-maxage over max-age", "Cache-Control: max-age=3600, s-maxage=1\r\n"},
      {"max-age", "Cache-Control: max-age=1\r\n"},
      {"Expires minus Date",
       "Date: " + HttpDate(ahead) + "\r\nExpires: " + HttpDate(ahead + 1) + "\r\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> number{0};
    Origin origin("127.0.0.2", [&](Connection& conn) {
      conn.ReadRequest();
      conn.Send(Response(c.fields, "copy " + std::to_string(++number)));
    });
    const std::string request = Get10(origin.Url("/fresh" + std::to_string(++n)));
    EXPECT_EQ(Fetch(kProxyPort, request), Response(c.fields, "copy 1"));
    EXPECT_EQ(Fetch(kProxyPort, request), Response(c.fields, "copy 1")) << "fresh: a hit";
    std::this_thread::sleep_for(1100ms);  // past the lifetime of one second
    EXPECT_EQ(Fetch(kProxyPort, request), Response(c.fields, "copy 2")) << "stale: fetched anew";
    EXPECT_EQ(Fetch(kProxyPort, request), Response(c.fields, "copy 2")) << "the new copy serves";
    EXPECT_EQ(origin.connections(), 2);
  }
}

// The age a response had when it arrived (its Age here) uses up its lifetime: one
// older than its max-age is not kept, and one with two seconds of it left goes stale
// two seconds after it arrived, not an hour later.
TEST_F(Keep, TheAgeOnArrivalUsesUpTheLifetime) {
  {
    const std::string response = Response("Cache-Control: max-age=3600\r\nAge: 7200\r\n", "old");
    Origin origin("127.0.0.2", Serve(response));
    const std::string url = origin.Url("/older-than-its-lifetime");
    EXPECT_EQ(Fetch(kProxyPort, Get10(url)), response);
    EXPECT_EQ(Fetch(kProxyPort, Get10(url)), response);
    EXPECT_EQ(origin.connections(), 2) << "never a hit";
    EXPECT_TRUE(proxy_->out().WaitFor("NON CACHED: expired, page = " + url + "\n", 2));
  }
  const std::string fields = "Cache-Control: max-age=3602\r\nAge: 3600\r\n";
  std::atomic<int> number{0};
  Origin origin("127.0.0.2", [&](Connection& conn) {
    conn.ReadRequest();
    conn.Send(Response(fields, "copy " + std::to_string(++number)));
  });
  const std::string url = origin.Url("/two-seconds-left");
  EXPECT_EQ(Fetch(kProxyPort, Get10(url)), Response(fields, "copy 1"));
  EXPECT_EQ(Fetch(kProxyPort, Get10(url)), Response(fields, "copy 1")) << "fresh: a hit";
  EXPECT_TRUE(proxy_->out().WaitFor("NEW ITEM IN CACHE: code = 200, page = " + url + "\n"));
  std::this_thread::sleep_for(3500ms);  // well past the two seconds left
  EXPECT_EQ(Fetch(kProxyPort, Get10(url)), Response(fields, "copy 2")) << "stale: fetched anew";
  EXPECT_EQ(origin.connections(), 2);
}

// A client's reload (Cache-Control: no-cache, or Pragma: no-cache) fetches anew, and
// the new copy replaces the kept one for everybody.
TEST_F(Keep, AReloadFetchesANewCopyThatReplacesTheKeptOne) {
  std::atomic<int> number{0};
  Origin origin("127.0.0.2", [&](Connection& conn) {
    conn.ReadRequest();
    conn.Send(Response("", "copy " + std::to_string(++number)));
  });
  const std::string url = origin.Url("/reload");
  EXPECT_EQ(Fetch(kProxyPort, Get10(url)), Response("", "copy 1"));
  EXPECT_EQ(Fetch(kProxyPort, Get10(url, "Cache-Control: no-cache\r\n")), Response("", "copy 2"));
  EXPECT_EQ(Fetch(kProxyPort, Get10(url)), Response("", "copy 2"));
  EXPECT_EQ(Fetch(kProxyPort, Get10(url, "Pragma: no-cache\r\n")), Response("", "copy 3"));
  EXPECT_EQ(Fetch(kProxyPort, Get10(url)), Response("", "copy 3"));
  EXPECT_EQ(origin.connections(), 3);
}

// A reload that comes while a fetch of its URL waits for its status line does not
// wait for that fetch, whose answer may have been made before the reload was sent:
// it fetches for itself, and a plain request after it gets the reload's copy.
TEST_F(Keep, AReloadNeverWaitsForAnOlderFetch) {
  Event release;
  Origin origin("127.0.0.2", [&](Connection& conn) {
    // Told apart by what they ask, not by the order in which they are read: the
    // two fetches' connections may be read either way round.
    if (conn.ReadRequest().find("Pragma: no-cache") == std::string::npos) {
      release.Wait();
      conn.Send(Response("", "copy 1"));
    } else {
      std::this_thread::sleep_for(300ms);  // the plain request comes meanwhile
      conn.Send(Response("", "copy 2"));
    }
  });
  const std::string url = origin.Url("/reload-storm");
  auto first = ConnectProxy(kProxyPort);
  first->Send(Get10(url));
  ASSERT_TRUE(proxy_->out().WaitFor("OK server("));
  auto reload = ConnectProxy(kProxyPort);
  reload->Send(Get10(url, "Pragma: no-cache\r\n"));
  ASSERT_TRUE(proxy_->out().WaitFor("OK server(", 2));
  auto plain = ConnectProxy(kProxyPort);
  plain->Send(Get10(url));
  EXPECT_EQ(reload->ReadAll(), Response("", "copy 2")) << "its own fetch, not the older one";
  EXPECT_EQ(plain->ReadAll(), Response("", "copy 2")) << "joined the reload's fetch";
  release.Set();
  EXPECT_EQ(first->ReadAll(), Response("", "copy 1"));
  EXPECT_EQ(origin.connections(), 2);
}

// A page whose Vary names a field is served only to requests that send the same
// value of it as the request it was fetched for: never to one that differs. Each
// variant is kept, beside the others.
TEST_F(Keep, AVaryingPageIsServedOnlyToRequestsThatAgree) {
  Origin origin("127.0.0.2", [&](Connection& conn) {
    const std::string request = conn.ReadRequest();
    conn.Send(Response("Vary: Accept-Language\r\n", "in " + FieldOf(request, "Accept-Language")));
  });
  const std::string url = origin.Url("/varies");
  const auto get = [&](const std::string& language) {
    return Fetch(kProxyPort,
                 Get10(url, language.empty() ? "" : "Accept-Language: " + language + "\r\n"));
  };
  EXPECT_EQ(get("en"), Response("Vary: Accept-Language\r\n", "in en"));
  EXPECT_EQ(get("en"), Response("Vary: Accept-Language\r\n", "in en"));
  EXPECT_EQ(origin.connections(), 1) << "the same value: a hit";
  EXPECT_EQ(get("fr"), Response("Vary: Accept-Language\r\n", "in fr"));
  EXPECT_EQ(get(""), Response("Vary: Accept-Language\r\n", "in "));
  EXPECT_EQ(origin.connections(), 3);
  // Each variant is kept beside the others: none of these reaches the origin.
  EXPECT_EQ(get("en"), Response("Vary: Accept-Language\r\n", "in en"));
  EXPECT_EQ(get("fr"), Response("Vary: Accept-Language\r\n", "in fr"));
  EXPECT_EQ(get(""), Response("Vary: Accept-Language\r\n", "in "));
  EXPECT_EQ(get("en"), Response("Vary: Accept-Language\r\n", "in en"));
  EXPECT_EQ(origin.connections(), 3);
}

// With no stated lifetime a Last-Modified gives a tenth of the page's age: 20 s old
// at its Date, it stays fresh for 2 s. --max-lifetime caps whatever a page states.
TEST_F(Keep, ALastModifiedGivesATenthOfTheAgeAndMaxLifetimeCapsEveryLifetime) {
  const time_t ahead = std::time(nullptr) + 600;  // no apparent age, as above
  const std::string fields =
      "Date: " + HttpDate(ahead) + "\r\nLast-Modified: " + HttpDate(ahead - 20) + "\r\n";
  std::atomic<int> number{0};
  Origin origin("127.0.0.2", [&](Connection& conn) {
    conn.ReadRequest();
    conn.Send(Response(fields, "copy " + std::to_string(++number)));
  });
  const std::string request = Get10(origin.Url("/modified-20-s-before"));
  EXPECT_EQ(Fetch(kProxyPort, request), Response(fields, "copy 1"));
  EXPECT_EQ(Fetch(kProxyPort, request), Response(fields, "copy 1")) << "fresh: a hit";
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(Fetch(kProxyPort, request), Response(fields, "copy 2")) << "stale: fetched anew";
  EXPECT_EQ(origin.connections(), 2);

  proxy_.reset();
  proxy_ = ProxyProcess::StartWith({"--max-lifetime", "1", std::to_string(kProxyPort)});
  const std::string lasting = "Cache-Control: max-age=3600\r\n";
  std::atomic<int> capped{0};
  Origin capped_origin("127.0.0.3", [&](Connection& conn) {
    conn.ReadRequest();
    conn.Send(Response(lasting, "copy " + std::to_string(++capped)));
  });
  const std::string capped_request = Get10(capped_origin.Url("/an-hour-stated"));
  EXPECT_EQ(Fetch(kProxyPort, capped_request), Response(lasting, "copy 1"));
  EXPECT_EQ(Fetch(kProxyPort, capped_request), Response(lasting, "copy 1")) << "fresh: a hit";
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Fetch(kProxyPort, capped_request), Response(lasting, "copy 2")) << "capped at 1 s";
}

// A client's conditional request that a kept page satisfies is answered from the
// cache with 304 and the page's caching fields, no body; one that it does not
// satisfy gets the page. For a URL not kept, the request goes to the origin as it
// came, and the origin's 304 is relayed and not kept.
TEST_F(Keep, AConditionalRequestThatTheKeptPageSatisfiesIsAnswered304FromTheCache) {
  const std::string modified = "Sun, 06 Nov 1994 08:49:37 GMT";
  const std::string fields =
      "Cache-Control: max-age=3600\r\nETag: \"v1\"\r\nLast-Modified: " + modified +
      "\r\nServer: the origin\r\n";
  std::atomic<int> asked{0};
  std::mutex mutex;
  std::string last_request;  // under mutex
  Origin origin("127.0.0.2", [&](Connection& conn) {
    const std::string request = conn.ReadRequest();
    {
      std::lock_guard<std::mutex> lock(mutex);
      last_request = request;
    }
    ++asked;
    if (!FieldOf(request, "If-None-Match").empty()) {
      conn.Send("HTTP/1.0 304 Not Modified\r\nETag: \"v1\"\r\n\r\n");
    } else {
      conn.Send(Response(fields, "the page"));
    }
  });
  const std::string url = origin.Url("/validated");
  const std::string page = Response(fields, "the page");
  const std::string not_modified =
      "HTTP/1.0 304 Not Modified\r\nCache-Control: max-age=3600\r\nETag: \"v1\"\r\n"
      "Last-Modified: " +
      modified + "\r\n\r\n";
  // Not kept yet: the origin answers the client's own condition.
  EXPECT_EQ(Fetch(kProxyPort, Get10(url, "If-None-Match: \"v1\"\r\n")),
            "HTTP/1.0 304 Not Modified\r\nETag: \"v1\"\r\n\r\n");
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(FieldOf(last_request, "If-None-Match"), "\"v1\"") << "sent as it came";
  }
  EXPECT_TRUE(proxy_->out().WaitFor("NON CACHED: code = 304, page = " + url + "\n"));
  EXPECT_EQ(Fetch(kProxyPort, Get10(url)), page);
  EXPECT_EQ(asked, 2);
  const struct {
    const char* condition;
    bool satisfied;
  } cases[] = {
      {"If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n", true},
      {"If-Modified-Since: Mon, 07 Nov 1994 08:49:37 GMT\r\n", true},
      {"If-Modified-Since: Sat, 05 Nov 1994 08:49:37 GMT\r\n", false},
      {"If-None-Match: W/\"v1\"\r\n", true},
      {"If-None-Match: \"v0\"\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fetch(kProxyPort, Get10(url, c.condition)), c.satisfied ? not_modified : page)
        << c.condition;
  }
  EXPECT_EQ(asked, 2) << "every one answered from the cache";
  // The lines come through a pipe, each a moment after its answer.
  EXPECT_TRUE(proxy_->out().WaitFor("NOT MODIFIED: page = " + url + "\n", 3));
  EXPECT_EQ(CountOf(proxy_->out().Text(), "NOT MODIFIED: page = " + url + "\n"), 3);
}

}  // namespace
}  // namespace e2e
