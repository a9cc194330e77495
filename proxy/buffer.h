// buffer.h - append-only byte buffer shared by one writer and many readers.
//
// Bytes are only ever appended and the byte at used_size is always zero, so the
// contents are always followed by a zero byte and can be handed to the text
// functions as they are; the contents themselves may hold zero bytes, and used_size
// alone gives their length. A reader that remembers how much it has consumed can
// resume after every wake-up.
//
// Growth is linear: capacity starts at 10 and grows in whole steps of 10 bytes to the
// smallest size that holds the new bytes and the terminating zero. Underneath, the
// storage is reserved ahead by an eighth at a time, so that a response that arrives
// in many small stretches is not moved or remapped on nearly every append: the
// storage is at least capacity bytes. Nothing past the zero after the contents is
// ever written before bytes come for it, so storage reserved ahead costs address
// space, not memory.
//
// Thread safety: data, used_size and capacity are guarded by mutex; cond announces
// news to readers, who re-check their condition in a loop (it is made with the
// monotonic clock, for timed waits). The only writer of a buffer may read it without
// the lock. A buffer's mutex is taken after the cache lock or with no other lock held
// (the order is drawn in docs/design.md).
#pragma once

#include <cstdint>

#include "thread_annotations.h"

struct Buffer {
  char* data GUARDED_BY(mutex);         // reserved bytes of heap storage, or none
  int32_t used_size GUARDED_BY(mutex);  // number of content bytes
  int32_t capacity GUARDED_BY(mutex);   // the content bytes it may hold, and the zero after
                                        // them: a multiple of 10
  int32_t reserved GUARDED_BY(mutex);   // bytes of storage at data; at least capacity
  bool fixed GUARDED_BY(mutex);    // the storage holds all the buffer will hold: it never moves
  pthread_mutexattr_t mutex_attr;  // default attributes; lives as long as the buffer
  pthread_cond_t cond;             // used by the buffer's users, never by this module
  Mutex mutex ACQUIRED_AFTER(global_cache_mx);  // default (non-recursive) kind
};

// The most content bytes a buffer can hold: capacities are multiples of 10 that fit
// in 31 bits, and the zero after the contents needs a byte of its own.
constexpr int32_t kBufferMostContents = INT32_MAX / 10 * 10 - 1;

// The largest known size that buffer_tail reserves whole: larger ones grow with their
// bytes, so that a response that declares much and sends little holds little address
// space too (which a system that counts it against its commit limit would feel).
constexpr int32_t kBufferWholeReservation = 64 * 1024 * 1024;

// Makes the locks and 10 zero bytes of storage. Gives 0, or -1 after printing
// "memory is finish" when no storage could be had: data is then none and used_size
// and capacity keep the zeros of the zero-filled record, and the first append
// obtains storage by the growth rule.
int init_buffer(Buffer* buffer);

// Appends length (>= 0) bytes under the buffer's mutex, growing the storage if the
// bytes and the terminating zero do not fit. Gives 0, or -1 when the storage cannot
// grow (also when it would pass INT32_MAX bytes, or length is negative): the buffer is
// then exactly as it was. Must not be called while holding the buffer's mutex.
int add_to_buffer(Buffer* buffer, const char* bytes, int32_t length) EXCLUDES(buffer->mutex);

// Appends length (>= 0) bytes exactly as add_to_buffer does, with the mutex already
// held: a writer that also looks, in the same hold, whether readers wait takes the
// lock once for both.
int append_to_buffer(Buffer* buffer, const char* bytes, int32_t length) REQUIRES(buffer->mutex);

// For the buffer's only writer, which receives bytes straight into the storage: the
// storage just past the contents, with room for at least room more bytes and the
// zero after them. The storage grows by the rule above (an eighth ahead) when it
// must, and may move then, but never past what size content bytes need when the
// writer knows the buffer will become no larger (size -1: not known; a size past
// what a buffer can hold counts as not known). A known size of at most
// kBufferWholeReservation bytes is reserved whole at the first growth, in address
// space only, and the buffer is then fixed: its storage never moves again, so its
// readers may read the contents they have seen without the mutex, and no remapping
// (whose flushes interrupt every CPU the process runs on) is paid along the way.
// The mutex is taken only when the storage grows. Gives none when the storage
// cannot be had.
// Until commit_to_buffer makes them contents, the bytes written there are nobody
// else's to read, and the byte at used_size may then not be zero: while the writer
// receives there, other threads read no further than used_size, or than the text
// they need ends (see server.h).
char* buffer_tail(Buffer* buffer, int32_t room, int64_t size) EXCLUDES(buffer->mutex);

// Makes the first length bytes written at buffer_tail contents, and the byte after
// them zero, with the mutex held by the writer. length is at most the room that
// buffer_tail gave.
void commit_to_buffer(Buffer* buffer, int32_t length) REQUIRES(buffer->mutex);

// The contents as zero-terminated text; a buffer that never got storage reads as the
// empty text.
inline const char* buffer_text(const Buffer& buffer) REQUIRES(buffer.mutex) {
  return buffer.data != nullptr ? buffer.data : "";
}

// The same for a buffer that no other thread writes at this time: its only writer
// reading it, or a page's copy of a request, which never changes.
inline const char* stable_buffer_text(const Buffer& buffer) NO_THREAD_SAFETY_ANALYSIS {
  return buffer.data != nullptr ? buffer.data : "";
}

// The number of content bytes of such a buffer.
inline int32_t stable_buffer_size(const Buffer& buffer) NO_THREAD_SAFETY_ANALYSIS {
  return buffer.used_size;
}

// The bytes of storage that such a buffer holds.
inline int32_t stable_buffer_storage(const Buffer& buffer) NO_THREAD_SAFETY_ANALYSIS {
  return buffer.reserved;
}

// Hands the storage to the caller, who releases it with free(), and gives the number
// of content bytes in *size: the bytes move without a copy. The buffer is left
// empty and without storage, as a failed init_buffer leaves it; it grows anew on its
// next append. Gives none (and 0) for a buffer without storage.
char* take_storage(Buffer* buffer, int32_t* size) EXCLUDES(buffer->mutex);

// Destroys the mutex and its attributes and releases the storage. Given none, does
// nothing. Nobody may hold or wait for the mutex; the buffer is not used afterwards.
void clear_buffer(Buffer* buffer);
