// Who may use the proxy and where it may connect: networks as text, clients, and
// destinations. No test sends traffic anywhere: these are functions of addresses.
#include "access.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Feeds tables of addresses to the CIDR parser and formatter, the client check and the origin
// check, and compares the verdicts, mostly at the first and last address of a range and just
// outside it. Ip builds addresses as numbers with the first part in the top byte, and Net turns
// text into the networks that fill AccessRules. The origin tests also fix which refusal wins: a
// denied destination is reported as denied before the internal guard is considered. Tests share no
// state, since rules and results are local to each one.
constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

// A parse failure is recorded without ending the test, because the fatal ASSERT macros cannot be
// used in a function that returns a value.
Cidr Net(const std::string& text) {
  Cidr cidr{};
  EXPECT_TRUE(parse_cidr(text, &cidr)) << text;
  return cidr;
}

TEST(ParseCidr, ReadsDottedQuadsWithAnOptionalPrefix) {
  struct Case {
    std::string text;
    uint32_t network;
    uint32_t mask;
  } cases[] = {
      {"10.0.0.0/8", Ip(10, 0, 0, 0), 0xff000000},
      {"172.16.0.0/12", Ip(172, 16, 0, 0), 0xfff00000},
      {"100.64.0.0/10", Ip(100, 64, 0, 0), 0xffc00000},
      {"0.0.0.0/0", 0, 0},
      {"255.255.255.255/32", 0xffffffff, 0xffffffff},
      {"127.0.0.1", Ip(127, 0, 0, 1), 0xffffffff},  // no prefix: one address
      {"192.168.1.128/25", Ip(192, 168, 1, 128), 0xffffff80},
      {"0.0.0.0/32", 0, 0xffffffff},
  };
  for (const Case& c : cases) {
    Cidr cidr{1, 1};
    // Starts as an error so that the check for kNone proves that success stores it too.
    CidrError error = CidrError::kSyntax;
    ASSERT_TRUE(parse_cidr(c.text, &cidr, &error)) << c.text;
    EXPECT_EQ(error, CidrError::kNone);
    EXPECT_EQ(cidr.network, c.network) << c.text;
    EXPECT_EQ(cidr.mask, c.mask) << c.text;
    char text[kCidrTextSize];
    const std::string expected = c.text.find('/') == std::string::npos ? c.text + "/32" : c.text;
    EXPECT_EQ(format_cidr(cidr, text), static_cast<int>(expected.size()));
    EXPECT_EQ(text, expected);
  }
}

TEST(ParseCidr, RefusesAnythingButStrictDottedQuads) {
  const char* cases[] = {
      "",           "10.0.0.300/8", "256.0.0.0",   "10.0.0",       "10.0.0.0.0",  "10..0.0",
      "10.0.0.0/",  "10.0.0.0/33",  "10.0.0.0/-1", "10.0.0.0/+8",  "+10.0.0.0",   "-10.0.0.0",
      "0x7f.0.0.1", "0x7f000001",   "2130706433",  "127.1",        "010.0.0.0/8", "10.0.0.0/08",
      " 10.0.0.0",  "10.0.0.0 ",    "10.0.0.0/8 ", "10.0.0.0/8/8", "1000.0.0.0",  "10.0.0.0/100",
      "a.b.c.d",    "10.0.0.0\n",   "10.0.0.0/8x", "::1",          "10,0,0,0",
  };
  for (const char* text : cases) {
    Cidr cidr{};
    CidrError error = CidrError::kNone;
    EXPECT_FALSE(parse_cidr(text, &cidr, &error)) << '"' << text << '"';
    EXPECT_EQ(error, CidrError::kSyntax) << '"' << text << '"';
  }
  Cidr cidr{};
  // The length is explicit, 8 characters, the zero byte and 2 more, because a view made from the
  // bare literal would end at the zero and hold a valid address.
  EXPECT_FALSE(parse_cidr(std::string_view("10.0.0.0\0/8", 11), &cidr)) << "a zero byte";
}

TEST(ParseCidr, RefusesHostBitsBeyondThePrefixAndTellsTheNetwork) {
  struct Case {
    std::string text;
    std::string network;
  } cases[] = {
      {"192.168.1.5/16", "192.168.0.0/16"},
      {"10.0.0.1/8", "10.0.0.0/8"},
      {"127.0.0.1/0", "0.0.0.0/0"},
      {"172.31.0.0/12", "172.16.0.0/12"},
  };
  for (const Case& c : cases) {
    Cidr cidr{};
    CidrError error = CidrError::kNone;
    EXPECT_FALSE(parse_cidr(c.text, &cidr, &error)) << c.text;
    EXPECT_EQ(error, CidrError::kHostBits) << c.text;
    char text[kCidrTextSize];
    (void)format_cidr(cidr, text);
    EXPECT_EQ(text, c.network);
  }
}

TEST(ClientAllowed, ByDefaultLoopbackAndThePrivateRanges) {
  const AccessRules rules;
  struct Case {
    uint32_t client;
    bool allowed;
  } cases[] = {
      {Ip(127, 0, 0, 1), true},
      {Ip(127, 255, 255, 255), true},
      {Ip(128, 0, 0, 0), false},
      {Ip(126, 255, 255, 255), false},
      {Ip(10, 0, 0, 0), true},
      {Ip(10, 255, 255, 255), true},
      {Ip(11, 0, 0, 0), false},
      {Ip(9, 255, 255, 255), false},
      {Ip(172, 16, 0, 0), true},
      {Ip(172, 31, 255, 255), true},
      {Ip(172, 15, 255, 255), false},
      {Ip(172, 32, 0, 0), false},
      {Ip(192, 168, 0, 0), true},
      {Ip(192, 168, 255, 255), true},
      {Ip(192, 167, 255, 255), false},
      {Ip(192, 169, 0, 0), false},
      {Ip(100, 64, 0, 0), true},
      {Ip(100, 127, 255, 255), true},
      {Ip(100, 63, 255, 255), false},
      {Ip(100, 128, 0, 0), false},
      {Ip(169, 254, 0, 0), true},
      {Ip(169, 254, 255, 255), true},
      {Ip(169, 253, 255, 255), false},
      {Ip(169, 255, 0, 0), false},
      {Ip(8, 8, 8, 8), false},
      {Ip(0, 0, 0, 0), false},
      {0xffffffff, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client_allowed(rules, c.client), c.allowed) << std::hex << c.client;
  }
}

TEST(ClientAllowed, AGivenListReplacesTheDefault) {
  AccessRules rules;
  rules.clients = {Net("203.0.113.0/24"), Net("127.0.0.1")};
  EXPECT_TRUE(client_allowed(rules, Ip(203, 0, 113, 0)));
  EXPECT_TRUE(client_allowed(rules, Ip(203, 0, 113, 255)));
  EXPECT_FALSE(client_allowed(rules, Ip(203, 0, 114, 0)));
  EXPECT_TRUE(client_allowed(rules, Ip(127, 0, 0, 1)));
  EXPECT_FALSE(client_allowed(rules, Ip(127, 0, 0, 2))) << "a /32 is one address";
  EXPECT_FALSE(client_allowed(rules, Ip(10, 0, 0, 1))) << "the default is gone";

  // A zero mask leaves no bits to compare, so the lowest and highest addresses match as well.
  rules.clients = {Net("0.0.0.0/0")};
  for (uint32_t client : {0u, Ip(8, 8, 8, 8), Ip(127, 0, 0, 1), 0xffffffffu}) {
    EXPECT_TRUE(client_allowed(rules, client)) << std::hex << client;
  }
}

TEST(OriginAllowed, InternalDestinationsOnlyForLoopbackClientsWhileTheGuardIsOn) {
  const uint32_t local = Ip(127, 0, 0, 77);
  const uint32_t remote = Ip(10, 1, 2, 3);
  struct Case {
    uint32_t client;
    uint32_t destination;
    OriginVerdict verdict;
  } cases[] = {
      {local, Ip(127, 0, 0, 1), OriginVerdict::kAllowed},
      {local, Ip(169, 254, 169, 254), OriginVerdict::kAllowed},
      {local, Ip(93, 184, 216, 34), OriginVerdict::kAllowed},
      {remote, Ip(127, 0, 0, 1), OriginVerdict::kInternal},
      {remote, Ip(127, 255, 255, 255), OriginVerdict::kInternal},
      {remote, Ip(128, 0, 0, 0), OriginVerdict::kAllowed},
      {remote, Ip(126, 255, 255, 255), OriginVerdict::kAllowed},
      {remote, Ip(169, 254, 169, 254), OriginVerdict::kInternal},
      {remote, Ip(169, 254, 0, 0), OriginVerdict::kInternal},
      {remote, Ip(169, 254, 255, 255), OriginVerdict::kInternal},
      {remote, Ip(169, 253, 255, 255), OriginVerdict::kAllowed},
      {remote, Ip(169, 255, 0, 0), OriginVerdict::kAllowed},
      {remote, Ip(1, 0, 0, 0), OriginVerdict::kAllowed},
      {remote, Ip(10, 1, 2, 4), OriginVerdict::kAllowed},  // private is not internal
      {remote, Ip(192, 168, 0, 1), OriginVerdict::kAllowed},
      {Ip(128, 0, 0, 1), Ip(127, 0, 0, 1), OriginVerdict::kInternal},
      {Ip(126, 255, 255, 255), Ip(127, 0, 0, 1), OriginVerdict::kInternal},
      {Ip(169, 254, 1, 1), Ip(169, 254, 169, 254), OriginVerdict::kInternal},
  };
  // Default rules leave the guard on, which the first pass relies on.
  AccessRules rules;
  for (const Case& c : cases) {
    EXPECT_EQ(origin_allowed(rules, c.client, c.destination), c.verdict)
        << std::hex << c.client << " to " << c.destination;
  }
  rules.internal_origins_allowed = true;
  for (const Case& c : cases) {
    EXPECT_EQ(origin_allowed(rules, c.client, c.destination), OriginVerdict::kAllowed)
        << std::hex << c.client << " to " << c.destination << ", the guard off";
  }
}

TEST(OriginAllowed, TheDeniedListHoldsForEveryClientLocalOnesIncluded) {
  AccessRules rules;
  rules.denied_origins = {Net("127.0.0.2"), Net("192.0.2.0/24")};
  // With the guard off, a refusal below can come only from the denied list.
  rules.internal_origins_allowed = true;
  const uint32_t local = Ip(127, 0, 0, 1);
  const uint32_t remote = Ip(10, 0, 0, 9);
  for (uint32_t client : {local, remote}) {
    EXPECT_EQ(origin_allowed(rules, client, Ip(127, 0, 0, 2)), OriginVerdict::kDenied);
    EXPECT_EQ(origin_allowed(rules, client, Ip(192, 0, 2, 0)), OriginVerdict::kDenied);
    EXPECT_EQ(origin_allowed(rules, client, Ip(192, 0, 2, 255)), OriginVerdict::kDenied);
    EXPECT_EQ(origin_allowed(rules, client, Ip(192, 0, 3, 0)), OriginVerdict::kAllowed);
    EXPECT_EQ(origin_allowed(rules, client, Ip(127, 0, 0, 3)), OriginVerdict::kAllowed);
  }
  rules.internal_origins_allowed = false;
  EXPECT_EQ(origin_allowed(rules, remote, Ip(127, 0, 0, 2)), OriginVerdict::kDenied)
      << "the denied list is told before the guard";
  EXPECT_EQ(origin_allowed(rules, remote, Ip(127, 0, 0, 3)), OriginVerdict::kInternal);
  EXPECT_EQ(origin_allowed(rules, local, Ip(127, 0, 0, 3)), OriginVerdict::kAllowed);
}

// 0.0.0.0/8 connects to the machine itself: it is refused to every client whatever
// the options, so that neither the guard's lifting nor a denied 127.0.0.0/8 lets a
// client reach the machine's own services through it.
TEST(OriginAllowed, ThisNetworkIsNoOriginForAnyClient) {
  AccessRules plain;
  AccessRules open;
  open.internal_origins_allowed = true;
  AccessRules guarded;
  guarded.denied_origins = {Net("127.0.0.0/8")};
  for (const AccessRules* rules : {&plain, &open, &guarded}) {
    for (uint32_t client : {Ip(127, 0, 0, 1), Ip(10, 1, 0, 1), Ip(8, 8, 8, 8)}) {
      for (uint32_t destination : {Ip(0, 0, 0, 0), Ip(0, 0, 0, 1), Ip(0, 255, 255, 255)}) {
        EXPECT_EQ(origin_allowed(*rules, client, destination), OriginVerdict::kDenied)
            << std::hex << client << " to " << destination;
      }
      EXPECT_EQ(origin_allowed(*rules, client, Ip(1, 0, 0, 0)), OriginVerdict::kAllowed);
    }
  }
}

}  // namespace
