// proxy_protocol.cpp - reading a PROXY protocol header, version 1 or 2, from the
// bytes received so far.
#include "proxy_protocol.h"

#include <cstring>

#include "access.h"

namespace {

constexpr std::string_view kV1Start = "PROXY ";
constexpr char kV2SignatureBytes[] = "\r\n\r\n\0\r\nQUIT\n";
constexpr std::string_view kV2Signature(kV2SignatureBytes, sizeof kV2SignatureBytes - 1);
constexpr size_t kV2Fixed = 16;  // signature, version and command, family, length
constexpr size_t kV2Ipv4Addresses = 12;

ProxyHeader need_more() { return ProxyHeader{}; }

ProxyHeader invalid(const char* reason) {
  ProxyHeader header;
  header.status = ProxyHeaderStatus::kInvalid;
  header.reason = reason;
  return header;
}

ProxyHeader done(size_t size, bool names_client, uint32_t source) {
  ProxyHeader header;
  header.status = ProxyHeaderStatus::kDone;
  header.size = static_cast<int32_t>(size);
  header.names_client = names_client;
  header.source = source;
  return header;
}

// Whether the first bytes of received agree with start (as far as either goes).
bool begins_like(std::string_view received, std::string_view start) {
  const size_t n = received.size() < start.size() ? received.size() : start.size();
  return received.substr(0, n) == start.substr(0, n);
}

bool all_of(std::string_view text, const char* set) {
  for (const char c : text) {
    if (c == '\0' || std::strchr(set, c) == nullptr) return false;
  }
  return true;
}

// A field of a version 1 line: its text, and the byte that ended it (a blank or a
// CR), or 0 when the bytes so far end inside it.
struct Field {
  std::string_view text;
  char end;
};

Field next_field(std::string_view line, size_t* at) {
  const size_t start = *at;
  size_t i = start;
  while (i < line.size() && line[i] != ' ' && line[i] != '\r') ++i;
  *at = i;
  return Field{line.substr(start, i - start), i < line.size() ? line[i] : '\0'};
}

// Whether text, a whole field, is an IPv4 address in dotted-quad form; its value in
// host order in *address.
bool read_address(std::string_view text, uint32_t* address) {
  Cidr cidr;
  if (text.find('/') != std::string_view::npos || !parse_cidr(text, &cidr)) return false;
  *address = cidr.network;
  return true;
}

// Whether text, the start of a field cut off by the end of the bytes so far, could
// still become an address.
bool could_be_address(std::string_view text) {
  return text.size() <= 15 && all_of(text, "0123456789.");
}

bool read_port(std::string_view text) {
  if (text.empty() || text.size() > 5 || !all_of(text, "0123456789")) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  uint32_t value = 0;
  for (const char c : text) value = value * 10 + static_cast<uint32_t>(c - '0');
  return value <= 65535;
}

bool could_be_port(std::string_view text) {
  return text.size() <= 5 && all_of(text, "0123456789") && !(text.size() > 1 && text[0] == '0');
}

// A version 1 line, received beginning with "PROXY ".
ProxyHeader parse_v1(std::string_view received) {
  const std::string_view line = received.substr(0, kMostProxyHeaderV1);
  const bool capped = received.size() >= static_cast<size_t>(kMostProxyHeaderV1);
  const char* const kTooLong = "v1: longer than 107 bytes";
  size_t at = kV1Start.size();

  const Field protocol = next_field(line, &at);
  if (protocol.end == '\0') {
    // (A protocol is too short to run into the 107 bytes.)
    for (const std::string_view known : {"TCP4", "TCP6", "UNKNOWN"}) {
      if (begins_like(protocol.text, known) && protocol.text.size() <= known.size()) {
        return need_more();
      }
    }
    return invalid("v1: unknown protocol");
  }
  if (protocol.text == "UNKNOWN") {
    // Anything up to the CR LF is ignored.
    const size_t cr_lf = line.find("\r\n", at);
    if (cr_lf != std::string_view::npos) return done(cr_lf + 2, false, 0);
    return capped ? invalid(kTooLong) : need_more();
  }
  if (protocol.text == "TCP6") return invalid("v1: an IPv6 client (TCP6)");
  if (protocol.text != "TCP4") return invalid("v1: unknown protocol");

  // TCP4: four fields, each after one blank, the last one ended by CR LF.
  struct Expected {
    bool address;
    const char* bad;
  };
  static constexpr Expected kFields[] = {
      {true, "v1: bad source address"},
      {true, "v1: bad destination address"},
      {false, "v1: bad source port"},
      {false, "v1: bad destination port"},
  };
  uint32_t source = 0;
  for (size_t n = 0; n < 4; ++n) {
    const Expected& expected = kFields[n];
    if (line[at] != ' ') return invalid("v1: too few fields");
    ++at;
    const Field field = next_field(line, &at);
    if (field.end == '\0') {
      const bool plausible =
          expected.address ? could_be_address(field.text) : could_be_port(field.text);
      if (!plausible) return invalid(expected.bad);
      return capped ? invalid(kTooLong) : need_more();
    }
    uint32_t address = 0;
    if (expected.address ? !read_address(field.text, &address) : !read_port(field.text)) {
      return invalid(expected.bad);
    }
    if (n == 0) source = address;
  }
  if (line[at] != '\r') return invalid("v1: too many fields");
  if (at + 1 >= line.size()) return capped ? invalid(kTooLong) : need_more();
  if (line[at + 1] != '\n') return invalid("v1: CR without LF");
  return done(at + 2, true, source);
}

uint32_t big_endian(std::string_view bytes, size_t at, size_t size) {
  uint32_t value = 0;
  for (size_t i = 0; i < size; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// A version 2 header, received beginning with (a part of) its signature.
ProxyHeader parse_v2(std::string_view received) {
  if (received.size() <= kV2Signature.size()) return need_more();
  const auto version_command = static_cast<unsigned char>(received[12]);
  if (version_command >> 4 != 2) return invalid("v2: wrong version");
  const unsigned command = version_command & 0x0f;
  if (command > 1) return invalid("v2: unknown command");
  const bool local = command == 0;
  if (received.size() < 14) return need_more();
  const auto family = static_cast<unsigned char>(received[13]);
  // LOCAL (a front end's own connection, such as a health check) is taken with any
  // family; its addresses are skipped, as are those of an unspecified family.
  bool names_client = false;
  if (!local && family != 0x00) {
    if (family >> 4 == 2) return invalid("v2: an IPv6 client");
    if (family != 0x11) return invalid("v2: not TCP over IPv4");
    names_client = true;
  }
  if (received.size() < kV2Fixed) return need_more();
  const size_t length = big_endian(received, 14, 2);
  if (names_client && length < kV2Ipv4Addresses) return invalid("v2: addresses cut short");
  if (received.size() < kV2Fixed + length) return need_more();
  return done(kV2Fixed + length, names_client, names_client ? big_endian(received, 16, 4) : 0);
}

}  // namespace

ProxyHeader parse_proxy_header(std::string_view received) noexcept {
  if (received.empty()) return need_more();
  if (begins_like(received, kV1Start)) {
    return received.size() < kV1Start.size() ? need_more() : parse_v1(received);
  }
  if (begins_like(received, kV2Signature)) return parse_v2(received);
  return invalid("not a PROXY header");
}
