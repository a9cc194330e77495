// locks.h - the only places that lock and unlock a Mutex.
//
// Every lock and unlock result goes through perr_handler: a failing mutex call ends
// the process. The condition wait is the one pthread call on a Mutex elsewhere, and
// its result is not examined.
#pragma once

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
