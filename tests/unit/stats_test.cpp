// The counters: their text in the Prometheus format, their labels against the access
// log's words, what the status port answers to a request line, and the totals of
// threads that count, end and are read at the same time.
#include "stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string Metrics(const StatsTotals& totals, const StatsGauges& gauges) {
  std::string out(kMetricsRoom, '\0');
  const size_t size = format_metrics(totals, gauges, out.data(), out.size());
  EXPECT_LT(size, out.size());
  out.resize(std::min(size, out.size()));
  return out;
}

// Every sample of the text by its name and labels ("proxy_requests_total{result="hit"}"),
// checked for the format's rules on the way: each line a comment or a sample, a
// family's HELP and TYPE before its samples, a counter's name ending in _total.
std::map<std::string, std::string> Samples(const std::string& text) {
  static const std::regex sample(
      R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-z_]+="[a-z_]+"\})? (-?[0-9]+)$)");
  static const std::regex help(R"(^# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) [^\n\\]+$)");
  static const std::regex type(R"(^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge)$)");
  std::map<std::string, std::string> samples;
  std::set<std::string> helped, typed;
  std::istringstream lines(text);
  std::smatch match;
  EXPECT_TRUE(!text.empty() && text.back() == '\n');
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, match, help)) {
      EXPECT_TRUE(helped.insert(match[1]).second) << "two HELP lines: " << line;
    } else if (std::regex_match(line, match, type)) {
      EXPECT_TRUE(helped.count(match[1])) << "TYPE before HELP: " << line;
      EXPECT_TRUE(typed.insert(match[1]).second) << "two TYPE lines: " << line;
      const bool total = std::string(match[1]).ends_with("_total");
      EXPECT_EQ(match[2] == "counter", total) << line;
    } else if (std::regex_match(line, match, sample)) {
      EXPECT_TRUE(typed.count(match[1])) << "a sample before its TYPE: " << line;
      EXPECT_TRUE(samples.emplace(std::string(match[1]) + std::string(match[2]), match[3]).second)
          << "a sample twice: " << line;
    } else {
      ADD_FAILURE() << "not a line of the format: " << line;
    }
  }
  return samples;
}

TEST(MetricsText, ShowsEveryFigureUnderItsNameOnce) {
  StatsTotals totals{};
  for (int i = 0; i < kRequestResults; ++i) totals.requests[i] = 100 + static_cast<uint64_t>(i);
  for (int i = 0; i < kStatCounters; ++i) totals.counters[i] = 200 + static_cast<uint64_t>(i);
  const StatsGauges gauges{301, 302, 303, 304, 305};
  const std::map<std::string, std::string> expected = {
      {R"(proxy_requests_total{result="hit"})", "100"},
      {R"(proxy_requests_total{result="miss"})", "101"},
      {R"(proxy_requests_total{result="wait"})", "102"},
      {R"(proxy_requests_total{result="revalidated"})", "103"},
      {R"(proxy_requests_total{result="stale"})", "104"},
      {R"(proxy_requests_total{result="denied"})", "105"},
      {R"(proxy_requests_total{result="origin_denied"})", "106"},
      {R"(proxy_requests_total{result="reply"})", "107"},
      {R"(proxy_requests_total{result="failed"})", "108"},
      {R"(proxy_requests_total{result="timed_out"})", "109"},
      {R"(proxy_requests_total{result="none"})", "110"},
      {"proxy_client_bytes_total", "200"},
      {"proxy_origin_bytes_total", "201"},
      {"proxy_origin_fetches_total", "202"},
      {"proxy_origin_timeouts_total", "203"},
      {"proxy_evictions_total", "204"},
      {"proxy_memory_relieved_total", "205"},
      {"proxy_cache_pages", "301"},
      {"proxy_cache_bytes", "302"},
      {"proxy_cache_bound_bytes", "303"},
      {"proxy_connections_open", "304"},
      {"proxy_threads", "305"},
  };
  EXPECT_EQ(Samples(Metrics(totals, gauges)), expected);
}

TEST(MetricsText, TheLargestFiguresFitTheRoomAndASmallBufferIsToldSo) {
  StatsTotals totals;
  std::fill(std::begin(totals.requests), std::end(totals.requests), UINT64_MAX);
  std::fill(std::begin(totals.counters), std::end(totals.counters), UINT64_MAX);
  const StatsGauges gauges{INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN};
  const std::string whole = Metrics(totals, gauges);
  ASSERT_FALSE(whole.empty());
  EXPECT_EQ(Samples(whole).at("proxy_evictions_total"), "18446744073709551615");
  EXPECT_EQ(Samples(whole).at("proxy_threads"), "-9223372036854775808");
  // As with snprintf: too little room gives the length it takes, then it fits.
  std::vector<char> small(40, 'x');
  EXPECT_EQ(format_metrics(totals, gauges, small.data(), small.size()), whole.size());
  std::vector<char> exact(whole.size() + 1);
  EXPECT_EQ(format_metrics(totals, gauges, exact.data(), exact.size()), whole.size());
  EXPECT_EQ(std::string(exact.data()), whole);
}

// A request's result in /metrics is its line's word in the access log.
TEST(MetricsText, EachResultIsLabelledWithTheAccessLogsWord) {
  for (const CacheResult result :
       {CacheResult::kNone, CacheResult::kHit, CacheResult::kMiss, CacheResult::kWait,
        CacheResult::kDenied, CacheResult::kOriginDenied, CacheResult::kReply, CacheResult::kFailed,
        CacheResult::kRevalidated, CacheResult::kStale}) {
    std::string word = cache_result_word(result);
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_EQ(request_result_label(request_result_of(result)), word);
  }
}

TEST(StatusRoute, AnswersGetOfTwoPathsOnly) {
  const struct {
    const char* head;
    StatusRoute route;
  } cases[] = {
      {"GET /metrics HTTP/1.0\r\n\r\n", StatusRoute::kMetrics},
      {"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n", StatusRoute::kMetrics},
      {"GET /metrics?name=x HTTP/1.0\r\n\r\n", StatusRoute::kMetrics},
      {"GET /metrics\n\n", StatusRoute::kMetrics},
      {"GET /health HTTP/1.0\r\n\r\n", StatusRoute::kHealth},
      {"GET /healthz HTTP/1.0\r\n\r\n", StatusRoute::kNotFound},
      {"GET /metrics/ HTTP/1.0\r\n\r\n", StatusRoute::kNotFound},
      {"GET / HTTP/1.0\r\n\r\n", StatusRoute::kNotFound},
      {"GET http://127.0.0.1/metrics HTTP/1.0\r\n\r\n", StatusRoute::kNotFound},
      {"POST /metrics HTTP/1.0\r\n\r\n", StatusRoute::kNotAllowed},
      {"HEAD /health HTTP/1.0\r\n\r\n", StatusRoute::kNotAllowed},
      {"get /health HTTP/1.0\r\n\r\n", StatusRoute::kNotAllowed},
      {"GET\r\n\r\n", StatusRoute::kBadRequest},
      {" /metrics HTTP/1.0\r\n\r\n", StatusRoute::kBadRequest},
      {"GET  HTTP/1.0\r\n\r\n", StatusRoute::kBadRequest},
      {"", StatusRoute::kBadRequest},
  };
  for (const auto& c : cases) EXPECT_EQ(route_status_request(c.head), c.route) << c.head;
}

// Nothing in the proxy counts this result yet (the cache does not revalidate), so the
// tests below own it.
constexpr int kOwned = static_cast<int>(RequestResult::kRevalidated);

uint64_t Owned() { return stats_totals().requests[kOwned]; }

void CountOwned(int times) {
  for (int i = 0; i < times; ++i) stats_count_request(RequestResult::kRevalidated, 0);
}

// What live threads count shows at once; what they counted stays once they end.
TEST(StatsTotals, SumLiveThreadsAndThoseThatEnded) {
  const uint64_t before = Owned();
  constexpr int kThreads = 6;
  std::atomic<int> counted{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CountOwned(1000 + t);
      counted.fetch_add(1);
      while (!release.load()) std::this_thread::yield();
    });
  }
  while (counted.load() < kThreads) std::this_thread::yield();
  constexpr uint64_t kAll = kThreads * 1000 + kThreads * (kThreads - 1) / 2;
  EXPECT_EQ(Owned() - before, kAll);  // all of them still live
  CountOwned(7);                      // this thread too, which lives on
  release.store(true);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(Owned() - before, kAll + 7);  // folded into the ended threads' totals
}

// Readings taken while threads keep starting, counting and ending never go back,
// and the last one holds every count exactly once.
TEST(StatsTotals, NeverLoseOrRepeatACountWhileThreadsComeAndGo) {
  const uint64_t before = Owned();
  std::atomic<bool> done{false};
  std::atomic<int> backwards{0};
  std::atomic<int> readings{0};
  std::thread reader([&] {
    uint64_t last = 0;
    while (!done.load()) {
      const uint64_t now = Owned();
      if (now < last) backwards.fetch_add(1);
      last = now;
      readings.fetch_add(1);
    }
  });
  constexpr int kRounds = 40;
  constexpr int kThreads = 8;
  constexpr int kCounts = 250;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([] { CountOwned(kCounts); });
    for (std::thread& thread : threads) thread.join();
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_GT(readings.load(), 0);
  EXPECT_EQ(Owned() - before, uint64_t{kRounds} * kThreads * kCounts);
}

// A counter adds the amounts given, not the calls.
TEST(StatsTotals, AddAmountsAndBytesSent) {
  const StatsTotals before = stats_totals();
  std::thread([] {
    stats_count(StatCounter::kOriginBytes, 1500);
    stats_count(StatCounter::kOriginBytes, 17);
    stats_count_request(RequestResult::kRevalidated, 4096);
  }).join();
  const StatsTotals after = stats_totals();
  const auto grew = [&](StatCounter c) {
    return after.counters[static_cast<int>(c)] - before.counters[static_cast<int>(c)];
  };
  EXPECT_EQ(grew(StatCounter::kOriginBytes), 1517u);
  EXPECT_EQ(grew(StatCounter::kClientBytes), 4096u);
  EXPECT_EQ(after.requests[kOwned] - before.requests[kOwned], 1u);
}

}  // namespace
