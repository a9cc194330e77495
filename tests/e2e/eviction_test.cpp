// Bounded memory: kept pages stay within --cache-size, older ones are evicted as new
// ones are kept, a page larger than the bound is relayed and not kept, an evicted
// page is never freed under its readers, and memory that runs out is met by
// evicting pages.
#include <gtest/gtest.h>

#include <atomic>

#include "harness.h"

namespace e2e {
namespace {

std::string Page(int n, size_t size) {
  std::string body = BinaryBody(size);
  body.replace(0, std::to_string(n).size(), std::to_string(n));
  return Response200(body);
}

// An origin that serves /N as page N of the given size.
Origin::Handler Numbered(size_t size) {
  return [size](Connection& c) {
    const std::string request = c.ReadRequest();
    const size_t at = request.find("/", request.find("://") + 3) + 1;
    c.Send(Page(std::stoi(request.substr(at)), size));
  };
}

std::string Url(int n) { return "http://127.0.0.2/" + std::to_string(n); }

// Twenty pages of 100 KiB through a cache of 1 MiB: each is relayed whole, older
// ones are evicted (each told by an EVICTED line) so that the newest are kept, and
// an evicted page is fetched again when asked for.
TEST(Eviction, NewPagesEvictOlderOnesToKeepTheBound) {
  constexpr int kPages = 20;
  constexpr size_t kSize = 100 * 1024;
  Origin origin("127.0.0.2", Numbered(kSize));
  auto proxy = ProxyProcess::StartWith({"--cache-size", "1M", std::to_string(kProxyPort)});
  for (int n = 1; n <= kPages; ++n) EXPECT_TRUE(Fetch(kProxyPort, Get10(Url(n))) == Page(n, kSize));
  EXPECT_TRUE(proxy->out().WaitFor("EVICTED: ", kPages - 10));
  const int evicted = CountOf(proxy->out().Text(), "EVICTED: ");
  EXPECT_GE(evicted, kPages - 10) << "at most ten pages of 100 KiB fit in 1 MiB";
  EXPECT_LE(evicted, kPages - 5);
  EXPECT_NE(proxy->out().Text().find("bytes, page = " + Url(1) + "\n"), std::string::npos);
  EXPECT_TRUE(Fetch(kProxyPort, Get10(Url(kPages))) == Page(kPages, kSize));
  EXPECT_TRUE(Fetch(kProxyPort, Get10(Url(1))) == Page(1, kSize));
  EXPECT_EQ(origin.connections(), kPages + 1) << "the newest was kept, the first fetched again";
}

// A page larger than the bound is relayed whole and not kept, whether its length is
// declared or only its close tells.
TEST(Eviction, APageLargerThanTheBoundIsRelayedAndNotKept) {
  const std::string declared = Response200(BinaryBody(200 * 1024));
  const std::string closed = "HTTP/1.0 200 OK\r\n\r\n" + BinaryBody(200 * 1024);
  Origin origin("127.0.0.2", [&](Connection& c) {
    const std::string request = c.ReadRequest();
    c.Send(request.find("/declared") != std::string::npos ? declared : closed);
  });
  auto proxy = ProxyProcess::StartWith({"--cache-size", "100K", std::to_string(kProxyPort)});
  for (int round = 1; round <= 2; ++round) {
    EXPECT_TRUE(Fetch(kProxyPort, Get10(origin.Url("/declared"))) == declared);
    EXPECT_TRUE(Fetch(kProxyPort, Get10(origin.Url("/closed"))) == closed);
  }
  EXPECT_EQ(origin.connections(), 4);
  EXPECT_TRUE(proxy->out().WaitFor(
      "NON CACHED: larger than the cache, page = " + origin.Url("/declared") + "\n", 2));
  EXPECT_TRUE(proxy->out().WaitFor(
      "NON CACHED: larger than the cache, page = " + origin.Url("/closed") + "\n", 2));
}

// A page evicted while its clients still relay it, and while it still arrives, is
// released only once they are done: each gets it whole. It is evicted because it
// grows past the room that another page, still arriving for its client, leaves it:
// a page being read is never evicted to make room, since that would free nothing yet.
TEST(Eviction, AnEvictedPageIsNeverFreedUnderItsReaders) {
  constexpr size_t kHeld = 600 * 1024;
  const std::string held = Page(0, kHeld);
  const std::string slow = "HTTP/1.0 200 OK\r\n\r\n" + BinaryBody(500 * 1024);
  Event grow, finish_held;
  std::unique_ptr<ProxyProcess> proxy =
      ProxyProcess::StartWith({"--cache-size", "1M", std::to_string(kProxyPort)});
  ProxyProcess* watched = proxy.get();
  Origin origin("127.0.0.2", [&](Connection& c) {
    const std::string request = c.ReadRequest();
    if (request.find("/held") != std::string::npos) {
      c.Send(held.substr(0, 1000));  // its declared length is kept, its client waits
      finish_held.Wait();
      c.Send(held.substr(1000));
      return;
    }
    watched->out().WaitFor("WAITING FOR FETCH: page = ", 2);
    c.Send(slow.substr(0, 100 * 1024));  // kept: it fits beside the held page
    grow.Wait();
    c.Send(slow.substr(100 * 1024));  // it outgrows the room left
  });
  auto holder = ConnectProxy(kProxyPort);
  holder->Send(Get10(origin.Url("/held")));
  ASSERT_TRUE(
      proxy->out().WaitFor("NEW ITEM IN CACHE: code = 200, page = " + origin.Url("/held") + "\n"));
  std::vector<std::unique_ptr<Connection>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(ConnectProxy(kProxyPort, 8192));  // slow to take what they get
    readers.back()->Send(Get10(origin.Url("/slow")));
    if (i == 0) {
      ASSERT_TRUE(proxy->out().WaitFor("socket complete: num_descriptor ", 2));
    }
  }
  ASSERT_TRUE(
      proxy->out().WaitFor("NEW ITEM IN CACHE: code = 200, page = " + origin.Url("/slow") + "\n"));
  grow.Set();
  EXPECT_TRUE(proxy->out().WaitFor(
      "NON CACHED: no room in the cache, page = " + origin.Url("/slow") + "\n"))
      << proxy->out().Text();
  for (auto& reader : readers) EXPECT_TRUE(reader->ReadAll() == slow);
  finish_held.Set();
  EXPECT_TRUE(holder->ReadAll() == held);
  EXPECT_TRUE(Fetch(kProxyPort, Get10(origin.Url("/slow"))) == slow) << "fetched again";
  EXPECT_EQ(origin.connections(), 3);
  EXPECT_TRUE(proxy->NoLeaks());
  ASSERT_TRUE(proxy->WaitIdle());  // both fetches of it have ended
  EXPECT_EQ(proxy->out().Text().find("NON CACHED: larger than the cache"), std::string::npos)
      << "evicted, not too large";
}

// The bytes of kept pages stay within the bound: after ten times the bound of pages,
// the proxy's memory is about the bound, not what passed through it.
TEST(Eviction, MemoryStaysNearTheBoundWhateverPassesThrough) {
  if (kSanitized) GTEST_SKIP() << "sanitizer allocators hold freed memory back";
  constexpr int kPages = 320;
  constexpr size_t kSize = 1 << 20;
  Origin origin("127.0.0.2", Numbered(kSize));
  auto proxy = ProxyProcess::StartWith({"--cache-size", "32M", std::to_string(kProxyPort)});
  const long idle = proxy->ResidentKb();
  for (int n = 1; n <= kPages; ++n) ASSERT_TRUE(Fetch(kProxyPort, Get10(Url(n))) == Page(n, kSize));
  ASSERT_TRUE(proxy->WaitIdle());
  const long resident = proxy->ResidentKb() - idle;
  std::printf("%ld kB resident above the idle proxy after %d pages of 1 MiB, bound 32 MiB\n",
              resident, kPages);
  EXPECT_LT(resident, (32 + 16) * 1024);
}

// With the proxy's address space capped below its cache's bound, memory runs out
// while pages are kept: kept pages are evicted, the bound comes down, and requests
// are served again. The proxy never ends.
TEST(Eviction, MemoryThatRunsOutIsMetByEvicting) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers need their own address space";
  constexpr int kPages = 1200;
  constexpr size_t kSize = 1 << 20;
  Origin origin("127.0.0.2", Numbered(kSize));
  ProxyOptions options;
  options.address_space = 768 << 20;
  auto proxy = ProxyProcess::StartWith({"--cache-size", "4G", std::to_string(kProxyPort)}, options);
  int failed = 0, failed_late = 0;
  for (int n = 1; n <= kPages; ++n) {
    const bool whole = Fetch(kProxyPort, Get10(Url(n))) == Page(n, kSize);
    failed += !whole;
    failed_late += !whole && n > kPages - 100;
  }
  EXPECT_TRUE(proxy->Running());
  EXPECT_TRUE(proxy->out().WaitFor("memory is finish: ")) << "memory never ran out";
  EXPECT_LT(failed, 20);
  EXPECT_EQ(failed_late, 0) << "once pages were evicted, requests are served again";
  EXPECT_TRUE(Fetch(kProxyPort, Get10(Url(kPages))) == Page(kPages, kSize));
}

}  // namespace
}  // namespace e2e
