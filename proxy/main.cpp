// main.cpp - the proxy's entry point: listen on the given port and serve every
// accepted connection on a thread of its own (see acceptor.h).
#include <malloc.h>

#include <csignal>
#include <cstdlib>

#include "acceptor.h"
#include "cache.h"
#include "listener.h"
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

  Listener listener;
  if (!bind_listener(port, &listener)) return 1;
  (void)std::signal(SIGPIPE, SIG_IGN);  // cannot fail for SIGPIPE
  if (!start_listening(&listener)) return 1;
  init_cache();
  return accept_clients(listener);
}
