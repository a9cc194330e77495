// locks.h - the only places that lock and unlock a Mutex.
//
// Every lock and unlock result goes through perr_handler: a failing mutex call ends
// the process. The condition waits below are the only other pthread calls on a Mutex,
// and their results are not examined (they cannot fail with a valid, held, default
// mutex; a time-out is found by the caller's own look at its predicate). Every
// condition variable that a timed wait uses is made with the monotonic clock
// (make_monotonic_cond), so that no wait jumps with the wall clock.
#pragma once

#include <pthread.h>
#include <time.h>

#include "perr_handler.h"
#include "thread_annotations.h"

// The pthread calls carry no annotations of their own: these two are where the
// analysis learns what they do.
inline void lock_mutex(Mutex* mutex) ACQUIRE(*mutex) NO_THREAD_SAFETY_ANALYSIS {
  perr_handler(pthread_mutex_lock(mutex));
}

inline void unlock_mutex(Mutex* mutex) RELEASE(*mutex) NO_THREAD_SAFETY_ANALYSIS {
  perr_handler(pthread_mutex_unlock(mutex));
}

// Holds a Mutex for the rest of a scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mutex) ACQUIRE(*mutex) : mutex_(mutex) { lock_mutex(mutex_); }
  ~MutexLock() RELEASE() { unlock_mutex(mutex_); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* mutex_;
};

// Waits on cond, releasing and retaking *mutex; callers loop on their predicate.
inline void wait_cond(pthread_cond_t* cond, Mutex* mutex) REQUIRES(*mutex) {
  (void)pthread_cond_wait(cond, mutex);  // cannot fail with a valid, held, default mutex
}

// Waits on cond until the monotonic deadline at, releasing and retaking *mutex;
// callers loop on their predicate. cond was made by make_monotonic_cond.
inline void wait_cond_until(pthread_cond_t* cond, Mutex* mutex, const timespec& at)
    REQUIRES(*mutex) {
  (void)pthread_cond_timedwait(cond, mutex, &at);  // a time-out only ends the wait
}

// Makes cond with the monotonic clock, for wait_cond_until.
inline void make_monotonic_cond(pthread_cond_t* cond) {
  pthread_condattr_t attributes;
  (void)pthread_condattr_init(&attributes);                       // cannot fail on Linux
  (void)pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);  // a valid clock
  (void)pthread_cond_init(cond, &attributes);                     // cannot fail on Linux
  (void)pthread_condattr_destroy(&attributes);
}
