// Dropping kept pages and listing them on the status port: a purge of a URL (all its
// variants), of a prefix, of a page being read (its reader gets every byte), of one
// not kept; the listing's fields and order, and each of many pages listed once;
// and both while clients hit and miss.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

constexpr int kStatusPort = 9140;

class Purge : public testing::Test {
 protected:
  void SetUp() override {
    proxy_ = ProxyProcess::StartWith(
        {"--stats-port", std::to_string(kStatusPort), std::to_string(kProxyPort)});
    ASSERT_TRUE(proxy_->out().WaitFor("[/init_cache]\n"));
  }

  // The status port's answer to request: its status line's code and its body.
  static std::pair<int, std::string> Ask(const std::string& request) {
    auto conn = ConnectProxy(kStatusPort);
    conn->Send(request);
    const std::string reply = conn->ReadAll();
    const size_t body = reply.find("\r\n\r\n");
    const int code = reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
    return {code, body == std::string::npos ? "" : reply.substr(body + 4)};
  }
  static std::pair<int, std::string> PurgeUrl(const std::string& url) {
    return Ask("POST /purge?url=" + Encoded(url) + " HTTP/1.0\r\n\r\n");
  }
  static std::string Encoded(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    return out;
  }

  // A line of the listing, "BYTES AGE LEFT READERS HITS URL".
  struct Line {
    long long bytes = 0, age = 0, hits = 0;
    int readers = 0;
    std::string left, url;
  };
  static std::vector<Line> Lines(const std::string& text) {
    std::vector<Line> lines;
    std::istringstream in(text);
    for (std::string text_line; std::getline(in, text_line);) {
      std::istringstream fields(text_line);
      Line line;
      if (!(fields >> line.bytes >> line.age >> line.left >> line.readers >> line.hits >>
            line.url)) {
        ADD_FAILURE() << "not a line of the listing: " << text_line;
      }
      lines.push_back(line);
    }
    return lines;
  }

  std::unique_ptr<ProxyProcess> proxy_;
};

// A purge drops every copy of the URL, each variant too: the next request is a miss.
// One of a URL not kept is 404, and a prefix drops every URL that begins with it.
TEST_F(Purge, DropsEveryCopyOfTheUrlOrOfThePrefix) {
  std::atomic<int> fetched{0};
  Origin origin("127.0.0.2", [&](Connection& conn) {
    const std::string request = conn.ReadRequest();
    ++fetched;
    const std::string body = "copy of " + FieldOf(request, "X-Variant");
    conn.Send("HTTP/1.0 200 OK\r\nVary: X-Variant\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  const auto get = [&](const std::string& path, const std::string& variant) {
    return Fetch(kProxyPort, Get10(origin.Url(path), "X-Variant: " + variant + "\r\n"));
  };
  get("/a", "x");
  get("/a", "y");
  get("/b/1", "x");
  get("/b/2", "x");
  get("/a", "x");
  EXPECT_EQ(fetched, 4) << "both variants kept";
  EXPECT_EQ(PurgeUrl(origin.Url("/a")), std::make_pair(200, std::string("2\n")));
  EXPECT_EQ(PurgeUrl(origin.Url("/a")), std::make_pair(404, std::string("0\n")));
  get("/a", "x");
  EXPECT_EQ(fetched, 5) << "a miss after the purge";
  EXPECT_EQ(Ask("POST /purge?prefix=" + Encoded(origin.Url("/b/")) + " HTTP/1.0\r\n\r\n"),
            std::make_pair(200, std::string("2\n")));
  get("/b/1", "x");
  get("/a", "x");
  EXPECT_EQ(fetched, 6) << "/b/1 fetched again, /a still kept";
  EXPECT_TRUE(proxy_->out().WaitFor("PURGED: 2 pages, page = " + origin.Url("/a") + "\n"));
  EXPECT_EQ(Ask("GET /purge?url=x HTTP/1.0\r\n\r\n").first, 405);
  EXPECT_EQ(Ask("POST /purge HTTP/1.0\r\n\r\n").first, 400);
  EXPECT_EQ(Ask("POST /purge?url=%zz HTTP/1.0\r\n\r\n").first, 400);
}

// A page dropped while a client reads it: the client gets every byte, and the next
// request fetches anew. A fetch under way when the purge comes is not kept.
TEST_F(Purge, AReaderOfADroppedPageGetsAllOfItAndAFetchUnderWayIsNotKept) {
  Event release;
  std::atomic<int> fetched{0};
  const std::string body(3 << 20, 'p');
  const std::string page =
      "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  Origin origin("127.0.0.2", [&](Connection& conn) {
    conn.ReadRequest();
    if (++fetched == 2) release.Wait();  // the second fetch is under way at the purge
    conn.Send(page);
  });
  const std::string url = origin.Url("/read");
  EXPECT_EQ(Fetch(kProxyPort, Get10(url)), page);
  auto slow = ConnectProxy(kProxyPort, 4096);  // a reader that takes its time
  slow->Send(Get10(url));
  const std::string first = slow->ReadAtLeast(1000);
  EXPECT_EQ(first.substr(0, 15), "HTTP/1.0 200 OK");
  EXPECT_EQ(PurgeUrl(url).first, 200);
  bool reset = true;
  const std::string whole = first + slow->ReadAll(&reset);
  EXPECT_EQ(whole.size(), page.size());
  EXPECT_TRUE(whole == page) << "the reader of the dropped page gets every byte";
  EXPECT_FALSE(reset);
  auto second = ConnectProxy(kProxyPort);
  second->Send(Get10(url));
  ASSERT_TRUE(proxy_->out().WaitFor("OK server(", 2));
  EXPECT_EQ(PurgeUrl(url).first, 404) << "nothing kept: the fetch has not come";
  release.Set();
  EXPECT_EQ(second->ReadAll(), page);
  EXPECT_EQ(Fetch(kProxyPort, Get10(url)), page);
  EXPECT_EQ(fetched, 3) << "what the fetch under the purge brought was not kept";
}

// The listing: a line a kept page, "BYTES AGE LEFT READERS HITS URL", the pages that
// the policy keeps longest first (one hit since it came is kept past those never
// hit), and a prefix for some of them.
TEST_F(Purge, ListsTheKeptPagesWithTheirFiguresInTheOrderTheyAreKept) {
  Origin origin("127.0.0.2", [&](Connection& conn) {
    conn.ReadRequest();
    conn.Send("HTTP/1.0 200 OK\r\nCache-Control: max-age=600\r\nContent-Length: 4\r\n\r\nbody");
  });
  for (const char* path : {"/one", "/two", "/three"}) Fetch(kProxyPort, Get10(origin.Url(path)));
  for (int i = 0; i < 3; ++i) Fetch(kProxyPort, Get10(origin.Url("/one")));
  const auto [code, text] = Ask("GET /pages HTTP/1.0\r\n\r\n");
  EXPECT_EQ(code, 200);
  std::vector<std::string> urls;
  for (const Line& line : Lines(text)) {
    EXPECT_GT(line.bytes, 0) << line.url;
    EXPECT_LE(line.age, 5) << line.url;
    EXPECT_TRUE(line.left == "600" || line.left == "599" || line.left == "598") << line.left;
    EXPECT_EQ(line.readers, 0) << line.url;
    EXPECT_EQ(line.hits, line.url == origin.Url("/one") ? 3 : 0) << line.url;
    urls.push_back(line.url);
  }
  ASSERT_EQ(urls.size(), 3u) << text;
  EXPECT_EQ(urls[0], origin.Url("/one")) << "hit: kept longest";
  EXPECT_EQ(urls[1], origin.Url("/three")) << "then the newest";
  EXPECT_EQ(urls[2], origin.Url("/two"));
  const auto [code2, some] =
      Ask("GET /pages?prefix=" + Encoded(origin.Url("/t")) + " HTTP/1.0\r\n\r\n");
  EXPECT_EQ(code2, 200);
  EXPECT_EQ(CountOf(some, "\n"), 2) << some;
  EXPECT_EQ(some.find(origin.Url("/one")), std::string::npos) << some;
}

// A listing of more pages than one hold of the cache lock copies: each kept page is
// listed once, with its hits.
TEST_F(Purge, ListsEachOfManyPagesOnce) {
  Origin origin("127.0.0.2", [&](Connection& conn) {
    conn.ReadRequest();
    conn.Send("HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nbody");
  });
  constexpr int kPages = 1000;
  const auto url_of = [&](int i) { return origin.Url("/m" + std::to_string(i)); };
  for (int i = 0; i < kPages; ++i) {
    ASSERT_NE(Fetch(kProxyPort, Get10(url_of(i))).find("\r\n\r\nbody"), std::string::npos) << i;
    if (i % 3 == 0) Fetch(kProxyPort, Get10(url_of(i)));  // a hit
  }
  const auto [code, text] = Ask("GET /pages HTTP/1.0\r\n\r\n");
  ASSERT_EQ(code, 200);
  std::map<std::string, long long> hits;
  for (const Line& line : Lines(text)) {
    EXPECT_TRUE(hits.emplace(line.url, line.hits).second) << "listed twice: " << line.url;
  }
  EXPECT_EQ(hits.size(), static_cast<size_t>(kPages));
  for (int i = 0; i < kPages; ++i) {
    const auto found = hits.find(url_of(i));
    ASSERT_NE(found, hits.end()) << "not listed: " << url_of(i);
    EXPECT_EQ(found->second, i % 3 == 0 ? 1 : 0) << url_of(i);
  }
}

// A request line longer than the 8 KiB read is refused, not carried out cut short:
// here the cut would leave a prefix of a kept page.
TEST_F(Purge, ARequestLineLongerThanWhatIsReadIsRefused) {
  Origin origin("127.0.0.2", Serve(Response200("kept")));
  const std::string url = origin.Url("/kept");
  Fetch(kProxyPort, Get10(url));
  const std::string start = "POST /purge?pad=";
  const std::string cut = "&prefix=" + Encoded(url);
  const std::string request = start + std::string(8192 - start.size() - cut.size(), 'z') + cut +
                              Encoded("-and-more") + " HTTP/1.0\r\n\r\n";
  EXPECT_EQ(Ask(request).first, 400);
  EXPECT_NE(Ask("GET /pages HTTP/1.0\r\n\r\n").second.find(" " + url + "\n"), std::string::npos)
      << "no longer kept";
}

// Two listings are made at once; a third is told that the port is busy, while other
// requests are answered. A client that takes its listing slowly is cut off after
// 10 s, however steadily it reads.
TEST_F(Purge, ListingsAreBoundedInNumberAndInTime) {
  Origin origin("127.0.0.2", [&](Connection& conn) {
    conn.ReadRequest();
    conn.Send("HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nbody");
  });
  // Pages of long URLs make a listing of 200 KB, far more than sockets of 16 KiB
  // hold.
  for (int i = 0; i < 100; ++i) {
    const std::string url = origin.Url("/" + std::to_string(i) + "/" + std::string(2000, 'u'));
    ASSERT_NE(Fetch(kProxyPort, Get10(url)).find("\r\n\r\nbody"), std::string::npos) << i;
  }
  ScopedSysctl receive_buffers("/proc/sys/net/ipv4/tcp_rmem", "4096 8192 16384");
  ScopedSysctl send_buffers("/proc/sys/net/ipv4/tcp_wmem", "4096 8192 16384");
  std::vector<std::unique_ptr<Connection>> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(ConnectProxy(kStatusPort, 4096));
    ASSERT_TRUE(slow.back()->Send("GET /pages HTTP/1.0\r\n\r\n"));
    // Its answer has begun: it holds its place until the answer is sent or cut.
    ASSERT_NE(slow.back()->ReadAtLeast(12).find("HTTP/1.0 200"), std::string::npos);
  }
  const auto [code, body] = Ask("GET /pages HTTP/1.0\r\n\r\n");
  EXPECT_EQ(code, 503);
  EXPECT_EQ(body, "busy\n");
  EXPECT_EQ(Ask("GET /health HTTP/1.0\r\n\r\n").second, "ok\n");
  // Each reads 100 bytes every 50 ms for 12 s, steadily, as the whole would take
  // 100 s, and then all that is left: the answer was cut off at 10 s, short of its
  // end.
  std::vector<size_t> got(slow.size(), 0);
  std::vector<bool> ended(slow.size(), false);
  const auto start = Clock::now();
  for (bool steady = true; Clock::now() - start < 30s;) {
    steady = Clock::now() - start < 12s;
    bool all_ended = true;
    for (size_t i = 0; i < slow.size(); ++i) {
      char bytes[65536];
      while (!ended[i]) {
        const ssize_t n = recv(slow[i]->fd(), bytes, steady ? 100 : sizeof bytes, MSG_DONTWAIT);
        if (n > 0) {
          got[i] += static_cast<size_t>(n);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          ended[i] = true;
        }
        if (steady || n <= 0) break;
      }
      all_ended = all_ended && ended[i];
    }
    if (all_ended) break;
    std::this_thread::sleep_for(steady ? 50ms : 5ms);
  }
  for (size_t i = 0; i < slow.size(); ++i) {
    EXPECT_TRUE(ended[i]) << "not cut off";
    EXPECT_LT(got[i], 150000u) << "the whole listing was sent";
  }
  // Their places are free again.
  EXPECT_EQ(Ask("GET /pages?prefix=none HTTP/1.0\r\n\r\n").first, 200);
}

// Purges and listings while clients hit and miss: every client gets whole pages, and
// the proxy stays whole (the sanitizer builds run this too).
TEST_F(Purge, PurgesAndListingsWhileClientsHitAndMiss) {
  const std::string page = Response200("under load");
  Origin origin("127.0.0.2", Serve(page));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c) {
    clients.emplace_back([&, c] {
      const auto deadline = Clock::now() + 20s;
      for (int i = 0; !stop && i < 400 && Clock::now() < deadline; ++i) {
        const std::string path = "/p" + std::to_string((c * 7 + i) % 40);
        if (Fetch(kProxyPort, Get10(origin.Url(path))) != page) ++bad;
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(Ask("GET /pages HTTP/1.0\r\n\r\n").first, 200);
    const int code = PurgeUrl(origin.Url("/p" + std::to_string(i % 40))).first;
    EXPECT_TRUE(code == 200 || code == 404) << code;
    if (i % 10 == 0) {
      const int prefix_code =
          Ask("POST /purge?prefix=" + Encoded(origin.Url("/p1")) + " HTTP/1.0\r\n\r\n").first;
      EXPECT_TRUE(prefix_code == 200 || prefix_code == 404) << prefix_code;
    }
  }
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_TRUE(proxy_->Running());
}

}  // namespace
}  // namespace e2e
