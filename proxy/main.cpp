// main.cpp - the proxy's entry point: read the command line (see options.h), listen
// on the given port and serve every accepted connection on a thread of its own (see
// acceptor.h).
#include <malloc.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "acceptor.h"
#include "access_log.h"
#include "cache.h"
#include "cache_memory.h"
#include "listener.h"
#include "notify.h"
#include "options.h"
#include "say.h"
#include "signals.h"
#include "stats.h"

namespace {

constexpr int kMmapThreshold = 128 * 1024;
constexpr int kArenas = 4;

}  // namespace

int main(int argc, char** argv) {
  // Blocks of this size and more are mapped for themselves and handed back to the
  // system when released. Fixed, because the allocator otherwise raises the limit
  // to the largest block released so far (up to 32 MiB), after which large
  // responses and request bodies come from memory it holds and never returns.
  (void)mallopt(M_MMAP_THRESHOLD, kMmapThreshold);  // a valid value: cannot fail
  // The allocator gives threads arenas of their own, up to eight per CPU, each of
  // which reserves 64 MiB of address space: with a thread per connection a limit on
  // the address space would be met by reservations, not by memory. A few arenas serve
  // as well (the threads spend their time in system calls, not in the allocator).
  (void)mallopt(M_ARENA_MAX, kArenas);  // a valid value: cannot fail
  // SIGHUP and SIGTERM are taken by a thread of their own (signals.h): blocked here,
  // before any thread starts, they are blocked in every thread.
  block_signals();
  CommandLine line = parse_command_line(argc, argv);
  if (line.outcome != CommandLine::kRun) return print_outcome(line);
  if (!line.settings.access_log.empty()) {
    std::string error;
    if (!open_access_log(line.settings.access_log.c_str(), &error)) {
      say_error("%s\n", error.c_str());
      return 2;  // a bad option's value, as the others
    }
  }
  const uint64_t limit = memory_limit();
  const uint64_t cache_size = cache_size_within(line.settings.cache_size, limit);
  if (cache_size != line.settings.cache_size) {
    say_error(
        "proxy: --cache-size: %llu bytes is more than the %llu bytes of memory this process may "
        "use; it keeps at most %llu\n",
        static_cast<unsigned long long>(line.settings.cache_size),
        static_cast<unsigned long long>(limit), static_cast<unsigned long long>(cache_size));
    line.settings.cache_size = cache_size;
  }
  if (!install_settings(std::move(line.settings))) {
    say_error("memory is finished\n");
    return 1;
  }
  (void)start_signal_thread(argc, argv);  // without it, the signals wait
  const int port = settings().port;

  Listener listener;
  if (!take_passed_listener(&listener) && !bind_listener(port, &listener)) return 1;
  (void)std::signal(SIGPIPE, SIG_IGN);  // cannot fail for SIGPIPE
  if (!start_listening(&listener)) return 1;
  // Every accepted socket inherits the listening socket's receive time-out: a
  // client's first receive of its request is bounded by it without a call of its
  // own (the listening socket is non-blocking, so its accepts do not wait on it).
  if (settings().timeout_seconds > 0) {
    const timeval patience{settings().timeout_seconds, 0};
    (void)setsockopt(listener.sock, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  }
  // The status port, on a thread of its own that serves once the cache is ready; one
  // that cannot be bound ends the start, as the proxy's own port does. A reload
  // leaves it as it is.
  if (settings().stats_port != 0 && !start_stats_port(settings().stats_port)) return 1;
  init_cache();
  set_cache_bound(static_cast<int64_t>(settings().cache_size));
  stats_port_ready();
  signals_ready(listener);
  notify_ready();  // a service manager counts the start as done from here
  const int status = accept_clients(listener);
  if (status != 0) return status;
  wait_for_the_end();  // stopped (SIGTERM): what is being served may finish
}
