// The status port as a monitoring system uses it: /health, /metrics whose counters
// show each kind of request that was served, other paths and methods refused, only
// 127.0.0.1 served, silent clients unable to keep a health check waiting, and
// nothing of it in the trace or the access log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "harness.h"
#include "test_support.h"

namespace e2e {
namespace {

constexpr int kStatsPort = 9100;
constexpr const char* kOutsider = "192.0.2.9";  // outside the default --allow

// A status port's answer: its status line, its header block and its body.
struct Answer {
  std::string status, head, body;
};

Answer Ask(const std::string& request) {
  auto connection = ConnectProxy(kStatsPort);
  connection->Send(request);
  const std::string text = connection->ReadAll();
  const size_t line_end = text.find("\r\n");
  const size_t head_end = text.find("\r\n\r\n");
  if (line_end == std::string::npos || head_end == std::string::npos) {
    ADD_FAILURE() << "not an answer: " << text;
    return {};
  }
  Answer answer{text.substr(0, line_end), text.substr(0, head_end + 2), text.substr(head_end + 4)};
  EXPECT_EQ(FieldOf(answer.head, "Content-Length"), std::to_string(answer.body.size()));
  return answer;
}

// The samples of /metrics by name and labels, such as
// `proxy_requests_total{result="hit"}`.
using Samples = std::map<std::string, long long>;

Samples Metrics() {
  const Answer answer = Ask("GET /metrics HTTP/1.0\r\n\r\n");
  EXPECT_EQ(answer.status, "HTTP/1.0 200 OK");
  EXPECT_EQ(FieldOf(answer.head, "Content-Type"), "text/plain; version=0.0.4");
  Samples samples;
  std::istringstream lines(answer.body);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t blank = line.rfind(' ');
    samples[line.substr(0, blank)] = std::stoll(line.substr(blank + 1));
  }
  return samples;
}

long long Result(const Samples& samples, const std::string& result) {
  const auto found = samples.find("proxy_requests_total{result=\"" + result + "\"}");
  return found == samples.end() ? -1 : found->second;
}

// The metrics once done holds of them (a count is made as a connection ends, which a
// client may see a moment before), or the last ones read.
Samples MetricsOnce(const std::function<bool(const Samples&)>& done) {
  Samples samples;
  for (const auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
    samples = Metrics();
    if (done(samples)) break;
    std::this_thread::sleep_for(20ms);
  }
  return samples;
}

class StatsPort : public testing::Test {
 protected:
  void Start(std::vector<std::string> options) {
    options.insert(options.end(), {"--timeout", "1", "--stats-port", std::to_string(kStatsPort),
                                   std::to_string(kProxyPort)});
    proxy_ = ProxyProcess::StartWith(options);
    ASSERT_TRUE(proxy_->out().WaitFor("status port 127.0.0.1:" + std::to_string(kStatsPort) + "\n"))
        << proxy_->out().Text() << proxy_->err().Text();
  }
  void TearDown() override { proxy_.reset(); }

  std::unique_ptr<ProxyProcess> proxy_;
};

TEST_F(StatsPort, AnswersHealthAndRefusesOtherPathsAndMethods) {
  Start({});
  const Answer health = Ask("GET /health HTTP/1.0\r\n\r\n");
  EXPECT_EQ(health.status, "HTTP/1.0 200 OK");
  EXPECT_EQ(health.body, "ok\n");
  EXPECT_EQ(Ask("GET /nothing-here HTTP/1.0\r\n\r\n").status, "HTTP/1.0 404 Not Found");
  const Answer post = Ask("POST /metrics HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(post.status, "HTTP/1.0 405 Method Not Allowed");
  EXPECT_EQ(FieldOf(post.head, "Allow"), "GET");
}

// Each kind of request shows under its result, with the bytes it moved, without an
// access log (the results are worked out for the counters alone then).
TEST_F(StatsPort, CountsEachKindOfRequest) {
  ASSERT_TRUE(AddLoopbackAddress(kOutsider));
  Start({"--cache-size", "40K"});
  const std::string page = Response200("counted");
  const std::string large = Response200(std::string(24 * 1024, 'x'));
  ProxyProcess* proxy = proxy_.get();
  std::atomic<int> herd{0};
  Origin origin("127.0.0.2", [&](Connection& c) {
    const std::string request = c.ReadRequest();
    if (request.find("/herd") != std::string::npos && ++herd == 1) {
      proxy->out().WaitFor("WAITING FOR FETCH: page = ");
    }
    if (request.find("/closed") != std::string::npos) return;  // not a byte: the 503 reply
    c.Send(request.find("/large") != std::string::npos ? large : page);
  });
  const Samples idle = Metrics();
  EXPECT_EQ(Result(idle, "hit"), 0);
  EXPECT_EQ(idle.at("proxy_cache_bound_bytes"), 40 * 1024);
  EXPECT_GE(idle.at("proxy_threads"), 3);  // the main, signal and status threads at least

  uint64_t sent = 0;  // what the clients received
  const std::string url = origin.Url("/p");
  for (int i = 0; i < 2; ++i) {  // a miss, then a hit
    const std::string got = Fetch(kProxyPort, Get10(url));
    EXPECT_EQ(got, page);
    sent += got.size();
  }
  auto lead = ConnectProxy(kProxyPort);
  lead->Send(Get10(origin.Url("/herd")));
  ASSERT_TRUE(proxy_->out().WaitFor("socket complete: num_descriptor ", 2));
  auto waiter = ConnectProxy(kProxyPort);
  waiter->Send(Get10(origin.Url("/herd")));
  for (Connection* c : {lead.get(), waiter.get()}) {
    const std::string got = c->ReadAll();
    EXPECT_EQ(got, page);
    sent += got.size();
  }
  const std::string post = Fetch(kProxyPort, "POST " + url + " HTTP/1.0\r\n\r\n");
  EXPECT_EQ(post.rfind("HTTP/1.0 405", 0), 0u) << post;
  auto outsider = ConnectProxy(kProxyPort, 0, kOutsider);
  outsider->Send(Get10(url));
  const std::string denied = outsider->ReadAll();
  EXPECT_EQ(denied.rfind("HTTP/1.0 403", 0), 0u) << denied;
  const std::string unavailable = Fetch(kProxyPort, Get10(origin.Url("/closed")));
  EXPECT_EQ(unavailable.rfind("HTTP/1.0 503", 0), 0u) << unavailable;
  sent += post.size() + denied.size() + unavailable.size();
  // Two pages that the bound cannot hold with the others: the older ones go.
  for (const char* path : {"/large1", "/large2"}) {
    const std::string got = Fetch(kProxyPort, Get10(origin.Url(path)));
    EXPECT_EQ(got, large);
    sent += got.size();
  }
  // A client that never sends its request whole: open now, then ended by the time-out.
  auto silent = ConnectProxy(kProxyPort);
  silent->Send("GET " + url);
  EXPECT_EQ(MetricsOnce([](const Samples& s) {
              return s.at("proxy_connections_open") == 1;
            }).at("proxy_connections_open"),
            1);
  EXPECT_EQ(silent->ReadAll(), "");

  const Samples after = MetricsOnce([](const Samples& s) {
    return Result(s, "timed_out") == 1 && s.at("proxy_connections_open") == 0;
  });
  const std::map<std::string, long long> results = {
      {"hit", 1},           {"miss", 4},  {"wait", 1},   {"revalidated", 0},
      {"denied", 1},        {"reply", 1}, {"failed", 1}, {"timed_out", 1},
      {"origin_denied", 0}, {"none", 0},  {"stale", 0},  {"tunnel", 0},
  };
  for (const auto& [result, count] : results) EXPECT_EQ(Result(after, result), count) << result;
  EXPECT_EQ(after.at("proxy_client_bytes_total"), static_cast<long long>(sent));
  // The origin sent /p, /herd and the two large pages, and nothing for /closed.
  EXPECT_EQ(after.at("proxy_origin_fetches_total"), 5);
  EXPECT_EQ(after.at("proxy_origin_bytes_total"),
            static_cast<long long>(2 * page.size() + 2 * large.size()));
  EXPECT_EQ(after.at("proxy_origin_timeouts_total"), 0);
  EXPECT_EQ(after.at("proxy_connections_open"), 0);
  // /p, /herd, /large1 and /large2 were kept; those not kept now were evicted, each
  // with its line.
  const long long evicted = after.at("proxy_evictions_total");
  EXPECT_GE(evicted, 1);
  EXPECT_EQ(after.at("proxy_cache_pages") + evicted, 4);
  // The lines come through a pipe, a moment after the evictions.
  EXPECT_TRUE(proxy_->out().WaitFor("EVICTED: ", static_cast<int>(evicted)));
  EXPECT_EQ(CountOf(proxy_->out().Text(), "EVICTED: "), evicted);
  EXPECT_GT(after.at("proxy_cache_bytes"), static_cast<long long>(large.size()));
  EXPECT_LE(after.at("proxy_cache_bytes"), 40 * 1024);
  EXPECT_EQ(after.at("proxy_memory_relieved_total"), 0);
}

// An origin that says nothing: its client gets the 503 reply (failed, as the access
// log says) and its fetch counts as timed out.
TEST_F(StatsPort, CountsAnOriginSilentForTheTimeOut) {
  Start({});
  Event release;
  Origin origin("127.0.0.2", [&](Connection& c) {
    c.ReadRequest();
    release.Wait(5s);
  });
  const std::string reply = Fetch(kProxyPort, Get10(origin.Url("/silent")));
  release.Set();
  EXPECT_EQ(reply.rfind("HTTP/1.0 503", 0), 0u) << reply;
  const Samples after = MetricsOnce([](const Samples& s) { return Result(s, "failed") == 1; });
  EXPECT_EQ(Result(after, "failed"), 1);
  EXPECT_EQ(Result(after, "timed_out"), 0);
  EXPECT_EQ(after.at("proxy_origin_timeouts_total"), 1);
}

// Bound to 127.0.0.1: another address of the machine is refused, though the proxy's
// own port answers there.
TEST_F(StatsPort, AnswersOnlyOn127001) {
  ASSERT_TRUE(AddLoopbackAddress(kOutsider));
  Start({});
  const auto connects = [](const char* ip, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &address.sin_addr);
    const int rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int err = errno;
    close(fd);
    return rc == 0 ? 0 : err;
  };
  EXPECT_EQ(connects(kOutsider, kStatsPort), ECONNREFUSED);
  EXPECT_EQ(connects("127.0.0.2", kStatsPort), ECONNREFUSED);
  EXPECT_EQ(connects(kOutsider, kProxyPort), 0);
  EXPECT_EQ(connects("127.0.0.1", kStatsPort), 0);
}

// Clients that connect and say nothing keep no health check waiting: each is served
// on its own, and closed at its short time-out. Past the connections served at once,
// a client is told that the port is busy.
TEST_F(StatsPort, SilentClientsKeepNoHealthCheckWaiting) {
  Start({});
  std::vector<std::unique_ptr<Connection>> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(ConnectProxy(kStatsPort));
  EXPECT_EQ(Ask("GET /health HTTP/1.0\r\n\r\n").body, "ok\n");
  // Answered while the silent ones are still open: none was waited for.
  for (auto& one : silent) {
    pollfd waiting{one->fd(), POLLIN, 0};
    EXPECT_EQ(poll(&waiting, 1, 0), 0) << "a silent client was closed before the check";
  }
  // Up to the 64 connections served at once.
  while (silent.size() < 64) silent.push_back(ConnectProxy(kStatsPort));
  const Answer busy = Ask("GET /health HTTP/1.0\r\n\r\n");
  EXPECT_EQ(busy.status, "HTTP/1.0 503 Service Unavailable");
  EXPECT_EQ(busy.body, "busy\n");
  for (auto& one : silent) EXPECT_EQ(one->ReadAll(), "");  // closed without an answer
  EXPECT_EQ(Ask("GET /health HTTP/1.0\r\n\r\n").body, "ok\n");
}

// The status port's requests leave no line in the access log and none in the trace.
TEST_F(StatsPort, LeavesNoTraceAndNoAccessLogLine) {
  TempDir dir("proxy-stats");
  ASSERT_TRUE(dir.made());
  const std::string log = dir.path() + "/access.log";
  Start({"--access-log", log});
  const std::string trace = proxy_->out().Text();
  Ask("GET /health HTTP/1.0\r\n\r\n");
  Metrics();
  Ask("GET /x HTTP/1.0\r\n\r\n");
  Ask("DELETE /metrics HTTP/1.0\r\n\r\n");
  // Then one request of the proxy's own, whose line shows that the log is written.
  EXPECT_EQ(Fetch(kProxyPort, "POST http://127.0.0.2/ HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 405", 0),
            0u);
  std::vector<std::string> lines;
  for (const auto deadline = Clock::now() + kTimeout; lines.empty() && Clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"POST http://127.0.0.2/ HTTP/1.0\" 405"), std::string::npos);
  const std::string after = proxy_->out().Text();
  ASSERT_EQ(after.rfind(trace, 0), 0u);
  // What the trace gained is the proxy's own request alone.
  EXPECT_EQ(after.substr(trace.size()).find("accept client. ip: 127.0.0.1"), 0u);
  EXPECT_EQ(CountOf(after, "accept client."), 1);
  for (const char* word : {"/health", "/metrics", "/x", "DELETE"}) {
    EXPECT_EQ(after.find(word), std::string::npos) << word;
  }
}

// A port that cannot be bound ends the start with status 1 and a line that says why.
TEST_F(StatsPort, APortInUseEndsTheStart) {
  const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;  // past the connections of earlier tests in TIME_WAIT
  setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kStatsPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  ProxyProcess proxy({"--stats-port", std::to_string(kStatsPort), std::to_string(kProxyPort)});
  EXPECT_EQ(proxy.WaitExit(), 1);
  EXPECT_TRUE(proxy.err().WaitFor("proxy: --stats-port: cannot listen on 127.0.0.1:" +
                                  std::to_string(kStatsPort) + ": Address already in use\n"))
      << proxy.err().Text();
  close(taken);
}

}  // namespace
}  // namespace e2e
