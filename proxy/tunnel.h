// tunnel.h - CONNECT tunnels (--connect-ports).
//
// "CONNECT host:port HTTP/1.x" to a port of --connect-ports opens a tunnel: after
// the checks that a GET passes (the client's access; the destination, the address
// the host resolved to, checked before connecting: a client off loopback never
// reaches loopback or link-local destinations, and nobody reaches 0.0.0.0/8), the
// proxy connects to that port, answers "HTTP/1.0 200 Connection established", and
// copies bytes both ways until both sides have closed (a side that closes has its
// close passed on to the other, which may still send), a send or receive fails, or
// nothing has moved either way for the time-out. Nothing is parsed or kept. An
// unlisted port, a target that is no host:port and a denied destination get the
// 403 reply; a host that cannot be resolved or reached, the 503 reply.
//
// The tunnel runs on the client thread, which holds its two sockets: a thread and
// two descriptors, as a fetch takes.
//
// Thread safety: serve_tunnel runs on the client thread alone.
#pragma once

#include <cstdint>
#include <string_view>

#include "access_log.h"

struct Client;

// Whether a request's method is CONNECT.
bool is_connect_request(std::string_view request_head);

// What a tunnel (or the reply that stood in its place) comes to, for the access log.
struct TunnelOutcome {
  CacheResult result;  // TUNNEL once it was opened; DENIED, ORIGIN_DENIED or REPLY
  int status;          // 200 once opened, else the reply's
  uint64_t to_client;  // bytes sent to the client, the reply or the 200 line included
  uint64_t to_origin;  // bytes sent to the destination
};

// Serves the CONNECT request that client's buffer holds, on its connection, whose
// socket the caller closes afterwards. Bytes that followed the request's header
// block go to the destination first.
TunnelOutcome serve_tunnel(Client* client);
