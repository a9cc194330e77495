// cache_memory.h - the memory that kept pages hold: the bound, each page's charge,
// room made by eviction, relief when an allocation fails, and the release of what
// was evicted.
//
// Every kept page is charged what it holds: its response's storage (what its
// declared length will take, when it has one; otherwise what it holds, charged
// again an eighth ahead as it grows, and exactly once it is whole), its copy of the
// request's header block, its record and its name. The charges stay within the bound
// (--cache-size): a page is admitted, when it is linked or charged more as it grows,
// in the same hold of the cache lock in which other pages are evicted to make room
// for it, and a page larger than the bound is never kept. Whether a page fits is
// decided here alone.
//
// The bound counts what pages hold, not what the index lists: a page evicted while
// clients still read it counts (what it was charged, less what its fetch gives back
// behind its slowest reader) until its last client lets it go. Only pages that no
// client reads are evicted to make room, since evicting one that is read would free
// nothing yet; a page that finds no room but in pages being read is not kept. Pages
// chosen for eviction leave the list and the index at once (evictPage, in the same
// hold); those that no client reads are released here once the lock is free and
// their fetch threads have let go of them, the others by their last client. A caller
// asks for room and is done.
//
// A response that is not kept while it arrives (kept for no one, or no longer) is
// relayed through a window: it holds at most kWindowBytes (cache.h) ahead of its
// slowest reader, and what lies behind that reader goes back to the system as the
// relay goes. So the memory of responses is at most the bound, plus a window per
// response relayed that is not kept, plus what the allocator keeps aside.
//
// When memory runs out, the bound is lowered (relieve_memory); it grows back toward
// the one that was set once allocations succeed again.
//
// Thread safety: the bound and the queue of kept pages (eviction.h) are guarded by
// global_cache_mx. Functions marked REQUIRES are called by the cache (cache.cpp) in
// its own holds of the lock; the others take it themselves and are called with no
// lock held.
#pragma once

#include <cstdint>
#include <string>

#include "cache.h"
#include "thread_annotations.h"

// What one hold of the cache lock evicted, finished once the lock is free.
struct Evictions {
  Page* orphans = nullptr;  // those no client reads, chained through orphan_next
  std::string lines;        // an "EVICTED" line for each (and a "NON CACHED" one)
};

// Writes the lines of evictions, then stops the fetch threads of its orphans that
// still run and releases them. Called with no lock held.
void finish_evictions(Evictions* evictions) EXCLUDES(global_cache_mx);

// The most bytes kept pages may be charged; unbounded until it is set. set_cache_bound
// evicts nothing by itself: the next admission makes room.
void set_cache_bound(int64_t bytes) EXCLUDES(global_cache_mx);
int64_t cache_bound() EXCLUDES(global_cache_mx);
// Evicts pages that no client reads until what pages hold is within the bound (after
// a reload lowered it), and releases them.
void enforce_cache_bound() EXCLUDES(global_cache_mx);
// The bytes charged to the kept pages now, and those that evicted pages still read
// hold.
int64_t cached_bytes() EXCLUDES(global_cache_mx);
int64_t held_bytes() EXCLUDES(global_cache_mx);
// The pages kept now: those queued for eviction, still arriving or whole.
int64_t cached_pages() EXCLUDES(global_cache_mx);

// What page is charged while its response's storage is response_storage bytes: those,
// its copy of the request's header block, its record, its name and its copy of the
// response's header block (for Vary).
int64_t page_charge(const Page* page, int64_t response_storage);

// The charge of a page's response storage when it is first linked: what its declared
// size will take (size -1: none declared), else the storage it holds now.
int64_t first_response_charge(int64_t size, int64_t storage);

// Whether a page may be kept.
enum class Admission {
  kAdmitted,  // room was made: it is queued among the kept pages
  kTooLarge,  // it is larger than the bound
  kNoRoom,    // nothing is left to evict but pages still being read
};

// Admits page, which is being linked, with charge bytes, in the cache's hold: pages
// that no client reads are evicted (into out) until what pages hold with it fits.
Admission admit_page(Page* page, int64_t charge, Evictions* out) REQUIRES(global_cache_mx);

// page, evicted while clients still read it, holds bytes until it is released
// (release_held, when it is), or until its fetch gives them back (shrink_held).
void hold_evicted(Page* page, int64_t bytes) REQUIRES(global_cache_mx);
void release_held(Page* page) REQUIRES(global_cache_mx);
// Called by a page's fetch thread, with no lock held, when it has given back freed
// bytes of the page's storage behind its slowest reader.
void shrink_held(Page* page, int64_t freed) EXCLUDES(global_cache_mx);

// Takes page, which is being unlinked, out of the queue of kept pages.
void forget_page(Page* page) REQUIRES(global_cache_mx);

// Counts a hit of page for the eviction policy; needs no lock.
void touch_page(Page* page);

// A kept page's response grows: what its storage was last charged for.
struct PageCharge {
  int64_t response = 0;  // bytes of response storage charged
};

// Charges page, linked with charge->response bytes of response storage, again for
// storage bytes now: an eighth ahead once its storage outgrew what was charged, or
// exactly storage (never more than it was charged) when the response is whole.
// Others are evicted to make room, as for admission; a page that alone has grown
// larger than the bound, or finds no room, is taken out of the reach of lookups
// ("NON CACHED: larger than the cache, page = URL", "NON CACHED: no room in the
// cache, page = URL") and its clients go on relaying it. Gives whether the page is
// still kept (false too when it was evicted before). Called by the page's fetch
// thread with no lock held.
bool recharge_page(Page* page, PageCharge* charge, int64_t storage, bool whole)
    EXCLUDES(global_cache_mx);

// After an allocation failed: evicts at least an eighth of the bytes kept (and at
// least one page, if any that no client reads is kept), lowers the bound to seven
// eighths of what was kept, as if it had been reached there (it grows back once
// allocations succeed again), and releases what it evicted. Gives whether anything
// was evicted, that is whether trying again may succeed.
bool relieve_memory() EXCLUDES(global_cache_mx);

// Makes the queue of kept pages and the ghost of the eviction policy (init_cache), or
// destroys them (clear_cache). With the cache lock held, before any other thread
// uses the cache or after the last one has.
void init_cache_memory() REQUIRES(global_cache_mx);
void clear_cache_memory() REQUIRES(global_cache_mx);
