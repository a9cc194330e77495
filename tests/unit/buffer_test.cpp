// Growth, contents and failure behaviour of the shared byte buffer.
#include "buffer.h"

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <algorithm>
#include <climits>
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

// The same appends as runs stored in one hold of the mutex grow the buffer the same
// way, run by run.
TEST_P(GrowthTest, RunsStoredInOneHoldGrowTheSameWay) NO_THREAD_SAFETY_ANALYSIS {
  Buffer b{};
  ASSERT_EQ(init_buffer(&b), 0);
  std::vector<std::string> parts;
  std::vector<iovec> runs;
  for (int32_t length : GetParam().appends) {
    parts.emplace_back(static_cast<size_t>(length), static_cast<char>('a' + parts.size()));
  }
  for (std::string& part : parts) runs.push_back(iovec{part.data(), part.size()});
  std::string expected;
  for (const std::string& part : parts) expected += part;
  {
    MutexLock lock(&b.mutex);
    ASSERT_EQ(add_runs_to_buffer(&b, runs.data(), static_cast<int>(runs.size())), 0);
  }
  ExpectInvariants(b);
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

// When one run cannot be stored, the runs before it stay and no later one is stored.
TEST(Buffer, AFailedRunKeepsTheRunsBeforeIt) NO_THREAD_SAFETY_ANALYSIS {
  Buffer b{};
  ASSERT_EQ(init_buffer(&b), 0);
  char first[] = "12345", second[] = "abcdefghij", third[] = "x";
  const iovec runs[] = {{first, 5}, {second, 10}, {third, 1}};
  {
    AllocFailure failure(AllocKind::kRealloc);  // the second run needs more storage
    MutexLock lock(&b.mutex);
    EXPECT_EQ(add_runs_to_buffer(&b, runs, 3), -1);
    EXPECT_EQ(failure.failed(), 1);
  }
  EXPECT_STREQ(b.data, "12345");
  EXPECT_EQ(b.used_size, 5);
  EXPECT_EQ(b.capacity, 10);
  ExpectInvariants(b);
  clear_buffer(&b);
}

// Storage reserved for a known final size is never moved while the buffer fills in
// stretches, and the capacity follows the growth rule as if nothing was reserved.
// A reservation too far ahead reserves only a bounded step; one that cannot be had
// changes nothing.
TEST(Buffer, AReservedBufferFillsWithoutMoving) NO_THREAD_SAFETY_ANALYSIS {
  struct Case {
    const char* name;
    int64_t reserve;
    bool fails;
    bool reserves;  // storage is reserved, and the appends never move it
    int32_t most;   // the storage reserved at most
  } cases[] = {
      {"the final size", 70000, false, true, 70010},
      {"beyond the final size", 70050, false, true, 70060},
      {"too far ahead: a bounded step", 30LL << 20, false, true, kMostReservedAhead + 20},
      {"no storage", 70000, true, false, 10},
  };
  const std::string bytes = std::string(69990, 'r') + std::string(10, '\0');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer b{}, plain{};
    ASSERT_EQ(init_buffer(&b), 0);
    ASSERT_EQ(init_buffer(&plain), 0);
    ASSERT_EQ(add_to_buffer(&b, "head", 4), 0);
    ASSERT_EQ(add_to_buffer(&plain, "head", 4), 0);
    const int32_t reserved = b.reserved;
    {
      AllocFailure failure(AllocKind::kRealloc, c.fails ? 1 : 0);
      reserve_buffer(&b, c.reserve);
    }
    EXPECT_EQ(b.reserved > reserved, c.reserves);
    EXPECT_LE(b.reserved, c.most);
    EXPECT_STREQ(b.data, "head");
    ExpectInvariants(b);
    char* const data = b.data;
    for (size_t at = 0; at < bytes.size(); at += 128) {
      const int32_t size = static_cast<int32_t>(std::min<size_t>(128, bytes.size() - at));
      ASSERT_EQ(add_to_buffer(&b, bytes.data() + at, size), 0);
      ASSERT_EQ(add_to_buffer(&plain, bytes.data() + at, size), 0);
    }
    if (c.reserves) {
      EXPECT_EQ(b.data, data);
    }
    EXPECT_EQ(b.capacity, plain.capacity);
    EXPECT_EQ(b.used_size, 70004);
    EXPECT_TRUE(std::string(b.data, 70004) == "head" + bytes);
    ExpectInvariants(b);
    clear_buffer(&b);
    clear_buffer(&plain);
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
