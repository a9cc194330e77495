// The PROXY header that a front end begins its connections with: whole headers of
// both versions, the same headers cut at every byte, and bytes that no header can
// begin with, each refused at the first byte that shows it.
#include "proxy_protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);
const std::string kRequest = "GET http://10.9.9.8/ HTTP/1.0\r\n\r\n";

std::string Be16(size_t value) {
  return {static_cast<char>(value >> 8 & 0xff), static_cast<char>(value & 0xff)};
}

// A version 2 header: the signature, the two bytes given, the length of body, body.
std::string V2(unsigned char version_command, unsigned char family, const std::string& body) {
  return kSignature + static_cast<char>(version_command) + static_cast<char>(family) +
         Be16(body.size()) + body;
}

// The address block of TCP over IPv4: source, destination, their ports.
std::string Ipv4Block(uint32_t source, uint32_t destination, uint16_t source_port,
                      uint16_t destination_port) {
  std::string block;
  for (const uint32_t a : {source, destination}) {
    for (int shift = 24; shift >= 0; shift -= 8) block += static_cast<char>(a >> shift & 0xff);
  }
  return block + Be16(source_port) + Be16(destination_port);
}

// A TLV: its type, a 16-bit length and the value.
std::string Tlv(unsigned char type, const std::string& value) {
  return static_cast<char>(type) + Be16(value.size()) + value;
}

const char* StatusName(ProxyHeaderStatus status) {
  switch (status) {
    case ProxyHeaderStatus::kNeedMore:
      return "need more";
    case ProxyHeaderStatus::kDone:
      return "done";
    case ProxyHeaderStatus::kInvalid:
      return "invalid";
  }
  return "?";
}

// Printable form of a case's bytes, for failure messages.
std::string Shown(const std::string& bytes) {
  std::string shown;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      shown += c;
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      shown += escape;
    }
  }
  return shown;
}

struct Valid {
  std::string header;
  bool names_client;
  uint32_t source;
};

const Valid kValid[] = {
    {"PROXY TCP4 192.0.2.7 127.0.0.1 56324 3128\r\n", true, Ip(192, 0, 2, 7)},
    {"PROXY TCP4 10.5.0.9 10.0.0.1 1 80\r\n", true, Ip(10, 5, 0, 9)},
    {"PROXY TCP4 255.255.255.255 255.255.255.255 65535 65535\r\n", true, 0xffffffff},
    {"PROXY TCP4 0.0.0.0 0.0.0.0 0 0\r\n", true, 0},
    {"PROXY UNKNOWN\r\n", false, 0},
    {"PROXY UNKNOWN ffff:f...f:ffff ffff:f...f:ffff 65535 65535\r\n", false, 0},
    {"PROXY UNKNOWN a\rb\nc\r\n", false, 0},  // what precedes the CR LF is ignored
    // The longest: 107 bytes, the CR LF included.
    {"PROXY UNKNOWN " + std::string(91, 'x') + "\r\n", false, 0},
    {V2(0x21, 0x11, Ipv4Block(Ip(192, 0, 2, 7), Ip(127, 0, 0, 1), 56324, 3128)), true,
     Ip(192, 0, 2, 7)},
    // TLVs after the addresses (an ALPN, a no-op, a unique id) are skipped.
    {V2(0x21, 0x11,
        Ipv4Block(Ip(10, 5, 0, 9), Ip(127, 0, 0, 1), 40000, 3128) + Tlv(0x01, "http/1.0") +
            Tlv(0x04, std::string(3, '\0')) + Tlv(0x05, std::string(200, 'u'))),
     true, Ip(10, 5, 0, 9)},
    // LOCAL: the front end's own connection (a health check), with any family.
    {V2(0x20, 0x00, ""), false, 0},
    {V2(0x20, 0x11, Ipv4Block(Ip(127, 0, 0, 1), Ip(127, 0, 0, 1), 1, 2)), false, 0},
    {V2(0x20, 0x21, std::string(36, '\x01')), false, 0},
    // PROXY with an unspecified family: the addresses say nothing usable.
    {V2(0x21, 0x00, "whatever"), false, 0},
};

TEST(ProxyHeader, ReadsWholeHeadersOfBothVersionsAndStopsAtTheirEnd) {
  for (const Valid& c : kValid) {
    SCOPED_TRACE(Shown(c.header));
    // The request that follows is no part of the header.
    const ProxyHeader header = parse_proxy_header(c.header + kRequest);
    ASSERT_EQ(header.status, ProxyHeaderStatus::kDone) << header.reason;
    EXPECT_EQ(header.size, static_cast<int32_t>(c.header.size()));
    EXPECT_EQ(header.names_client, c.names_client);
    EXPECT_EQ(header.source, c.source);
    EXPECT_EQ(header.reason, nullptr);
  }
  EXPECT_EQ(kValid[7].header.size(), static_cast<size_t>(kMostProxyHeaderV1));
}

TEST(ProxyHeader, AHeaderCutAtAnyByteNeedsMore) {
  for (const Valid& c : kValid) {
    for (size_t cut = 0; cut < c.header.size(); ++cut) {
      const ProxyHeader header = parse_proxy_header(std::string_view(c.header).substr(0, cut));
      EXPECT_EQ(header.status, ProxyHeaderStatus::kNeedMore)
          << Shown(c.header) << " cut at " << cut << ": " << StatusName(header.status) << " "
          << (header.reason != nullptr ? header.reason : "");
    }
  }
}

TEST(ProxyHeader, AVersion2LengthCountsBytesNotYetSent) {
  const std::string addresses = Ipv4Block(Ip(192, 0, 2, 7), Ip(127, 0, 0, 1), 1, 2);
  // A length past what came, the request included, is waited for; once its bytes
  // are in, the header ends there, whatever they hold.
  std::string header = kSignature + "\x21\x11" + Be16(100) + addresses + kRequest;
  EXPECT_EQ(parse_proxy_header(header).status, ProxyHeaderStatus::kNeedMore);
  header.resize(16 + 100, 'x');
  const ProxyHeader whole = parse_proxy_header(header + kRequest);
  EXPECT_EQ(whole.status, ProxyHeaderStatus::kDone);
  EXPECT_EQ(whole.size, 116);
  EXPECT_EQ(whole.source, Ip(192, 0, 2, 7));

  // The longest length there is.
  std::string longest = V2(0x21, 0x11, addresses + Tlv(0x04, std::string(65535 - 15, '\0')));
  ASSERT_EQ(longest.size(), static_cast<size_t>(kMostProxyHeader));
  EXPECT_EQ(parse_proxy_header(longest).size, kMostProxyHeader);
  longest.pop_back();
  EXPECT_EQ(parse_proxy_header(longest).status, ProxyHeaderStatus::kNeedMore);
}

TEST(ProxyHeader, RefusesWhatNoHeaderBeginsWithAtTheFirstByteThatShowsIt) {
  const std::string tcp4 = "PROXY TCP4 ";
  const std::string both = tcp4 + "192.0.2.7 127.0.0.1 ";
  const std::string block = Ipv4Block(Ip(192, 0, 2, 7), Ip(127, 0, 0, 1), 1, 2);
  struct Case {
    std::string bytes;
    size_t decided;  // the bytes it takes to tell; fewer need more
    const char* reason;
  } cases[] = {
      {kRequest, 1, "not a PROXY header"},
      {"proxy tcp4 192.0.2.7 127.0.0.1 1 2\r\n", 1, "not a PROXY header"},
      {"PROXY\r\n", 6, "not a PROXY header"},
      {std::string("\r\n\r\n\0\r\nQUIT\r", 12), 12, "not a PROXY header"},
      {std::string("\r\n\r\n\x01", 5), 5, "not a PROXY header"},
      {"PROXY TCP5 192.0.2.7 127.0.0.1 1 2\r\n", 10, "v1: unknown protocol"},
      {"PROXY UNKNOWNX\r\n", 14, "v1: unknown protocol"},
      {"PROXY tcp4 192.0.2.7 127.0.0.1 1 2\r\n", 7, "v1: unknown protocol"},
      {"PROXY  TCP4 192.0.2.7 127.0.0.1 1 2\r\n", 7, "v1: unknown protocol"},
      {"PROXY TCP4\r\n", 11, "v1: too few fields"},
      {"PROXY TCP6 2001:db8::7 2001:db8::1 1 2\r\n", 11, "v1: an IPv6 client (TCP6)"},
      {tcp4 + "192.0.2.256 127.0.0.1 1 2\r\n", 23, "v1: bad source address"},
      {tcp4 + "192.0.2.x 127.0.0.1 1 2\r\n", 20, "v1: bad source address"},
      {tcp4 + "010.0.2.7 127.0.0.1 1 2\r\n", 21, "v1: bad source address"},
      {tcp4 + "192.0.2 127.0.0.1 1 2\r\n", 19, "v1: bad source address"},
      {tcp4 + " 192.0.2.7 127.0.0.1 1 2\r\n", 12, "v1: bad source address"},
      {tcp4 + "192.0.2.7/32 127.0.0.1 1 2\r\n", 21, "v1: bad source address"},
      {tcp4 + "1234567890123456 127.0.0.1 1 2\r\n", 27, "v1: bad source address"},
      {tcp4 + "192.0.2.7 127.0.0.1.1 1 2\r\n", 33, "v1: bad destination address"},
      {tcp4 + "192.0.2.7 ::1 1 2\r\n", 22, "v1: bad destination address"},
      {tcp4 + "192.0.2.7 127.0.0.1\r\n", 31, "v1: too few fields"},
      {both + "65536 2\r\n", 37, "v1: bad source port"},
      {both + "08 2\r\n", 33, "v1: bad source port"},
      {both + "-1 2\r\n", 32, "v1: bad source port"},
      {both + "1 2x\r\n", 35, "v1: bad destination port"},
      {both + "1 2\n", 35, "v1: bad destination port"},
      {both + "1 \r\n", 34, "v1: bad destination port"},
      {both + "1 2 3\r\n", 35, "v1: too many fields"},
      {both + "1\r\n", 33, "v1: too few fields"},
      {both + "1 2\rX", 36, "v1: CR without LF"},
      // Past 107 bytes without the CR LF, whatever the rest would be.
      {"PROXY UNKNOWN " + std::string(92, 'x') + "\r\n", 107, "v1: longer than 107 bytes"},
      {"PROXY UNKNOWN " + std::string(200, 'x'), 107, "v1: longer than 107 bytes"},
      {both + "1 2" + std::string(100, '0'), 39, "v1: bad destination port"},
      {V2(0x11, 0x11, block), 13, "v2: wrong version"},
      {V2(0x31, 0x11, block), 13, "v2: wrong version"},
      {V2(0x22, 0x11, block), 13, "v2: unknown command"},
      {V2(0x2f, 0x11, block), 13, "v2: unknown command"},
      {V2(0x21, 0x21, std::string(36, '\x01')), 14, "v2: an IPv6 client"},
      {V2(0x21, 0x22, std::string(36, '\x01')), 14, "v2: an IPv6 client"},
      {V2(0x21, 0x12, block), 14, "v2: not TCP over IPv4"},
      {V2(0x21, 0x31, std::string(216, 'p')), 14, "v2: not TCP over IPv4"},
      {V2(0x21, 0x10, block), 14, "v2: not TCP over IPv4"},
      {V2(0x21, 0x11, block.substr(0, 11)), 16, "v2: addresses cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Shown(c.bytes));
    ASSERT_LE(c.decided, c.bytes.size());
    for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      const ProxyHeader header = parse_proxy_header(std::string_view(c.bytes).substr(0, cut));
      if (cut < c.decided) {
        ASSERT_EQ(header.status, ProxyHeaderStatus::kNeedMore)
            << "cut at " << cut << ": " << (header.reason != nullptr ? header.reason : "done");
      } else {
        ASSERT_EQ(header.status, ProxyHeaderStatus::kInvalid) << "cut at " << cut;
        ASSERT_NE(header.reason, nullptr);
        EXPECT_STREQ(header.reason, c.reason) << "cut at " << cut;
        EXPECT_EQ(header.size, 0);
      }
    }
  }
}

}  // namespace
