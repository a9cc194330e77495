// Where a message's header block ends, fed in stretches, and the body length its
// Content-Length headers declare.
#include "framing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Feeds text in stretches of the given size; gives the header block's end and
// checks that the call that found it gave the right share of its stretch.
using Feed = int32_t (*)(HeaderEnd*, const char*, int32_t);

int32_t EndWhenFedBy(const std::string& text, size_t stretch, Feed feed = feed_header_end) {
  HeaderEnd head;
  for (size_t at = 0; at < text.size(); at += stretch) {
    const int32_t size = static_cast<int32_t>(std::min(stretch, text.size() - at));
    const int32_t part = feed(&head, text.data() + at, size);
    if (part >= 0) {
      EXPECT_EQ(static_cast<int32_t>(at) + part, head.end) << text;
      EXPECT_EQ(feed(&head, "\r\n\r\n", 4), -1) << "found once only";
      return head.end;
    }
  }
  EXPECT_EQ(head.end, -1);
  return -1;
}

TEST(HeaderEnd, IsFoundAtTheFirstBlankLineHoweverTheBytesAreSplit) {
  struct Case {
    std::string text;
    int32_t end;
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\nbody", 18},
      {"\r\n\r\n", 4},
      {"\r\r\n\r\n", 5},        // a stray CR before the terminator
      {"a\r\n\r\r\n\r\nb", 8},  // a match broken by a CR starts again at it
      {"a\r\n\n\r\n\r\n", 8},   // a bare LF breaks the match
      {"a\n\n\r\n", -1},        // bare LF LF is not the terminator
      {"a\r\n\r", -1},
      {"", -1},
      {std::string("a\0b\r\n\r\n", 7), 7},  // zero bytes are just bytes
  };
  for (const Case& c : cases) {
    for (size_t stretch : {1u, 2u, 3u, 5u, 20u, 128u}) {
      EXPECT_EQ(EndWhenFedBy(c.text, stretch), c.end) << c.text << " by " << stretch;
    }
  }
}

// A response's lines may end in a bare LF: the block ends at its first empty line,
// however its lines end, and never at a CR LF CR LF that comes later (in the body).
TEST(HeaderEnd, OfAResponseIsItsFirstEmptyLineWhateverItsLineEnds) {
  struct Case {
    std::string text;
    int32_t end;
  } cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\nbody", 19},
      {"HTTP/1.0 200 OK\nA: b\n\nhello\n", 22},
      {"HTTP/1.0 200 OK\nContent-Length: 10\n\n\r\n\r\n0123456789", 36},
      {"HTTP/1.0 200 OK\n\r\nbody", 18},  // LF CR LF
      {"HTTP/1.0 200 OK\r\n\nbody", 18},  // CR LF LF
      {"HTTP/1.0 200 OK\n\r\r\n\n", 20},  // "\r\r" is no empty line
      {"\n\n", 2},
      {"HTTP/1.0 200 OK\r\nA: b\r\r\n", -1},
      {"HTTP/1.0 200 OK\n\r", -1},
      {std::string("a\0\n\0\n\n", 6), 6},  // zero bytes are just bytes
  };
  for (const Case& c : cases) {
    for (size_t stretch : {1u, 2u, 3u, 5u, 20u, 128u}) {
      EXPECT_EQ(EndWhenFedBy(c.text, stretch, feed_response_header_end), c.end)
          << c.text << " by " << stretch;
    }
  }
}

TEST(ContentLength, OneValidValueNoneOrInvalid) {
  constexpr int64_t kNone = kNoLength;
  constexpr int64_t kBad = kInvalidLength;
  struct Case {
    std::string head;
    int64_t length;
  } cases[] = {
      {"HTTP/1.0 200 OK\r\nContent-Length: 42\r\n\r\n", 42},
      {"HTTP/1.0 200 OK\r\ncontent-LENGTH:7\r\n\r\n", 7},
      {"HTTP/1.0 200 OK\r\nContent-Length: \t0 \t\r\n\r\n", 0},
      {"HTTP/1.0 200 OK\nContent-Length: 5\n\r\n\r\n", 5},  // bare LF line ends
      {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\nX: y\r\ncontent-length: 5\r\n\r\n", 5},
      {"HTTP/1.0 200 OK\r\nContent-Length: 5, 5\r\n\r\n", 5},  // one value, repeated
      {"HTTP/1.0 200 OK\r\nContent-Length: 5,5 ,5\r\n\r\n", 5},
      {"HTTP/1.0 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\n", INT64_MAX},
      {"HTTP/1.0 200 OK\r\nContent-Length: 123456789012345678\r\n\r\n", 123456789012345678},
      {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", kBad},
      {"HTTP/1.0 200 OK\r\nContent-Length: 6\r\nContent-Length: 5\r\n\r\n", kBad},
      {"HTTP/1.0 200 OK\r\nContent-Length: 5, 6\r\n\r\n", kBad},
      {"HTTP/1.0 200 OK\r\nContent-Length: 5,\r\n\r\n", kBad},
      {"HTTP/1.0 200 OK\r\nContent-Length: +5\r\n\r\n", kBad},
      {"HTTP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n", kBad},
      {"HTTP/1.0 200 OK\r\nContent-Length: 12a\r\n\r\n", kBad},
      {"HTTP/1.0 200 OK\r\nContent-Length:\r\n\r\n", kBad},
      {"HTTP/1.0 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n", kBad},
      {"HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", kBad},
      {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n 6\r\n\r\n", kBad},  // folded on
      {"HTTP/1.0 200 OK\r\nContent-Length : 5\r\n\r\n", kBad},       // a blank before the colon
      {"HTTP/1.0 200 OK\r\nContent-Length\t: 5\r\nContent-Length: 5\r\n\r\n", kBad},
      {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", kNone},
      {"HTTP/1.0 200 OK\r\nX-Content-Length: 5\r\n\r\n", kNone},
      {"HTTP/1.0 200 OK\r\n\r\n", kNone},
      {"Content-Length: 5\r\n\r\n", kNone},  // the start line takes no part
      {"POST http://h/ HTTP/1.0\r\nContent-Length: 3\r\n\r\n", 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(declared_content_length(c.head.data(), static_cast<int32_t>(c.head.size())), c.length)
        << c.head;
  }
}

TEST(ContentLength, OnlyTheHeaderBlockCounts) {
  const std::string text = "HTTP/1.0 200 OK\r\n\r\nContent-Length: 5\r\n\r\n";
  EXPECT_EQ(declared_content_length(text.data(), static_cast<int32_t>(text.size())), kNoLength);
}

TEST(KeepAlive, IsTheConnectionOptionOfTheHeaderBlock) {
  struct Case {
    std::string head;
    bool keep_alive;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n", true},
      {"HTTP/1.0 200 OK\r\nconnection:Keep-Alive\r\n\r\n", true},
      {"HTTP/1.0 200 OK\r\nConnection: TE, keep-alive \r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nKeep-Alive: timeout=5\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nX-Connection: keep-alive\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nConnection: keep-alive-ish\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\n\r\nConnection: keep-alive\r\n\r\n", false},  // the body's
      {"Connection: keep-alive\r\n\r\n", false},  // the start line takes no part
  };
  for (const Case& c : cases) {
    EXPECT_EQ(declares_keep_alive(c.head.data(), static_cast<int32_t>(c.head.size())), c.keep_alive)
        << c.head;
  }
}

TEST(StatusCarriesBody, AllButInformationalNoContentAndNotModified) {
  for (int32_t code : {100, 101, 199, 204, 304}) EXPECT_FALSE(status_carries_body(code)) << code;
  for (int32_t code : {-1, 0, 2, 99, 200, 203, 205, 301, 404, 500}) {
    EXPECT_TRUE(status_carries_body(code)) << code;
  }
}

}  // namespace
