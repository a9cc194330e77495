// clock.h - the monotonic clock, for the proxy's bounded waits and durations.
//
// Thread safety: plain functions of the system's clock.
#pragma once

#include <cstdint>
#include <ctime>

// Nanoseconds since an arbitrary start that never jumps.
inline int64_t monotonic_nanoseconds() {
  timespec now;
  (void)clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for this clock
  return int64_t{now.tv_sec} * 1000 * 1000 * 1000 + now.tv_nsec;
}

// The same in microseconds.
inline int64_t monotonic_microseconds() { return monotonic_nanoseconds() / 1000; }

// The same in milliseconds.
inline int64_t monotonic_milliseconds() { return monotonic_nanoseconds() / (1000 * 1000); }
