// dispatch.cpp - request dispatch: the cache lookup, the checks that give a fixed
// reply, the access rules, and the connection to the origin that starts a fetch
// (the fetch itself is server.cpp's).
#include "dispatch.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "access.h"
#include "cache.h"
#include "cache_memory.h"
#include "client.h"
#include "clock.h"
#include "fixed_replies.h"
#include "framing.h"
#include "http11.h"
#include "http_parser.h"
#include "keep_rules.h"
#include "locks.h"
#include "options.h"
#include "say.h"
#include "server.h"
#include "workers.h"

namespace {

// Places a fixed reply in a page that only the dispatching thread reads yet: those
// that wait on it read it only once they are told its verdict.
void place_fixed_reply(Page* page, std::string_view reply) {
  trace("NON CACHED: page = %s\n", printable_url(page).c_str());
  // A reply that cannot be stored leaves an empty response: the client gets nothing.
  (void)add_to_buffer(&page->response, reply.data(), static_cast<int32_t>(reply.size()));
  page->state_request = STATE_SENT;
  page->state_response = STATE_DONE;
}

// The first IPv4 address of host with getaddrinfo's flags, in *address; false with
// getaddrinfo's error in *rc.
bool lookup(const char* host, int flags, uint32_t* address, int* rc) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  *rc = getaddrinfo(host, nullptr, &hints, &found);
  if (*rc != 0) return false;
  *address = ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(found);
  return true;
}

// What lookup_within gives in *rc when no answer came in time.
constexpr int kNoAnswer = 1;

// A name looked up on a worker, for a client thread that waits for it a bounded time.
// Whichever of the two is last to let go of it releases it: the worker when the
// client gave up waiting, else the client.
struct Lookup {
  Mutex mutex;
  pthread_cond_t cond;                      // monotonic clock; signalled when done
  bool done GUARDED_BY(mutex) = false;      // the worker has the answer
  bool given_up GUARDED_BY(mutex) = false;  // the client no longer waits
  int rc GUARDED_BY(mutex) = 0;
  uint32_t address GUARDED_BY(mutex) = 0;
  std::string host;
};

void release_lookup(Lookup* lookup) NO_THREAD_SAFETY_ANALYSIS {
  (void)pthread_cond_destroy(&lookup->cond);
  (void)pthread_mutex_destroy(&lookup->mutex);
  delete lookup;
}

void* look_up(void* arg) {
  Lookup* job = static_cast<Lookup*>(arg);
  uint32_t address = 0;
  int rc;
  (void)lookup(job->host.c_str(), 0, &address, &rc);
  bool given_up;
  {
    MutexLock lock(&job->mutex);
    job->done = true;
    job->rc = rc;
    job->address = address;
    given_up = job->given_up;
    (void)pthread_cond_signal(&job->cond);  // valid cond
  }
  if (given_up) release_lookup(job);
  return nullptr;
}

// Looks host up on a worker and waits at most seconds for the answer: the system's
// resolver may wait for a silent name server far longer than the time-out. Where no
// worker or no memory can be had, it looks up on this thread, unbounded.
bool lookup_within(const char* host, int seconds, uint32_t* address, int* rc) {
  Lookup* job = new (std::nothrow) Lookup();
  if (job == nullptr) return lookup(host, 0, address, rc);
  try {
    job->host = host;
  } catch (const std::bad_alloc&) {
    delete job;
    return lookup(host, 0, address, rc);
  }
  (void)pthread_mutex_init(&job->mutex, nullptr);  // cannot fail on Linux
  make_monotonic_cond(&job->cond);
  pthread_t thread;
  if (run_on_worker(look_up, job, &thread) != 0) {
    release_lookup(job);
    return lookup(host, 0, address, rc);
  }
  const timespec until = monotonic_deadline(int64_t{seconds} * 1000);
  bool done;
  {
    MutexLock lock(&job->mutex);
    while (!job->done && monotonic_milliseconds() < timespec_milliseconds(until)) {
      wait_cond_until(&job->cond, &job->mutex, until);
    }
    done = job->done;
    if (done) {
      *rc = job->rc;
      *address = job->address;
    } else {
      job->given_up = true;  // the worker releases it once its answer comes
      *rc = kNoAnswer;
    }
  }
  if (done) release_lookup(job);
  return done && *rc == 0;
}

// The request's URL as http_parser_get_url cuts it, without a copy: the bytes
// between the first blank of its text and the next one; empty when there are not two.
std::string_view request_url(std::string_view request) {
  request = request.substr(0, request.find('\0'));  // the text ends at a zero byte
  const size_t first = request.find(' ');
  if (first == std::string_view::npos) return {};
  const size_t second = request.find(' ', first + 1);
  if (second == std::string_view::npos) return {};
  return request.substr(first + 1, second - first - 1);
}

// Starts the fetch thread on server, which owns it from then on. Gives kFetching, or
// kGiveUp when no thread could be had (server is then released, the page's waiters
// are sent on, and the client has left the page).
Dispatched start_fetch(Client* client, Server* server, Page* page) {
  const int sock = server->sock;
  // Bytes beyond the page's copy of the header block (a body) are sent from the
  // client's own storage, which the fetch takes over: a body is never held twice,
  // and goes once it is sent. The client needs its request no more: a request that
  // starts a fetch is never dispatched again.
  if (stable_buffer_size(client->request) > stable_buffer_size(page->request)) {
    server->request_bytes = take_storage(&client->request, &server->request_size);
  }
  // Until the fetch thread runs only this thread fills the page (waiters read only
  // their verdict); the response mutex is held across creation so that page->thread
  // is set before anyone can read it, whichever thread runs first.
  int err = EAGAIN;
  for (int attempt = 1; attempt <= 2 && err == EAGAIN; ++attempt) {
    // A thread's stack may be what memory cannot hold: kept pages make room once,
    // with no lock held.
    if (attempt == 2 && !relieve_memory()) break;
    MutexLock lock(&page->response.mutex);
    page->fetch_running = true;
    pthread_t thread;
    err = run_on_worker(server_body, server, &thread);
    if (err == 0) page->thread = thread;
    page->fetch_running = err == 0;
    page->sending_sock = err == 0 ? sock : -1;
  }
  if (err == 0) return Dispatched::kFetching;
  report_no_thread(err);  // returns only for EAGAIN
  remove_server(&server);
  (void)settlePage(page, Settle::kAgain);           // its waiters try for themselves
  (void)leavePage(&client->page, &client->reader);  // released here, not leaked
  client->page = nullptr;
  return Dispatched::kGiveUp;
}

// With --http11, for a request that no kept page serves: an HTTP/1.1 request
// becomes the HTTP/1.0 request it stands for, in place (its header block rewritten, its declared
// body after it, and nothing else: a request that followed it on the connection is left to the
// client to send again, as the connection closes after the response), or, when its body comes with
// a Transfer-Encoding, is marked for the 411 reply. False when there is no memory for it (the
// connection is then closed).
bool downgrade_http11(Client* client) {
  // The client thread is the only writer of its request.
  const std::string_view received(stable_buffer_text(client->request),
                                  static_cast<size_t>(stable_buffer_size(client->request)));
  if (!is_http11_request(received)) return true;
  HeaderEnd end;
  if (feed_header_end(&end, received.data(), static_cast<int32_t>(received.size())) < 0) {
    return true;  // no whole header block (the client shut down): as it came
  }
  const std::string_view head = received.substr(0, static_cast<size_t>(end.end));
  if (declares_transfer_encoding(head)) {
    client->length_required = true;
    return true;
  }
  const int64_t declared = declared_content_length(head.data(), end.end);
  const size_t body = std::min<size_t>(received.size() - head.size(),
                                       declared > 0 ? static_cast<size_t>(declared) : 0);
  char* bytes = static_cast<char*>(std::malloc(downgraded_size(head) + body));
  if (bytes == nullptr && relieve_memory()) {
    bytes = static_cast<char*>(std::malloc(downgraded_size(head) + body));
  }
  if (bytes == nullptr) {
    say_error("memory is finished\n");
    return false;
  }
  const size_t size = downgrade_request(head, bytes);
  std::memcpy(bytes + size, received.data() + head.size(), body);
  int32_t old_size;
  std::free(take_storage(&client->request, &old_size));
  const bool stored =
      add_to_buffer(&client->request, bytes, static_cast<int32_t>(size + body)) == 0;
  std::free(bytes);
  if (!stored) say_error("memory is finished\n");
  client->request_has_body = body > 0;
  return stored;
}

// Makes the fetch's request conditional on the stale copy it revalidates; without
// memory for it, the fetch is a plain one and the copy is let go.
void make_conditional(Server* server, Page* page) {
  const Page* stale = server->stale;
  // Complete, so its bytes no longer move; the page's copy of the request never does.
  const std::string_view head(stable_buffer_text(stale->response),
                              static_cast<size_t>(stale->head_size));
  const std::string_view request(stable_buffer_text(page->request),
                                 static_cast<size_t>(stable_buffer_size(page->request)));
  server->conditional = static_cast<char*>(std::malloc(request.size() + 2 * head.size() + 64));
  if (server->conditional == nullptr) {
    (void)leavePage(&server->stale);
    server->stale = nullptr;
    return;
  }
  server->conditional_size =
      static_cast<int32_t>(conditional_request(request, head, server->conditional));
}

// For a request that passed the checks: joins a fetch of its URL that is under way,
// or connects to the origin and starts one with page, pending for others to join.
Dispatched fetch_or_join(Client* client, Server* server, Page* page, const std::string& host,
                         bool again, const CacheQuery& query) {
  Page* found;
  const Join join = joinFetch(page, again, &found, &query, &server->stale);
  if (join != Join::kLead) {
    // Another page serves this request: its own was never shared, and goes.
    remove_server(&server);
    (void)removePage(&client->page);
    client->page = found;
    if (join == Join::kHit) return Dispatched::kHit;
    trace("WAITING FOR FETCH: page = %s\n", printable_url(found).c_str());
    return Dispatched::kWaiting;
  }
  uint32_t origin;
  if (resolve_origin(host.c_str(), &origin)) {
    if (origin_allowed(settings().access, client->address, origin) != OriginVerdict::kAllowed) {
      // Checked on the address the host resolved to, however the host was written.
      // Those that wait on the page may be allowed there: they try for themselves.
      trace("ACCESS DENIED: origin %s for client %s, page = %s\n", IpText(origin).text,
            IpText(client->address).text, printable_url(page).c_str());
      place_fixed_reply(page, kReply403);
      remove_server(&server);
      (void)settlePage(page, Settle::kAgain);
      return Dispatched::kReply;
    }
    page->origin_address = origin;
    page->unshared = query.unshared;
    server->sock = connect_origin(origin);
    if (server->sock != -1 && reaches_this_proxy(server->sock)) {
      // The request would come back to this proxy, which would forward it again, and
      // so on: one request would take every thread and descriptor there is.
      trace("LOOP: page = %s\n", printable_url(page).c_str());
      (void)close(server->sock);  // nothing was sent on it
      server->sock = -1;
    }
  }
  if (server->sock == -1) {
    say_failed_fetch(page);
    // Those that wait on the page asked for the same host at the same moment: the
    // reply is theirs too. A revalidation's stale copy may stand in for it, for this
    // client alone: those that joined may be other variants, or clients its origin
    // is not for, and try for themselves.
    const bool stale = server->stale != nullptr &&
                       stale_may_serve(server->stale, settings().stale_if_error_seconds);
    if (stale) {
      trace("STALE ON ERROR: page = %s\n", printable_url(page).c_str());
      page->served_stale = true;
      page->result_code = 200;
      // Complete: its bytes no longer move.
      place_fixed_reply(
          page, std::string_view(stable_buffer_text(server->stale->response),
                                 static_cast<size_t>(stable_buffer_size(server->stale->response))));
    } else {
      place_fixed_reply(page, kReply503);
    }
    remove_server(&server);
    (void)settlePage(page, stale ? Settle::kAgain : Settle::kReply);
    return Dispatched::kReply;
  }
  if (server->stale != nullptr) make_conditional(server, page);
  // Its own reader, from now on: the fetch must not outrun it if the page is not kept.
  attachReader(page, &client->reader);
  return start_fetch(client, server, page);
}

}  // namespace

// The proxy listens on every address of the machine, so a connection to its port on
// one of them comes back to it: its far end is then at that port and in
// 127.0.0.0/8, or has the connection's own address (a connection to an address of
// the machine gets that address as its source).
bool reaches_this_proxy(int sock) {
  sockaddr_in near{}, far{};
  socklen_t near_size = sizeof near, far_size = sizeof far;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&near), &near_size) != 0 ||
      getpeername(sock, reinterpret_cast<sockaddr*>(&far), &far_size) != 0) {
    return false;  // a connection that failed already: its send or receive says so
  }
  // Only the low 16 bits of the port as given reach the socket.
  if (ntohs(far.sin_port) != static_cast<uint16_t>(settings().port)) return false;
  return ntohl(far.sin_addr.s_addr) >> 24 == 127 || far.sin_addr.s_addr == near.sin_addr.s_addr;
}

CacheQuery cache_query(Client* client) {
  // The client thread is the only writer of its request: read without the lock.
  const char* text = stable_buffer_text(client->request);
  const int32_t size = stable_buffer_size(client->request);
  const std::string_view request(text, static_cast<size_t>(size));
  // One pass over the header block for all that the dispatcher asks of it.
  const RequestTraits traits = request_traits(request, request_url(request));
  CacheQuery query{text, size, traits.reload, client->address, &settings().access};
  query.reader = &client->reader;
  query.conditional = traits.conditional;
  // The origin gets the request's bytes as they are, so its answer may depend on a
  // body, or on a Host that names another site than the URL: such an answer is its
  // client's alone, or one client could plant a page for every other.
  // (With --http11 an HTTP/1.1 request's Host is replaced by the URL's before it goes
  // on: see downgrade_http11.)
  if (client->request_has_body) {
    query.unshared = "request has a body";
  } else if (traits.host_differs && !(settings().http11 && is_http11_request(request))) {
    query.unshared = "Host differs from the URL";
  }
  return query;
}

bool may_be_forwarded(const char* request) {
  // Cut as http_parser cuts them: the text ends at its first zero byte.
  const HttpField method = http_parser_get_method(request);
  const HttpField version = http_parser_get_protocol_version(request);
  return method && *method == "GET" && version &&
         (*version == "1.0" || (*version == "1.1" && settings().http11));
}

Dispatched add_server(Client* client, bool again) {
  CacheQuery query = cache_query(client);
  client->conditional = query.conditional;
  // A client that may not use the proxy gets neither a hit nor a fetch.
  const bool allowed = client_allowed(settings().access, client->address);
  // Only a GET is answered from the cache: any other method asks the origin to do
  // something (a write, say) that a kept page would only pretend was done.
  const bool get = std::string_view(stable_buffer_text(client->request),
                                    static_cast<size_t>(stable_buffer_size(client->request)))
                       .starts_with("GET ");
  Page* hit = allowed && get ? getItemByRequest(&client->request, &query) : nullptr;
  if (hit != nullptr) {
    client->page = hit;
    return Dispatched::kHit;
  }
  // Only a request that goes on is made the HTTP/1.0 one it stands for: a hit costs
  // no copy. The query is the new text's.
  if (settings().http11) {
    if (!downgrade_http11(client)) return Dispatched::kGiveUp;
    query = cache_query(client);
  }
  Server* server = static_cast<Server*>(std::malloc(sizeof(Server)));
  if (server == nullptr && relieve_memory()) {  // kept pages make room once
    server = static_cast<Server*>(std::malloc(sizeof(Server)));
  }
  if (server == nullptr) {
    trace_line("memory is finish");
    return Dispatched::kGiveUp;
  }
  server->sock = -1;
  server->request_bytes = nullptr;
  server->request_size = 0;
  server->stale = nullptr;
  server->conditional = nullptr;
  server->conditional_size = 0;
  Page* page = addPage(&client->request);
  if (page == nullptr && relieve_memory()) page = addPage(&client->request);
  if (page == nullptr) {
    remove_server(&server);
    return Dispatched::kGiveUp;
  }
  server->page = page;
  client->page = page;
  page->client_address = client->address;

  // The client thread is the only writer of its request: read without the lock.
  const char* text = stable_buffer_text(client->request);
  const HttpField method = http_parser_get_method(text);
  const HttpField url = http_parser_get_url(text);
  const HttpField version = http_parser_get_protocol_version(text);
  // Cut from the URL, not from the whole request: a URL without a host (a bare
  // path) must not take one from a header line further on.
  const HttpField host = url ? http_parser_get_host_name(url->c_str()) : std::nullopt;
  // The four lines in one write: they stay together in the trace. What the client
  // sent is shown escaped, so that it cannot add lines of its own.
  trace("method = %s\nurl = %s\np_version =%s\nhost = %s\n",
        Printable(http_field_text(method)).c_str(), Printable(http_field_text(url)).c_str(),
        Printable(http_field_text(version)).c_str(), Printable(http_field_text(host)).c_str());

  std::string_view reply;
  if (!allowed) {
    trace("ACCESS DENIED: client %s\n", IpText(client->address).text);
    client->denied = true;
    reply = kReply403;
  } else if (!method || *method != "GET") {
    reply = kReply405;
  } else if (client->length_required) {
    reply = kReply411;
  } else if (!version || *version != "1.0") {
    reply = kReply505;
  } else if (!host) {
    reply = kReply503;
  } else {
    return fetch_or_join(client, server, page, *host, again, query);
  }
  place_fixed_reply(page, reply);
  remove_server(&server);
  return Dispatched::kReply;
}

int create_server_socket(const char* host) {
  uint32_t address;
  return resolve_origin(host, &address) ? connect_origin(address) : -1;
}

bool resolve_origin(const char* host, uint32_t* address) {
  int rc;
  // An address written out (the common case for a proxy's origins) resolves at once;
  // a name is looked up within the time-out.
  if (!lookup(host, AI_NUMERICHOST, address, &rc) && rc == EAI_NONAME) {
    const int seconds = settings().timeout_seconds;
    if (seconds > 0 ? !lookup_within(host, seconds, address, &rc)
                    : !lookup(host, 0, address, &rc)) {
      if (rc == kNoAnswer) {
        trace("getaddrinfo: no answer within %d s\n", seconds);
      } else {
        trace("getaddrinfo: %s\n", gai_strerror(rc));
      }
      return false;
    }
    return true;
  }
  if (rc != 0) {
    trace("getaddrinfo: %s\n", gai_strerror(rc));
    return false;
  }
  return true;
}

int connect_origin(uint32_t origin, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(origin);
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock == -1) {
    trace_line("socket: error");
    return -1;
  }
  trace("socket complete: num_descriptor %d\n", sock);
  // The time-out bounds the connect, the send of the request and every silence of
  // the origin while its response is under way: the socket's own time-outs, so that
  // each blocking call stays a plain one (and the receive a cancellation point).
  const int seconds = settings().timeout_seconds;
  if (seconds > 0) {
    const timeval patience{seconds, 0};
    (void)setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);  // valid
    (void)setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);  // valid
  }
  if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == -1) {
    // What a connect that timed out gives.
    say_perror("connect()", errno == EINPROGRESS ? ETIMEDOUT : errno);
    (void)close(sock);
    return -1;
  }
  return sock;
}
