// When a response is complete: at its declared length while a kept-alive origin
// holds the connection, or at the origin's close; what becomes of the fetch and of
// pages no lookup can find; and fetches that must be stopped however far they got.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

class Completion : public ProxyTest {};

// Long enough to show that a reply did not wait for the origin's close.
constexpr auto kPrompt = 5000ms;

const std::string kKeepAlive = "Connection: keep-alive\r\n";

// A kept-alive origin sends a 200 response of declared length and holds the
// connection: the client gets the whole response at once, the page is cached, and
// a client that stops reading after that many bytes and goes away (as curl does)
// leaves it cached. The proxy waits only briefly for the origin's own close, then
// closes the origin's connection itself; an origin that keeps sending after the
// response is closed on as soon, and one that says it keeps the connection is
// closed on at once.
TEST_F(Completion, AResponseOfDeclaredLengthIsCompleteWhileTheOriginHoldsOn) {
  const std::string plain = Response200(BinaryBody(70000));
  const std::string says_so =
      "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nhello";
  const std::string waited = "server: still open after the response, closing\n";
  const std::string at_once = "server: kept alive by the origin, closing\n";
  struct Case {
    const char* path;
    const std::string& response;
    bool floods;  // the origin keeps sending after the response
    const std::string& closing;
  } cases[] = {
      {"/kept", plain, false, waited},
      {"/flood", plain, true, waited},
      {"/says-so", says_so, false, at_once},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string& response = c.response;
    Event release;
    std::atomic<bool> closed_by_proxy{false};
    Origin origin("127.0.0.2", [&](Connection& conn) {
      conn.ReadRequest();
      conn.Send(response);
      if (!c.floods) {
        closed_by_proxy = conn.HoldOpen(release);
        return;
      }
      const std::string more(16 * 1024, 'm');
      for (int i = 0; i < 100000 && !release.IsSet(); ++i) {
        if (!conn.Send(more)) {
          closed_by_proxy = !conn.hit_deadline();
          return;
        }
      }
    });
    const std::string request = Get10(origin.Url(c.path), kKeepAlive);
    const int closings = CountOf(Out(), c.closing);
    auto first = ConnectProxy(kProxyPort);
    first->Send(request);
    const std::string got = first->ReadAtLeast(response.size(), kPrompt);
    EXPECT_TRUE(got == response) << got.size() << " of " << response.size();
    first->Reset();  // gone right after the declared length

    bool reset = true;
    auto second = ConnectProxy(kProxyPort);
    second->Send(request);
    EXPECT_TRUE(second->ReadAll(&reset, kPrompt) == response);
    EXPECT_FALSE(reset);
    EXPECT_FALSE(second->hit_deadline()) << "the proxy closed after the declared length";
    EXPECT_TRUE(proxy_->out().WaitFor("GET(page from cache)\n"));
    EXPECT_TRUE(proxy_->out().WaitFor(c.closing, closings + 1));
    EXPECT_TRUE(proxy_->WaitIdle()) << "the fetch ended";
    release.Set();
    EXPECT_EQ(origin.connections(), 1);
    EXPECT_TRUE(closed_by_proxy);
  }
  EXPECT_EQ(CountOf(Out(), "server: shutdown"), 0) << "the origin never closed";
}

// A page that is not kept is released by its last client; a fetch still waiting for
// a kept-alive origin's close is stopped first, which closes the origin's connection.
TEST_F(Completion, AnUncachedResponseOfDeclaredLengthEndsItsFetch) {
  const std::string response = "HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here.";
  Event release, stopped;
  Origin origin("127.0.0.2", [&](Connection& c) {
    c.ReadRequest();
    c.Send(response);
    if (c.HoldOpen(release)) stopped.Set();
  });
  bool reset = true;
  auto client = ConnectProxy(kProxyPort);
  client->Send(Get10(origin.Url("/gone"), kKeepAlive));
  EXPECT_EQ(client->ReadAll(&reset, kPrompt), response);
  EXPECT_FALSE(reset);
  EXPECT_TRUE(stopped.Wait()) << "the proxy closed the origin's connection";
  release.Set();
}

// How the header block frames a response from an origin that keeps the connection
// open: statuses without a body end with the block, a declared length ends the
// body and what follows it is dropped, an interim 1xx response is dropped and the
// final one frames and is the response; without one valid length only the origin's
// close ends the response, and a 200 is then not kept, since nobody can tell where
// it ended.
TEST_F(Completion, TheHeaderBlockTellsWhereAResponseEnds) {
  struct Case {
    const char* name;
    std::string sent;      // what the origin sends before it holds the connection
    std::string expected;  // what the client gets
    bool origin_closes;    // the origin closes after sending, as the response needs
    bool kept;             // the second request is a hit
  } cases[] = {
      {"304 ignores its length", "HTTP/1.0 304 Not Modified\r\nContent-Length: 40\r\n\r\n",
       "HTTP/1.0 304 Not Modified\r\nContent-Length: 40\r\n\r\n", false, false},
      {"204", "HTTP/1.0 204 No Content\r\n\r\n", "HTTP/1.0 204 No Content\r\n\r\n", false, false},
      {"100, then the final response",
       "HTTP/1.0 100 Continue\r\n\r\nHTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nbodyEXTRA",
       "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nbody", false, true},
      {"two 1xx, then one without a length",
       "HTTP/1.0 100 Continue\r\n\r\nHTTP/1.0 102 Processing\r\n\r\nHTTP/1.0 200 OK\r\n\r\nall",
       "HTTP/1.0 200 OK\r\n\r\nall", true, true},
      {"bytes past the length are dropped",
       "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA",
       "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, true},
      {"one length given twice", "HTTP/1.0 200 OK\r\nContent-Length: 5, 5\r\n\r\nhelloEXTRA",
       "HTTP/1.0 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello", false, true},
      {"empty body", "HTTP/1.0 200 OK\r\ncontent-length:0\r\n\r\n",
       "HTTP/1.0 200 OK\r\ncontent-length:0\r\n\r\n", false, true},
      {"disagreeing lengths",
       "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello world",
       "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello world", true, false},
      {"not a number", "HTTP/1.0 200 OK\r\nContent-Length: 5x\r\n\r\nhello world",
       "HTTP/1.0 200 OK\r\nContent-Length: 5x\r\n\r\nhello world", true, false},
      {"negative", "HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\nhello world",
       "HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\nhello world", true, false},
      {"beyond 64 bits", "HTTP/1.0 200 OK\r\nContent-Length: 18446744073709551621\r\n\r\nhello",
       "HTTP/1.0 200 OK\r\nContent-Length: 18446744073709551621\r\n\r\nhello", true, false},
      {"a blank before the colon", "HTTP/1.0 200 OK\r\nContent-Length : 5\r\n\r\nhello world",
       "HTTP/1.0 200 OK\r\nContent-Length : 5\r\n\r\nhello world", true, false},
      {"transfer coding",
       "HTTP/1.0 200 OK\r\nTransfer-Encoding: x\r\nContent-Length: 5\r\n\r\nhello!",
       "HTTP/1.0 200 OK\r\nTransfer-Encoding: x\r\nContent-Length: 5\r\n\r\nhello!", true, true},
      // Lines that end in a bare LF: the first empty line ends the block, and a
      // CR LF CR LF in the body is body.
      {"bare LF lines, no length", "HTTP/1.0 200 OK\nContent-Type: text/plain\n\nhello\n",
       "HTTP/1.0 200 OK\nContent-Type: text/plain\n\nhello\n", true, true},
      {"bare LF lines, a length", "HTTP/1.0 200 OK\nContent-Length: 10\n\n\r\n\r\n0123456789ABCDEF",
       "HTTP/1.0 200 OK\nContent-Length: 10\n\n\r\n\r\n012345", false, true},
      {"LF CR LF ends the block", "HTTP/1.0 200 OK\nContent-Length: 3\n\r\nabcdef",
       "HTTP/1.0 200 OK\nContent-Length: 3\n\r\nabc", false, true},
      {"a bare LF 1xx", "HTTP/1.0 100 Continue\n\nHTTP/1.0 200 OK\nContent-Length: 2\n\nokEXTRA",
       "HTTP/1.0 200 OK\nContent-Length: 2\n\nok", false, true},
      {"an interim response with fields, then a 404",
       "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
       "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    Event release;
    Origin origin("127.0.0.2", [&](Connection& conn) {
      conn.ReadRequest();
      conn.Send(c.sent);
      if (!c.origin_closes) conn.HoldOpen(release);
    });
    const std::string request = Get10(origin.Url("/f" + std::to_string(++n)), kKeepAlive);
    for (int round = 1; round <= 2; ++round) {
      bool reset = true;
      auto client = ConnectProxy(kProxyPort);
      client->Send(request);
      EXPECT_EQ(client->ReadAll(&reset, kPrompt), c.expected) << c.name << ", round " << round;
      EXPECT_FALSE(reset) << c.name << ", round " << round;
    }
    EXPECT_EQ(origin.connections(), c.kept ? 1 : 2) << c.name;
    release.Set();
  }
  EXPECT_TRUE(proxy_->out().WaitFor("NON CACHED: bad length, page = ", 2 * 5));
  EXPECT_EQ(CountOf(Out(), "NON CACHED: bad length, page = "), 2 * 5) << Out();
}

// Interim responses are not for HTTP/1.0 clients: an Early Hints before a 200 that
// may be kept reaches no client, and the 200 is judged, kept and served as the
// response, however the interim one's bytes arrive. An origin that sends nothing
// but interim responses gets its clients the 503 reply, with a line that says why.
TEST_F(Completion, InterimResponsesAreDroppedAndTheFinalOneIsTheResponse) {
  const std::string hints = "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";
  const std::string final_response =
      "HTTP/1.1 200 OK\r\nCache-Control: max-age=100000\r\nContent-Length: 5\r\n\r\nfinal";
  struct Case {
    const char* name;
    std::vector<std::string> stretches;  // sent one by one, with a pause between
  } cases[] = {
      {"at once", {hints + final_response}},
      {"the code split", {"HTTP/1.1 10", "3 Early Hints\r\n\r\n" + final_response}},
      {"the block split", {hints.substr(0, 30), hints.substr(30), final_response}},
      {"two of them, the second with a bare LF",
       {hints + "HTTP/1.1 100 Continue\n\n", final_response}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Origin origin("127.0.0.2", [&](Connection& conn) {
      conn.ReadRequest();
      for (const std::string& stretch : c.stretches) {
        if (&stretch != &c.stretches[0]) std::this_thread::sleep_for(100ms);
        conn.Send(stretch);
      }
    });
    const std::string url = origin.Url("/hints" + std::to_string(++n));
    EXPECT_EQ(Fetch(kProxyPort, Get10(url)), final_response);
    EXPECT_EQ(Fetch(kProxyPort, Get10(url)), final_response);
    EXPECT_EQ(origin.connections(), 1) << "the second was a hit";
    EXPECT_TRUE(proxy_->out().WaitFor("NEW ITEM IN CACHE: code = 200, page = " + url + "\n"));
  }
  EXPECT_EQ(Out().find("code = 10"), std::string::npos) << Out();

  std::string endless;
  while (endless.size() <= 64 * 1024) endless += "HTTP/1.1 100 Continue\r\n\r\n";
  Origin origin("127.0.0.2", [&](Connection& conn) {
    conn.ReadRequest();
    conn.Send(endless + final_response);
  });
  const std::string url = origin.Url("/endless");
  const std::string reply = Fetch(kProxyPort, Get10(url));
  EXPECT_EQ(reply.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << reply;
  EXPECT_TRUE(
      proxy_->err().WaitFor(" server: interim responses past 64 KiB, page = " + url + "\n"));
}

// A response that the origin's close cuts short, inside its header block or before
// its declared length, is a failure like a reset: its client gets the bytes that
// came and then a reset, and the page is never kept. (Nothing at all, then the
// close, is a fetch that failed before its response: see Relay.)
TEST_F(Completion, AResponseCutShortByTheOriginsCloseFails) {
  const std::string whole = Response200(BinaryBody(100000));
  struct Case {
    const char* name;
    size_t sent;  // bytes of the whole response sent before the close
  } cases[] = {
      {"inside the status line", 12},
      {"inside the header block", 30},
      {"10 body bytes", whole.size() - 100000 + 10},
      {"a stretch and one", 129},
      {"at 65537", 65537},
      {"all but the last byte", whole.size() - 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> number{0};
    Origin origin("127.0.0.2", [&](Connection& conn) {
      conn.ReadRequest();
      conn.Send(++number == 1 ? whole.substr(0, c.sent) : whole);
    });
    const std::string request = Get10(origin.Url("/cut" + std::to_string(++n)));
    bool reset = false;
    const std::string got = Fetch(kProxyPort, request, &reset);
    EXPECT_TRUE(reset) << "got " << got.size() << " bytes and an orderly end";
    EXPECT_TRUE(whole.substr(0, got.size()) == got);
    EXPECT_TRUE(proxy_->out().WaitFor("STOOOOOOP\n", n));
    EXPECT_TRUE(Fetch(kProxyPort, request, &reset) == whole) << "the cut copy was kept";
    EXPECT_FALSE(reset);
    EXPECT_EQ(origin.connections(), 2);
  }
}

// A declared length that no page can ever hold, however near the largest 64-bit
// number, is taken without overflow: the bytes are relayed as they come, and the
// origin's close before that length fails the response as any cut one.
TEST_F(Completion, ALengthNoPageCanHoldIsRelayedAsItComes) {
  const char* lengths[] = {"9223372036854775807", "9223372036854775806", "1000000000000000000",
                           "2147483648"};
  int n = 0;
  for (const char* length : lengths) {
    SCOPED_TRACE(length);
    const std::string response =
        std::string("HTTP/1.0 200 OK\r\nContent-Length: ") + length + "\r\n\r\nabc";
    // The origin closes once the client has the bytes: a failure that came first
    // would cut the bytes not yet sent (a failed response stops where its relay sees
    // the failure).
    Event received;
    Origin origin("127.0.0.2", [&](Connection& conn) {
      conn.ReadRequest();
      conn.Send(response);
      received.Wait();
    });
    auto client = ConnectProxy(kProxyPort);
    client->Send(Get10(origin.Url("/huge" + std::to_string(++n))));
    const std::string got = client->ReadAtLeast(response.size());
    received.Set();
    bool reset = false;
    EXPECT_EQ(got + client->ReadAll(&reset), response);
    EXPECT_TRUE(reset) << "cut short of its length";
    EXPECT_TRUE(proxy_->out().WaitFor("STOOOOOOP\n", n));
  }
  EXPECT_TRUE(proxy_->Running());
}

// A response that outgrows what one page may hold is relayed as far as the page
// holds it, then fails with a line that says why: its client gets a reset.
TEST_F(Completion, AResponseThatOutgrowsAPageFailsAndSaysWhy) {
  if (kSanitized) GTEST_SKIP() << "2 GiB through a sanitizer's allocator";
  constexpr int64_t kDeclared = 5LL << 29;  // 2.5 GiB
  const std::string head =
      "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(kDeclared) + "\r\n\r\n";
  Origin origin("127.0.0.2", [&](Connection& c) {
    c.ReadRequest();
    if (!c.Send(head)) return;
    const std::string block(1 << 20, 'z');
    for (int64_t sent = 0; sent < kDeclared && c.Send(block); sent += block.size()) {
    }
  });
  auto client = ConnectProxy(kProxyPort);
  client->Send(Get10(origin.Url("/vast")));
  bool reset = false;
  size_t got = 0;
  {
    // Counted as it comes: two gigabytes are not kept in the test. Each receive is
    // bounded in time.
    const timeval patience{20, 0};
    setsockopt(client->fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    char chunk[1 << 16];
    for (;;) {
      const ssize_t n = recv(client->fd(), chunk, sizeof chunk, 0);
      if (n > 0) {
        got += static_cast<size_t>(n);
        continue;
      }
      reset = n < 0 && errno == ECONNRESET;
      break;
    }
  }
  EXPECT_TRUE(reset);
  EXPECT_GT(got, size_t{2000} << 20);
  EXPECT_LT(got, static_cast<size_t>(kDeclared));
  EXPECT_TRUE(proxy_->err().WaitFor(
      "server: the response outgrew what one page may hold, page = " + origin.Url("/vast") + "\n"));
  EXPECT_TRUE(proxy_->WaitIdle());
}

// A reset from the origin after the response's declared end fails nothing: the
// client got all of it in an orderly way and the page stays cached.
TEST_F(Completion, AResetAfterTheDeclaredEndFailsNothing) {
  const std::string response = Response200("all of it");
  Event received;
  Origin origin("127.0.0.2", [&](Connection& c) {
    c.ReadRequest();
    c.Send(response);
    received.Wait();
    c.Reset();
  });
  const std::string request = Get10(origin.Url("/r"), kKeepAlive);
  bool reset = true;
  auto client = ConnectProxy(kProxyPort);
  client->Send(request);
  EXPECT_EQ(client->ReadAll(&reset, kPrompt), response);
  EXPECT_FALSE(reset);
  received.Set();
  EXPECT_TRUE(proxy_->err().WaitFor("recv() server: Connection reset by peer\n"));
  EXPECT_EQ(Fetch(kProxyPort, request, &reset), response);
  EXPECT_FALSE(reset);
  EXPECT_EQ(origin.connections(), 1);
  EXPECT_EQ(CountOf(Out(), "STOOOOOOP"), 0);
}

// An origin that sends megabytes before the first blank of its status line costs
// time in proportion to what it sends, not to its square: the relay keeps up.
TEST_F(Completion, AStatusLineOfMegabytesIsRelayedInLinearTime) {
  const std::string response = "HTTP/1.0" + std::string(16 << 20, 'x') + " 200 OK\r\n\r\nend";
  Origin origin("127.0.0.2", Serve(response));
  const std::string got = Fetch(kProxyPort, Get10(origin.Url("/long")));
  EXPECT_TRUE(got == response) << got.size() << " of " << response.size();
  EXPECT_TRUE(
      proxy_->out().WaitFor("NEW ITEM IN CACHE: code = 200, page = " + origin.Url("/long") + "\n"));
}

// A request line with one space has no URL, so no host can be cut from it: it gets
// the 503 reply and nothing is fetched, whatever its other lines hold.
TEST_F(Completion, ARequestWithoutAUrlIsNotFetched) {
  Origin origin("127.0.0.2", Serve(Response200("nameless")));
  const std::string request = "GET http://127.0.0.2/xHTTP/1.0\r\n\r\n";
  for (int round = 1; round <= 2; ++round) {
    EXPECT_EQ(Fetch(kProxyPort, request).rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u);
  }
  EXPECT_TRUE(proxy_->out().WaitFor("NON CACHED: page = (null)\n", 2)) << Out();
  EXPECT_EQ(origin.connections(), 0);
}

// Requests that waited on a fetch whose response was a 404 are dispatched again,
// and each fetches on its own: two of them make two copies of the URL's page, now a
// 200. Once the newer copy is complete the older one can never be found again: it is
// released, which stops its fetch at once (while the newer one's waits for the
// origin's close until its bound), and the newer copy serves later requests.
TEST_F(Completion, AnOlderCopyIsReleasedOnceANewerOneIsComplete) {
  const std::string missing = "HTTP/1.0 404 Not Found\r\nContent-Length: 4\r\n\r\nnone";
  const std::string older = Response200("the older copy");
  const std::string newer = Response200("the newer copy");
  Event both_in, older_sent, release, older_stopped;
  ProxyProcess* proxy = proxy_.get();
  std::atomic<int> number{0};
  Origin origin("127.0.0.2", [&](Connection& c) {
    c.ReadRequest();
    const int n = ++number;
    if (n == 1) {
      proxy->out().WaitFor("WAITING FOR FETCH", 2);
      c.Send(missing);
      return;
    }
    if (n == 3) both_in.Set();
    both_in.Wait();
    if (n == 2) {
      c.Send(older);
      older_sent.Set();
      if (c.HoldOpen(release)) older_stopped.Set();
    } else {
      older_sent.Wait();
      proxy->out().WaitFor("NEW ITEM IN CACHE", 1);  // the older copy is listed first
      c.Send(newer);
      c.HoldOpen(release);
    }
  });
  const std::string request = Get10(origin.Url("/twice"), kKeepAlive);
  auto a = ConnectProxy(kProxyPort);
  a->Send(request);
  ASSERT_TRUE(proxy_->out().WaitFor("OK server("));
  auto b = ConnectProxy(kProxyPort);
  auto c = ConnectProxy(kProxyPort);
  b->Send(request);
  c->Send(request);
  EXPECT_EQ(a->ReadAll(nullptr, kPrompt), missing);
  const std::string got_b = b->ReadAll(nullptr, kPrompt);
  const std::string got_c = c->ReadAll(nullptr, kPrompt);
  EXPECT_TRUE((got_b == older && got_c == newer) || (got_b == newer && got_c == older))
      << got_b << "\n"
      << got_c;
  EXPECT_TRUE(older_stopped.Wait()) << "the older copy's fetch was stopped";
  EXPECT_EQ(Fetch(kProxyPort, request), newer);
  EXPECT_EQ(origin.connections(), 3);
  EXPECT_TRUE(proxy_->WaitIdle());
  EXPECT_TRUE(proxy_->out().WaitFor("still open after the response, closing"));
  EXPECT_EQ(CountOf(Out(), "still open after the response, closing"), 1)
      << "the older copy's fetch ran to its bound: " << Out();
  release.Set();
}

// A fetch that is still handing a large request to an origin that never reads it is
// stopped at once when its only client goes: the proxy's threads all end.
TEST_F(Completion, AFetchStuckSendingItsRequestIsStopped) {
  // Small socket buffers in the namespace, so that the request cannot all be sent.
  ScopedSysctl receive_buffers("/proc/sys/net/ipv4/tcp_rmem", "4096 8192 16384");
  ScopedSysctl send_buffers("/proc/sys/net/ipv4/tcp_wmem", "4096 8192 16384");
  Event release;
  Origin origin("127.0.0.2", [&](Connection&) { release.Wait(); });  // never reads
  const std::string request =
      Get10(origin.Url("/upload"), "Content-Length: 1048576\r\n") + std::string(1 << 20, 'p');
  auto client = ConnectProxy(kProxyPort);
  client->Send(request);
  ASSERT_TRUE(proxy_->out().WaitFor("socket complete: num_descriptor"));
  client->Reset();
  EXPECT_TRUE(proxy_->out().WaitFor("client: hang-up while waiting\n"));
  EXPECT_TRUE(proxy_->WaitIdle(kPrompt)) << "the stop waited for the origin";
  EXPECT_EQ(CountOf(Out(), "SEND REQUEST"), 0) << "a stopped send is no request sent";
  release.Set();
}

}  // namespace
}  // namespace e2e
