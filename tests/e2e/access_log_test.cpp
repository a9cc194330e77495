// The access log as an operator reads it: one line per request once its response
// has ended, with what was sent and how the cache served it, and a new file after
// the old one was rotated away and SIGHUP sent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>

#include "harness.h"
#include "test_support.h"

namespace e2e {
namespace {

class AccessLog : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.made());
    log_ = dir_.path() + "/access.log";
    ASSERT_TRUE(AddLoopbackAddress("192.0.2.7"));
    proxy_ = ProxyProcess::StartWith(
        {"--access-log", log_, "--timeout", "1", std::to_string(kProxyPort)});
  }
  void TearDown() override { proxy_.reset(); }

  // The log's lines once it holds at least count of them.
  std::vector<std::string> Lines(size_t count, const std::string& path = "") {
    std::vector<std::string> lines;
    const auto deadline = Clock::now() + kTimeout;
    do {
      lines.clear();
      std::ifstream in(path.empty() ? log_ : path);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(10ms);
    } while (Clock::now() < deadline);
    return lines;
  }

  TempDir dir_{"proxy-log"};
  std::string log_;
  std::unique_ptr<ProxyProcess> proxy_;
};

// A line's fields: client, request line, status, bytes, result (the time and the
// duration are only checked for their form).
struct Line {
  std::string client, request, status, bytes, result;
};

Line Parse(const std::string& text) {
  // CLIENT - - [DD/Mon/YYYY:HH:MM:SS +0000] "REQUEST" STATUS BYTES RESULT MS
  const size_t open = text.find(" - - [");
  const size_t close = text.find("] \"", open);
  const size_t quote = text.find('"', close + 3);
  if (open == std::string::npos || close == std::string::npos || quote == std::string::npos) {
    ADD_FAILURE() << "not a line of the log: " << text;
    return {};
  }
  EXPECT_TRUE(HasForm(text.substr(open + 6, close - open - 6), "99/Aaa/9999:99:99:99 +0000"))
      << text;
  std::istringstream rest(text.substr(quote + 1));
  Line line{text.substr(0, open), text.substr(close + 3, quote - close - 3), "", "", ""};
  std::string duration, more;
  rest >> line.status >> line.bytes >> line.result >> duration;
  EXPECT_FALSE(rest >> more) << "fields after the duration: " << text;
  EXPECT_TRUE(!duration.empty() && duration.find_first_not_of("0123456789") == std::string::npos)
      << "whole milliseconds: " << text;
  return line;
}

// Each kind of request gives its line, in the order their responses ended.
TEST_F(AccessLog, EachRequestGivesALineWhenItsResponseEnds) {
  const std::string page = Response200("logged");
  ProxyProcess* proxy = proxy_.get();
  std::atomic<int> number{0};
  Event cut_relayed;
  Origin origin("127.0.0.2", [&](Connection& c) {
    const std::string request = c.ReadRequest();
    if (request.find("/herd") != std::string::npos && ++number == 1) {
      proxy->out().WaitFor("WAITING FOR FETCH: page = ");
    }
    if (request.find("/cut") != std::string::npos) {
      // Closed short of its length, once the client has had bytes of it: a failure
      // seen first would stop the relay before any.
      c.Send(page.substr(0, page.size() - 2));
      cut_relayed.Wait();
      return;
    }
    if (request.find("/closed") != std::string::npos) return;  // not a byte
    if (request.find("/hints") != std::string::npos) c.Send("HTTP/1.1 103 Early Hints\r\n\r\n");
    c.Send(page);
  });
  const std::string url = origin.Url("/p");
  EXPECT_EQ(Fetch(kProxyPort, Get10(url)), page);
  EXPECT_EQ(Fetch(kProxyPort, Get10(url)), page);
  auto lead = ConnectProxy(kProxyPort);
  lead->Send(Get10(origin.Url("/herd")));
  ASSERT_TRUE(proxy_->out().WaitFor("socket complete: num_descriptor ", 2));
  auto waiter = ConnectProxy(kProxyPort);
  waiter->Send(Get10(origin.Url("/herd")));
  EXPECT_EQ(lead->ReadAll(), page);
  EXPECT_EQ(waiter->ReadAll(), page);
  const std::string post = Fetch(kProxyPort, "POST " + origin.Url("/form") + " HTTP/1.0\r\n\r\n");
  auto outsider = ConnectProxy(kProxyPort, 0, "192.0.2.7");
  outsider->Send(Get10(url));
  const std::string denied = outsider->ReadAll();
  auto cutter = ConnectProxy(kProxyPort);
  cutter->Send(Get10(origin.Url("/cut")));
  std::string cut = cutter->ReadAtLeast(1);
  cut_relayed.Set();
  cut += cutter->ReadAll();
  const std::string unavailable = Fetch(kProxyPort, Get10(origin.Url("/closed")));
  const std::string forbidden = Fetch(kProxyPort, Get10("http://0/nowhere"));
  EXPECT_EQ(Fetch(kProxyPort, Get10(origin.Url("/hints"))), page);
  auto idle = ConnectProxy(kProxyPort);
  idle->Send("GET " + url);  // never whole: closed after the time-out
  EXPECT_EQ(idle->ReadAll(nullptr, 5000ms), "");

  const std::vector<std::string> lines = Lines(11);
  ASSERT_EQ(lines.size(), 11u);
  const std::string size = std::to_string(page.size());
  const Line expected[] = {
      {"127.0.0.1", "GET " + url + " HTTP/1.0", "200", size, "MISS"},
      {"127.0.0.1", "GET " + url + " HTTP/1.0", "200", size, "HIT"},
      {"127.0.0.1", "GET " + origin.Url("/herd") + " HTTP/1.0", "200", size, "MISS"},
      {"127.0.0.1", "GET " + origin.Url("/herd") + " HTTP/1.0", "200", size, "WAIT"},
      {"127.0.0.1", "POST " + origin.Url("/form") + " HTTP/1.0", "405", std::to_string(post.size()),
       "REPLY"},
      {"192.0.2.7", "GET " + url + " HTTP/1.0", "403", std::to_string(denied.size()), "DENIED"},
      // The client may use the proxy, but not have it reach this destination.
      {"127.0.0.1", "GET http://0/nowhere HTTP/1.0", "403", std::to_string(forbidden.size()),
       "ORIGIN_DENIED"},
      {"127.0.0.1", "GET " + origin.Url("/cut") + " HTTP/1.0", "200", std::to_string(cut.size()),
       "FAILED"},
      // The 503 reply stands in for an origin that sent nothing: the fetch failed.
      {"127.0.0.1", "GET " + origin.Url("/closed") + " HTTP/1.0", "503",
       std::to_string(unavailable.size()), "FAILED"},
      // An interim response is no part of what is sent, nor of its line.
      {"127.0.0.1", "GET " + origin.Url("/hints") + " HTTP/1.0", "200", size, "MISS"},
      {"127.0.0.1", "GET " + url + " -", "-", "0", "NONE"},  // no version: "-"
  };
  std::multiset<std::string> want, got;
  for (const Line& line : expected) {
    want.insert(line.client + "|" + line.request + "|" + line.status + "|" + line.bytes + "|" +
                line.result);
  }
  for (const std::string& text : lines) {
    const Line line = Parse(text);
    got.insert(line.client + "|" + line.request + "|" + line.status + "|" + line.bytes + "|" +
               line.result);
  }
  EXPECT_EQ(got, want);
}

// A request line's control bytes, quotes and blanks cannot break the line's fields.
TEST_F(AccessLog, ARequestLineCannotBreakTheFields) {
  Fetch(kProxyPort, "GET http://127.0.0.3/a\"b\x01 HTTP/1.0 x\r\n\r\n");
  const std::vector<std::string> lines = Lines(1);
  ASSERT_EQ(lines.size(), 1u);
  const Line line = Parse(lines[0]);
  EXPECT_EQ(line.request, "GET http://127.0.0.3/a\\x22b\\x01 HTTP/1.0\\x20x");
  EXPECT_EQ(line.status, "505");
}

// After the log was renamed away (as a rotation does), SIGHUP makes the next line go
// to a new file of the old name; none is lost.
TEST_F(AccessLog, SighupReopensTheLogByItsName) {
  Origin origin("127.0.0.2", Serve(Response200("rotated")));
  EXPECT_EQ(Fetch(kProxyPort, Get10(origin.Url("/before"))), Response200("rotated"));
  ASSERT_EQ(Lines(1).size(), 1u);
  const std::string old = log_ + ".1";
  ASSERT_EQ(std::rename(log_.c_str(), old.c_str()), 0);
  ASSERT_EQ(kill(proxy_->pid(), SIGHUP), 0);
  // The signal is taken a moment later, and lines written before that still go to
  // the renamed file: requests follow one another until one is in a new file of the
  // old name, each waited for in one file or the other.
  const auto all_lines = [&](std::vector<std::string>* rotated, std::vector<std::string>* fresh,
                             size_t count) {
    for (const auto deadline = Clock::now() + kTimeout; Clock::now() < deadline;) {
      *rotated = Lines(0, old);
      *fresh = Lines(0);
      if (rotated->size() + fresh->size() >= count) return;
      std::this_thread::sleep_for(10ms);
    }
  };
  std::vector<std::string> rotated, fresh;
  int after = 0;
  while (fresh.empty() && after < 100) {
    const std::string path = "/after" + std::to_string(after++);
    EXPECT_EQ(Fetch(kProxyPort, Get10(origin.Url(path))), Response200("rotated"));
    all_lines(&rotated, &fresh, 1 + after);
  }
  ASSERT_FALSE(fresh.empty()) << "no new file after " << after << " requests";
  // None lost, none twice: the renamed file has the first lines, the new one the rest.
  ASSERT_EQ(rotated.size() + fresh.size(), static_cast<size_t>(1 + after));
  EXPECT_NE(rotated[0].find("/before "), std::string::npos) << rotated[0];
  for (int n = 0; n < after; ++n) {
    const size_t at = static_cast<size_t>(n) + 1;
    const std::string& line = at < rotated.size() ? rotated[at] : fresh[at - rotated.size()];
    EXPECT_NE(line.find("/after" + std::to_string(n) + " "), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace e2e
