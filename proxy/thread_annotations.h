// thread_annotations.h - lock facts that clang's -Wthread-safety checks.
//
// Under g++ every macro expands to nothing; under clang the fields, functions and the
// Mutex type below carry the capability attributes, so that a build with
// -Wthread-safety proves that guarded fields are touched only with their lock held.
#pragma once

#include <pthread.h>

#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) THREAD_ANNOTATION(capability(x))
#define GUARDED_BY(x) THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION(no_thread_safety_analysis)

// A pthread mutex that the analysis knows as a lock.
typedef pthread_mutex_t CAPABILITY("mutex") Mutex;

// The cache lock, first in the lock order (drawn in docs/design.md): every other lock
// of the proxy is taken after it or alone, which the mutexes' ACQUIRED_AFTER
// annotations let the analysis check. Defined in cache.cpp.
extern Mutex global_cache_mx;
