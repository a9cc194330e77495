// proxy_protocol.h - the PROXY protocol header with which a front end (a load
// balancer) begins a connection, to name the client it forwards.
//
// Two forms. Version 1 is one text line of at most 107 bytes, its CR LF included:
// "PROXY TCP4 <src> <dst> <srcport> <dstport>\r\n", with single blanks between the
// fields, addresses as four decimal octets without leading zeros and ports as
// decimal numbers 0-65535 without leading zeros; or "PROXY UNKNOWN", then anything
// up to the CR LF. Version 2 is binary: the 12-byte signature
// "\r\n\r\n\0\r\nQUIT\n", a version and command byte (0x21 PROXY, 0x20 LOCAL), a
// family and protocol byte (0x11: TCP over IPv4), a 16-bit length in network order,
// then that many bytes: for TCP over IPv4 the source and destination addresses
// and ports (12 bytes), then TLVs, which are skipped unread.
//
// The parser is fed all bytes received so far, from the connection's first, each
// time more arrive, and decides as early as those bytes allow: bytes that no
// header can begin with are invalid at the first wrong one, so that a connection
// from a front end that does not send a header is closed at once rather than at
// its time-out; "need more" means that the bytes so far could still begin a valid
// header. A header is never longer than kMostProxyHeader bytes, so reading it
// again from the start costs little. A header that names no client (v1 UNKNOWN,
// v2 LOCAL, as a front end's health check sends, or v2 PROXY with an unspecified
// family) leaves the connection's own address as the client's, as the protocol
// asks. An IPv6 client cannot be one of the proxy's (IPv4) clients, so its header
// is invalid.
//
// Thread safety: a pure function of its argument; no lock, no I/O, no allocation.
#pragma once

#include <cstdint>
#include <string_view>

// The longest version 1 header, its CR LF included.
constexpr int32_t kMostProxyHeaderV1 = 107;
// The longest header of either version: version 2's 16 bytes and a 16-bit length.
constexpr int32_t kMostProxyHeader = 16 + 65535;

enum class ProxyHeaderStatus {
  kNeedMore,  // the bytes so far begin a header that has not all come
  kDone,      // a whole header: size, names_client and source say what it holds
  kInvalid,   // no header can begin with these bytes: reason says why
};

struct ProxyHeader {
  ProxyHeaderStatus status = ProxyHeaderStatus::kNeedMore;
  // kDone: the header's bytes, from the first received; what follows them is the
  // connection's own first bytes (the request).
  int32_t size = 0;
  // kDone: whether the header names the client (v1 TCP4, v2 PROXY over TCP/IPv4);
  // false for one that leaves the connection's own address.
  bool names_client = false;
  // The client's IPv4 address in host order (127.0.0.1 is 0x7f000001), when
  // names_client; 0 otherwise.
  uint32_t source = 0;
  // kInvalid: why, a short fixed printable text for the trace; null otherwise.
  const char* reason = nullptr;
};

// Reads the header at the start of received, the connection's bytes so far.
ProxyHeader parse_proxy_header(std::string_view received) noexcept;
