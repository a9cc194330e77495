// client.h - one accepted connection and the thread that serves it.
//
// A Client belongs to its client thread, the thread that accepted the connection:
// the thread reads the request, has it dispatched, relays the page's response while
// it grows and releases the record when it ends. The last client thread to leave a
// page decides the page's fate: a complete 200 response that is linked into the
// cache stays there, every other page is released, and a fetch that nobody reads
// any more is stopped first.
//
// Thread safety: only the client thread touches its record, so no field needs a
// lock. It is the only writer of request, and reads it without the buffer's mutex
// (which add_to_buffer still takes); the page is shared, with the locks cache.h
// names.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "access_log.h"
#include "buffer.h"
#include "cache.h"
#include "thread_annotations.h"

struct Client {
  int32_t sock;            // the accepted connection; closed by remove_client
  int32_t is_get_request;  // 1 once the request has been read in full (whatever its method)
  int32_t from;            // response bytes already sent; where the next send starts
  Buffer request;          // the bytes received from the client
  Page* page;              // the page this client receives; not owned
  PageReader reader;       // this client among the readers of a page that may still arrive
  uint32_t address;        // the client's IPv4 address, in host order
  RequestStart start;      // when the connection was accepted
  // The client is outside --allow: its 403 reply is for it, not for a destination.
  bool denied;
  // Bytes follow the request's header block (a body, or more), or it declares a
  // body: what the origin answers it may then depend on them. Set once it is read.
  bool request_has_body;
  // An HTTP/1.1 request (--http11) whose body comes with a Transfer-Encoding, which
  // HTTP/1.0 cannot forward: it gets the 411 reply.
  bool length_required;
  // The request is conditional itself (If-None-Match or If-Modified-Since): set by
  // the dispatcher, for the 304 that a kept page may answer it with.
  bool conditional;
  // The request line as received (up to its line end), for the access log: kept
  // here because the request's own bytes may go to the fetch. Owned; none when no
  // log is written or no request came.
  char* request_line;
  int32_t request_line_size;
};

// Makes the record for an accepted socket (address: the peer's, in host order) and
// serves the connection on the calling thread, which is its client thread until the
// connection ends (see acceptor.h). Gives 0 once the connection has been served and
// the record released; -1 after "memory is finished" when the record cannot be
// allocated, in which case the socket is left to the caller.
int add_client(int sock, uint32_t address = 0);

// Serves the connection of client on the calling thread; owns client and releases
// it before returning.
void* client_body(void* client);

// Closes sock (unless it is -1: already closed), releases request and frees the
// record, in this order.
// Leaves page alone and does not reset *client.
void remove_client(Client** client);

// Diagnostic dump of sock, is_get_request, from and the request's URL ("(null)"
// when none can be cut), between "[printClient]" and "[/printClient]".
void printClient(Client** client);
