// buffer.cpp - append-only byte buffer with linear growth in steps of 10 bytes.
#include "buffer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "locks.h"
#include "perr_handler.h"
#include "trace.h"

namespace {
constexpr int32_t kGrowthStep = 10;

// Appends one run with the mutex held; the buffer is unchanged when it gives -1.
int append_run(Buffer* buffer, const char* bytes, int32_t length) REQUIRES(buffer->mutex) {
  if (length < 0) return -1;
  if (buffer->capacity - buffer->used_size <= length) {
    // Smallest k >= 1 with capacity + 10k - used_size > length, in 64 bits so that a
    // size past INT32_MAX is seen rather than wrapped.
    const int64_t shortfall = int64_t{length} + buffer->used_size - buffer->capacity;
    const int64_t new_capacity = buffer->capacity + kGrowthStep * (shortfall / kGrowthStep + 1);
    if (new_capacity > INT32_MAX) return -1;
    if (new_capacity > buffer->reserved) {
      // Reserve an eighth more than before (at least 64 bytes more, and at least what
      // is needed), within the largest signed size.
      const int64_t reserved = std::min<int64_t>(
          INT32_MAX,
          std::max<int64_t>(new_capacity,
                            buffer->reserved + std::max<int64_t>(buffer->reserved / 8, 64)));
      void* grown = std::realloc(buffer->data, static_cast<size_t>(reserved));
      if (grown == nullptr) return -1;
      buffer->data = static_cast<char*>(grown);
      // What lay beyond the old storage is new: zero, like the rest past used_size.
      std::memset(buffer->data + buffer->reserved, 0,
                  static_cast<size_t>(reserved - buffer->reserved));
      buffer->reserved = static_cast<int32_t>(reserved);
    }
    buffer->capacity = static_cast<int32_t>(new_capacity);
  }
  if (length > 0) {
    std::memcpy(buffer->data + buffer->used_size, bytes, static_cast<size_t>(length));
    buffer->used_size += length;
  }
  return 0;
}

}  // namespace

int init_buffer(Buffer* buffer) NO_THREAD_SAFETY_ANALYSIS {
  // The buffer is not shared yet, so its fields are written without the lock.
  (void)pthread_mutexattr_init(&buffer->mutex_attr);  // cannot fail on Linux
  (void)pthread_cond_init(&buffer->cond, nullptr);    // cannot fail on Linux
  (void)pthread_mutex_init(&buffer->mutex, &buffer->mutex_attr);
  buffer->data = static_cast<char*>(std::calloc(kGrowthStep, 1));
  if (buffer->data == nullptr) {
    trace_line("memory is finish");
    return -1;
  }
  buffer->used_size = 0;
  buffer->capacity = kGrowthStep;
  buffer->reserved = kGrowthStep;
  return 0;
}

int add_to_buffer(Buffer* buffer, const char* bytes, int32_t length) {
  if (length < 0) return -1;
  MutexLock lock(&buffer->mutex);
  return append_run(buffer, bytes, length);
}

int add_runs_to_buffer(Buffer* buffer, const iovec* runs, int count) {
  for (int i = 0; i < count; ++i) {
    if (runs[i].iov_len > INT32_MAX) return -1;
    const int32_t length = static_cast<int32_t>(runs[i].iov_len);
    if (append_run(buffer, static_cast<const char*>(runs[i].iov_base), length) != 0) return -1;
  }
  return 0;
}

void reserve_buffer(Buffer* buffer, int64_t size) {
  MutexLock lock(&buffer->mutex);
  if (size < buffer->used_size || size - buffer->used_size > kMostReservedAhead) return;
  // The capacity that the growth rule gives a buffer of size bytes: the smallest one
  // above size in steps of 10 from today's.
  const int64_t capacity =
      size < buffer->capacity
          ? buffer->capacity
          : buffer->capacity + kGrowthStep * ((size - buffer->capacity) / kGrowthStep + 1);
  if (capacity <= buffer->reserved || capacity > INT32_MAX) return;
  // Fresh zeroed storage and one copy of the contents, rather than a realloc that
  // may copy and would clear the new part again.
  char* storage = static_cast<char*>(std::calloc(static_cast<size_t>(capacity), 1));
  if (storage == nullptr) return;
  if (buffer->used_size > 0) {
    std::memcpy(storage, buffer->data, static_cast<size_t>(buffer->used_size));
  }
  std::free(buffer->data);
  buffer->data = storage;
  buffer->reserved = static_cast<int32_t>(capacity);
}

void clear_buffer(Buffer* buffer) NO_THREAD_SAFETY_ANALYSIS {
  if (buffer == nullptr) return;
  perr_handler(pthread_mutex_destroy(&buffer->mutex));
  perr_handler(pthread_mutexattr_destroy(&buffer->mutex_attr));
  std::free(buffer->data);
}
