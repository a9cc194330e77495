// access_log.h - one line per request, appended to the file of --access-log.
//
// The line holds the common log format's fields first, then the proxy's own:
//
//   CLIENT - - [DD/Mon/YYYY:HH:MM:SS +0000] "METHOD URL VERSION" STATUS BYTES RESULT MS
//   127.0.0.1 - - [25/Dec/2026:11:19:12 +0000] "GET http://127.0.0.2/x HTTP/1.0" 200 1234 HIT 3
//
// The time is when the request began, in UTC; STATUS is the status code sent to the
// client, or "-" when none was; BYTES the bytes sent to the client, header included;
// RESULT a word (see CacheResult); MS the request's duration in whole milliseconds
// (what log analysers read). The method, the URL and the version are escaped as the trace
// escapes outside text (see say.h: a control byte becomes \xNN, and so does every
// byte from 0x80 on but those of well-formed UTF-8 text other than the C1 controls
// and U+2028/U+2029) and, so that no field can be broken, so are '"', the blank and
// '\'; an empty one reads "-".
//
// Lines are written whole, with write(2) to a descriptor opened with O_APPEND, so
// lines that threads write at the same moment never mix, and no lock is taken; each
// thread writes its lines a few kilobytes at a time while it is busy (log_access). The
// line is built on the stack (on the heap for a very long URL: if that allocation
// fails the line is dropped, never the process).
//
// SIGHUP asks for the file to be reopened by its name, for log rotation: the signal's
// thread (signals.h) only sets a flag, and the next line written reopens the file and
// goes to the new one. SIGHUP never ends the proxy, with or without a log (a rotation
// signals every instance).
//
// Thread safety: open_access_log and close_access_log are called while no other
// thread logs (at start-up; and in tests); log_access by any thread at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The cache's part in a request, the line's RESULT.
enum class CacheResult {
  kNone,          // NONE: the request never got that far (a client that left, or sent no request)
  kHit,           // HIT: served from a kept page
  kMiss,          // MISS: fetched from the origin
  kWait,          // WAIT: joined a fetch under way
  kDenied,        // DENIED: the 403 reply to a client outside --allow
  kOriginDenied,  // ORIGIN_DENIED: the 403 reply for a destination the client may not reach
  kReply,         // REPLY: a fixed 405, 505 or 503 reply
  kFailed,        // FAILED: the response failed (cut short, an origin reset)
  kRevalidated,   // REVALIDATED: a stale kept page that the origin's 304 refreshed
  kStale,         // STALE: a stale kept page served in place of a failing origin's answer
  kTunnel,        // TUNNEL: a CONNECT tunnel was opened (--connect-ports)
};

// The word for result, as the line shows it.
const char* cache_result_word(CacheResult result);

// When a request began: the wall clock for the line's time, the monotonic clock for
// its duration.
struct RequestStart {
  int64_t wall_seconds;  // seconds since the epoch
  int64_t monotonic_us;  // microseconds of CLOCK_MONOTONIC
};

// The present moment, as a request's start.
RequestStart request_start_now();

// One request, as the line tells it.
struct AccessRecord {
  uint32_t client;           // the client's IPv4 address, in host byte order
  std::string_view method;   // as the client sent them; empty when absent
  std::string_view url;      //   (give {} for a null field, never a null pointer)
  std::string_view version;  //   the protocol text, such as "HTTP/1.0"
  int status;                // the status code sent; 0 or less when none was
  uint64_t bytes;            // bytes sent to the client, header included
  CacheResult result;
  RequestStart start;
};

// Opens path for appending (O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode 0640,
// less the umask), to be written by log_access from now on and reopened by the same
// path after a SIGHUP. Gives false with *error set to one line, such as
// `proxy: --access-log: cannot open "/x/a.log": No such file or directory`, with no
// newline. A log that was open before is closed.
bool open_access_log(const char* path, std::string* error);

// For a running proxy (a reload): makes path the log from now on, reopened by that
// name after a SIGHUP, or, empty, stops the log. Lines that threads write at that
// moment go to the old file or to the new one whole. Gives false with *error set (as
// open_access_log does), and changes nothing, when path cannot be opened.
bool switch_access_log(const std::string& path, std::string* error);

// Closes the log; log_access does nothing from then on.
void close_access_log();

// Whether a log is open: a caller that would gather what the line needs only for it
// can skip that work.
bool access_log_open();

// What SIGHUP does to the log (signals.h): asks for it to be reopened by its name
// before its next line. Async-signal-safe.
void request_access_log_reopen();

// Appends the line of record, its duration counted up to now, to the log; does
// nothing without one. The line waits in the calling thread's own buffer while the
// thread serves connections back to back (a few kilobytes at most), and is written
// with the others when that fills, when the thread calls flush_access_log (before
// it waits for its next connection) or when it ends. A reopen that SIGHUP asked for happens first;
// if it fails the lines go on to the old file, and standard error gets one line saying so.
void log_access(const AccessRecord& record);

// Writes the lines that the calling thread holds. Called by a thread before it waits
// for a connection, so that no line waits longer than its thread's busy spell.
void flush_access_log();

// Whether some thread holds lines that it has not written yet. Once the proxy stops
// accepting, each thread writes what it holds on its way out of the accept loop (or
// has before it waited in it): the stop waits for none to be left before the
// process ends.
bool access_log_lines_pending();

// Formats the line of record, with the given duration, ending in a newline, into
// out[size]. Gives the line's length; when that is size or more, out holds nothing
// useful and the call should be made again with that much room and one byte more,
// as with snprintf.
size_t format_access_line(const AccessRecord& record, int64_t duration_us, char* out, size_t size);
