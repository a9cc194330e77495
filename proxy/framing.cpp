// framing.cpp - header block end and declared body length.
#include "framing.h"

#include <cstring>
#include <string_view>

namespace {

constexpr char kTerminator[] = "\r\n\r\n";

// Whether name equals lower (given in lower case), ignoring ASCII case.
bool name_is(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] + 32) : name[i];
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The value of a Content-Length line: -1 unless it is plain decimal digits (blanks
// around them allowed) that fit in 63 bits.
int64_t length_value(std::string_view value) {
  while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
  if (value.empty() || value.size() > 18) return -1;  // 18 digits always fit
  int64_t length = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return -1;
    length = length * 10 + (c - '0');
  }
  return length;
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

int64_t declared_content_length(const char* head, int32_t size) {
  const std::string_view block(head, static_cast<size_t>(size));
  int64_t length = -1;
  bool in_length = false;        // the previous line was a Content-Length line
  size_t at = block.find('\n');  // the start line takes no part
  while (at != std::string_view::npos && at + 1 < block.size()) {
    const size_t begin = at + 1;
    at = block.find('\n', begin);
    std::string_view line = block.substr(begin, at == std::string_view::npos ? at : at - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the blank line that ends the block
    if (is_blank(line.front())) {
      // A folded continuation: a Content-Length that goes on is no plain number.
      if (in_length) return -1;
      continue;
    }
    in_length = false;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    if (name_is(name, "transfer-encoding")) return -1;
    if (!name_is(name, "content-length")) continue;
    in_length = true;
    const int64_t value = length_value(line.substr(colon + 1));
    if (value < 0 || (length >= 0 && value != length)) return -1;
    length = value;
  }
  return length;
}

bool status_carries_body(int32_t code) {
  return !(code >= 100 && code <= 199) && code != 204 && code != 304;
}
