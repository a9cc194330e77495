// client.cpp - the client record and the client thread: read, dispatch, relay.
#include "client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cache.h"
#include "http_parser.h"
#include "locks.h"
#include "server.h"
#include "trace.h"
#include "workers.h"

namespace {

constexpr int kRequestChunk = 20;

enum class RelayEnd { kComplete, kFailed, kClientGone };

// Whether the bytes received so far end in CR LF CR LF. The client thread is the
// buffer's only writer, so it reads it without the lock.
bool request_complete(const Buffer& request) NO_THREAD_SAFETY_ANALYSIS {
  return request.used_size >= 4 &&
         std::memcmp(request.data + request.used_size - 4, "\r\n\r\n", 4) == 0;
}

// Receives the request until it is complete. False when the thread must end
// (a receive error, or the buffer cannot grow). *shut_down tells whether the client
// ended the request by shutting down its sending side.
bool read_request(Client* client, bool* shut_down) {
  *shut_down = false;
  char chunk[kRequestChunk];
  for (;;) {
    const ssize_t got = recv(client->sock, chunk, sizeof chunk, 0);
    if (got > 0) {
      if (add_to_buffer(&client->request, chunk, static_cast<int32_t>(got)) == -1) return false;
      if (request_complete(client->request)) return true;
    } else if (got == 0) {
      trace("recv(%d) client request: shutdown\n", client->sock);
      *shut_down = true;
      return true;
    } else if (errno != EINTR) {
      std::perror("recv() client");
      return false;
    }
  }
}

// Waits until the client's socket can take more bytes (or has failed, which the
// next send reports). Called with no lock held.
void wait_writable(int sock) {
  pollfd pfd{sock, POLLOUT, 0};
  while (poll(&pfd, 1, -1) == -1 && errno == EINTR) {
  }
}

// How often a relay that waits for bytes looks whether its client is still there.
constexpr long kHangUpCheckNanoseconds = 500L * 1000 * 1000;

// Whether the client has gone: its connection was reset or closed both ways, or,
// when its request ended with the blank line, it has since closed its side (an
// HTTP/1.0 client that waits for its response does not). Never blocks.
bool client_hung_up(int sock, bool request_shut_down) {
  pollfd pfd{sock, POLLRDHUP, 0};
  if (poll(&pfd, 1, 0) != 1) return false;
  if ((pfd.revents & (POLLHUP | POLLERR)) != 0) return true;
  return !request_shut_down && (pfd.revents & POLLRDHUP) != 0;
}

// Waits on the response's condition variable for at most the hang-up check interval.
void wait_cond_briefly(Buffer* response) REQUIRES(response->mutex) {
  timespec until;
  (void)clock_gettime(CLOCK_REALTIME, &until);  // the clock of a default condition variable
  until.tv_nsec += kHangUpCheckNanoseconds;
  if (until.tv_nsec >= 1000L * 1000 * 1000) {
    until.tv_nsec -= 1000L * 1000 * 1000;
    ++until.tv_sec;
  }
  // A time-out only brings the next hang-up check; the caller re-checks its predicate.
  (void)pthread_cond_timedwait(&response->cond, &response->mutex, &until);
}

enum class Sent { kSome, kFull, kFailed };

// One send from client->from that never blocks; advances from by what was sent.
// kFull: the socket can take nothing now. kFailed: the client has gone, and *error
// holds why (reported by the caller, with no lock held).
Sent send_now(Client* client, const char* bytes, size_t size, int* error) {
  const ssize_t sent = send(client->sock, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent >= 0) {
    client->from += static_cast<int32_t>(sent);
    return Sent::kSome;
  }
  *error = errno;
  return *error == EAGAIN || *error == EWOULDBLOCK || *error == EINTR ? Sent::kFull : Sent::kFailed;
}

void report_gone(int error) {
  errno = error;
  std::perror("send() to server(from client)");
}

// Sends bytes[from, size) of a response that is final, so its bytes no longer move:
// no lock is needed. Gives false when the client has gone.
bool send_final(Client* client, const char* bytes, int32_t size) {
  while (client->from < size) {
    int error;
    switch (
        send_now(client, bytes + client->from, static_cast<size_t>(size - client->from), &error)) {
      case Sent::kSome:
        break;
      case Sent::kFull:
        wait_writable(client->sock);
        break;
      case Sent::kFailed:
        report_gone(error);
        return false;
    }
  }
  return true;
}

// Sends the page's response to the client as it grows, straight from the page's
// buffer. A send never blocks while the response mutex is held: when the socket is
// full, the mutex is released and the thread waits for room, so a slow reader holds
// up neither the fetch thread nor the other clients of the page. Once the response
// is complete its bytes no longer move, and the rest goes out without the mutex, so
// the clients of a cached page send in parallel. While it waits for bytes the relay
// looks at a steady interval whether the client is still there, so that a client
// that hangs up on a stalled origin is noticed.
RelayEnd relay(Client* client, bool request_shut_down) {
  Page* page = client->page;
  for (;;) {
    lock_mutex(&page->response.mutex);
    while (client->from == page->response.used_size && page->state_response != STATE_DONE &&
           page->state_response != STATE_FAILED) {
      ++page->waiters;
      wait_cond_briefly(&page->response);
      --page->waiters;
      if (client->from == page->response.used_size &&
          client_hung_up(client->sock, request_shut_down)) {
        unlock_mutex(&page->response.mutex);
        trace("recv(%d) client: hang-up while waiting\n", client->sock);
        return RelayEnd::kClientGone;
      }
    }
    if (page->state_response == STATE_DONE) {
      const char* bytes = page->response.data;
      const int32_t size = page->response.used_size;
      unlock_mutex(&page->response.mutex);
      if (size == client->from || send_final(client, bytes, size)) return RelayEnd::kComplete;
      return RelayEnd::kClientGone;
    }
    const size_t pending = static_cast<size_t>(page->response.used_size - client->from);
    int error;
    const Sent sent =
        send_now(client, pending > 0 ? page->response.data + client->from : "", pending, &error);
    unlock_mutex(&page->response.mutex);
    if (sent == Sent::kFull) {
      wait_writable(client->sock);
      continue;
    }
    if (sent == Sent::kFailed) {
      report_gone(error);
      return RelayEnd::kClientGone;
    }
    // Stored bytes that this client has not received are not sent after a failure.
    if (page->state_response == STATE_FAILED) {
      trace_line("STOOOOOOP");
      return RelayEnd::kFailed;
    }
  }
}

// The last client of a complete page keeps it only if it is still linked into the
// cache, which decrement_client leaves only for a response that reads as status 200;
// any other page is out of every lookup's reach and is released.
void keep_or_release(Page** page) {
  if (isPageCached(page)) return;
  (void)removePage(page);  // -1 also reports ordinary outcomes such as an emptied list
}

// Leaves the page; the last client to leave decides its fate.
void leave_page(Client* client, RelayEnd end) {
  if (decrement_client(&client->page) != 0) return;
  switch (end) {
    case RelayEnd::kComplete:
      keep_or_release(&client->page);
      break;
    case RelayEnd::kFailed:
      (void)removePage(&client->page);  // the outcome is reported by removePage itself
      break;
    case RelayEnd::kClientGone:
      stop_fetch(client->page);
      if (getResponseState(&client->page) == STATE_DONE) {
        keep_or_release(&client->page);
      } else {
        (void)removePage(&client->page);  // stopped or failed: nothing worth keeping
      }
      break;
  }
}

// Makes the next close abortive (a reset), so that the client cannot mistake a
// response cut short for a whole one.
void reset_on_close(int sock) {
  const linger abort_on_close{1, 0};
  (void)setsockopt(sock, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
}

}  // namespace

int add_client(int sock) {
  void* memory = std::calloc(1, sizeof(Client));
  if (memory == nullptr) {
    std::fputs("memory is finished\n", stderr);
    return -1;
  }
  Client* client = static_cast<Client*>(memory);
  client->sock = sock;
  client->is_get_request = 0;
  client->from = 0;
  (void)init_buffer(&client->request);  // a buffer without storage grows on first append
  client->page = nullptr;
  (void)pthread_mutex_init(&client->mutex, nullptr);

  pthread_t thread;  // the worker may already have released the record
  const int err = run_on_worker(client_body, client, &thread);
  if (err != 0) {
    report_no_thread(err);  // returns only for EAGAIN
    remove_client(&client);
  }
  return 0;
}

void* client_body(void* arg) {
  Client* client = static_cast<Client*>(arg);
  // Stored by the thread itself: once the thread runs, the creator must not touch
  // the record, which the thread may release at any moment.
  client->thread = pthread_self();

  bool request_shut_down;
  if (!read_request(client, &request_shut_down)) {
    remove_client(&client);
    return nullptr;
  }
  client->is_get_request = 1;
  const int dispatched = add_server(client);
  if (dispatched == DISPATCH_GIVE_UP) {
    remove_client(&client);
    return nullptr;
  }
  if (dispatched == DISPATCH_CACHED) {
    trace_line("GET(page from cache)");
    printCacheItem(client->page);
  }
  const RelayEnd end = relay(client, request_shut_down);
  leave_page(client, end);
  if (end == RelayEnd::kFailed) reset_on_close(client->sock);
  remove_client(&client);
  return nullptr;
}

void remove_client(Client** client_ref) NO_THREAD_SAFETY_ANALYSIS {
  Client* client = *client_ref;
  (void)close(client->sock);  // nothing useful to do about a failing close here
  clear_buffer(&client->request);
  (void)pthread_mutex_destroy(&client->mutex);
  std::free(client);
}

void printClient(Client** client_ref) {
  Client* client = *client_ref;
  trace_line("[printClient]");
  {
    MutexLock client_lock(&client->mutex);
    MutexLock request_lock(&client->request.mutex);
    const HttpField url = http_parser_get_url(buffer_text(client->request));
    trace("client = %d; is_get_request = %d; from=%d; request.url=%s\n", client->sock,
          client->is_get_request, client->from, http_field_text(url));
  }
  trace_line("[/printClient]");
}
