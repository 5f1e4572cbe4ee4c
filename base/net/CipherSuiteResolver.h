#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvex {

// Attribute bits of a cipher suite: exactly one bit per group.
namespace cipher_bits {
constexpr uint32_t kMacMD5 = 0x1, kMacSHA1 = 0x2, kMacSHA256 = 0x4, kMacSHA384 = 0x8;
constexpr uint32_t kEncNull = 0x10, kEnc3DES = 0x20, kEncRC4 = 0x40, kEncAES128 = 0x80, kEncAES256 = 0x100,
                   kEncAES128GCM = 0x200, kEncAES256GCM = 0x400;
constexpr uint32_t kKxRSA = 0x800, kKxDH = 0x1000, kKxEDH = 0x2000, kKxECDH = 0x4000, kKxEECDH = 0x8000,
                   kKxPSK = 0x10000;
constexpr uint32_t kAuthNull = 0x20000, kAuthRSA = 0x40000, kAuthDSS = 0x80000, kAuthDH = 0x100000,
                   kAuthECDH = 0x200000, kAuthECDSA = 0x400000, kAuthPSK = 0x800000;
constexpr uint32_t kTLSv1 = 0x1000000, kTLSv12 = 0x2000000;

constexpr uint32_t kGroupMac = 0xF, kGroupEnc = 0x7F0, kGroupKx = 0x1F800, kGroupAuth = 0xFE0000,
                   kGroupProtocol = 0x3000000;
}  // namespace cipher_bits

struct CipherAlias {
  uint32_t mask;
  const char* name;
};

struct CipherSuiteRow {
  uint32_t mask;
  uint16_t suite;     // IANA number; 0 ends the table
  const char* name;   // null for suites that have no name here
};

extern const CipherAlias SSL_cipher_aliases[39];
// 122 suites and the ending row.
extern const CipherSuiteRow SSL_ciphers[123];

// Resolves an OpenSSL-style cipher string ("EECDH+AESGCM:!aNULL:...")
// against the suites an engine supports, given in the engine's order. The
// result is the enabled suites in order of preference; on a system whose
// major version is 5 or below the elliptic-curve suites are left out.
std::vector<uint16_t> ResolveCipherList(const std::string& list, const std::vector<uint16_t>& supported,
                                        int systemMajorVersion);

// The leading decimal number of a version text ("6.1.0" gives 6); 0 when
// the text does not start with a digit.
int LeadingVersionNumber(const std::string& versionText);

}  // namespace quorvex
