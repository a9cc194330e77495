// signals.h - what the proxy does on SIGHUP and SIGTERM, on a thread of its own.
//
// Both signals are blocked in every thread (main blocks them before any other thread
// starts, and threads inherit the mask) and taken by one thread with sigwait, so that
// what they do may lock and allocate, which a handler may not:
//   SIGHUP  reopens the access log by its name (log rotation) and, when options come
//           from --config files, reads the command line and the files again and
//           applies the result without losing the cache: the access rules, the
//           time-out, the cache's size (evicting down to a lower bound) and the
//           access log's file. A file with a problem keeps the running options, and
//           the problem is said on standard error, as at start-up.
//   SIGTERM stops the proxy: no connection is accepted any more (stop_accepting),
//           the connections being served may finish, for at most --stop-timeout
//           seconds, and the process then ends with status 0.
//
// Thread safety: block_signals and start_signal_thread are called once by main, in
// that order, before and after the other threads start; the signal thread takes the
// locks of the modules it calls, in their order.
#pragma once

#include "listener.h"

// Blocks SIGHUP and SIGTERM in the calling thread, and so in every thread it starts.
// Called by main before any other thread starts.
void block_signals();

// Starts the thread that takes SIGHUP and SIGTERM; argc and argv are the command
// line, kept for reloads. Called by main once the options are read, before anything
// else starts a thread. Gives false after "client: finish threads" when no thread can
// be had: the signals then stay blocked, and are neither acted on nor lost.
bool start_signal_thread(int argc, char** argv);

// Tells the signal thread that the cache exists and that listener listens (its
// receive time-out, which accepted sockets inherit, follows --timeout): from now on a
// SIGHUP reloads the options. Before, a SIGHUP reopens the log only, and a SIGTERM
// makes the accept loop end as soon as it starts.
void signals_ready(const Listener& listener);

// After accept_clients has returned for SIGTERM: waits for the signal thread to end
// the process, which it does once the connections being served have ended, or after
// --stop-timeout seconds ("stopping: N connections were still served"), with status
// 0. (The main thread may itself be serving a connection until then: every thread
// that accepts serves what it accepts.)
[[noreturn]] void wait_for_the_end();
