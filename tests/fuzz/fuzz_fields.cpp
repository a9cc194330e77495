// Fuzz target: the five field extraction functions on arbitrary bytes, with the
// properties each result must have checked against the text it came from.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http_parser.h"

namespace {

// Aborts rather than using assert, so a broken property stops the run even in a build with NDEBUG.
void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // zero-terminated
  const std::string visible = text.substr(0, text.find('\0'));        // what the functions see
  const char* c = text.c_str();

  const size_t space = visible.find(' ');
  const HttpField method = http_parser_get_method(c);
  Check(method.has_value() == (space != std::string::npos));
  if (method) Check(*method == visible.substr(0, space));

  const HttpField url = http_parser_get_url(c);
  // "GET /a HTTP/1.0" has spaces at 3 and 6, so the URL is the two characters from 4. Without a
  // first space there is no second one; npos + 1 would wrap to 0.
  const size_t second = space == std::string::npos ? space : visible.find(' ', space + 1);
  Check(url.has_value() == (second != std::string::npos));
  if (url) Check(*url == visible.substr(space + 1, second - space - 1));

  const HttpField version = http_parser_get_protocol_version(c);
  const size_t http = visible.find("HTTP/"), crlf = visible.find("\r\n");
  Check(version.has_value() ==
        (http != std::string::npos && crlf != std::string::npos && crlf > http));
  // The match "HTTP/" holds no "\r", so a line end after its start is also past its five
  // characters and the length cannot wrap below zero.
  if (version) Check(*version == visible.substr(http + 5, crlf - http - 5));

  const HttpField host = http_parser_get_host_name(c);
  const size_t scheme = visible.find("://");
  Check(host.has_value() == (scheme != std::string::npos));
  // With no slash after the host, find gives npos; the length stays huge and substr clamps it to
  // the end of the text.
  if (host) Check(*host == visible.substr(scheme + 3, visible.find('/', scheme + 3) - scheme - 3));

  const int32_t code = http_parser_get_response_code(c);
  if (space == std::string::npos) Check(code == -1);
  return 0;
}
