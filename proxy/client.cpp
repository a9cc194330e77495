// client.cpp - the client record and the client thread: read, dispatch, relay.
#include "client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include "cache.h"
#include "cache_memory.h"
#include "clock.h"
#include "dispatch.h"
#include "framing.h"
#include "http_parser.h"
#include "keep_rules.h"
#include "locks.h"
#include "options.h"
#include "proxy_protocol.h"
#include "say.h"
#include "stats.h"
#include "tunnel.h"

namespace {

// A receive of the request takes what the socket holds, up to this: most requests
// come whole in one. The completeness test looks at the end of all bytes received
// so far, whatever a receive brought.
constexpr int kRequestChunk = 4096;
// The most a request's header block may take, its blank line included; without a
// declared body, the most the whole request may take (bytes after the blank line
// keep it incomplete until they end in CR LF CR LF again). A client that sends more
// is cut off, so that no client can make the proxy hold more than this for it.
constexpr int32_t kMostRequestHead = 64 * 1024;

// kTimedOut: the client took nothing for the time-out, and is dropped with a reset.
enum class RelayEnd { kComplete, kFailed, kClientGone, kTimedOut };

// The time-out of --timeout, in milliseconds; 0 for none.
int64_t timeout_ms() { return int64_t{settings().timeout_seconds} * 1000; }

// Whether the bytes received so far end in CR LF CR LF. The client thread is the
// buffer's only writer, so it reads it without the lock.
bool request_complete(const Buffer& request) NO_THREAD_SAFETY_ANALYSIS {
  return request.used_size >= 4 &&
         std::memcmp(request.data + request.used_size - 4, "\r\n\r\n", 4) == 0;
}

// How the request ended.
struct RequestEnd {
  bool shut_down = false;     // the client shut down its sending side
  bool body_pending = false;  // its declared body has not all arrived
};

// Whether the connection comes from a front end whose connections begin with a PROXY
// header naming the client (--proxy-protocol).
bool from_front_end(uint32_t address) {
  for (const Cidr& network : settings().proxy_protocol) {
    if (cidr_contains(network, address)) return true;
  }
  return false;
}

// An IPv4 address (host order) in dotted-quad form, for the trace.
struct AddressText {
  explicit AddressText(uint32_t a) {
    (void)std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, a >> 16 & 0xff, a >> 8 & 0xff,
                        a & 0xff);
  }
  char text[16];
};

// Reads the PROXY header that begins a front end's connection, within the request's
// deadline, and makes the client it names client->address (one that names none
// leaves the front end's). The header is received as the request is, through chunk
// (kRequestChunk bytes) into client->request, which holds nothing else yet. Once it
// is whole, the bytes that followed it, all from its last receive and so fewer than
// kRequestChunk, are copied back to chunk (*carried of them) and the buffer is
// emptied: read_request takes them as its first receive. False, with a line that
// says why, when the connection must be closed; the bytes received stay in
// client->request then, for the access log's line.
bool read_proxy_header(Client* client, int64_t deadline, char* chunk, ssize_t* carried) {
  const AddressText front_end(client->address);
  for (bool first = true;; first = false) {
    const int64_t left = deadline - monotonic_milliseconds();
    if (timeout_ms() > 0 && left <= 0) {
      trace("recv(%d) client: no PROXY header from front end %s (not whole within %d s), closing\n",
            client->sock, front_end.text, settings().timeout_seconds);
      return false;
    }
    if (!first && timeout_ms() > 0) {
      const timeval patience = timeval_of_milliseconds(left);
      (void)setsockopt(client->sock, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    }
    const ssize_t got = recv(client->sock, chunk, kRequestChunk, 0);
    if (got == 0) {
      trace(
          "recv(%d) client: no PROXY header from front end %s (the connection ended first), "
          "closing\n",
          client->sock, front_end.text);
      return false;
    }
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      say_perror("recv() client");
      return false;
    }
    if (add_to_buffer(&client->request, chunk, static_cast<int32_t>(got)) == -1 &&
        (!relieve_memory() ||
         add_to_buffer(&client->request, chunk, static_cast<int32_t>(got)) == -1)) {
      return false;
    }
    const std::string_view received(stable_buffer_text(client->request),
                                    static_cast<size_t>(stable_buffer_size(client->request)));
    const ProxyHeader header = parse_proxy_header(received);
    if (header.status == ProxyHeaderStatus::kNeedMore) continue;
    if (header.status == ProxyHeaderStatus::kInvalid) {
      trace("recv(%d) client: no PROXY header from front end %s (%s), closing\n", client->sock,
            front_end.text, header.reason);
      return false;
    }
    *carried = static_cast<ssize_t>(received.size()) - header.size;
    std::memcpy(chunk, received.data() + header.size, static_cast<size_t>(*carried));
    int32_t size;
    std::free(take_storage(&client->request, &size));
    if (header.names_client) {
      client->address = header.source;
      trace("accept client. ip: %s (by the PROXY header from %s)\n",
            AddressText(client->address).text, front_end.text);
    } else {
      trace("accept client. ip: %s (the front end itself: its PROXY header names no client)\n",
            front_end.text);
    }
    return true;
  }
}

// Receives the request until it is complete: when the client shuts down its sending
// side; when as many bytes as its header block declares in Content-Length have
// followed the blank line, however the body's own bytes end (it goes to the origin
// with the request); and, for a request without a declared body, when the bytes
// received end in CR LF CR LF. A request that would not be forwarded (it gets a hit
// or a fixed reply) is complete at the end of its header block: its body is not
// waited for, nor kept. False when the thread must end (a receive error, a request
// past its bounds, or the buffer cannot grow).
bool read_request(Client* client, RequestEnd* end) {
  char chunk[kRequestChunk];
  HeaderEnd head;
  int64_t body = -1;      // the declared body length, once the header block is in
  bool forwarded = true;  // known once the header block is in
  // The whole request must have come within the time-out of the accept. Each receive
  // waits at most what is left of it (the socket's receive time-out): the first one
  // the whole time-out, which the socket inherited from the listening socket (see
  // main.cpp), so that a request that comes in one receive costs no system call for
  // it; each later one what is left.
  const int64_t deadline = client->start.monotonic_us / 1000 + timeout_ms();
  // A front end's connection begins with a PROXY header, read first within the same
  // deadline; the bytes that followed it count as the first receive (carried), and
  // the request's own first receive, if any, waits what is left.
  ssize_t carried = 0;
  const bool front_end = from_front_end(client->address);
  if (front_end && !read_proxy_header(client, deadline, chunk, &carried)) return false;
  for (bool first = !front_end;; first = false) {
    const int64_t left = deadline - monotonic_milliseconds();
    if (timeout_ms() > 0 && left <= 0) {
      trace("recv(%d) client: no whole request within %d s, closing\n", client->sock,
            settings().timeout_seconds);
      return false;
    }
    if (!first && carried == 0 && timeout_ms() > 0) {
      const timeval patience = timeval_of_milliseconds(left);
      (void)setsockopt(client->sock, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    }
    const ssize_t got =
        carried > 0 ? std::exchange(carried, 0) : recv(client->sock, chunk, sizeof chunk, 0);
    if (got > 0) {
      // When memory runs out, kept pages make room once.
      if (add_to_buffer(&client->request, chunk, static_cast<int32_t>(got)) == -1 &&
          (!relieve_memory() ||
           add_to_buffer(&client->request, chunk, static_cast<int32_t>(got)) == -1)) {
        return false;
      }
      if (feed_header_end(&head, chunk, static_cast<int32_t>(got)) >= 0) {
        body = declared_content_length(stable_buffer_text(client->request), head.end);
        forwarded = may_be_forwarded(stable_buffer_text(client->request));
      }
      const int32_t received = stable_buffer_size(client->request);
      if (head.end > kMostRequestHead || (body < 0 && received > kMostRequestHead)) {
        trace("recv(%d) client: request larger than 64 KiB, closing\n", client->sock);
        return false;
      }
      if (head.end < 0) continue;
      const int64_t body_received = received - int64_t{head.end};
      end->body_pending = body >= 0 && body_received < body;
      client->request_has_body = body > 0 || body_received > 0;
      if (!forwarded) return true;
      if (body >= 0 ? !end->body_pending : request_complete(client->request)) return true;
    } else if (got == 0) {
      trace("recv(%d) client request: shutdown\n", client->sock);
      end->shut_down = true;
      end->body_pending = false;
      return true;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      say_perror("recv() client");
      return false;
    }
    // EAGAIN: the receive's time-out; the deadline is looked at again.
  }
}

// Makes the next close abortive (a reset), so that the client cannot mistake a
// response cut short for a whole one.
void reset_on_close(int sock) {
  const linger abort_on_close{1, 0};
  (void)setsockopt(sock, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
}

// How often a relay that waits for bytes looks whether its client is still there,
// and one that waits for room whether its response has failed.
constexpr int kHangUpCheckMilliseconds = 500;

// Waits until the client's socket can take more bytes (or has failed, which the
// next send reports), or until the page's response has failed (which the relay then
// acts on), for at most the time-out. False when the client took nothing for that
// long: it is then dropped, with a reset, so that the bytes it would not take do not
// linger in the system after the close. Called with no lock held.
bool wait_writable(int sock, const Page* page) {
  const int64_t deadline = monotonic_milliseconds() + timeout_ms();
  pollfd pfd{sock, POLLOUT, 0};
  for (;;) {
    const int64_t left = timeout_ms() > 0 ? deadline - monotonic_milliseconds() : INT64_MAX;
    if (left <= 0) break;
    const int slice = static_cast<int>(std::min<int64_t>(left, kHangUpCheckMilliseconds));
    const int ready = poll(&pfd, 1, slice);
    if (ready == -1 && errno == EINTR) continue;
    if (ready != 0 || page->state_response == STATE_FAILED) return true;
  }
  trace("send(%d) client: nothing taken for %d s, closing\n", sock, settings().timeout_seconds);
  reset_on_close(sock);
  return false;
}

// Whether the client has gone: its connection was reset or failed. A client that
// has only shut down its sending side may still wait for its response (HTTP/1.0
// allows it after the request, and many clients do), so that never counts; one
// that closed normally is noticed when the next bytes are sent to it. Never blocks.
bool client_hung_up(int sock) {
  pollfd pfd{sock, 0, 0};  // POLLHUP and POLLERR are always reported
  return poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLHUP | POLLERR)) != 0;
}

// Tells the page's fetch how far this client has got, when it is one of the readers
// it must not outrun (a response that is not kept: see kWindowBytes), and wakes it
// if it waits for them.
void note_position(Client* client, Page* page) REQUIRES(page->response.mutex) {
  if (!client->reader.registered) return;
  client->reader.position = client->from;
  if (page->fetch_paused) (void)pthread_cond_broadcast(&page->response.cond);  // valid cond
}

// Says that the client hung up while it waited.
void hung_up(const Client* client) {
  trace("recv(%d) client: hang-up while waiting\n", client->sock);
}

// Waits on the page's condition variable while waiting(page) holds, looking at the
// hang-up check interval whether the client is still there; counted among the page's
// waiters meanwhile, so that its filler knows to wake it. Gives false when the client
// hung up while it still waited (the caller says so, once the mutex is free:
// hung_up). waiting reads the page with the mutex held; it carries no annotation of
// its own, which the analysis could not follow into the template.

template <typename Waiting>
bool wait_unless_hung_up(Client* client, Page* page, Waiting waiting)
    REQUIRES(page->response.mutex) {
  while (waiting(page)) {
    const timespec until = monotonic_deadline(kHangUpCheckMilliseconds);
    ++page->waiters;
    wait_cond_until(&page->response.cond, &page->response.mutex, until);
    --page->waiters;
    if (waiting(page) && client_hung_up(client->sock)) return false;
  }
  return true;
}

constexpr size_t kMostSentUnderTheMutex = 256 * 1024;

enum class Sent { kSome, kFull, kFailed };

// One send from client->from that never blocks, with send's flags and also flags;
// advances from by what was sent. kFull: the socket can take nothing now. kFailed:
// the client has gone, and *error holds why (reported by the caller, with no lock
// held).
Sent send_now(Client* client, const char* bytes, size_t size, int* error, int flags = 0) {
  const ssize_t sent = send(client->sock, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL | flags);
  if (sent >= 0) {
    client->from += static_cast<int32_t>(sent);
    return Sent::kSome;
  }
  *error = errno;
  return *error == EAGAIN || *error == EWOULDBLOCK || *error == EINTR ? Sent::kFull : Sent::kFailed;
}

void report_gone(int error) { say_perror("send() to server(from client)", error); }

// Sends bytes[from, size) of a response that is final, so its bytes no longer move:
// no lock is needed. Gives kComplete, or how the client went. The connection is shut
// down or closed right after (client_body), so the last bytes are held back
// (MSG_MORE) until then and leave in one segment with the end of the stream: one
// segment fewer a response, and on loopback one wake-up fewer of the client (a hit
// on one CPU took a twelfth less CPU time).
RelayEnd send_final(Client* client, const char* bytes, int32_t size) {
  while (client->from < size) {
    int error;
    switch (send_now(client, bytes + client->from, static_cast<size_t>(size - client->from), &error,
                     MSG_MORE)) {
      case Sent::kSome:
        break;
      case Sent::kFull:
        if (!wait_writable(client->sock, client->page)) return RelayEnd::kTimedOut;
        break;
      case Sent::kFailed:
        report_gone(error);
        return RelayEnd::kClientGone;
    }
  }
  return RelayEnd::kComplete;
}

// Sends the page's response to the client as it grows, straight from the page's
// buffer. A send never blocks while the response mutex is held: when the socket is
// full, the mutex is released and the thread waits for room, so a slow reader holds
// up neither the fetch thread nor the other clients of the page. Once the response
// is complete its bytes no longer move, and the rest goes out without the mutex, so
// the clients of a cached page send in parallel; so do the clients of a response
// whose storage is fixed (its length is declared), while it arrives. While it waits
// for bytes the relay looks at a steady interval whether the client is still there,
// so that a client that hangs up on a stalled origin is noticed.
RelayEnd relay(Client* client) {
  Page* page = client->page;
  for (;;) {
    lock_mutex(&page->response.mutex);
    note_position(client, page);
    const bool there =
        wait_unless_hung_up(client, page, [client](const Page* p) NO_THREAD_SAFETY_ANALYSIS {
          return client->from == p->response.used_size && p->state_response != STATE_DONE &&
                 p->state_response != STATE_FAILED;
        });
    if (!there) {
      unlock_mutex(&page->response.mutex);
      hung_up(client);
      return RelayEnd::kClientGone;
    }
    // A response that failed ends for each client as soon as its relay sees it: the
    // client has what was sent to it before, then a reset. Bytes stored that it has
    // not been sent are not sent, since the reset that tells it of the failure would
    // throw away whatever still waits in its connection anyway.
    if (page->state_response == STATE_FAILED) {
      unlock_mutex(&page->response.mutex);
      trace_line("STOOOOOOP");
      return RelayEnd::kFailed;
    }
    if (page->state_response == STATE_DONE) {
      const char* bytes = page->response.data;
      const int32_t size = page->response.used_size;
      unlock_mutex(&page->response.mutex);
      return size == client->from ? RelayEnd::kComplete : send_final(client, bytes, size);
    }
    int error;
    Sent sent;
    if (page->response.fixed) {
      // Storage that never moves: the bytes seen are sent with the mutex free, all
      // that the socket takes, while the fetch stores the next ones.
      const char* bytes = page->response.data + client->from;
      const size_t pending = static_cast<size_t>(page->response.used_size - client->from);
      unlock_mutex(&page->response.mutex);
      sent = send_now(client, bytes, pending, &error);
    } else {
      // Storage that may move is read under the mutex, at most a receive's worth a
      // send, so that the mutex, which the fetch takes to store every receive, is
      // never held for a long copy.
      const size_t pending = std::min<size_t>(
          kMostSentUnderTheMutex, static_cast<size_t>(page->response.used_size - client->from));
      sent =
          send_now(client, pending > 0 ? page->response.data + client->from : "", pending, &error);
      unlock_mutex(&page->response.mutex);
    }
    if (sent == Sent::kFull) {
      if (!wait_writable(client->sock, page)) return RelayEnd::kTimedOut;
      continue;
    }
    if (sent == Sent::kFailed) {
      report_gone(error);
      return RelayEnd::kClientGone;
    }
  }
}

// Answers a conditional request that the page it is served from satisfies (its
// If-None-Match matches the page's ETag, or its If-Modified-Since is not earlier
// than the page's Last-Modified) with 304 Not Modified instead of the page: gives
// false, sending nothing, when the request is not conditional, does not match, or
// there is no memory to tell (the page is then relayed whole, as it always was).
// Otherwise *end says how the 304 went.
bool answer_not_modified(Client* client, RelayEnd* end) {
  const std::string_view request(stable_buffer_text(client->request),
                                 static_cast<size_t>(stable_buffer_size(client->request)));
  Page* page = client->page;
  const int32_t head_size = page->head_size;
  if (head_size <= 0 || !client->conditional) return false;
  // The head is read under the response mutex: the storage may still move while
  // the page arrives.
  std::unique_ptr<char, decltype(&std::free)> head(
      static_cast<char*>(std::malloc(static_cast<size_t>(head_size))), &std::free);
  if (head == nullptr) return false;
  {
    MutexLock lock(&page->response.mutex);
    std::memcpy(head.get(), page->response.data, static_cast<size_t>(head_size));
  }
  const std::string_view stored(head.get(), static_cast<size_t>(head_size));
  if (!not_modified(request, stored, std::time(nullptr))) return false;
  std::unique_ptr<char, decltype(&std::free)> reply(
      static_cast<char*>(std::malloc(not_modified_size(stored))), &std::free);
  if (reply == nullptr) return false;
  const size_t size = not_modified_head(stored, reply.get());
  trace("NOT MODIFIED: page = %s\n", printable_url(page).c_str());
  *end = send_final(client, reply.get(), static_cast<int32_t>(size));
  return true;
}

// Waits while the page that the client joined is pending, checking at the relay's
// interval whether the client is still there. Gives the page's verdict, or -1 when
// the client has hung up (reported here).
int32_t wait_for_verdict(Client* client) {
  Page* page = client->page;
  {
    MutexLock lock(&page->response.mutex);
    const bool there = wait_unless_hung_up(
        client, page,
        [](const Page* p) NO_THREAD_SAFETY_ANALYSIS { return p->verdict == VERDICT_WAIT; });
    if (there) return page->verdict;
  }
  hung_up(client);
  return -1;
}

// Bounds of a lingering close: how long and how much of what the client still
// sends is read and dropped before the connection is closed regardless.
constexpr int kLingerMilliseconds = 2000;
constexpr int64_t kLingerBytes = 1024 * 1024;

// Closing a connection with unread bytes makes the kernel reset it, which can
// destroy the response still on its way to the client. When the client still has
// bytes for us (some have arrived unread, or its declared body has not all come),
// the sending side is shut down first, so the response is followed by an orderly
// end, and what the client sends is dropped until it closes its side, within the
// bounds above. The caller closes the socket afterwards.
void linger_if_unread(int sock, const RequestEnd& end) {
  if (end.shut_down) return;
  char probe;
  if (!end.body_pending && recv(sock, &probe, 1, MSG_PEEK | MSG_DONTWAIT) != 1) return;
  (void)shutdown(sock, SHUT_WR);  // fails only if the client has already gone
  const int64_t deadline = monotonic_milliseconds() + kLingerMilliseconds;
  int64_t dropped = 0;
  char discard[16 * 1024];
  while (dropped < kLingerBytes) {
    const int64_t left = deadline - monotonic_milliseconds();
    if (left <= 0) return;
    pollfd pfd{sock, POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(left));
    if (ready == -1 && errno == EINTR) continue;
    if (ready != 1) return;
    const ssize_t got = recv(sock, discard, sizeof discard, MSG_DONTWAIT);
    if (got > 0) {
      dropped += got;
    } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      return;  // the client has closed, or its connection failed
    }
  }
}

// Keeps a copy of the request line for the access log, when one is written.
void keep_request_line(Client* client) {
  if (!access_log_open()) return;
  const char* text = stable_buffer_text(client->request);
  const int32_t size = stable_buffer_size(client->request);
  const void* end = std::memchr(text, '\n', static_cast<size_t>(size));
  int32_t line = end != nullptr ? static_cast<int32_t>(static_cast<const char*>(end) - text) : size;
  if (line > 0 && text[line - 1] == '\r') --line;
  client->request_line = static_cast<char*>(std::malloc(static_cast<size_t>(line) + 1));
  if (client->request_line == nullptr) return;  // the line shows "-" in its place
  std::memcpy(client->request_line, text, static_cast<size_t>(line));
  client->request_line_size = line;
}

// How a request ended, for the access log's line and the counters: the cache's part
// and the status code of what was sent (read from the page's first bytes while the
// client is still attached to it), and whether the time-out ended it.
struct Outcome {
  CacheResult result;
  int status;
  bool timed_out = false;
  int64_t bytes = -1;  // bytes sent to the client, when not client->from (a tunnel's)
};

Outcome outcome_of(Client* client, CacheResult result) {
  Outcome outcome{result, 0};
  Page* page = client->page;
  if (page == nullptr || client->from == 0) return outcome;
  if (page->result_code != -1) {
    // The code as the fetch read it (a response relayed through a window no longer
    // holds its first bytes).
    outcome.status = page->result_code;
  } else if (page->state_response == STATE_DONE) {
    // Complete, its bytes no longer move: read without the response mutex, which
    // every client of a popular page would otherwise take once more.
    outcome.status = http_parser_get_response_code(stable_buffer_text(page->response));
  } else {
    MutexLock lock(&page->response.mutex);
    outcome.status = http_parser_get_response_code(buffer_text(page->response));
  }
  if (result == CacheResult::kReply && outcome.status == 403) {
    outcome.result = client->denied ? CacheResult::kDenied : CacheResult::kOriginDenied;
  }
  // The 503 reply that stands in for an origin that failed before its first byte.
  if (page->failed_fetch) outcome.result = CacheResult::kFailed;
  if (page->served_stale) outcome.result = CacheResult::kStale;
  // A miss, or a wait, that the origin's 304 answered with the kept page refreshed.
  if (page->revalidated && (result == CacheResult::kMiss || result == CacheResult::kWait)) {
    outcome.result = CacheResult::kRevalidated;
  }
  return outcome;
}

// Ends the connection and releases the client, appending the access log's line for
// its request in between: once the connection is closed, so that the client never
// waits for the line to be written.
void finish_client(Client** client_ref, const Outcome& outcome) {
  Client* client = *client_ref;
  // Counted before the close: a client that has its whole answer finds it counted.
  const uint64_t sent =
      static_cast<uint64_t>(outcome.bytes >= 0 ? outcome.bytes : int64_t{client->from});
  stats_count_request(
      outcome.timed_out ? RequestResult::kTimedOut : request_result_of(outcome.result), sent);
  (void)close(client->sock);  // nothing useful to do about a failing close here
  client->sock = -1;
  if (access_log_open()) {
    // The request line's three fields, as the first and second blank cut them.
    const std::string_view line(client->request_line != nullptr ? client->request_line : "",
                                static_cast<size_t>(client->request_line_size));
    const size_t first = line.find(' ');
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    AccessRecord record{};
    record.client = client->address;
    record.method = line.substr(0, first);
    if (first != std::string_view::npos) {
      record.url =
          line.substr(first + 1, second == std::string_view::npos ? second : second - first - 1);
      if (second != std::string_view::npos) record.version = line.substr(second + 1);
    }
    record.status = outcome.status;
    record.bytes = sent;
    record.result = outcome.result;
    record.start = client->start;
    log_access(record);
  }
  remove_client(client_ref);
}

}  // namespace

int add_client(int sock, uint32_t address) {
  void* memory = std::calloc(1, sizeof(Client));
  if (memory == nullptr && relieve_memory()) memory = std::calloc(1, sizeof(Client));
  if (memory == nullptr) {
    say_error("memory is finished\n");
    return -1;
  }
  Client* client = static_cast<Client*>(memory);
  client->sock = sock;
  client->is_get_request = 0;
  client->from = 0;
  (void)init_buffer(&client->request);  // a buffer without storage grows on first append
  client->page = nullptr;
  client->address = address;
  client->start = request_start_now();
  client_body(client);  // releases the record
  return 0;
}

void* client_body(void* arg) {
  Client* client = static_cast<Client*>(arg);

  RequestEnd request_end;
  const bool read = read_request(client, &request_end);
  keep_request_line(client);
  if (!read) {
    // Past the deadline of its accept, the read gave up for the time-out.
    const bool timed_out = timeout_ms() > 0 && monotonic_milliseconds() >=
                                                   client->start.monotonic_us / 1000 + timeout_ms();
    finish_client(&client, Outcome{CacheResult::kNone, 0, timed_out});
    return nullptr;
  }
  client->is_get_request = 1;
  if (!settings().connect_ports.empty() &&
      is_connect_request(
          std::string_view(stable_buffer_text(client->request),
                           static_cast<size_t>(stable_buffer_size(client->request))))) {
    const TunnelOutcome tunnel = serve_tunnel(client);
    finish_client(&client, Outcome{tunnel.result, tunnel.status, false,
                                   static_cast<int64_t>(tunnel.to_client)});
    return nullptr;
  }
  CacheResult result = CacheResult::kNone;
  bool from_page = false;  // relayed from a page that a 200 fills
  // A request that waited for a fetch under way and learnt that its response will
  // not be cached is dispatched once more, to be answered on its own.
  for (bool again = false;; again = true) {
    const Dispatched dispatched = add_server(client, again);
    if (dispatched == Dispatched::kGiveUp) {
      finish_client(&client, Outcome{CacheResult::kNone, 0});
      return nullptr;
    }
    result = dispatched == Dispatched::kHit       ? CacheResult::kHit
             : dispatched == Dispatched::kWaiting ? CacheResult::kWait
             : dispatched == Dispatched::kReply   ? CacheResult::kReply
                                                  : CacheResult::kMiss;
    // As a waiter would be told: a hit is relayed with a hit's lines, a fixed reply
    // or a fetch of its own without them.
    int32_t verdict = dispatched == Dispatched::kHit ? VERDICT_HIT : VERDICT_REPLY;
    if (dispatched == Dispatched::kWaiting) {
      verdict = wait_for_verdict(client);
      // Kept for others, but perhaps not for this request: another variant of what
      // its Vary names, or an origin this client may not reach. It then fetches on
      // its own, as for any other verdict but a hit. Its age does not count: the
      // answer was made after the request came (a page to revalidate at every use
      // serves those that waited for its revalidation).
      if ((verdict == VERDICT_HIT || verdict == VERDICT_SHARE) &&
          !serves_but_for_age(client->page, cache_query(client))) {
        verdict = VERDICT_AGAIN;
      }
    }
    if (verdict == VERDICT_AGAIN || verdict == -1) {
      (void)leavePage(&client->page, &client->reader);
      client->page = nullptr;
      if (verdict == VERDICT_AGAIN) continue;
      finish_client(&client, Outcome{result, 0});
      return nullptr;
    }
    if (verdict == VERDICT_HIT) printCacheItemAfter(client->page, "GET(page from cache)\n");
    from_page = verdict == VERDICT_HIT || verdict == VERDICT_SHARE;
    break;
  }
  RelayEnd end;
  if (from_page && answer_not_modified(client, &end)) {
    (void)leavePage(&client->page, &client->reader);
    if (end == RelayEnd::kComplete) linger_if_unread(client->sock, request_end);
    finish_client(&client, Outcome{result, 304, end == RelayEnd::kTimedOut});
    return nullptr;
  }
  end = relay(client);
  Outcome outcome = outcome_of(client, end == RelayEnd::kFailed ? CacheResult::kFailed : result);
  outcome.timed_out = end == RelayEnd::kTimedOut;
  (void)leavePage(&client->page, &client->reader);
  if (end == RelayEnd::kFailed) reset_on_close(client->sock);
  if (end == RelayEnd::kComplete) linger_if_unread(client->sock, request_end);
  finish_client(&client, outcome);
  return nullptr;
}

void remove_client(Client** client_ref) NO_THREAD_SAFETY_ANALYSIS {
  Client* client = *client_ref;
  // (-1 once finish_client closed it.) Nothing useful to do about a failing close.
  if (client->sock != -1) (void)close(client->sock);
  clear_buffer(&client->request);
  std::free(client->request_line);
  std::free(client);
}

void printClient(Client** client_ref) {
  Client* client = *client_ref;
  trace_line("[printClient]");
  {
    MutexLock request_lock(&client->request.mutex);
    const HttpField url = http_parser_get_url(buffer_text(client->request));
    trace("client = %d; is_get_request = %d; from=%d; request.url=%s\n", client->sock,
          client->is_get_request, client->from, Printable(http_field_text(url)).c_str());
  }
  trace_line("[/printClient]");
}
