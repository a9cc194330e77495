// alloc_failure.cpp - the link-time wrappers behind AllocFailure and its kin.
#include "alloc_failure.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

extern "C" {
// With the linker's --wrap option for a symbol, calls to malloc go to __wrap_malloc, and
// __real_malloc names the library's own function. The wrappers must call the __real_ names, or
// they would call themselves without end.
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* pointer, size_t size);
int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                          void* arg);
}

namespace {

// The first skip calls of the kind pass and the next count calls fail. With skip 2 and count 1
// only the third call fails.
struct Plan {
  bool active = false;
  AllocKind kind = AllocKind::kMalloc;
  int skip = 0;
  int count = 0;
  int failed = 0;
};

// One plan for each thread: a second AllocFailure made on the same thread replaces the first
// instead of nesting.
thread_local Plan plan;

// Set in threads started through the wrapped pthread_create, that is by the proxy's
// modules (the tests' own std::threads start inside the shared C++ library, which
// the wrapping does not reach). Shared plans apply to these threads only.
thread_local bool proxy_thread = false;

struct Start {
  void* (*routine)(void*);
  void* arg;
};

// Copies the start data before freeing it, and marks the thread before the routine runs, so that a
// shared plan covers its very first allocation.
void* RunProxyThread(void* start_arg) {
  const Start start = *static_cast<Start*>(start_arg);
  std::free(start_arg);
  proxy_thread = true;
  return start.routine(start.arg);
}

// The plan shared by all threads; the fields are read only while active is set.
std::atomic<bool> shared_active{false};
AllocKind shared_kind;
size_t shared_min, shared_max;
std::atomic<int> shared_count{0};
std::atomic<int> shared_failed{0};

std::atomic<bool> thread_active{false};
int thread_error;
std::atomic<int> thread_skip{0};
std::atomic<int> thread_count{0};
std::atomic<int> thread_failed{0};

// Takes one from counter if it is above 0.
bool TakeOne(std::atomic<int>& counter) {
  // A failed exchange reloads left, so threads racing for the last one cannot take the counter
  // below 0. After a successful exchange left still holds the value from before, which is why the
  // return tests it.
  int left = counter.load();
  while (left > 0 && !counter.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

// Whether this call of kind, for size bytes, must fail.
bool should_fail(AllocKind kind, size_t size) {
  // TakeOne comes last, so a call of another kind or size uses up nothing. A call failed here
  // leaves the thread's own plan untouched.
  if (proxy_thread && shared_active.load() && shared_kind == kind && size >= shared_min &&
      size <= shared_max && TakeOne(shared_count)) {
    ++shared_failed;
    return true;
  }
  if (!plan.active || plan.kind != kind) return false;
  if (plan.skip > 0) {
    --plan.skip;
    return false;
  }
  // A negative count does not reach 0 by counting down, so it fails each further call of the kind.
  // In the shared plans a negative count fails none.
  if (plan.count == 0) return false;
  --plan.count;
  ++plan.failed;
  return true;
}

}  // namespace

AllocFailure::AllocFailure(AllocKind kind, int count, int skip) {
  plan = Plan{true, kind, skip, count, 0};
}
// Keeps the count of failures and only stops the plan.
AllocFailure::~AllocFailure() { plan.active = false; }
int AllocFailure::failed() const { return plan.failed; }

SharedAllocFailure::SharedAllocFailure(AllocKind kind, size_t min_size, size_t max_size,
                                       int count) {
  shared_kind = kind;
  shared_min = min_size;
  shared_max = max_size;
  shared_failed = 0;
  shared_count = count;
  // Set last, so a thread that sees the plan active also sees the fields written above.
  shared_active = true;
}
SharedAllocFailure::~SharedAllocFailure() { shared_active = false; }
int SharedAllocFailure::failed() const { return shared_failed; }

ThreadFailure::ThreadFailure(int error, int count, int skip) {
  thread_error = error;
  thread_failed = 0;
  thread_skip = skip;
  thread_count = count;
  thread_active = true;
}
ThreadFailure::~ThreadFailure() { thread_active = false; }
int ThreadFailure::failed() const { return thread_failed; }

extern "C" {
void* __wrap_malloc(size_t size) {
  return should_fail(AllocKind::kMalloc, size) ? nullptr : __real_malloc(size);
}
void* __wrap_calloc(size_t count, size_t size) {
  // The product may wrap around, but it only serves the plan's size range; the real calloc gets
  // both factors.
  return should_fail(AllocKind::kCalloc, count * size) ? nullptr : __real_calloc(count, size);
}
void* __wrap_realloc(void* pointer, size_t size) {
  return should_fail(AllocKind::kRealloc, size) ? nullptr : __real_realloc(pointer, size);
}
int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                          void* arg) {
  // The order matters: a start is counted as a failure only once the skips are used up. With skip
  // 1 and count 1 the first start works and the second returns thread_error.
  if (thread_active.load() && !TakeOne(thread_skip) && TakeOne(thread_count)) {
    ++thread_failed;
    return thread_error;
  }
  // Uses the real malloc so that the wrapper's own memory does not use up a planned failure.
  Start* trampoline = static_cast<Start*>(__real_malloc(sizeof(Start)));
  if (trampoline == nullptr) return EAGAIN;
  *trampoline = Start{start, arg};
  const int err = __real_pthread_create(thread, attr, RunProxyThread, trampoline);
  // On success the new thread owns the block and frees it; on failure nobody else will.
  if (err != 0) std::free(trampoline);
  return err;
}
}

void* operator new(size_t size) {
  if (should_fail(AllocKind::kNew, size)) throw std::bad_alloc();
  // Calls the real malloc, so a plan for kMalloc does not hit C++ allocations. A size of 0 asks
  // for one byte, since new must not return null while malloc(0) may.
  if (void* memory = __real_malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* pointer) noexcept { std::free(pointer); }
void operator delete(void* pointer, size_t) noexcept { std::free(pointer); }
