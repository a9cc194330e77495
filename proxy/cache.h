// cache.h - the page record and the cache: a doubly linked list of pages whose
// responses have status 200, newest first, under one lock.
//
// A Page joins one client request with its response. It is shared by the client
// threads attached to it (count_clients) and at most one fetch thread. A page is
// found by the URL of its request line; the newest listed page of a URL wins. An
// index by URL, kept with the list under the cache lock, makes a lookup cost the
// same however many pages are cached. There is no size limit, no expiry and no
// eviction.
//
// A page leaves the reach of lookups for good when its last client leaves and it is
// not a complete response that reads as status 200 (decrement_client unlinks it and
// marks it dropped, so that its fetch thread never links it), when its response has
// failed (lookups pass over pages in STATE_FAILED), and when a newer copy of its URL
// is complete (unlinkOlderCopies: lookups find the newest copy first, and a complete
// response never fails). A page is released only once no lookup can reach it, and
// after its fetch thread, if one still runs, has let go of it, so exactly one thread
// releases it. A complete page can still have a fetch thread: one that waits briefly
// for the origin's close after a response of declared length.
// A page whose response turns out to have a length nobody can trust is withdrawn
// (withdrawPage): unlinked and dropped while its clients still relay it.
//
// Lock order, all arrows one way, no exceptions:
//
//   Client::mutex                      (dispatcher: lookup and the new page)
//     └─> global_cache_mx              (the list, links, counters, flags)
//           └─> Page::request.mutex    (any number, one at a time)
//                 └─> Page::response.mutex
//
// The fetch thread links its page with insertPage holding no other lock, after it
// has stored the status code under the response mutex; a page whose last client left
// in between is dropped and stays unlinked.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "buffer.h"
#include "http_parser.h"
#include "thread_annotations.h"

constexpr int32_t STATE_NONE = 0;
constexpr int32_t STATE_ACTIVE = 1;
constexpr int32_t STATE_DONE = 2;
constexpr int32_t STATE_SENT = 3;
constexpr int32_t STATE_FAILED = 4;

extern Mutex global_cache_mx;
extern pthread_mutexattr_t global_cache_mx_attr;

struct Page {
  int32_t count_clients GUARDED_BY(global_cache_mx);  // attached client threads; 1 at creation
  // Status code; -1 until first read. Written once by the fetch thread under
  // response.mutex; read by removePage only after the fetch has ended.
  int32_t result_code;
  Buffer request;   // copy of the client's request; never changes after addPage
  Buffer response;  // grows while the fetch runs; cond announces bytes and final states
  std::atomic<int32_t> state_request;           // STATE_* values; read and written atomically
  std::atomic<int32_t> state_response;          // STATE_* values; read and written atomically
  pthread_t thread GUARDED_BY(response.mutex);  // the fetch thread; zero if none ever ran
  Page* next GUARDED_BY(global_cache_mx);       // next older listed page
  Page* prev GUARDED_BY(global_cache_mx);       // next newer listed page
  bool listed GUARDED_BY(global_cache_mx);      // linked into the list
  bool dropped GUARDED_BY(global_cache_mx);     // abandoned while arriving: never listed again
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
  // Next page in a chain given by unlinkOlderCopies; owned by the chain's holder.
  Page* orphan_next;
  // Threads waiting on response.cond; the fetch thread skips a broadcast nobody
  // waits for.
  int32_t waiters GUARDED_BY(response.mutex);
};

// Prints "[init_cache]", makes the cache lock, empties the list, "[/init_cache]".
void init_cache();

// Maintenance: removes head pages until removePage gives -1, then destroys the lock.
// Only when no other thread uses the cache.
void clear_cache();

// A new zero-filled page outside the list: one client, STATE_ACTIVE / STATE_NONE,
// result_code -1, a copy of request (read without its mutex: the caller is the only
// writer). Gives none after printing "memory is finish".
Page* addPage(Buffer* request);

// Links page at the head of the list, unless its last client has already dropped it
// or it has no URL (no lookup could ever find it). Gives whether it was linked.
// Called by the fetch thread with no lock held.
bool insertPage(Page* page) EXCLUDES(global_cache_mx);

// Called when page's response has become complete: unlinks every listed copy of its
// URL older than page, which no lookup can find any more. Those that clients still
// read are dropped, for their last client to release; those with no client left are
// given to the caller, chained through orphan_next, to be released once their fetch
// threads have let go of them. Gives none when page is not listed or not complete.
Page* unlinkOlderCopies(Page* page) EXCLUDES(global_cache_mx);

// Takes page out of the reach of lookups for good while its response still arrives,
// since it can never be kept (its length cannot be trusted): unlinked if listed,
// and never linked afterwards. Its clients go on relaying it; the last one releases
// it. Called by the fetch thread with no lock held.
void withdrawPage(Page* page) EXCLUDES(global_cache_mx);

// The newest listed page whose URL equals request's, attached to the caller (its
// count_clients raised in the same hold of the cache lock); or none. Pages whose
// response failed are passed over; a request or page without a URL never matches.
Page* getItemByRequest(Buffer* request) EXCLUDES(global_cache_mx);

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
// page is unlinked and dropped in that same hold: lookups no longer find it and its
// fetch thread will not link it, so the thread that saw 0 alone decides its fate.
// Gives -1 for an absent page.
int decrement_client(Page** page) EXCLUDES(global_cache_mx);
// The same, and *release tells the caller whether it must release the page: true
// for the last client of a page that was dropped in that hold, false otherwise. The
// decision is made under the cache lock, so no other thread can claim the page.
int detach_client(Page** page, bool* release) EXCLUDES(global_cache_mx);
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

// The list's newest page, for dumps and tests.
extern Page* cache_head GUARDED_BY(global_cache_mx);
