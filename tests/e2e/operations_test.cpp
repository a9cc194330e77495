// What operators do to a running proxy: stop it with SIGTERM and lose no request in
// flight, even under load; hand it a listening socket as a service manager does;
// reload its options from --config files with SIGHUP without losing the cache; and
// ask its version.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "harness.h"
#include "test_support.h"

namespace e2e {
namespace {

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// SIGTERM: the proxy accepts no more connections (the port it bound refuses them at
// once, and its status port's health check fails), lets the one in flight finish
// (its origin is slow), and ends with status 0; one that is still served after
// --stop-timeout does not hold the end longer.
TEST(Operations, SigtermLetsRequestsInFlightFinish) {
  Event release;
  const std::string page = Response200("served to the end");
  const size_t head = page.find("\r\n\r\n") + 4;
  Origin origin("127.0.0.2", [&](Connection& c) {
    c.ReadRequest();
    c.Send(page.substr(0, head));
    release.Wait();
    c.Send(page.substr(head));
  });
  constexpr int kStatusPort = 9131;
  auto proxy = ProxyProcess::StartWith(
      {"--stats-port", std::to_string(kStatusPort), std::to_string(kProxyPort)});
  const auto health = [&] {
    auto asking = ConnectProxy(kStatusPort);
    asking->Send("GET /health HTTP/1.0\r\n\r\n");
    const std::string answer = asking->ReadAll();
    return answer.substr(0, answer.find("\r\n"));
  };
  EXPECT_EQ(health(), "HTTP/1.0 200 OK");
  auto client = ConnectProxy(kProxyPort);
  client->Send(Get10(origin.Url("/slow")));
  EXPECT_EQ(client->ReadAtLeast(head), page.substr(0, head));
  proxy->Signal(SIGTERM);
  ASSERT_TRUE(proxy->out().WaitFor("stopping: no more connections are accepted\n"));
  EXPECT_EQ(ConnectError(kProxyPort), ECONNREFUSED);
  EXPECT_EQ(health(), "HTTP/1.0 503 Service Unavailable") << "a load balancer sees it go";
  std::this_thread::sleep_for(1500ms);  // the accept loop has ended
  EXPECT_TRUE(proxy->Running()) << "a request is in flight";
  release.Set();
  bool reset = true;
  EXPECT_EQ(page.substr(head), client->ReadAll(&reset));
  EXPECT_FALSE(reset);
  EXPECT_EQ(proxy->WaitExit(), 0);

  Event never;
  Origin stuck("127.0.0.3", [&](Connection& c) {
    c.ReadRequest();
    c.HoldOpen(never, 5000ms);
  });
  auto bounded = ProxyProcess::StartWith({"--stop-timeout", "1", std::to_string(kProxyPort)});
  auto waiting = ConnectProxy(kProxyPort);
  waiting->Send(Get10(stuck.Url("/stuck")));
  ASSERT_TRUE(bounded->out().WaitFor("OK server("));
  const auto start = Clock::now();
  bounded->Signal(SIGTERM);
  EXPECT_EQ(bounded->WaitExit(5000ms), 0);
  EXPECT_LT(Clock::now() - start, 4000ms) << "--stop-timeout bounds the wait";
  EXPECT_NE(bounded->out().Text().find("stopping: 1 connections were still served\n"),
            std::string::npos)
      << bounded->out().Text();
  never.Set();
}

// A listening socket passed as a service manager passes it is used, not bound anew;
// connections that wait in its queue while no proxy runs are served by the next one.
TEST(Operations, APassedListeningSocketIsUsedAndKeepsItsQueueAcrossARestart) {
  const std::string page = Response200("over the passed socket");
  Origin origin("127.0.0.2", Serve(page));
  const int sock = ListeningSocket(kProxyPort);
  ProxyOptions options;
  options.passed_socket = sock;
  {
    auto first = ProxyProcess::StartWith({std::to_string(kProxyPort)}, options);
    EXPECT_TRUE(first->out().WaitFor("listening on port 3128, passed by the service manager\n"));
    EXPECT_EQ(first->out().Text().find("bind to port"), std::string::npos);
    EXPECT_EQ(Fetch(kProxyPort, Get10(origin.Url("/a"))), page);
    first->Signal(SIGTERM);
    EXPECT_EQ(first->WaitExit(), 0);
  }
  // No proxy runs: the connection waits in the socket's queue.
  auto queued = ConnectProxy(kProxyPort);
  queued->Send(Get10(origin.Url("/b")));
  auto second = ProxyProcess::StartWith({std::to_string(kProxyPort)}, options);
  EXPECT_EQ(queued->ReadAll(), page) << "the queued connection is served by the next proxy";
  close(sock);
}

// --config files, read after the command line, the later winning; SIGHUP reads them
// again and applies them to the running proxy, which keeps its cache; a file with a
// problem keeps the running options and says why.
TEST(Operations, SighupReloadsTheConfigFilesAndKeepsTheCache) {
  TempDir dir("proxy-config");
  ASSERT_TRUE(dir.made());
  ASSERT_TRUE(AddLoopbackAddress("10.7.0.5"));  // a client
  ASSERT_TRUE(AddLoopbackAddress("10.7.0.9"));  // an origin that is no internal one
  const std::string common = dir.path() + "/common.conf";
  const std::string own = dir.path() + "/own.conf";
  const std::string log = dir.path() + "/access.log";
  WriteFile(common, "# every instance\n--allow 127.0.0.0/8\n--timeout 30\n");
  WriteFile(own, "--allow=10.7.0.0/16  # replaces the common list\n--allow 127.0.0.1\n");
  const std::string page = Response200("kept across the reload");
  Origin origin("10.7.0.9", Serve(page));
  auto proxy =
      ProxyProcess::StartWith({"--config", common, "--config", own, std::to_string(kProxyPort)});
  auto from = [&](const std::string& source) {
    auto client = ConnectProxy(kProxyPort, 0, source);
    client->Send(Get10(origin.Url("/kept")));
    return client->ReadAll();
  };
  EXPECT_EQ(from("127.0.0.1"), page);
  EXPECT_EQ(from("10.7.0.5"), page) << "the instance's own list";
  EXPECT_EQ(from("127.0.0.9").rfind("HTTP/1.0 403 Forbidden", 0), 0u) << "not in the later list";

  WriteFile(own, "--allow 127.0.0.0/8\n--access-log " + log + "\n");
  proxy->Signal(SIGHUP);
  ASSERT_TRUE(proxy->out().WaitFor("reloaded the options\n"));
  EXPECT_EQ(from("10.7.0.5").rfind("HTTP/1.0 403 Forbidden", 0), 0u) << "no longer allowed";
  EXPECT_EQ(from("127.0.0.9"), page);
  EXPECT_EQ(origin.connections(), 1) << "the cache was kept";

  WriteFile(own, "--allow 300.0.0.0/8\n");
  proxy->Signal(SIGHUP);
  EXPECT_TRUE(proxy->err().WaitFor(own + ":1: --allow: "));
  EXPECT_TRUE(
      proxy->err().WaitFor("proxy: the options were not reloaded: the running ones stay\n"));
  EXPECT_EQ(from("127.0.0.9"), page) << "the running options stay";
  EXPECT_EQ(CountOf(proxy->out().Text(), "reloaded the options\n"), 1);
  // A thread writes its lines a moment after its answers.
  std::string first;
  for (const auto deadline = Clock::now() + kTimeout; first.empty() && Clock::now() < deadline;) {
    std::ifstream lines(log);
    if (!std::getline(lines, first)) std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(first.empty()) << "the reloaded --access-log is written";
}

// A --cache-size lowered by a reload evicts down to it.
TEST(Operations, AReloadThatLowersTheCacheEvictsDownToIt) {
  TempDir dir("proxy-config");
  ASSERT_TRUE(dir.made());
  const std::string file = dir.path() + "/proxy.conf";
  WriteFile(file, "--cache-size 4M\n");
  Origin origin("127.0.0.2", [](Connection& c) {
    c.ReadRequest();
    c.Send(Response200(std::string(256 * 1024, 'e')));
  });
  auto proxy = ProxyProcess::StartWith({"--config", file, std::to_string(kProxyPort)});
  for (int n = 0; n < 8; ++n) Fetch(kProxyPort, Get10(origin.Url("/e" + std::to_string(n))));
  EXPECT_EQ(CountOf(proxy->out().Text(), "EVICTED: "), 0);
  WriteFile(file, "--cache-size 600K\n");
  proxy->Signal(SIGHUP);
  ASSERT_TRUE(proxy->out().WaitFor("reloaded the options\n"));
  EXPECT_TRUE(proxy->out().WaitFor("EVICTED: ", 6)) << proxy->out().Text();
  EXPECT_LE(CountOf(proxy->out().Text(), "EVICTED: "), 7);
  const int before = origin.connections();
  Fetch(kProxyPort, Get10(origin.Url("/e7")));
  EXPECT_EQ(origin.connections(), before) << "the newest page is still kept";
}

TEST(Operations, VersionPrintsTheNameAndVersion) {
  ProxyProcess proxy({"--version"});
  EXPECT_EQ(proxy.WaitExit(), 0);
  EXPECT_TRUE(proxy.out().WaitClosed());
  EXPECT_EQ(proxy.out().Text().rfind("proxy (caching-proxy) ", 0), 0u) << proxy.out().Text();
  EXPECT_EQ(CountOf(proxy.out().Text(), "\n"), 1);
}

// Two proxies on one passed socket, as an old and a new one share it for a moment:
// the first is told to stop (SIGTERM) while clients ask without pause. Whatever it
// accepted it serves to the end, and what it no longer accepts waits in the queue
// for the other, so no request fails. (Both start before the clients' threads, so
// the test never forks while they run.)
TEST(Operations, AProxyStoppedUnderLoadOnASharedSocketFailsNoRequest) {
  const std::string page = Response200("across the stop");
  Origin origin("127.0.0.2", Serve(page));
  const int sock = ListeningSocket(kProxyPort);
  ProxyOptions options;
  options.passed_socket = sock;
  auto stopped = ProxyProcess::StartWith({std::to_string(kProxyPort)}, options);
  auto staying = ProxyProcess::StartWith({std::to_string(kProxyPort)}, options);
  ASSERT_TRUE(stopped->out().WaitFor("passed by the service manager\n"));
  ASSERT_TRUE(staying->out().WaitFor("passed by the service manager\n"));
  EXPECT_EQ(Fetch(kProxyPort, Get10(origin.Url("/a"))), page);

  std::atomic<bool> stop{false};
  std::atomic<int> failed{0}, asked{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      const auto deadline = Clock::now() + 20s;
      while (!stop && Clock::now() < deadline) {
        if (Fetch(kProxyPort, Get10(origin.Url("/a"))) != page) ++failed;
        ++asked;
      }
    });
  }
  const auto wait_asked = [&](int n) {
    const auto deadline = Clock::now() + 10s;
    while (asked < n && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  };
  wait_asked(500);
  stopped->Signal(SIGTERM);
  EXPECT_EQ(stopped->WaitExit(), 0);
  const int at_stop = asked;
  wait_asked(at_stop + 500);
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed, 0) << "of " << asked;
  EXPECT_GE(asked, at_stop + 500) << "the other proxy went on serving";
  EXPECT_NE(stopped->out().Text().find("GET(page from cache)"), std::string::npos) << "both served";
  close(sock);
}

}  // namespace
}  // namespace e2e
