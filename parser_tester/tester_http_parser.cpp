// tester_http_parser.cpp - runs the HTTP field extraction on two built-in texts and
// prints each result between vertical bars. Exit status 0, or 1 at the first text
// field that cannot be cut.
#include <cstdio>

#include "http_parser.h"

int main() {
  const char request[] = "GET http://example.org/index.php HTTP/1.0\r\n";
  const char status[] = "HTTP/1.0 200 OK\r\n";

  const HttpField method = http_parser_get_method(request);
  if (!method) {
    std::puts("get_method: error");
    return 1;
  }
  std::printf("Method: |%s|\n", method->c_str());

  const HttpField url = http_parser_get_url(request);
  if (!url) {
    std::puts("get_url: error");
    return 1;
  }
  std::printf("URL: |%s|\n", url->c_str());

  const HttpField version = http_parser_get_protocol_version(request);
  if (!version) {
    std::puts("get_protocol_version: error");
    return 1;
  }
  std::printf("Protocol version: |%s|\n", version->c_str());

  // Cut from the URL, not from the request: the host then ends at the path's "/".
  const HttpField host = http_parser_get_host_name(url->c_str());
  if (!host) {
    std::puts("get_host_name: error");
    return 1;
  }
  std::printf("Host name: |%s|\n", host->c_str());

  const int32_t code = http_parser_get_response_code(status);
  if (code == -1) {
    std::puts("bad response");
  } else {
    std::printf("Response code: |%d|\n", code);
  }
  return 0;
}
