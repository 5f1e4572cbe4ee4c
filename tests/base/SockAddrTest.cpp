/*
 * Checks how SockAddr builds, parses, prints and compares IPv4 and IPv6 addresses. The parsing
 * cases sit in one table: a case may parse a first text to give the address a previous state, then
 * parses the text under test and compares family, printed form and port. This shows both what a
 * text sets and what it leaves alone when it is ignored.
 */
#include "base/net/SockAddr.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <ostream>

namespace quorvex {
namespace {

TEST(SockAddrTest, IPv4ConstructorRoundTrips) {
  // The address is a number with the first octet on top: 0x7F, 0, 0, 1 is 127.0.0.1.
  SockAddr addr(0x7F000001ul, 8080);
  EXPECT_EQ(AF_INET, addr.GetFamily());
  // Checks the bare number too, since the table below writes families as numbers.
  EXPECT_EQ(2, addr.GetFamily());
  // The size of sockaddr_in.
  EXPECT_EQ(16u, addr.GetLength());
  EXPECT_EQ("127.0.0.1:8080", addr.ToString());
  EXPECT_EQ("127.0.0.1", addr.IPAddrString());
  EXPECT_EQ(0x7F000001ul, addr.IPAddr());
  EXPECT_EQ(8080, addr.Port());
}

TEST(SockAddrTest, NumericHostConstructor) {
  SockAddr addr(std::string("10.1.2.3"), 443);
  EXPECT_EQ("10.1.2.3:443", addr.ToString());
  // Without a host the address stays empty, even though a port is given.
  EXPECT_TRUE(SockAddr(std::string(), 80).IsEmpty());
}

// One row of the parsing table; port repeats the number in expected because Port() is checked
// separately from the text.
struct FromStringCase {
  const char* name;
  const char* start;  // parsed first (nullptr: an empty address)
  const char* text;
  int family;
  const char* expected;  // ToString afterwards
  unsigned short port;
};

// googletest finds this by argument-dependent lookup and shows the case name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const FromStringCase& c, std::ostream* os) { *os << c.name; }

class SockAddrFromStringTest : public ::testing::TestWithParam<FromStringCase> {};

TEST_P(SockAddrFromStringTest, Parses) {
  const FromStringCase& c = GetParam();
  SockAddr addr;
  // Gives the address a port and host that the second text may keep, replace or fail to touch.
  if (c.start) addr.FromString(c.start);
  addr.FromString(c.text);
  EXPECT_EQ(c.family, addr.GetFamily());
  EXPECT_EQ(c.expected, addr.ToString());
  // A port keeps its low 16 bits: 70000 - 65536 = 4464, and -1 becomes 65535.
  EXPECT_EQ(c.port, addr.Port());
}

// Linux family numbers: AF_INET is 2, AF_INET6 is 10.
INSTANTIATE_TEST_SUITE_P(
    Cases, SockAddrFromStringTest,
    ::testing::Values(
        FromStringCase{"Ipv6WithPort", nullptr, "[::1]:443", 10, "[::1]:443", 443},
        FromStringCase{"Ipv6KeepsPreviousPort", "10.0.0.1:8080", "[::1]", 10, "[::1]:8080", 8080},
        FromStringCase{"Ipv6WithoutCloseIsIgnored", "10.0.0.1:80", "[::1", 2, "10.0.0.1:80", 80},
        FromStringCase{"Ipv6EmptyHostIsIgnored", "10.0.0.1:80", "[]:90", 2, "10.0.0.1:80", 80},
        FromStringCase{"Ipv6BadTextGivesAnyAddress", nullptr, "[zz]:80", 10, "[::]:80", 80},
        FromStringCase{"BareIpv4OnEmptyGivesPortZero", nullptr, "10.0.0.1", 2, "10.0.0.1:0", 0},
        FromStringCase{"BareIpv4KeepsPort", "10.0.0.1:81", "10.0.0.2", 2, "10.0.0.2:81", 81},
        FromStringCase{"PortModulo65536", nullptr, "10.0.0.1:70000", 2, "10.0.0.1:4464", 4464},
        FromStringCase{"PortWithoutDigitsIsZero", nullptr, "10.0.0.1:http", 2, "10.0.0.1:0", 0},
        FromStringCase{"PortLeadingDigits", nullptr, "10.0.0.1:99x", 2, "10.0.0.1:99", 99},
        FromStringCase{"NegativePortWraps", nullptr, "10.0.0.1:-1", 2, "10.0.0.1:65535", 65535},
        FromStringCase{"EmptyTextChangesNothing", "10.0.0.1:80", "", 2, "10.0.0.1:80", 80},
        FromStringCase{"EmptyHostChangesNothing", "10.0.0.1:80", ":90", 2, "10.0.0.1:80", 80},
        FromStringCase{"UnbracketedIpv6ChangesNothing", "10.0.0.1:80", "::1", 2, "10.0.0.1:80",
                       80}),
    [](const ::testing::TestParamInfo<FromStringCase>& info) { return info.param.name; });

TEST(SockAddrTest, EmptyAddress) {
  SockAddr addr;
  EXPECT_TRUE(addr.IsEmpty());
  EXPECT_EQ(0u, addr.GetLength());
  EXPECT_EQ("", addr.ToString());
  EXPECT_EQ("", addr.IPAddrString());
  EXPECT_EQ(0, addr.Port());
  EXPECT_EQ(0ul, addr.IPAddr());
  // An empty address has no family and so no place for a port: the call changes nothing.
  addr.SetPort(80);
  EXPECT_TRUE(addr.IsEmpty());
  EXPECT_EQ(0, addr.Port());
  // The comparison looks at raw bytes, so two fresh addresses must start with identical buffers.
  EXPECT_FALSE(addr != SockAddr());
}

TEST(SockAddrTest, Ipv6Fields) {
  SockAddr addr;
  addr.FromString("[2001:db8::5]:53");
  // The size of sockaddr_in6.
  EXPECT_EQ(28u, addr.GetLength());
  EXPECT_EQ("2001:db8::5", addr.IPAddrString());
  // The numeric form exists for IPv4 alone; an IPv6 address gives 0.
  EXPECT_EQ(0ul, addr.IPAddr());
  addr.SetPort(5353);
  EXPECT_EQ("[2001:db8::5]:5353", addr.ToString());
}

TEST(SockAddrTest, UnknownFamilyPrintsTheFamilyByte) {
  SockAddr addr;
  // The family is written straight into the buffer, which makes the address non-empty but neither
  // IPv4 nor IPv6. The byte is printed as a character.
  addr.GetMutableSockAddr()->sa_family = 'x';
  EXPECT_EQ("(unknown addr family:x)", addr.ToString());
  EXPECT_EQ("", addr.IPAddrString());
  EXPECT_EQ(0, addr.Port());
}

TEST(SockAddrTest, ComparesRawBytes) {
  SockAddr a(0x0A000001ul, 80);
  SockAddr b(0x0A000001ul, 80);
  EXPECT_FALSE(a != b);
  b.SetPort(81);
  EXPECT_TRUE(a != b);
  // Clear only marks the address empty; the rest of the buffer still differs
  // from a fresh empty address.
  a.Clear();
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_TRUE(a != SockAddr());
  // Copying takes over the bytes that the comparison looks at.
  SockAddr copy(b);
  EXPECT_FALSE(copy != b);
}

}  // namespace
}  // namespace quorvex
