// server.h - dispatch of a complete request (dispatch.cpp), and the origin fetch
// (server.cpp).
//
// add_server answers a request from the cache, with a fixed 403, 405, 505 or 503
// reply (fixed_replies.h), or by connecting to port 80 of the origin and starting a
// fetch thread (a worker, see workers.h).
// The fetch thread (server_body) owns its Server: it sends the page's copy of the
// request, then receives the response as it arrives: each pass one receive of as
// much as the socket holds (up to 256 KiB), stored in one hold of the response mutex
// in which the page's client threads are woken. Until the status code is read, the
// bytes are received into the thread's own area and copied in; from then on,
// straight into the page's storage past its contents, where they are made contents
// without a copy, so that other threads may read a page's text while it grows only
// as far as its status code (which has arrived then). A 200 page is linked into the
// cache as soon as its status code is read.
//
// A response that declares its length (or whose status carries no body) is complete
// when that many bytes are stored; an interim 1xx response is followed by the final
// one, whose header block frames the response. After a complete response the thread
// waits at most a second for the origin's own close, dropping at most 64 KiB of what
// it still sends, and then closes the connection itself: it is never reused, and a
// kept-alive origin would hold it. The origin's close before the response has ended
// (inside a header block, or short of the declared length) fails the response as a
// reset does; a 200 whose length is not one valid number is relayed until the close
// and withdrawn from the cache. The request is handed over in as many sends as it
// takes, and counts as sent only once all of it went.
//
// Stopping: whoever releases a page whose fetch thread still runs cancels it.
// Cancellation is deferred and enabled only around the receive call and the explicit
// check, where the thread holds no lock; during the send of the request, the stop
// shuts the origin socket down instead. However the thread ends
// (an ending or its clean-up handler), it first releases its Server, then clears
// Page::fetch_running under the response mutex and broadcasts: after that it never
// touches the page again.
#pragma once

#include <pthread.h>

#include <cstdint>

struct CacheQuery;
struct Client;
struct Page;

constexpr int DISPATCH_CACHED = -1;
constexpr int DISPATCH_GIVE_UP = -2;
constexpr int DISPATCH_WAITING = -3;

struct Server {
  int32_t sock;      // connected to the origin; -1 while none is open
  pthread_t thread;  // the fetch thread that owns the record
  Page* page;        // the page being filled; not owned
  // The client's request bytes as received, taken over without a copy when the fetch
  // starts: what follows the header block (a body) is sent from here after the
  // page's copy of the header block, and released as soon as it is sent. Owned;
  // none when nothing follows the header block.
  char* request_bytes;
  int32_t request_size;  // bytes at request_bytes
};

// Dispatches the complete request of client, holding client->mutex while it looks
// the request up and attaches the client to a page, but not while it resolves and
// connects to the origin. A request that would start a fetch while one for its URL
// is under way with its status code not yet read attaches to that pending page and
// waits for its verdict (see cache.h), unless again: a request dispatched again
// after such a wait fetches on its own.
// Gives DISPATCH_CACHED (attached to a cached page), DISPATCH_WAITING (attached to a
// pending page), DISPATCH_GIVE_UP (no memory or no thread; client->page is then
// null), 0 (a fixed reply was placed in a new page) or the origin socket of a
// started fetch.
int add_server(Client* client, bool again = false);

// What the client's request asks of the cache besides its URL (see CacheQuery).
CacheQuery cache_query(const Client* client);

// A TCP connection to port 80 of the first IPv4 address of host, or -1 after
// printing why: resolve_origin, then connect_origin.
int create_server_socket(const char* host);

// The first IPv4 address of host, in host order, in *address; false after printing
// "getaddrinfo: ..." when there is none.
bool resolve_origin(const char* host, uint32_t* address);

// A TCP connection to port 80 of address (host order), or -1 after printing why.
int connect_origin(uint32_t address);

// The fetch thread's start routine; arg is the Server.
void* server_body(void* arg);

// The fetch thread's cancellation clean-up handler; arg is the Server.
void cancel_handler(void* arg);

// Closes sock (unless -1), releases request_bytes and frees the record; prints
// "NULL server" for none.
void remove_server(Server** server);

// Diagnostic dump of the Server and its page.
void printServer(Server* server);

// After an allocation failed: evicts kept pages to make room (see evictForMemory in
// cache.h) and releases those that no client reads, once their fetch threads have
// let go of them. Gives whether anything was evicted, that is whether trying again
// may succeed. Called with no lock held.
bool relieve_memory();

// Stops the page's fetch thread if it still runs (receiving, handing the request
// over, or reading past the end of a complete response) and waits until it has
// released its Server and will never touch the page again. Called with no lock held
// by whoever is about to release the page.
void stop_fetch(Page* page);
