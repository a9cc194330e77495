// http11.cpp - HTTP/1.1 requests forwarded as HTTP/1.0 ones.
#include "http11.h"

#include <cstddef>
#include <string_view>

#include "header_fields.h"

namespace {

// The request line: the bytes before the first LF, without a CR at their end.
std::string_view request_line(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The URL's authority: what follows its first "://" up to the next '/' (or its
// end), as the proxy cuts the host it connects to; empty when there is none.
std::string_view url_authority(std::string_view line) {
  const size_t url = line.find(' ');
  if (url == std::string_view::npos) return {};
  const size_t url_end = line.rfind(' ');
  const std::string_view target = line.substr(url + 1, url_end - url - 1);
  const size_t scheme = target.find("://");
  if (scheme == std::string_view::npos) return {};
  const std::string_view rest = target.substr(scheme + 3);
  return rest.substr(0, rest.find('/'));
}

// text without a ':' and the digits after it at its end.
std::string_view without_port(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return text;
  for (size_t i = colon + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return text;
  }
  return text.substr(0, colon);
}

bool same_host(std::string_view a, std::string_view b) {
  return name_is(without_port(trim_blanks(a)), without_port(b));
}

// The values of a request's Connection fields, the first kMostConnectionFields of
// them (a request has one, if any), which name the fields of the client's
// connection: looked at for each field, so that a block of many fields costs each
// of them a look at these values alone.
constexpr int kMostConnectionFields = 8;
struct ConnectionFields {
  std::string_view values[kMostConnectionFields];
  int count = 0;
};

ConnectionFields connection_fields(std::string_view head) {
  ConnectionFields fields;
  size_t at = head.find('\n');
  HeaderField field;
  while (fields.count < kMostConnectionFields && next_field(head, &at, &field)) {
    if (name_is(field.name, "connection")) fields.values[fields.count++] = field.value;
  }
  return fields;
}

// Whether a field belongs to the client's connection alone: one of the hop-by-hop
// fields, or one that a Connection field names.
bool hop_by_hop(const ConnectionFields& connection, std::string_view name) {
  constexpr std::string_view kHopByHop[] = {"connection", "keep-alive", "proxy-connection",
                                            "te",         "upgrade",    "expect"};
  for (const std::string_view hop : kHopByHop) {
    if (name_is(name, hop)) return true;
  }
  for (int i = 0; i < connection.count; ++i) {
    std::string_view list = connection.values[i];
    while (!list.empty()) {
      const size_t comma = list.find(',');
      if (name_is(trim_blanks(list.substr(0, comma)), name)) return true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return false;
}

void put(char* out, size_t* size, std::string_view text) {
  for (const char c : text) out[(*size)++] = c == '\r' || c == '\n' ? ' ' : c;
}

void put_line_end(char* out, size_t* size) {
  out[(*size)++] = '\r';
  out[(*size)++] = '\n';
}

}  // namespace

bool is_http11_request(std::string_view request_head) noexcept {
  const std::string_view line = request_line(request_head);
  const size_t space = line.rfind(' ');
  return space != std::string_view::npos && line.substr(space + 1) == "HTTP/1.1";
}

bool declares_transfer_encoding(std::string_view request_head) noexcept {
  size_t at = request_head.find('\n');
  HeaderField field;
  while (next_field(request_head, &at, &field)) {
    if (name_is(field.name, "transfer-encoding")) return true;
  }
  return false;
}

size_t downgrade_request(std::string_view request_head, char* out) noexcept {
  size_t size = 0;
  const std::string_view line = request_line(request_head);
  const size_t space = line.rfind(' ');
  put(out, &size, space == std::string_view::npos ? line : line.substr(0, space));
  put(out, &size, " HTTP/1.0");
  put_line_end(out, &size);
  const std::string_view authority = url_authority(line);
  const ConnectionFields connection = connection_fields(request_head);
  // One Host field at most goes: the URL's host when any of the client's names
  // another (so the block grows by the URL's host once at most).
  bool rehost = false;
  size_t at = request_head.find('\n');
  HeaderField field;
  while (!authority.empty() && next_field(request_head, &at, &field)) {
    rehost =
        rehost || (name_is(field.name, "host") && !same_host(field.value, without_port(authority)));
  }
  bool host_written = false;
  at = request_head.find('\n');
  while (at != std::string_view::npos && next_field(request_head, &at, &field)) {
    if (hop_by_hop(connection, field.name)) continue;
    const bool host = name_is(field.name, "host");
    if (host && host_written) continue;
    host_written = host_written || host;
    put(out, &size, field.name);
    put(out, &size, ": ");
    put(out, &size, host && rehost ? authority : trim_blanks(field.value));
    put_line_end(out, &size);
  }
  put_line_end(out, &size);
  return size;
}
