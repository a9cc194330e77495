// cache.cpp - page records and the cache list.
#include "cache.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "access.h"
#include "cache_memory.h"
#include "clock.h"
#include "eviction.h"
#include "framing.h"
#include "http_parser.h"
#include "keep_rules.h"
#include "locks.h"
#include "say.h"

Mutex global_cache_mx;
pthread_mutexattr_t global_cache_mx_attr;
Page* cache_head = nullptr;

namespace {

// A URL's listed pages, oldest first: the back is the newest listed page of the URL,
// the one that a walk of the list from the head would find first; and its pending
// page, if any.
struct UrlEntry {
  std::vector<Page*> pages;
  Page* pending = nullptr;
};

// The pages by URL. Kept under the cache lock together with the list, so that a
// lookup costs the same whatever the number of cached pages; an entry goes when it
// has neither listed pages nor a pending one.
using UrlIndex = std::unordered_map<std::string, UrlEntry>;
UrlIndex& url_index() {
  static UrlIndex* index = new UrlIndex();  // never destroyed: pages outlive main
  return *index;
}

// Takes page out of the list, the index and the eviction queue, and fixes its
// neighbours' links.
void unlink_page(Page* page) REQUIRES(global_cache_mx) {
  forget_page(page);
  if (page->url) {
    const auto entry = url_index().find(*page->url);
    if (entry != url_index().end()) {
      std::vector<Page*>& pages = entry->second.pages;
      pages.erase(std::find(pages.begin(), pages.end(), page));
      if (pages.empty() && entry->second.pending == nullptr) url_index().erase(entry);
    }
  }
  if (page == cache_head) {
    cache_head = page->next;
    if (cache_head != nullptr) cache_head->prev = nullptr;
  } else if (page->next == nullptr) {
    page->prev->next = nullptr;
  } else {
    page->prev->next = page->next;
    page->next->prev = page->prev;
  }
  page->next = nullptr;
  page->prev = nullptr;
  page->listed = false;
}

// Registers reader with page if the page may still arrive (every client of such a
// page is a reader its fetch knows of), in the hold that attaches it.
void link_reader(Page* page, PageReader* reader) REQUIRES(global_cache_mx) {
  if (reader == nullptr || page->state_response == STATE_DONE) return;
  MutexLock lock(&page->response.mutex);
  reader->position = 0;
  reader->next = page->readers;
  reader->registered = true;
  page->readers = reader;
}

// Takes reader out of page's readers, if it is one, and wakes a fetch that waits
// for its slowest reader: it may be this one.
void unlink_reader(Page* page, PageReader* reader) REQUIRES(global_cache_mx) {
  if (reader == nullptr || !reader->registered) return;
  MutexLock lock(&page->response.mutex);
  for (PageReader** link = &page->readers; *link != nullptr; link = &(*link)->next) {
    if (*link == reader) {
      *link = reader->next;
      reader->next = nullptr;
      reader->registered = false;
      if (page->fetch_paused) perr_handler(pthread_cond_broadcast(&page->response.cond));
      return;
    }
  }
}

// Makes page no longer its URL's pending page.
void unpend(Page* page) REQUIRES(global_cache_mx) {
  if (!page->pending) return;
  page->pending = false;
  const auto entry = url_index().find(*page->url);
  entry->second.pending = nullptr;
  if (entry->second.pages.empty()) url_index().erase(entry);
}

// Marks a page that was just unlinked as dropped; one that no client reads is chained
// to out's orphans, to be released once the lock is free. A page already dropped (a
// failed one, still linked) belongs to the client that dropped it.
void drop_unlinked(Page* page, Evictions* out) REQUIRES(global_cache_mx) {
  const bool orphan = page->count_clients == 0 && !page->dropped;
  page->dropped = true;
  if (orphan) {
    page->orphan_next = out->orphans;
    out->orphans = page;
  }
}

// Links page at the head of the list, indexes it and has it admitted with charge
// bytes, other pages evicted into out to make room: kNotLinked when it may not be (it
// was dropped, or has no URL: no lookup could ever find it, or no memory is left to
// index it), kTooLarge when it is larger than the bound, kNoRoom when nothing is left
// to evict but pages being read.
Linked link_page(Page* page, int64_t charge, Evictions* out) REQUIRES(global_cache_mx) {
  if (page->dropped || !page->url) return Linked::kNotLinked;
  switch (admit_page(page, charge, out)) {
    case Admission::kAdmitted:
      break;
    case Admission::kTooLarge:
      return Linked::kTooLarge;
    case Admission::kNoRoom:
      return Linked::kNoRoom;
  }
  try {
    url_index()[*page->url].pages.push_back(page);
  } catch (const std::bad_alloc&) {
    forget_page(page);
    return Linked::kNotLinked;  // no memory to index it: the page stays outside the cache
  }
  page->prev = nullptr;
  page->next = cache_head;
  if (cache_head != nullptr) cache_head->prev = page;
  cache_head = page;
  page->listed = true;
  return Linked::kLinked;
}

// The newest listed page of an index entry whose response has not failed and that
// serves query (when given) at now (monotonic milliseconds, read by the caller before
// it took the cache lock); none if there is none.
Page* newest_usable(const UrlEntry& entry, const CacheQuery* query, int64_t now)
    REQUIRES(global_cache_mx) {
  if (query != nullptr && (query->reload || query->unshared != nullptr)) return nullptr;
  for (auto page = entry.pages.rbegin(); page != entry.pages.rend(); ++page) {
    if ((*page)->state_response == STATE_FAILED) continue;
    if (query == nullptr || pageServes(*page, *query, now)) return *page;
  }
  return nullptr;
}

// For a lead's query: the newest listed copy that would serve it but for its age,
// complete and with a validator, attached to the caller; none for a reload, or for
// a request that is conditional itself (the origin answers its own conditions).
Page* stale_copy(const UrlEntry& entry, const CacheQuery* query) REQUIRES(global_cache_mx) {
  if (query == nullptr || query->reload || query->unshared != nullptr || query->conditional) {
    return nullptr;
  }
  for (auto page = entry.pages.rbegin(); page != entry.pages.rend(); ++page) {
    Page* copy = *page;
    if (copy->validated && copy->state_response == STATE_DONE && copy->head_size > 0 &&
        serves_but_for_age(copy, *query)) {
      ++copy->count_clients;
      return copy;
    }
  }
  return nullptr;
}

void release_page(Page* page) REQUIRES(global_cache_mx) NO_THREAD_SAFETY_ANALYSIS {
  release_held(page);
  clear_buffer(&page->request);
  clear_buffer(&page->response);
  std::free(page->vary_head);
  page->~Page();
  std::free(page);
}

// Takes a listed page out of the cache. One that clients still read counts until
// the last of them lets it go, and what still arrives of it is held a window ahead
// of its slowest reader.
void retire_page(Page* page, Evictions* out) REQUIRES(global_cache_mx) {
  const int64_t bytes = page->eviction.bytes;
  const bool read = page->count_clients > 0;
  unlink_page(page);  // takes it out of its URL's copies too
  drop_unlinked(page, out);
  if (read) {
    hold_evicted(page, bytes);
    MutexLock response_lock(&page->response.mutex);
    page->windowed = true;
  }
}

// Whether page serves the request that other was fetched for, as far as its Vary
// tells: that request's lookups now find page, the newer copy, first.
bool serves_request_of(const Page* page, const Page* other) {
  if (page->vary_head == nullptr) return true;
  const auto text = [](const Buffer& request) {
    return std::string_view(stable_buffer_text(request),
                            static_cast<size_t>(stable_buffer_size(request)));
  };
  return vary_agrees(std::string_view(page->vary_head, static_cast<size_t>(page->vary_head_size)),
                     text(page->request), text(other->request));
}

}  // namespace

void say_failed_fetch(const Page* page) {
  char origin[INET_ADDRSTRLEN] = "-";
  char client[INET_ADDRSTRLEN] = "-";
  if (page->origin_address) {
    const in_addr address{htonl(*page->origin_address)};
    (void)inet_ntop(AF_INET, &address, origin, sizeof origin);  // always fits
  }
  const in_addr address{htonl(page->client_address)};
  (void)inet_ntop(AF_INET, &address, client, sizeof client);  // always fits
  say_error("fetch failed: page = %s, origin = %s, client = %s\n", printable_url(page).c_str(),
            origin, client);
}

void init_cache() {
  trace_line("[init_cache]");
  (void)pthread_mutexattr_init(&global_cache_mx_attr);  // cannot fail on Linux
  (void)pthread_mutex_init(&global_cache_mx, &global_cache_mx_attr);
  MutexLock lock(&global_cache_mx);  // no other thread yet; keeps the analysis exact
  cache_head = nullptr;
  url_index().clear();
  init_cache_memory();
  trace_line("[/init_cache]");
}

void clear_cache() NO_THREAD_SAFETY_ANALYSIS {
  trace_line("[clear_cache]");
  while (removePage(&cache_head) != -1) {
  }
  clear_cache_memory();
  (void)pthread_mutex_destroy(&global_cache_mx);
  (void)pthread_mutexattr_destroy(&global_cache_mx_attr);
  trace_line("[/clear_cache]");
}

Page* addPage(Buffer* request) NO_THREAD_SAFETY_ANALYSIS {
  // The page is known to nobody else yet, and request has no other writer.
  void* memory = std::calloc(1, sizeof(Page));
  if (memory == nullptr) {
    trace_line("memory is finish");
    return nullptr;
  }
  Page* page = new (memory) Page();
  page->count_clients = 1;
  page->state_request = STATE_ACTIVE;
  page->state_response = STATE_NONE;
  page->result_code = -1;
  page->sending_sock = -1;
  page->fresh_until = INT64_MAX;
  page->head_size = 0;
  page->validated = false;
  page->kept_since = 0;
  page->hits = 0;
  page->revalidated = false;
  page->served_stale = false;
  (void)init_buffer(&page->request);   // a page without storage is still usable
  (void)init_buffer(&page->response);  // likewise
  HeaderEnd head;
  const int32_t head_size = feed_header_end(&head, request->data, request->used_size) >= 0
                                ? head.end
                                : request->used_size;
  if (head_size > 0) (void)add_to_buffer(&page->request, request->data, head_size);
  // The page's name for lookups, cut once: its request never changes.
  page->url = http_parser_get_url(stable_buffer_text(page->request));
  // Known to the eviction policy by its URL, so that a page fetched again soon after
  // another copy was evicted is told apart from one never seen.
  eviction_entry_init(&page->eviction, page, page->url ? std::hash<std::string>{}(*page->url) : 0);
  return page;
}

bool insertPage(Page* page) {
  Evictions out;
  bool linked;
  {
    MutexLock lock(&global_cache_mx);
    linked = link_page(page, 0, &out) == Linked::kLinked;
  }
  finish_evictions(&out);
  return linked;
}

bool pageServes(const Page* page, const CacheQuery& query, int64_t now) {
  return now < page->fresh_until && serves_but_for_age(page, query);
}

bool serves_but_for_age(const Page* page, const CacheQuery& query) {
  if (query.unshared != nullptr) return false;
  if (page->state_response == STATE_FAILED) return false;
  if (page->vary_head != nullptr &&
      !vary_agrees(std::string_view(page->vary_head, static_cast<size_t>(page->vary_head_size)),
                   std::string_view(stable_buffer_text(page->request),
                                    static_cast<size_t>(stable_buffer_size(page->request))),
                   std::string_view(query.head, static_cast<size_t>(query.head_size)))) {
    return false;
  }
  // Only to a client that could have had the proxy connect to its origin itself.
  return !page->origin_address || origin_allowed(*query.access, query.client,
                                                 *page->origin_address) == OriginVerdict::kAllowed;
}

Join joinFetch(Page* page, bool again, Page** found, const CacheQuery* query, Page** stale) {
  *found = nullptr;
  if (stale != nullptr) *stale = nullptr;
  // No URL to share a fetch by, or a response that its request keeps for itself.
  if (!page->url || (query != nullptr && query->unshared != nullptr)) return Join::kLead;
  const int64_t now = query != nullptr ? monotonic_milliseconds() : 0;
  MutexLock lock(&global_cache_mx);
  UrlEntry* entry;
  try {
    entry = &url_index()[*page->url];
  } catch (const std::bad_alloc&) {
    return Join::kLead;  // no memory to note it as pending: it fetches alone
  }
  if (Page* listed = newest_usable(*entry, query, now)) {
    ++listed->count_clients;
    ++listed->hits;
    touch_page(listed);
    link_reader(listed, query != nullptr ? query->reader : nullptr);
    *found = listed;
    return Join::kHit;
  }
  if (entry->pending != nullptr) {
    if (again) {
      // It waited once: it fetches alone, pending for nobody, revalidating a stale
      // copy that serves it.
      if (stale != nullptr) *stale = stale_copy(*entry, query);
      return Join::kLead;
    }
    if (query != nullptr && query->reload) {
      // A reload asks for an answer made after it was sent, which a fetch already
      // under way may not be: it fetches for itself, and later requests join its
      // fetch, not the older one (whose waiters keep waiting for it).
      entry->pending->pending = false;
      entry->pending = page;
      page->pending = true;
      return Join::kLead;  // a reload revalidates nothing: it fetches anew
    }
    ++entry->pending->count_clients;
    link_reader(entry->pending, query != nullptr ? query->reader : nullptr);
    *found = entry->pending;
    return Join::kWait;
  }
  entry->pending = page;
  page->pending = true;
  if (stale != nullptr) *stale = stale_copy(*entry, query);
  return Join::kLead;
}

Linked settlePage(Page* page, Settle how, bool wake, int64_t charge, Evictions* evicted) {
  Linked linked = Linked::kNotLinked;
  bool waited;
  Evictions out;
  {
    MutexLock lock(&global_cache_mx);
    unpend(page);
    if (how == Settle::kLink) linked = link_page(page, charge, evicted != nullptr ? evicted : &out);
    MutexLock response_lock(&page->response.mutex);
    // A 200 not kept for its size alone is the same bytes for everyone: those that
    // wait share it.
    const bool shared = linked == Linked::kTooLarge || linked == Linked::kNoRoom;
    page->verdict = linked == Linked::kLinked ? VERDICT_HIT
                    : shared                  ? VERDICT_SHARE
                    : how == Settle::kReply   ? VERDICT_REPLY
                                              : VERDICT_AGAIN;
    // Not kept: what still arrives is held a window ahead of its slowest reader.
    if (linked != Linked::kLinked) page->windowed = true;
    waited = wake && page->waiters > 0;
  }
  // Broadcast with both locks free, so that those woken do not block on them at
  // once. None can miss it: each looks at the verdict under the response mutex
  // before it waits. The caller fills the page, which outlives the call.
  if (waited) perr_handler(pthread_cond_broadcast(&page->response.cond));
  finish_evictions(&out);
  return linked;
}

bool stale_may_serve(const Page* stale, int64_t option_seconds) {
  // Complete: its bytes no longer move.
  const std::string_view head(stable_buffer_text(stale->response),
                              static_cast<size_t>(stale->head_size));
  const int64_t allowed = stale_if_error_allowance(head, option_seconds);
  return allowed > 0 && monotonic_milliseconds() - stale->fresh_until <= allowed * 1000;
}

void drop_stale_copy(Page* page) {
  Evictions out;
  {
    MutexLock lock(&global_cache_mx);
    if (page->listed) retire_page(page, &out);
  }
  finish_evictions(&out);
}

void unlinkOlderCopies(Page* page, Evictions* evicted) {
  Evictions out;
  {
    MutexLock lock(&global_cache_mx);
    if (!page->listed || page->state_response != STATE_DONE) return;
    // A listed page is indexed under its URL, oldest copy first.
    std::vector<Page*>& copies = url_index().at(*page->url).pages;
    // An older copy may still be read, and even still arrive (a reload's copy can
    // complete first): it is retired as an evicted page is. Copies of other variants
    // (their requests differ in a field that page's Vary names) stay.
    for (size_t i = 0; copies[i] != page;) {
      if (serves_request_of(page, copies[i])) {
        retire_page(copies[i], evicted != nullptr ? evicted : &out);  // erases it from copies
      } else {
        ++i;
      }
    }
  }
  finish_evictions(&out);
}

void evictPage(Page* page, Evictions* out) {
  const int64_t bytes = page->eviction.bytes;
  retire_page(page, out);
  try {
    out->lines +=
        "EVICTED: " + std::to_string(bytes) + " bytes, page = " + printable(*page->url) + "\n";
  } catch (const std::bad_alloc&) {
    // The line is lost; the eviction stands.
  }
}

Page* getItemByRequest(Buffer* request, const CacheQuery* query) {
  // A reload counts no kept copy, and a request whose response is its own uses none.
  if (request == nullptr || (query != nullptr && (query->reload || query->unshared != nullptr))) {
    return nullptr;
  }
  // Cut before the cache lock is taken; the caller is the request's only writer.
  const HttpField url = http_parser_get_url(stable_buffer_text(*request));
  if (!url) return nullptr;
  const int64_t now = query != nullptr ? monotonic_milliseconds() : 0;
  MutexLock cache_lock(&global_cache_mx);
  const auto entry = url_index().find(*url);
  if (entry == url_index().end()) return nullptr;
  Page* page = newest_usable(entry->second, query, now);
  if (page != nullptr) {
    ++page->count_clients;
    ++page->hits;
    touch_page(page);
    link_reader(page, query != nullptr ? query->reader : nullptr);
  }
  return page;
}

int purge_pages(std::string_view key, bool prefix) {
  Evictions out;
  int dropped = 0;
  try {
    std::vector<Page*> kept, pending;
    MutexLock lock(&global_cache_mx);
    // Gathered first: each drop may take an entry out of the index.
    const auto gather = [&](UrlEntry& entry) {
      kept.insert(kept.end(), entry.pages.begin(), entry.pages.end());
      if (entry.pending != nullptr) pending.push_back(entry.pending);
    };
    if (prefix) {
      for (auto& [url, entry] : url_index()) {
        if (std::string_view(url).starts_with(key)) gather(entry);
      }
    } else if (const auto found = url_index().find(std::string(key)); found != url_index().end()) {
      gather(found->second);
    }
    // A pending page is still read by the clients that made and joined it: it stays
    // theirs, but is never linked, and later requests fetch anew.
    for (Page* page : pending) {
      page->dropped = true;
      unpend(page);
    }
    for (Page* page : kept) {
      retire_page(page, &out);
      ++dropped;
    }
  } catch (const std::bad_alloc&) {
    return -1;  // nothing was dropped: the gathering comes first
  }
  finish_evictions(&out);
  return dropped;
}

namespace {

// What one line of the listing shows, but its bytes, which are in its place.
struct Shown {
  int64_t kept_since, fresh_until;
  uint64_t hits;
  int32_t readers;
  bool listed;              // its URL begins with the prefix
  size_t url_at, url_size;  // its URL in the listing's copy of them, when listed
};

// Buckets of the index that one hold of the cache lock copies: a few hundred pages,
// some tens of microseconds, so that a hit waits on a listing no longer than on a
// page being linked.
constexpr size_t kListingBuckets = 256;
// Room for URLs that a hold finds free, made with the lock free.
constexpr size_t kListingUrlRoom = 64 * 1024;

// Copies, in holds of the cache lock of kListingBuckets buckets each, the place of
// every kept page (places[i] for shown[i]) and what the lines of those with the
// prefix show. Pages kept or
// dropped between two holds may be in it or not; none is in it twice. An index that
// grew between two holds has moved its pages to other buckets: the copy starts over.
// That ends: the index only ever grows its buckets, each time to about twice as many,
// so a listing starts over at most as often as the cache doubles its pages while it
// is made. Throws bad_alloc.
void copy_listing(std::string_view prefix, std::vector<Shown>* shown,
                  std::vector<EvictionPlace>* places, std::string* urls) {
  const size_t expected = static_cast<size_t>(cached_pages());
  for (;;) {
    shown->clear();
    places->clear();
    urls->clear();
    shown->reserve(expected + 2 * kListingBuckets);
    places->reserve(shown->capacity());
    size_t bucket = 0;
    size_t buckets = 0;
    for (;;) {
      // Grown with the lock free; a hold that needs more grows it under the lock.
      if (shown->capacity() - shown->size() < 2 * kListingBuckets) {
        shown->reserve(2 * shown->capacity());
        places->reserve(shown->capacity());
      }
      if (urls->capacity() - urls->size() < kListingUrlRoom) {
        urls->reserve(2 * urls->capacity() + kListingUrlRoom);
      }
      MutexLock lock(&global_cache_mx);
      const UrlIndex& index = url_index();
      if (bucket == 0) {
        buckets = index.bucket_count();
      } else if (index.bucket_count() != buckets) {
        break;  // rehashed: the buckets copied so far no longer say which pages were
      }
      const size_t end = std::min(buckets, bucket + kListingBuckets);
      for (; bucket < end; ++bucket) {
        for (auto at = index.begin(bucket); at != index.end(bucket); ++at) {
          const std::string& url = at->first;
          const bool listed = url.starts_with(prefix);
          for (const Page* page : at->second.pages) {
            if (!page->eviction.queued) continue;
            places->push_back(eviction_place(&page->eviction));
            shown->push_back({page->kept_since, page->fresh_until, page->hits, page->count_clients,
                              listed, urls->size(), url.size()});
          }
          // Once for all its variants.
          if (listed && !at->second.pages.empty()) *urls += url;
        }
      }
      if (bucket == buckets) return;
    }
  }
}

// The most bytes of a line's figures: five numbers of at most 20 digits, their
// spaces and the newline.
constexpr size_t kMostLineFigures = 5 * 21 + 1;

// Writes "BYTES AGE LEFT READERS HITS URL\n" for one page at out, which has room for
// kMostLineFigures and the URL escaped as the trace escapes it (printable_size);
// gives the end of what it wrote.
char* write_line(const Shown& one, int64_t bytes, std::string_view url, int64_t now, char* out) {
  const auto number = [&](auto value) {
    out = std::to_chars(out, out + 21, value).ptr;
    *out++ = ' ';
  };
  number(bytes);
  number(std::max<int64_t>(0, now - one.kept_since) / 1000);
  if (one.fresh_until == INT64_MAX) {
    *out++ = '-';
    *out++ = ' ';
  } else {
    number(std::max<int64_t>(0, one.fresh_until - now) / 1000);
  }
  number(one.readers);
  number(one.hits);
  out = write_printable(url, out);
  *out++ = '\n';
  return out;
}

}  // namespace

// What a listing copied, and all the memory that writing its lines takes.
struct PageListing {
  std::vector<Shown> shown;
  std::string urls;  // the listed pages' URLs, one after another
  std::vector<EvictionPlace> places;
  std::unique_ptr<EvictionEntry[]> copies;  // one a page, for the policy's search
  std::unique_ptr<EvictionEntry*[]> order;  // the same, sorted, then the victims
  std::unique_ptr<char[]> text;             // room for the lines
  size_t length = 0;                        // bytes written
};

void PageListingDeleter::operator()(PageListing* listing) const { delete listing; }

PageListingPtr copy_page_listing(std::string_view prefix) {
  try {
    PageListingPtr listing(new PageListing());
    copy_listing(prefix, &listing->shown, &listing->places, &listing->urls);
    const size_t count = listing->shown.size();
    size_t room = 0;
    for (const Shown& one : listing->shown) {
      if (one.listed) {
        room += kMostLineFigures +
                printable_size(std::string_view(listing->urls).substr(one.url_at, one.url_size));
      }
    }
    listing->copies.reset(new EvictionEntry[count]());
    listing->order.reset(new EvictionEntry*[count]);
    // Not written before the lines are: pages of it that they do not reach are
    // never touched.
    listing->text.reset(new char[room]);
    return listing;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void write_page_listing(PageListing* listing) {
  // The policy's search on copies of the places gives the victims first: the lines
  // are the other way round.
  const size_t count = listing->shown.size();
  EvictionEntry* const copies = listing->copies.get();
  EvictionEntry** const order = listing->order.get();
  for (size_t i = 0; i < count; ++i) copies[i].owner = &listing->shown[i];
  EvictionPolicy queues;
  eviction_rebuild(&queues, copies, listing->places.data(), count, order);
  size_t victims = 0;
  while (EvictionEntry* victim = eviction_evict(&queues)) order[victims++] = victim;
  const int64_t now = monotonic_milliseconds();
  char* const start = listing->text.get();
  char* out = start;
  for (size_t i = victims; i-- > 0;) {
    const Shown& one = *static_cast<const Shown*>(order[i]->owner);
    if (!one.listed) continue;
    const size_t at = static_cast<size_t>(&one - listing->shown.data());
    out = write_line(one, listing->places[at].bytes,
                     std::string_view(listing->urls).substr(one.url_at, one.url_size), now, out);
  }
  listing->length = static_cast<size_t>(out - start);
}

size_t page_listing_pages(const PageListing* listing) { return listing->shown.size(); }

std::string_view page_listing_text(const PageListing* listing) {
  return {listing->text.get(), listing->length};
}

int removePage(Page** page_ref) {
  MutexLock lock(&global_cache_mx);
  Page* page = *page_ref;
  if (page == nullptr) return -1;
  if (page->result_code != 200) {
    // Never listed: only its own client and fetch thread ever knew it.
    release_page(page);
    return -1;
  }
  if (page->count_clients != 0) {
    trace("oh no count_clients = %d\n", page->count_clients);
    return -1;
  }
  if (!page->listed) {
    // Its code was 200 but it was dropped before it could be linked.
    release_page(page);
    return -1;
  }
  if (cache_head == nullptr) return -1;
  if (page->prev == nullptr && page != cache_head) {
    trace_line("cache remove: ololo");
    std::exit(1);
  }
  unlink_page(page);
  release_page(page);
  if (cache_head == nullptr) {
    trace_line("NULL cache_head");
    return -1;
  }
  return 0;
}

void stop_fetch(Page* page) {
  MutexLock lock(&page->response.mutex);
  if (!page->fetch_running) return;
  // Seen running under the mutex that the thread must take before it lets go of
  // the page, so the identity still names the live fetch thread.
  page->stop_requested = true;
  perr_handler(pthread_cancel(page->thread));
  // A fetch that waits for its slowest reader waits where cancellation cannot act:
  // woken, it sees the stop, and the cancellation acts at its next check.
  if (page->fetch_paused) perr_handler(pthread_cond_broadcast(&page->response.cond));
  // While it hands the request over, the thread cannot be cancelled and its send may
  // wait as long as the origin does not read: shutting the socket down makes the
  // send fail at once. The thread resets sending_sock under this mutex before it
  // closes the socket, so the descriptor is still the origin's.
  if (page->sending_sock != -1) (void)shutdown(page->sending_sock, SHUT_RDWR);
  ++page->waiters;
  while (page->fetch_running) wait_cond(&page->response.cond, &page->response.mutex);
  --page->waiters;
}

void attachReader(Page* page, PageReader* reader) {
  MutexLock lock(&global_cache_mx);
  link_reader(page, reader);
}

int leavePage(Page** page, PageReader* reader) {
  bool release;
  const int left = detach_client(page, &release, reader);
  if (release) {
    stop_fetch(*page);
    (void)removePage(page);  // the outcome is reported by removePage itself
  }
  return left;
}

int get_count_clients(Page** page) {
  MutexLock lock(&global_cache_mx);
  return *page != nullptr ? (*page)->count_clients : -1;
}

void increment_client(Page** page) {
  MutexLock lock(&global_cache_mx);
  if (*page != nullptr) ++(*page)->count_clients;
}

int decrement_client(Page** page) {
  bool release;
  return detach_client(page, &release);
}

int detach_client(Page** page_ref, bool* release, PageReader* reader) {
  *release = false;
  MutexLock lock(&global_cache_mx);
  Page* page = *page_ref;
  if (page == nullptr) return -1;
  unlink_reader(page, reader);
  const int left = --page->count_clients;
  if (left != 0) return left;
  // Decided in this hold, so that no lookup can attach to a page that its last
  // client is about to stop or release: only a listed complete page whose text reads
  // as 200 stays. Reading the code costs only the status line's first two tokens.
  bool keep = page->listed && page->state_response == STATE_DONE;
  if (keep) {
    MutexLock response_lock(&page->response.mutex);
    keep = http_parser_get_response_code(buffer_text(page->response)) == 200;
  }
  if (!keep) {
    page->dropped = true;
    unpend(page);
    // A failed page may stay linked, since lookups pass over it: removePage unlinks it
    // as it does any listed page.
    if (page->listed && page->state_response != STATE_FAILED) unlink_page(page);
    *release = true;
  }
  return left;
}

int getRequestState(Page** page) {
  MutexLock lock(&global_cache_mx);
  return *page != nullptr ? (*page)->state_request.load() : -1;
}

int getResponseState(Page** page) {
  MutexLock lock(&global_cache_mx);
  return *page != nullptr ? (*page)->state_response.load() : -1;
}

int setRequestState(Page** page, int32_t state) {
  MutexLock lock(&global_cache_mx);
  if (*page == nullptr) return -1;
  (*page)->state_request = state;
  return 0;
}

int setResponseState(Page** page, int32_t state) {
  MutexLock lock(&global_cache_mx);
  if (*page == nullptr) return -1;
  (*page)->state_response = state;
  return 0;
}

bool isPageCached(Page** page) {
  MutexLock lock(&global_cache_mx);
  return *page != nullptr && (*page)->listed;
}

int getResponseCode(Page** page_ref) {
  MutexLock lock(&global_cache_mx);
  Page* page = *page_ref;
  if (page == nullptr) return -1;
  MutexLock response_lock(&page->response.mutex);
  return http_parser_get_response_code(buffer_text(page->response));
}

void printCacheItem(Page* page) { printCacheItemAfter(page, ""); }

void printCacheItemAfter(Page* page, const char* before) {
  if (page == nullptr) {
    trace("%s[printCacheItem]\nEMPTY CACHE\n[/printCacheItem]\n", before);
    return;
  }
  // The caller is attached to the page, so it stays alive without the cache lock;
  // its URL was cut once from a request that never changes, and the states are
  // atomic. Only the response's text needs its mutex.
  int32_t code;
  {
    MutexLock response_lock(&page->response.mutex);
    code = http_parser_get_response_code(buffer_text(page->response));
  }
  // Written with no lock held, the lines in one write so that other threads' lines
  // cannot come between them.
  trace(
      "%s[printCacheItem]\nstate_response = %d; state_request = %d; response->result_code = %d; "
      "request.url = %s\n[/printCacheItem]\n",
      before, page->state_response.load(), page->state_request.load(), code,
      printable_url(page).c_str());
}
