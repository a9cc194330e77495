// eviction.h - which kept page to evict when the cache is over its bound: S3-FIFO.
//
// Two FIFO queues of entries, newest at each head, and a ghost: the keys of entries
// lately evicted from the small queue. A new entry enters the small queue, which
// holds about a tenth of the bytes charged, unless its key is in the ghost: a page
// fetched again soon after it was evicted enters the main queue. A hit only raises
// the entry's counter, which stops at 3. To find a victim, the small queue's oldest
// entry goes to the main queue if it was hit since it came in (its counter back to
// 0) and out otherwise, its key to the ghost; once the small queue is below its
// share, the main queue's oldest entry goes round to the head again with its counter
// lowered by one, until one is found whose counter is 0. So a page requested only
// once leaves from the small queue without disturbing the main one, and an entry is
// moved only by the search, never by a hit: a hit writes one byte and needs no lock.
//
// The module is intrusive: the caller embeds an EvictionEntry in each record it
// keeps and one EvictionPolicy for the cache. It does no I/O and never throws; it
// knows nothing of pages and no bound: the caller charges each entry the bytes it
// likes (and changes them as a page grows), compares eviction_total_bytes with its
// bound and asks for victims while it is over. The small queue's share is a tenth of
// the bytes charged at the time of the search, which is about the bound when the
// caller evicts because it is over it.
//
// Memory: the ghost is the only memory of the module's own, allocated once by
// eviction_init and freed by eviction_destroy, never on the way of an insert or a
// search: a ring of the keys in the order of their eviction (8 bytes a key) and an
// open-addressing table of positions in the ring, at most half full (8 bytes a key),
// 2 MiB for the default of 131,072 keys. It remembers as many keys as the main queue
// holds entries, up to that capacity; when it could not be had, the policy works the
// same with no ghost, and every new entry enters the small queue.
//
// Thread safety: every function but eviction_touch and eviction_rebuild reads and
// writes the policy and its entries' links, byte counts and counters, and must be
// called with the one lock held that the caller keeps for the policy (the cache
// lock); eviction_rebuild works on the caller's own copies. eviction_touch writes
// only the entry's atomic counter and needs no lock at all: it may run at the same
// time as any other function, on an entry that is queued or not. A hit that races
// with another one on the same entry, or with the search, may be lost; that only
// makes the entry a little likelier to be evicted.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// The most hits an entry's counter records: the rounds of the main queue it survives.
constexpr uint8_t kEvictionMostHits = 3;

// The default capacity of the ghost, in keys.
constexpr uint32_t kEvictionGhostKeys = 131072;

// A record's place in the queues. Zero-initialised or eviction_entry_init, it is not
// queued; owner and key are the caller's, set by eviction_entry_init while the entry is
// not queued; owner is never read by the module.
struct EvictionEntry {
  void* owner;                // the record that embeds the entry, for the caller
  uint64_t key;               // a hash of the page's URL, for the ghost; 0: none, never remembered
  EvictionEntry* newer;       // next entry toward its queue's head; none at the head
  EvictionEntry* older;       // next entry toward its queue's tail; none at the tail
  int64_t bytes;              // charged to the total while queued
  bool queued;                // in one of the policy's queues
  bool in_main;               // while queued: in the main queue, not the small one
  std::atomic<uint8_t> hits;  // hits counted, 0..3; the only field written without the lock
  uint64_t stamp;             // while queued: the policy's push that put it at its queue's head
};

// One FIFO queue of entries.
struct EvictionQueue {
  EvictionEntry* head;  // newest entry; none when empty
  EvictionEntry* tail;  // oldest entry, the next one the search examines; none when empty
  int64_t bytes;        // sum of its entries' bytes
  int64_t count;        // its entries
};

// The keys lately evicted from the small queue. A key is in the ghost while the table
// holds the position of its latest record in the ring; older records of the same key,
// and those of keys taken out by an insert, stay in the ring until their turn to
// leave and are then skipped.
struct EvictionGhost {
  uint64_t* ring;     // records' keys, oldest at first; none: no ghost
  uint32_t* table;    // position in the ring + 1, or 0 for a free slot; 2 * capacity slots
  uint32_t capacity;  // records the ring holds; a power of two, or 0 for no ghost
  uint32_t first;     // position of the oldest record
  uint32_t records;   // records in the ring, skipped ones included
  uint32_t keys;      // keys in the ghost: the table's used slots
};

struct EvictionPolicy {
  EvictionQueue small;  // where new entries enter
  EvictionQueue main;   // entries hit while in the small queue, and ghost keys fetched again
  EvictionGhost ghost;
  int64_t total_bytes;  // small.bytes + main.bytes
  int64_t count;        // small.count + main.count
  uint64_t pushes;      // entries put at a queue's head so far: the last stamp given
};

// What the search needs of a queued entry, read by eviction_place: its queue, its
// stamp (a queue runs from its oldest stamp at the tail to its newest at the head),
// its bytes and its counter. Places read one at a time, with the lock let go between
// them, describe queues that existed at no one moment, but each entry's place was
// true when it was read, and no two entries ever share a stamp.
struct EvictionPlace {
  uint64_t stamp;
  int64_t bytes;
  uint8_t hits;
  bool in_main;
};

// An empty policy, with a ghost of ghost_keys (rounded up to a power of two, at
// most 2^30; 0 for none) if it can be had. Gives whether it was: without it the
// policy works with no ghost, and eviction_destroy has nothing to free. A
// zero-initialised policy is an empty one with no ghost. The policy must be new or
// destroyed.
bool eviction_init(EvictionPolicy* policy, uint32_t ghost_keys = kEvictionGhostKeys);

// Frees the ghost and leaves the policy empty, with no ghost. Entries still queued
// are forgotten, not touched: their records are the caller's.
void eviction_destroy(EvictionPolicy* policy);

// A fresh, unqueued entry for owner, charged nothing, with the key (a hash of the
// page's URL) by which the ghost remembers it.
void eviction_entry_init(EvictionEntry* entry, void* owner, uint64_t key);

// Queues entry at the head of the small queue, or of the main queue if its key is in
// the ghost (and then no longer), with no hits, charged bytes (0 or more). An entry
// that is already queued is only charged the new bytes.
void eviction_insert(EvictionPolicy* policy, EvictionEntry* entry, int64_t bytes);

// Charges entry bytes (0 or more) in place of its old charge; its place in its queue
// and its hits stay. An entry that is not queued only records the bytes, for a later
// insert to replace.
void eviction_resize(EvictionPolicy* policy, EvictionEntry* entry, int64_t bytes);

// Takes entry out of its queue wherever it is, and its bytes out of the total; its key
// does not go to the ghost. Does nothing for an entry that is not queued, so a record
// that may or may not be queued can always be removed.
void eviction_remove(EvictionPolicy* policy, EvictionEntry* entry);

// Picks the next victim, takes it out of its queue as eviction_remove does and gives
// it; none when both queues are empty. The victim may be any queued entry, the
// newest one included: the caller's record is still its own to unlink and free.
// Entries passed over are moved (small to main, main's tail to its head) but stay
// queued. The work is bounded however hits race with it: each small-queue entry is
// moved at most once, and then the main queue goes round at most three times (one
// move per hit counted) before its oldest entry is taken whatever its counter says;
// the worst case, every entry hit three times, is small.count + 3 * main.count moves.
EvictionEntry* eviction_evict(EvictionPolicy* policy);

// The place of a queued entry.
EvictionPlace eviction_place(const EvictionEntry* entry);

// Makes to (emptied first, with no ghost) the queues that places[0..count) describe,
// with entries[i] queued at places[i]: in its queue in the order of the stamps, with
// its bytes and counter; owners and keys are left as they are. order is room for count
// pointers, which it uses to sort. It touches only what it is given, so on copies of
// the caller's own it needs no lock, and the search run on to (eviction_evict) then
// gives the order in which the policy would evict the entries. Allocates nothing.
void eviction_rebuild(EvictionPolicy* to, EvictionEntry* entries, const EvictionPlace* places,
                      size_t count, EvictionEntry** order);

// Counts a hit on entry. Takes no lock: a relaxed load, and a store only while the
// counter is below its cap, so that many threads hitting one entry do not fight over
// its cache line.
inline void eviction_touch(EvictionEntry* entry) {
  const uint8_t hits = entry->hits.load(std::memory_order_relaxed);
  if (hits < kEvictionMostHits) {
    entry->hits.store(static_cast<uint8_t>(hits + 1), std::memory_order_relaxed);
  }
}

// The bytes charged to the queued entries.
inline int64_t eviction_total_bytes(const EvictionPolicy* policy) { return policy->total_bytes; }
