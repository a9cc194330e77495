// server.cpp - the origin fetch thread: it sends the request, stores the response
// as it arrives and ends it (the dispatch that starts it is dispatch.cpp's).
#include "server.h"

#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "cache.h"
#include "cache_memory.h"
#include "clock.h"
#include "fixed_replies.h"
#include "framing.h"
#include "http_parser.h"
#include "keep_rules.h"
#include "locks.h"
#include "options.h"
#include "response_reader.h"
#include "say.h"
#include "stats.h"
#include "workers.h"

namespace {

// A receive takes as much of the response as the socket holds, up to this size:
// one system call and one hold of the response mutex per 256 KiB, not per few
// bytes (larger receives gain nothing measurable on loopback; see bench/RESULTS.md).
constexpr int32_t kReceiveSize = 256 * 1024;
// After a complete response the origin's own close is awaited this long, and this
// much of what it still sends is read and dropped, before the proxy closes the
// connection itself: the connection is never reused, and an origin that keeps it
// open (a kept-alive one) must not hold a thread and a descriptor for long.
constexpr int kDrainMilliseconds = 1000;
constexpr int64_t kDrainBytes = 64 * 1024;

// kComplete: the response reached the length its header block declares, or it has
// no body; the page took STATE_DONE then, and the thread waited a bounded time for
// the origin's close, storing nothing more.
// kFailed: a reset or a receive error, no memory, or the origin's close before the
// response had ended (inside a header block, or short of its declared length).
// kStoodIn: the fetch failed before any byte of a response came (the origin said
// nothing for the time-out, did not take the request, closed or reset): the 503
// reply stands in for its response.
// kSendFailed: handing the request over failed because a stop shut the socket down.
enum class Ending { kSendFailed, kClosed, kFailed, kComplete, kStoodIn };

// What the fetch thread has learnt of the response so far, as the reader reads it
// (response_reader.h), and what it has done with the page. The thread is the only
// writer of the response, so it reads it without the lock, and every byte is looked
// at once however many stretches the response comes in.
struct Arrival : ResponseReading {
  bool settled = false;    // the page is no longer pending: its waiters were told
  bool linked = false;     // it was linked into the cache when it was settled, and is kept
  PageCharge charge;       // what the cache was charged for its response
  int32_t given_back = 0;  // storage before this offset went back to the system (windowed)
};

// The least a window gives back to the system at a time: one call per MiB relayed.
constexpr int32_t kGiveBackBytes = 1024 * 1024;

// For a response that is not kept (windowed, see kWindowBytes): waits while it holds
// kWindowBytes ahead of its slowest reader, the origin's connection left unread so
// that the origin waits too, and gives back to the system the memory behind that
// reader (the storage's addresses stay; no byte moves, and nobody reads below his own
// position again). A stop ends the wait; the cancellation then acts at the next
// check. Called by the fetch thread, the response's only writer, with no lock held.
void keep_within_window(Page* page, Arrival* arrival) {
  char* data;
  int32_t slowest;
  {
    MutexLock lock(&page->response.mutex);
    if (!page->windowed) return;
    const int32_t stored = page->response.used_size;
    for (;;) {
      slowest = stored;
      for (const PageReader* reader = page->readers; reader != nullptr; reader = reader->next) {
        slowest = std::min(slowest, reader->position);
      }
      if (stored - slowest < kWindowBytes || page->stop_requested) break;
      page->fetch_paused = true;
      wait_cond(&page->response.cond, &page->response.mutex);
      page->fetch_paused = false;
    }
    data = page->response.data;  // moves only when this thread grows it
  }
  // Only the body, never the header block that the reading may still look at, and
  // only whole pages of memory.
  if (!arrival->head_done || slowest - arrival->given_back < kGiveBackBytes) return;
  static const uintptr_t page_size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t base = reinterpret_cast<uintptr_t>(data);
  const uintptr_t from =
      (base + static_cast<uintptr_t>(std::max(arrival->given_back, arrival->head.end)) + page_size -
       1) &
      ~(page_size - 1);
  const uintptr_t to = (base + static_cast<uintptr_t>(slowest)) & ~(page_size - 1);
  if (to > from) {
    // Cannot fail for memory of our own; where it did, the memory would only stay.
    (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    shrink_held(page, static_cast<int64_t>(to - from));
  }
  arrival->given_back = slowest;
}

// Takes the header block that has just ended (head.end bytes are stored), as the
// reader reads it (read_header_block): a 200's block is judged with the page's
// request, at the time it ended. A length that is not one valid number is said here.
void take_header_block(Page* page, Arrival* arrival) {
  const std::string_view request(stable_buffer_text(page->request),
                                 static_cast<size_t>(stable_buffer_size(page->request)));
  if (read_header_block(arrival, stable_buffer_text(page->response), request, std::time(nullptr)) ==
      BlockSays::kBadLength) {
    trace("NON CACHED: bad length, page = %s\n", printable_url(page).c_str());
  }
}

// How a response that the origin's close ends turns out (judge_close): whole when
// nothing came at all (an empty response) or when its final header block gave no
// length; failed when cut short inside a header block, or before its declared length.
Ending closed_ending(Page* page, const Arrival& arrival) {
  return judge_close(arrival, stable_buffer_size(page->response)) == CloseSays::kWhole
             ? Ending::kClosed
             : Ending::kFailed;
}

// Receives at most room bytes into into, blocking while the socket is empty: the
// receive takes what the socket holds. Cancellation acts here, and at the check
// that opens each pass, and nowhere else. Gives what recv gives, with its errno.
ssize_t receive(int sock, char* into, int32_t room) {
  int ignored;
  (void)pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &ignored);  // valid argument
  const ssize_t got = recv(sock, into, static_cast<size_t>(room), 0);
  const int recv_error = errno;
  (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &ignored);  // valid argument
  if (got > 0) stats_count(StatCounter::kOriginBytes, static_cast<uint64_t>(got));
  errno = recv_error;
  return got;
}

// Makes the memory present, for writing, for as many bytes at into (at most room)
// as the socket already holds, in one call and before the receive: taken inside the
// receive, each page's fault would be taken with the socket locked, which delays
// its acknowledgements and slows the origin's sending (an 8 MiB miss took a third
// longer). Bytes that have not come cost no memory. Only whole pages within the
// area are touched; nothing is written to them. Where the system cannot do it, the
// faults are taken in the receive, as before.
void make_present(int sock, char* into, int32_t room) {
  static const uintptr_t page_size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  int queued = 0;
  if (ioctl(sock, FIONREAD, &queued) != 0 || queued <= 0) return;
  const uintptr_t start = reinterpret_cast<uintptr_t>(into);
  const uintptr_t from = (start + page_size - 1) & ~(page_size - 1);
  const uintptr_t to = (start + static_cast<uintptr_t>(std::min(queued, room))) & ~(page_size - 1);
  if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
}

// Appends bytes to the response, in one hold of the response mutex, and tells
// whether some reader waits for them (unless waited is none). False when the
// response cannot grow.
bool store(Page* page, const char* bytes, int32_t size, bool* waited = nullptr) {
  for (bool again = false;; again = true) {
    {
      MutexLock lock(&page->response.mutex);
      if (append_to_buffer(&page->response, bytes, size) == 0) {
        if (waited != nullptr) *waited = page->waiters > 0;
        return true;
      }
    }
    // Kept pages make room once, with no lock held; then storing fails.
    if (again || !relieve_memory()) return false;
  }
}

// The response is complete: no byte will be added. Its readers are told at once, and
// older copies of its URL, which lookups can no longer find, are released.
void complete_response(Page* page) {
  {
    MutexLock lock(&page->response.mutex);
    page->state_response = STATE_DONE;
    perr_handler(pthread_cond_broadcast(&page->response.cond));
  }
  unlinkOlderCopies(page);
}

// Notes the status code, which the stored text now shows. A page with any code but
// 200 can never be kept: its pending ends at once, and its readers and waiters are
// woken, unless wake is false (the caller then completes the response at once,
// which wakes them all). A 200 is settled once its header block has been judged
// (settle_judged). Gives whether the page was settled.
bool note_code(Page* page, Arrival* arrival, bool wake = true) {
  int32_t code;
  {
    MutexLock lock(&page->response.mutex);  // this thread is result_code's only writer
    page->result_code = http_parser_get_response_code(buffer_text(page->response));
    code = page->result_code;
  }
  if (code == 200) return false;
  (void)settlePage(page, Settle::kAgain, wake);
  arrival->settled = true;
  trace("NON CACHED: code = %d, page = %s\n", code, printable_url(page).c_str());
  return true;
}

// For a 200 whose final header block has been judged, and that is not settled yet:
// links the page into the cache if it may be kept, with how long it stays fresh and,
// when its Vary names fields, a copy of its header block for the lookups that must
// compare them; or sends those that wait on it on, since it is served to its own
// client only. Wakes as note_code. Gives whether it settled the page now.
bool settle_judged(Page* page, Arrival* arrival, bool wake) {
  if (arrival->settled || page->result_code != 200 || !arrival->head_done) return false;
  // A response that its request keeps for itself is never kept, whatever it says.
  Verdict keep = page->unshared != nullptr ? Verdict{false, 0, page->unshared} : arrival->keep;
  const char* block = stable_buffer_text(page->response) + arrival->block;
  const std::string_view head(block, static_cast<size_t>(arrival->head.end - arrival->block));
  // Charged what it will hold when its length is declared, else what it holds now,
  // and then more as it grows (recharge_page).
  arrival->charge.response =
      first_response_charge(arrival->size, stable_buffer_storage(page->response));
  if (keep.keep && arrival->size > kBufferMostContents) {
    keep = Verdict{false, 0, "larger than a page may hold"};
  }
  if (keep.keep && has_vary(head)) {
    page->vary_head = static_cast<char*>(std::malloc(head.size()));
    if (page->vary_head == nullptr) {
      keep = Verdict{false, 0, "no memory"};  // it could not tell whom it may serve
    } else {
      std::memcpy(page->vary_head, head.data(), head.size());
      page->vary_head_size = static_cast<int32_t>(head.size());
    }
  }
  // (The final response's block is its first one: interim responses are not stored.)
  if (arrival->block == 0) page->head_size = static_cast<int32_t>(head.size());
  page->validated = keep.keep && has_validator(head);
  const int64_t cap = settings().max_lifetime_seconds;
  if (keep.keep && cap > 0 && keep.lifetime_seconds > cap) keep.lifetime_seconds = cap;
  if (keep.keep && keep.lifetime_seconds != kForever) {
    page->fresh_until = monotonic_milliseconds() + keep.lifetime_seconds * 1000;
  }
  page->kept_since = monotonic_milliseconds();
  // Linked with no response mutex held, so the lock order has no exception. A page
  // whose last client left in between, or that has no URL, stays unlinked, and one
  // larger than the cache is not kept.
  const Linked linked = settlePage(page, keep.keep ? Settle::kLink : Settle::kAgain, wake,
                                   page_charge(page, arrival->charge.response));
  arrival->settled = true;
  arrival->linked = linked == Linked::kLinked;
  if (linked == Linked::kLinked) {
    trace("NEW ITEM IN CACHE: code = 200, page = %s\n", printable_url(page).c_str());
  } else if (linked == Linked::kTooLarge) {
    trace("NON CACHED: larger than the cache, page = %s\n", printable_url(page).c_str());
  } else if (linked == Linked::kNoRoom) {
    trace("NON CACHED: no room in the cache, page = %s\n", printable_url(page).c_str());
  } else if (keep.keep) {
    trace("NON CACHED: code = 200, page = %s\n", printable_url(page).c_str());
  } else if (keep.reason != nullptr) {
    trace("NON CACHED: %s, page = %s\n", keep.reason, printable_url(page).c_str());
  }
  return true;
}

// The response's first bytes show that no status code will ever be read from them (a
// zero byte ends their text before its first blank): the page can never be kept, so
// those that wait on it are sent on at once rather than when the fetch ends.
void note_no_code(Page* page, Arrival* arrival, bool wake) {
  (void)settlePage(page, Settle::kAgain, wake);
  arrival->settled = true;
  trace("NON CACHED: no status code, page = %s\n", printable_url(page).c_str());
}

// After a complete response: waits at most kDrainMilliseconds for the origin's own
// close, reading into discard and dropping at most kDrainBytes of what it still
// sends (dropped counts those already dropped), and then lets go of the connection,
// which the caller closes. The wait is a receive with a time-out (the socket's own),
// so that cancellation acts there as in any receive.
Ending drain(Server* server, char* discard, int32_t discard_size, int64_t dropped) {
  const int64_t deadline = monotonic_milliseconds() + kDrainMilliseconds;
  while (dropped < kDrainBytes) {
    const int64_t left = deadline - monotonic_milliseconds();
    if (left <= 0) break;
    const timeval patience = timeval_of_milliseconds(left);
    (void)setsockopt(server->sock, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);  // valid
    // Never more than is still allowed: what is read is dropped.
    const int32_t room =
        static_cast<int32_t>(std::min<int64_t>(discard_size, kDrainBytes - dropped));
    const ssize_t got = receive(server->sock, discard, room);
    if (got == 0) {
      trace("recv(%d) server: shutdown\n", server->sock);
      return Ending::kComplete;
    }
    if (got > 0) {
      dropped += got;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      say_perror("recv() server");  // after the response: nothing is lost
      return Ending::kComplete;
    }
  }
  trace("recv(%d) server: still open after the response, closing\n", server->sock);
  return Ending::kComplete;
}

// Sends size bytes in as many sends as it takes; more tells that more bytes follow at
// once, so that the two parts of a request leave together rather than the second
// waiting for the origin's acknowledgement of the first.
bool send_all(int sock, const char* bytes, size_t size, bool more) {
  while (size > 0) {
    const ssize_t sent = send(sock, bytes, size, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (sent == -1) {
      if (errno == EINTR) continue;
      return false;  // EAGAIN: the socket's time-out, the origin read nothing
    }
    bytes += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

// Hands the whole request to the origin: the page's copy of its header block, then
// what followed it in the client's bytes, which are released once sent. The page's
// request never changes, so it is read without its mutex, and no lock is held while
// a send may wait for the origin. A stop during the send shuts the socket down (see
// stop_fetch), so that a send waiting for room fails, and so does the next one.
enum class Sending {
  kComplete,  // all of it went
  kSilent,    // the origin took nothing for the time-out
  kFailed,    // otherwise; *error holds why
};

Sending send_request(Server* server, Page* page, int* error) {
  const int32_t head = stable_buffer_size(page->request);
  const int32_t rest = server->request_size - std::min(head, server->request_size);
  // A revalidation sends its conditional header block in place of the page's copy
  // (its request has no body).
  const char* head_bytes =
      server->conditional != nullptr ? server->conditional : stable_buffer_text(page->request);
  const int32_t head_size = server->conditional != nullptr ? server->conditional_size : head;
  const bool sent = send_all(server->sock, head_bytes, static_cast<size_t>(head_size), rest > 0) &&
                    send_all(server->sock, server->request_bytes + (server->request_size - rest),
                             static_cast<size_t>(rest), false);
  *error = sent ? 0 : errno;
  std::free(server->request_bytes);
  server->request_bytes = nullptr;
  server->request_size = 0;
  if (sent) return Sending::kComplete;
  return *error == EAGAIN || *error == EWOULDBLOCK ? Sending::kSilent : Sending::kFailed;
}

// The fetch failed before any byte of a response came: its client gets the 503
// reply in its place, as for an origin that cannot be reached (and the access log
// says that the fetch failed). Those that wait on the page get it too for
// Settle::kReply (an origin that says nothing would keep each of them as long), or
// try for themselves for Settle::kAgain (a connection that was closed or reset may
// have been this one's alone). Gives kStoodIn; kFailed when bytes had come, or when
// the reply cannot be stored.
Ending stand_in(Page* page, Arrival* arrival, Settle how) {
  if (stable_buffer_size(page->response) > 0 || arrival->settled) return Ending::kFailed;
  page->failed_fetch = true;
  if (!store(page, kReply503.data(), static_cast<int32_t>(kReply503.size()))) {
    return Ending::kFailed;
  }
  trace("NON CACHED: page = %s\n", printable_url(page).c_str());
  (void)settlePage(page, how);
  arrival->settled = true;
  return Ending::kStoodIn;
}

// The origin said nothing for the time-out: before any byte of its response the 503
// reply stands in for it; after some, the response has failed as a cut one does.
// The origin failed a revalidation before any byte of its answer, or answered with
// a server error: its client gets the stale copy, as it is, in place of the 503
// reply or the error (it is not kept again).
Ending serve_stale(Server* server, Page* page, Arrival* arrival) {
  const Page* stale = server->stale;
  trace("STALE ON ERROR: page = %s\n", printable_url(page).c_str());
  page->served_stale = true;
  page->result_code = 200;  // this thread is its only writer
  // The copy serves its lead, whose lookup found it; those that joined may be other
  // variants, or clients its origin is not for: they try for themselves, and each
  // revalidates the copy only if it serves them.
  (void)settlePage(page, Settle::kAgain);
  arrival->settled = true;
  // Complete: its bytes no longer move.
  if (!store(page, stable_buffer_text(stale->response), stable_buffer_size(stale->response))) {
    return Ending::kFailed;
  }
  return Ending::kStoodIn;
}

// As stand_in, but for a revalidation whose stale copy may serve in the 503 reply's
// place: that copy.
Ending stand_in_or_stale(Server* server, Page* page, Arrival* arrival, Settle how) {
  if (server->stale != nullptr && stable_buffer_size(page->response) == 0 && !arrival->settled &&
      stale_may_serve(server->stale, settings().stale_if_error_seconds)) {
    return serve_stale(server, page, arrival);
  }
  return stand_in(page, arrival, how);
}

Ending fall_silent(Server* server, Page* page, Arrival* arrival) {
  stats_count(StatCounter::kOriginTimeouts);
  trace("recv(%d) server: silent for %d s\n", server->sock, settings().timeout_seconds);
  say_failed_fetch(page);
  return stand_in_or_stale(server, page, arrival, Settle::kReply);
}

// Whether a stop was requested: the page's last client has left, and nobody reads
// what the fetch does any more.
bool stop_requested(Page* page) {
  MutexLock lock(&page->response.mutex);
  return page->stop_requested;
}

// A fetch that failed before any byte of a response says so on standard error, with
// the URL, since its clients only get the 503 reply: what names the call (send or
// recv), sock the origin's connection, and why what happened.
void report_no_response(const char* what, int sock, const char* why, const Page* page) {
  say_error("%s(%d) server: %s, page = %s\n", what, sock, why, printable_url(page).c_str());
  say_failed_fetch(page);
}

enum class Taken { kStored, kComplete, kNoMemory };

// Stores the size bytes just received (no more than the response still lacks, once
// its header block tells) and takes the steps that they complete: header blocks,
// the status code, the response's end. Before the status code is read the bytes lie
// in the thread's own area and are copied in; after it, in_place, they lie in the
// response's storage just past its contents and are only made contents. Readers are
// woken once, after the bytes are stored. *dropped counts the bytes past the end.
Taken take_bytes(Page* page, Arrival* arrival, const char* bytes, int32_t size, bool in_place,
                 int64_t* dropped) {
  // Header blocks, interim ones included. Each is read once its end has come: in
  // place, it lies in the storage already; otherwise it is stored first.
  int32_t looked = 0;  // bytes searched for the end of a header block
  int32_t from = 0;    // bytes before this one are stored (not in place)
  while (!arrival->head_done && looked < size) {
    const int32_t head_part =
        feed_response_header_end(&arrival->head, bytes + looked, size - looked);
    if (head_part < 0) break;
    looked += head_part;
    if (!in_place) {
      if (!store(page, bytes + from, looked - from)) return Taken::kNoMemory;
      from = looked;
    }
    take_header_block(page, arrival);
  }
  const int32_t contents = stable_buffer_size(page->response);
  int32_t keep = size - from;
  if (arrival->size >= 0)
    keep = static_cast<int32_t>(std::min<int64_t>(keep, arrival->size - contents));
  *dropped = size - from - keep;
  bool waited;  // some reader waits for the bytes
  if (in_place) {
    MutexLock lock(&page->response.mutex);
    commit_to_buffer(&page->response, keep);
    waited = page->waiters > 0;
  } else if (!store(page, bytes + from, keep, &waited)) {
    return Taken::kNoMemory;
  }
  // The readers are woken once: at the response's end, by the status code's step,
  // which wakes whoever waits on the page, or else for the bytes alone, with the
  // mutex free, since a reader woken while it is held would only block on it (none
  // can miss the bytes: readers look at used_size under the mutex before waiting,
  // and the page outlives the call, since its fetch thread, this one, still runs).
  const bool complete = arrival->size >= 0 && stable_buffer_size(page->response) == arrival->size;
  bool woken = false;
  if (page->result_code == -1 && !arrival->code.never()) {
    if (code_readable(stable_buffer_text(page->response), stable_buffer_size(page->response),
                      &arrival->code)) {
      woken = note_code(page, arrival, !complete);
    } else if (arrival->code.never()) {
      note_no_code(page, arrival, !complete);
      woken = true;
    }
  }
  if (settle_judged(page, arrival, !complete)) woken = true;
  if (complete) return Taken::kComplete;  // complete_response wakes them
  if (arrival->linked) {
    arrival->linked =
        recharge_page(page, &arrival->charge, stable_buffer_storage(page->response), false);
  }
  if (waited && !woken) (void)pthread_cond_broadcast(&page->response.cond);  // valid cond
  return Taken::kStored;
}

// The most fields a 304 to a revalidation may have.
constexpr size_t kMostNotModifiedFields = 256;

// The origin's 304 to a revalidation, whose header block is not_modified: the page
// is filled with the stale copy refreshed by it (its header block updated from the
// 304's fields, its body as it was), which is judged, kept and relayed as a 200 that
// came whole at once; the stale copy, older, then goes. Gives how the fetch ends.
Ending refresh_stale(Server* server, Page* page, Arrival* arrival, std::string_view not_modified) {
  const Page* stale = server->stale;
  // Complete: its bytes no longer move.
  const std::string_view stored(stable_buffer_text(stale->response),
                                static_cast<size_t>(stable_buffer_size(stale->response)));
  const std::string_view stored_head = stored.substr(0, static_cast<size_t>(stale->head_size));
  // The merge compares every kept field with the 304's: a 304 of more fields than any
  // origin sends is refused, as one past the area is.
  if (count_fields(not_modified) > kMostNotModifiedFields) {
    report_no_response("recv", server->sock, "a 304 of more than 256 fields", page);
    return stand_in_or_stale(server, page, arrival, Settle::kAgain);
  }
  const size_t room = 2 * (stored_head.size() + not_modified.size()) + 64;
  char* head = static_cast<char*>(std::malloc(room));
  if (head == nullptr && relieve_memory()) head = static_cast<char*>(std::malloc(room));
  if (head == nullptr) return stand_in(page, arrival, Settle::kAgain);
  const size_t head_size = refreshed_head(stored_head, not_modified, std::time(nullptr), head);
  trace("REVALIDATED: page = %s\n", printable_url(page).c_str());
  page->revalidated = true;
  arrival->final_begun = true;
  int64_t dropped;
  Taken taken = take_bytes(page, arrival, head, static_cast<int32_t>(head_size), false, &dropped);
  std::free(head);
  const std::string_view body = stored.substr(stored_head.size());
  if (taken == Taken::kStored && !body.empty()) {
    taken =
        take_bytes(page, arrival, body.data(), static_cast<int32_t>(body.size()), false, &dropped);
  }
  if (taken == Taken::kNoMemory) return Ending::kFailed;
  // Whole, with or without a declared length: nothing more is read from the origin.
  complete_response(page);
  return Ending::kComplete;
}

// Sends the request and stores the response until the origin closes, storing fails,
// or the response reaches the size its header block declares (then the origin's
// close is awaited for a bounded time). Each pass receives what the socket holds.
// Cancellation is acted on only in the receive and at the check that opens each
// pass; everywhere else it is disabled.
Ending fetch_response(Server* server, Page* page, Arrival* arrival_ref) {
  Arrival& arrival = *arrival_ref;
  int error;
  const Sending sent = send_request(server, page, &error);
  {
    MutexLock lock(&page->response.mutex);
    page->sending_sock = -1;
  }
  if (sent == Sending::kSilent) return fall_silent(server, page, &arrival);
  if (sent == Sending::kFailed) {
    // A stop shuts the socket down to end a send that waits: nobody reads the page.
    if (stop_requested(page)) return Ending::kSendFailed;
    char text[128];
    report_no_response("send", server->sock, strerror_r(error, text, sizeof text), page);
    return stand_in_or_stale(server, page, &arrival, Settle::kAgain);
  }
  (void)setRequestState(&page, STATE_SENT);     // the page is never absent here
  (void)setResponseState(&page, STATE_ACTIVE);  // likewise
  trace("OK server(%d) SEND REQUEST\n", server->sock);

  // The fetch thread is the response's only writer: it reads the stored size and
  // text without the lock. Until the status code has been read, the bytes are
  // received into this area on the thread's stack, so that nothing past the
  // contents is written while the text is read as a whole; from then on, straight
  // into the page's storage, so that they are copied once, from the socket to the
  // page.
  char area[kReceiveSize];
  // Before the final response begins, the bytes received are held at area[0, held),
  // those before held_from belonging to interim responses already dropped.
  int32_t held = 0;
  int32_t held_from = 0;
  for (;;) {
    int ignored;
    (void)pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &ignored);  // valid argument
    pthread_testcancel();
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &ignored);  // valid argument
    if (held_from > 0) {
      std::memmove(area, area + held_from, static_cast<size_t>(held - held_from));
      held -= held_from;
      held_from = 0;
    }
    keep_within_window(page, &arrival);
    const int32_t stored = stable_buffer_size(page->response);
    int32_t room = std::min(kReceiveSize - held, kBufferMostContents - stored);
    if (arrival.size >= 0)
      room = static_cast<int32_t>(std::min<int64_t>(room, arrival.size - stored));
    // A page that holds all it can looks whether the origin closes now or has more.
    const bool page_full = room == 0;
    if (page_full) room = 1;
    const bool in_place = page->result_code != -1 && !page_full;
    char* into = in_place ? buffer_tail(&page->response, room, arrival.size) : area + held;
    // No storage for the response: kept pages make room, or it fails.
    if (into == nullptr && relieve_memory())
      into = buffer_tail(&page->response, room, arrival.size);
    if (into == nullptr) return Ending::kFailed;
    if (in_place) make_present(server->sock, into, room);
    ssize_t got = receive(server->sock, into, room);
    if (got == -1) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return fall_silent(server, page, &arrival);
      say_perror("recv() server");
      if (stable_buffer_size(page->response) > 0 || arrival.settled) say_failed_fetch(page);
      if (stable_buffer_size(page->response) == 0 && !arrival.settled) {
        report_no_response("recv", server->sock, "failed before any response", page);
        return stand_in_or_stale(server, page, &arrival, Settle::kAgain);
      }
      return Ending::kFailed;  // cut short: never to be kept as if whole
    }
    if (got > 0 && !arrival.final_begun) {
      held += static_cast<int32_t>(got);
      switch (drop_interim(area, held, kReceiveSize, &held_from, &arrival)) {
        case Interim::kMore:
          continue;
        case Interim::kTooMuch:
          report_no_response("recv", server->sock, "interim responses past 64 KiB", page);
          return stand_in(page, &arrival, Settle::kReply);
        case Interim::kFinal:
          break;
      }
      // A revalidation's answer: a server error that its stale copy may stand in
      // for, a 304 that refreshes the copy once its header block is whole, a 200
      // that replaces it as any miss's, or anything else, which drops it.
      if (server->stale != nullptr) {
        const char* block = area + held_from;
        const int32_t code = block_code(block, held - held_from);
        if ((code == 500 || code == 502 || code == 503 || code == 504) &&
            stale_may_serve(server->stale, settings().stale_if_error_seconds)) {
          return serve_stale(server, page, &arrival);
        }
        if (code == 304) {
          HeaderEnd end;
          const int32_t head = feed_response_header_end(&end, block, held - held_from);
          if (head >= 0) {
            return refresh_stale(server, page, &arrival,
                                 std::string_view(block, static_cast<size_t>(head)));
          }
          if (held < kReceiveSize) continue;  // more of its header block is to come
          report_no_response("recv", server->sock, "a 304 header block past 256 KiB", page);
          return stand_in(page, &arrival, Settle::kAgain);
        }
        // Dropped before its client has a byte of the answer, so that the next
        // request fetches whole.
        if (code != 200) drop_stale_copy(server->stale);
      }
      // The final response begins: what is held is its first bytes.
      arrival.final_begun = true;
      into = area + held_from;
      got = held - held_from;
      held = held_from = 0;
    }
    if (got == 0) {
      trace("recv(%d) server: shutdown\n", server->sock);
      // Bytes whose status code only the end of the text shows are the response's.
      if (held > held_from) {
        arrival.final_begun = true;
        int64_t dropped;
        const Taken taken =
            take_bytes(page, &arrival, area + held_from, held - held_from, false, &dropped);
        if (taken == Taken::kNoMemory) return Ending::kFailed;
        if (taken == Taken::kComplete) return Ending::kClosed;
      }
      if (stable_buffer_size(page->response) == 0 && !arrival.settled) {
        report_no_response("recv", server->sock, "closed before any response", page);
        return stand_in_or_stale(server, page, &arrival, Settle::kAgain);
      }
      const Ending ending = closed_ending(page, arrival);
      // A code that only the end of the text completes is read now.
      if (ending == Ending::kClosed && page->result_code == -1 && !arrival.code.never()) {
        (void)note_code(page, &arrival);
        (void)settle_judged(page, &arrival, true);
      }
      return ending;
    }
    if (page_full) {
      // Relayed as it came, as far as a page can hold it; its end never can be.
      say_error("recv(%d) server: the response outgrew what one page may hold, page = %s\n",
                server->sock, printable_url(page).c_str());
      say_failed_fetch(page);
      return Ending::kFailed;
    }
    int64_t dropped;
    switch (take_bytes(page, &arrival, into, static_cast<int32_t>(got), in_place, &dropped)) {
      case Taken::kNoMemory:
        return Ending::kFailed;
      case Taken::kStored:
        continue;
      case Taken::kComplete:
        break;
    }
    complete_response(page);
    if (arrival.keep_alive) {
      // It said that it keeps the connection open: waiting for its close is vain.
      trace("recv(%d) server: kept alive by the origin, closing\n", server->sock);
      return Ending::kComplete;
    }
    return drain(server, area, kReceiveSize, dropped);
  }
}

// The fetch: the request, the response, and, for a response that ended or failed
// before its verdict, the waiters sent on to try for themselves.
Ending fetch(Server* server, Page* page) {
  Arrival arrival;
  const Ending ending = fetch_response(server, page, &arrival);
  if (!arrival.settled) (void)settlePage(page, Settle::kAgain);
  // A revalidation answered with neither a 200 (which replaces it) nor a 304 (which
  // refreshes it): the stale copy no longer stands for what the origin has.
  const int32_t code = page->result_code;
  if (server->stale != nullptr && code != -1 && code != 200 && !page->revalidated &&
      !page->served_stale) {
    drop_stale_copy(server->stale);
  }
  // Whole: the cache is charged what it holds, no longer what it was expected to.
  if (arrival.linked && (ending == Ending::kClosed || ending == Ending::kComplete)) {
    (void)recharge_page(page, &arrival.charge, stable_buffer_storage(page->response), true);
  }
  return ending;
}

// The fetch thread's last touch of the page: no more bytes will come, and the thread
// is about to end. Called after the Server has been released.
void finish_page(Page* page, Ending ending) {
  MutexLock lock(&page->response.mutex);
  switch (ending) {
    case Ending::kSendFailed:
      // The request did not go (a stop ended its send): the page's request is done
      // with, as sent, and its response is done, empty, for nobody reads it.
      page->state_response = STATE_DONE;
      page->state_request = STATE_SENT;
      break;
    case Ending::kClosed:
    case Ending::kComplete:
    case Ending::kStoodIn:
      break;  // STATE_DONE was stored by complete_response
    case Ending::kFailed:
      page->state_response = STATE_FAILED;
      break;
  }
  page->fetch_running = false;
  // A stop request that came too late to act is still pending on this thread: it
  // must not carry over to a fetch of another page.
  if (page->stop_requested) retire_this_worker();
  perr_handler(pthread_cond_broadcast(&page->response.cond));
}

}  // namespace

void* server_body(void* arg) {
  int ignored;
  (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &ignored);  // valid argument
  Server* server = static_cast<Server*>(arg);
  Page* page = server->page;
  stats_count(StatCounter::kOriginFetches);
  Ending ending;
  // In C++ the clean-up region is an object whose destructor runs cancel_handler
  // when the forced unwind of a cancellation passes; pop(0) disarms it, so the
  // Server is released exactly once on every way out.
  pthread_cleanup_push(cancel_handler, server);
  ending = fetch(server, page);
  pthread_cleanup_pop(0);
  remove_server(&server);
  // The origin's close ends the response; so does the reply that stands in for one.
  if (ending == Ending::kClosed || ending == Ending::kStoodIn) complete_response(page);
  finish_page(page, ending);
  return nullptr;
}

void cancel_handler(void* arg) {
  int ignored;
  (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &ignored);  // valid argument
  Server* server = static_cast<Server*>(arg);
  Page* page = server->page;
  remove_server(&server);
  // States, result_code and response stay as they are; only the stopping client,
  // which waits for this, is told that the thread has let go of the page.
  MutexLock lock(&page->response.mutex);
  page->fetch_running = false;
  perr_handler(pthread_cond_broadcast(&page->response.cond));
}

void remove_server(Server** server_ref) {
  Server* server = *server_ref;
  if (server == nullptr) {
    trace_line("NULL server");
    return;
  }
  if (server->sock != -1) (void)close(server->sock);  // nothing to do about a failing close
  std::free(server->request_bytes);
  std::free(server->conditional);
  if (server->stale != nullptr) (void)leavePage(&server->stale);
  std::free(server);
}

void printServer(Server* server) {
  trace_line("[printServer]");
  {
    Page* page = server->page;
    MutexLock cache_lock(&global_cache_mx);
    MutexLock request_lock(&page->request.mutex);
    MutexLock response_lock(&page->response.mutex);
    trace(
        "server = %d; state_response=%d; state_request=%d; request.url=%s; response.used_size = "
        "%d\n",
        server->sock, page->state_response.load(), page->state_request.load(),
        printable_url(page).c_str(), page->response.used_size);
  }
  trace_line("[/printServer]");
}
