// access.cpp - who may use the proxy, and where it may connect.
#include "access.h"

#include <cstdio>
#include <iterator>

namespace {

constexpr uint32_t address_of(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

// Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. A prefix of 12
// shifts by 20 and gives 0xfff00000.
constexpr uint32_t mask_of(int prefix) { return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix); }

constexpr Cidr cidr_of(uint32_t network, int prefix) { return Cidr{network, mask_of(prefix)}; }

constexpr Cidr kLoopback = cidr_of(address_of(127, 0, 0, 0), 8);

// Reads a decimal number of one to max_digits digits, without a sign or a leading
// zero, from the front of *text, and drops it from there. Gives -1 when there is none.
int take_number(std::string_view* text, size_t max_digits) {
  size_t digits = 0;
  int value = 0;
  while (digits < text->size() && (*text)[digits] >= '0' && (*text)[digits] <= '9') {
    // Stopping at the digit limit also bounds the value (999 for three digits), so the int cannot
    // overflow.
    if (digits == max_digits) return -1;
    value = value * 10 + ((*text)[digits] - '0');
    ++digits;
  }
  // A lone "0" passes but "010" does not. *text is shortened only on success, so a failed read
  // leaves it as it was.
  if (digits == 0 || (digits > 1 && (*text)[0] == '0')) return -1;
  text->remove_prefix(digits);
  return value;
}

bool in_any(const Cidr* list, size_t count, uint32_t address) {
  for (size_t i = 0; i < count; ++i) {
    if (cidr_contains(list[i], address)) return true;
  }
  return false;
}

bool in_any(const std::vector<Cidr>& list, uint32_t address) {
  return in_any(list.data(), list.size(), address);
}

}  // namespace

const Cidr kDefaultClients[6] = {
    kLoopback,
    cidr_of(address_of(10, 0, 0, 0), 8),
    cidr_of(address_of(172, 16, 0, 0), 12),
    cidr_of(address_of(192, 168, 0, 0), 16),
    cidr_of(address_of(100, 64, 0, 0), 10),
    cidr_of(address_of(169, 254, 0, 0), 16),
};

const Cidr kInternalDestinations[2] = {
    kLoopback,
    cidr_of(address_of(169, 254, 0, 0), 16),
};

const Cidr kNowhere = cidr_of(address_of(0, 0, 0, 0), 8);

bool parse_cidr(std::string_view text, Cidr* cidr, CidrError* error) {
  CidrError ignored;
  if (error == nullptr) error = &ignored;
  *error = CidrError::kSyntax;
  uint32_t address = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (text.empty() || text[0] != '.') return false;
      text.remove_prefix(1);
    }
    const int value = take_number(&text, 3);
    if (value < 0 || value > 255) return false;
    address = address << 8 | static_cast<uint32_t>(value);
  }
  int prefix = 32;
  if (!text.empty()) {
    if (text[0] != '/') return false;
    text.remove_prefix(1);
    prefix = take_number(&text, 2);
    if (prefix < 0 || prefix > 32 || !text.empty()) return false;
  }
  *cidr = cidr_of(address & mask_of(prefix), prefix);
  if (cidr->network != address) {
    *error = CidrError::kHostBits;
    return false;
  }
  *error = CidrError::kNone;
  return true;
}

int format_cidr(Cidr cidr, char* out) {
  int prefix = 0;
  while (prefix < 32 && (cidr.mask & (uint32_t{1} << (31 - prefix))) != 0) ++prefix;
  const uint32_t a = cidr.network;
  return std::snprintf(out, kCidrTextSize, "%u.%u.%u.%u/%d", a >> 24, a >> 16 & 0xff, a >> 8 & 0xff,
                       a & 0xff, prefix);
}

bool client_allowed(const AccessRules& rules, uint32_t client) {
  // A given list replaces the defaults rather than adding to them, so even loopback clients are
  // refused unless it covers them.
  if (rules.clients.empty()) {
    return in_any(kDefaultClients, std::size(kDefaultClients), client);
  }
  return in_any(rules.clients, client);
}

OriginVerdict origin_allowed(const AccessRules& rules, uint32_t client, uint32_t destination) {
  if (cidr_contains(kNowhere, destination) || in_any(rules.denied_origins, destination)) {
    return OriginVerdict::kDenied;
  }
  if (!rules.internal_origins_allowed && !cidr_contains(kLoopback, client) &&
      in_any(kInternalDestinations, std::size(kInternalDestinations), destination)) {
    return OriginVerdict::kInternal;
  }
  return OriginVerdict::kAllowed;
}
