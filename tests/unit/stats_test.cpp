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
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// The text is formatted into a buffer of kMetricsRoom bytes. The size returned does not count the
// closing zero, so only a size below the buffer's shows that all of it fitted. The min keeps the
// resize from padding the string with zero bytes when that check has failed.
std::string Metrics(const StatsTotals& totals, const StatsGauges& gauges) {
  std::string out(kMetricsRoom, '\0');
  const size_t size = format_metrics(totals, gauges, out.data(), out.size());
  EXPECT_LT(size, out.size());
  out.resize(std::min(size, out.size()));
  return out;
}

// The format's pieces, read by hand (a regular expression would do, but GCC 12's
// <regex> warns of itself under the sanitizers' optimisation).
bool IsNameChar(char c, bool first) {
  // The cast matters: isalpha and isdigit are undefined for a negative char, which a byte from
  // 0x80 on is where char is signed.
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
         (!first && std::isdigit(static_cast<unsigned char>(c)));
}

// A metric name at the start of *text, taken off it; empty when there is none.
std::string TakeName(std::string_view* text) {
  size_t n = 0;
  while (n < text->size() && IsNameChar((*text)[n], n == 0)) ++n;
  // The name is copied before the view moves past it. From "proxy_threads 305" this returns
  // "proxy_threads" and leaves " 305", so callers find the separating blank still at the front.
  const std::string name(text->substr(0, n));
  text->remove_prefix(n);
  return name;
}

// Empty text gives false, unlike a bare all_of, so a sample with no value fails the digit check in
// Samples.
bool AllOf(std::string_view text, int (*is)(int)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [is](char c) {
    return is(static_cast<unsigned char>(c)) != 0;
  });
}

// Used for both a label's name and its value. It is narrower than the format, which also allows
// digits and capitals.
bool IsLowerWord(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// Every sample of the text by its name and labels ("proxy_requests_total{result="hit"}"),
// checked for the format's rules on the way: each line a comment or a sample, a
// family's HELP and TYPE before its samples, a counter's name ending in _total.
std::map<std::string, std::string> Samples(const std::string& text) {
  // Keyed by name and labels together, so that the samples of one family stay apart. The values
  // stay as text, which lets the tests compare the largest 64-bit figures exactly.
  std::map<std::string, std::string> samples;
  std::set<std::string> helped, typed;
  std::istringstream lines(text);
  // getline would return a last line without its line feed just the same, so the ending is checked
  // here. The empty test comes first because back() on an empty string is undefined.
  EXPECT_TRUE(!text.empty() && text.back() == '\n');
  for (std::string whole; std::getline(lines, whole);) {
    // The view is shortened as the pieces are taken off, while whole keeps the full line for the
    // failure messages.
    std::string_view line = whole;
    if (line.starts_with("# HELP ")) {
      line.remove_prefix(7);
      const std::string name = TakeName(&line);
      // After the name there must be a blank and at least one more byte of help text. A backslash
      // begins an escape in the format, and this reader does not decode any, so it accepts none.
      const bool valid = !name.empty() && line.size() > 1 && line[0] == ' ' &&
                         line.find('\\') == std::string_view::npos;
      EXPECT_TRUE(valid) << "not a HELP line: " << whole;
      EXPECT_TRUE(helped.insert(name).second) << "two HELP lines: " << whole;
    } else if (line.starts_with("# TYPE ")) {
      line.remove_prefix(7);
      const std::string name = TakeName(&line);
      EXPECT_TRUE(!name.empty() && (line == " counter" || line == " gauge"))
          << "not a TYPE line: " << whole;
      EXPECT_TRUE(helped.count(name)) << "TYPE before HELP: " << whole;
      EXPECT_TRUE(typed.insert(name).second) << "two TYPE lines: " << whole;
      // This holds in both directions: a counter without the _total ending fails, and so does a
      // gauge that has it.
      EXPECT_EQ(line == " counter", name.ends_with("_total")) << whole;
    } else {
      // Any other line must be a sample. A comment that is neither HELP nor TYPE also comes here;
      // its '#' starts no name, so it fails below as not a line of the format.
      const std::string name = TakeName(&line);
      std::string labels;
      if (line.starts_with("{")) {
        // For {result="hit"} the closing brace is at 13, inside is the 12 bytes result="hit", and
        // equals is 6. The value then starts at 8 and is 12 - 6 - 3 = 3 bytes long: hit.
        const size_t close = line.find('}');
        const std::string_view inside =
            line.substr(1, close == std::string_view::npos ? 0 : close - 1);
        const size_t equals = inside.find("=\"");
        // The npos tests come first, as the substr calls after them rely on both positions. Only
        // one label passes: a second would put a comma and quotes into the value, which
        // IsLowerWord refuses. With a single quote, as in a=", the length wraps round, but the
        // substr is empty and is refused too.
        const bool valid = close != std::string_view::npos && equals != std::string_view::npos &&
                           IsLowerWord(inside.substr(0, equals)) && inside.ends_with("\"") &&
                           IsLowerWord(inside.substr(equals + 2, inside.size() - equals - 3));
        EXPECT_TRUE(valid) << "bad labels: " << whole;
        // Without valid labels there is no telling where the value begins, so the rest of the line
        // is not read.
        if (!valid) continue;
        labels = std::string(line.substr(0, close + 1));
        line.remove_prefix(close + 1);
      }
      // A missing blank leaves value empty, which AllOf refuses. One minus sign is allowed, since
      // gauges can be negative. A timestamp after the value would fail, as its blank is no digit.
      std::string_view value = line.starts_with(" ") ? line.substr(1) : std::string_view();
      if (value.starts_with("-")) value.remove_prefix(1);
      if (name.empty() || !AllOf(value, std::isdigit)) {
        ADD_FAILURE() << "not a line of the format: " << whole;
        continue;
      }
      EXPECT_TRUE(typed.count(name)) << "a sample before its TYPE: " << whole;
      // The value is taken from line, not from value, so that the minus sign is kept. The emplace
      // fails on a key already there, which is how a repeated sample shows.
      EXPECT_TRUE(samples.emplace(name + labels, std::string(line.substr(1))).second)
          << "a sample twice: " << whole;
    }
  }
  return samples;
}

// Every figure is given a different number, so two figures swapped in the output cannot pass. The
// whole maps are compared: a sample missing, added or renamed fails as well as a wrong value. The
// expected numbers also pin the order of the enumerators and of the gauges' fields, such as 108
// for "reply" and 303 for the cache's bound.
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
      {R"(proxy_requests_total{result="tunnel"})", "105"},
      {R"(proxy_requests_total{result="denied"})", "106"},
      {R"(proxy_requests_total{result="origin_denied"})", "107"},
      {R"(proxy_requests_total{result="reply"})", "108"},
      {R"(proxy_requests_total{result="failed"})", "109"},
      {R"(proxy_requests_total{result="timed_out"})", "110"},
      {R"(proxy_requests_total{result="none"})", "111"},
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

// UINT64_MAX has 20 digits and INT64_MIN takes 20 characters with its sign, the longest that these
// types can print. The size check in Metrics therefore shows here that kMetricsRoom is enough for
// any figures.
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
  // One byte more than the length, for the closing zero. Reading the buffer back as a C string
  // below also proves that the zero was written.
  std::vector<char> exact(whole.size() + 1);
  EXPECT_EQ(format_metrics(totals, gauges, exact.data(), exact.size()), whole.size());
  EXPECT_EQ(std::string(exact.data()), whole);
}

// A request's result in /metrics is its line's word in the access log.
TEST(MetricsText, EachResultIsLabelledWithTheAccessLogsWord) {
  for (const CacheResult result :
       {CacheResult::kNone, CacheResult::kHit, CacheResult::kMiss, CacheResult::kWait,
        CacheResult::kDenied, CacheResult::kOriginDenied, CacheResult::kReply, CacheResult::kFailed,
        CacheResult::kRevalidated, CacheResult::kStale, CacheResult::kTunnel}) {
    std::string word = cache_result_word(result);
    // The log's word and the label may differ in case only. An underscore passes through tolower
    // unchanged, so origin_denied must match in full.
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_EQ(request_result_label(request_result_of(result)), word);
  }
}

// The cases fix which answer wins. A line without a method and a target is a bad request. A method
// other than GET or POST is not allowed even on an unknown path, as with DELETE /other, while POST
// /other is not found. Methods are matched by case and paths as a whole, so /healthz and /metrics/
// are unknown, and a query does not change the route.
TEST(StatusRoute, AnswersEachPathWithItsOwnMethod) {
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
      {"POST /purge?url=http%3A%2F%2Fh%2F HTTP/1.0\r\n\r\n", StatusRoute::kPurge},
      {"GET /purge?url=x HTTP/1.0\r\n\r\n", StatusRoute::kNotAllowed},
      {"GET /pages HTTP/1.0\r\n\r\n", StatusRoute::kPages},
      {"GET /pages?prefix=http://h/ HTTP/1.0\r\n\r\n", StatusRoute::kPages},
      {"POST /pages HTTP/1.0\r\n\r\n", StatusRoute::kNotAllowed},
      {"POST /other HTTP/1.0\r\n\r\n", StatusRoute::kNotFound},
      {"DELETE /other HTTP/1.0\r\n\r\n", StatusRoute::kNotAllowed},
      {"HEAD /health HTTP/1.0\r\n\r\n", StatusRoute::kNotAllowed},
      {"get /health HTTP/1.0\r\n\r\n", StatusRoute::kNotAllowed},
      {"GET\r\n\r\n", StatusRoute::kBadRequest},
      {" /metrics HTTP/1.0\r\n\r\n", StatusRoute::kBadRequest},
      {"GET  HTTP/1.0\r\n\r\n", StatusRoute::kBadRequest},
      {"", StatusRoute::kBadRequest},
  };
  for (const auto& c : cases) EXPECT_EQ(route_status_request(c.head), c.route) << c.head;
}

// A query parameter's value, percent-decoded; a bad encoding is told apart from an
// absent parameter.
TEST(StatusQuery, DecodesTheNamedParameter) {
  const struct {
    const char* head;
    const char* name;
    bool found;
    bool bad;
    const char* value;
  } cases[] = {
      {"POST /purge?url=http%3A%2F%2Fh%2Fa%20b HTTP/1.0\r\n\r\n", "url", true, false,
       "http://h/a b"},
      {"POST /purge?x=1&url=http://h/?q=1 HTTP/1.0\r\n\r\n", "url", true, false, "http://h/?q=1"},
      {"POST /purge?prefix=http%3a//h/ HTTP/1.0\r\n\r\n", "prefix", true, false, "http://h/"},
      {"POST /purge?url= HTTP/1.0\r\n\r\n", "url", true, false, ""},
      {"POST /purge?urls=x HTTP/1.0\r\n\r\n", "url", false, false, ""},
      {"POST /purge HTTP/1.0\r\n\r\n", "url", false, false, ""},
      {"POST /purge?url=%4 HTTP/1.0\r\n\r\n", "url", true, true, ""},
      {"POST /purge?url=%zz HTTP/1.0\r\n\r\n", "url", true, true, ""},
      {"POST /purge?url=a%00b HTTP/1.0\r\n\r\n", "url", true, true, ""},
  };
  for (const auto& c : cases) {
    std::string value;
    // Starts as true so that status_query has to clear it, even when the parameter is absent.
    bool bad = true;
    EXPECT_EQ(status_query(c.head, c.name, &value, &bad), c.found) << c.head;
    EXPECT_EQ(bad, c.bad) << c.head;
    // The value is compared only when it was found and decoded; for the other cases nothing is
    // asked of it.
    if (c.found && !c.bad) {
      EXPECT_EQ(value, c.value) << c.head;
    }
  }
}

// No client is served in this process, so nothing but the tests below counts a
// request's result: they own this one.
constexpr int kOwned = static_cast<int>(RequestResult::kRevalidated);

// The totals last as long as the process and other tests add to them, so each test takes a reading
// first and checks the difference.
uint64_t Owned() { return stats_totals().requests[kOwned]; }

void CountOwned(int times) {
  // Zero bytes are given, so the count of requests grows and no bytes are added for the client.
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
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      CountOwned(1000 + t);
      // Announced only after the thread's counting is finished, so once the main thread sees all
      // six, their counts are complete. Each thread then spins on release, which keeps it alive
      // during the first check.
      counted.fetch_add(1);
      while (!release.load()) std::this_thread::yield();
    });
  }
  while (counted.load() < kThreads) std::this_thread::yield();
  // Thread t counts 1000 + t times, so the sum is 6000 + (0 + 1 + 2 + 3 + 4 + 5) = 6015. The
  // unequal amounts make it show if one thread is counted in place of another.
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
      // A thread's counts that vanished for a moment between its end and their joining the ended
      // threads' totals would make a reading smaller than the one before. The failure is only
      // counted here and is checked after the join.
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
    // New threads in each round, 320 in all, so that threads start and end over and over while the
    // reader runs.
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([] { CountOwned(kCounts); });
    for (std::thread& thread : threads) thread.join();
  }
  // Set only after the last round's threads are joined, so the reader covers every thread's end.
  // Its own join must come before its results are checked.
  done.store(true);
  reader.join();
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_GT(readings.load(), 0);
  // 40 * 8 * 250 = 80000. A count lost, or one added both as live and as ended, would make the
  // difference wrong.
  EXPECT_EQ(Owned() - before, uint64_t{kRounds} * kThreads * kCounts);
}

// A counter adds the amounts given, not the calls.
TEST(StatsTotals, AddAmountsAndBytesSent) {
  const StatsTotals before = stats_totals();
  // Joined in the same statement: the counts are complete before the second reading, and
  // destroying a thread that is still joinable would end the process.
  std::thread([] {
    stats_count(StatCounter::kOriginBytes, 1500);
    stats_count(StatCounter::kOriginBytes, 17);
    stats_count_request(RequestResult::kRevalidated, 4096);
  }).join();
  const StatsTotals after = stats_totals();
  const auto grew = [&](StatCounter c) {
    return after.counters[static_cast<int>(c)] - before.counters[static_cast<int>(c)];
  };
  // 1500 + 17 from two calls. The 4096 comes from the second argument of stats_count_request,
  // which adds to the client's bytes while the request itself counts as one.
  EXPECT_EQ(grew(StatCounter::kOriginBytes), 1517u);
  EXPECT_EQ(grew(StatCounter::kClientBytes), 4096u);
  EXPECT_EQ(after.requests[kOwned] - before.requests[kOwned], 1u);
}

}  // namespace
