// alloc_failure.cpp - the link-time wrappers behind AllocFailure.
#include "alloc_failure.h"

#include <cstdlib>
#include <new>

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* pointer, size_t size);
}

namespace {

struct Plan {
  bool active = false;
  AllocKind kind = AllocKind::kMalloc;
  int skip = 0;
  int count = 0;
  int failed = 0;
};

thread_local Plan plan;

// Whether this call of kind must fail.
bool should_fail(AllocKind kind) {
  if (!plan.active || plan.kind != kind) return false;
  if (plan.skip > 0) {
    --plan.skip;
    return false;
  }
  if (plan.count == 0) return false;
  --plan.count;
  ++plan.failed;
  return true;
}

}  // namespace

AllocFailure::AllocFailure(AllocKind kind, int count, int skip) {
  plan = Plan{true, kind, skip, count, 0};
}
AllocFailure::~AllocFailure() { plan.active = false; }
int AllocFailure::failed() const { return plan.failed; }

extern "C" {
void* __wrap_malloc(size_t size) {
  return should_fail(AllocKind::kMalloc) ? nullptr : __real_malloc(size);
}
void* __wrap_calloc(size_t count, size_t size) {
  return should_fail(AllocKind::kCalloc) ? nullptr : __real_calloc(count, size);
}
void* __wrap_realloc(void* pointer, size_t size) {
  return should_fail(AllocKind::kRealloc) ? nullptr : __real_realloc(pointer, size);
}
}

void* operator new(size_t size) {
  if (should_fail(AllocKind::kNew)) throw std::bad_alloc();
  if (void* memory = __real_malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* pointer) noexcept { std::free(pointer); }
void operator delete(void* pointer, size_t) noexcept { std::free(pointer); }
