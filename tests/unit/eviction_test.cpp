// The eviction policy: the order of victims and the queues entries enter for scripted
// sequences, the byte total, the ghost with and without its memory, agreement with a
// plain model over long random sequences, and hits without a lock.
#include "eviction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "alloc_failure.h"

namespace {

// Walks both queues from tail to head and back, and checks their links, counts, bytes
// and flags against the policy's totals.
void ExpectWhole(const EvictionPolicy& policy) {
  int64_t count = 0;
  int64_t bytes = 0;
  for (const EvictionQueue* queue : {&policy.small, &policy.main}) {
    int64_t queue_count = 0;
    int64_t queue_bytes = 0;
    const EvictionEntry* newer = nullptr;
    for (const EvictionEntry* entry = queue->head; entry != nullptr; entry = entry->older) {
      EXPECT_EQ(entry->newer, newer);
      EXPECT_TRUE(entry->queued);
      EXPECT_EQ(entry->in_main, queue == &policy.main);
      newer = entry;
      ++queue_count;
      queue_bytes += entry->bytes;
      if (queue_count > policy.count) break;  // a cycle
    }
    EXPECT_EQ(newer, queue->tail);
    EXPECT_EQ(queue_count, queue->count);
    EXPECT_EQ(queue_bytes, queue->bytes);
    count += queue_count;
    bytes += queue_bytes;
  }
  EXPECT_EQ(count, policy.count);
  EXPECT_EQ(bytes, eviction_total_bytes(&policy));
}

// One step of a script on entries named by characters. A letter's key is the letter
// lower-cased, so that 'a' and 'A' are two pages of one URL; '0' has key 0, none.
// Each step's character names the entry it acts on or checks, or the victim that an
// evict expects ('-' for none). total is the byte total expected after the step, or
// -1 for no check.
enum class Op { kInsert, kTouch, kResize, kRemove, kEvict, kInQueue };
struct Step {
  Op op;
  char name;
  int64_t bytes = 1;  // insert, resize; touch: how many hits; in-queue: 's', 'm' or '-'
  int64_t total = -1;
};

Step I(char name, int64_t bytes = 1, int64_t total = -1) {
  return {Op::kInsert, name, bytes, total};
}
Step T(char name, int64_t hits = 1) { return {Op::kTouch, name, hits}; }
Step Z(char name, int64_t bytes, int64_t total = -1) { return {Op::kResize, name, bytes, total}; }
Step R(char name, int64_t total = -1) { return {Op::kRemove, name, 0, total}; }
Step E(char victim, int64_t total = -1) { return {Op::kEvict, victim, 0, total}; }
// Checks where entry is: 's' in the small queue, 'm' in the main one, '-' in neither.
Step Q(char name, char queue) { return {Op::kInQueue, name, queue}; }

struct Script {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const Script& script, std::ostream* os) { *os << script.name; }

// Runs a script on policy, which is empty.
void RunScript(EvictionPolicy* policy, const std::vector<Step>& steps) {
  std::map<char, EvictionEntry> entries;  // elements keep their addresses
  int index = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("step " + std::to_string(index++) + " on '" + std::string(1, step.name) + "'");
    EvictionEntry* entry = nullptr;
    if (step.op != Op::kEvict) {
      const auto [place, fresh] = entries.try_emplace(step.name);
      const uint64_t key = step.name == '0' ? 0 : static_cast<uint64_t>(std::tolower(step.name));
      if (fresh) eviction_entry_init(&place->second, &place->second, key);
      entry = &place->second;
    }
    switch (step.op) {
      case Op::kInsert:
        eviction_insert(policy, entry, step.bytes);
        break;
      case Op::kTouch:
        for (int64_t i = 0; i < step.bytes; ++i) eviction_touch(entry);
        break;
      case Op::kResize:
        eviction_resize(policy, entry, step.bytes);
        break;
      case Op::kRemove:
        eviction_remove(policy, entry);
        EXPECT_FALSE(entry->queued);
        break;
      case Op::kEvict: {
        EvictionEntry* victim = eviction_evict(policy);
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
      case Op::kInQueue: {
        const char where = !entry->queued ? '-' : entry->in_main ? 'm' : 's';
        EXPECT_EQ(where, static_cast<char>(step.bytes));
        break;
      }
    }
    if (step.total >= 0) {
      EXPECT_EQ(eviction_total_bytes(policy), step.total);
    }
    ExpectWhole(*policy);
  }
}

class ScriptTest : public testing::TestWithParam<Script> {};

TEST_P(ScriptTest, VictimsQueuesAndTotals) {
  EvictionPolicy policy;
  ASSERT_TRUE(eviction_init(&policy));
  RunScript(&policy, GetParam().steps);
  eviction_destroy(&policy);
}

// Where a script moves x and y to the main queue (hit in the small queue), a goes out
// of the small one and its key to the ghost, which then remembers as many keys as the
// main queue holds entries. With unit bytes the small queue's share rounds to 0, so
// the small queue goes first while it holds anything.
INSTANTIATE_TEST_SUITE_P(
    Eviction, ScriptTest,
    testing::Values(
        Script{"EmptyGivesNone", {E('-', 0), I('a'), R('a', 0), E('-', 0)}},
        Script{"OneHitWondersLeaveOldestFirst",
               {I('a'), I('b'), I('c'), E('a'), E('b'), E('c'), E('-')}},
        // a, hit, moves to the main queue with its counter spent; b and c, never hit,
        // go from the small queue before it, the newest among them.
        Script{"HitInSmallMovesToMain",
               {I('a'), I('b'), I('c'), T('a'), E('b'), Q('a', 'm'), E('c'), E('a'), E('-')}},
        Script{"NewestWhenTheOtherWasHit", {I('a'), I('b'), T('a'), E('b'), Q('a', 'm')}},
        // The main queue's oldest goes round with one hit fewer until one has none:
        // x 2 -> 1, y 1 -> 0, x 1 -> 0, and y goes.
        Script{"MainGoesRoundLoweringCounters",
               {I('x'), I('y'), I('a'), T('x'), T('y'), E('a'), T('x', 2), T('y'), E('y'), E('x'),
                E('-')}},
        // Five hits count as three: x and y both at 3 go round alike, and x, the
        // older, goes first (uncapped, y with four would go before x with five).
        Script{
            "CounterStopsAtThree",
            {I('x'), I('y'), I('a'), T('x'), T('y'), E('a'), T('x', 5), T('y', 4), E('x'), E('y')}},
        // Below a tenth of the bytes, the small queue is spared: the main queue's
        // oldest goes although a, in the small queue, was never hit.
        Script{"SmallBelowItsShareIsSpared",
               {I('x', 100), I('y', 100), I('a', 1), T('x'), T('y'), E('x', 101), E('y', 1),
                E('a', 0)}},
        Script{"EvictedFromSmallRefetchedGoesToMain",
               {I('x'), I('a'), T('x'), E('a'), I('a'), Q('a', 'm'), E('x'), E('a'), E('-')}},
        // A new page of an evicted one's URL is found by its key as well.
        Script{"NewPageOfAGhostKeyGoesToMain",
               {I('x'), I('a'), T('x'), E('a'), I('A'), Q('A', 'm'), I('b'), Q('b', 's')}},
        // The key leaves the ghost on its first hit: the next copy starts small.
        Script{"GhostHitIsUsedOnce",
               {I('x'), I('a'), T('x'), E('a'), I('a'), Q('a', 'm'), I('A'), Q('A', 's')}},
        // Neither a removed entry nor one evicted from the main queue is remembered.
        Script{"OnlySmallEvictionsAreRemembered",
               {I('x'), I('y'), I('a'), I('b'), T('x'), T('y'), E('a'), R('b'), E('x'), I('b'),
                Q('b', 's'), I('x'), Q('x', 's')}},
        // One entry in the main queue: the ghost holds one key, the latest.
        Script{"GhostHoldsAsManyKeysAsMain",
               {I('x'), I('a'), I('b'), T('x'), E('a'), E('b'), I('a'), Q('a', 's'), I('b'),
                Q('b', 'm')}},
        // With an empty main queue, the ghost keeps nothing.
        Script{"NoMainNoGhost", {I('a'), E('a'), I('a'), Q('a', 's')}},
        Script{"KeyZeroIsNeverRemembered", {I('x'), I('0'), T('x'), E('0'), I('0'), Q('0', 's')}},
        Script{"RemoveFromEitherQueue",
               {I('x', 1, 1), I('y', 2, 3), I('a', 4, 7), I('b', 8, 15), T('x'), T('y'), E('a', 11),
                Q('x', 'm'), Q('b', 's'), R('x', 10), Q('x', '-'), R('b', 2), Q('b', '-'),
                E('y', 0), E('-', 0)}},
        Script{"RemoveNotQueuedDoesNothing",
               {I('a', 5, 5), R('x', 5), R('a', 0), R('a', 0), I('b', 7, 7), E('b', 0), E('-')}},
        // A re-inserted entry starts with no hits, whatever it had before: a, oldest,
        // goes at once instead of moving to the main queue.
        Script{"ReinsertIsFresh", {I('a'), T('a'), R('a'), I('a'), I('b'), E('a'), E('b')}},
        // Inserting a queued entry only charges it anew: a keeps its hit and place.
        Script{"InsertTwiceOnlyRecharges",
               {I('a', 1, 1), T('a'), I('b', 1, 2), I('a', 5, 6), E('b', 5), Q('a', 'm')}},
        Script{"TotalsFollowInsertResizeRemoveEvict",
               {I('a', 10, 10), I('b', 20, 30), Z('a', 15, 35), Z('b', 0, 15), I('c', 4, 19),
                R('b', 19), E('a', 4), E('c', 0)}},
        // A resize keeps the entry's place and its hits.
        Script{"ResizeKeepsPlaceAndHits",
               {I('a', 1), I('b', 1), I('c', 1), T('b'), Z('a', 50, 52), Z('b', 9, 60), E('a', 10),
                E('c', 9), Q('b', 'm')}},
        // A resize changes the small queue's share: x grown in the main queue leaves
        // b, in the small queue, below a tenth, and x goes instead.
        Script{"ResizeMovesTheShare",
               {I('x'), I('a'), T('x'), E('a'), I('b'), Z('x', 100, 101), E('x', 1), E('b', 0)}},
        // An entry not queued only records its bytes; they count once it is inserted.
        Script{"ResizeBeforeInsert",
               {Z('a', 100, 0), I('b', 5, 5), I('a', 8, 13), E('b', 8), E('a', 0)}}),
    [](const testing::TestParamInfo<Script>& info) { return std::string(info.param.name); });

// Without its memory the policy works the same, with no ghost: an entry evicted from
// the small queue and inserted again starts small.
TEST(EvictionGhostTest, NoGhostWhenItsMemoryCannotBeHad) {
  const std::vector<Step> refetch = {I('x'),      I('a'), T('x'), E('a'), I('a'),
                                     Q('a', 's'), E('a'), E('x'), E('-')};
  for (const AllocKind kind : {AllocKind::kMalloc, AllocKind::kCalloc}) {
    EvictionPolicy policy;
    {
      AllocFailure failure(kind);
      EXPECT_FALSE(eviction_init(&policy));
      EXPECT_EQ(failure.failed(), 1);
    }
    EXPECT_EQ(policy.ghost.capacity, 0u);
    RunScript(&policy, refetch);
    eviction_destroy(&policy);  // nothing to free, and no harm
  }
  EvictionPolicy none;
  EXPECT_TRUE(eviction_init(&none, 0)) << "no ghost asked for, none needed";
  RunScript(&none, refetch);
  EvictionPolicy zeroed{};
  RunScript(&zeroed, refetch);
}

// A plain model of the same rules: vectors of ids, oldest first, and the ghost as a
// list of records with the latest record of each key in a map.
struct Model {
  struct Record {
    uint64_t key;
    uint64_t number;
  };
  std::deque<int> small;
  std::deque<int> main;
  std::vector<int> hits;
  std::vector<int64_t> bytes;
  std::vector<uint64_t> keys;
  int64_t small_bytes = 0;
  int64_t total = 0;
  size_t ghost_capacity = 0;  // records; 0: no ghost
  std::deque<Record> records;
  std::map<uint64_t, uint64_t> latest;  // key -> number of its latest record
  uint64_t numbers = 0;

  void drop_oldest() {
    const Record oldest = records.front();
    records.pop_front();
    const auto found = latest.find(oldest.key);
    if (found != latest.end() && found->second == oldest.number) latest.erase(found);
  }
  void trim() {
    while (latest.size() > main.size()) drop_oldest();
  }
  void remember(uint64_t key) {
    if (ghost_capacity == 0 || key == 0) return;
    if (records.size() == ghost_capacity) drop_oldest();
    records.push_back({key, ++numbers});
    latest[key] = numbers;
    trim();
  }
  bool forget(uint64_t key) {
    if (ghost_capacity == 0 || key == 0) return false;
    trim();
    return latest.erase(key) > 0;
  }
  // Whether the entry entered the main queue.
  bool insert(int id, int64_t size) {
    const auto slot = static_cast<size_t>(id);
    hits[slot] = 0;
    bytes[slot] = size;
    total += size;
    if (forget(keys[slot])) {
      main.push_back(id);
      return true;
    }
    small.push_back(id);
    small_bytes += size;
    return false;
  }
  bool in_small(int id) const { return std::find(small.begin(), small.end(), id) != small.end(); }
  void remove(int id) {
    const auto slot = static_cast<size_t>(id);
    total -= bytes[slot];
    if (in_small(id)) {
      small_bytes -= bytes[slot];
      small.erase(std::find(small.begin(), small.end(), id));
    } else {
      main.erase(std::find(main.begin(), main.end(), id));
    }
  }
  void resize(int id, int64_t size) {
    const auto slot = static_cast<size_t>(id);
    total += size - bytes[slot];
    if (in_small(id)) small_bytes += size - bytes[slot];
    bytes[slot] = size;
  }
  int evict() {
    if (small.empty() && main.empty()) return -1;
    const int64_t share = total / 10;
    while (!small.empty() && (small_bytes >= share || main.empty())) {
      const int id = small.front();
      const auto slot = static_cast<size_t>(id);
      if (hits[slot] == 0) {
        remove(id);
        remember(keys[slot]);
        return id;
      }
      small.pop_front();
      small_bytes -= bytes[slot];
      hits[slot] = 0;
      main.push_back(id);
    }
    while (hits[static_cast<size_t>(main.front())] > 0) {
      const int id = main.front();
      main.pop_front();
      hits[static_cast<size_t>(id)] -= 1;
      main.push_back(id);
    }
    const int id = main.front();
    remove(id);
    return id;
  }
};

// The places of the queued entries, read in the order of their ids (not of the
// queues) and rebuilt into copies: the search on the copies evicts every entry in
// the order that the model's own search would, and the queues stay as they were.
void CheckRebuilt(const std::vector<EvictionEntry>& entries, const std::vector<bool>& queued,
                  const Model& model) {
  std::vector<EvictionPlace> places;
  std::vector<int> ids;
  for (size_t id = 0; id < entries.size(); ++id) {
    if (!queued[id]) continue;
    places.push_back(eviction_place(&entries[id]));
    ids.push_back(static_cast<int>(id));
  }
  std::vector<EvictionEntry> copies(places.size());
  std::vector<EvictionEntry*> order(places.size());
  EvictionPolicy rebuilt;
  eviction_rebuild(&rebuilt, copies.data(), places.data(), places.size(), order.data());
  EXPECT_EQ(rebuilt.count, static_cast<int64_t>(places.size()));
  Model future = model;
  for (size_t n = 0; n < places.size(); ++n) {
    const EvictionEntry* victim = eviction_evict(&rebuilt);
    ASSERT_NE(victim, nullptr);
    ASSERT_EQ(ids[static_cast<size_t>(victim - copies.data())], future.evict()) << "victim " << n;
  }
  EXPECT_EQ(eviction_evict(&rebuilt), nullptr);
}

// Long random sequences of every operation, with keys from a small set so that the
// ghost is hit often, and ghosts small enough to wrap round and crowd their tables.
// Inserts evict while the total is above a bound, as the cache does, which keeps the
// queues full; a lone evict now and then goes below it. The module and the model
// agree on every victim, on where every insert goes, on the totals and the ghost's
// size, and no entry leaves the queues twice; now and then, the queues rebuilt from
// their places give the model's order of eviction.
TEST(EvictionModelTest, AgreesWithAPlainModel) {
  constexpr int kEntries = 128;
  constexpr uint32_t kKeys = 48;
  for (const uint32_t ghost_keys : {0u, 1u, 4u, 16u, 1024u}) {
    for (uint32_t seed = 1; seed <= 12; ++seed) {
      const int64_t bound = std::vector<int64_t>{100, 400, 1500}[seed % 3];
      SCOPED_TRACE("ghost " + std::to_string(ghost_keys) + ", seed " + std::to_string(seed));
      std::vector<EvictionEntry> entries(kEntries);
      EvictionPolicy policy;
      ASSERT_TRUE(eviction_init(&policy, ghost_keys));
      Model model;
      model.ghost_capacity = ghost_keys;
      model.hits.assign(kEntries, 0);
      model.bytes.assign(kEntries, 0);
      model.keys.assign(kEntries, 0);
      std::vector<bool> queued(kEntries, false);
      uint32_t random = seed * 2654435761u;
      const auto next = [&random](uint32_t limit) {
        random = random * 1664525u + 1013904223u;
        return (random >> 8) % limit;
      };
      const auto size = [&next]() -> int64_t { return next(10) == 0 ? next(200) : next(21); };
      int step = 0;
      const auto evict_one = [&]() {
        EvictionEntry* victim = eviction_evict(&policy);
        const int expected = model.evict();
        ASSERT_EQ(victim == nullptr ? -1 : static_cast<int>(victim - entries.data()), expected)
            << "step " << step;
        if (expected >= 0) {
          ASSERT_TRUE(queued[static_cast<size_t>(expected)]);
          queued[static_cast<size_t>(expected)] = false;
        }
      };
      for (int id = 0; id < kEntries; ++id) {
        eviction_entry_init(&entries[static_cast<size_t>(id)], nullptr, 0);
      }
      for (; step < 20000; ++step) {
        const int id = static_cast<int>(next(kEntries));
        const auto slot = static_cast<size_t>(id);
        const uint32_t what = next(20);
        if (what < 6) {  // insert: a new page, of a URL drawn from the set
          if (queued[slot]) continue;
          const uint64_t key = next(kKeys);  // 0 among them: no key
          const int64_t bytes = size();
          eviction_entry_init(&entries[slot], nullptr, key);
          eviction_insert(&policy, &entries[slot], bytes);
          model.keys[slot] = key;
          const bool to_main = model.insert(id, bytes);
          ASSERT_EQ(entries[slot].in_main, to_main) << "step " << step;
          queued[slot] = true;
          while (model.total > bound) {
            evict_one();
            if (testing::Test::HasFatalFailure()) return;
          }
        } else if (what < 15) {  // touch
          eviction_touch(&entries[slot]);
          if (queued[slot]) model.hits[slot] = std::min(model.hits[slot] + 1, 3);
        } else if (what < 17) {  // resize
          const int64_t bytes = size();
          eviction_resize(&policy, &entries[slot], bytes);
          if (queued[slot]) model.resize(id, bytes);
        } else if (what < 19) {  // remove
          eviction_remove(&policy, &entries[slot]);
          if (queued[slot]) model.remove(id);
          queued[slot] = false;
        } else {
          evict_one();
          if (testing::Test::HasFatalFailure()) return;
        }
        ASSERT_EQ(eviction_total_bytes(&policy), model.total) << "step " << step;
        ASSERT_EQ(policy.small.count, static_cast<int64_t>(model.small.size())) << "step " << step;
        ASSERT_EQ(policy.main.count, static_cast<int64_t>(model.main.size())) << "step " << step;
        ASSERT_EQ(policy.ghost.keys, model.latest.size()) << "step " << step;
        if (step % 499 == 0) {
          CheckRebuilt(entries, queued, model);
          if (testing::Test::HasFatalFailure()) return;
        }
      }
      ExpectWhole(policy);
      eviction_destroy(&policy);
    }
  }
}

// Hits count with no lock while one other thread inserts, evicts and removes, as the
// cache's lookups do while its fetches change the queues under the cache lock. The
// hitters keep every counter near its cap, so a search whose budget did not bind
// would never end: every evict gives a victim, the sanitizer builds see no race, and
// the queues stay whole.
TEST(EvictionConcurrencyTest, TouchWithoutTheLock) {
  constexpr int kEntries = 256;
  std::vector<EvictionEntry> entries(kEntries);
  EvictionPolicy policy;
  ASSERT_TRUE(eviction_init(&policy));
  uint64_t keys = 0;
  for (EvictionEntry& entry : entries) {
    eviction_entry_init(&entry, nullptr, ++keys % 300 + 1);
    eviction_insert(&policy, &entry, 1);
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
  for (int round = 0; round < 3000; ++round) {
    EvictionEntry* victim = eviction_evict(&policy);
    if (victim == nullptr) {
      ADD_FAILURE() << "no victim in a full policy, round " << round;
      break;
    }
    // Every third round, an entry that may be the victim is also removed and queued
    // again, as a page replaced by a newer copy would be. Victims come back as new
    // pages of a few hundred URLs, some of them in the ghost.
    EvictionEntry* other =
        round % 3 == 0 ? &entries[static_cast<size_t>(round) % kEntries] : nullptr;
    if (other != nullptr) eviction_remove(&policy, other);
    eviction_entry_init(victim, nullptr, ++keys % 300 + 1);
    eviction_insert(&policy, victim, 1 + round % 5);
    if (other != nullptr && other != victim) eviction_insert(&policy, other, 1);
  }
  stop = true;
  for (std::thread& hitter : hitters) hitter.join();
  EXPECT_EQ(policy.count, kEntries);
  ExpectWhole(policy);
  eviction_destroy(&policy);
}

}  // namespace
