// What one client or origin can make the proxy hold: requests past their size bound
// are cut off.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>

#include "harness.h"

namespace e2e {
namespace {

class Limits : public ProxyTest {
 protected:
  long ResidentKb() { return StatusKb(proxy_->pid(), "VmRSS"); }
};

// Sends bytes until the proxy stops taking them; gives whether it cut the client off
// (a reset or a close) within the bound on what was sent.
bool SendUntilCutOff(Connection& client, const std::string& chunk, size_t most) {
  for (size_t sent = 0; sent < most; sent += chunk.size()) {
    if (!client.Send(chunk)) return true;
  }
  bool reset = false;
  client.ReadAll(&reset, 5000ms);
  return !client.hit_deadline();
}

// A request's header block may take 64 KiB, and a request without a declared body
// as much in all: one that goes past it is cut off before anything is fetched,
// whether it never ends, ends too late, or trails bytes after its blank line.
TEST_F(Limits, ARequestPastItsBoundIsCutOff) {
  Origin origin("127.0.0.2", Serve(Response200("fits")));
  const std::string pad(60 * 1024, 'p');
  struct Case {
    const char* name;
    std::string request;
    bool served;
  } cases[] = {
      {"a header block that fits", Get10(origin.Url("/fits"), "X-Pad: " + pad + "\r\n"), true},
      {"a header block past the bound", Get10(origin.Url("/long"), "X-Pad: " + pad + pad + "\r\n"),
       false},
      {"bytes after the blank line past the bound",
       Get10(origin.Url("/trailing")) + std::string(70 * 1024, 't'), false},
  };
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool reset = false;
    const std::string got = Fetch(kProxyPort, c.request, &reset);
    EXPECT_EQ(got, c.served ? Response200("fits") : "");
    refused += !c.served;
  }
  EXPECT_TRUE(proxy_->out().WaitFor("client: request larger than 64 KiB, closing\n", refused));
  EXPECT_EQ(origin.connections(), 1);
}

// Clients that send a request line without end are each cut off once they pass the
// bound, and what they sent goes with them: the proxy's memory stays near idle.
TEST_F(Limits, EndlessRequestsCostNothingOnceCutOff) {
  constexpr int kClients = 100;
  ASSERT_TRUE(proxy_->WaitIdle());
  const long idle = ResidentKb();
  std::vector<std::unique_ptr<Connection>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(ConnectProxy(kProxyPort));
    clients.back()->Send("GET http://127.0.0.2/");
  }
  const std::string chunk(16 * 1024, 'x');
  for (auto& client : clients) EXPECT_TRUE(SendUntilCutOff(*client, chunk, 64 << 20));
  clients.clear();
  EXPECT_TRUE(proxy_->out().WaitFor("client: request larger than 64 KiB, closing\n", kClients));
  ASSERT_TRUE(proxy_->WaitIdle());
  const long resident = ResidentKb();
  std::printf("%ld kB resident above the idle proxy after %d endless requests\n", resident - idle,
              kClients);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(resident - idle, 8 * 1024);  // sanitizer allocators hold freed memory back
#endif
}

}  // namespace
}  // namespace e2e
