// stats.cpp - per-thread counters, their totals, and the status port's threads.
#include "stats.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <type_traits>

#include "acceptor.h"
#include "cache.h"
#include "cache_memory.h"
#include "clock.h"
#include "locks.h"
#include "perr_handler.h"
#include "say.h"
#include "thread_annotations.h"
#include "workers.h"

namespace {

// A block's slots: the requests by result, then the counters.
constexpr int kSlots = kRequestResults + kStatCounters;

constexpr int slot_of(RequestResult result) { return static_cast<int>(result); }
constexpr int slot_of(StatCounter counter) { return kRequestResults + static_cast<int>(counter); }

// Guards the list of live blocks and the ended threads' totals. A leaf of the lock
// order: a thread's first count may come with the cache lock held (an eviction), and
// nothing is taken under it.
Mutex registry_mx ACQUIRED_AFTER(global_cache_mx) = PTHREAD_MUTEX_INITIALIZER;

// Where a thread stands with its block.
enum class Enlisted : uint8_t {
  kNot,     // it has not counted yet
  kListed,  // its block is listed, and is folded when it ends
  kShared,  // it counts into shared_slots (no key could be had, or it has ended)
};

// A thread's counts. Only its thread writes the slots (a relaxed load and store);
// a reading loads them under registry_mx. Aligned so that no other thread's block
// shares its cache lines. The block has no destructor: a thread-local object with
// one would have its destructor registered by the thread's first use of it, and
// glibc ends the process when that registration finds no memory; the key's
// destructor folds it instead.
struct alignas(64) Block {
  std::atomic<uint64_t> slots[kSlots] = {};
  Block* newer GUARDED_BY(registry_mx) = nullptr;  // the list's neighbours
  Block* older GUARDED_BY(registry_mx) = nullptr;
  Enlisted enlisted = Enlisted::kNot;  // its thread's alone
};
static_assert(std::is_trivially_destructible_v<Block>, "see Block");

constinit thread_local Block own_block;

Block* newest GUARDED_BY(registry_mx) = nullptr;      // the live blocks
uint64_t ended[kSlots] GUARDED_BY(registry_mx) = {};  // the ended threads' counts
// The counts of threads that could not list a block, added atomically.
std::atomic<uint64_t> shared_slots[kSlots] = {};

pthread_key_t fold_key;
pthread_once_t fold_once = PTHREAD_ONCE_INIT;
bool fold_key_made = false;  // set once, under fold_once

// The key's destructor, on a thread that ends: its counts join the ended ones.
void fold(void* arg) EXCLUDES(registry_mx) {
  Block* block = static_cast<Block*>(arg);
  {
    MutexLock hold(&registry_mx);
    for (int i = 0; i < kSlots; ++i) ended[i] += block->slots[i].load(std::memory_order_relaxed);
    if (block->newer != nullptr) block->newer->older = block->older;
    if (block->older != nullptr) block->older->newer = block->newer;
    if (newest == block) newest = block->older;
  }
  // Whatever the thread still counts (in a later key's destructor) is shared: its
  // block is about to go with it.
  block->enlisted = Enlisted::kShared;
}

void make_fold_key() {
  // The first keys need no allocation; without one (none left), threads count into
  // the shared slots.
  fold_key_made = pthread_key_create(&fold_key, fold) == 0;
}

// Lists the calling thread's block, to be folded when the thread ends, or gives it
// the shared slots.
void enlist(Block* block) EXCLUDES(registry_mx) {
  (void)pthread_once(&fold_once, make_fold_key);  // cannot fail
  if (!fold_key_made || pthread_setspecific(fold_key, block) != 0) {
    block->enlisted = Enlisted::kShared;
    return;
  }
  MutexLock hold(&registry_mx);
  block->older = newest;
  block->newer = nullptr;
  if (newest != nullptr) newest->newer = block;
  newest = block;
  block->enlisted = Enlisted::kListed;
}

void add(int slot, uint64_t amount) {
  Block& block = own_block;
  if (block.enlisted == Enlisted::kNot) [[unlikely]] {
    enlist(&block);
  }
  if (block.enlisted == Enlisted::kListed) [[likely]] {
    std::atomic<uint64_t>& value = block.slots[slot];
    value.store(value.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
  } else {
    shared_slots[slot].fetch_add(amount, std::memory_order_relaxed);
  }
}

// The process's threads, from /proc/self/status; -1 when it cannot be read.
int64_t process_threads() {
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd == -1) return -1;
  char text[4096];
  size_t size = 0;
  for (;;) {
    const ssize_t got = read(fd, text + size, sizeof text - 1 - size);
    if (got > 0) size += static_cast<size_t>(got);
    if (got == 0 || size == sizeof text - 1 || (got == -1 && errno != EINTR)) break;
  }
  (void)close(fd);  // read only: nothing to lose
  text[size] = '\0';
  const char* field = std::strstr(text, "\nThreads:");
  if (field == nullptr) return -1;
  return std::strtoll(field + 9, nullptr, 10);
}

// Appends formatted text to out[size] as long as it fits, counting every byte.
class Text {
 public:
  Text(char* out, size_t size) : out_(out), size_(size) {}
  void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    const size_t room = length_ < size_ ? size_ - length_ : 0;
    const int added = std::vsnprintf(room > 0 ? out_ + length_ : nullptr, room, format, args);
    va_end(args);
    if (added > 0) length_ += static_cast<size_t>(added);
  }
  size_t length() const { return length_; }

 private:
  char* out_;
  size_t size_;
  size_t length_ = 0;
};

void add_head(Text* text, const char* name, const char* type, const char* help) {
  text->add("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

void add_counter(Text* text, const char* name, const char* help, uint64_t value) {
  add_head(text, name, "counter", help);
  text->add("%s %llu\n", name, static_cast<unsigned long long>(value));
}

void add_gauge(Text* text, const char* name, const char* help, int64_t value) {
  add_head(text, name, "gauge", help);
  text->add("%s %lld\n", name, static_cast<long long>(value));
}

// The status port: how long a client may take to send its request, and to take the
// answer; the most of its request that is read.
constexpr int kStatusPatienceMilliseconds = 2000;
constexpr size_t kStatusRequestRoom = 8192;  // a purge's URL, percent-encoded, fits
// How long a client may take to take a whole answer (a long listing, say), however
// steadily it takes some.
constexpr int64_t kStatusAnswerMilliseconds = 10000;

int status_sock = -1;  // set before the thread starts, never changed

// The type of every answer but /metrics.
constexpr const char* kPlain = "text/plain; charset=utf-8";

// Opened by stats_port_ready, once the cache's lock and figures may be read. A leaf
// of the lock order.
Mutex gate_mx ACQUIRED_AFTER(global_cache_mx) = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gate_cond = PTHREAD_COND_INITIALIZER;
bool gate_open GUARDED_BY(gate_mx) = false;

// Whether head holds the end of a header block.
bool head_complete(std::string_view head) {
  return head.find("\r\n\r\n") != std::string_view::npos ||
         head.find("\n\n") != std::string_view::npos;
}

// Reads the request into head[kStatusRequestRoom], until its header block has ended,
// the room is full, the client has shut down its side or the patience has run out.
// Gives the bytes read.
size_t read_status_request(int sock, char* head) {
  const int64_t deadline = monotonic_milliseconds() + kStatusPatienceMilliseconds;
  size_t size = 0;
  while (size < kStatusRequestRoom) {
    const int64_t left = deadline - monotonic_milliseconds();
    if (left <= 0) break;
    pollfd pfd{sock, POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(left));
    if (ready == -1 && errno == EINTR) continue;
    if (ready != 1) break;
    const ssize_t got = recv(sock, head + size, kStatusRequestRoom - size, MSG_DONTWAIT);
    if (got > 0) {
      size += static_cast<size_t>(got);
      if (head_complete(std::string_view(head, size))) break;
    } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      break;
    }
  }
  return size;
}

// Sends all of bytes by deadline (monotonic milliseconds), each send waiting at most
// the patience for the client to take some; with no deadline (kNoWait), whatever the
// socket takes at once. What cannot be sent is dropped with the connection.
constexpr int64_t kNoWait = -1;
void send_status(int sock, const char* bytes, size_t size, int64_t deadline) {
  while (size > 0) {
    int flags = MSG_NOSIGNAL;
    if (deadline == kNoWait) {
      flags |= MSG_DONTWAIT;
    } else {
      const int64_t left = deadline - monotonic_milliseconds();
      if (left <= 0) return;
      const int64_t wait = std::min<int64_t>(left, kStatusPatienceMilliseconds);
      const timeval patience{static_cast<time_t>(wait / 1000),
                             static_cast<suseconds_t>(wait % 1000 * 1000)};
      (void)setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);  // valid
    }
    const ssize_t sent = send(sock, bytes, size, flags);
    if (sent == -1 && errno == EINTR) continue;
    if (sent <= 0) return;
    bytes += sent;
    size -= static_cast<size_t>(sent);
  }
}

// Sends an answer, which the client must take within within_ms (kNoWait: which is
// sent without waiting at all).
void answer(int sock, const char* status, const char* extra, const char* type, const char* body,
            size_t body_size, int64_t within_ms = kStatusAnswerMilliseconds) {
  char head[256];
  const int head_size = std::snprintf(head, sizeof head,
                                      "HTTP/1.0 %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n"
                                      "%sConnection: close\r\n\r\n",
                                      status, type, body_size, extra);
  if (head_size <= 0 || static_cast<size_t>(head_size) >= sizeof head) return;  // never
  const int64_t deadline = within_ms == kNoWait ? kNoWait : monotonic_milliseconds() + within_ms;
  send_status(sock, head, static_cast<size_t>(head_size), deadline);
  send_status(sock, body, body_size, deadline);
}

// POST /purge?url=URL (that URL's kept copies) or ?prefix=URL (those of every URL
// that begins with it): 200 with the number of pages dropped, 404 when none was kept.
void purge(int sock, std::string_view request) {
  std::string key;
  bool bad = false;
  bool prefix = false;
  if (!status_query(request, "url", &key, &bad) && !bad) {
    prefix = status_query(request, "prefix", &key, &bad);
  }
  if (bad || key.empty()) {
    answer(sock, "400 Bad Request", "", kPlain, "bad request\n", 12);
    return;
  }
  const int dropped = purge_pages(key, prefix);
  if (dropped < 0) {
    answer(sock, "503 Service Unavailable", "", kPlain, "no memory\n", 10);
    return;
  }
  trace("PURGED: %d pages, %s = %s\n", dropped, prefix ? "prefix" : "page", Printable(key).c_str());
  char body[32];
  const int length = std::snprintf(body, sizeof body, "%d\n", dropped);
  if (dropped == 0) {
    answer(sock, "404 Not Found", "", kPlain, "0\n", 2);
  } else {
    answer(sock, "200 OK", "", kPlain, body, static_cast<size_t>(length));
  }
}

// Ends an answer before the caller closes sock. What the client sent past what was
// read stays unread: its end is shut first and a little of it dropped, so that the
// close does not reset the answer away.
void finish_status(int sock) {
  (void)shutdown(sock, SHUT_WR);
  char discard[1024];
  for (int i = 0; i < 4 && recv(sock, discard, sizeof discard, MSG_DONTWAIT) > 0; ++i) {
  }
}

// Listings made at once: each holds its copy of what it shows, some hundreds of
// bytes a page, until its answer is sent.
constexpr int kStatusListings = 2;
// Pages up to which the lines are written without a thread of the idle class: a
// few milliseconds of work, which a thread would not save.
constexpr size_t kListingPagesInPlace = 4096;
std::atomic<int> status_listings{0};

void* write_listing(void* listing) {
  // The class is chosen here: thread attributes name no such class. Without the
  // right (a filter of system calls that forbids it, say) the lines are written at
  // the common priority.
  const sched_param none{};
  (void)pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
  write_page_listing(static_cast<PageListing*>(listing));
  return nullptr;
}

// A listing is for people, and may be long: once it has copied what it shows (under
// the cache lock, at the common priority), its order and lines are worked out in a
// thread of the idle class, which takes only the CPU that the proxy's requests
// leave, and which every other thread that wakes up preempts at once. That thread
// takes no lock and allocates nothing (write_page_listing), so no other thread ever
// waits for it; the answer is sent from this one again. Without such a thread the
// lines are written here, as those of a short listing are.
void write_in_idle_class(PageListing* listing) {
  if (page_listing_pages(listing) <= kListingPagesInPlace) {
    write_page_listing(listing);
    return;
  }
  pthread_attr_t attributes;
  (void)pthread_attr_init(&attributes);                             // cannot fail on Linux
  (void)pthread_attr_setstacksize(&attributes, kWorkerStackBytes);  // a valid size
  pthread_t thread;
  const int err = pthread_create(&thread, &attributes, write_listing, listing);
  (void)pthread_attr_destroy(&attributes);
  if (err != 0) {
    write_page_listing(listing);
    return;
  }
  perr_handler(pthread_join(thread, nullptr));
}

// GET /pages, or /pages?prefix=URL: the kept pages, a line each.
void answer_listing(int sock, std::string_view request) {
  std::string key;
  bool bad;
  if (!status_query(request, "prefix", &key, &bad)) key.clear();
  if (bad) {
    answer(sock, "400 Bad Request", "", kPlain, "bad request\n", 12);
    return;
  }
  if (status_listings.fetch_add(1, std::memory_order_relaxed) >= kStatusListings) {
    status_listings.fetch_sub(1, std::memory_order_relaxed);
    answer(sock, "503 Service Unavailable", "", kPlain, "busy\n", 5);
    return;
  }
  if (PageListingPtr listing = copy_page_listing(key)) {
    write_in_idle_class(listing.get());
    const std::string_view text = page_listing_text(listing.get());
    answer(sock, "200 OK", "", kPlain, text.data(), text.size());
  } else {
    answer(sock, "503 Service Unavailable", "", kPlain, "no memory\n", 10);
  }
  status_listings.fetch_sub(1, std::memory_order_relaxed);
}

// Answers one connection of the status port; the caller ends it (finish_status) and
// closes it.
void serve_status(int sock) {
  char head[kStatusRequestRoom];
  const size_t size = read_status_request(sock, head);
  const std::string_view request(head, size);
  if (request.find('\n') == std::string_view::npos) {
    // No request line came, or one longer than the room, which is refused rather
    // than carried out cut short (a purge of a shorter prefix, say).
    if (size == kStatusRequestRoom) {
      answer(sock, "400 Bad Request", "", kPlain, "bad request\n", 12);
    }
    return;
  }
  switch (route_status_request(request)) {
    case StatusRoute::kMetrics: {
      char body[kMetricsRoom];
      const size_t length = format_metrics(stats_totals(), stats_gauges(), body, sizeof body);
      if (length >= sizeof body) {
        answer(sock, "500 Internal Server Error", "", kPlain, "", 0);  // never: see the test
        break;
      }
      answer(sock, "200 OK", "", "text/plain; version=0.0.4", body, length);
      break;
    }
    case StatusRoute::kHealth:
      // A proxy that is stopping takes no more connections: a load balancer's check
      // sees it down at once, while it finishes the requests in flight.
      if (accepting_stopped()) {
        answer(sock, "503 Service Unavailable", "", kPlain, "stopping\n", 9);
      } else {
        answer(sock, "200 OK", "", kPlain, "ok\n", 3);
      }
      break;
    case StatusRoute::kPurge:
      purge(sock, request);
      break;
    case StatusRoute::kPages:
      answer_listing(sock, request);
      break;
    case StatusRoute::kNotFound:
      answer(sock, "404 Not Found", "", kPlain, "not found\n", 10);
      break;
    case StatusRoute::kNotAllowed: {
      const bool purging = request.find(" /purge") < request.find('\n');
      answer(sock, "405 Method Not Allowed", purging ? "Allow: POST\r\n" : "Allow: GET\r\n", kPlain,
             "method not allowed\n", 19);
      break;
    }
    case StatusRoute::kBadRequest:
      answer(sock, "400 Bad Request", "", kPlain, "bad request\n", 12);
      break;
  }
}

// Connections of the status port served at once, each by a thread of its own, so
// that a client slow to send or to take its answer (or a long listing) keeps no
// health check waiting; past them, a connection gets the 503 answer at once.
constexpr int kStatusConnections = 64;
// Connections waiting to be accepted: more than are served at once, so that a burst
// of them is not left to retry its connection a second later.
constexpr int kStatusBacklog = 128;
std::atomic<int> status_serving{0};

// Says the status port is busy, without waiting for the client: so small an answer
// to a new connection fits its buffer at once.
void answer_busy(int sock) {
  answer(sock, "503 Service Unavailable", "", kPlain, "busy\n", 5, kNoWait);
  finish_status(sock);
}

void* serve_status_thread(void* arg) {
  int ignored;
  (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &ignored);  // valid argument
  const int sock = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  serve_status(sock);
  // Free before the client can see the end of its answer, so that a client who
  // has had it may count on the room.
  status_serving.fetch_sub(1, std::memory_order_relaxed);
  finish_status(sock);
  (void)close(sock);  // nothing to do about a failing close
  return nullptr;
}

// Starts a detached thread of the status port; gives pthread_create's result.
int start_detached(void* (*run)(void*), void* arg) {
  pthread_attr_t attributes;
  (void)pthread_attr_init(&attributes);                                     // cannot fail on Linux
  (void)pthread_attr_setstacksize(&attributes, kWorkerStackBytes);          // a valid size
  (void)pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);  // a valid state
  pthread_t thread;
  const int err = pthread_create(&thread, &attributes, run, arg);
  (void)pthread_attr_destroy(&attributes);
  return err;
}

void* status_thread(void*) {
  int ignored;
  (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &ignored);  // valid argument
  {
    MutexLock hold(&gate_mx);
    while (!gate_open) wait_cond(&gate_cond, &gate_mx);
  }
  for (;;) {
    const int sock = accept4(status_sock, nullptr, nullptr, SOCK_CLOEXEC);
    if (sock == -1) {
      // A shortage (of descriptors, say) lasts a while: pause rather than spin.
      if (errno != EINTR && errno != ECONNABORTED) {
        const timespec pause{0, 100 * 1000 * 1000};
        (void)nanosleep(&pause, nullptr);
      }
      continue;
    }
    void* const arg = reinterpret_cast<void*>(static_cast<intptr_t>(sock));
    if (status_serving.fetch_add(1, std::memory_order_relaxed) < kStatusConnections &&
        start_detached(serve_status_thread, arg) == 0) {
      continue;
    }
    status_serving.fetch_sub(1, std::memory_order_relaxed);
    answer_busy(sock);
    (void)close(sock);  // nothing to do about a failing close
  }
  return nullptr;
}

}  // namespace

RequestResult request_result_of(CacheResult result) {
  switch (result) {
    case CacheResult::kHit:
      return RequestResult::kHit;
    case CacheResult::kMiss:
      return RequestResult::kMiss;
    case CacheResult::kWait:
      return RequestResult::kWait;
    case CacheResult::kDenied:
      return RequestResult::kDenied;
    case CacheResult::kOriginDenied:
      return RequestResult::kOriginDenied;
    case CacheResult::kReply:
      return RequestResult::kReply;
    case CacheResult::kFailed:
      return RequestResult::kFailed;
    case CacheResult::kRevalidated:
      return RequestResult::kRevalidated;
    case CacheResult::kStale:
      return RequestResult::kStale;
    case CacheResult::kTunnel:
      return RequestResult::kTunnel;
    case CacheResult::kNone:
      return RequestResult::kNone;
  }
  return RequestResult::kNone;
}

const char* request_result_label(RequestResult result) {
  switch (result) {
    case RequestResult::kHit:
      return "hit";
    case RequestResult::kMiss:
      return "miss";
    case RequestResult::kWait:
      return "wait";
    case RequestResult::kRevalidated:
      return "revalidated";
    case RequestResult::kStale:
      return "stale";
    case RequestResult::kTunnel:
      return "tunnel";
    case RequestResult::kDenied:
      return "denied";
    case RequestResult::kOriginDenied:
      return "origin_denied";
    case RequestResult::kReply:
      return "reply";
    case RequestResult::kFailed:
      return "failed";
    case RequestResult::kTimedOut:
      return "timed_out";
    case RequestResult::kNone:
      return "none";
  }
  return "none";
}

void stats_count(StatCounter counter, uint64_t amount) { add(slot_of(counter), amount); }

void stats_count_request(RequestResult result, uint64_t bytes_sent) {
  add(slot_of(result), 1);
  if (bytes_sent > 0) add(slot_of(StatCounter::kClientBytes), bytes_sent);
}

StatsTotals stats_totals() {
  uint64_t sums[kSlots];
  for (int i = 0; i < kSlots; ++i) sums[i] = shared_slots[i].load(std::memory_order_relaxed);
  {
    MutexLock hold(&registry_mx);
    for (int i = 0; i < kSlots; ++i) sums[i] += ended[i];
    for (const Block* block = newest; block != nullptr; block = block->older) {
      for (int i = 0; i < kSlots; ++i) sums[i] += block->slots[i].load(std::memory_order_relaxed);
    }
  }
  StatsTotals totals{};
  for (int i = 0; i < kRequestResults; ++i) totals.requests[i] = sums[i];
  for (int i = 0; i < kStatCounters; ++i) totals.counters[i] = sums[kRequestResults + i];
  return totals;
}

StatsGauges stats_gauges() {
  StatsGauges gauges{};
  gauges.cache_pages = cached_pages();
  gauges.cache_bytes = cached_bytes();
  gauges.cache_bound_bytes = cache_bound();
  gauges.connections_open = connections_served();
  gauges.threads = process_threads();
  return gauges;
}

size_t format_metrics(const StatsTotals& totals, const StatsGauges& gauges, char* out,
                      size_t size) {
  Text text(out, size);
  add_head(&text, "proxy_requests_total", "counter",
           "Requests ended, by result: the access log's word, or timed_out where the time-out "
           "ended the request on the client's side.");
  for (int i = 0; i < kRequestResults; ++i) {
    text.add("proxy_requests_total{result=\"%s\"} %llu\n",
             request_result_label(static_cast<RequestResult>(i)),
             static_cast<unsigned long long>(totals.requests[i]));
  }
  const auto counter = [&totals](StatCounter which) {
    return totals.counters[static_cast<int>(which)];
  };
  add_counter(&text, "proxy_client_bytes_total", "Bytes sent to clients, header included.",
              counter(StatCounter::kClientBytes));
  add_counter(&text, "proxy_origin_bytes_total", "Bytes received from origins.",
              counter(StatCounter::kOriginBytes));
  add_counter(&text, "proxy_origin_fetches_total", "Fetches from origins started.",
              counter(StatCounter::kOriginFetches));
  add_counter(&text, "proxy_origin_timeouts_total",
              "Fetches whose origin was silent for the time-out.",
              counter(StatCounter::kOriginTimeouts));
  add_counter(&text, "proxy_evictions_total", "Kept pages evicted.",
              counter(StatCounter::kEvictions));
  add_counter(&text, "proxy_memory_relieved_total",
              "Failed allocations after which evicting kept pages made room to try again.",
              counter(StatCounter::kMemoryRelieved));
  add_gauge(&text, "proxy_cache_pages", "Pages kept in the cache.", gauges.cache_pages);
  add_gauge(&text, "proxy_cache_bytes", "Bytes charged to the kept pages.", gauges.cache_bytes);
  add_gauge(&text, "proxy_cache_bound_bytes",
            "The most bytes kept pages may be charged now (lower for a while after memory ran "
            "out).",
            gauges.cache_bound_bytes);
  add_gauge(&text, "proxy_connections_open", "Client connections accepted and not yet closed.",
            gauges.connections_open);
  add_gauge(&text, "proxy_threads", "Threads of the process.", gauges.threads);
  return text.length();
}

StatusRoute route_status_request(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const size_t method_end = line.find(' ');
  if (method_end == 0 || method_end == std::string_view::npos) return StatusRoute::kBadRequest;
  std::string_view target = line.substr(method_end + 1);
  target = target.substr(0, target.find(' '));
  if (target.empty()) return StatusRoute::kBadRequest;
  const std::string_view method = line.substr(0, method_end);
  const std::string_view path = target.substr(0, target.find('?'));
  StatusRoute route;
  if (path == "/metrics") {
    route = StatusRoute::kMetrics;
  } else if (path == "/health") {
    route = StatusRoute::kHealth;
  } else if (path == "/purge") {
    route = StatusRoute::kPurge;
  } else if (path == "/pages") {
    route = StatusRoute::kPages;
  } else {
    return method == "GET" || method == "POST" ? StatusRoute::kNotFound : StatusRoute::kNotAllowed;
  }
  return method == (route == StatusRoute::kPurge ? "POST" : "GET") ? route
                                                                   : StatusRoute::kNotAllowed;
}

bool status_query(std::string_view head, std::string_view name, std::string* value, bool* bad) {
  *bad = false;
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  std::string_view target = line.substr(first + 1);
  target = target.substr(0, target.find(' '));
  const size_t question = target.find('?');
  if (question == std::string_view::npos) return false;
  for (std::string_view rest = target.substr(question + 1);;) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const size_t equals = pair.find('=');
    if (pair.substr(0, equals) == name && equals != std::string_view::npos) {
      const std::string_view encoded = pair.substr(equals + 1);
      value->clear();
      for (size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
          *value += encoded[i];
          continue;
        }
        const auto hex = [](char c) {
          return c >= '0' && c <= '9'   ? c - '0'
                 : c >= 'a' && c <= 'f' ? c - 'a' + 10
                 : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                        : -1;
        };
        const int high = i + 2 < encoded.size() ? hex(encoded[i + 1]) : -1;
        const int low = i + 2 < encoded.size() ? hex(encoded[i + 2]) : -1;
        if (high < 0 || low < 0 || (high == 0 && low == 0)) {
          *bad = true;
          return true;
        }
        *value += static_cast<char>(high * 16 + low);
        i += 2;
      }
      return true;
    }
    if (amp == std::string_view::npos) return false;
    rest.remove_prefix(amp + 1);
  }
}

bool start_stats_port(int port) {
  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int err = 0;
  if (sock == -1) {
    err = errno;
  } else {
    // As for the proxy's own port: a restart need not wait for TIME_WAIT to pass.
    const int reuse = 1;
    (void)setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);  // best effort
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == -1 ||
        listen(sock, kStatusBacklog) == -1) {
      err = errno;
      (void)close(sock);
    }
  }
  char text[128];
  if (err != 0) {
    say_error("proxy: --stats-port: cannot listen on 127.0.0.1:%d: %s\n", port,
              strerror_r(err, text, sizeof text));
    return false;
  }
  status_sock = sock;
  err = start_detached(status_thread, nullptr);
  if (err != 0) {
    say_error("proxy: --stats-port: cannot start its thread: %s\n",
              strerror_r(err, text, sizeof text));
    (void)close(sock);
    status_sock = -1;
    return false;
  }
  trace("status port 127.0.0.1:%d\n", port);
  return true;
}

void stats_port_ready() {
  MutexLock hold(&gate_mx);
  gate_open = true;
  (void)pthread_cond_broadcast(&gate_cond);  // cannot fail on a valid cond
}
