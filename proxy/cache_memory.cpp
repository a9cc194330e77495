// cache_memory.cpp - the bound on kept pages, their charges, and room for more.
#include "cache_memory.h"

#include <algorithm>
#include <new>

#include "buffer.h"
#include "clock.h"
#include "eviction.h"
#include "locks.h"
#include "say.h"
#include "stats.h"

namespace {

// The kept pages in the order the eviction policy keeps them, and the bound on the
// bytes charged to them and to the evicted pages that clients still hold.
EvictionPolicy eviction_queue GUARDED_BY(global_cache_mx);
int64_t bound GUARDED_BY(global_cache_mx) = INT64_MAX;
// The bound as it was set; bound is lower for a while after memory ran out.
int64_t configured_bound GUARDED_BY(global_cache_mx) = INT64_MAX;
// When memory last ran out (monotonic milliseconds).
int64_t last_shortage GUARDED_BY(global_cache_mx) = 0;
// What evicted pages that clients still read hold (their held_charge, summed): they
// count against the bound until they are released.
int64_t held GUARDED_BY(global_cache_mx) = 0;

// How long after memory ran out a lowered bound stays as it is, and by how much of
// the way back it then grows with each page admitted.
constexpr int64_t kShortageQuietMilliseconds = 1000;
constexpr int64_t kRegrowthMinimum = 1024 * 1024;

// What a buffer's storage may hold past a declared length: its capacity's growth
// step and the zero after the contents.
constexpr int64_t kStorageSlack = 16;

// The next victim that the policy picks among the kept pages that no client reads:
// evicting one that clients read would free nothing until its last reader leaves, so
// those are passed over (queued again, as pages in use). None when every kept page
// is being read.
Page* idle_victim() REQUIRES(global_cache_mx) {
  for (int64_t looked = eviction_queue.count; looked > 0; --looked) {
    EvictionEntry* victim = eviction_evict(&eviction_queue);
    if (victim == nullptr) return nullptr;
    Page* page = static_cast<Page*>(victim->owner);
    if (page->count_clients == 0) return page;
    eviction_insert(&eviction_queue, victim, victim->bytes);
  }
  return nullptr;
}

// Evicts pages that no client reads while what pages hold, with room more, passes
// the bound. Gives whether that made room: false when nothing is left to evict but
// pages still being read.
bool evict_for(int64_t room, Evictions* out) REQUIRES(global_cache_mx) {
  while (eviction_total_bytes(&eviction_queue) + held > bound - room) {
    Page* victim = idle_victim();
    if (victim == nullptr) return false;
    evictPage(victim, out);
    stats_count(StatCounter::kEvictions);
  }
  return true;
}

// A bound lowered when memory ran out grows back toward the configured one, an
// eighth of the way (at least a MiB) for each page admitted once memory has not run
// out for a while: allocations succeed again.
void regrow_bound() REQUIRES(global_cache_mx) {
  if (bound >= configured_bound) return;
  if (monotonic_milliseconds() - last_shortage < kShortageQuietMilliseconds) return;
  bound = std::min(configured_bound,
                   bound + std::max((configured_bound - bound) / 8, kRegrowthMinimum));
}

// Evicts an eighth of what is kept, at least one page, and from now on keeps no more
// than seven eighths of what was kept when memory ran out, as if the bound had been
// reached there. Gives the bytes evicted; *new_bound the bound then.
int64_t evict_for_memory(Evictions* out, int64_t* new_bound) REQUIRES(global_cache_mx) {
  int64_t freed = 0;
  const int64_t held = eviction_total_bytes(&eviction_queue);
  const int64_t goal = held - held / 8;
  while (eviction_total_bytes(&eviction_queue) > 0 &&
         (freed == 0 || eviction_total_bytes(&eviction_queue) > goal)) {
    Page* victim = idle_victim();
    if (victim == nullptr) break;
    freed += victim->eviction.bytes;
    evictPage(victim, out);
    stats_count(StatCounter::kEvictions);
  }
  if (freed > 0) {
    bound = std::min(bound, goal);
    last_shortage = monotonic_milliseconds();
  }
  *new_bound = bound;
  return freed;
}

}  // namespace

void finish_evictions(Evictions* evictions) {
  if (!evictions->lines.empty()) trace("%s", evictions->lines.c_str());
  Page* orphan = evictions->orphans;
  evictions->orphans = nullptr;
  while (orphan != nullptr) {
    Page* next = orphan->orphan_next;
    stop_fetch(orphan);
    (void)removePage(&orphan);  // unlisted, no client: released
    orphan = next;
  }
}

void set_cache_bound(int64_t bytes) {
  MutexLock lock(&global_cache_mx);
  bound = bytes;
  configured_bound = bytes;
}

void enforce_cache_bound() {
  Evictions out;
  {
    MutexLock lock(&global_cache_mx);
    (void)evict_for(0, &out);  // what clients read stays until they are done
  }
  finish_evictions(&out);
}

int64_t cache_bound() {
  MutexLock lock(&global_cache_mx);
  return bound;
}

int64_t cached_bytes() {
  MutexLock lock(&global_cache_mx);
  return eviction_total_bytes(&eviction_queue);
}

int64_t held_bytes() {
  MutexLock lock(&global_cache_mx);
  return held;
}

int64_t cached_pages() {
  MutexLock lock(&global_cache_mx);
  return eviction_queue.count;
}

int64_t page_charge(const Page* page, int64_t response_storage) {
  return response_storage + stable_buffer_storage(page->request) +
         static_cast<int64_t>(sizeof(Page)) +
         static_cast<int64_t>(page->url ? 2 * page->url->size() : 0) + page->vary_head_size;
}

int64_t first_response_charge(int64_t size, int64_t storage) {
  // The storage of a declared length ends at most a growth step past it, so the
  // charge is never raised again, and a kept page is never evicted for its own
  // final charge (by its own fetch thread, which could not release it then). A
  // declared length past what a page may hold is charged as that: it can never be
  // whole, and is not kept.
  const int64_t most = int64_t{kBufferMostContents} + 1;
  const int64_t declared = size < 0 ? -1 : std::min<int64_t>(size, most) + kStorageSlack;
  return std::min<int64_t>(std::max<int64_t>(declared, storage), most);
}

Admission admit_page(Page* page, int64_t charge, Evictions* out) {
  if (charge > bound) return Admission::kTooLarge;
  if (!evict_for(charge, out)) return Admission::kNoRoom;
  eviction_insert(&eviction_queue, &page->eviction, charge);
  regrow_bound();
  return Admission::kAdmitted;
}

void hold_evicted(Page* page, int64_t bytes) {
  page->held_charge = bytes;
  held += bytes;
}

void release_held(Page* page) {
  held -= page->held_charge;
  page->held_charge = 0;
}

void shrink_held(Page* page, int64_t freed) {
  MutexLock lock(&global_cache_mx);
  const int64_t less = std::min(freed, page->held_charge);
  page->held_charge -= less;
  held -= less;
}

void forget_page(Page* page) { eviction_remove(&eviction_queue, &page->eviction); }

void touch_page(Page* page) { eviction_touch(&page->eviction); }

bool recharge_page(Page* page, PageCharge* charge, int64_t storage, bool whole) {
  if (!whole && storage <= charge->response) return true;
  // Whole, it is charged what it holds, which is never more than it was charged
  // ahead: no page is evicted for it then.
  charge->response = whole ? std::min(storage, charge->response) : storage + storage / 8;
  const int64_t bytes = page_charge(page, charge->response);
  Evictions out;
  bool kept;
  {
    MutexLock lock(&global_cache_mx);
    kept = page->listed;
    if (kept && bytes <= page->eviction.bytes) {
      eviction_resize(&eviction_queue, &page->eviction, bytes);  // nothing to evict for it
    } else if (kept) {
      // Out of the queue while others make room for its new charge, so that the
      // policy cannot pick it; then queued again, as the page still arriving it is.
      // (A page is charged more only while it arrives, when a client reads it or it
      // is no longer listed: it is never an orphan of its own fetch thread.)
      forget_page(page);
      const bool fits = bytes <= bound;
      kept = fits && evict_for(bytes, &out);
      if (kept) {
        eviction_insert(&eviction_queue, &page->eviction, bytes);
      } else {
        // Larger than the bound, or no room is left but in pages being read: its
        // clients go on relaying it, windowed, and it is never kept.
        evictPage(page, &out);
        stats_count(StatCounter::kEvictions);
        try {
          out.lines += std::string(fits ? "NON CACHED: no room in the cache, page = "
                                        : "NON CACHED: larger than the cache, page = ") +
                       printable(*page->url) + "\n";
        } catch (const std::bad_alloc&) {
          // The line is lost; the page is no longer kept all the same.
        }
      }
    }
  }
  finish_evictions(&out);
  return kept;
}

bool relieve_memory() {
  Evictions out;
  int64_t freed, new_bound;
  {
    MutexLock lock(&global_cache_mx);
    freed = evict_for_memory(&out, &new_bound);
  }
  if (freed > 0) {
    stats_count(StatCounter::kMemoryRelieved);
    trace("memory is finish: %lld bytes evicted, the cache now keeps at most %lld\n",
          static_cast<long long>(freed), static_cast<long long>(new_bound));
  }
  finish_evictions(&out);
  return freed > 0;
}

void init_cache_memory() {
  bound = INT64_MAX;
  configured_bound = INT64_MAX;
  last_shortage = 0;
  held = 0;
  // Without the memory for its ghost, the policy works all the same, with no memory
  // of evicted pages.
  (void)eviction_init(&eviction_queue);
}

void clear_cache_memory() { eviction_destroy(&eviction_queue); }
