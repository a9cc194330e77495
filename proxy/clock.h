// clock.h - the monotonic clock, for the proxy's bounded waits and durations, and
// spans of time in the forms the system's calls take.
//
// Thread safety: plain functions of the system's clock.
#pragma once

#include <sys/time.h>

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

// The monotonic clock's time milliseconds from now, for a timed condition wait on a
// condition variable made with that clock (see locks.h).
inline timespec monotonic_deadline(int64_t milliseconds) {
  timespec at;
  (void)clock_gettime(CLOCK_MONOTONIC, &at);  // cannot fail for this clock
  at.tv_sec += static_cast<time_t>(milliseconds / 1000);
  at.tv_nsec += static_cast<long>(milliseconds % 1000 * 1000 * 1000);
  if (at.tv_nsec >= 1000L * 1000 * 1000) {
    at.tv_nsec -= 1000L * 1000 * 1000;
    ++at.tv_sec;
  }
  return at;
}

// A span of milliseconds as a socket's time-out (SO_RCVTIMEO, SO_SNDTIMEO) takes it.
inline timeval timeval_of_milliseconds(int64_t milliseconds) {
  return timeval{static_cast<time_t>(milliseconds / 1000),
                 static_cast<suseconds_t>(milliseconds % 1000 * 1000)};
}

// A monotonic deadline in milliseconds, as monotonic_milliseconds counts them.
inline int64_t timespec_milliseconds(const timespec& at) {
  return int64_t{at.tv_sec} * 1000 + at.tv_nsec / (1000 * 1000);
}
