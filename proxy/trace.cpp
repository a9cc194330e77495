// trace.cpp - diagnostic lines written straight to standard output.
#include "trace.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Formats diagnostic text for standard output and writes the bytes an EscapeSet selects as hex
// escapes. trace formats a whole message before write_all sends it, looping because one write may
// take only part. Escaping takes two passes: printable_size measures, then write_printable fills a
// buffer of that size without ending it, so both must get the same set. Printable holds the result
// in its own array if it fits, else on the heap.
void write_all(int fd, const char* text, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, text, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // what cannot be written is dropped; serving goes on
    text += written;
    size -= static_cast<size_t>(written);
  }
}

void trace(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  const int size = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (size < 0) return;
  // vsnprintf gives the full length without the terminator, even when it cut the text: 511 still
  // fits in line, 512 does not.
  if (static_cast<size_t>(size) < sizeof line) {
    write_all(STDOUT_FILENO, line, static_cast<size_t>(size));
    return;
  }
  // Longer than the stack buffer (a long URL): format again on the heap.
  char* text = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
  if (text == nullptr) {
    write_all(STDOUT_FILENO, line, sizeof line - 1);  // what fits is better than nothing
    return;
  }
  // The first vsnprintf used up args, so the list must be started again.
  va_start(args, format);
  std::vsnprintf(text, static_cast<size_t>(size) + 1, format, args);
  va_end(args);
  write_all(STDOUT_FILENO, text, static_cast<size_t>(size));
  std::free(text);
}

void trace_line(const char* text) { trace("%s\n", text); }

size_t printable_size(std::string_view text, const EscapeSet& set) {
  size_t size = text.size();
  for (const char c : text) {
    // An escape takes four characters instead of one: two bytes, one of them in the set, give 2 +
    // 3 = 5.
    if (set.has(static_cast<unsigned char>(c))) size += 3;
  }
  return size;
}

char* write_printable(std::string_view text, char* out, const EscapeSet& set) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : text) {
    // Where char is signed, a byte from 0x80 up would be negative and index outside kHex.
    const auto byte = static_cast<unsigned char>(c);
    if (set.has(byte)) {
      *out++ = '\\';
      *out++ = 'x';
      *out++ = kHex[byte >> 4];
      *out++ = kHex[byte & 0xf];
    } else {
      *out++ = c;
    }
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
  // What fits in place, cut before an escape that would not fit whole.
  constexpr size_t kRoom = kInPlace - 3;  // "..." follows
  size_t used = 0;
  for (const char c : text) {
    const size_t one = printable_size(std::string_view(&c, 1));
    if (used + one > kRoom) break;
    used =
        static_cast<size_t>(write_printable(std::string_view(&c, 1), in_place_ + used) - in_place_);
  }
  // Copies the terminator too; as used is at most kInPlace - 3, it lands at index kInPlace at the
  // latest.
  std::memcpy(in_place_ + used, "...", 4);
}

Printable::Printable(const char* text)
    : Printable(text != nullptr ? std::string_view(text) : std::string_view("(null)")) {}

Printable::~Printable() { std::free(heap_); }
