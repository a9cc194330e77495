// eviction_bench.cpp - what the eviction module costs a hit and the cache lock.
//
// Touch*: the hit mark, on one entry that every thread hits at once (the hot page),
// each hit also reading a field beside the mark as a relay reads its page; against
// the same loop without the mark, and against a plain store on every hit, which
// makes the threads take turns at the entry's cache line. Evict: one miss in
// a full queue of N entries, where half the requests are hits on random entries:
// one victim found and taken out, and a new entry queued, as done under the cache
// lock; EvictFullRound: the longest search.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "eviction.h"

namespace {

EvictionEntry hot_entry;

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
    entry->visited.store(true, std::memory_order_relaxed);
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

void Evict(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  std::vector<EvictionEntry> entries(count);
  EvictionPolicy policy;
  eviction_init(&policy);
  for (EvictionEntry& entry : entries) {
    eviction_entry_init(&entry, nullptr);
    eviction_insert(&policy, &entry, 1);
  }
  uint64_t random = 88172645463325252ULL;
  for (auto _ : state) {
    eviction_touch(&entries[next_random(&random) % count]);
    EvictionEntry* victim = eviction_evict(&policy);
    eviction_insert(&policy, victim, 1);
  }
}

BENCHMARK(Evict)->Arg(1000)->Arg(10000)->Arg(100000);

// The longest search: every entry marked, so the hand clears a whole round first.
void EvictFullRound(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  std::vector<EvictionEntry> entries(count);
  EvictionPolicy policy;
  eviction_init(&policy);
  for (EvictionEntry& entry : entries) {
    eviction_entry_init(&entry, nullptr);
    eviction_insert(&policy, &entry, 1);
  }
  for (auto _ : state) {
    state.PauseTiming();
    for (EvictionEntry& entry : entries) eviction_touch(&entry);
    state.ResumeTiming();
    EvictionEntry* victim = eviction_evict(&policy);
    eviction_insert(&policy, victim, 1);
  }
}

BENCHMARK(EvictFullRound)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
