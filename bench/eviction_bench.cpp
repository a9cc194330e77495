// eviction_bench.cpp - what the eviction module costs a hit and the cache lock.
//
// Touch*: the hit counter, on one entry that every thread hits at once (the hot
// page), each hit also reading a field beside the counter as a relay reads its page;
// against the same loop without the counter, and against a plain store on every hit,
// which makes the threads take turns at the entry's cache line. Evict: one miss in
// a full policy of N entries, where half the requests are hits on random entries:
// one victim found and taken out, and a new entry queued, as done under the cache
// lock; EvictLongest: the longest search, every entry hit to the cap.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "eviction.h"

namespace {

// At the start of a cache line, so that the field read beside the counter shares its
// line wherever the linker puts the entry.
alignas(64) EvictionEntry hot_entry;

void TouchNone(benchmark::State& state) {
  for (auto _ : state) {
    EvictionEntry* entry = &hot_entry;
    benchmark::DoNotOptimize(entry);
    benchmark::DoNotOptimize(__atomic_load_n(&entry->bytes, __ATOMIC_RELAXED));
  }
}

void Touch(benchmark::State& state) {
  for (auto _ : state) {
    EvictionEntry* entry = &hot_entry;
    benchmark::DoNotOptimize(entry);
    benchmark::DoNotOptimize(__atomic_load_n(&entry->bytes, __ATOMIC_RELAXED));
    eviction_touch(entry);
  }
}

void TouchAlwaysStore(benchmark::State& state) {
  for (auto _ : state) {
    EvictionEntry* entry = &hot_entry;
    benchmark::DoNotOptimize(entry);
    benchmark::DoNotOptimize(__atomic_load_n(&entry->bytes, __ATOMIC_RELAXED));
    entry->hits.store(kEvictionMostHits, std::memory_order_relaxed);
  }
}

BENCHMARK(TouchNone)->ThreadRange(1, 8);
BENCHMARK(Touch)->ThreadRange(1, 8);
BENCHMARK(TouchAlwaysStore)->ThreadRange(1, 8);

// A small fixed-seed generator, so that every run makes the same choices.
uint64_t next_random(uint64_t* state) {
  *state ^= *state << 13;
  *state ^= *state >> 7;
  *state ^= *state << 17;
  return *state;
}

// A policy of count entries, each charged one byte, and the keys given so far; every
// victim is queued again as a new page, under a key never seen before.
struct Full {
  explicit Full(size_t count) : entries(count) {
    eviction_init(&policy);
    for (EvictionEntry& entry : entries) {
      eviction_entry_init(&entry, nullptr, ++keys);
      eviction_insert(&policy, &entry, 1);
    }
  }
  ~Full() { eviction_destroy(&policy); }
  Full(const Full&) = delete;
  Full& operator=(const Full&) = delete;
  void evict_and_refill() {
    EvictionEntry* victim = eviction_evict(&policy);
    eviction_entry_init(victim, nullptr, ++keys);
    eviction_insert(&policy, victim, 1);
  }
  std::vector<EvictionEntry> entries;
  EvictionPolicy policy;
  uint64_t keys = 0;
};

void Evict(benchmark::State& state) {
  Full full(static_cast<size_t>(state.range(0)));
  uint64_t random = 88172645463325252ULL;
  for (auto _ : state) {
    eviction_touch(&full.entries[next_random(&random) % full.entries.size()]);
    full.evict_and_refill();
  }
}

BENCHMARK(Evict)->Arg(1000)->Arg(10000)->Arg(100000);

// The longest search: every entry at the cap, so the small queue moves to the main
// one and the main queue goes round three times first.
void EvictLongest(benchmark::State& state) {
  Full full(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    for (EvictionEntry& entry : full.entries) {
      entry.hits.store(kEvictionMostHits, std::memory_order_relaxed);
    }
    state.ResumeTiming();
    full.evict_and_refill();
  }
}

BENCHMARK(EvictLongest)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
