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
  ResponseCodeScan scan;
  for (const char* p = text; !scan.known(); ++p) {
    // Before the first space the scan changes only at a space or a zero byte: the
    // bytes between are passed over at the C library's speed, since the code of a
    // whole page's text may be read under the cache lock.
    if (scan.phase == ResponseCodeScan::kToken) p = strchrnul(p, ' ');
    (void)response_code_step(&scan, *p);
  }
  return response_code_value(scan);
}
