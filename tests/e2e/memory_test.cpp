// Memory follows the bytes that came: a declared length reserves no memory ahead of
// the bytes, large blocks go back to the system once released, a response that is
// not kept holds a window ahead of its slowest reader, a herd of a page too large to
// keep shares one fetch, and shortages of address space and of a cgroup's memory are
// survived.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "harness.h"
#include "test_support.h"

namespace e2e {
namespace {

class Memory : public ProxyTest {};

// Rounds of stalled responses that each declare 30 MiB and send 1 KiB: every round
// costs little memory, also after large blocks have been had and released before
// (which once made every reservation come from memory the allocator held, and made
// zero-filling it touch every page).
TEST_F(Memory, ADeclaredLengthReservesNoMemoryAheadOfTheBytes) {
  if (kSanitized) GTEST_SKIP() << "sanitizer allocators hold freed memory back on purpose";
  constexpr int kStalled = 20;
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 31457280\r\n\r\n";
  const std::string first = head + std::string(1024 - head.size(), 'k');
  Event release;
  Origin origin("127.0.0.2", [&](Connection& c) {
    c.ReadRequest();
    c.Send(first);
    c.HoldOpen(release);
  });
  // A large response had and released first, as happens on a busy proxy.
  Origin large("127.0.0.3", Serve("HTTP/1.0 404 Not Found\r\n\r\n" + std::string(30 << 20, 'x')));
  EXPECT_EQ(Fetch(kProxyPort, Get10(large.Url("/large"))).size(), (30u << 20) + 26);
  ASSERT_TRUE(proxy_->WaitIdle());
  const long idle = proxy_->ResidentKb();
  for (int round = 1; round <= 3; ++round) {
    std::vector<std::unique_ptr<Connection>> clients;
    for (int i = 0; i < kStalled; ++i) {
      clients.push_back(ConnectProxy(kProxyPort));
      clients.back()->Send(
          Get10(origin.Url("/r" + std::to_string(round) + "-" + std::to_string(i))));
    }
    for (auto& client : clients) EXPECT_EQ(client->ReadAtLeast(first.size()), first);
    const long resident = proxy_->ResidentKb();
    EXPECT_LT(resident - idle, 64 * 1024) << "kB for round " << round;
    std::printf("round %d: %ld kB resident above the idle proxy\n", round, resident - idle);
    for (auto& client : clients) client->Reset();
    ASSERT_TRUE(proxy_->WaitIdle());
  }
  release.Set();
}

// Requests with large bodies, forwarded to the origin: once they have been served
// and released, the memory that held them goes back to the system.
TEST_F(Memory, LargeBlocksGoBackOnceReleased) {
  if (kSanitized) GTEST_SKIP() << "sanitizer allocators hold freed memory back on purpose";
  constexpr int kClients = 8;
  constexpr size_t kBody = 16 << 20;
  Origin origin("127.0.0.2", [&](Connection& c) {
    const std::string head = c.ReadRequest();
    const size_t whole = head.find("\r\n\r\n") + 4 + kBody;
    if (head.size() < whole) c.ReadAtLeast(whole - head.size());
    c.Send("HTTP/1.0 404 Not Found\r\nContent-Length: 4\r\n\r\nnone");
  });
  ASSERT_TRUE(proxy_->WaitIdle());
  const long idle = proxy_->ResidentKb();
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const std::string request = "GET " + origin.Url("/up" + std::to_string(i)) +
                                  " HTTP/1.0\r\nContent-Length: " + std::to_string(kBody) +
                                  "\r\n\r\n" + std::string(kBody, 'b');
      EXPECT_EQ(Fetch(kProxyPort, request),
                "HTTP/1.0 404 Not Found\r\nContent-Length: 4\r\n\r\nnone");
    });
  }
  for (auto& client : clients) client.join();
  ASSERT_TRUE(proxy_->WaitIdle());
  const long resident = proxy_->ResidentKb();
  std::printf("%ld kB resident above the idle proxy after %d bodies of %zu bytes\n",
              resident - idle, kClients, kBody);
  EXPECT_LT(resident - idle, 16 * 1024) << "kB kept after the requests were released";
}

// A forwarded request body is sent from the bytes the client sent, never from a
// copy, and nothing of it stays once it is sent: the peak is about the body once.
// (What answers a request with a body is its client's alone: nothing is kept.)
TEST_F(Memory, ARequestBodyIsHeldOnceAndNotKeptWithThePage) {
  if (kSanitized) GTEST_SKIP() << "sanitizer allocators hold freed memory back on purpose";
  constexpr size_t kBody = 64 << 20;
  const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
  Origin origin("127.0.0.2", [&](Connection& c) {
    const std::string head = c.ReadRequest();
    const size_t whole = head.find("\r\n\r\n") + 4 + kBody;
    if (head.size() < whole) c.ReadAtLeast(whole - head.size());
    c.Send(answer);
  });
  ASSERT_TRUE(proxy_->WaitIdle());
  const long idle = proxy_->ResidentKb();
  const std::string request = "GET " + origin.Url("/upload") +
                              " HTTP/1.0\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" +
                              std::string(kBody, 'b');
  EXPECT_EQ(Fetch(kProxyPort, request), answer);
  ASSERT_TRUE(proxy_->out().WaitFor("NON CACHED: request has a body, page = "));
  ASSERT_TRUE(proxy_->WaitIdle());
  const long peak = StatusKb(proxy_->pid(), "VmHWM") - idle;
  const long settled = proxy_->ResidentKb() - idle;
  std::printf("a body of %zu kB: %ld kB at the peak, %ld kB kept\n", kBody / 1024, peak, settled);
  EXPECT_LT(peak, static_cast<long>(kBody / 1024 * 14 / 10)) << "kB: the body was held twice";
  EXPECT_LT(settled, 8 * 1024) << "kB kept with the page";
}

// The bytes a client is sent, counted and hashed as they come, so that clients of
// large responses need not hold them.
struct Digest {
  uint64_t size = 0;
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  void Add(const char* bytes, size_t count) {
    size += count;
    for (size_t i = 0; i < count; ++i)
      hash = (hash ^ static_cast<unsigned char>(bytes[i])) * 1099511628211ull;
  }
  static Digest Of(const std::string& text) {
    Digest digest;
    digest.Add(text.data(), text.size());
    return digest;
  }
  bool operator==(const Digest& other) const { return size == other.size && hash == other.hash; }
};

// Reads from c until the peer ends the stream; false on a reset or at the deadline.
bool ReadDigest(Connection& c, Digest* digest, std::chrono::milliseconds timeout = kTimeout) {
  const auto deadline = Clock::now() + timeout;
  char chunk[64 * 1024];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{c.fd(), POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t got = recv(c.fd(), chunk, sizeof chunk, 0);
    if (got == 0) return true;
    if (got < 0) return false;
    digest->Add(chunk, static_cast<size_t>(got));
  }
}

// Waits until the proxy's resident memory has stopped growing (two readings a fifth
// of a second apart within a MiB of each other), and gives it, in kB.
long SettledResidentKb(ProxyProcess& proxy) {
  long last = proxy.ResidentKb();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(200ms);
    const long now = proxy.ResidentKb();
    if (std::abs(now - last) < 1024) return now;
    last = now;
  }
  return last;
}

// Twelve clients that each ask for a distinct 40 MiB page with a cache of 64 MiB and
// read nothing for a while: the first page is kept whole, and each of the others,
// finding no room but in a page being read, is relayed through a window, its fetch
// paused while it holds that much ahead of its client. Then every client reads, and
// gets its page whole.
TEST(MemoryBound, ResponsesThatAreNotKeptHoldAWindowAheadOfTheirReaders) {
  if (kSanitized) GTEST_SKIP() << "sanitizer allocators hold freed memory back on purpose";
  constexpr int kClients = 12;
  constexpr size_t kSize = 40 << 20;
  const std::string body = BinaryBody(kSize);
  auto page = [&](int n) {
    std::string text = body;
    text.replace(0, std::to_string(n).size(), std::to_string(n));
    return Response200(text);
  };
  Origin origin("127.0.0.2", [&](Connection& c) {
    const std::string request = c.ReadRequest();
    const size_t at = request.find("/p");
    if (at != std::string::npos) c.Send(page(std::stoi(request.substr(at + 2))));
  });
  auto proxy = ProxyProcess::StartWith({"--cache-size", "64M", std::to_string(kProxyPort)});
  ASSERT_TRUE(proxy->WaitIdle());
  const long idle = proxy->ResidentKb();
  std::vector<std::unique_ptr<Connection>> clients;
  for (int n = 0; n < kClients; ++n) {
    clients.push_back(ConnectProxy(kProxyPort, 64 * 1024));
    clients.back()->Send(Get10(origin.Url("/p" + std::to_string(n))));
  }
  ASSERT_TRUE(proxy->out().WaitFor("NON CACHED: no room in the cache, page = ", kClients - 1))
      << proxy->out().Text();
  const long held = SettledResidentKb(*proxy) - idle;
  std::printf("%d clients of 40 MiB pages reading nothing: %ld kB resident above the idle proxy\n",
              kClients, held);
  EXPECT_LT(held, (64 + kClients * 4 + 24) * 1024L) << "kB: the cache, a window each, a margin";
  // All at once: a client left waiting while the others read would keep its fetch,
  // and its origin's send, paused for that long.
  std::vector<Digest> got(kClients);
  std::vector<char> whole(kClients, 0);
  std::vector<std::thread> readers;
  for (int n = 0; n < kClients; ++n) {
    readers.emplace_back([&, n] { whole[n] = ReadDigest(*clients[n], &got[n]); });
  }
  for (auto& reader : readers) reader.join();
  for (int n = 0; n < kClients; ++n) {
    EXPECT_TRUE(whole[n]) << n;
    EXPECT_TRUE(got[n] == Digest::Of(page(n))) << n << ": " << got[n].size << " bytes";
  }
  EXPECT_EQ(origin.connections(), kClients);
}

// Sixty first requests at once for a page larger than the cache share its one fetch:
// nothing about it is private, and it is the same bytes for all. Memory stays near
// one window while all of them read it.
TEST(MemoryBound, AHerdOfAPageLargerThanTheCacheSharesOneFetch) {
  const int clients_count = kSanitized ? 20 : 60;
  const size_t size = kSanitized ? 8 << 20 : 40 << 20;
  const std::string response = Response200(BinaryBody(size));
  const Digest expected = Digest::Of(response);
  ProxyProcess* watched = nullptr;
  Origin origin("127.0.0.2", [&](Connection& c) {
    c.ReadRequest();
    watched->out().WaitFor("WAITING FOR FETCH: page = ", clients_count - 1);
    c.Send(response);
  });
  auto proxy = ProxyProcess::StartWith({"--cache-size", "8M", std::to_string(kProxyPort)});
  watched = proxy.get();
  ASSERT_TRUE(proxy->WaitIdle());
  const long idle = proxy->ResidentKb();
  std::vector<std::thread> clients;
  std::atomic<int> whole{0};
  for (int i = 0; i < clients_count; ++i) {
    clients.emplace_back([&] {
      auto client = ConnectProxy(kProxyPort);
      client->Send(Get10(origin.Url("/large")));
      Digest got;
      if (ReadDigest(*client, &got) && got == expected) ++whole;
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(whole.load(), clients_count);
  EXPECT_EQ(origin.connections(), 1) << "one fetch for all";
  EXPECT_TRUE(proxy->out().WaitFor(
      "NON CACHED: larger than the cache, page = " + origin.Url("/large") + "\n"));
  if (!kSanitized) {
    const long peak = StatusKb(proxy->pid(), "VmHWM") - idle;
    std::printf("%d clients of one %zu MiB page: %ld kB at the peak above the idle proxy\n",
                clients_count, size >> 20, peak);
    EXPECT_LT(peak, 64 * 1024) << "kB: a window, not a copy a client";
  }
}

// A storm of misses under a limit on the address space: nothing a thread does when
// it starts ends the process when memory is short, and once the storm is over the
// cache keeps pages again and serves them as hits.
TEST(MemoryBound, AShortageOfAddressSpaceIsSurvivedAndTheCacheComesBack) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers need their own address space";
  TempDir dir("proxy-shortage");
  ASSERT_TRUE(dir.made());
  ProxyOptions options;
  options.address_space = size_t{1} << 30;
  Origin origin("127.0.0.2", [](Connection& c) {
    const std::string request = c.ReadRequest();
    const size_t at = request.find("/m");
    if (at == std::string::npos) return;  // the proxy went away meanwhile
    const size_t mib = 1 + std::stoul(request.substr(at + 2)) % 8;
    c.Send(Response200(std::string(mib << 20, 'm')));
  });
  Origin pages("127.0.0.3", [](Connection& c) {
    c.ReadRequest();
    c.Send(Response200(std::string(256 * 1024, 'p')));
  });
  auto proxy = ProxyProcess::StartWith(
      {"--access-log", dir.path() + "/access.log", std::to_string(kProxyPort)}, options);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> clients;
    for (int i = 0; i < 64; ++i) {
      clients.emplace_back([&, round, i] {
        Fetch(kProxyPort, Get10(origin.Url("/m" + std::to_string(round * 64 + i))));
      });
    }
    for (auto& client : clients) client.join();
    ASSERT_TRUE(proxy->Running()) << proxy->err().Text();
  }
  // Twenty pages, asked for again and again: within a few rounds every one is a hit.
  bool all_hits = false;
  for (int round = 0; round < 10 && !all_hits; ++round) {
    const int before = pages.connections();
    for (int n = 0; n < 20; ++n) Fetch(kProxyPort, Get10(pages.Url("/p" + std::to_string(n))));
    all_hits = pages.connections() == before && round > 0;
    if (!all_hits) std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE(all_hits) << "the cache keeps nothing any more";
  EXPECT_TRUE(proxy->Running());
  EXPECT_EQ(proxy->err().Text().find("Fatal"), std::string::npos) << proxy->err().Text();
}

// The memory controller's directory of the cgroup this process is in, if it can make
// a child there: cgroup v1's memory hierarchy.
std::string MemoryCgroupDir() {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    const size_t second = line.find(':', colon + 1);
    if (second == std::string::npos) continue;
    if (line.substr(colon + 1, second - colon - 1) == "memory") {
      return "/sys/fs/cgroup/memory" + line.substr(second + 1);
    }
  }
  return "";
}

// A --cache-size larger than the memory a cgroup allows is lowered to three quarters
// of it, with a line that says so, and a stream of misses does not get the process
// killed.
TEST(MemoryBound, ACacheLargerThanTheCgroupsMemoryIsLowered) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' memory would be counted too";
  const std::string parent = MemoryCgroupDir();
  const std::string dir = parent + "/proxy-test-" + std::to_string(getpid());
  if (parent.empty() || mkdir(dir.c_str(), 0755) != 0) {
    GTEST_SKIP() << "no memory cgroup can be made here (cgroup v1's memory controller, as root)";
  }
  struct Remove {
    std::string dir;
    ~Remove() { rmdir(dir.c_str()); }
  } remove{dir};
  {
    std::ofstream limit(dir + "/memory.limit_in_bytes");
    limit << (300 << 20);
  }
  Origin origin("127.0.0.2", [](Connection& c) {
    c.ReadRequest();
    c.Send(Response200(std::string(4 << 20, 'c')));
  });
  {
    ProxyOptions options;
    options.cgroup_procs = dir + "/cgroup.procs";
    auto proxy =
        ProxyProcess::StartWith({"--cache-size", "1G", std::to_string(kProxyPort)}, options);
    EXPECT_TRUE(proxy->err().WaitFor(
        "proxy: --cache-size: 1073741824 bytes is more than the 314572800 bytes of memory this "
        "process may use; it keeps at most 235929600\n"))
        << proxy->err().Text();
    for (int n = 0; n < 120; ++n) Fetch(kProxyPort, Get10(origin.Url("/c" + std::to_string(n))));
    EXPECT_TRUE(proxy->Running()) << "killed for its memory";
    EXPECT_EQ(origin.connections(), 120);
  }
}

}  // namespace
}  // namespace e2e
