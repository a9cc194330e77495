// trace.cpp - diagnostic lines written straight to standard output.
#include "trace.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void write_all(const char* text, size_t size) {
  while (size > 0) {
    const ssize_t written = write(STDOUT_FILENO, text, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // a trace that cannot be written is dropped; serving goes on
    }
    text += written;
    size -= static_cast<size_t>(written);
  }
}

}  // namespace

void trace(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  const int size = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (size < 0) return;
  if (static_cast<size_t>(size) < sizeof line) {
    write_all(line, static_cast<size_t>(size));
    return;
  }
  // Longer than the stack buffer (a long URL): format again on the heap.
  char* text = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
  if (text == nullptr) {
    write_all(line, sizeof line - 1);  // what fits is better than nothing
    return;
  }
  va_start(args, format);
  std::vsnprintf(text, static_cast<size_t>(size) + 1, format, args);
  va_end(args);
  write_all(text, static_cast<size_t>(size));
  std::free(text);
}

void trace_line(const char* text) { trace("%s\n", text); }
