// framing.cpp - header block end and declared body length.
#include "framing.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "header_fields.h"

namespace {

constexpr char kTerminator[] = "\r\n\r\n";

// One element of a Content-Length value: decimal digits (blanks around them
// allowed) that fit in 63 bits; kInvalidLength otherwise.
int64_t length_element(std::string_view element) {
  element = trim_blanks(element);
  if (element.empty()) return kInvalidLength;
  int64_t length = 0;
  for (const char c : element) {
    if (c < '0' || c > '9') return kInvalidLength;
    const int digit = c - '0';
    if (length > (INT64_MAX - digit) / 10) return kInvalidLength;
    length = length * 10 + digit;
  }
  return length;
}

// The value of a Content-Length field: one element, or a comma-separated list of
// equal ones; kInvalidLength otherwise.
int64_t length_value(std::string_view value) {
  int64_t length = kNoLength;
  for (;;) {
    const size_t comma = value.find(',');
    const int64_t element = length_element(value.substr(0, comma));
    if (element < 0 || (length >= 0 && element != length)) return kInvalidLength;
    length = element;
    if (comma == std::string_view::npos) return length;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

int32_t feed_header_end(HeaderEnd* head, const char* bytes, int32_t size) {
  if (head->end >= 0) return -1;
  for (int32_t i = 0; i < size; ++i) {
    if (head->matched == 0) {
      // Most bytes of a header block are not CR: skip to the next one at once.
      const void* cr = std::memchr(bytes + i, '\r', static_cast<size_t>(size - i));
      if (cr == nullptr) break;
      i = static_cast<int32_t>(static_cast<const char*>(cr) - bytes);
    }
    if (bytes[i] == kTerminator[head->matched]) {
      if (++head->matched == 4) {
        head->end = head->seen + i + 1;
        head->seen += i + 1;
        return i + 1;
      }
    } else {
      // Of "\r\n\r\n", only a CR can begin a match again after a mismatch.
      head->matched = bytes[i] == '\r' ? 1 : 0;
    }
  }
  head->seen += size;
  return -1;
}

int32_t feed_response_header_end(HeaderEnd* head, const char* bytes, int32_t size) {
  // matched: 0 nothing, 1 a line's LF, 2 that LF and a CR; an LF then ends the block.
  if (head->end >= 0) return -1;
  for (int32_t i = 0; i < size; ++i) {
    if (head->matched == 0) {
      const void* lf = std::memchr(bytes + i, '\n', static_cast<size_t>(size - i));
      if (lf == nullptr) break;
      i = static_cast<int32_t>(static_cast<const char*>(lf) - bytes);
      head->matched = 1;
      continue;
    }
    if (bytes[i] == '\n') {
      head->end = head->seen + i + 1;
      head->seen += i + 1;
      return i + 1;
    }
    head->matched = head->matched == 1 && bytes[i] == '\r' ? 2 : 0;
  }
  head->seen += size;
  return -1;
}

int64_t declared_content_length(const char* head, int32_t size) {
  const std::string_view block(head, static_cast<size_t>(size));
  int64_t length = kNoLength;
  bool invalid = false;          // a Content-Length was not one valid number
  bool in_length = false;        // the previous line was a Content-Length line
  size_t at = block.find('\n');  // the start line takes no part
  std::string_view line;
  while (next_line(block, &at, &line)) {
    if (is_blank(line.front())) {
      // A folded continuation: a Content-Length that goes on is no plain number.
      if (in_length) invalid = true;
      continue;
    }
    in_length = false;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    if (name_is(name, "transfer-encoding")) return kNoLength;
    if (!name_is(name, "content-length")) {
      // "Content-Length :" names no field that anyone may read as the length, but
      // it plainly means one: nobody can say where such a body ends.
      if (name_is(trim_blanks(name), "content-length")) invalid = true;
      continue;
    }
    in_length = true;
    const int64_t value = length_value(line.substr(colon + 1));
    if (value < 0 || (length >= 0 && value != length)) invalid = true;
    if (value >= 0) length = value;
  }
  return invalid ? kInvalidLength : length;
}

bool declares_keep_alive(const char* head, int32_t size) {
  const std::string_view block(head, static_cast<size_t>(size));
  size_t at = block.find('\n');  // the start line takes no part
  std::string_view line;
  while (next_line(block, &at, &line)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !name_is(line.substr(0, colon), "connection")) continue;
    std::string_view options = line.substr(colon + 1);
    for (;;) {
      const size_t comma = options.find(',');
      if (name_is(trim_blanks(options.substr(0, comma)), "keep-alive")) return true;
      if (comma == std::string_view::npos) break;
      options.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool status_carries_body(int32_t code) {
  return !(code >= 100 && code <= 199) && code != 204 && code != 304;
}
