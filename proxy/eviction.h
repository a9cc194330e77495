// eviction.h - which kept page to evict when the cache is over its bound: SIEVE.
//
// One queue of entries, newest at the head, and a hand that walks it from the tail
// toward the head. A hit only marks its entry as visited. To find a victim, the hand
// clears the mark of each marked entry it passes, leaving it where it is, and stops
// at the first unmarked one, which is taken out; the hand stays there for the next
// search and goes round to the tail when it passes the head. An entry is never moved,
// so a hit writes one flag and needs no lock, and a page requested only once is
// evicted the first time the hand reaches it.
//
// The module is intrusive: the caller embeds an EvictionEntry in each record it
// keeps and one EvictionPolicy for the cache. It allocates nothing, does no I/O and
// never throws; it knows nothing of pages and no bound: the caller charges each
// entry the bytes it likes (and changes them as a page grows), compares
// eviction_total_bytes with its bound and asks for victims while it is over.
//
// Thread safety: every function but eviction_touch reads and writes the policy and
// its entries' links and byte counts, and must be called with the one lock held that
// the caller keeps for the policy (the cache lock). eviction_touch writes only the
// entry's atomic mark and needs no lock at all: it may run at the same time as any
// other function, on an entry that is queued or not.
#pragma once

#include <atomic>
#include <cstdint>

// A record's place in the queue. Zero-initialised or eviction_entry_init, it is not
// queued; owner is the caller's, set once, and never read by the module.
struct EvictionEntry {
  void* owner;                // the record that embeds the entry, for the caller
  EvictionEntry* newer;       // next entry toward the head; none at the head
  EvictionEntry* older;       // next entry toward the tail; none at the tail
  int64_t bytes;              // charged to the total while queued
  bool queued;                // in the policy's queue
  std::atomic<bool> visited;  // hit since the hand last passed; the only field without the lock
};

struct EvictionPolicy {
  EvictionEntry* head;  // newest queued entry; none when empty
  EvictionEntry* tail;  // oldest queued entry; none when empty
  EvictionEntry* hand;  // next entry to examine; none: start at the tail
  int64_t total_bytes;  // sum of the queued entries' bytes
  int64_t count;        // queued entries
};

// An empty policy.
void eviction_init(EvictionPolicy* policy);

// A fresh, unqueued entry for owner, charged nothing.
void eviction_entry_init(EvictionEntry* entry, void* owner);

// Queues entry at the head, unvisited, charged bytes (0 or more). An entry that is
// already queued is only charged the new bytes.
void eviction_insert(EvictionPolicy* policy, EvictionEntry* entry, int64_t bytes);

// Charges entry bytes (0 or more) in place of its old charge; its place in the queue
// and its mark stay. An entry that is not queued only records the bytes, for a later
// insert to replace.
void eviction_resize(EvictionPolicy* policy, EvictionEntry* entry, int64_t bytes);

// Takes entry out of the queue wherever it is, and its bytes out of the total. Does
// nothing for an entry that is not queued, so a record that may or may not be queued
// can always be removed.
void eviction_remove(EvictionPolicy* policy, EvictionEntry* entry);

// Picks the next victim, takes it out of the queue as eviction_remove does and gives
// it; none when the queue is empty. The victim may be any queued entry, the newest
// one included: the caller's record is still its own to unlink and free.
EvictionEntry* eviction_evict(EvictionPolicy* policy);

// Marks entry as hit. Takes no lock: a relaxed load, and a store only when the mark
// is not yet set, so that many threads hitting one entry do not fight over its cache
// line.
inline void eviction_touch(EvictionEntry* entry) {
  if (!entry->visited.load(std::memory_order_relaxed)) {
    entry->visited.store(true, std::memory_order_relaxed);
  }
}

// The bytes charged to the queued entries.
inline int64_t eviction_total_bytes(const EvictionPolicy* policy) { return policy->total_bytes; }
