// clock.h - milliseconds of the monotonic clock, for the proxy's bounded waits.
//
// Thread safety: a plain function of the system's clock.
#pragma once

#include <cstdint>
#include <ctime>

// Milliseconds since an arbitrary start that never jumps.
inline int64_t monotonic_milliseconds() {
  timespec now;
  (void)clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for this clock
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}
