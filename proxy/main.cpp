// main.cpp - the proxy's entry point: listen on the given port and hand every
// accepted connection to its own client thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "cache.h"
#include "client.h"
#include "trace.h"

namespace {

// Failures of accept that concern one connection or a passing shortage, not the
// listening socket; Linux also reports pending network errors of the new
// connection through accept.
bool accept_error_is_transient(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EAGAIN:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// A shortage of descriptors or memory lasts until some connection ends: pause
// rather than spin on the same failure.
bool accept_error_is_shortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    trace_line("Use: listen_port");
    return 1;
  }
  // Read like atoi: white space, a sign, digits; no digits gives 0. Only the low 16
  // bits reach the socket, so a number whose low 16 bits are 0 would bind to a port
  // the system picks.
  const int port = static_cast<int>(std::strtol(argv[1], nullptr, 10));
  if (port <= 0 || (port & 0xffff) == 0) {
    trace_line("Use: listen_port");
    return 1;
  }

  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener == -1) {
    trace_line("socket(): error");
    return 1;
  }
  // A proxy that has just ended leaves its closed connections in TIME_WAIT; without
  // this a restart on the same port would fail for a minute. A port that another
  // process listens on still fails to bind.
  const int reuse = 1;
  (void)setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);  // best effort

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  trace("bind to port %d\n", port);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == -1) {
    std::perror("bind()");
    return 1;
  }
  (void)std::signal(SIGPIPE, SIG_IGN);  // cannot fail for SIGPIPE
  if (listen(listener, 128) == -1) {
    trace("listen(): error");
    return 1;
  }
  init_cache();

  for (;;) {
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    const int sock = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_size);
    if (sock == -1) {
      const int err = errno;
      trace_line("accept(): error");
      if (!accept_error_is_transient(err)) return 1;
      if (accept_error_is_shortage(err)) {
        const timespec pause{0, 100 * 1000 * 1000};
        (void)nanosleep(&pause, nullptr);  // an early wake-up only retries sooner
      }
      continue;
    }
    char peer_text[INET_ADDRSTRLEN] = "?";
    (void)inet_ntop(AF_INET, &peer.sin_addr, peer_text, sizeof peer_text);  // IPv4 always fits
    trace("accept client. ip: %s\n", peer_text);
    if (add_client(sock) == -1) {
      trace_line("add_client(): error");
      (void)close(sock);  // nobody else will serve or close it
    }
  }
}
