// tunnel.cpp - CONNECT tunnels: the checks, the connection, and the copying both ways.
#include "tunnel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "access.h"
#include "client.h"
#include "dispatch.h"
#include "fixed_replies.h"
#include "framing.h"
#include "options.h"
#include "say.h"

namespace {

constexpr std::string_view kEstablished = "HTTP/1.0 200 Connection established\r\n\r\n";

// The bytes each direction holds between a receive and the sends that pass them on.
constexpr size_t kTunnelChunk = 64 * 1024;

// Sends all of bytes, waiting for room as long as the time-out lets a send wait (the
// client's socket has none: it is only ever sent small replies here before the
// tunnel, which the socket takes at once). False when the peer has gone.
bool send_whole(int sock, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t sent = send(sock, bytes, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

TunnelOutcome reply(Client* client, std::string_view bytes, int status, CacheResult result) {
  const bool sent = send_whole(client->sock, bytes.data(), bytes.size());
  return {result, status, sent ? bytes.size() : 0, 0};
}

// The target of a CONNECT request line: host and port, false when it is no
// host:port (a port from 1 to 65535, in decimal digits).
bool split_target(std::string_view head, std::string* host, uint16_t* port) {
  const std::string_view line = head.substr(0, head.find('\n'));
  const size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  const size_t second = line.find(' ', first + 1);
  const std::string_view target =
      line.substr(first + 1, second == std::string_view::npos ? second : second - first - 1);
  const size_t colon = target.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == target.size() ||
      target.size() - colon - 1 > 5) {
    return false;
  }
  uint32_t number = 0;
  for (const char c : target.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<uint32_t>(c - '0');
  }
  if (number == 0 || number > 65535) return false;
  const std::string_view name = target.substr(0, colon);
  if (name.find_first_of(std::string_view("\0\r\n\t /", 6)) != std::string_view::npos) return false;
  *host = std::string(name);
  *port = static_cast<uint16_t>(number);
  return true;
}

bool port_listed(uint16_t port) {
  const std::vector<uint16_t>& ports = settings().connect_ports;
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

// One direction of the tunnel: bytes received from `from`, waiting to be sent on.
struct Direction {
  int from;
  int to;
  char* chunk;
  size_t held = 0;      // bytes in chunk, from sent on
  size_t sent = 0;      // of them, already sent on
  bool closed = false;  // `from` has closed: its close was passed on once held went
  bool shut = false;    // the close was passed on (`to` shut down for sending)
  uint64_t total = 0;   // bytes sent on in all
};

// Copies bytes both ways until both directions have closed, one fails, or nothing
// has moved for the time-out.
void copy_both_ways(Direction* up, Direction* down) {
  const int timeout = settings().timeout_seconds > 0 ? settings().timeout_seconds * 1000 : -1;
  Direction* const ways[2] = {up, down};
  for (;;) {
    if (up->shut && down->shut) return;
    pollfd polls[2] = {{up->from, 0, 0}, {down->from, 0, 0}};
    // A socket is watched for reading while its direction has room, for writing while
    // the other direction holds bytes for it.
    for (Direction* way : ways) {
      pollfd& source = polls[way == up ? 0 : 1];
      pollfd& sink = polls[way == up ? 1 : 0];
      if (!way->closed && way->held == 0) source.events |= POLLIN;
      if (way->held > way->sent) sink.events |= POLLOUT;
    }
    // A socket with nothing to wait for is left out: one whose peer has hung up would
    // otherwise be reported at once, again and again, while its direction is full.
    for (pollfd& one : polls) {
      if (one.events == 0) one.fd = -1;
    }
    const int ready = poll(polls, 2, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;  // silent for the time-out, or poll failed
    for (Direction* way : ways) {
      const pollfd& source = polls[way == up ? 0 : 1];
      const pollfd& sink = polls[way == up ? 1 : 0];
      if (way->held > way->sent && (sink.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
        const ssize_t n = send(way->to, way->chunk + way->sent, way->held - way->sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
        if (n > 0) {
          way->sent += static_cast<size_t>(n);
          way->total += static_cast<uint64_t>(n);
          if (way->sent == way->held) way->held = way->sent = 0;
        }
      }
      if (!way->closed && way->held == 0 && (source.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        const ssize_t n = recv(way->from, way->chunk, kTunnelChunk, MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
        if (n == 0) way->closed = true;
        if (n > 0) way->held = static_cast<size_t>(n);
      }
      if (way->closed && way->held == 0 && !way->shut) {
        (void)shutdown(way->to, SHUT_WR);  // the other side may still send
        way->shut = true;
      }
    }
  }
}

}  // namespace

bool is_connect_request(std::string_view request_head) {
  return request_head.starts_with("CONNECT ");
}

TunnelOutcome serve_tunnel(Client* client) {
  // The client thread is the only writer of its request.
  const std::string_view received(stable_buffer_text(client->request),
                                  static_cast<size_t>(stable_buffer_size(client->request)));
  if (!client_allowed(settings().access, client->address)) {
    trace("ACCESS DENIED: client %s\n", IpText(client->address).text);
    return reply(client, kReply403, 403, CacheResult::kDenied);
  }
  std::string host;
  uint16_t port = 0;
  if (!split_target(received, &host, &port) || !port_listed(port)) {
    const std::string_view line = received.substr(0, received.find_first_of("\r\n"));
    trace("TUNNEL DENIED: not a port of --connect-ports, request = %s\n", Printable(line).c_str());
    return reply(client, kReply403, 403, CacheResult::kOriginDenied);
  }
  uint32_t origin;
  if (!resolve_origin(host.c_str(), &origin))
    return reply(client, kReply503, 503, CacheResult::kReply);
  const std::string target = host + ":" + std::to_string(port);
  if (origin_allowed(settings().access, client->address, origin) != OriginVerdict::kAllowed) {
    trace("ACCESS DENIED: origin %s for client %s, page = %s\n", IpText(origin).text,
          IpText(client->address).text, Printable(target).c_str());
    return reply(client, kReply403, 403, CacheResult::kOriginDenied);
  }
  const int sock = connect_origin(origin, port);
  if (sock != -1 && reaches_this_proxy(sock)) {
    trace("LOOP: page = %s\n", Printable(target).c_str());
    (void)close(sock);
    return reply(client, kReply503, 503, CacheResult::kReply);
  }
  if (sock == -1) return reply(client, kReply503, 503, CacheResult::kReply);
  char* chunks = static_cast<char*>(std::malloc(2 * kTunnelChunk));
  if (chunks == nullptr) {
    say_error("memory is finished\n");
    (void)close(sock);
    return reply(client, kReply503, 503, CacheResult::kReply);
  }
  TunnelOutcome outcome{CacheResult::kTunnel, 200, 0, 0};
  trace("TUNNEL: server(%d), page = %s\n", sock, Printable(target).c_str());
  if (send_whole(client->sock, kEstablished.data(), kEstablished.size())) {
    outcome.to_client = kEstablished.size();
    Direction up{client->sock, sock, chunks};
    Direction down{sock, client->sock, chunks + kTunnelChunk};
    // What the client sent after the request (it need not wait for the 200) goes
    // first.
    HeaderEnd end;
    const int32_t head =
        feed_header_end(&end, received.data(), static_cast<int32_t>(received.size()));
    if (head >= 0 && static_cast<size_t>(end.end) < received.size()) {
      // At most the rest of the receive that ended the header block (a request
      // that is not forwarded is read no further), far less than a chunk.
      const size_t early = std::min(received.size() - static_cast<size_t>(end.end), kTunnelChunk);
      std::copy_n(received.data() + end.end, early, up.chunk);
      up.held = early;
    }
    copy_both_ways(&up, &down);
    outcome.to_client += down.total;
    outcome.to_origin = up.total;
  }
  std::free(chunks);
  (void)close(sock);
  trace("TUNNEL CLOSED: %llu bytes to the client, %llu to the destination, page = %s\n",
        static_cast<unsigned long long>(outcome.to_client),
        static_cast<unsigned long long>(outcome.to_origin), Printable(target).c_str());
  return outcome;
}
