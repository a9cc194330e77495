// eviction.cpp - the SIEVE queue and its hand.
#include "eviction.h"

namespace {

// Takes a queued entry out of the links and the totals; the hand, if it was on the
// entry, moves on to the next newer one, where the search would have gone next.
void unlink_entry(EvictionPolicy* policy, EvictionEntry* entry) {
  if (policy->hand == entry) policy->hand = entry->newer;
  if (entry->newer != nullptr) {
    entry->newer->older = entry->older;
  } else {
    policy->head = entry->older;
  }
  if (entry->older != nullptr) {
    entry->older->newer = entry->newer;
  } else {
    policy->tail = entry->newer;
  }
  entry->newer = nullptr;
  entry->older = nullptr;
  entry->queued = false;
  policy->total_bytes -= entry->bytes;
  policy->count -= 1;
}

}  // namespace

void eviction_init(EvictionPolicy* policy) { *policy = EvictionPolicy{}; }

void eviction_entry_init(EvictionEntry* entry, void* owner) {
  entry->owner = owner;
  entry->newer = nullptr;
  entry->older = nullptr;
  entry->bytes = 0;
  entry->queued = false;
  entry->visited.store(false, std::memory_order_relaxed);
}

void eviction_insert(EvictionPolicy* policy, EvictionEntry* entry, int64_t bytes) {
  if (entry->queued) {
    eviction_resize(policy, entry, bytes);
    return;
  }
  entry->visited.store(false, std::memory_order_relaxed);
  entry->bytes = bytes;
  entry->older = policy->head;
  entry->newer = nullptr;
  if (policy->head != nullptr) {
    policy->head->newer = entry;
  } else {
    policy->tail = entry;
  }
  policy->head = entry;
  entry->queued = true;
  policy->total_bytes += bytes;
  policy->count += 1;
}

void eviction_resize(EvictionPolicy* policy, EvictionEntry* entry, int64_t bytes) {
  if (entry->queued) policy->total_bytes += bytes - entry->bytes;
  entry->bytes = bytes;
}

void eviction_remove(EvictionPolicy* policy, EvictionEntry* entry) {
  if (entry->queued) unlink_entry(policy, entry);
}

EvictionEntry* eviction_evict(EvictionPolicy* policy) {
  EvictionEntry* entry = policy->hand != nullptr ? policy->hand : policy->tail;
  if (entry == nullptr) return nullptr;
  // A round clears every mark it passes, so the second round stops; but hits
  // without the lock may mark entries behind the hand meanwhile, so the walk is
  // bounded and then takes the entry where it stands.
  for (int64_t steps = 2 * policy->count; steps > 0; --steps) {
    if (!entry->visited.load(std::memory_order_relaxed)) break;
    entry->visited.store(false, std::memory_order_relaxed);
    entry = entry->newer != nullptr ? entry->newer : policy->tail;
  }
  policy->hand = entry->newer;  // where the next search goes on
  unlink_entry(policy, entry);
  return entry;
}
