// buffer.cpp - append-only byte buffer with linear growth in steps of 10 bytes.
#include "buffer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "locks.h"
#include "perr_handler.h"
#include "say.h"

namespace {
constexpr int32_t kGrowthStep = 10;

// The capacity that the growth rule gives a buffer of capacity `capacity` once it
// holds size content bytes and the zero after them: the smallest one above size in
// steps of 10 from today's. In 64 bits, so that a size past INT32_MAX is seen rather
// than wrapped.
int64_t capacity_for(int32_t capacity, int64_t size) {
  if (size < capacity) return capacity;
  return capacity + kGrowthStep * ((size - capacity) / kGrowthStep + 1);
}

// Makes the storage at least needed bytes (needed <= INT32_MAX), and reserves ahead
// an eighth more than before (at least 64 bytes more), never beyond most bytes, so
// that a buffer that grows in many small appends is not moved on nearly every one.
// No byte of the new storage is written: pages that are never filled are never
// touched. False when the storage cannot be had, or the buffer is fixed (its readers
// rely on its storage staying where it is); the buffer is then unchanged.
bool grow_storage(Buffer* buffer, int64_t needed, int64_t most) REQUIRES(buffer->mutex) {
  if (needed <= buffer->reserved) return true;
  if (buffer->fixed) return false;
  const int64_t ahead = buffer->reserved + std::max<int64_t>(buffer->reserved / 8, 64);
  const int64_t reserved =
      std::min<int64_t>({std::max(needed, ahead), std::max(needed, most), INT32_MAX});
  void* grown = std::realloc(buffer->data, static_cast<size_t>(reserved));
  if (grown == nullptr) return false;
  buffer->data = static_cast<char*>(grown);
  buffer->reserved = static_cast<int32_t>(reserved);
  return true;
}

}  // namespace

int append_to_buffer(Buffer* buffer, const char* bytes, int32_t length) {
  if (length < 0) return -1;
  const int64_t capacity = capacity_for(buffer->capacity, int64_t{buffer->used_size} + length);
  if (capacity > INT32_MAX || !grow_storage(buffer, capacity, INT32_MAX)) return -1;
  buffer->capacity = static_cast<int32_t>(capacity);
  if (length > 0) {
    std::memcpy(buffer->data + buffer->used_size, bytes, static_cast<size_t>(length));
    buffer->used_size += length;
  }
  buffer->data[buffer->used_size] = '\0';
  return 0;
}

int init_buffer(Buffer* buffer) NO_THREAD_SAFETY_ANALYSIS {
  // The buffer is not shared yet, so its fields are written without the lock.
  (void)pthread_mutexattr_init(&buffer->mutex_attr);  // cannot fail on Linux
  make_monotonic_cond(&buffer->cond);                 // its users wait on it with time-outs too
  (void)pthread_mutex_init(&buffer->mutex, &buffer->mutex_attr);
  buffer->data = static_cast<char*>(std::calloc(kGrowthStep, 1));  // the zero after nothing
  if (buffer->data == nullptr) {
    trace_line("memory is finish");
    return -1;
  }
  buffer->used_size = 0;
  buffer->capacity = kGrowthStep;
  buffer->reserved = kGrowthStep;
  buffer->fixed = false;
  return 0;
}

int add_to_buffer(Buffer* buffer, const char* bytes, int32_t length) {
  if (length < 0) return -1;
  MutexLock lock(&buffer->mutex);
  return append_to_buffer(buffer, bytes, length);
}

char* buffer_tail(Buffer* buffer, int32_t room, int64_t size) NO_THREAD_SAFETY_ANALYSIS {
  // The caller is the buffer's only writer: the fields it reads here change only
  // through its own calls.
  const int64_t needed = capacity_for(buffer->capacity, int64_t{buffer->used_size} + room);
  if (needed > INT32_MAX) return nullptr;
  if (needed > buffer->reserved) {
    // A declared size that no buffer can hold says nothing about how far to reserve,
    // and would overflow the growth rule's sum.
    const int64_t most =
        size < 0 || size > kBufferMostContents ? INT32_MAX : capacity_for(buffer->capacity, size);
    MutexLock lock(&buffer->mutex);  // readers use data under it: it may move
    // When address space for the whole cannot be had, the storage grows as for a
    // larger size.
    if (size >= 0 && size <= kBufferWholeReservation && needed <= most &&
        grow_storage(buffer, most, most)) {
      buffer->fixed = true;
    } else if (!grow_storage(buffer, needed, most)) {
      return nullptr;
    }
  }
  return buffer->data + buffer->used_size;
}

void commit_to_buffer(Buffer* buffer, int32_t length) {
  buffer->capacity =
      static_cast<int32_t>(capacity_for(buffer->capacity, int64_t{buffer->used_size} + length));
  buffer->used_size += length;
  buffer->data[buffer->used_size] = '\0';
}

char* take_storage(Buffer* buffer, int32_t* size) {
  MutexLock lock(&buffer->mutex);
  char* storage = buffer->data;
  *size = storage != nullptr ? buffer->used_size : 0;
  buffer->data = nullptr;
  buffer->used_size = 0;
  buffer->capacity = 0;
  buffer->reserved = 0;
  buffer->fixed = false;
  return storage;
}

void clear_buffer(Buffer* buffer) NO_THREAD_SAFETY_ANALYSIS {
  if (buffer == nullptr) return;
  perr_handler(pthread_mutex_destroy(&buffer->mutex));
  perr_handler(pthread_mutexattr_destroy(&buffer->mutex_attr));
  std::free(buffer->data);
}
