// server.h - the origin fetch: the thread that sends a request to its origin and
// stores the response in its page as it arrives (the dispatch that starts it is
// dispatch.h's).
//
// The fetch thread (server_body) owns its Server: it sends the page's copy of the
// request, then receives the response as it arrives: each pass one receive of as
// much as the socket holds (up to 256 KiB), stored in one hold of the response mutex,
// after which the page's client threads are woken. Until the final response begins,
// the bytes are held in the thread's own area (interim 1xx responses are dropped
// there), and until its status code is read they are copied in; from then on, they
// are received straight into the page's storage past its contents, where they are
// made contents without a copy, so that other threads may read a page's text while it
// grows only as far as its status code (which has arrived then). What the bytes say
// is read by response_reader.h. A 200 is judged at the end of its header block
// (keep_rules.h) and, when it may be kept, linked into the cache then.
//
// A response that declares its length (or whose status carries no body) is complete
// when that many bytes are stored. After a complete response the thread waits at
// most a second for the origin's own close, dropping at most 64 KiB of what it still
// sends, and then closes the connection itself: it is never reused, and a kept-alive
// origin would hold it. The origin's close before the response has ended (inside a
// header block, or short of the declared length) fails the response as a reset does;
// a 200 whose length is not one valid number is relayed until the close and
// withdrawn from the cache. A fetch that fails before any byte of the response gets
// its clients the 503 reply in its place. The request is handed over in as many
// sends as it takes, and counts as sent only once all of it went.
//
// Stopping: whoever releases a page whose fetch thread still runs cancels it
// (stop_fetch, cache.h). Cancellation is deferred and enabled only around the receive
// call and the explicit check, where the thread holds no lock; during the send of
// the request, the stop shuts the origin socket down instead. However the thread
// ends (an ending or its clean-up handler), it first releases its Server, then clears
// Page::fetch_running under the response mutex and broadcasts: after that it never
// touches the page again.
#pragma once

#include <pthread.h>

#include <cstdint>

struct Page;

struct Server {
  int32_t sock;  // connected to the origin; -1 while none is open
  Page* page;    // the page being filled; not owned
  // The client's request bytes as received, taken over without a copy when the fetch
  // starts: what follows the header block (a body) is sent from here after the
  // page's copy of the header block, and released as soon as it is sent. Owned;
  // none when nothing follows the header block.
  char* request_bytes;
  int32_t request_size;  // bytes at request_bytes
  // A revalidation: the stale kept copy of the page's URL that the fetch asks the
  // origin about, attached as a client while the fetch runs (left by remove_server),
  // and the request's header block made conditional on it, sent in place of the
  // page's copy (owned). None for a plain fetch.
  Page* stale;
  char* conditional;
  int32_t conditional_size;  // bytes at conditional
};

// The fetch thread's start routine; arg is the Server.
void* server_body(void* arg);

// The fetch thread's cancellation clean-up handler; arg is the Server.
void cancel_handler(void* arg);

// Closes sock (unless -1), releases request_bytes and frees the record; prints
// "NULL server" for none.
void remove_server(Server** server);

// Diagnostic dump of the Server and its page.
void printServer(Server* server);
