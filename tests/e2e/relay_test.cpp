// Fetching, relaying, caching, coalescing and stopping, against scripted origins.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <functional>

#include "harness.h"

namespace e2e {
namespace {

class Relay : public ProxyTest {};

// Sends a stretch every few milliseconds until the proxy closes the connection, so
// that the proxy notices a client that has gone when it relays the next stretch.
// Gives whether the proxy closed it within the time-out.
bool TrickleUntilClosed(Connection& c) {
  const auto deadline = Clock::now() + kTimeout;
  while (Clock::now() < deadline) {
    if (!c.Send(std::string(64, 'x'))) return true;
    if (c.WaitPeerClosed(20ms)) return true;
  }
  return false;
}

TEST_F(Relay, ALargeBinaryResponseAndTheRequestPassUnchanged) {
  const std::string response = Response200(BinaryBody(1024 * 1024 + 17));
  Origin origin("127.0.0.2", Serve(response));
  const std::string request = "GET " + origin.Url("/big.bin") +
                              " HTTP/1.0\r\nHost: 127.0.0.2\r\nX-Odd:  two  spaces \r\n"
                              "Accept: */*\r\n\r\n";
  bool reset = true;
  EXPECT_EQ(Fetch(kProxyPort, request, &reset), response);
  EXPECT_FALSE(reset);
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(origin.requests()[0], request);
  EXPECT_TRUE(proxy_->out().WaitFor(
      "NEW ITEM IN CACHE: code = 200, page = " + origin.Url("/big.bin") + "\n"));
  EXPECT_TRUE(proxy_->out().WaitFor("OK server("));
}

TEST_F(Relay, ARequestEndedByShutdownReachesTheOriginAsReceived) {
  // No blank line: complete only because the client shuts down its side.
  const std::string request = "GET http://127.0.0.2/s HTTP/1.0\r\nX: y\r\n";
  std::string received;
  Event got;
  Origin origin("127.0.0.2", [&](Connection& c) {
    received = c.ReadAtLeast(request.size());
    got.Set();
    c.Send(Response200("ok"));
  });
  auto client = ConnectProxy(kProxyPort);
  client->Send(request);
  client->ShutdownWrite();
  EXPECT_EQ(client->ReadAll(), Response200("ok"));
  ASSERT_TRUE(got.Wait());
  EXPECT_EQ(received, request);
}

// A hit is served to a GET whatever its version; any other method asks the origin to
// do something that a kept page would only pretend was done, and gets the 405 reply
// as it does for a URL that is not kept.
TEST_F(Relay, OnlyAGetIsServedFromTheCacheWhateverItsVersion) {
  const std::string response = Response200(BinaryBody(5000));
  Origin origin("127.0.0.2", Serve(response));
  const std::string url = origin.Url("/page");
  EXPECT_EQ(Fetch(kProxyPort, Get10(url)), response);
  for (const char* request_line : {"GET %s HTTP/1.0", "GET %s HTTP/1.1", "GET %s HTTP/0.9"}) {
    char line[256];
    std::snprintf(line, sizeof line, request_line, url.c_str());
    EXPECT_EQ(Fetch(kProxyPort, std::string(line) + "\r\nX-Other: header\r\n\r\n"), response)
        << line;
  }
  for (const char* method : {"POST", "PUT", "DELETE", "HEAD", "get"}) {
    const std::string request =
        std::string(method) + " " + url + " HTTP/1.0\r\nContent-Length: 5\r\n\r\nwrite";
    const std::string reply = Fetch(kProxyPort, request);
    EXPECT_EQ(reply.rfind("HTTP/1.0 405 Method not allowed\r\n", 0), 0u) << method << ": " << reply;
  }
  EXPECT_EQ(origin.connections(), 1);
  EXPECT_TRUE(
      proxy_->out().WaitFor("GET(page from cache)\n[printCacheItem]\n"
                            "state_response = 2; state_request = 3; "
                            "response->result_code = 200; request.url = " +
                                url + "\n[/printCacheItem]\n",
                            3))
      << Out();
  EXPECT_EQ(CountOf(Out(), "GET(page from cache)"), 3) << Out();
  // The refused requests' lines come through the pipe a moment after their replies.
  EXPECT_TRUE(proxy_->out().WaitFor("method = ", 1 + 5)) << Out();
  EXPECT_EQ(CountOf(Out(), "method = "), 1 + 5) << "a hit prints no request fields";
}

// Only a 200 is kept. The status code is read once the byte after its last digit has
// come, so a code split over two of the origin's writes is read whole.
TEST_F(Relay, OnlyA200IsCachedHoweverItsCodeArrives) {
  struct Case {
    const char* path;
    std::vector<std::string> stretches;  // sent one by one, with a pause between
    std::string trace;                   // the code line
  } cases[] = {
      {"/missing", {"HTTP/1.0 404 Not Found\r\n\r\nno such page"}, "NON CACHED: code = 404"},
      {"/split", {"HTTP/1.0 2", "00 OK\r\n\r\nbody"}, "NEW ITEM IN CACHE: code = 200"},
      {"/blank", {"HTTP/1.0 ", "200 OK\r\n\r\nbody"}, "NEW ITEM IN CACHE: code = 200"},
      {"/two", {"HTTP/1.0 20", "0 OK\r\n\r\nbody"}, "NEW ITEM IN CACHE: code = 200"},
      {"/nine", {"HTTP/1.0 20", "9 OK\r\n\r\nbody"}, "NON CACHED: code = 209"},
  };
  for (const Case& c : cases) {
    std::string whole;
    for (const std::string& s : c.stretches) whole += s;
    Origin origin("127.0.0.2", [&](Connection& conn) {
      conn.ReadRequest();
      for (const std::string& s : c.stretches) {
        // The pause lets the proxy receive the stretch before the next comes; were
        // the two received at once, the test would only show less.
        if (&s != &c.stretches[0]) std::this_thread::sleep_for(200ms);
        conn.Send(s);
      }
    });
    const bool cached = c.trace.find("NEW ITEM") == 0;
    EXPECT_EQ(Fetch(kProxyPort, Get10(origin.Url(c.path))), whole) << c.path;
    EXPECT_EQ(Fetch(kProxyPort, Get10(origin.Url(c.path))), whole) << c.path;
    EXPECT_EQ(origin.connections(), cached ? 1 : 2) << c.path;
    EXPECT_TRUE(proxy_->out().WaitFor(c.trace + ", page = " + origin.Url(c.path) + "\n")) << Out();
  }
}

// A fetch that fails before its response's first byte is no empty success: its
// client gets the 503 reply, and standard error names the URL. The origin closes at
// once, resets at once, or reads a little of a large body and resets.
TEST_F(Relay, AFetchThatFailsBeforeItsFirstByteGivesTheUnavailableReply) {
  struct Case {
    const char* name;
    std::string body;  // sent with the request
    std::function<void(Connection&)> origin;
    const char* line;  // on standard error, before ", page = URL"; none: a send's error
  } cases[] = {
      {"closed", "", [](Connection& c) { c.ReadRequest(); }, "closed before any response"},
      {"reset", "",
       [](Connection& c) {
         c.ReadRequest();
         c.Reset();
       },
       "failed before any response"},
      {"a body not taken", std::string(32 << 20, 'b'),
       [](Connection& c) {
         c.ReadAtLeast(100);
         c.Reset();
       },
       nullptr},  // the send's own error: a reset, or a broken pipe
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Origin origin("127.0.0.2", c.origin);
    const std::string url = origin.Url("/failing" + std::to_string(++n));
    const std::string request =
        c.body.empty()
            ? Get10(url)
            : "GET " + url + " HTTP/1.0\r\nContent-Length: " + std::to_string(c.body.size()) +
                  "\r\n\r\n" + c.body;
    for (int round = 1; round <= 2; ++round) {
      auto client = ConnectProxy(kProxyPort);
      client->Send(request);
      bool reset = true;
      const std::string reply = client->ReadAll(&reset);
      EXPECT_EQ(reply.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << reply;
      EXPECT_FALSE(reset) << "round " << round;
    }
    EXPECT_EQ(origin.connections(), 2) << "nothing was kept";
    const std::string line = c.line != nullptr ? std::string(" server: ") + c.line : "";
    EXPECT_TRUE(proxy_->err().WaitFor(line + ", page = " + url + "\n", 2)) << proxy_->err().Text();
    if (c.line == nullptr) {
      EXPECT_EQ(CountOf(proxy_->err().Text(), "send("), 2);
    }
  }
}

// Clients that arrive while a response streams attach to its page and each get the
// whole response from its first byte, over one origin connection.
// Both ways a page's storage is kept: grown as the bytes come (no length), and
// reserved whole and read without its mutex while it fills (a declared length).
TEST_F(Relay, ClientsOfOneUrlShareOneFetch) {
  const std::string tail = BinaryBody(200000);
  for (const bool declared : {false, true}) {
    SCOPED_TRACE(declared ? "declared length" : "no length");
    const std::string head =
        std::string("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n") +
        (declared ? "Content-Length: " + std::to_string(11 + tail.size()) + "\r\n" : "") +
        "\r\nfirst part;";
    Event release;
    Origin origin("127.0.0.2", [&](Connection& c) {
      c.ReadRequest();
      c.Send(head);
      release.Wait();
      c.Send(tail);
    });
    const std::string request = Get10(origin.Url(declared ? "/declared" : "/shared"));
    auto first = ConnectProxy(kProxyPort);
    first->Send(request);
    ASSERT_TRUE(proxy_->out().WaitFor("NEW ITEM IN CACHE", declared ? 2 : 1));
    EXPECT_EQ(first->ReadAtLeast(head.size()), head);
    std::vector<std::unique_ptr<Connection>> later;
    for (int i = 0; i < 4; ++i) {
      later.push_back(ConnectProxy(kProxyPort));
      later.back()->Send(request);
    }
    EXPECT_TRUE(proxy_->out().WaitFor("GET(page from cache)", declared ? 8 : 4));
    release.Set();
    EXPECT_EQ(head + first->ReadAll(), head + tail);
    for (auto& c : later) EXPECT_EQ(c->ReadAll(), head + tail);
    EXPECT_EQ(origin.connections(), 1);
  }
}

// The last reader's disconnect stops the fetch: the origin sees its connection
// closed, the page is gone from the cache and a later request fetches afresh. The
// proxy notices the reset when it next sends to the client, or through its check
// for a client that hangs up while it waits for bytes: either is right.
TEST_F(Relay, TheLastReaderLeavingStopsTheFetch) {
  const std::string head = "HTTP/1.0 200 OK\r\n\r\nstart";
  Event stopped;
  std::atomic<int> connection_number{0};
  Origin origin("127.0.0.2", [&](Connection& c) {
    c.ReadRequest();
    if (++connection_number == 1) {
      c.Send(head);
      if (TrickleUntilClosed(c)) stopped.Set();
    } else {
      c.Send(head + "-whole");
    }
  });
  const std::string request = Get10(origin.Url("/stream"));
  auto reader = ConnectProxy(kProxyPort);
  reader->Send(request);
  EXPECT_EQ(reader->ReadAtLeast(head.size()).substr(0, head.size()), head);
  reader->Reset();
  EXPECT_TRUE(stopped.Wait()) << "the origin's connection was closed by the proxy";
  EXPECT_EQ(Fetch(kProxyPort, request), head + "-whole");
  EXPECT_EQ(origin.connections(), 2);
  const auto endings = [&] {
    return CountOf(proxy_->err().Text(), "send() to server(from client): ") +
           CountOf(Out(), "client: hang-up while waiting\n");
  };
  const auto deadline = Clock::now() + kTimeout;
  while (endings() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(endings(), 1) << Out() << proxy_->err().Text();
}

TEST_F(Relay, OneReaderOfTwoLeavingDoesNotStopTheFetch) {
  const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
  Event both_attached, first_gone, origin_done;
  std::string sent;
  bool closed_early = true;
  ProxyProcess* proxy = proxy_.get();
  Origin origin("127.0.0.2", [&](Connection& c) {
    c.ReadRequest();
    c.Send(head);
    sent = head;
    both_attached.Wait();
    // Keep the page growing until the proxy has noticed the first reader's departure.
    for (int i = 0; i < 500 && !proxy->err().WaitFor("send() to server(from client)", 1, 10ms);
         ++i) {
      const std::string more = "chunk" + std::to_string(i) + ";";
      c.Send(more);
      sent += more;
    }
    first_gone.Set();
    closed_early = c.WaitPeerClosed(50ms);
    c.Send("the end");
    sent += "the end";
    origin_done.Set();
  });
  const std::string request = Get10(origin.Url("/two"));
  auto leaver = ConnectProxy(kProxyPort);
  leaver->Send(request);
  ASSERT_TRUE(proxy_->out().WaitFor("NEW ITEM IN CACHE"));
  auto stayer = ConnectProxy(kProxyPort);
  stayer->Send(request);
  ASSERT_TRUE(proxy_->out().WaitFor("GET(page from cache)"));
  leaver->Reset();
  both_attached.Set();
  ASSERT_TRUE(first_gone.Wait());
  const std::string got = stayer->ReadAll();
  ASSERT_TRUE(origin_done.Wait());
  EXPECT_FALSE(closed_early) << "the fetch was stopped although a reader was left";
  EXPECT_EQ(got, sent);
  EXPECT_EQ(origin.connections(), 1);
  // Complete and cached now: served without the origin.
  EXPECT_EQ(Fetch(kProxyPort, request), sent);
  EXPECT_EQ(origin.connections(), 1);
}

// A client that stops reading a large page holds up neither the fetch nor a second
// client of the same page, while it streams and once it is cached.
TEST_F(Relay, ASlowReaderHoldsUpNobody) {
  // Small socket buffers in the namespace, so that the page is far more than the
  // stalled reader's connection can hold.
  ScopedSysctl send_buffers("/proc/sys/net/ipv4/tcp_wmem", "4096 8192 16384");
  const std::string response = Response200(BinaryBody(512 * 1024));
  Origin origin("127.0.0.2", Serve(response));
  const std::string request = Get10(origin.Url("/large"));
  const int small = 4096;
  auto stalled = ConnectProxy(kProxyPort, small);
  stalled->Send(request);
  ASSERT_TRUE(proxy_->out().WaitFor("NEW ITEM IN CACHE"));
  auto prompt = ConnectProxy(kProxyPort);
  prompt->Send(request);
  EXPECT_EQ(prompt->ReadAll(), response) << "the second client got the whole page";
  EXPECT_TRUE(proxy_->out().WaitFor("server: shutdown\n")) << "the fetch ran to its end";

  auto stalled_on_cached = ConnectProxy(kProxyPort, small);
  stalled_on_cached->Send(request);
  ASSERT_TRUE(proxy_->out().WaitFor("GET(page from cache)", 2));
  EXPECT_EQ(Fetch(kProxyPort, request), response);
  // The stalled readers are still served from the first byte (a tiny window makes
  // reading all of it slow, so a prefix shows it).
  EXPECT_EQ(stalled->ReadAtLeast(100000).substr(0, 100000), response.substr(0, 100000));
  EXPECT_EQ(stalled_on_cached->ReadAtLeast(100000).substr(0, 100000), response.substr(0, 100000));
  EXPECT_EQ(origin.connections(), 1);
}

// A response cut short by a reset from the origin is a failure: its clients get a
// reset too, and it is never served again as if whole. The long case ends on a
// whole 128-byte stretch with more bytes of it still to be read, so the reset comes
// in the middle of a run of stretches.
TEST_F(Relay, AResetFromTheOriginFailsTheResponse) {
  const std::string status = "HTTP/1.0 200 OK\r\n\r\n";
  const std::string heads[] = {status + "partial", status + BinaryBody(300 * 128 - status.size())};
  int n = 0;
  for (const std::string& head : heads) {
    std::atomic<int> number{0};
    Origin origin("127.0.0.2", [&](Connection& c) {
      c.ReadRequest();
      if (++number == 1) {
        c.Send(head);
        c.Reset();
      } else {
        c.Send(head + " and whole");
      }
    });
    SCOPED_TRACE(head.size());
    const std::string request = Get10(origin.Url("/cut" + std::to_string(++n)));
    bool reset = false;
    const std::string got = Fetch(kProxyPort, request, &reset);
    EXPECT_TRUE(reset) << "got " << got.size() << " bytes and an orderly end";
    EXPECT_TRUE(head.substr(0, got.size()) == got);
    EXPECT_TRUE(proxy_->err().WaitFor("recv() server: Connection reset by peer\n", n));
    EXPECT_TRUE(proxy_->out().WaitFor("STOOOOOOP\n", n));
    EXPECT_TRUE(Fetch(kProxyPort, request, &reset) == head + " and whole");
    EXPECT_FALSE(reset);
    EXPECT_EQ(origin.connections(), 2);
  }
}

// A failed response ends for each of its clients as soon as its relay sees the
// failure, whatever the client's pace: a client that has read nothing of it is not
// sent the rest (the reset would throw it away) and is not waited for. The second
// client reads nothing until both relays have ended.
TEST_F(Relay, EveryClientOfAFailedResponseStopsAtTheFailure) {
  const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
  const std::string body = BinaryBody(4 << 20);
  ProxyProcess* proxy = proxy_.get();
  Event first_has_all;
  Origin origin("127.0.0.2", [&](Connection& c) {
    c.ReadRequest();
    c.Send(head);
    proxy->out().WaitFor("GET(page from cache)");  // the second client has joined
    c.Send(body);
    first_has_all.Wait();
    c.Reset();
  });
  const std::string url = origin.Url("/failing");
  auto first = ConnectProxy(kProxyPort);
  first->Send(Get10(url));
  EXPECT_EQ(first->ReadAtLeast(head.size()), head);
  auto second = ConnectProxy(kProxyPort, 4096);
  second->Send(Get10(url));
  EXPECT_EQ(first->ReadAtLeast(body.size()).size(), body.size());
  first_has_all.Set();
  bool reset = false;
  first->ReadAll(&reset);
  EXPECT_TRUE(reset);
  EXPECT_TRUE(proxy_->out().WaitFor("STOOOOOOP\n", 2)) << "the slow client's relay ended too";
  reset = false;
  const std::string got = second->ReadAll(&reset);
  EXPECT_LT(got.size(), head.size() + body.size());
  EXPECT_TRUE((head + body).compare(0, got.size(), got) == 0);
  EXPECT_TRUE(reset);
}

TEST_F(Relay, ARealClientFetchesThroughTheProxy) {
  const std::string body = "<html>hello through the proxy</html>\n";
  Origin origin("127.0.0.2", Serve("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n"
                                   "Content-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body));
  const std::string command =
      "curl --http1.0 -sS --max-time 10 -x 127.0.0.1:" + std::to_string(kProxyPort) + " " +
      origin.Url("/index.html");
  for (int i = 0; i < 2; ++i) {
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string got;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) got.append(chunk, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    EXPECT_EQ(got, body);
  }
  EXPECT_EQ(origin.connections(), 1);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// An origin that accepts and never answers, or stops mid-response, while its
// clients' connections are reset: the waiting client threads notice the hang-up,
// the last one stops the fetch, and every thread and descriptor is released.
TEST_F(Relay, ClientsThatHangUpOnAStalledOriginAreNoticed) {
  const int files = proxy_->OpenFiles();
  struct Case {
    const char* path;
    std::string sent;  // what the origin sends before it stalls
    int clients;
  } cases[] = {{"/silent", "", 1}, {"/stalls", "HTTP/1.0 200 OK\r\n\r\nsome", 3}};
  for (const Case& c : cases) {
    Event closed;
    Origin origin("127.0.0.2", [&](Connection& conn) {
      conn.ReadRequest();
      conn.Send(c.sent);
      if (conn.WaitPeerClosed()) closed.Set();
    });
    std::vector<std::unique_ptr<Connection>> clients;
    for (int i = 0; i < c.clients; ++i) {
      clients.push_back(ConnectProxy(kProxyPort));
      clients.back()->Send(Get10(origin.Url(c.path)));
      if (i == 0 && c.clients > 1) {
        ASSERT_TRUE(proxy_->out().WaitFor("NEW ITEM IN CACHE"));
      }
    }
    if (c.clients > 1) {
      ASSERT_TRUE(proxy_->out().WaitFor("GET(page from cache)", c.clients - 1));
    }
    for (auto& client : clients) EXPECT_EQ(client->ReadAtLeast(c.sent.size()), c.sent);
    for (auto& client : clients) client->Reset();
    EXPECT_TRUE(closed.Wait()) << c.path << ": the fetch was stopped";
    EXPECT_TRUE(proxy_->WaitIdle()) << c.path;
  }
  EXPECT_TRUE(proxy_->out().WaitFor("client: hang-up while waiting\n", 4));
  EXPECT_EQ(proxy_->OpenFiles(), files);
}

// A client that shuts down its sending side after its request, blank line or not,
// has not hung up: it waits for a response that takes longer than several hang-up
// checks to come, whether the origin is slow to start or pauses mid-body.
TEST_F(Relay, AClientThatShutsDownItsSideStillGetsASlowResponse) {
  const std::string body = BinaryBody(4000);
  const std::string response = Response200(body);
  struct Case {
    const char* name;
    std::string request;
    size_t sent_before_pause;  // bytes of the response the origin sends before pausing
  } cases[] = {
      {"no blank line, late status line", "GET http://127.0.0.2/a HTTP/1.0\r\n", 0},
      {"blank line, late status line", Get10("http://127.0.0.2/b"), 0},
      {"blank line, pause mid-body", Get10("http://127.0.0.2/c"), response.size() / 2},
  };
  for (const Case& c : cases) {
    Origin origin("127.0.0.2", [&](Connection& conn) {
      conn.ReadAtLeast(c.request.size());
      conn.Send(response.substr(0, c.sent_before_pause));
      std::this_thread::sleep_for(1200ms);  // a slow origin, longer than two checks
      conn.Send(response.substr(c.sent_before_pause));
    });
    auto client = ConnectProxy(kProxyPort);
    client->Send(c.request);
    client->ShutdownWrite();
    bool reset = true;
    const std::string got = client->ReadAll(&reset);
    EXPECT_TRUE(got == response) << c.name << ": " << got.size() << " of " << response.size();
    EXPECT_FALSE(reset) << c.name;
  }
  EXPECT_EQ(CountOf(Out(), "hang-up while waiting"), 0) << Out();
}

}  // namespace
}  // namespace e2e
