// signals.cpp - the thread that takes SIGHUP and SIGTERM.
#include "signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "acceptor.h"
#include "access_log.h"
#include "cache_memory.h"
#include "clock.h"
#include "options.h"
#include "say.h"
#include "workers.h"

namespace {

// The command line, kept for a reload. Set once by start_signal_thread, before the
// thread starts.
int kept_argc = 0;
char** kept_argv = nullptr;
// The listening socket, once it listens; -1 before.
std::atomic<int> listening_sock{-1};
// The cache exists: a reload may change its bound.
std::atomic<bool> cache_ready{false};

sigset_t taken_signals() {
  sigset_t set;
  (void)sigemptyset(&set);
  (void)sigaddset(&set, SIGHUP);  // valid signals: cannot fail
  (void)sigaddset(&set, SIGTERM);
  return set;
}

// Applies what a reload changed beyond what threads read from settings() themselves.
void apply(const Settings& was, const Settings& now) {
  if (now.timeout_seconds != was.timeout_seconds) {
    // Accepted sockets inherit it, for their first receive (see main.cpp).
    const timeval patience{now.timeout_seconds, 0};
    const int sock = listening_sock.load(std::memory_order_acquire);
    if (sock >= 0) (void)setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  }
  const int64_t bound = static_cast<int64_t>(cache_size_within(now.cache_size, memory_limit()));
  set_cache_bound(bound);
  enforce_cache_bound();
  if (now.access_log != was.access_log) {
    std::string error;
    if (!switch_access_log(now.access_log, &error)) say_error("%s\n", error.c_str());
  }
}

void reload() {
  const Settings was = settings();
  Settings now;
  if (!reload_settings(kept_argc, kept_argv, &now)) {
    say_error("proxy: the options were not reloaded: the running ones stay\n");
    return;
  }
  apply(was, now);
  trace_line("reloaded the options");
}

// Waits for the connections being served to end, for at most seconds, and says how
// many had not.
void finish_serving(int seconds) {
  const int64_t deadline = monotonic_milliseconds() + int64_t{seconds} * 1000;
  while (connections_served() > 0 && monotonic_milliseconds() < deadline) {
    const timespec pause{0, 20 * 1000 * 1000};
    (void)nanosleep(&pause, nullptr);  // an early wake-up only looks sooner
  }
  const int left = connections_served();
  if (left > 0) trace("stopping: %d connections were still served\n", left);
  flush_access_log();
  // The threads that served the last connections write their lines as they leave
  // the accept loop, which they do at its next turn, or within its wait's second.
  while (access_log_lines_pending() && monotonic_milliseconds() < deadline + 2000) {
    const timespec pause{0, 5 * 1000 * 1000};
    (void)nanosleep(&pause, nullptr);
  }
}

void* take_signals(void*) {
  const sigset_t set = taken_signals();
  for (;;) {
    int taken = 0;
    if (sigwait(&set, &taken) != 0) continue;  // cannot fail with a valid set
    if (taken == SIGTERM) {
      stop_accepting();
      trace_line("stopping: no more connections are accepted");
      finish_serving(settings().stop_timeout_seconds);
      // Every thread that served a connection has written its log lines on its way
      // out of the accept loop, and the trace is unbuffered: nothing is left to flush,
      // and the threads still serving must not see the process's objects destroyed.
      std::_Exit(0);
    }
    request_access_log_reopen();  // rotation: the next line goes to a new file
    try {
      // Before the cache exists there is nothing to reload: the options were just read.
      if (!settings().config_files.empty() && cache_ready.load(std::memory_order_acquire)) {
        reload();
      }
    } catch (const std::bad_alloc&) {
      say_error("memory is finished\n");
    }
  }
  return nullptr;
}

}  // namespace

void block_signals() {
  const sigset_t set = taken_signals();
  (void)pthread_sigmask(SIG_BLOCK, &set, nullptr);  // a valid set: cannot fail
}

bool start_signal_thread(int argc, char** argv) {
  kept_argc = argc;
  kept_argv = argv;
  pthread_attr_t attributes;
  (void)pthread_attr_init(&attributes);                             // cannot fail on Linux
  (void)pthread_attr_setstacksize(&attributes, kWorkerStackBytes);  // a valid size
  (void)pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int err = pthread_create(&thread, &attributes, take_signals, nullptr);
  (void)pthread_attr_destroy(&attributes);
  if (err == 0) return true;
  report_no_thread(err);  // returns only for EAGAIN
  return false;
}

void signals_ready(const Listener& listener) {
  listening_sock.store(listener.sock, std::memory_order_release);
  cache_ready.store(true, std::memory_order_release);
}

void wait_for_the_end() {
  for (;;) (void)pause();  // the signal thread ends the process
}
