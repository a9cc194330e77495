// main.cpp - the proxy's entry point: listen on the given port and serve every
// accepted connection on a thread of its own (see acceptor.h).
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "acceptor.h"
#include "cache.h"
#include "notify.h"
#include "trace.h"

namespace {

constexpr int kMmapThreshold = 128 * 1024;

}  // namespace

int main(int argc, char** argv) {
  // Blocks of this size and more are mapped for themselves and handed back to the
  // system when released. Fixed, because the allocator otherwise raises the limit
  // to the largest block released so far (up to 32 MiB), after which large
  // responses and request bodies come from memory it holds and never returns.
  (void)mallopt(M_MMAP_THRESHOLD, kMmapThreshold);  // a valid value: cannot fail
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
  // The system's limit: a burst of connections that arrives while every thread is
  // busy waits in the queue instead of being dropped and retransmitted.
  if (listen(listener, SOMAXCONN) == -1) {
    trace("listen(): error");
    return 1;
  }
  init_cache();
  notify_ready();  // a service manager counts the start as done from here
  return accept_clients(listener);
}
