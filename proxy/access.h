// access.h - who may use the proxy, and where it may connect on a client's behalf.
//
// Every address here is an IPv4 address as a uint32_t in host byte order, so that
// 127.0.0.1 is 0x7f000001 (ntohl of a sockaddr_in's sin_addr.s_addr). The check of a
// destination is made on the address that the host name resolved to, just before
// connecting, so it holds however the client wrote the host (a name, 127.1,
// 2130706433, 0x7f000001, ...).
//
// A client outside the allowed list may not use the proxy at all. A client that is
// not on loopback may not reach the machine's internal destinations (loopback and
// link-local), since it could reach them only through the proxy, whereas a local
// client reaches them anyway; on a cloud machine the link-local 169.254.169.254 is
// the metadata service, which hands out the machine's credentials. Destinations on
// the denied list are refused to every client, local ones included. 0.0.0.0/8 is
// refused to every client whatever the options: it is no origin anyone means, and
// Linux connects it to the machine itself, past a denied 127.0.0.0/8.
//
// Thread safety: pure functions of their arguments; no lock, no I/O, no allocation.
// An AccessRules record is built once at start-up and only read afterwards.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <string_view>
#include <vector>

// An IPv4 address (host order) in dotted-quad form, for the trace.
struct IpText {
  explicit IpText(uint32_t address) {
    const in_addr in{htonl(address)};
    if (inet_ntop(AF_INET, &in, text, sizeof text) == nullptr) text[0] = '\0';  // always fits
  }
  char text[INET_ADDRSTRLEN];
};

// A network: the addresses a with (a & mask) == network. network has no bit set
// outside mask; a mask of 0 holds every address, one of 0xffffffff a single one.
struct Cidr {
  uint32_t network;
  uint32_t mask;
};

// Why parse_cidr refused a text.
enum class CidrError {
  kNone,
  kSyntax,    // not A.B.C.D or A.B.C.D/N
  kHostBits,  // an address with bits set beyond its prefix, such as 192.168.1.5/16
};

// Reads "A.B.C.D/N" or "A.B.C.D" (which means /32): four decimal octets 0-255 of one
// to three digits, without a sign, a leading zero (other readers take 010 for octal)
// or blanks, and a prefix length 0-32 without a leading zero. Refuses an address
// with bits set beyond its prefix, since whoever wrote it likely meant a different
// network. Gives true with *cidr set; false with *error (when not null) saying why,
// and after kHostBits *cidr holding the network that the prefix makes of the address
// (192.168.0.0/16), for the error text.
bool parse_cidr(std::string_view text, Cidr* cidr, CidrError* error = nullptr);

// Whether address lies in cidr.
inline bool cidr_contains(Cidr cidr, uint32_t address) {
  return (address & cidr.mask) == cidr.network;
}

// Formats cidr as "A.B.C.D/N" into out, which holds at least kCidrTextSize bytes,
// zero-terminated; gives the length.
constexpr int kCidrTextSize = 19;
int format_cidr(Cidr cidr, char* out);

// The clients that may use the proxy when no --allow is given: loopback and the
// private ranges (127.0.0.0/8, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16,
// 100.64.0.0/10, 169.254.0.0/16).
extern const Cidr kDefaultClients[6];

// Destinations that a client not on loopback may not reach while the guard is on:
// 127.0.0.0/8 and 169.254.0.0/16.
extern const Cidr kInternalDestinations[2];

// Destinations refused to every client, whatever the options: 0.0.0.0/8 ("this
// network"), which a connect takes to the machine itself.
extern const Cidr kNowhere;

struct AccessRules {
  // The clients that may use the proxy. Empty means kDefaultClients: a list that was
  // given (--allow) always holds at least one network, and the default costs no
  // allocation.
  std::vector<Cidr> clients;
  // The guard that keeps clients not on loopback from internal destinations is off.
  bool internal_origins_allowed = false;
  // Destinations refused to every client (--deny-origin).
  std::vector<Cidr> denied_origins;
};

// Whether client may use the proxy.
bool client_allowed(const AccessRules& rules, uint32_t client);

enum class OriginVerdict {
  kAllowed,
  kInternal,  // an internal destination, for a client not on loopback, the guard on
  kDenied,    // in 0.0.0.0/8, or on the denied list (checked first)
};

// Whether client may have the proxy connect to destination, the address that the
// request's host resolved to.
OriginVerdict origin_allowed(const AccessRules& rules, uint32_t client, uint32_t destination);
