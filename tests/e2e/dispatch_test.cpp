// Fixed replies, byte for byte, and how requests are judged before any fetch.
#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

#include "fixed_replies.h"
#include "harness.h"

namespace e2e {
namespace {

std::string FixedReply(const std::string& status, const std::string& body) {
  return "HTTP/1.0 " + status +
         "\r\n"
         "Server: vorel/3.0.STABLE8\r\n"
         "Mime-Version: 1.0\r\n"
         "Date: Sun, 23 Oct 2011 14:23:28 GMT\r\n"
         "Content-Type: text/html\r\n"
         "Content-Length: " +
         std::to_string(body.size()) +
         "\r\n"
         "Expires: Sun, 23 Oct 2011 14:23:28 GMT\r\n"
         "X-Vorel-Error: ERR_DNS_FAIL 0\r\n"
         "X-Cache: MISS from cache-proxy\r\n"
         "X-Cache-Lookup: MISS from cache-proxy:2000\r\n"
         "Via: 1.0 cache-proxy (vorel/3.0.STABLE8)\r\n"
         "Proxy-Connection: close\r\n"
         "\r\n" +
         body;
}

const std::string k405 =
    FixedReply("405 Method not allowed",
               " <html><head><title>Ololo</title></head><body>BAD METHOD</body></html>");
const std::string k505 =
    FixedReply("505 HTTP Version not supported",
               " <html><head><title>Ololo</title></head><body>BAD PROTOCOL VERSION</body></html>");
const std::string k503 = FixedReply(
    "503 Service Unavailable",
    " <html><head><title>Ololo</title></head><body>URL which You input is not exist</body></html>");

// Expects the Content-Length of a whole reply to give the number of bytes after its
// blank line, as it is written there.
void ExpectAdvertisedLength(std::string_view reply) {
  const size_t blank = reply.find("\r\n\r\n");
  ASSERT_NE(blank, std::string_view::npos) << reply;
  const std::string_view field = "\r\nContent-Length: ";
  const size_t at = reply.substr(0, blank + 2).find(field);
  ASSERT_NE(at, std::string_view::npos) << reply;
  const size_t value = at + field.size();
  EXPECT_EQ(reply.substr(value, reply.find("\r\n", value) - value),
            std::to_string(reply.size() - blank - 4))
      << reply;
}

// The proxy's own replies, as it defines them and as it sends them: each advertises
// the length of its body, and goes out byte for byte.
TEST(FixedReplies, BodiesHaveTheAdvertisedLengths) {
  struct Case {
    const char* name;
    std::string_view reply;
    std::vector<std::string> options;  // the proxy's, before its port
    std::string request;
  } cases[] = {
      {"405 for a POST", kReply405, {}, "POST http://127.0.0.2/ HTTP/1.0\r\n\r\n"},
      {"505 for HTTP/1.1", kReply505, {}, "GET http://127.0.0.2/ HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"503 for a refused connection", kReply503, {}, "GET http://127.0.0.3/ HTTP/1.0\r\n\r\n"},
      {"503 for an unresolvable host",
       kReply503,
       {},
       "GET http://no-such-host.invalid/ HTTP/1.0\r\n\r\n"},
      {"403 for a client outside --allow",
       kReply403,
       {"--allow", "10.0.0.0/8"},
       "GET http://127.0.0.2/ HTTP/1.0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectAdvertisedLength(c.reply);
    std::vector<std::string> args = c.options;
    args.push_back(std::to_string(kProxyPort));
    auto proxy = ProxyProcess::StartWith(args);
    const std::string sent = Fetch(kProxyPort, c.request);
    ExpectAdvertisedLength(sent);
    EXPECT_EQ(sent, c.reply);
  }
}

struct ReplyCase {
  const char* name;
  std::string request;
  bool shutdown_after;  // the client ends its request by shutting down its side
  const std::string* reply;
  std::string trace;  // the dispatcher's lines for it
  bool resolves;      // whether name resolution or a connection was tried
  std::string error;  // the line standard error gets for it through perror, if any
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class FixedReplyTest : public testing::TestWithParam<ReplyCase> {};

TEST_P(FixedReplyTest, IsRelayedWholeAndNotCached) {
  const ReplyCase& c = GetParam();
  auto proxy = ProxyProcess::Start(kProxyPort);
  for (int round = 1; round <= 2; ++round) {  // never cached: dispatched again
    auto client = ConnectProxy(kProxyPort);
    client->Send(c.request);
    if (c.shutdown_after) client->ShutdownWrite();
    bool reset = true;
    EXPECT_EQ(client->ReadAll(&reset), *c.reply) << "round " << round;
    EXPECT_FALSE(reset);
    EXPECT_FALSE(client->hit_deadline()) << "the connection is closed after the reply";
    EXPECT_TRUE(proxy->out().WaitFor(c.trace, round)) << proxy->out().Text();
    if (!c.error.empty()) {
      EXPECT_TRUE(proxy->err().WaitFor(c.error, round)) << proxy->err().Text();
    }
  }
  const std::string out = proxy->out().Text();
  EXPECT_EQ(out.find("GET(page from cache)"), std::string::npos);
  EXPECT_EQ(out.find("socket complete") != std::string::npos, c.resolves) << out;
}

const ReplyCase kReplyCases[] = {
    {"post", "POST http://127.0.0.2/ HTTP/1.0\r\n\r\n", false, &k405,
     "method = POST\nurl = http://127.0.0.2/\np_version =1.0\nhost = 127.0.0.2\n"
     "NON CACHED: page = http://127.0.0.2/\n",
     false, ""},
    {"lower_case_get", "get http://127.0.0.2/ HTTP/1.0\r\n\r\n", false, &k405, "method = get\n",
     false, ""},
    {"bad_method_and_version", "PUT http://127.0.0.2/ HTTP/1.1\r\n\r\n", false, &k405,
     "method = PUT\n", false, ""},
    {"version_1_1", "GET http://127.0.0.2/ HTTP/1.1\r\nHost: x\r\n\r\n", false, &k505,
     "p_version =1.1\n", false, ""},
    {"refused", "GET http://127.0.0.3/ HTTP/1.0\r\n\r\n", false, &k503,
     "host = 127.0.0.3\nsocket complete: num_descriptor", true, "connect(): Connection refused\n"},
    {"unresolvable", "GET http://no-such-host.invalid/ HTTP/1.0\r\n\r\n", false, &k503,
     "getaddrinfo: ", false, ""},
    {"host_with_port", "GET http://127.0.0.2:80/ HTTP/1.0\r\n\r\n", false, &k503,
     "host = 127.0.0.2:80\ngetaddrinfo: ", false, ""},
    {"empty_request", "", true, &k405,
     "method = (null)\nurl = (null)\np_version =(null)\nhost = (null)\n"
     "NON CACHED: page = (null)\n",
     false, ""},
    {"no_version", "GET http://127.0.0.2/ HTTQ\r\n\r\n", false, &k505, "p_version =(null)\n", false,
     ""},
    {"no_host", "GET /index.html HTTP/1.0\r\n\r\n", false, &k503, "host = (null)\n", false, ""},
    // The host is cut from the URL alone, never from a header line.
    {"host_only_in_a_header", "GET /x HTTP/1.0\r\nReferer: http://127.0.0.2/y\r\n\r\n", false,
     &k503, "url = /x\np_version =1.0\nhost = (null)\n", false, ""},
    {"request_ended_by_shutdown", "POST http://127.0.0.2/ HTTP/1.0\r\n", true, &k405,
     "client request: shutdown\n", false, ""},
};

INSTANTIATE_TEST_SUITE_P(Requests, FixedReplyTest, testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A request whose header block declares a body is complete once the body is in,
// and the reply comes without the client shutting down its side; bytes the client
// sent that the proxy never read (5,000 bare CR LFs end their request with its
// first receive, of at most 4 KiB) do not turn the close into a reset.
TEST(Dispatch, ARequestWithABodyGetsItsReplyWithoutAReset) {
  auto proxy = ProxyProcess::Start(kProxyPort);
  std::string crlfs;
  for (int i = 0; i < 5000; ++i) crlfs += "\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent one after the other
  } cases[] = {
      {"body in one piece",
       {"POST http://127.0.0.2/form HTTP/1.0\r\nContent-Length: 3\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n\r\na=b"}},
      {"body after the header block",
       {"POST http://127.0.0.2/f HTTP/1.0\r\nContent-Length: 5\r\n\r", "\nab", "cde"}},
      {"5000 bare CR LFs", {crlfs}},
  };
  for (const Case& c : cases) {
    auto client = ConnectProxy(kProxyPort);
    for (const std::string& piece : c.pieces) client->Send(piece);
    bool reset = true;
    EXPECT_EQ(client->ReadAll(&reset, 5000ms), k405) << c.name;
    EXPECT_FALSE(reset) << c.name;
    EXPECT_FALSE(client->hit_deadline()) << c.name << ": answered without a shutdown";
  }
}

// A GET's declared body goes to the origin with its request, whether it comes with
// the header block or later, and however its own bytes end: a CR LF CR LF inside it
// does not end the request.
TEST(Dispatch, ABodyDeclaredForAGetReachesTheOrigin) {
  auto proxy = ProxyProcess::Start(kProxyPort);
  struct Case {
    const char* name;
    std::string head;
    std::vector<std::string> later;  // parts sent after a pause each
  } cases[] = {
      {"with the header block", "Content-Length: 10\r\n\r\n0123456789", {}},
      {"after the header block", "Content-Length: 10\r\n\r\n", {"0123456789"}},
      {"a body that ends in a blank line first", "Content-Length: 8\r\n\r\nab\r\n\r\n", {"cd"}},
      {"in pieces", "Content-Length: 6\r\n\r\n", {"ab", "cd", "ef"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head =
        "GET http://127.0.0.2/q" + std::to_string(++n) + " HTTP/1.0\r\n" + c.head;
    std::string request = head;
    for (const std::string& part : c.later) request += part;
    std::string received;
    Event got;
    Origin origin("127.0.0.2", [&](Connection& conn) {
      received = conn.ReadAtLeast(request.size(), 5000ms);
      got.Set();
      conn.Send("HTTP/1.0 404 Not Found\r\n\r\nnone");
    });
    auto client = ConnectProxy(kProxyPort);
    client->Send(head);
    for (const std::string& part : c.later) {
      // Long enough for the proxy to have read what came: the rest must be awaited.
      std::this_thread::sleep_for(200ms);
      client->Send(part);
    }
    EXPECT_EQ(client->ReadAll(nullptr, 5000ms), "HTTP/1.0 404 Not Found\r\n\r\nnone");
    ASSERT_TRUE(got.Wait());
    EXPECT_EQ(received, request);
  }
}

// A request that would not be forwarded gets its fixed reply as soon as its header
// block is in, however large the body it declares: the body is neither waited for
// nor kept, and what the client sends of it is dropped. A POST gets the 405 reply
// for a kept URL too: only a GET is served from the cache.
TEST(Dispatch, ARequestThatIsNotForwardedIsAnsweredBeforeItsBody) {
  auto proxy = ProxyProcess::Start(kProxyPort);
  const std::string page = "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nhere";
  Origin origin("127.0.0.2", Serve(page));
  EXPECT_EQ(Fetch(kProxyPort, Get10(origin.Url("/cached"))), page);
  const std::string body_follows = "Content-Length: 33554432\r\nContent-Type: a/b\r\n\r\n";
  struct Case {
    std::string head;
    const std::string* reply;
  } cases[] = {
      {"POST " + origin.Url("/upload") + " HTTP/1.0\r\n" + body_follows + "first bytes", &k405},
      {"GET " + origin.Url("/v11") + " HTTP/1.1\r\n" + body_follows, &k505},
      {"POST " + origin.Url("/cached") + " HTTP/1.0\r\n" + body_follows, &k405},
  };
  for (const Case& c : cases) {
    auto client = ConnectProxy(kProxyPort);
    client->Send(c.head);
    EXPECT_EQ(client->ReadAtLeast(c.reply->size(), 5000ms), *c.reply) << c.head;
    client->Send(std::string(256 * 1024, 'b'));  // the proxy drops what still comes
    bool reset = false;
    client->ReadAll(&reset);
    EXPECT_FALSE(client->hit_deadline()) << c.head;
  }
  EXPECT_EQ(origin.connections(), 1);
  EXPECT_TRUE(proxy->WaitIdle());
}

// A client that sends its body only after the reply came (the blank line already
// ended its request) may go on sending: the proxy has ended its side and reads and
// drops the body until the client closes, so the client sees no reset.
TEST(Dispatch, ABodyThatFollowsTheReplyIsReadAndDropped) {
  auto proxy = ProxyProcess::Start(kProxyPort);
  auto client = ConnectProxy(kProxyPort);
  client->Send("POST http://127.0.0.2/up HTTP/1.0\r\nContent-Length: 500000\r\n\r\n");
  EXPECT_EQ(client->ReadAtLeast(k405.size()), k405);
  EXPECT_TRUE(client->Send(std::string(500000, 'b'))) << "the proxy still reads";
  client->ShutdownWrite();
  bool reset = true;
  EXPECT_EQ(client->ReadAll(&reset), "");
  EXPECT_FALSE(reset);
  EXPECT_FALSE(client->hit_deadline());
  EXPECT_TRUE(proxy->WaitIdle());
  // A body sent to a closed connection would have drawn a reset.
  EXPECT_EQ(client->PendingError(), 0) << std::strerror(client->PendingError());
}

// What the proxy reads and drops after a reply is bounded: a client that never
// stops sending is cut off.
TEST(Dispatch, ReadingAfterTheReplyIsBounded) {
  auto proxy = ProxyProcess::Start(kProxyPort);
  auto client = ConnectProxy(kProxyPort);
  client->Send("POST http://127.0.0.2/up HTTP/1.0\r\nContent-Length: 100000000\r\n\r\n");
  EXPECT_EQ(client->ReadAtLeast(k405.size()), k405);
  const std::string chunk(64 * 1024, 'b');
  const auto deadline = Clock::now() + kTimeout;
  bool cut_off = false;
  while (!cut_off && Clock::now() < deadline) {
    cut_off = !client->Send(chunk) && !client->hit_deadline();  // a stall is no cut-off
  }
  EXPECT_TRUE(cut_off);
  EXPECT_TRUE(proxy->WaitIdle());
}

}  // namespace
}  // namespace e2e
