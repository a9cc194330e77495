// The eviction policy: the order of victims for scripted sequences, the byte total,
// agreement with a plain model over long random sequences, and hits without a lock.
#include "eviction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// One step of a script on entries named by letters. Each step's letter names the
// entry it acts on (insert, touch, resize, remove) or the victim it expects (evict;
// '-' for none). total is the byte total expected after the step, or -1 for no check.
enum class Op { kInsert, kTouch, kResize, kRemove, kEvict };
struct Step {
  Op op;
  char name;
  int64_t bytes = 1;
  int64_t total = -1;
};

Step I(char name, int64_t bytes = 1, int64_t total = -1) {
  return {Op::kInsert, name, bytes, total};
}
Step T(char name) { return {Op::kTouch, name}; }
Step S(char name, int64_t bytes, int64_t total = -1) { return {Op::kResize, name, bytes, total}; }
Step R(char name, int64_t total = -1) { return {Op::kRemove, name, 0, total}; }
Step E(char victim, int64_t total = -1) { return {Op::kEvict, victim, 0, total}; }

struct Script {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const Script& script, std::ostream* os) { *os << script.name; }

class ScriptTest : public testing::TestWithParam<Script> {};

TEST_P(ScriptTest, VictimsAndTotals) {
  EvictionPolicy policy;
  eviction_init(&policy);
  std::map<char, EvictionEntry> entries;  // elements keep their addresses
  int index = 0;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(index++) + " on '" + std::string(1, step.name) + "'");
    EvictionEntry* entry = nullptr;
    if (step.op != Op::kEvict) {
      const auto [place, fresh] = entries.try_emplace(step.name);
      if (fresh) eviction_entry_init(&place->second, &place->second);
      entry = &place->second;
    }
    switch (step.op) {
      case Op::kInsert:
        eviction_insert(&policy, entry, step.bytes);
        break;
      case Op::kTouch:
        eviction_touch(entry);
        break;
      case Op::kResize:
        eviction_resize(&policy, entry, step.bytes);
        break;
      case Op::kRemove:
        eviction_remove(&policy, entry);
        EXPECT_FALSE(entry->queued);
        break;
      case Op::kEvict: {
        EvictionEntry* victim = eviction_evict(&policy);
        if (step.name == '-') {
          EXPECT_EQ(victim, nullptr);
          break;
        }
        ASSERT_NE(victim, nullptr);
        const auto named = std::find_if(entries.begin(), entries.end(),
                                        [&](auto& e) { return &e.second == victim; });
        ASSERT_NE(named, entries.end());
        EXPECT_EQ(named->first, step.name);
        EXPECT_FALSE(victim->queued);
        EXPECT_EQ(victim->owner, victim) << "owner is left as the caller set it";
        break;
      }
    }
    if (step.total >= 0) {
      EXPECT_EQ(eviction_total_bytes(&policy), step.total);
    }
  }
}

// The hand walks from the oldest entry toward the newest, clears the marks it passes
// and takes the first unmarked entry; it stays there for the next search.
INSTANTIATE_TEST_SUITE_P(
    Eviction, ScriptTest,
    testing::Values(
        Script{"EmptyGivesNone", {E('-', 0), I('a'), R('a', 0), E('-', 0)}},
        Script{"UnmarkedGoOldestFirst", {I('a'), I('b'), I('c'), E('a'), E('b'), E('c'), E('-')}},
        // a survives the first pass, its mark spent; the hand goes on from b, not
        // back to the oldest entry, so c goes before a.
        Script{"HitSurvivesOnePass", {I('a'), I('b'), I('c'), T('a'), E('b'), E('c'), E('a')}},
        // All marked: a whole round clears them, and the oldest goes.
        Script{"AllMarkedRoundThenOldest",
               {I('a'), I('b'), I('c'), T('a'), T('b'), T('c'), E('a'), E('b'), E('c')}},
        // An entry newer than the hand is reached before the hand wraps to the tail.
        Script{"NewEntryAheadOfHandGoesFirst",
               {I('a'), I('b'), I('c'), T('a'), E('b'), T('c'), I('d'), E('d'), E('a'), E('c')}},
        // The newest entry may be the victim: everything else is marked.
        Script{"NewestWhenOthersMarked", {I('a'), I('b'), T('a'), E('b'), E('a')}},
        // Two hits save an entry from one pass only, as one does.
        Script{"TouchIsAFlagNotACount",
               {I('a'), I('b'), I('c'), T('a'), T('a'), E('b'), E('c'), I('d'), E('a'), E('d')}},
        Script{"RemovedNeverReturned",
               {I('a'), I('b'), I('c'), I('d'), R('b'), R('d'), R('a'), E('c'), E('-')}},
        // The hand stands on c after b goes; removing c moves it on to d, the
        // next newer, so d goes next although a, behind the hand, is unmarked.
        Script{"RemoveUnderTheHand",
               {I('a'), I('b'), I('c'), I('d'), T('a'), E('b'), R('c'), I('e'), E('d'), E('e'),
                E('a')}},
        Script{"RemoveNotQueuedDoesNothing",
               {I('a', 5, 5), R('x', 5), R('a', 0), R('a', 0), I('b', 7, 7), E('b', 0), E('-')}},
        // A re-inserted entry is newest and unmarked, whatever it was before.
        Script{"ReinsertIsFresh",
               {I('a'), I('b'), T('a'), R('a'), I('a'), I('c'), E('b'), E('a'), E('c'), E('-')}},
        Script{"TotalsFollowInsertResizeRemoveEvict",
               {I('a', 10, 10), I('b', 20, 30), S('a', 15, 35), S('b', 0, 15), I('c', 4, 19),
                R('b', 19), E('a', 4), E('c', 0)}},
        // A resize keeps the entry's place in the queue and its mark.
        Script{"ResizeKeepsPlace", {I('a', 1), I('b', 1), S('a', 50, 51), E('a', 1), E('b', 0)}},
        Script{"ResizeKeepsMark",
               {I('a', 1), I('b', 1), I('c', 1), T('a'), S('a', 50, 52), E('b', 51), E('c', 50),
                E('a', 0)}},
        // An entry not queued only records its bytes; they count once inserted, and
        // inserting a queued entry only charges it anew.
        Script{"ResizeBeforeInsertAndInsertTwice",
               {S('a', 100, 0), I('b', 5, 5), I('b', 9, 9), I('a', 8, 17), E('b', 8), E('a', 0)}}),
    [](const testing::TestParamInfo<Script>& info) { return std::string(info.param.name); });

// A plain model of the same rule: a vector, oldest first, and the hand's index.
struct Model {
  std::vector<int> queue;
  std::vector<bool> marked;
  std::ptrdiff_t hand = -1;  // index of the next entry to examine; -1: the oldest
  int64_t total = 0;

  void insert(int id, int64_t bytes, std::vector<int64_t>& sizes) {
    queue.push_back(id);
    marked[static_cast<size_t>(id)] = false;
    sizes[static_cast<size_t>(id)] = bytes;
    total += bytes;
  }
  void remove_at(std::ptrdiff_t index, const std::vector<int64_t>& sizes) {
    total -= sizes[static_cast<size_t>(queue[static_cast<size_t>(index)])];
    queue.erase(queue.begin() + index);
    if (index < hand) --hand;
    if (hand == static_cast<std::ptrdiff_t>(queue.size())) hand = -1;  // it was the newest
  }
  int evict(const std::vector<int64_t>& sizes) {
    if (queue.empty()) return -1;
    const auto size = static_cast<std::ptrdiff_t>(queue.size());
    std::ptrdiff_t at = hand < 0 ? 0 : hand;
    while (marked[static_cast<size_t>(queue[static_cast<size_t>(at)])]) {
      marked[static_cast<size_t>(queue[static_cast<size_t>(at)])] = false;
      at = at + 1 < size ? at + 1 : 0;
    }
    const int victim = queue[static_cast<size_t>(at)];
    hand = at;
    remove_at(at, sizes);
    return victim;
  }
};

// Long random sequences of every operation: the module and the model agree on every
// victim and on the total, and no entry leaves the queue twice.
TEST(EvictionModelTest, AgreesWithAPlainModel) {
  constexpr int kEntries = 64;
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<EvictionEntry> entries(kEntries);
    for (int id = 0; id < kEntries; ++id) eviction_entry_init(&entries[id], nullptr);
    EvictionPolicy policy;
    eviction_init(&policy);
    Model model;
    model.marked.assign(kEntries, false);
    std::vector<int64_t> sizes(kEntries, 0);
    std::vector<bool> queued(kEntries, false);
    uint32_t random = seed * 2654435761u;
    const auto next = [&random](uint32_t bound) {
      random = random * 1664525u + 1013904223u;
      return (random >> 8) % bound;
    };
    for (int step = 0; step < 5000; ++step) {
      const int id = static_cast<int>(next(kEntries));
      const auto slot = static_cast<size_t>(id);
      const uint32_t what = next(10);
      if (what < 3) {  // insert
        if (queued[slot]) continue;
        const int64_t bytes = next(1000);
        eviction_insert(&policy, &entries[slot], bytes);
        model.insert(id, bytes, sizes);
        queued[slot] = true;
      } else if (what < 6) {  // touch
        eviction_touch(&entries[slot]);
        if (queued[slot]) model.marked[slot] = true;
      } else if (what < 7) {  // resize
        const int64_t bytes = next(1000);
        eviction_resize(&policy, &entries[slot], bytes);
        if (queued[slot]) {
          model.total += bytes - sizes[slot];
          sizes[slot] = bytes;
        }
      } else if (what < 8) {  // remove
        eviction_remove(&policy, &entries[slot]);
        if (queued[slot]) {
          model.remove_at(
              std::find(model.queue.begin(), model.queue.end(), id) - model.queue.begin(), sizes);
          queued[slot] = false;
        }
      } else {  // evict
        EvictionEntry* victim = eviction_evict(&policy);
        const int expected = model.evict(sizes);
        ASSERT_EQ(victim == nullptr ? -1 : static_cast<int>(victim - entries.data()), expected)
            << "step " << step;
        if (expected >= 0) {
          ASSERT_TRUE(queued[static_cast<size_t>(expected)]);
          queued[static_cast<size_t>(expected)] = false;
        }
      }
      ASSERT_EQ(eviction_total_bytes(&policy), model.total) << "step " << step;
      ASSERT_EQ(policy.count, static_cast<int64_t>(model.queue.size())) << "step " << step;
    }
  }
}

// Hits mark entries with no lock while another thread inserts, evicts and removes
// under its lock, as the cache's lookups and its fetches would: the sanitizer builds
// see no race, and the queue stays whole.
TEST(EvictionConcurrencyTest, TouchWithoutTheLock) {
  constexpr int kEntries = 256;
  std::vector<EvictionEntry> entries(kEntries);
  for (EvictionEntry& entry : entries) eviction_entry_init(&entry, nullptr);
  EvictionPolicy policy;
  eviction_init(&policy);
  std::mutex mutex;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (EvictionEntry& entry : entries) eviction_insert(&policy, &entry, 1);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> hitters;
  for (int t = 0; t < 4; ++t) {
    hitters.emplace_back([&, t] {
      for (unsigned i = static_cast<unsigned>(t); !stop.load(std::memory_order_relaxed); i += 7) {
        eviction_touch(&entries[i % kEntries]);
      }
    });
  }
  for (int round = 0; round < 20000; ++round) {
    std::lock_guard<std::mutex> lock(mutex);
    EvictionEntry* victim = eviction_evict(&policy);
    if (victim == nullptr) {
      ADD_FAILURE() << "no victim in a full queue, round " << round;
      break;
    }
    // Every third round, an entry that may be the victim is also removed and queued
    // again, as a page replaced by a newer copy would be.
    EvictionEntry* other =
        round % 3 == 0 ? &entries[static_cast<size_t>(round) % kEntries] : nullptr;
    if (other != nullptr) eviction_remove(&policy, other);
    eviction_insert(&policy, victim, 1);
    if (other != nullptr) eviction_insert(&policy, other, 1);
  }
  stop = true;
  for (std::thread& hitter : hitters) hitter.join();
  EXPECT_EQ(policy.count, kEntries);
  EXPECT_EQ(eviction_total_bytes(&policy), kEntries);
  int64_t walked = 0;
  for (EvictionEntry* entry = policy.tail; entry != nullptr; entry = entry->newer) ++walked;
  EXPECT_EQ(walked, kEntries);
}

}  // namespace
