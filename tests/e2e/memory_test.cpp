// Memory follows the bytes that came: a declared length reserves no memory ahead of
// the bytes, and large blocks go back to the system once released.
#include <gtest/gtest.h>

#include "harness.h"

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

}  // namespace
}  // namespace e2e
