// workers.h - detached threads that are reused for the next piece of work.
//
// Starting a thread per connection and per fetch costs more than the work itself on a
// busy proxy (stacks are mapped and unmapped, and every core's address space is
// touched). A worker that has finished its routine instead waits up to a second for
// the next one; a worker that waits in vain ends, so an idle proxy holds no threads
// but its main thread. The routines are fetches and places in the accept loop,
// where a worker serves the connections it accepts (acceptor.h). Workers run with
// cancellation disabled; a routine enables it where it may act, and with a stack of
// kWorkerStackBytes.
#pragma once

#include <pthread.h>

#include <cstddef>

// How long an idle worker waits for its next routine before it ends.
constexpr int kIdleWorkerMilliseconds = 1000;

// The stack of a worker: what its deepest routine needs (a fetch receives into an
// area of 256 KiB on its stack; name resolution takes some tens of KiB), with room to
// spare, rather than the system's default of 8 MiB, which a limit on the address
// space would count for every thread. The sanitizers' builds need more for their
// own bookkeeping.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kWorkerStackBytes = 4 * 1024 * 1024;
#else
constexpr size_t kWorkerStackBytes = 512 * 1024;
#endif

// Runs routine(arg) on an idle worker, or on a new detached thread when none is idle,
// and stores the worker's identity in *thread. Gives 0, or the error number of the
// failed thread creation (EAGAIN also when no memory was left to start it).
int run_on_worker(void* (*routine)(void*), void* arg, pthread_t* thread);

// Makes the calling worker end once its routine has returned, rather than wait for
// more work: for a routine after which the thread must not be reused, or one that
// has itself waited for work as long as an idle worker does (see acceptor.h).
void retire_this_worker();

// Reports a failed thread creation: for EAGAIN (no resources for another thread)
// "client: finish threads" on standard error, and returns, so that the caller gives
// up the work in hand; for any other error "pthread_create: <text>" and ends the
// process with status 1.
void report_no_thread(int err);
