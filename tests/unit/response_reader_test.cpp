// The reading of an origin's response as it arrives: when its status code can be
// read, the interim responses dropped before it, what its header blocks say, and
// how its close ends it.
#include "response_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "http_parser.h"

namespace {

using namespace std::string_literals;  // texts with zero bytes in them

// A status line and the offset of the byte that ends its number: the code is
// readable from the first size-byte prefix past it on.
struct CodeCase {
  std::string text;
  size_t ends;
  int32_t code;
};

const CodeCase kCodeCases[] = {
    {"HTTP/1.0 200 OK\r\n\r\n", 12, 200},
    {"HTTP/1.1 404\r\nServer: x\r\n\r\n", 12, 404},
    {"HTTP/1.0 \t\r\n-17;", 15, -17},  // blanks, then a sign
    {"HTTP/1.0 +200 x", 13, 200},
    {"HTTP/1.0 +-1", 10, 0},                   // a second sign ends it
    {"HTTP/1.0 abc", 9, 0},                    // no digit
    {"HTTP/1.0  200 OK", 9, 0},                // an empty token
    {"HTTP/1.0 2147483648 x", 19, INT32_MAX},  // waits for the end, saturated
    {"HTTP/1.0 -2147483649 x", 20, INT32_MIN},
    {"HTTP/1.0 4294967496\r\n", 19, INT32_MAX},  // never wraps to 200
    {"HTTP/1.0 101\0 more"s, 12, 101},           // a zero byte ends the text
    {"HTTP/1.0 \0"s, 9, 0},
};

// Fed one more byte on each call, and in two stretches split at every offset, the
// code becomes readable only once the byte after its number has come, and then
// reads what the whole-text reader reads.
TEST(CodeReadable, OnlyOnceTheByteAfterTheNumberHasComeThenRight) {
  for (const CodeCase& c : kCodeCases) {
    const int32_t n = static_cast<int32_t>(c.text.size());
    EXPECT_EQ(http_parser_get_response_code(c.text.c_str()), c.code) << c.text;
    CodeScan grown;
    for (int32_t size = 0; size <= n; ++size) {
      EXPECT_EQ(code_readable(c.text.data(), size, &grown), static_cast<size_t>(size) > c.ends)
          << c.text << " at " << size;
    }
    EXPECT_EQ(scanned_code(grown), c.code) << c.text;
    for (int32_t split = 0; split <= n; ++split) {
      CodeScan scan;
      (void)code_readable(c.text.data(), split, &scan);
      ASSERT_TRUE(code_readable(c.text.data(), n, &scan)) << c.text << " split at " << split;
      EXPECT_EQ(scanned_code(scan), c.code) << c.text << " split at " << split;
      EXPECT_TRUE(code_readable(c.text.data(), n, &scan)) << "stays readable";
      EXPECT_FALSE(scan.never());
    }
  }
}

// A zero byte before the first blank: no code is ever read, whatever follows.
TEST(CodeReadable, NeverWhenAZeroByteComesBeforeTheFirstBlank) {
  for (const std::string& text : {"HTTP/1.0\0 200 OK\r\n\r\n"s, "\0 200 "s, "\0"s}) {
    CodeScan scan;
    const int32_t zero = static_cast<int32_t>(text.find('\0'));
    EXPECT_FALSE(code_readable(text.data(), zero, &scan));
    EXPECT_FALSE(scan.never()) << "not before the zero byte has come";
    EXPECT_FALSE(code_readable(text.data(), static_cast<int32_t>(text.size()), &scan));
    EXPECT_TRUE(scan.never());
    EXPECT_EQ(scanned_code(scan), -1);
  }
  CodeScan scan;
  EXPECT_FALSE(code_readable("HTTP/1.0", 8, &scan));  // no blank yet: maybe later
  EXPECT_FALSE(scan.never());
}

// A header block's code is read within its bounds, as the whole-text reader reads
// the block alone, wherever in the block the code lies, and with no allocation.
TEST(BlockCode, ReadsWithinTheBlockAsTheWholeTextReaderReadsIt) {
  const std::string long_blanks = "HTTP/1.0 " + std::string(300, '\t') + "404 x\r\n\r\n";
  const std::string space_on_a_later_line = "X\n" + std::string(300, 'a') + " 204 x\r\n\r\n";
  const std::string long_digits = "HTTP/1.0 " + std::string(400, '9') + "\r\n\r\n";
  struct Case {
    std::string bytes;
    int32_t size;  // of the block: the bytes after it are not its
    int32_t code;
  } cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\n", 19, 200},
      {"HTTP/1.0 200", 11, 20},  // the next byte is past the block
      {"HTTP/1.0 200", 9, 0},
      {"HTTP/1.0 200", 8, -1},
      {"HTTP/1.0\0 200"s, 13, -1},
      {long_blanks, static_cast<int32_t>(long_blanks.size()), 404},
      {space_on_a_later_line, static_cast<int32_t>(space_on_a_later_line.size()), 204},
      {long_digits, static_cast<int32_t>(long_digits.size()), INT32_MAX},
  };
  for (const Case& c : cases) {
    int32_t code;
    int failed;
    {
      AllocFailure no_memory(AllocKind::kMalloc, 1000);
      code = block_code(c.bytes.data(), c.size);
      failed = no_memory.failed();
    }
    EXPECT_EQ(code, c.code) << c.bytes;
    EXPECT_EQ(failed, 0) << "no allocation: " << c.bytes;
    const std::string alone = c.bytes.substr(0, static_cast<size_t>(c.size));
    EXPECT_EQ(code, http_parser_get_response_code(alone.c_str())) << c.bytes;
  }
}

// What drop_interim came to for a text fed into an area of capacity bytes, stretch
// bytes at a time, the bytes that remain moved to the area's start after each pass
// as the fetch moves them; final_at counts from the text's start.
struct Dropped {
  Interim outcome;
  size_t final_at;
  ResponseReading reading;
};

Dropped DropFedBy(const std::string& text, size_t stretch, int32_t capacity) {
  std::vector<char> area(static_cast<size_t>(capacity));
  ResponseReading reading;
  int32_t held = 0;
  int32_t from = 0;
  size_t fed = 0;
  size_t moved = 0;  // bytes of the text dropped and moved out of the area
  for (;;) {
    if (from > 0) {
      std::memmove(area.data(), area.data() + from, static_cast<size_t>(held - from));
      held -= from;
      moved += static_cast<size_t>(from);
      from = 0;
    }
    const size_t room =
        std::min({static_cast<size_t>(capacity - held), stretch, text.size() - fed});
    if (room == 0) return {Interim::kMore, moved, reading};  // all the text came
    std::memcpy(area.data() + held, text.data() + fed, room);
    held += static_cast<int32_t>(room);
    fed += room;
    const Interim outcome = drop_interim(area.data(), held, capacity, &from, &reading);
    if (outcome != Interim::kMore) return {outcome, moved + static_cast<size_t>(from), reading};
  }
}

constexpr int32_t kArea = 256 * 1024;
const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";  // 25 bytes

TEST(DropInterim, InterimResponsesAreDroppedAndTheFinalOneBeginsAtItsFirstByte) {
  struct Case {
    const char* what;
    std::string interim;  // the bytes dropped before the final response (or before kMore)
    std::string rest;
    int32_t capacity;
    Interim outcome;
  } cases[] = {
      {"no interim", "", "HTTP/1.0 200 OK\r\n\r\nhi", kArea, Interim::kFinal},
      {"1xx then final", kContinue, "HTTP/1.1 200 OK\r\n\r\nhi", kArea, Interim::kFinal},
      {"several 1xx",
       kContinue + "HTTP/1.1 102 Processing\r\nA: b\r\n\r\n" +
           "HTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n\r\n", kArea, Interim::kFinal},
      {"bare LF 1xx", "HTTP/1.1 100 Continue\n\n", "HTTP/1.0 200 OK\n\nhi", kArea, Interim::kFinal},
      {"199 is interim, 1000 is not", "HTTP/1.1 199 x\r\n\r\n", "HTTP/1.1 1000 x\r\n\r\n", kArea,
       Interim::kFinal},
      {"-100 is final", "", "HTTP/1.1 -100 x\r\n\r\n", kArea, Interim::kFinal},
      {"1xx not ended yet", "", "HTTP/1.1 100 Continue\r\nA: b\r\n", kArea, Interim::kMore},
      {"final code not ended yet", kContinue, "HTTP/1.1 200", kArea, Interim::kMore},
      {"final code that could grow", kContinue, "HTTP/1.1 20", kArea, Interim::kMore},
      {"1xx longer than the area", "",
       "HTTP/1.1 100 Continue\r\nX: " + std::string(100, 'a') + "\r\n\r\n", 64, Interim::kTooMuch},
      {"1xx after a 1xx, longer than the area", kContinue,
       "HTTP/1.1 100 Continue\r\nX: " + std::string(100, 'a') + "\r\n\r\n", 64, Interim::kTooMuch},
      {"code not ended within the area", "", "HTTP/1.0 " + std::string(20, '\t') + "100 x\r\n\r\n",
       16, Interim::kFinal},
      {"never a code", "", "HTTP/1.0\0 100 Continue\r\n\r\n"s, kArea, Interim::kFinal},
      {"1xx then never a code", kContinue, "X\0 100 Continue\r\n\r\n"s, kArea, Interim::kFinal},
  };
  for (const Case& c : cases) {
    const std::string text = c.interim + c.rest;
    for (size_t stretch : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, text.size()}) {
      const Dropped got = DropFedBy(text, stretch, c.capacity);
      EXPECT_EQ(got.outcome, c.outcome) << c.what << " by " << stretch;
      if (c.outcome == Interim::kTooMuch) continue;
      EXPECT_EQ(got.final_at, c.interim.size()) << c.what << " by " << stretch;
      EXPECT_EQ(static_cast<size_t>(got.reading.interim_bytes), c.interim.size()) << c.what;
    }
  }
}

// At most kMostInterimBytes of interim responses are dropped: one byte more and the
// fetch gives up on the final response.
TEST(DropInterim, GivesUpPastTheMostInterimBytes) {
  std::string one = "HTTP/1.1 100 Continue\r\nX: \r\n\r\n";
  one.insert(26, 1024 - one.size(), 'a');  // padded to 1 KiB
  ASSERT_EQ(one.size(), 1024u);
  std::string at_limit;
  for (int i = 0; i < kMostInterimBytes / 1024; ++i) at_limit += one;
  const std::string final_one = "HTTP/1.1 200 OK\r\n\r\n";
  for (size_t stretch : {size_t{4096}, size_t{kArea}}) {
    const Dropped kept = DropFedBy(at_limit + final_one, stretch, kArea);
    EXPECT_EQ(kept.outcome, Interim::kFinal) << stretch;
    EXPECT_EQ(kept.final_at, at_limit.size());
    EXPECT_EQ(DropFedBy(at_limit + "HTTP/1.1 100 x\n\n" + final_one, stretch, kArea).outcome,
              Interim::kTooMuch)
        << stretch;
  }
}

// The final response's text read as the fetch reads it: the header blocks that
// end, interim ones included, are read as they end.
struct Read {
  std::vector<BlockSays> said;
  ResponseReading reading;
};

constexpr int64_t kNow = 1420070400;  // Thu, 01 Jan 2015 00:00:00 GMT

Read ReadResponse(const std::string& text, const std::string& request = "GET / HTTP/1.0\r\n\r\n") {
  Read read;
  int32_t looked = 0;
  const int32_t size = static_cast<int32_t>(text.size());
  while (!read.reading.head_done && looked < size) {
    const int32_t part =
        feed_response_header_end(&read.reading.head, text.data() + looked, size - looked);
    if (part < 0) break;
    looked += part;
    read.said.push_back(read_header_block(&read.reading, text.data(), request, kNow));
  }
  return read;
}

TEST(ReadHeaderBlock, TellsWhereTheResponseEndsAndWhatItSays) {
  const BlockSays kInterim = BlockSays::kInterim, kFinal = BlockSays::kFinal,
                  kBad = BlockSays::kBadLength;
  constexpr int64_t kAll = -3;  // the response ends where the text does
  struct Case {
    std::string text;
    std::vector<BlockSays> said;
    int64_t size;
    bool keep_alive;
  } cases[] = {
      {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", {kFinal}, kAll, false},
      {"HTTP/1.0 404 Not Found\nContent-Length: 0\n\n", {kFinal}, kAll, false},
      {"HTTP/1.0 200 OK\r\n\r\nuntil the close", {kFinal}, -1, false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 5x\r\n\r\nhello", {kBad}, -1, false},
      {"HTTP/1.0 500 x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", {kBad}, -1, false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\n",
       {kFinal},
       INT64_MAX,
       false},
      {"HTTP/1.0 204 No Content\r\nContent-Length: 10\r\n\r\n", {kFinal}, kAll, false},
      {"HTTP/1.0 304 Not Modified\r\nContent-Length: x\r\n\r\n", {kFinal}, kAll, false},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi",
       {kInterim, kFinal},
       kAll,
       false},
      {"HTTP/1.1 101 x\n\nHTTP/1.1 103 y\n\nHTTP/1.0 304 z\n\n",
       {kInterim, kInterim, kFinal},
       kAll,
       false},
      {"HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n",
       {kFinal},
       kAll,
       true},
      {"HTTP/1.1 204 x\r\nConnection: close\r\n\r\n", {kFinal}, kAll, false},
      {"HTTP/1.1 100 x\r\nConnection: keep-alive\r\n\r\nHTTP/1.1 204 x\r\n\r\n",
       {kInterim, kFinal},
       kAll,
       false},
  };
  for (const Case& c : cases) {
    const Read read = ReadResponse(c.text);
    EXPECT_EQ(read.said, c.said) << c.text;
    EXPECT_TRUE(read.reading.head_done) << c.text;
    const int64_t all = static_cast<int64_t>(c.text.size());
    EXPECT_EQ(read.reading.size, c.size == kAll ? all : c.size) << c.text;
    EXPECT_EQ(read.reading.keep_alive, c.keep_alive) << c.text;
    // The final block, the last one read, begins where the one before it ended.
    EXPECT_EQ(static_cast<size_t>(read.reading.block), c.text.rfind("HTTP/")) << c.text;
  }
}

// Only a 200 is judged, on its own block, with the request given and the time
// passed in; a length that nobody can read makes it not kept, with no reason (the
// caller says it).
TEST(ReadHeaderBlock, JudgesA200OnItsFinalBlock) {
  const std::string request = "GET http://h/ HTTP/1.0\r\n\r\n";
  const std::string authorized = "GET http://h/ HTTP/1.0\r\nAuthorization: x\r\n\r\n";
  struct Case {
    std::string text;
    std::string request;
    bool keep;
    int64_t lifetime;
    const char* reason;
  } cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\n", request, true, kForever, nullptr},
      // Expires a minute after the time passed in: not the clock's time.
      {"HTTP/1.0 200 OK\r\nExpires: Thu, 01 Jan 2015 00:01:00 GMT\r\n\r\n", request, true, 60,
       nullptr},
      {"HTTP/1.0 200 OK\r\nCache-Control: no-store\r\n\r\n", request, false, 0,
       "Cache-Control: no-store"},
      {"HTTP/1.0 200 OK\r\n\r\n", authorized, false, 0, "Authorization"},
      // The 1xx's own fields are not the final response's.
      {"HTTP/1.1 100 x\r\nCache-Control: no-store\r\n\r\nHTTP/1.0 200 OK\r\n\r\n", request, true,
       kForever, nullptr},
      {"HTTP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n", request, false, 0, nullptr},
      // Not a 200: not judged at all.
      {"HTTP/1.0 203 x\r\n\r\n", request, false, 0, nullptr},
  };
  for (const Case& c : cases) {
    const Verdict keep = ReadResponse(c.text, c.request).reading.keep;
    EXPECT_EQ(keep.keep, c.keep) << c.text;
    EXPECT_EQ(keep.lifetime_seconds, c.lifetime) << c.text;
    EXPECT_STREQ(keep.reason, c.reason) << c.text;
  }
}

TEST(JudgeClose, WholeOnlyWhenNothingCameOrNoLengthWasGiven) {
  struct Case {
    const char* what;
    std::string text;
    CloseSays says;
  } cases[] = {
      {"nothing came", "", CloseSays::kWhole},
      {"cut inside the status line", "HTTP/1.0 20", CloseSays::kCut},
      {"cut inside a header block", "HTTP/1.0 200 OK\r\nA: b\r\n", CloseSays::kCut},
      {"cut after a 1xx", "HTTP/1.1 100 x\r\n\r\nHTTP/1.0 200 OK\r\n", CloseSays::kCut},
      {"short of the declared length", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nhello",
       CloseSays::kCut},
      {"the declared length", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       CloseSays::kWhole},
      {"no length", "HTTP/1.0 200 OK\r\n\r\nwhatever came", CloseSays::kWhole},
      {"no length, no body", "HTTP/1.0 200 OK\r\n\r\n", CloseSays::kWhole},
      {"a length nobody can read", "HTTP/1.0 200 OK\r\nContent-Length: x\r\n\r\nab",
       CloseSays::kWhole},
  };
  for (const Case& c : cases) {
    const Read read = ReadResponse(c.text);
    EXPECT_EQ(judge_close(read.reading, static_cast<int64_t>(c.text.size())), c.says) << c.what;
  }
}

}  // namespace
