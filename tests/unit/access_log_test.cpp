// The access log: the line's format and escaping, lines written to a file, the
// reopen that SIGHUP asks for after a rotation, and lines of many threads at once.
#include "access_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alloc_failure.h"
#include "test_support.h"

namespace {

// Checks the log in two layers. The AccessLine tests pass hand-built records straight to the
// formatter through Line and touch no file. The AccessLogTest tests open a log in a temporary
// directory, write through LogOne, and read the file back with Lines and UrlOf. The open log is
// state of the whole process and a thread may hold its lines back, so these tests flush, close or
// join the writing threads before they count lines, and TearDown closes the log before the next
// test opens its own.
constexpr int64_t kChristmas = 1798197552;  // 2026-12-25 11:19:12 UTC
constexpr uint32_t kLocal = 0x7f000001;

// The record holds views, not copies, so the strings passed in must outlive its use. The defaults
// produce the tail "200 1234 HIT" that several expected lines spell out.
AccessRecord Record(std::string_view method, std::string_view url, std::string_view version,
                    int status = 200, uint64_t bytes = 1234,
                    CacheResult result = CacheResult::kHit) {
  return AccessRecord{kLocal, method, url, version, status, bytes, result, {kChristmas, 0}};
}

// Formats in up to two passes: the returned size is the full length without the closing zero, even
// when the buffer is too small. A line of 90 characters does not fit the first 64 bytes, so the
// buffer grows to 91 and the second pass must report 90 again.
std::string Line(const AccessRecord& record, int64_t duration_us = 412) {
  std::vector<char> out(64);
  size_t size = format_access_line(record, duration_us, out.data(), out.size());
  if (size >= out.size()) {
    out.resize(size + 1);
    EXPECT_EQ(format_access_line(record, duration_us, out.data(), out.size()), size);
  }
  EXPECT_EQ(out[size], '\0');
  return std::string(out.data(), size);
}

// The cases cover the edges of each field: an empty method, URL or version and a status of 0 or -1
// become "-", 1234567 microseconds are cut to 1234 ms, a negative duration becomes 0, and the byte
// count reaches the largest 64-bit value. The address is a number with its first octet on top, so
// 0xc0a80a0b reads 192.168.10.11.
TEST(AccessLine, HoldsTheCommonLogFormatsFieldsAndThenOurs) {
  struct Case {
    AccessRecord record;
    int64_t duration_us;
    std::string line;
  } cases[] = {
      {Record("GET", "http://127.0.0.2/x", "HTTP/1.0"), 412,
       "127.0.0.1 - - [25/Dec/2026:11:19:12 +0000] \"GET http://127.0.0.2/x HTTP/1.0\" 200 1234 "
       "HIT 0\n"},
      {Record("GET", "http://a/", "HTTP/1.0", 503, 0, CacheResult::kReply), 1234567,
       "127.0.0.1 - - [25/Dec/2026:11:19:12 +0000] \"GET http://a/ HTTP/1.0\" 503 0 REPLY "
       "1234\n"},  // whole milliseconds
      {Record("", "", "", -1, 0, CacheResult::kNone), 5,
       "127.0.0.1 - - [25/Dec/2026:11:19:12 +0000] \"- - -\" - 0 NONE 0\n"},
      {Record("GET", "http://a/", "HTTP/1.0", 0, 17, CacheResult::kFailed), -3,  // clock oddity
       "127.0.0.1 - - [25/Dec/2026:11:19:12 +0000] \"GET http://a/ HTTP/1.0\" - 17 FAILED 0\n"},
      {AccessRecord{0xc0a80a0b,
                    "GET",
                    "http://b/",
                    "HTTP/1.1",
                    403,
                    18446744073709551615u,
                    CacheResult::kDenied,
                    {0, 0}},
       1000,
       "192.168.10.11 - - [01/Jan/1970:00:00:00 +0000] \"GET http://b/ HTTP/1.1\" 403 "
       "18446744073709551615 DENIED 1\n"},
      {AccessRecord{0xffffffff, "GET", "u", "v", 200, 1, CacheResult::kMiss, {951868799, 0}}, 0,
       "255.255.255.255 - - [29/Feb/2000:23:59:59 +0000] \"GET u v\" 200 1 MISS 0\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Line(c.record, c.duration_us), c.line);
  }
}

TEST(AccessLine, TellsEachResultByItsWord) {
  const std::pair<CacheResult, std::string> words[] = {
      {CacheResult::kNone, "NONE"},
      {CacheResult::kHit, "HIT"},
      {CacheResult::kMiss, "MISS"},
      {CacheResult::kWait, "WAIT"},
      {CacheResult::kDenied, "DENIED"},
      {CacheResult::kOriginDenied, "ORIGIN_DENIED"},
      {CacheResult::kReply, "REPLY"},
      {CacheResult::kFailed, "FAILED"},
      {CacheResult::kRevalidated, "REVALIDATED"},
      {CacheResult::kStale, "STALE"},
      {CacheResult::kTunnel, "TUNNEL"},
  };
  for (const auto& [result, word] : words) {
    EXPECT_EQ(cache_result_word(result), word);
    const std::string line = Line(Record("GET", "u", "v", 200, 1, result), 1999);
    // The byte count before the word and the duration after it pin both its ends, so a line saying
    // ORIGIN_DENIED cannot pass for DENIED. The 1999 microseconds are cut to 1 ms, not rounded to
    // 2.
    EXPECT_NE(line.find(" 200 1 " + word + " 1\n"), std::string::npos) << line;
  }
}

// The step is 90 days, 29 minutes and 37 seconds, so the time of day shifts along with the date.
// The range runs from 1970 into the 2380s and so takes in 2000, a leap year, and 2100, 2200 and
// 2300, which are not.
TEST(AccessLine, TheDateIsTheCivilDateInUtc) {
  // Against the C library's own conversion, over four centuries and their leap days.
  for (int64_t seconds = 0; seconds < int64_t{13000000000}; seconds += 7777777) {
    const time_t t = static_cast<time_t>(seconds);
    tm civil;
    ASSERT_NE(gmtime_r(&t, &civil), nullptr);
    char expected[64];
    strftime(expected, sizeof expected, "[%d/%b/%Y:%H:%M:%S +0000]", &civil);
    AccessRecord record = Record("GET", "u", "v");
    record.start.wall_seconds = seconds;
    const std::string line = Line(record);
    ASSERT_EQ(line.substr(14, 28), expected) << seconds;
  }
}

// A space inside a field is escaped too, or a URL could pose as several fields, and so is the
// backslash, so that a literal \x0a in a URL differs from an escaped newline. Well-formed UTF-8
// such as c3 a9 stays as it is, while stray bytes, the control character c2 85 and the line
// separator e2 80 a8 are escaped. The string with a zero byte gives its length of 15, since it
// would otherwise end at that byte.
TEST(AccessLine, OutsideTextCannotBreakALineOrAField) {
  struct Case {
    std::string method, url, version;
    std::string request;  // the quoted field, quotes included
  } cases[] = {
      {"GET", "http://a/x\nGET http://b/ HTTP/1.0", "HTTP/1.0",
       "\"GET http://a/x\\x0aGET\\x20http://b/\\x20HTTP/1.0 HTTP/1.0\""},
      {"G\"ET", "http://a/\"q\"", "HTTP/1.0\r", "\"G\\x22ET http://a/\\x22q\\x22 HTTP/1.0\\x0d\""},
      {"GET", "http://a/\\x0a", "HTTP/1.0", "\"GET http://a/\\x5cx0a HTTP/1.0\""},
      {"GET", std::string("http://a/\0\x7f\x1b[2J", 15), "HTTP/1.0",
       "\"GET http://a/\\x00\\x7f\\x1b[2J HTTP/1.0\""},
      {"GET", "http://a/caf\xc3\xa9", "HTTP/1.0", "\"GET http://a/caf\xc3\xa9 HTTP/1.0\""},
      {"GET", "http://a/caf\xc3\xa9/\x9b[2J\xc2\x85\xe2\x80\xa8\xff", "HTTP/1.0",
       "\"GET http://a/caf\xc3\xa9/\\x9b[2J\\xc2\\x85\\xe2\\x80\\xa8\\xff HTTP/1.0\""},
      {"GET", "http://a/\ttab", "HTTP/1.0", "\"GET http://a/\\x09tab HTTP/1.0\""},
  };
  for (const Case& c : cases) {
    const std::string line = Line(Record(c.method, c.url, c.version));
    EXPECT_EQ(line,
              "127.0.0.1 - - [25/Dec/2026:11:19:12 +0000] " + c.request + " 200 1234 HIT 0\n");
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

// A directory of its own for each test's log files, removed at the end.
class AccessLogTest : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a body can rely on path_ lying in an
  // existing directory.
  void SetUp() override {
    ASSERT_TRUE(dir_.made());
    path_ = dir_.path() + "/access.log";
  }
  // Runs before dir_ is destroyed, so the log is closed while its directory still exists. It also
  // runs after tests whose log never opened or is already closed.
  void TearDown() override { close_access_log(); }
  // A file that does not exist gives no lines, and a last line without its newline still counts as
  // one.
  static std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void Open() {
    std::string error;
    ASSERT_TRUE(open_access_log(path_.c_str(), &error)) << error;
  }

  TempDir dir_{"access-log"};
  std::string path_;
};

// The URL of a line as LogOne writes it, checked whole; "" when the line is not one.
std::string UrlOf(const std::string& line) {
  // The head is a pattern of the same length as the real text, with placeholders where the date
  // varies. It must keep matching the constants in LogOne, as must the middle below.
  const std::string_view head = "127.0.0.1 - - [99/Aaa/9999:99:99:99 +0000] \"GET ";
  const std::string_view middle = " HTTP/1.0\" 200 1234 HIT ";
  if (line.size() < head.size() || !HasForm(std::string_view(line).substr(0, head.size()), head)) {
    return "";
  }
  const size_t end = line.find(middle, head.size());
  if (end == std::string::npos) return "";
  // Whole milliseconds, and the newline (a line read by getline has none).
  std::string_view ms = std::string_view(line).substr(end + middle.size());
  if (!ms.empty() && ms.back() == '\n') ms.remove_suffix(1);
  // The pattern is made as long as the number itself, so 412 is compared with 999 and a duration
  // of any length passes.
  if (ms.empty() || !HasForm(ms, std::string(ms.size(), '9'))) return "";
  return line.substr(head.size(), end - head.size());
}

// The default start is evaluated anew at each call, so each line carries the time of its own
// request.
void LogOne(const std::string& url, RequestStart start = request_start_now()) {
  log_access(AccessRecord{kLocal, "GET", url, "HTTP/1.0", 200, 1234, CacheResult::kHit, start});
}

TEST_F(AccessLogTest, AppendsALinePerRequestToTheFileItCreates) {
  // The mask is set so that the mode checked below does not depend on the environment: 0640 passes
  // through 022 unchanged, whereas 0666 would show up as 0644. It belongs to the whole process and
  // is put back at once.
  const mode_t old_mask = umask(022);
  Open();
  umask(old_mask);
  struct stat info;
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  const RequestStart start = request_start_now();
  LogOne("http://127.0.0.2/a", start);
  LogOne("http://127.0.0.2/b");
  // Closing must write out what this thread still holds, because nothing flushes before the two
  // lines are counted.
  close_access_log();
  LogOne("http://127.0.0.2/not-logged");  // no log: nothing happens

  const auto lines = Lines(path_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(UrlOf(lines[0]), "http://127.0.0.2/a") << lines[0];
  EXPECT_EQ(UrlOf(lines[1]), "http://127.0.0.2/b") << lines[1];
  // The time is the request's start.
  const time_t t = static_cast<time_t>(start.wall_seconds);
  tm civil;
  gmtime_r(&t, &civil);
  char expected[64];
  strftime(expected, sizeof expected, "[%d/%b/%Y:%H:%M:%S +0000]", &civil);
  EXPECT_EQ(lines[0].substr(14, 28), expected);

  // Opened again, it appends.
  Open();
  LogOne("http://127.0.0.2/c");
  EXPECT_EQ(Lines(path_).size(), 2u) << "held by the thread until it flushes";
  flush_access_log();
  EXPECT_EQ(Lines(path_).size(), 3u);
}

TEST_F(AccessLogTest, AFileThatCannotBeOpenedIsTold) {
  const std::string missing = dir_.path() + "/no/such/dir/a.log";
  std::string error;
  EXPECT_FALSE(open_access_log(missing.c_str(), &error));
  EXPECT_EQ(error,
            "proxy: --access-log: cannot open \"" + missing + "\": No such file or directory");
  LogOne("http://x/");  // nothing to write to: nothing happens
}

// Failing malloc for one line shows that a line which cannot be built leaves no fragment behind:
// the file goes straight from the first long URL to the short one.
TEST_F(AccessLogTest, AVeryLongUrlIsWrittenWholeOrNotAtAll) {
  Open();
  const std::string url = "http://127.0.0.2/" + std::string(200000, 'u');
  LogOne(url);
  {
    AllocFailure fail(AllocKind::kMalloc);
    LogOne(url + "-dropped");
    EXPECT_EQ(fail.failed(), 1) << "the line of a long URL is built on the heap";
  }
  LogOne("http://127.0.0.2/short");
  flush_access_log();
  const auto lines = Lines(path_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(UrlOf(lines[0]), url);
  EXPECT_EQ(UrlOf(lines[1]), "http://127.0.0.2/short");
}

// A rename does not disturb an open descriptor, so /2 still belongs to the old file. Nothing
// flushes before the reopen is requested, so lines held by the thread at that moment must go to
// the old file and not follow /3 into the new one.
TEST_F(AccessLogTest, AfterARotationSighupMovesTheLinesToANewFile) {
  Open();
  LogOne("/1");
  ASSERT_EQ(rename(path_.c_str(), (path_ + ".1").c_str()), 0);
  LogOne("/2");                 // still to the file under its new name
  request_access_log_reopen();  // what SIGHUP does
  LogOne("/3");
  LogOne("/4");
  flush_access_log();
  const auto rotated = Lines(path_ + ".1");
  const auto fresh = Lines(path_);
  ASSERT_EQ(rotated.size(), 2u);
  EXPECT_NE(rotated[0].find(" /1 "), std::string::npos);
  EXPECT_NE(rotated[1].find(" /2 "), std::string::npos);
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_NE(fresh[0].find(" /3 "), std::string::npos);
  EXPECT_NE(fresh[1].find(" /4 "), std::string::npos);
}

TEST_F(AccessLogTest, AFailedReopenKeepsTheOldFileAndIsToldOnce) {
  const std::string sub = dir_.path() + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  path_ = sub + "/access.log";
  Open();
  // Moving the log out first leaves sub empty, which rmdir needs, and keeps the file readable
  // under a path that survives.
  ASSERT_EQ(rename(path_.c_str(), (dir_.path() + "/kept.log").c_str()), 0);
  ASSERT_EQ(rmdir(sub.c_str()), 0);  // nowhere to make the new file
  testing::internal::CaptureStderr();
  request_access_log_reopen();
  // Two lines follow one request, so the exact comparison of stderr below also shows that the
  // second line does not repeat the message.
  LogOne("/after");
  LogOne("/later");
  flush_access_log();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "proxy: --access-log: cannot reopen \"" + path_ +
                     "\": No such file or directory; writing on to the old file\n");
  EXPECT_EQ(Lines(dir_.path() + "/kept.log").size(), 2u);
}

TEST_F(AccessLogTest, LinesOfManyThreadsStayWholeAndNoneIsLostAcrossRotations) {
  constexpr int kThreads = 8;
  constexpr int kMinLines = 300;     // each thread's, besides those during the rotations
  constexpr int kMaxLines = 100000;  // only a bound
  constexpr int kRotations = 5;
  Open();
  std::atomic<bool> rotated{false};
  // Each thread writes only its own element, and the vector is read after the joins, so it needs
  // no lock.
  std::vector<int> logged(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &rotated, &logged] {
      int i = 0;
      // A thread goes on until the rotations are over, so that they happen under load, and writes
      // at least kMinLines even if they finish early.
      for (; i < kMaxLines && (i < kMinLines || !rotated); ++i) {
        // The padding varies from 0 to 96 characters and follows from the line's number, so a cut
        // or mixed line shows up when it is checked.
        LogOne("/t" + std::to_string(t) + "/" + std::to_string(i) + "/" + std::string(i % 97, 'p'));
      }
      logged[t] = i;
    });
  }
  // Each rotation renames the file once a line has made it anew, as logrotate does.
  int rotations = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (rotations < kRotations && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    // The rename fails as long as no new file exists at path_, so only a rotation that moved a
    // file is counted, and the loop tries again until the deadline.
    if (rename(path_.c_str(), (path_ + "." + std::to_string(rotations)).c_str()) == 0) {
      ++rotations;
      request_access_log_reopen();
    }
  }
  rotated = true;
  // The threads never flush, so the lines they still hold must reach the file by the time they
  // have ended.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(rotations, kRotations);

  std::vector<std::string> files;
  // Oldest file first and the current one last, since the check below expects each thread's
  // numbers to rise across files.
  for (int r = 0; r < rotations; ++r) files.push_back(path_ + "." + std::to_string(r));
  files.push_back(path_);
  std::vector<int> next(kThreads, 0);  // each thread's lines, in order across the files
  for (const std::string& file : files) {
    for (const std::string& line : Lines(file)) {
      // The URL is /tT/I/ and padding.
      const std::string url = UrlOf(line);
      int t = -1, i = -1, used = 0;
      // %n is not counted in the result, so a whole URL gives 2, and the "" of a malformed line
      // fails here. For /t3/100/ppp, used is 8 and the padding is 100 % 97 = 3 characters.
      ASSERT_EQ(std::sscanf(url.c_str(), "/t%d/%d/%n", &t, &i, &used), 2) << file << ": " << line;
      ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0) << line;
      ASSERT_EQ(url.substr(static_cast<size_t>(used)), std::string(i % 97, 'p')) << line;
      // A number too high means a lost line, one too low a repeated or reordered line. Lines
      // missing at a thread's end leave no gap here and show only in the final comparison with
      // logged.
      ASSERT_EQ(i, next[t]) << "thread " << t << " in " << file;
      next[t] = i + 1;
    }
  }
  EXPECT_EQ(next, logged) << "every line, once";
}

}  // namespace
