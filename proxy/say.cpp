// say.cpp - the trace and the error lines, written straight to their descriptors.
#include "say.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void write_all(int fd, const char* text, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, text, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // what cannot be written is dropped; serving goes on
    text += written;
    size -= static_cast<size_t>(written);
  }
}

namespace {

// Formats the text and writes it to fd in one piece: on the stack when it fits, else
// on the heap; what fits on the stack when there is no memory for the heap.
void say_to(int fd, const char* format, va_list args) {
  char line[512];
  va_list again;
  va_copy(again, args);
  const int size = std::vsnprintf(line, sizeof line, format, args);
  if (size < 0) {
    va_end(again);
    return;
  }
  if (static_cast<size_t>(size) < sizeof line) {
    va_end(again);
    write_all(fd, line, static_cast<size_t>(size));
    return;
  }
  // Longer than the stack buffer (a long URL): format again on the heap.
  char* text = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
  if (text == nullptr) {
    va_end(again);
    write_all(fd, line, sizeof line - 1);  // what fits is better than nothing
    return;
  }
  std::vsnprintf(text, static_cast<size_t>(size) + 1, format, again);
  va_end(again);
  write_all(fd, text, static_cast<size_t>(size));
  std::free(text);
}

}  // namespace

void trace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  say_to(STDOUT_FILENO, format, args);
  va_end(args);
}

void say_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  say_to(STDERR_FILENO, format, args);
  va_end(args);
}

void say_perror(const char* what, int err) {
  char text[256];
  // GNU strerror_r: thread-safe, gives a pointer to the text (maybe a static one).
  say_error("%s: %s\n", what, strerror_r(err, text, sizeof text));
}

void say_perror(const char* what) { say_perror(what, errno); }

void trace_line(const char* text) { trace("%s\n", text); }

namespace {

// The length of the UTF-8 sequence that starts at text[at], a byte from 0x80 on, when
// it is one to keep as it is: well-formed, in its shortest form, no surrogate, at
// most U+10FFFF, and neither a C1 control (U+0080-U+009F) nor U+2028 or U+2029. 0
// when it is not: text[at] is then escaped on its own, and the bytes after it are
// looked at afresh (each byte of a C1 or separator sequence is escaped in its turn,
// as a lone continuation byte).
size_t kept_sequence(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  size_t length;
  // The bounds of the second byte, narrower than 0x80-0xbf where a wider one would be
  // an overlong form, a surrogate or past U+10FFFF.
  unsigned char low = 0x80, high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    if (lead == 0xc2) low = 0xa0;  // U+0080-U+009F, the C1 controls
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;  // a continuation byte, 0xc0, 0xc1, or 0xf5-0xff
  }
  if (text.size() - at < length) return 0;  // cut short by the end of the text
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  if (lead == 0xe2 && byte(1) == 0x80 && (byte(2) == 0xa8 || byte(2) == 0xa9)) return 0;
  return length;
}

// One step of the escaping at text[at]: a byte escaped as \xNN, or bytes kept as they
// are (an ASCII byte, or a whole UTF-8 sequence). printable_size, write_printable and
// Printable's cut all go by these steps, so that they agree.
struct Step {
  size_t size;   // the bytes of text it takes
  bool escaped;  // whether it is one byte written as \xNN
  size_t shown_size() const { return escaped ? 4 : size; }
};

Step step_at(std::string_view text, size_t at, const EscapeSet& set) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x80) return Step{1, set.has(byte)};
  const size_t kept = kept_sequence(text, at);
  return kept == 0 ? Step{1, true} : Step{kept, false};
}

// Writes the step at text[at] to out; gives the end of what it wrote.
char* write_step(std::string_view text, size_t at, Step step, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (step.escaped) {
    const auto byte = static_cast<unsigned char>(text[at]);
    *out++ = '\\';
    *out++ = 'x';
    *out++ = kHex[byte >> 4];
    *out++ = kHex[byte & 0xf];
    return out;
  }
  std::memcpy(out, text.data() + at, step.size);
  return out + step.size;
}

}  // namespace

size_t printable_size(std::string_view text, const EscapeSet& set) {
  size_t size = 0;
  for (size_t at = 0; at < text.size();) {
    const Step step = step_at(text, at, set);
    size += step.shown_size();
    at += step.size;
  }
  return size;
}

char* write_printable(std::string_view text, char* out, const EscapeSet& set) {
  for (size_t at = 0; at < text.size();) {
    const Step step = step_at(text, at, set);
    out = write_step(text, at, step, out);
    at += step.size;
  }
  return out;
}

std::string printable(std::string_view text) {
  std::string out(printable_size(text), '\0');
  (void)write_printable(text, out.data());  // fills out exactly
  return out;
}

Printable::Printable(std::string_view text) : text_(in_place_) {
  const size_t size = printable_size(text);
  if (size <= kInPlace) {
    *write_printable(text, in_place_) = '\0';
    return;
  }
  heap_ = static_cast<char*>(std::malloc(size + 1));
  if (heap_ != nullptr) {
    *write_printable(text, heap_) = '\0';
    text_ = heap_;
    return;
  }
  // What fits in place, cut before an escape or a kept sequence that would not fit
  // whole.
  constexpr size_t kRoom = kInPlace - 3;  // "..." follows
  char* out = in_place_;
  for (size_t at = 0; at < text.size();) {
    const Step step = step_at(text, at, kTraceEscapes);
    if (static_cast<size_t>(out - in_place_) + step.shown_size() > kRoom) break;
    out = write_step(text, at, step, out);
    at += step.size;
  }
  std::memcpy(out, "...", 4);
}

Printable::Printable(const char* text)
    : Printable(text != nullptr ? std::string_view(text) : std::string_view("(null)")) {}

Printable::~Printable() { std::free(heap_); }
