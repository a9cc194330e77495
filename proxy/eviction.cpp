// eviction.cpp - the two S3-FIFO queues, the search and the ghost.
#include "eviction.h"

#include <algorithm>
#include <cstdlib>

namespace {

// The ghost's largest capacity: twice as many table slots still fit in 32 bits.
constexpr uint32_t kMostGhostKeys = 1u << 30;

// Every push is stamped with the policy's count of pushes, so that a queue's entries
// are in the order of their stamps, newest highest.
void push_head(EvictionPolicy* policy, EvictionQueue* queue, EvictionEntry* entry) {
  entry->stamp = ++policy->pushes;
  entry->newer = nullptr;
  entry->older = queue->head;
  if (queue->head != nullptr) {
    queue->head->newer = entry;
  } else {
    queue->tail = entry;
  }
  queue->head = entry;
  queue->bytes += entry->bytes;
  queue->count += 1;
}

void unlink_from(EvictionQueue* queue, EvictionEntry* entry) {
  if (entry->newer != nullptr) {
    entry->newer->older = entry->older;
  } else {
    queue->head = entry->older;
  }
  if (entry->older != nullptr) {
    entry->older->newer = entry->newer;
  } else {
    queue->tail = entry->newer;
  }
  entry->newer = nullptr;
  entry->older = nullptr;
  queue->bytes -= entry->bytes;
  queue->count -= 1;
}

EvictionQueue* queue_of(EvictionPolicy* policy, const EvictionEntry* entry) {
  return entry->in_main ? &policy->main : &policy->small;
}

// Takes a queued entry out of its queue and the totals.
void take_out(EvictionPolicy* policy, EvictionEntry* entry) {
  unlink_from(queue_of(policy, entry), entry);
  entry->queued = false;
  entry->in_main = false;
  policy->total_bytes -= entry->bytes;
  policy->count -= 1;
}

// Moves a queued entry to the head of the main queue with hits as its counter.
void to_main_head(EvictionPolicy* policy, EvictionEntry* entry, uint8_t hits) {
  unlink_from(queue_of(policy, entry), entry);
  entry->hits.store(hits, std::memory_order_relaxed);
  entry->in_main = true;
  push_head(policy, &policy->main, entry);
}

// The ghost's table: linear probing from a slot chosen by the key's upper bits after
// a multiplication, so that keys that are small numbers spread as well as hashes do.

uint32_t table_mask(const EvictionGhost* ghost) { return 2 * ghost->capacity - 1; }

uint32_t home_slot(const EvictionGhost* ghost, uint64_t key) {
  return static_cast<uint32_t>((key * 0x9e3779b97f4a7c15ULL) >> 32) & table_mask(ghost);
}

// The slot that holds key, or -1 when the key is not in the ghost. The table is at
// most half full, so the probe ends at a free slot.
int64_t find_slot(const EvictionGhost* ghost, uint64_t key) {
  const uint32_t mask = table_mask(ghost);
  for (uint32_t slot = home_slot(ghost, key);; slot = (slot + 1) & mask) {
    const uint32_t position = ghost->table[slot];
    if (position == 0) return -1;
    if (ghost->ring[position - 1] == key) return slot;
  }
}

// Frees a slot and moves later slots of the same probe run back into the gap, so
// that every key stays reachable from its home slot without tombstones.
void free_slot(EvictionGhost* ghost, uint32_t slot) {
  const uint32_t mask = table_mask(ghost);
  uint32_t gap = slot;
  for (uint32_t next = (gap + 1) & mask; ghost->table[next] != 0; next = (next + 1) & mask) {
    const uint32_t home = home_slot(ghost, ghost->ring[ghost->table[next] - 1]);
    // The key at next may fill the gap unless its home lies after the gap, up to next
    // (cyclically): it would then be found before its probe reached the gap.
    if (((next - home) & mask) >= ((next - gap) & mask)) {
      ghost->table[gap] = ghost->table[next];
      gap = next;
    }
  }
  ghost->table[gap] = 0;
  ghost->keys -= 1;
}

// Drops the oldest record; its key leaves the ghost if this was its latest record.
void drop_oldest(EvictionGhost* ghost) {
  const uint32_t position = ghost->first;
  const int64_t slot = find_slot(ghost, ghost->ring[position]);
  if (slot >= 0 && ghost->table[slot] == position + 1) {
    free_slot(ghost, static_cast<uint32_t>(slot));
  }
  ghost->first = (position + 1) & (ghost->capacity - 1);
  ghost->records -= 1;
}

// Keeps the ghost within as many keys as the main queue holds entries.
void trim_ghost(EvictionPolicy* policy) {
  EvictionGhost* ghost = &policy->ghost;
  while (ghost->keys > 0 && static_cast<int64_t>(ghost->keys) > policy->main.count) {
    drop_oldest(ghost);
  }
}

// Remembers the key of an entry evicted from the small queue, as the newest record.
void remember(EvictionPolicy* policy, uint64_t key) {
  EvictionGhost* ghost = &policy->ghost;
  if (ghost->capacity == 0 || key == 0) return;
  if (ghost->records == ghost->capacity) drop_oldest(ghost);
  const uint32_t position = (ghost->first + ghost->records) & (ghost->capacity - 1);
  ghost->records += 1;
  ghost->ring[position] = key;
  const int64_t slot = find_slot(ghost, key);
  if (slot >= 0) {
    ghost->table[slot] = position + 1;  // an older record of the key is skipped later
  } else {
    const uint32_t mask = table_mask(ghost);
    uint32_t free = home_slot(ghost, key);
    while (ghost->table[free] != 0) free = (free + 1) & mask;
    ghost->table[free] = position + 1;
    ghost->keys += 1;
  }
  trim_ghost(policy);
}

// Whether key was in the ghost; it no longer is.
bool forget(EvictionPolicy* policy, uint64_t key) {
  EvictionGhost* ghost = &policy->ghost;
  if (ghost->capacity == 0 || key == 0) return false;
  trim_ghost(policy);  // the main queue may have shrunk since the key was remembered
  const int64_t slot = find_slot(ghost, key);
  if (slot < 0) return false;
  free_slot(ghost, static_cast<uint32_t>(slot));
  return true;
}

}  // namespace

bool eviction_init(EvictionPolicy* policy, uint32_t ghost_keys) {
  *policy = EvictionPolicy{};
  if (ghost_keys == 0) return true;
  uint32_t capacity = 1;
  while (capacity < ghost_keys && capacity < kMostGhostKeys) capacity *= 2;
  // calloc: the table must start free, and pages the ghost never reaches are never
  // touched; the ring is written before it is read.
  auto* ring = static_cast<uint64_t*>(std::malloc(sizeof(uint64_t) * capacity));
  auto* table =
      static_cast<uint32_t*>(std::calloc(2 * static_cast<size_t>(capacity), sizeof(uint32_t)));
  if (ring == nullptr || table == nullptr) {
    std::free(ring);
    std::free(table);
    return false;
  }
  policy->ghost.ring = ring;
  policy->ghost.table = table;
  policy->ghost.capacity = capacity;
  return true;
}

void eviction_destroy(EvictionPolicy* policy) {
  std::free(policy->ghost.ring);
  std::free(policy->ghost.table);
  *policy = EvictionPolicy{};
}

void eviction_entry_init(EvictionEntry* entry, void* owner, uint64_t key) {
  entry->owner = owner;
  entry->key = key;
  entry->newer = nullptr;
  entry->older = nullptr;
  entry->bytes = 0;
  entry->queued = false;
  entry->in_main = false;
  entry->hits.store(0, std::memory_order_relaxed);
  entry->stamp = 0;
}

void eviction_insert(EvictionPolicy* policy, EvictionEntry* entry, int64_t bytes) {
  if (entry->queued) {
    eviction_resize(policy, entry, bytes);
    return;
  }
  entry->hits.store(0, std::memory_order_relaxed);
  entry->bytes = bytes;
  entry->in_main = forget(policy, entry->key);
  entry->queued = true;
  push_head(policy, queue_of(policy, entry), entry);
  policy->total_bytes += bytes;
  policy->count += 1;
}

void eviction_resize(EvictionPolicy* policy, EvictionEntry* entry, int64_t bytes) {
  if (entry->queued) {
    queue_of(policy, entry)->bytes += bytes - entry->bytes;
    policy->total_bytes += bytes - entry->bytes;
  }
  entry->bytes = bytes;
}

void eviction_remove(EvictionPolicy* policy, EvictionEntry* entry) {
  if (entry->queued) take_out(policy, entry);
}

EvictionEntry* eviction_evict(EvictionPolicy* policy) {
  if (policy->count == 0) return nullptr;
  const int64_t small_share = policy->total_bytes / 10;
  // Each pass over the small queue's tail either evicts it or moves it to the main
  // queue for good, so this loop ends within small.count passes.
  while (policy->small.tail != nullptr &&
         (policy->small.bytes >= small_share || policy->main.tail == nullptr)) {
    EvictionEntry* entry = policy->small.tail;
    if (entry->hits.load(std::memory_order_relaxed) == 0) {
      take_out(policy, entry);
      remember(policy, entry->key);
      return entry;
    }
    to_main_head(policy, entry, 0);
  }
  // Without hits racing with the search, the counters add up to at most three per
  // entry and each move lowers one of them, so the budget is never used up; with
  // them, it bounds the search and the oldest entry goes as it is.
  EvictionEntry* entry = policy->main.tail;
  for (int64_t budget = kEvictionMostHits * policy->main.count; budget > 0; --budget) {
    const uint8_t hits = entry->hits.load(std::memory_order_relaxed);
    if (hits == 0) break;
    to_main_head(policy, entry, static_cast<uint8_t>(hits - 1));
    entry = policy->main.tail;
  }
  take_out(policy, entry);
  return entry;
}

EvictionPlace eviction_place(const EvictionEntry* entry) {
  return {entry->stamp, entry->bytes, entry->hits.load(std::memory_order_relaxed), entry->in_main};
}

void eviction_rebuild(EvictionPolicy* to, EvictionEntry* entries, const EvictionPlace* places,
                      size_t count, EvictionEntry** order) {
  *to = EvictionPolicy{};
  for (size_t i = 0; i < count; ++i) order[i] = &entries[i];
  const auto place_of = [&](const EvictionEntry* entry) -> const EvictionPlace& {
    return places[entry - entries];
  };
  // The small queue first, each queue oldest first. No two entries share a stamp,
  // whenever each place was read: every push has a stamp of its own.
  std::sort(order, order + count, [&](const EvictionEntry* a, const EvictionEntry* b) {
    const EvictionPlace& one = place_of(a);
    const EvictionPlace& other = place_of(b);
    return one.in_main != other.in_main ? other.in_main : one.stamp < other.stamp;
  });
  for (size_t i = 0; i < count; ++i) {
    EvictionEntry* copy = order[i];
    const EvictionPlace& place = place_of(copy);
    copy->newer = nullptr;
    copy->older = nullptr;
    copy->bytes = place.bytes;
    copy->queued = true;
    copy->in_main = place.in_main;
    copy->hits.store(std::min(place.hits, kEvictionMostHits), std::memory_order_relaxed);
    push_head(to, place.in_main ? &to->main : &to->small, copy);
    to->total_bytes += copy->bytes;
    to->count += 1;
  }
}
