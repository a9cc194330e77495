// http_parser.cpp - field extraction by first occurrence of fixed delimiters.
#include "http_parser.h"

#include <cstring>
#include <new>

namespace {

// A new string holding [begin, end); absent when memory runs out.
HttpField cut(const char* begin, const char* end) noexcept {
  try {
    return std::string(begin, end);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

const char* end_of(const char* text) noexcept { return text + std::strlen(text); }

}  // namespace

HttpField http_parser_get_method(const char* text) noexcept {
  const char* space = std::strchr(text, ' ');
  if (space == nullptr) return std::nullopt;
  return cut(text, space);
}

HttpField http_parser_get_url(const char* text) noexcept {
  const char* first = std::strchr(text, ' ');
  if (first == nullptr) return std::nullopt;
  const char* second = std::strchr(first + 1, ' ');
  if (second == nullptr) return std::nullopt;
  return cut(first + 1, second);
}

HttpField http_parser_get_protocol_version(const char* text) noexcept {
  const char* http = std::strstr(text, "HTTP/");
  if (http == nullptr) return std::nullopt;
  const char* crlf = std::strstr(text, "\r\n");
  if (crlf == nullptr || crlf < http) return std::nullopt;
  return cut(http + 5, crlf);
}

HttpField http_parser_get_host_name(const char* text) noexcept {
  const char* scheme_end = std::strstr(text, "://");
  if (scheme_end == nullptr) return std::nullopt;
  const char* host = scheme_end + 3;
  const char* slash = std::strchr(host, '/');
  return cut(host, slash != nullptr ? slash : end_of(host));
}

int32_t http_parser_get_response_code(const char* text) noexcept {
  const char* first = std::strchr(text, ' ');
  if (first == nullptr) return -1;
  // The token ends at the next space or at the end of the text, but neither a space
  // nor the terminating zero can continue the conversion, which stops at the first
  // byte that cannot: converting straight from the token's start gives the same value
  // as bounding the token first, and looks at no byte past what the number needs,
  // however long the rest of the response is.
  const char* p = first + 1;
  while (*p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // Accumulate as a negative number so that INT32_MIN is reachable without overflow.
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 - (*p - '0');
    if (value < INT32_MIN) {
      return negative ? INT32_MIN : INT32_MAX;
    }
  }
  if (negative) return static_cast<int32_t>(value);
  return value < -INT32_MAX ? INT32_MAX : static_cast<int32_t>(-value);
}
