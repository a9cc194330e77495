// Stress: over a thousand connections at once over cached, uncached, slow and
// failing origins, a quarter of the clients aborting at random points, several
// clients of one URL at a time. Afterwards the proxy is alive and correct, its
// threads and descriptors are back where they were, and serving uncached traffic
// does not make it grow.
#include <gtest/gtest.h>

#include <random>

#include "harness.h"

namespace e2e {
namespace {

constexpr auto kPatience = 300ms;

const std::string kCachedBody = BinaryBody(20000);
const std::string kMissing = "HTTP/1.0 404 Not Found\r\n\r\n" + std::string(4000, 'm');

std::string SlowResponse(const std::string& path) { return Response200(path + BinaryBody(3000)); }

// Reads a request as the origins here do: for its first bytes as long as a loaded
// proxy takes to send them, then up to its blank line, or, for a request that an
// aborted client left without one, until kPatience has passed.
std::string ReadPatiently(Connection& c) {
  std::string request = c.ReadAtLeast(1);
  if (request.find("\r\n\r\n") == std::string::npos) request += c.ReadRequest(kPatience);
  return request;
}

enum class Kind { kCached, kUncached, kSlow, kFailing, kRefused };
enum class Abort { kNone, kMidRequest, kBeforeReading, kMidResponse };

struct Tally {
  std::atomic<int> connections{0}, aborted{0}, checked{0}, wrong{0};
};

class Stress : public testing::Test {
 protected:
  void SetUp() override {
    proxy_ = ProxyProcess::Start(kProxyPort);
    // An aborted client may have left a request without its blank line: origins
    // answer such a request after a short wait, as real ones do after a time-out.
    // The wait begins when the request's first bytes arrive.
    cached_ = std::make_unique<Origin>("127.0.0.2", [](Connection& c) {
      ReadPatiently(c);
      c.Send(Response200(kCachedBody));
    });
    uncached_ = std::make_unique<Origin>("127.0.0.3", [](Connection& c) {
      ReadPatiently(c);
      c.Send(kMissing);
    });
    slow_ = std::make_unique<Origin>("127.0.0.4", [](Connection& c) {
      const std::string request = ReadPatiently(c);
      if (request.find("/s") == std::string::npos || request.find(" HTTP") == std::string::npos) {
        return;
      }
      const std::string path =
          request.substr(request.find("/s"), request.find(" HTTP") - request.find("/s"));
      const std::string response = SlowResponse(path);
      for (size_t at = 0; at < response.size(); at += 400) {
        if (!c.Send(response.substr(at, 400))) return;
        std::this_thread::sleep_for(1ms);
      }
    });
    failing_ = std::make_unique<Origin>("127.0.0.5", [](Connection& c) {
      ReadPatiently(c);
      c.Send("HTTP/1.0 200 OK\r\n\r\npartial");
      std::this_thread::sleep_for(2ms);
      c.Reset();
    });
  }

  // One client connection of the given kind, aborting as told; checks what it got.
  void OneClient(Kind kind, Abort abort, int n, std::mt19937& random, Tally& tally) {
    std::string url, expected;
    switch (kind) {
      case Kind::kCached:
        url = cached_->Url("/c" + std::to_string(n % 10));
        expected = Response200(kCachedBody);
        break;
      case Kind::kUncached:
        url = uncached_->Url("/u" + std::to_string(n));
        expected = kMissing;
        break;
      case Kind::kSlow:
        url = slow_->Url("/s" + std::to_string(n % 40));
        expected = SlowResponse("/s" + std::to_string(n % 40));
        break;
      case Kind::kFailing:
        url = failing_->Url("/f" + std::to_string(n % 5));
        break;
      case Kind::kRefused:
        url = "http://127.0.0.6/r";
        break;
    }
    const std::string request = Get10(url);
    auto client = ConnectProxy(kProxyPort);
    ++tally.connections;
    if (abort == Abort::kMidRequest) {
      client->Send(request.substr(0, random() % request.size()));
      if (random() % 2) client->Reset();
      ++tally.aborted;
      return;
    }
    client->Send(request);
    if (abort == Abort::kBeforeReading) {
      client->Close();
      ++tally.aborted;
      return;
    }
    if (abort == Abort::kMidResponse) {
      client->ReadAtLeast(1 + random() % 3000, 2s);
      client->Reset();
      ++tally.aborted;
      return;
    }
    bool reset = false;
    const std::string got = client->ReadAll(&reset);
    bool ok;
    switch (kind) {
      case Kind::kFailing:
        ok = reset && std::string("HTTP/1.0 200 OK\r\n\r\npartial").rfind(got, 0) == 0;
        break;
      case Kind::kRefused:
        ok = got.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0) == 0;
        break;
      default:
        ok = !reset && got == expected;
    }
    ++tally.checked;
    if (!ok) {
      ++tally.wrong;
      ADD_FAILURE() << url << ": got " << got.size() << " bytes, reset " << reset;
    }
  }

  void Load(int connections, int workers, Tally& tally, bool only_uncached, unsigned seed) {
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
      threads.emplace_back([&, w] {
        std::mt19937 random(seed * 1000 + static_cast<unsigned>(w));
        for (int n = next++; n < connections; n = next++) {
          const Kind kind = only_uncached ? Kind::kUncached : static_cast<Kind>(random() % 5);
          const Abort abort = only_uncached || random() % 4 != 0
                                  ? Abort::kNone
                                  : static_cast<Abort>(1 + random() % 3);
          OneClient(kind, abort, n, random, tally);
        }
      });
    }
    for (std::thread& t : threads) t.join();
  }

  std::unique_ptr<ProxyProcess> proxy_;
  std::unique_ptr<Origin> cached_, uncached_, slow_, failing_;
};

TEST_F(Stress, ThousandsOfConnectionsWithAbortsLeaveTheProxyAsItWas) {
  const int files = proxy_->OpenFiles();
  Tally tally;
  const auto start = Clock::now();
  Load(2000, 64, tally, false, 1);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  ASSERT_TRUE(proxy_->Running()) << proxy_->err().Text();
  EXPECT_EQ(tally.wrong.load(), 0);
  EXPECT_GE(tally.aborted.load(), 200);
  EXPECT_TRUE(proxy_->WaitIdle()) << proxy_->Threads() << " threads left";
  // Client sockets are closed by their threads; fetch sockets by theirs.
  const auto deadline = Clock::now() + kTimeout;
  while (proxy_->OpenFiles() != files && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(proxy_->OpenFiles(), files);
  EXPECT_EQ(Fetch(kProxyPort, Get10(cached_->Url("/fresh"))), Response200(kCachedBody));
  std::printf(
      "stress: %d connections (%d aborted, %d checked) in %.1f s; descriptors %d before and "
      "%d after, threads %d after; peak memory %ld kB\n",
      tally.connections.load(), tally.aborted.load(), tally.checked.load(), seconds, files,
      proxy_->OpenFiles(), proxy_->Threads(), StatusKb(proxy_->pid(), "VmHWM"));
}

TEST_F(Stress, UncachedTrafficDoesNotMakeTheProxyGrow) {
  Tally tally;
  Load(400, 16, tally, true, 2);  // warms the allocator up
  ASSERT_TRUE(proxy_->WaitIdle());
  const long before = proxy_->ResidentKb();
  Load(1600, 16, tally, true, 3);
  ASSERT_TRUE(proxy_->WaitIdle());
  const long after = proxy_->ResidentKb();
  EXPECT_EQ(tally.wrong.load(), 0);
  std::printf("uncached: memory %ld kB after 400 requests, %ld kB after 2000\n", before, after);
  // Sanitizer allocators hold freed memory back on purpose; elsewhere it is reused.
  if (!kSanitized) {
    EXPECT_LT(after - before, 2048) << "kB grown over 1600 uncached requests";
  }
}

}  // namespace
}  // namespace e2e
