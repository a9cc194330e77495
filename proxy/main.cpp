// main.cpp - the proxy's entry point: read the command line (see options.h), listen
// on the given port and serve every accepted connection on a thread of its own (see
// acceptor.h).
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "acceptor.h"
#include "access_log.h"
#include "cache.h"
#include "notify.h"
#include "options.h"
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
  CommandLine line = parse_command_line(argc, argv);
  if (line.outcome != CommandLine::kRun) return print_outcome(line);
  if (!line.settings.access_log.empty()) {
    std::string error;
    if (!open_access_log(line.settings.access_log.c_str(), &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  }
  catch_sighup();
  install_settings(std::move(line.settings));
  const int port = settings().port;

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
  setCacheBound(static_cast<int64_t>(settings().cache_size));
  notify_ready();  // a service manager counts the start as done from here
  return accept_clients(listener);
}
