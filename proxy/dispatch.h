// dispatch.h - what becomes of a complete request: a hit, a wait for a fetch under
// way, a fixed reply, or a fetch of its own.
//
// add_server answers a GET from the cache when a kept page serves it; otherwise it
// checks the request (the client's access, the method, the version, the host) and
// places a fixed 403, 405, 505 or 503 reply (fixed_replies.h) in a page of its own,
// or joins a fetch of the URL whose verdict is not known yet (cache.h, joinFetch), or
// resolves the host, checks the destination (access.h), connects to port 80 of the
// origin and starts a fetch thread (server.h) on a worker (workers.h). The client
// thread then relays whatever page it was attached to.
//
// Thread safety: add_server runs on the client thread, which alone writes its Client;
// it takes the cache lock only inside the cache's operations, and holds no lock
// while it resolves and connects, which may take long.
#pragma once

#include <cstdint>
#include <string_view>

#include "cache.h"

struct Client;

// How add_server dealt with a request; in each case but kGiveUp the client is
// attached to the page it relays (client->page).
enum class Dispatched {
  kHit,       // a kept page serves it: relayed as a hit
  kWaiting,   // a fetch of its URL is under way: it waits for its verdict (cache.h)
  kReply,     // a fixed reply was placed in a page of its own
  kFetching,  // a fetch of its own was started
  kGiveUp,    // no memory or no thread: client->page is null, the connection ends
};

// Dispatches the complete request of client. A request that would start a fetch
// while one for its URL is under way with its verdict not yet known attaches to that
// pending page and waits (kWaiting), unless again: a request dispatched again after
// such a wait fetches on its own.
Dispatched add_server(Client* client, bool again = false);

// What the client's request asks of the cache besides its URL (see CacheQuery), the
// client being the reader it registers.
CacheQuery cache_query(Client* client);

// Whether a request would be forwarded to its origin on a miss: its method is GET and
// its version 1.0 (or 1.1, with --http11), cut from its zero-terminated text as the
// dispatcher cuts them. Only such a request needs its body, which goes to the origin
// with it.
bool may_be_forwarded(const char* request);

// A TCP connection to port 80 of the first IPv4 address of host, or -1 after
// printing why: resolve_origin, then connect_origin.
int create_server_socket(const char* host);

// The first IPv4 address of host, in host order, in *address; false after printing
// "getaddrinfo: ..." when there is none.
bool resolve_origin(const char* host, uint32_t* address);

// A TCP connection to port (80 unless given) of address (host order), with the
// time-out on its connect, sends and receives, or -1 after printing why.
int connect_origin(uint32_t address, uint16_t port = 80);

// Whether a connection just made leads to this proxy's own listening socket (an
// origin on one of the machine's addresses at the proxy's port): following it would
// forward the request to itself again and again.
bool reaches_this_proxy(int sock);
