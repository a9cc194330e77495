// alloc_failure.h - makes chosen allocations of the calling thread fail.
//
// The unit test binary is linked with --wrap for malloc, calloc and realloc, so every
// call that the proxy's modules make reaches the wrappers in alloc_failure.cpp; the
// global operator new is replaced the same way. Production code is unchanged. Each
// thread has its own plan, so other threads (and other tests) allocate normally.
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
