// alloc_failure.h - makes chosen allocations and thread creations fail.
//
// The test binaries that use this are linked with --wrap for malloc, calloc,
// realloc and pthread_create, so every call that the proxy's modules make reaches
// the wrappers in alloc_failure.cpp; the global operator new is replaced the same
// way. Production code is unchanged.
//
// AllocFailure plans failures for the calling thread only; SharedAllocFailure for
// allocations of a chosen size in the threads that the proxy starts; ThreadFailure
// for thread creation by the proxy's modules.
#pragma once

#include <cstddef>

enum class AllocKind { kMalloc, kCalloc, kRealloc, kNew };

// While alive, lets `skip` calls of `kind` on this thread succeed and makes the next
// `count` fail.
class AllocFailure {
 public:
  AllocFailure(AllocKind kind, int count = 1, int skip = 0);
  ~AllocFailure();
  AllocFailure(const AllocFailure&) = delete;
  AllocFailure& operator=(const AllocFailure&) = delete;
  // How many calls failed so far.
  int failed() const;
};

// While alive, makes the next `count` calls of `kind` whose total size lies in
// [min_size, max_size] fail, in any thread that the proxy's modules started.
class SharedAllocFailure {
 public:
  SharedAllocFailure(AllocKind kind, size_t min_size, size_t max_size, int count = 1);
  ~SharedAllocFailure();
  SharedAllocFailure(const SharedAllocFailure&) = delete;
  SharedAllocFailure& operator=(const SharedAllocFailure&) = delete;
  int failed() const;
};

// While alive, lets `skip` thread creations (in any thread) succeed and makes the
// next `count` fail with error number `error`.
class ThreadFailure {
 public:
  ThreadFailure(int error, int count = 1, int skip = 0);
  ~ThreadFailure();
  ThreadFailure(const ThreadFailure&) = delete;
  ThreadFailure& operator=(const ThreadFailure&) = delete;
  int failed() const;
};
