// access_log.cpp - the access log: a line per request, written whole, in batches.
#include "access_log.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "clock.h"
#include "locks.h"
#include "say.h"
#include "thread_annotations.h"

namespace {

// The log's descriptor, -1 when there is none. Its number never changes while the
// log is open: a reopen puts the new file under the same number with dup3, so that
// a thread writing at that moment writes to the old file or to the new one, never to
// a descriptor that was closed and given to something else.
std::atomic<int> log_fd{-1};
// Set by open_access_log while no thread logs, and by switch_access_log under
// reopen_mx. A plain array, with no destructor that could run at exit under a thread
// that still logs.
char log_path[PATH_MAX];

// Set on SIGHUP; taken by the thread that then reopens the file.
std::atomic<bool> reopen_requested{false};

// Holds reopens one after another, so that of two rotations in quick succession the
// later file is the one that stays under the descriptor. Only a reopen takes it, and
// nothing is taken under it, so it may be taken under any lock of the caller's;
// writing a line takes no lock.
Mutex reopen_mx ACQUIRED_AFTER(global_cache_mx) = PTHREAD_MUTEX_INITIALIZER;
static_assert(std::atomic<bool>::is_always_lock_free, "set in a signal handler");

// The ASCII bytes that the line escapes besides control bytes, so that no field
// breaks (bytes from 0x80 on are escaped by the UTF-8 rule of write_printable).
constexpr EscapeSet kFieldBreakers{"\" \\"};

void reopen() EXCLUDES(reopen_mx) {
  MutexLock hold(&reopen_mx);
  const int fd = log_fd.load(std::memory_order_relaxed);
  if (fd < 0) return;
  int error = 0;
  const int fresh = open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fresh == -1) {
    error = errno;
  } else {
    if (dup3(fresh, fd, O_CLOEXEC) == -1) error = errno;
    (void)close(fresh);  // a descriptor of ours that nothing wrote to: nothing to lose
  }
  if (error == 0) return;
  char text_buffer[128];
  const char* text = strerror_r(error, text_buffer, sizeof text_buffer);
  say_error("proxy: --access-log: cannot reopen \"%s\": %s; writing on to the old file\n", log_path,
            text);
}

// Writes size bytes of whole lines to the log, in as many calls as it takes (one,
// for a regular file). Lines that cannot be written are lost; serving goes on.
void write_lines(const char* bytes, size_t size) {
  const int fd = log_fd.load(std::memory_order_relaxed);
  if (fd >= 0) write_all(fd, bytes, size);
}

// The lines that this thread has formatted and not yet written. A thread that serves
// connections back to back writes them a few kilobytes at a time, in one call, and
// whatever it holds before it waits for its next connection (flush_access_log) or
// ends: writes from many threads to one file contend for it, and one call per line
// cost the busiest proxies a tenth of their hits.
//
// The record has no destructor: a thread-local object with one would have its
// destructor registered by the thread's first use of it, and glibc ends the process
// when that registration finds no memory. A thread's lines left at its end are
// written by the destructor of a thread-specific key instead, which the first line
// of each thread sets (for one of the first keys, with no allocation).
// Threads whose PendingLines hold lines not yet written: a stop waits for none to be
// left, so that the process does not end with lines in a thread's buffer. Changed
// only when a buffer turns from empty to holding lines, and back.
std::atomic<int> threads_holding_lines{0};

struct PendingLines {
  static constexpr size_t kCapacity = 8192;
  static constexpr size_t kFlushAt = 4096;
  char bytes[kCapacity];
  size_t used = 0;
  bool flushed_at_exit = false;  // the thread's key points here
  void flush() {
    if (used == 0) return;
    write_lines(bytes, used);
    used = 0;
    threads_holding_lines.fetch_sub(1);
  }
};
thread_local PendingLines pending_lines;

pthread_key_t at_exit_key;
pthread_once_t at_exit_once = PTHREAD_ONCE_INIT;

void flush_at_exit(void* lines) { static_cast<PendingLines*>(lines)->flush(); }

void make_at_exit_key() {
  // Without a key (none left), the lines of a thread that ends without flushing are
  // lost; every thread flushes before it waits for more work, after which it ends.
  (void)pthread_key_create(&at_exit_key, flush_at_exit);
}

// Makes sure the calling thread's lines are written when it ends.
void flush_when_the_thread_ends(PendingLines* lines) {
  if (lines->flushed_at_exit) return;
  (void)pthread_once(&at_exit_once, make_at_exit_key);  // cannot fail
  lines->flushed_at_exit = pthread_setspecific(at_exit_key, lines) == 0;
}

namespace chrono = std::chrono;

// The days the line's four-digit year can show. The Gregorian calendar repeats
// every 400 years, so a day outside them has the day and month of the day a
// whole number of such cycles away that is inside.
constexpr chrono::sys_days kFirstDay{chrono::year{0} / chrono::January / 1};
constexpr chrono::sys_days kLastDay{chrono::year{9999} / chrono::December / 31};
constexpr int64_t kDaysOf400Years = 146097;

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Writes n in decimal at out; gives the end. (snprintf would cost as much as the
// rest of the line together.)
char* put_number(char* out, uint64_t n) {
  char digits[20];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (count > 0) *out++ = digits[--count];
  return out;
}

// Writes n, from 0 to 99, as two digits.
char* put_two_digits(char* out, int n) {
  *out++ = static_cast<char>('0' + n / 10);
  *out++ = static_cast<char>('0' + n % 10);
  return out;
}

char* put_text(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// Room for what format_head and format_tail write.
constexpr size_t kHeadRoom = 96;
constexpr size_t kTailRoom = 96;

// What comes before the method: the client, two "-", the time, and the quote.
char* format_head(const AccessRecord& record, char* out) {
  const uint32_t a = record.client;
  out = put_number(out, a >> 24);
  *out++ = '.';
  out = put_number(out, a >> 16 & 0xff);
  *out++ = '.';
  out = put_number(out, a >> 8 & 0xff);
  *out++ = '.';
  out = put_number(out, a & 0xff);
  out = put_text(out, " - - [");
  // Whatever the clock says: neither the day nor the time of day is found by a
  // product that could overflow.
  const int64_t seconds = record.start.wall_seconds;
  chrono::sys_days day = chrono::floor<chrono::days>(chrono::sys_seconds{chrono::seconds{seconds}});
  const bool shown = day >= kFirstDay && day <= kLastDay;
  if (!shown) {
    const int64_t in_cycle = (day - kFirstDay).count() % kDaysOf400Years;
    day = kFirstDay + chrono::days{in_cycle < 0 ? in_cycle + kDaysOf400Years : in_cycle};
  }
  const chrono::year_month_day date{day};
  const int year = shown ? static_cast<int>(date.year()) : 0;  // 0: not a year the line can tell
  const int64_t second_of_day = seconds % 86400;
  const chrono::hh_mm_ss of_day{
      chrono::seconds{second_of_day < 0 ? second_of_day + 86400 : second_of_day}};
  out = put_two_digits(out, static_cast<int>(static_cast<unsigned>(date.day())));
  *out++ = '/';
  out = put_text(out, kMonths[static_cast<unsigned>(date.month()) - 1]);
  *out++ = '/';
  out = put_two_digits(out, year / 100);
  out = put_two_digits(out, year % 100);
  *out++ = ':';
  out = put_two_digits(out, static_cast<int>(of_day.hours().count()));
  *out++ = ':';
  out = put_two_digits(out, static_cast<int>(of_day.minutes().count()));
  *out++ = ':';
  out = put_two_digits(out, static_cast<int>(of_day.seconds().count()));
  return put_text(out, " +0000] \"");
}

// What comes after the version: the quote, the status, the bytes, the result, the
// duration, and the newline.
char* format_tail(const AccessRecord& record, int64_t duration_us, char* out) {
  if (duration_us < 0) duration_us = 0;
  out = put_text(out, "\" ");
  if (record.status > 0) {
    out = put_number(out, static_cast<uint64_t>(record.status));
  } else {
    *out++ = '-';
  }
  *out++ = ' ';
  out = put_number(out, record.bytes);
  *out++ = ' ';
  out = put_text(out, cache_result_word(record.result));
  *out++ = ' ';
  out = put_number(out, static_cast<uint64_t>(duration_us / 1000));  // whole milliseconds
  *out++ = '\n';
  return out;
}

size_t field_size(std::string_view field) {
  return field.empty() ? 1 : printable_size(field, kFieldBreakers);
}

char* write_field(std::string_view field, char* out) {
  if (field.empty()) {
    *out = '-';
    return out + 1;
  }
  return write_printable(field, out, kFieldBreakers);
}

}  // namespace

const char* cache_result_word(CacheResult result) {
  switch (result) {
    case CacheResult::kNone:
      return "NONE";
    case CacheResult::kHit:
      return "HIT";
    case CacheResult::kMiss:
      return "MISS";
    case CacheResult::kWait:
      return "WAIT";
    case CacheResult::kDenied:
      return "DENIED";
    case CacheResult::kOriginDenied:
      return "ORIGIN_DENIED";
    case CacheResult::kReply:
      return "REPLY";
    case CacheResult::kFailed:
      return "FAILED";
    case CacheResult::kRevalidated:
      return "REVALIDATED";
    case CacheResult::kStale:
      return "STALE";
    case CacheResult::kTunnel:
      return "TUNNEL";
  }
  return "NONE";
}

RequestStart request_start_now() {
  timespec wall;
  (void)clock_gettime(CLOCK_REALTIME, &wall);  // cannot fail for this clock
  return RequestStart{wall.tv_sec, monotonic_microseconds()};
}

size_t format_access_line(const AccessRecord& record, int64_t duration_us, char* out, size_t size) {
  char head[kHeadRoom];
  char tail[kTailRoom];
  const auto head_size = static_cast<size_t>(format_head(record, head) - head);
  const auto tail_size = static_cast<size_t>(format_tail(record, duration_us, tail) - tail);
  const size_t total = head_size + field_size(record.method) + 1 + field_size(record.url) + 1 +
                       field_size(record.version) + tail_size;
  if (total >= size) return total;
  char* at = put_text(out, std::string_view(head, head_size));
  at = write_field(record.method, at);
  *at++ = ' ';
  at = write_field(record.url, at);
  *at++ = ' ';
  at = write_field(record.version, at);
  at = put_text(at, std::string_view(tail, tail_size));
  *at = '\0';
  return total;
}

bool open_access_log(const char* path, std::string* error) {
  close_access_log();
  const size_t length = std::strlen(path);
  int fd = -1;
  if (length < sizeof log_path) {
    fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  } else {
    errno = ENAMETOOLONG;
  }
  if (fd == -1) {
    char text_buffer[128];
    const char* text = strerror_r(errno, text_buffer, sizeof text_buffer);
    *error = std::string("proxy: --access-log: cannot open \"") + path + "\": " + text;
    return false;
  }
  std::memcpy(log_path, path, length + 1);
  reopen_requested.store(false, std::memory_order_relaxed);
  log_fd.store(fd, std::memory_order_release);
  return true;
}

bool switch_access_log(const std::string& path, std::string* error) {
  MutexLock hold(&reopen_mx);
  if (path.empty()) {
    // No line goes to the old file any more; its descriptor stays open, since a
    // thread may be writing to it this moment (one descriptor, once a reload).
    (void)log_fd.exchange(-1);
    return true;
  }
  if (path.size() >= sizeof log_path) {
    *error = "proxy: --access-log: cannot open \"" + path + "\": " + std::strerror(ENAMETOOLONG);
    return false;
  }
  const int fresh = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fresh == -1) {
    char text_buffer[128];
    *error = "proxy: --access-log: cannot open \"" + path +
             "\": " + strerror_r(errno, text_buffer, sizeof text_buffer);
    return false;
  }
  std::memcpy(log_path, path.c_str(), path.size() + 1);
  const int fd = log_fd.load(std::memory_order_relaxed);
  if (fd >= 0 && dup3(fresh, fd, O_CLOEXEC) != -1) {
    (void)close(fresh);  // the new file is under the old number now
  } else {
    log_fd.store(fresh, std::memory_order_release);
  }
  return true;
}

bool access_log_open() { return log_fd.load(std::memory_order_relaxed) >= 0; }

void close_access_log() {
  pending_lines.flush();
  const int fd = log_fd.exchange(-1);
  if (fd >= 0) (void)close(fd);  // every pending line has been written
}

void request_access_log_reopen() { reopen_requested.store(true, std::memory_order_relaxed); }

void log_access(const AccessRecord& record) {
  if (log_fd.load(std::memory_order_acquire) < 0) return;
  if (reopen_requested.load(std::memory_order_relaxed) &&
      reopen_requested.exchange(false, std::memory_order_relaxed)) {
    pending_lines.flush();  // the thread's lines from before the rotation: to the old file
    reopen();
  }
  const int64_t duration_us = monotonic_microseconds() - record.start.monotonic_us;
  char stack[1024];
  char* line = stack;
  size_t size = format_access_line(record, duration_us, stack, sizeof stack);
  if (size >= sizeof stack) {
    line = static_cast<char*>(std::malloc(size + 1));
    if (line == nullptr) return;  // the line is dropped, nothing else
    size = format_access_line(record, duration_us, line, size + 1);
  }
  PendingLines& pending = pending_lines;
  flush_when_the_thread_ends(&pending);
  if (pending.used + size > PendingLines::kCapacity) pending.flush();
  if (size > PendingLines::kCapacity) {
    write_lines(line, size);  // a line longer than the buffer goes on its own
  } else {
    if (pending.used == 0) threads_holding_lines.fetch_add(1);
    std::memcpy(pending.bytes + pending.used, line, size);
    pending.used += size;
    if (pending.used >= PendingLines::kFlushAt) pending.flush();
  }
  if (line != stack) std::free(line);
}

void flush_access_log() { pending_lines.flush(); }

bool access_log_lines_pending() { return threads_holding_lines.load() > 0; }
