// Growth, contents and failure behaviour of the shared byte buffer.
#include "buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "locks.h"
#include "test_support.h"

namespace {

// Checks the invariants that hold whenever the mutex is free.
void ExpectInvariants(const Buffer& b) NO_THREAD_SAFETY_ANALYSIS {
  ASSERT_NE(b.data, nullptr);
  EXPECT_GE(b.used_size, 0);
  EXPECT_LT(b.used_size, b.capacity);
  EXPECT_EQ(b.capacity % 10, 0);
  EXPECT_GE(b.reserved, b.capacity);
  EXPECT_EQ(b.data[b.used_size], 0) << "the zero after the contents";
}

struct GrowthCase {
  const char* name;
  std::vector<int32_t> appends;  // lengths, appended in order to a new buffer
  int32_t capacity;              // expected at the end
};

void PrintTo(const GrowthCase& c, std::ostream* os) { *os << c.name; }

class GrowthTest : public testing::TestWithParam<GrowthCase> {};

TEST_P(GrowthTest, GrowsInStepsOfTenToTheSmallestFit) NO_THREAD_SAFETY_ANALYSIS {
  Buffer b{};
  ASSERT_EQ(init_buffer(&b), 0);
  EXPECT_EQ(b.capacity, 10);
  std::string expected;
  char next = 'a';
  for (int32_t length : GetParam().appends) {
    std::string bytes(static_cast<size_t>(length), '\0');
    for (char& c : bytes) c = next = next == 'z' ? '\0' : static_cast<char>(next + 1);
    ASSERT_EQ(add_to_buffer(&b, bytes.data(), length), 0);
    expected += bytes;
    ExpectInvariants(b);
  }
  EXPECT_EQ(b.capacity, GetParam().capacity);
  EXPECT_EQ(std::string(b.data, static_cast<size_t>(b.used_size)), expected);
  clear_buffer(&b);
}

// The same bytes received straight into the storage past the contents, then made
// contents, grow the buffer the same way, append by append.
TEST_P(GrowthTest, BytesReceivedIntoTheTailGrowTheSameWay) NO_THREAD_SAFETY_ANALYSIS {
  Buffer b{};
  ASSERT_EQ(init_buffer(&b), 0);
  std::string expected;
  for (int32_t length : GetParam().appends) {
    const std::string part(static_cast<size_t>(length), static_cast<char>('a' + expected.size()));
    char* tail = buffer_tail(&b, length, -1);
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(tail, b.data + b.used_size);
    std::memcpy(tail, part.data(), part.size());
    {
      MutexLock lock(&b.mutex);
      commit_to_buffer(&b, length);
    }
    expected += part;
    ExpectInvariants(b);
  }
  EXPECT_EQ(b.capacity, GetParam().capacity);
  EXPECT_EQ(std::string(b.data, static_cast<size_t>(b.used_size)), expected);
  clear_buffer(&b);
}

INSTANTIATE_TEST_SUITE_P(Appends, GrowthTest,
                         testing::Values(GrowthCase{"nothing", {}, 10},
                                         GrowthCase{"zero bytes", {0}, 10},
                                         GrowthCase{"nine", {9}, 10}, GrowthCase{"ten", {10}, 20},
                                         GrowthCase{"twenty_five", {25}, 30},
                                         GrowthCase{"nine_then_one", {9, 1}, 20},
                                         GrowthCase{"ten_then_128", {10, 128}, 140},
                                         GrowthCase{"many_stretches", {128, 128, 128, 3, 128}, 520},
                                         GrowthCase{"zero_bytes_inside", {30, 0, 30}, 70}));

TEST(Buffer, NewBufferReadsAsTheEmptyText) NO_THREAD_SAFETY_ANALYSIS {
  Buffer b{};
  ASSERT_EQ(init_buffer(&b), 0);
  EXPECT_EQ(b.used_size, 0);
  EXPECT_STREQ(b.data, "");
  clear_buffer(&b);
}

TEST(Buffer, ContentsWithZeroBytesKeepTheirLength) NO_THREAD_SAFETY_ANALYSIS {
  Buffer b{};
  ASSERT_EQ(init_buffer(&b), 0);
  const char bytes[] = {'a', '\0', 'b', '\0', '\0', 'c'};
  ASSERT_EQ(add_to_buffer(&b, bytes, sizeof bytes), 0);
  EXPECT_EQ(b.used_size, 6);
  EXPECT_EQ(std::string(b.data, 6), std::string(bytes, 6));
  clear_buffer(&b);
}

TEST(Buffer, FailedResizeLeavesTheBufferExactlyAsItWas) NO_THREAD_SAFETY_ANALYSIS {
  Buffer b{};
  ASSERT_EQ(init_buffer(&b), 0);
  ASSERT_EQ(add_to_buffer(&b, "123456789", 9), 0);
  char* const data = b.data;
  {
    AllocFailure failure(AllocKind::kRealloc);
    EXPECT_EQ(add_to_buffer(&b, "abc", 3), -1);
    EXPECT_EQ(failure.failed(), 1);
  }
  EXPECT_EQ(b.data, data);
  EXPECT_EQ(b.used_size, 9);
  EXPECT_EQ(b.capacity, 10);
  EXPECT_STREQ(b.data, "123456789");
  ExpectInvariants(b);
  // An append that needs no growth still works, and so does growth afterwards.
  EXPECT_EQ(add_to_buffer(&b, "", 0), 0);
  EXPECT_EQ(add_to_buffer(&b, "abc", 3), 0);
  EXPECT_STREQ(b.data, "123456789abc");
  clear_buffer(&b);
}

// A known final size up to the whole-reservation bound is reserved whole at the
// first growth, and the storage never moves again however the bytes come: its
// readers may read it without the mutex. Address space for the whole that cannot be
// had makes the storage grow with the bytes instead (one receive's room, not the
// declared size), and the buffer is not fixed then.
TEST(Buffer, AKnownSizeIsReservedWholeAndTheStorageNeverMovesAgain) NO_THREAD_SAFETY_ANALYSIS {
  constexpr int32_t kRoom = 64 * 1024;
  const int64_t size = 200000;
  const auto fill = [&](Buffer* b) {
    while (b->used_size < size) {
      const int32_t room = static_cast<int32_t>(std::min<int64_t>(kRoom, size - b->used_size));
      char* tail = buffer_tail(b, room, size);
      ASSERT_NE(tail, nullptr);
      std::memset(tail, 'r', static_cast<size_t>(room));
      MutexLock lock(&b->mutex);
      commit_to_buffer(b, room);
    }
  };
  Buffer b{};
  ASSERT_EQ(init_buffer(&b), 0);
  ASSERT_EQ(add_to_buffer(&b, std::string(1024, 'h').data(), 1024), 0);
  EXPECT_FALSE(b.fixed) << "the size is not known to an append";
  ASSERT_NE(buffer_tail(&b, kRoom, size), nullptr);
  EXPECT_TRUE(b.fixed);
  EXPECT_GE(b.reserved, size + 1);
  EXPECT_LE(b.reserved, size + 10) << "no storage past what the final size needs";
  const char* storage = b.data;
  fill(&b);
  EXPECT_EQ(b.data, storage);
  EXPECT_EQ(b.used_size, size);
  ExpectInvariants(b);
  EXPECT_EQ(add_to_buffer(&b, std::string(100, 'x').data(), 100), -1)
      << "fixed storage does not grow";
  EXPECT_EQ(b.data, storage);
  clear_buffer(&b);

  Buffer grown{};
  ASSERT_EQ(init_buffer(&grown), 0);
  ASSERT_EQ(add_to_buffer(&grown, std::string(1024, 'h').data(), 1024), 0);
  {
    AllocFailure failure(AllocKind::kRealloc);  // the whole
    ASSERT_NE(buffer_tail(&grown, kRoom, size), nullptr);
  }
  EXPECT_FALSE(grown.fixed);
  EXPECT_LT(grown.reserved, 1024 + 2 * kRoom);
  {
    AllocFailure failure(AllocKind::kRealloc, 2);
    EXPECT_EQ(buffer_tail(&grown, 2 * kRoom, size), nullptr);
  }
  EXPECT_EQ(grown.used_size, 1024);
  ExpectInvariants(grown);
  fill(&grown);
  EXPECT_LE(grown.reserved, size + 10);
  ExpectInvariants(grown);
  clear_buffer(&grown);
}

// A known size past the whole-reservation bound grows with the bytes that come, an
// eighth ahead: a response that declares 100 MiB and sends 1 KiB holds little more
// than 1 KiB and the room of one receive, in address space too.
TEST(Buffer, ALargeKnownSizeGrowsWithTheBytes) NO_THREAD_SAFETY_ANALYSIS {
  constexpr int32_t kRoom = 64 * 1024;
  Buffer b{};
  ASSERT_EQ(init_buffer(&b), 0);
  ASSERT_EQ(add_to_buffer(&b, std::string(1024, 'h').data(), 1024), 0);
  ASSERT_NE(buffer_tail(&b, kRoom, int64_t{kBufferWholeReservation} + 1), nullptr);
  EXPECT_FALSE(b.fixed);
  EXPECT_LT(b.reserved, 1024 + 2 * kRoom);
  ExpectInvariants(b);
  clear_buffer(&b);
}

// A declared size past what any buffer can hold, up to the largest 64-bit number,
// reserves as if no size were known: an eighth ahead, with no overflow.
TEST(Buffer, ASizeNoBufferCanHoldGrowsTheTailAsAnUnknownOne) NO_THREAD_SAFETY_ANALYSIS {
  constexpr int32_t kRoom = 64 * 1024;
  for (const int64_t size : {int64_t{INT64_MAX}, int64_t{INT64_MAX - 1}, int64_t{1} << 31}) {
    Buffer known{}, unknown{};
    ASSERT_EQ(init_buffer(&known), 0);
    ASSERT_EQ(init_buffer(&unknown), 0);
    for (int i = 0; i < 40; ++i) {
      ASSERT_NE(buffer_tail(&known, kRoom, size), nullptr);
      ASSERT_NE(buffer_tail(&unknown, kRoom, -1), nullptr);
      MutexLock lock_known(&known.mutex);
      MutexLock lock_unknown(&unknown.mutex);
      commit_to_buffer(&known, kRoom);
      commit_to_buffer(&unknown, kRoom);
    }
    EXPECT_EQ(known.reserved, unknown.reserved) << size;
    EXPECT_GT(known.reserved, known.used_size + kRoom) << "reserved ahead";
    ExpectInvariants(known);
    clear_buffer(&known);
    clear_buffer(&unknown);
  }
}

TEST(Buffer, FailedInitReportsAndTheFirstAppendObtainsStorage) NO_THREAD_SAFETY_ANALYSIS {
  Buffer b{};
  std::string out;
  {
    StdoutCapture capture;
    AllocFailure failure(AllocKind::kCalloc);
    EXPECT_EQ(init_buffer(&b), -1);
    out = capture.Take();
  }
  EXPECT_EQ(out, "memory is finish\n");
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.used_size, 0);
  EXPECT_EQ(b.capacity, 0);
  ASSERT_EQ(add_to_buffer(&b, "123456789", 9), 0);
  EXPECT_EQ(b.capacity, 10);
  EXPECT_STREQ(b.data, "123456789");
  ExpectInvariants(b);
  clear_buffer(&b);
  clear_buffer(nullptr);  // given none: nothing happens
}

TEST(Buffer, GrowthPastTheLargestSignedSizeFailsWithoutTouchingTheBuffer)
NO_THREAD_SAFETY_ANALYSIS {
  // A pretend buffer near the limit: the size check comes before any allocation.
  char storage[16] = "contents";
  Buffer b{};
  ASSERT_EQ(init_buffer(&b), 0);
  char* const own = b.data;
  b.data = storage;
  b.capacity = 2147483640;
  b.used_size = 2147483630;
  EXPECT_EQ(add_to_buffer(&b, "0123456789abcdefghij", 20), -1);
  EXPECT_EQ(b.data, storage);
  EXPECT_EQ(b.capacity, 2147483640);
  EXPECT_EQ(b.used_size, 2147483630);
  EXPECT_EQ(add_to_buffer(&b, "x", -1), -1);
  b.data = own;
  clear_buffer(&b);
}

}  // namespace
