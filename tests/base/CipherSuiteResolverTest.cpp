#include "base/net/CipherSuiteResolver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace quorvex {
namespace {

// An engine's supported suites, in the engine's order: a mix of strong,
// RC4, anonymous, no-encryption, PSK and elliptic-curve suites, plus one
// suite the tables do not know.
const std::vector<uint16_t> kSupported = {
    0xC02F,  // ECDHE-RSA-AES128-GCM-SHA256
    0x009C,  // AES128-GCM-SHA256
    0x0005,  // RC4-SHA
    0xC011,  // ECDHE-RSA-RC4-SHA
    0x002F,  // AES128-SHA
    0x0034,  // ADH-AES128-SHA
    0x0002,  // NULL-SHA
    0x0035,  // AES256-SHA
    0x008C,  // PSK-AES128-CBC-SHA
    0xC013,  // ECDHE-RSA-AES128-SHA
    0x009E,  // DHE-RSA-AES128-GCM-SHA256
    0x1301,  // not in the tables
};

struct ResolveCase {
  const char* list;
  int systemVersion;
  std::vector<uint16_t> expected;
};

class CipherListTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(CipherListTest, ResolvesAgainstSupportedSuites) {
  const ResolveCase& c = GetParam();
  EXPECT_EQ(ResolveCipherList(c.list, kSupported, c.systemVersion), c.expected) << "list: " << c.list;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CipherListTest,
    ::testing::Values(
        // Every suite with a cipher and an authentication, less RC4.
        ResolveCase{"DEFAULT:!RC4", 6, {0xC02F, 0x009C, 0x002F, 0x0035, 0x008C, 0xC013, 0x009E}},
        // DEFAULT glued to the next token reads it as a token of its own.
        ResolveCase{"DEFAULT!RC4", 6, {0xC02F, 0x009C, 0x002F, 0x0035, 0x008C, 0xC013, 0x009E}},
        // The same set with the RC4 suites first, in the engine's order.
        ResolveCase{"RC4:DEFAULT", 6, {0x0005, 0xC011, 0xC02F, 0x009C, 0x002F, 0x0035, 0x008C, 0xC013, 0x009E}},
        // Two aliases that exclude each other in one group select nothing.
        ResolveCase{"AES128+AES256", 6, {}},
        // Aliases of one group are joined: every AES suite, CBC and GCM.
        ResolveCase{"AES+AESGCM", 6, {0xC02F, 0x009C, 0x002F, 0x0034, 0x0035, 0x008C, 0xC013, 0x009E}},
        // Move-to-end walks the table order (0xC011 stands before 0x0005).
        ResolveCase{"RC4:+RC4", 6, {0xC011, 0x0005}},
        ResolveCase{"RC4:AES128-SHA:+RC4", 6, {0x002F, 0xC011, 0x0005}},
        // Killed suites never come back; removed ones may.
        ResolveCase{"!RC4:RC4", 6, {}},
        ResolveCase{"ALL:!AES128-SHA:AES128-SHA", 6,
                    {0xC02F, 0x009C, 0x0005, 0xC011, 0x0034, 0x0035, 0x008C, 0xC013, 0x009E}},
        ResolveCase{"ALL:-AES128-SHA:AES128-SHA", 6,
                    {0xC02F, 0x009C, 0x0005, 0xC011, 0x0034, 0x0035, 0x008C, 0xC013, 0x009E, 0x002F}},
        // '@' tokens change nothing.
        ResolveCase{"@STRENGTH", 6, {}},
        ResolveCase{"AES256-SHA:AES128-SHA:@STRENGTH", 6, {0x0035, 0x002F}},
        // Suite names enable in token order; any separator works.
        ResolveCase{"AES128-SHA,AES256-SHA AES128-GCM-SHA256", 6, {0x002F, 0x0035, 0x009C}},
        // Names that are no alias are skipped.
        ResolveCase{"!EXPORT:!DES:!PSK:!SSLv2:AES128-SHA", 6, {0x002F}},
        ResolveCase{"EXPORT", 6, {}},
        // Aliases across groups intersect.
        ResolveCase{"EECDH+AESGCM", 6, {0xC02F}},
        ResolveCase{"kRSA+AES", 6, {0x009C, 0x002F, 0x0035}},
        ResolveCase{"TLSv1.2", 6, {0xC02F, 0x009C, 0x009E}},
        ResolveCase{"ECDH", 6, {0xC02F, 0xC011, 0xC013}},
        ResolveCase{"aNULL", 6, {0x0034}},
        ResolveCase{"eNULL", 6, {0x0002}},
        // Systems of major version 5 and below get no elliptic-curve suites.
        ResolveCase{"ECDHE-RSA-AES128-GCM-SHA256:AES128-SHA:ECDHE-RSA-AES128-SHA", 5, {0x002F}},
        ResolveCase{"ECDHE-RSA-AES128-GCM-SHA256:AES128-SHA:ECDHE-RSA-AES128-SHA", 6, {0xC02F, 0x002F, 0xC013}},
        ResolveCase{"", 6, {}}));

TEST(CipherSuiteResolverTest, DefaultListOrder) {
  // EECDH+AESGCM, EDH+AESGCM, EECDH+AES, EECDH+RC4, RC4, AESGCM, AES; then
  // anonymous and no-encryption suites go; "!PSK" names no alias.
  const char* kDefault =
      "EECDH+AESGCM:EDH+AESGCM:EECDH+AES:EDH+AES:EECDH+RC4:EDH+RC4:RC4:AESGCM:AES:!aNULL:!eNULL:!EXPORT:!DES:!3DES:"
      "!MD5:!PSK:!kECDH";
  const std::vector<uint16_t> expected = {0xC02F, 0x009E, 0xC013, 0xC011, 0x0005, 0x009C, 0x002F, 0x0035, 0x008C};
  EXPECT_EQ(ResolveCipherList(kDefault, kSupported, 6), expected);
}

TEST(CipherSuiteResolverTest, NothingSupportedGivesNothing) {
  EXPECT_TRUE(ResolveCipherList("ALL", {}, 6).empty());
}

TEST(CipherSuiteResolverTest, TablesHaveTheirShape) {
  int rows = 0;
  int named = 0;
  std::set<uint16_t> suites;
  for (const CipherSuiteRow* row = SSL_ciphers; row->suite != 0; ++row) {
    ++rows;
    if (row->name) ++named;
    EXPECT_TRUE(suites.insert(row->suite).second) << std::hex << row->suite;
    // Exactly one bit in each group.
    for (uint32_t group : {cipher_bits::kGroupMac, cipher_bits::kGroupEnc, cipher_bits::kGroupKx,
                           cipher_bits::kGroupAuth, cipher_bits::kGroupProtocol}) {
      const uint32_t bits = row->mask & group;
      EXPECT_TRUE(bits != 0 && (bits & (bits - 1)) == 0) << std::hex << row->suite;
    }
  }
  EXPECT_EQ(rows, 122);
  EXPECT_EQ(SSL_ciphers[122].suite, 0);
  EXPECT_EQ(named, 86);
  EXPECT_EQ(std::size(SSL_cipher_aliases), 39u);
}

TEST(CipherSuiteResolverTest, TellingRows) {
  struct {
    uint16_t suite;
    uint32_t mask;
  } const kRows[] = {
      {0x002F, 0x01040882},
      {0x009C, 0x02040A04},
      {0x00AA, 0x02802204},
      {0x0034, 0x01022082},
  };
  for (const auto& expected : kRows) {
    const CipherSuiteRow* found = nullptr;
    for (const CipherSuiteRow* row = SSL_ciphers; row->suite != 0; ++row) {
      if (row->suite == expected.suite) found = row;
    }
    ASSERT_NE(found, nullptr) << std::hex << expected.suite;
    EXPECT_EQ(found->mask, expected.mask) << std::hex << expected.suite;
  }
}

TEST(CipherSuiteResolverTest, LeadingVersionNumber) {
  EXPECT_EQ(LeadingVersionNumber("5.1"), 5);
  EXPECT_EQ(LeadingVersionNumber("6.18.44-fc"), 6);
  EXPECT_EQ(LeadingVersionNumber("12"), 12);
  EXPECT_EQ(LeadingVersionNumber(""), 0);
  EXPECT_EQ(LeadingVersionNumber("x5"), 0);
}

}  // namespace
}  // namespace quorvex
