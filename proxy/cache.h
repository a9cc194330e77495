// cache.h - the page record and the cache: a doubly linked list of pages whose
// responses have status 200, newest first, under one lock.
//
// A Page joins one client request with its response. It is shared by the client
// threads attached to it (count_clients) and at most one fetch thread. A page is
// found by the URL of its request line; the newest listed page of a URL wins. An
// index by URL, kept with the list under the cache lock, makes a lookup cost the
// same however many pages are cached. A listed page serves a request only while it
// is fresh, agrees with it on what its Vary names, and comes from an origin that
// the request's client may reach (pageServes). The bytes charged to listed pages
// stay within a bound (cache_memory.h): linking a page evicts others (eviction.h
// picks them), which leave the list and the index at once and are released by their
// last client, or by the cache once their fetch has let go.
//
// A page leaves the reach of lookups for good when its last client leaves and it is
// not a complete response that reads as status 200 (detach_client unlinks it and
// marks it dropped, so that its fetch thread never links it), when its response has
// failed (lookups pass over pages in STATE_FAILED), when a newer copy of its URL is
// complete (unlinkOlderCopies: lookups find the newest copy first, and a complete
// response never fails), and when it is evicted (unlinked and dropped alike). A page
// is released only once no lookup can reach it, and after its fetch thread, if one
// still runs, has let go of it, so exactly one thread releases it. A complete page
// can still have a fetch thread: one that waits briefly for the origin's close after
// a response of declared length.
//
// Pending pages: a first request for a URL starts a fetch, and requests for the same
// URL that would start one of their own while its verdict is not known wait for it
// instead (joinFetch). The page is then the URL's pending page: it is made so by
// joinFetch, under the cache lock, in the same hold that found neither a listed page
// nor a pending one; it stops being pending in settlePage, under the cache lock, once
// its status code is read and is not 200, once a 200's header block has been judged
// (one that may be kept is linked in that same hold), once its response ends or
// fails before either, or once a fixed reply for all (an origin that cannot be
// reached, or is silent) is placed in it; and in detach_client, when its last client
// leaves. A waiter attaches in joinFetch's hold, so it attaches to a page that is
// still pending, and settlePage tells every waiter how to go on (verdict, written
// under the response mutex in the same hold, and broadcast): relay the page, or
// leave it and be dispatched again.
//
// Locks: global_cache_mx guards the list, the index, the links and every page's
// counters and flags marked so below; a page's response.mutex its response and what
// its waiters wait on. The one lock order of the proxy is drawn in docs/design.md.
// The fetch thread links its page with settlePage holding no other lock, after it
// has stored the status code under the response mutex and judged the header block;
// a page whose last client left in between is dropped and stays unlinked. The
// eviction policy's hit counters are relaxed atomics: raising one needs no lock
// (lookups raise them under the cache lock, which they hold anyway).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "access.h"
#include "buffer.h"
#include "eviction.h"
#include "http_parser.h"
#include "say.h"
#include "thread_annotations.h"

struct Evictions;

// The bytes a response that is not kept (a window) may hold ahead of its slowest
// reader while it arrives: its fetch stops reading from the origin while it holds
// that much, and the memory behind the slowest reader goes back to the system.
constexpr int32_t kWindowBytes = 4 * 1024 * 1024;

// One client that reads a page while it may still arrive: where it has got to.
// Linked into the page's readers, and its position written, under the page's
// response mutex.
struct PageReader {
  int32_t position = 0;        // bytes of the response it has been sent
  PageReader* next = nullptr;  // the page's next reader
  bool registered = false;     // linked into a page's readers
};

constexpr int32_t STATE_NONE = 0;
constexpr int32_t STATE_ACTIVE = 1;
constexpr int32_t STATE_DONE = 2;
constexpr int32_t STATE_SENT = 3;
constexpr int32_t STATE_FAILED = 4;

// How a request waiting on a pending page goes on (Page::verdict).
constexpr int32_t VERDICT_WAIT = 0;   // the page is pending: wait
constexpr int32_t VERDICT_HIT = 1;    // a 200, linked into the cache: relay it as a hit
constexpr int32_t VERDICT_REPLY = 2;  // a fixed reply for all: relay it
constexpr int32_t VERDICT_AGAIN = 3;  // any other outcome: leave it, be dispatched again
// A 200 not kept for its size alone (larger than the cache, or no room in it): the
// same bytes for everyone, nothing private at stake: relay it, windowed.
constexpr int32_t VERDICT_SHARE = 4;

// global_cache_mx, the cache lock, is declared with the lock annotations.
extern pthread_mutexattr_t global_cache_mx_attr;

struct Page {
  int32_t count_clients GUARDED_BY(global_cache_mx);  // attached client threads; 1 at creation
  // Status code; -1 until first read. Written once by the fetch thread (under
  // response.mutex, which its readers need not hold: it is atomic); read by the fetch
  // thread, by removePage after the fetch has ended, and by dumps.
  std::atomic<int32_t> result_code;
  // Copy of the client's request up to the end of its header block (all of it when
  // it has none); never changes after addPage. A body is the fetch's to send.
  Buffer request;
  Buffer response;  // grows while the fetch runs; cond announces bytes and final states
  std::atomic<int32_t> state_request;           // STATE_* values; read and written atomically
  std::atomic<int32_t> state_response;          // STATE_* values; read and written atomically
  pthread_t thread GUARDED_BY(response.mutex);  // the fetch thread; zero if none ever ran
  Page* next GUARDED_BY(global_cache_mx);       // next older listed page
  Page* prev GUARDED_BY(global_cache_mx);       // next newer listed page
  bool listed GUARDED_BY(global_cache_mx);      // linked into the list
  bool dropped GUARDED_BY(global_cache_mx);     // abandoned while arriving: never listed again
  bool pending GUARDED_BY(global_cache_mx);     // its URL's pending page (see above)
  // VERDICT_* for the requests that wait on the page; VERDICT_WAIT while pending.
  // Written by settlePage with the cache lock and response.mutex both held.
  int32_t verdict GUARDED_BY(response.mutex);
  HttpField url;  // the request's URL, cut once by addPage; the page's name for lookups
  // The fetch thread still runs and may touch the page. Set before the thread is
  // created, cleared by the thread as the last thing it does with the page; the
  // thread takes response.mutex to clear it, so a stop request sent while it is
  // seen set under that mutex always reaches the live fetch thread.
  bool fetch_running GUARDED_BY(response.mutex);
  // A stop request was sent to the fetch thread; set with fetch_running still set.
  bool stop_requested GUARDED_BY(response.mutex);
  // The origin socket while the fetch thread hands the request over, -1 otherwise:
  // a stop shuts it down, since the thread cannot be cancelled during that send. It
  // is reset before the socket is closed, so it never names another descriptor.
  int32_t sending_sock GUARDED_BY(response.mutex);
  // Next page in a chain of evicted pages that no client reads (Evictions): written
  // under global_cache_mx when the page is chained, then read by whoever finishes the
  // evictions with the lock free, when nothing else can reach the page.
  Page* orphan_next;
  // Threads waiting on response.cond; the fetch thread skips a broadcast nobody
  // waits for.
  int32_t waiters GUARDED_BY(response.mutex);
  // What lookups need to tell whether a kept page may serve a request. Written by
  // the fetch thread before it links the page (origin: by the dispatcher before the
  // fetch starts), never changed afterwards, and read by lookups under the cache
  // lock, through which the linking publishes them.
  int64_t fresh_until;     // monotonic milliseconds after which the page is stale
  char* vary_head;         // the response's header block when it has Vary; else none
  int32_t vary_head_size;  // bytes at vary_head
  // Bytes of the response's final header block at the start of response (interim
  // responses are not stored), once it is whole; 0 before. Read by the clients of a
  // linked page, or of one whose verdict they were given, after the linking or the
  // verdict that publishes it.
  int32_t head_size;
  // When the page was kept (monotonic milliseconds): written before it is linked,
  // as fresh_until.
  int64_t kept_since;
  // The requests it served from the cache, for the listing of kept pages. Raised by
  // the lookups that attach to it, under the cache lock they hold anyway.
  uint64_t hits GUARDED_BY(global_cache_mx);
  // The response has a validator (an ETag or a Last-Modified) that a revalidation
  // can send, once stale. Written, read and published as fresh_until.
  bool validated;
  // The response is a kept page refreshed by the origin's 304 to a revalidation: its
  // clients' requests count as revalidated. Set by the fetch thread before the
  // refreshed bytes are stored.
  std::atomic<bool> revalidated;
  // The response is a stale kept copy served in place of what an origin that failed
  // a revalidation gave (stale on error). Set before its bytes are stored.
  std::atomic<bool> served_stale;
  // The origin's IPv4 address in host order; none for a page that came from no
  // origin (every address, 0.0.0.0 included, can be one).
  std::optional<uint32_t> origin_address;
  // The address of the client whose request made the page (host order), for the
  // lines that say where a fetch failed. Written by the dispatcher before the fetch
  // starts.
  uint32_t client_address;
  // Why the page's response may serve its own client only (CacheQuery::unshared):
  // it is then never linked, whatever the response says. Written by the dispatcher
  // before the fetch starts, never changed afterwards.
  const char* unshared;
  // The response is the 503 reply that stands in for an origin that failed before
  // it sent a byte (it said nothing for the time-out, closed, reset, or did not take
  // the request). Set by the fetch thread before the response is complete.
  std::atomic<bool> failed_fetch;
  // Its place among the kept pages for eviction: under global_cache_mx, but for its
  // hit counter, an atomic that needs no lock to be raised.
  EvictionEntry eviction;
  // What it was charged when it was evicted while clients still read it: it counts
  // against the cache's bound until it is released (cache_memory.h). Guarded by
  // global_cache_mx.
  int64_t held_charge;
  // The clients that read it while it may still arrive: every client attached to a
  // page that is not complete is one (linked in the hold that attaches it), so the
  // slowest of them is known to its fetch.
  PageReader* readers GUARDED_BY(response.mutex);
  // The response is not kept while it arrives (not linked, or no longer): its fetch
  // holds at most kWindowBytes ahead of its slowest reader.
  bool windowed GUARDED_BY(response.mutex);
  // The fetch waits for its slowest reader; a reader that moves on wakes it.
  bool fetch_paused GUARDED_BY(response.mutex);
};

// The page's URL for a trace line, with the bytes that could break the line escaped.
inline Printable printable_url(const Page* page) { return Printable(http_field_text(page->url)); }

// What a request asks of the cache besides its URL: its header block (for a page
// whose Vary names fields), whether it asks for a reload (no kept copy may serve
// it), who asks (a page is served only to clients that may reach its origin), and
// whether its response may be shared at all.
struct CacheQuery {
  const char* head;   // the request's text; read up to the blank line
  int32_t head_size;  // bytes at head
  bool reload;        // fetch anew: kept copies do not count
  uint32_t client;    // the client's IPv4 address in host order
  // Where clients may have the proxy connect (access.h): a page is served only to a
  // client that could have had it fetched itself.
  const AccessRules* access;
  // Why what the origin answers this request may serve its own client only (it
  // carries a body, or its Host names another host than its URL), a fixed text for
  // the "NON CACHED" line; none when it may be shared. Such a request is served by
  // no kept page, joins no fetch under way, and its own is pending for nobody.
  const char* unshared = nullptr;
  // The asking client, as a reader of the page it is attached to, when that page may
  // still arrive (see Page::readers); none: it is not registered.
  PageReader* reader = nullptr;
  // The request is conditional itself (If-None-Match, If-Modified-Since): the origin
  // answers its own conditions, and it revalidates no stale copy.
  bool conditional = false;
};

// Whether page, kept, may serve query at now (monotonic milliseconds): query's
// response may be shared, and the page has not failed, is still fresh, was fetched
// for a request that agrees with query on the fields its Vary names, and comes from
// an origin that query's client may reach.
bool pageServes(const Page* page, const CacheQuery& query, int64_t now);

// Whether a listed page would serve query if it were fresh: pageServes without the
// page's age.
bool serves_but_for_age(const Page* page, const CacheQuery& query);

// Says on standard error where the fetch of page failed, after the line that said
// how: "fetch failed: page = URL, origin = A.B.C.D, client = E.F.G.H" (origin "-"
// when the host did not resolve).
void say_failed_fetch(const Page* page);

// Prints "[init_cache]", makes the cache lock, empties the list, "[/init_cache]".
void init_cache();

// Maintenance: removes head pages until removePage gives -1, then destroys the lock.
// Only when no other thread uses the cache.
void clear_cache();

// A new zero-filled page outside the list: one client, STATE_ACTIVE / STATE_NONE,
// result_code -1, a copy of request up to the end of its header block (read without
// its mutex: the caller is the only writer). What follows the block, a body, is not
// copied: a kept page needs the request's URL and header fields, not the client's
// body, which the fetch sends from the client's own bytes (see Server). Gives none
// after printing "memory is finish".
Page* addPage(Buffer* request);

// Links page at the head of the list, unless its last client has already dropped it
// or it has no URL (no lookup could ever find it). Gives whether it was linked.
// Called by the fetch thread with no lock held.
bool insertPage(Page* page) EXCLUDES(global_cache_mx);

// Called when page's response has become complete: unlinks every listed copy of its
// URL older than page that page serves the request of (all of them, unless page's
// Vary names fields: then those of its own variant), which no lookup finds first
// any more; copies of other variants stay. Those that clients still
// read are dropped, for their last client to release; those with no client left are
// released once their fetch threads have let go of them (or, given evicted, handed
// to it: its caller then finishes them, see cache_memory.h). Does nothing when page
// is not listed or not complete.
void unlinkOlderCopies(Page* page, Evictions* evicted = nullptr) EXCLUDES(global_cache_mx);

// Whether the stale copy that a revalidation asks about may be served in place of
// what its failing origin gives (stale-if-error, or --stale-if-error): it has not
// been stale for longer than that allows (option_seconds: --stale-if-error).
bool stale_may_serve(const Page* stale, int64_t option_seconds);

// Drops every kept copy of key (every variant), or, with prefix, of every URL that
// begins with key, as a newer copy retires an older one: a client that reads one
// still gets all of it, and the next request for its URL is a miss. A fetch of such
// a URL that is under way is not stopped, but what it brings is not kept (it was
// asked before the drop), and later requests do not join it. Gives the kept pages
// dropped, or -1 when there was no memory to look (nothing is dropped then).
int purge_pages(std::string_view key, bool prefix) EXCLUDES(global_cache_mx);

// A listing of the kept pages whose URL begins with a prefix (every one for an empty
// prefix), one line each, those that the eviction policy would keep longest first:
// "BYTES AGE LEFT READERS HITS URL", the bytes charged to it, its age and the seconds
// of freshness it has left (0 once stale; "-" when it states no lifetime), the
// clients reading it now, the requests it served from the cache, and its URL as the
// trace shows it. It is made in two steps. copy_page_listing holds the cache lock only
// to copy what the lines show and each page's place in the eviction queues, a few
// hundred pages a hold, and allocates all that the next step needs; pages kept or
// dropped between two holds may be listed or not, none is listed twice. Then
// write_page_listing works the order out on that copy and writes the lines: it takes
// no lock and allocates nothing, so that it may run in a thread of the lowest
// priority without holding up any other.
struct PageListing;
struct PageListingDeleter {
  void operator()(PageListing* listing) const;
};
using PageListingPtr = std::unique_ptr<PageListing, PageListingDeleter>;

// None when there is no memory for it.
PageListingPtr copy_page_listing(std::string_view prefix) EXCLUDES(global_cache_mx);
void write_page_listing(PageListing* listing);
// The lines, once written.
std::string_view page_listing_text(const PageListing* listing);
// The pages copied, listed or not: what writing the lines costs.
size_t page_listing_pages(const PageListing* listing);

// Takes a stale copy that a revalidation found wanting out of the cache, as
// unlinkOlderCopies takes out an older copy; nothing for one no longer listed.
void drop_stale_copy(Page* page) EXCLUDES(global_cache_mx);

// What joinFetch found for a request that would start a fetch of its own.
enum class Join {
  kLead,  // nothing to join: the request fetches with its page, now pending if it can be
  kHit,   // a listed page of the URL, attached to the caller
  kWait,  // the URL's pending page, attached to the caller, who waits for its verdict
};

// For a request that missed the cache and would start a fetch with page (a new page
// of its own that nobody else knows): in one hold of the cache lock, attaches the
// caller to the newest listed page of page's URL that serves query (kHit), or,
// unless again (the request was dispatched again after waiting once), to the URL's
// pending page (kWait), and sets *found; otherwise makes page the URL's pending page,
// if it has a URL and none is pending yet, and gives kLead. A reload (query->reload)
// joins nothing: page takes the place of the URL's pending page, if there is one,
// for the requests that come later (kLead). A query whose response is unshared
// finds nothing and makes page pending for nobody: kLead. Given stale, a lead that
// is no reload and no conditional request of its own is also given, attached to it,
// the newest listed copy that would serve it but for its age and that has a
// validator: its fetch revalidates that copy (none otherwise). A waiter
// learns only with the verdict whether the page serves it (pageServes).
Join joinFetch(Page* page, bool again, Page** found, const CacheQuery* query = nullptr,
               Page** stale = nullptr) EXCLUDES(global_cache_mx);

// How a page stops being pending (settlePage).
enum class Settle {
  kLink,   // its status code is 200: linked as insertPage links; waiters relay it
  kReply,  // a fixed reply was placed in it for all: waiters relay it; never linked
  kAgain,  // any other code, or the response ended or failed without one
};

// How settlePage's linking went.
enum class Linked {
  kLinked,     // linked: lookups find it, its waiters relay it
  kNotLinked,  // not asked for, or it was dropped, has no URL, or could not be indexed
  kTooLarge,   // larger than the cache's bound: never kept (cache_memory.h)
  kNoRoom,     // nothing was left to evict but pages being read: not kept
};

// Ends page's pending in one hold of the cache lock, linking it for kLink (unless it
// was dropped or has no URL, and then its waiters go again, or the cache has no room
// for its charge, and then they share it: VERDICT_SHARE), and marks a page that is
// not linked windowed (kWindowBytes); it tells the waiters their verdict under the
// response mutex,
// waking them (and the page's readers) unless wake is false: then the caller
// broadcasts on the response's condition variable at once. Works on a page that is
// not pending too (it has no waiters then). Called with no lock held, by the thread
// that fills the page.
// A linked page is charged charge bytes (what it holds or will hold), and older
// pages are evicted as the policy picks them, in the same hold, to keep the bound
// (an "EVICTED" line tells of each); they are released as unlinkOlderCopies releases
// older copies (or handed to evicted).
Linked settlePage(Page* page, Settle how, bool wake = true, int64_t charge = 0,
                  Evictions* evicted = nullptr) EXCLUDES(global_cache_mx);

// Evicts page, listed, in a hold of the cache lock: unlinks and drops it, and chains
// it to out's orphans when no client reads it (to be released once the lock is free),
// with its "EVICTED" line. For cache_memory.cpp, whose policy picks the page.
void evictPage(Page* page, Evictions* out) REQUIRES(global_cache_mx);

// The newest listed page whose URL equals request's, attached to the caller (its
// count_clients raised in the same hold of the cache lock); or none. Pages whose
// response failed are passed over, and so, given a query, are those that do not
// serve it (pageServes); a request or page without a URL never matches.
Page* getItemByRequest(Buffer* request, const CacheQuery* query = nullptr)
    EXCLUDES(global_cache_mx);

// Releases a page that is outside the list, or unlinks and releases a listed page
// with no client attached. Gives 0 when a listed page was removed and the list still
// holds pages, -1 otherwise (printing "oh no count_clients = %d" when clients remain,
// "NULL cache_head" when the list became empty). An inconsistent list ends the
// process with "cache remove: ololo" and status 1. Does not reset *page.
int removePage(Page** page) EXCLUDES(global_cache_mx);

// Accessors; each reads *page under the cache lock and treats a null page as absent.
int get_count_clients(Page** page) EXCLUDES(global_cache_mx);
void increment_client(Page** page) EXCLUDES(global_cache_mx);
// Detaches the caller and gives the number of clients left, in one hold of the cache
// lock, so that of several threads leaving at once exactly one sees 0. When 0 is
// reached on any page but a listed complete one whose text reads as status 200, the
// page is unlinked (or, if pending, no longer pending) and dropped in that same
// hold: lookups no longer find it and its fetch thread will not link it, so the
// thread that saw 0 alone decides its fate.
// Gives -1 for an absent page.
int decrement_client(Page** page) EXCLUDES(global_cache_mx);
// The same, and *release tells the caller whether it must release the page: true
// for the last client of a page that was dropped in that hold, false otherwise. The
// decision is made under the cache lock, so no other thread can claim the page.
// The caller's reader, given, leaves the page's readers in that hold.
int detach_client(Page** page, bool* release, PageReader* reader = nullptr)
    EXCLUDES(global_cache_mx);
// Registers reader with page, its own new page that nobody else knows yet (a fetch
// is about to start on it).
void attachReader(Page* page, PageReader* reader) EXCLUDES(global_cache_mx);
// Leaves the page: detach_client, and for the last client of a page that does not
// stay in the cache, stop_fetch and removePage. Gives what detach_client gives.
int leavePage(Page** page, PageReader* reader = nullptr) EXCLUDES(global_cache_mx);
// Stops the page's fetch thread if it still runs (receiving, handing the request
// over, or reading past the end of a complete response) and waits until it has
// released its Server and will never touch the page again. Called with no lock held
// by whoever is about to release the page.
void stop_fetch(Page* page) EXCLUDES(global_cache_mx);
int getRequestState(Page** page) EXCLUDES(global_cache_mx);
int getResponseState(Page** page) EXCLUDES(global_cache_mx);
int setRequestState(Page** page, int32_t state) EXCLUDES(global_cache_mx);
int setResponseState(Page** page, int32_t state) EXCLUDES(global_cache_mx);
// Whether the page is linked into the list; false for an absent page.
bool isPageCached(Page** page) EXCLUDES(global_cache_mx);

// The status code read from the response's current text; -1 when absent or none yet.
int getResponseCode(Page** page) EXCLUDES(global_cache_mx);

// Diagnostic dump: states, the code read from the text and the URL; "EMPTY CACHE"
// for none. The caller is attached to the page (or it is otherwise kept alive).
void printCacheItem(Page* page) EXCLUDES(global_cache_mx);
// The same after the text before, in one write: a hit's line and its dump cost one
// system call.
void printCacheItemAfter(Page* page, const char* before) EXCLUDES(global_cache_mx);

// The list's newest page, for dumps and tests.
extern Page* cache_head GUARDED_BY(global_cache_mx);
