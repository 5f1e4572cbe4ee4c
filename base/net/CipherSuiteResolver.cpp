/*
 * Turns an OpenSSL-style cipher list string into an ordered vector of suite numbers, limited to
 * those the caller says are supported. ResolveCipherList puts the supported suites in a working
 * list, all disabled, then cuts the text into tokens for ApplyToken. That finds suites by exact
 * name in SSL_ciphers or by alias mask, and ManipulateCipherList enables, disables, erases or
 * moves each one. Enabled entries are gathered at the front after each applied token, so list
 * order is preference order. LeadingVersionNumber separately reads the number that starts a
 * version string.
 */
#include "base/net/CipherSuiteResolver.h"

#include <algorithm>
#include <cctype>

namespace quorvex {

using namespace cipher_bits;

namespace {

// A suite's mask from its parts; the protocol bit follows from them: TLS 1.2
// for a SHA-256 or SHA-384 MAC or a GCM cipher, TLS 1.0 otherwise.
constexpr uint32_t Suite(uint32_t kx, uint32_t auth, uint32_t enc, uint32_t mac) {
  // For the rows in SSL_ciphers the MAC test alone decides, because each GCM row there also
  // carries SHA-256 or SHA-384. AES128-SHA has neither, so it gets kTLSv1.
  const bool tls12 = (mac & (kMacSHA256 | kMacSHA384)) || (enc & (kEncAES128GCM | kEncAES256GCM));
  return kx | auth | enc | mac | (tls12 ? kTLSv12 : kTLSv1);
}

// A token's first character picks the operation: '!' is kKill, '-' is kRemove, '+' is kMoveToEnd,
// and anything else is kAdd. kRemove leaves the entry in the list so a later token can enable it
// again; kKill does not.
enum class CipherOp { kAdd, kRemove, kKill, kMoveToEnd };

// One supported suite in the working list. Its position is its rank, and disabled entries stay in
// the list so that later tokens can still find them.
struct Entry {
  uint16_t suite;
  bool enabled;
};

// Runs of these characters count as one break. Other whitespace, such as a tab, is not a separator
// and stays inside the token.
bool IsSeparator(char c) { return c == ':' || c == ',' || c == ' '; }

// Applies one operation to the working-list entry of suite, when the engine
// supports it (killed suites are gone from the list for good).
void ManipulateCipherList(std::vector<Entry>& list, uint16_t suite, CipherOp op) {
  // Only the first match is touched, so the supported suites need to be distinct for a kill to
  // remove a suite entirely.
  auto it = std::find_if(list.begin(), list.end(), [suite](const Entry& e) { return e.suite == suite; });
  if (it == list.end()) return;
  switch (op) {
    case CipherOp::kAdd:
      // Sets the flag without moving the entry. Adding a suite that is already enabled therefore
      // leaves its rank unchanged.
      it->enabled = true;
      break;
    case CipherOp::kRemove:
      it->enabled = false;
      break;
    case CipherOp::kKill:
      list.erase(it);
      break;
    case CipherOp::kMoveToEnd: {
      // Copied first because erase invalidates the iterator. The enabled flag travels with the
      // copy, so '+' reorders suites but never enables one.
      Entry moved = *it;
      list.erase(it);
      list.push_back(moved);
      break;
    }
  }
}

const CipherAlias* FindAlias(const std::string& name) {
  for (const CipherAlias& alias : SSL_cipher_aliases) {
    if (name == alias.name) return &alias;
  }
  return nullptr;
}

// True when row shares a bit with mask in every group where mask has bits.
bool RowMatches(uint32_t row, uint32_t mask) {
  // Groups combine as AND and bits within a group as OR. A group with no bits in mask sets no
  // condition, so a mask of 0 would match every row; ApplyToken returns before that can happen.
  for (uint32_t group : {kGroupMac, kGroupEnc, kGroupKx, kGroupAuth, kGroupProtocol}) {
    if ((mask & group) && !(row & mask & group)) return false;
  }
  return true;
}

// Joins alias masks group by group; 0 when two of them exclude each other
// in some group (the token then selects nothing).
uint32_t CombineAliases(const std::string& text) {
  uint32_t mask = 0;
  size_t start = 0;
  // The bound includes text.size() so that an empty text or a trailing '+' still yields one last
  // empty piece, which matches no alias. Setting start to end + 1 then passes the bound and ends
  // the loop. For "kEDH+aRSA" the pieces are at 0 to 4 and 5 to 9, and joining 0x2000 with 0x40000
  // gives 0x42000.
  while (start <= text.size()) {
    size_t end = text.find('+', start);
    if (end == std::string::npos) end = text.size();
    if (const CipherAlias* alias = FindAlias(text.substr(start, end - start))) {
      for (uint32_t group : {kGroupMac, kGroupEnc, kGroupKx, kGroupAuth, kGroupProtocol}) {
        // Checked before the masks are joined, since afterwards the conflict could not be seen:
        // the joined bits of two exclusive aliases would look like a choice between them and match
        // rows of either.
        if ((mask & group) && (alias->mask & group) && !(mask & alias->mask & group)) return 0;
      }
      mask |= alias->mask;
    }
    start = end + 1;
  }
  return mask;
}

// Applies one token to the working list. The token must not be empty, which the caller ensures by
// skipping separators first. A lone operator such as "!" leaves an empty name, which matches
// neither a suite nor an alias and so changes nothing.
void ApplyToken(std::vector<Entry>& list, const std::string& token) {
  CipherOp op = CipherOp::kAdd;
  size_t start = 0;
  switch (token[0]) {
    case '!':
      op = CipherOp::kKill;
      start = 1;
      break;
    case '-':
      op = CipherOp::kRemove;
      start = 1;
      break;
    case '+':
      op = CipherOp::kMoveToEnd;
      start = 1;
      break;
    default:
      break;
  }
  const std::string name = token.substr(start);
  for (const CipherSuiteRow* row = SSL_ciphers; row->suite != 0; ++row) {
    // An exact suite name wins over aliases and affects that one suite. Rows with a null name
    // can't be reached this way, only through an alias mask.
    if (row->name && name == row->name) {
      ManipulateCipherList(list, row->suite, op);
      return;
    }
  }
  const uint32_t mask = CombineAliases(name);
  if (mask == 0) return;
  // Visits suites in table order. For '+' each match goes to the end in turn, so the moved suites
  // finish in table order; an add only sets flags, so newly enabled suites keep the order they had
  // in the working list.
  for (const CipherSuiteRow* row = SSL_ciphers; row->suite != 0; ++row) {
    if (RowMatches(row->mask, mask)) ManipulateCipherList(list, row->suite, op);
  }
}

bool IsEllipticCurveSuite(uint16_t suite) {
  // In SSL_ciphers these two ranges cover exactly the rows whose key exchange is kKxECDH or
  // kKxEECDH. The numbers between them, 0xC01A to 0xC022, are left out. A new elliptic-curve row
  // outside the ranges would escape the version filter in ResolveCipherList.
  return (suite >= 0xC001 && suite <= 0xC019) || (suite >= 0xC023 && suite <= 0xC032);
}

}  // namespace

// Each mask is a union of the bits a row may have. ADH is kEDH with aNULL, 0x2000 | 0x20000 =
// 0x22000, while EDH joins kEDH with the six other authentication bits, 0xFC0000, and so leaves
// anonymous suites out. HIGH is AES plus 3DES, 0x780 | 0x20 = 0x7A0, and ALL adds RC4's 0x40 to
// make 0x7E0, without the 0x10 of eNULL. Names are compared exactly, case included.
const CipherAlias SSL_cipher_aliases[39] = {
    {0x400000, "aECDSA"},  {0x200000, "aECDH"},   {0x20000, "aNULL"},  {0x80000, "aDSS"},
    {0x100000, "aDH"},     {0x40000, "aRSA"},     {0x800000, "aPSK"},  {0x8000, "kEECDH"},
    {0x4000, "kECDH"},     {0x1000, "kDH"},       {0x2000, "kEDH"},    {0x800, "kRSA"},
    {0x10000, "kPSK"},     {0x10, "eNULL"},       {0x40, "RC4"},       {0x20, "3DES"},
    {0x4, "SHA256"},       {0x2, "SHA"},          {0x8, "SHA384"},     {0x1, "MD5"},
    {0x1000000, "TLSv1"},  {0x2000000, "TLSv1.2"}, {0x3000, "DH"},     {0xFCC000, "ECDH"},
    {0xFC2000, "EDH"},     {0xFC8000, "EECDH"},   {0x22000, "ADH"},    {0x28000, "AECDH"},
    {0x10, "NULL"},        {0x280, "AES128"},     {0x500, "AES256"},   {0x600, "AESGCM"},
    {0x780, "AES"},        {0x40, "MEDIUM"},      {0x7A0, "HIGH"},     {0xFC07E0, "DEFAULT"},
    {0x207E0, "COMPLEMENTOFDEFAULT"}, {0x7E0, "ALL"}, {0x10, "COMPLEMENTOFALL"},
};

// Holds 122 suites and a closing row whose suite number 0 stops the loops in ApplyToken; that row
// must stay last. A supported suite with no row here can never be enabled. Row order also matters,
// as it decides the order in which a '+' alias token leaves the suites it moves.
const CipherSuiteRow SSL_ciphers[123] = {
    {Suite(kKxRSA, kAuthRSA, kEncAES128, kMacSHA1), 0x002F, "AES128-SHA"},
    {Suite(kKxDH, kAuthDSS, kEncAES128, kMacSHA1), 0x0030, nullptr},
    {Suite(kKxDH, kAuthRSA, kEncAES128, kMacSHA1), 0x0031, nullptr},
    {Suite(kKxEDH, kAuthDSS, kEncAES128, kMacSHA1), 0x0032, "DHE-DSS-AES128-SHA"},
    {Suite(kKxEDH, kAuthRSA, kEncAES128, kMacSHA1), 0x0033, "DHE-RSA-AES128-SHA"},
    {Suite(kKxEDH, kAuthNull, kEncAES128, kMacSHA1), 0x0034, "ADH-AES128-SHA"},
    {Suite(kKxRSA, kAuthRSA, kEncAES256, kMacSHA1), 0x0035, "AES256-SHA"},
    {Suite(kKxDH, kAuthDSS, kEncAES256, kMacSHA1), 0x0036, nullptr},
    {Suite(kKxDH, kAuthRSA, kEncAES256, kMacSHA1), 0x0037, nullptr},
    {Suite(kKxEDH, kAuthDSS, kEncAES256, kMacSHA1), 0x0038, "DHE-DSS-AES256-SHA"},
    {Suite(kKxEDH, kAuthRSA, kEncAES256, kMacSHA1), 0x0039, "DHE-RSA-AES256-SHA"},
    {Suite(kKxEDH, kAuthNull, kEncAES256, kMacSHA1), 0x003A, "ADH-AES256-SHA"},

    {Suite(kKxECDH, kAuthECDSA, kEncNull, kMacSHA1), 0xC001, "ECDH-ECDSA-NULL-SHA"},
    {Suite(kKxECDH, kAuthECDSA, kEncRC4, kMacSHA1), 0xC002, "ECDH-ECDSA-RC4-SHA"},
    {Suite(kKxECDH, kAuthECDSA, kEnc3DES, kMacSHA1), 0xC003, "ECDH-ECDSA-DES-CBC3-SHA"},
    {Suite(kKxECDH, kAuthECDSA, kEncAES128, kMacSHA1), 0xC004, "ECDH-ECDSA-AES128-SHA"},
    {Suite(kKxECDH, kAuthECDSA, kEncAES256, kMacSHA1), 0xC005, "ECDH-ECDSA-AES256-SHA"},
    {Suite(kKxEECDH, kAuthECDSA, kEncNull, kMacSHA1), 0xC006, "ECDHE-ECDSA-NULL-SHA"},
    {Suite(kKxEECDH, kAuthECDSA, kEncRC4, kMacSHA1), 0xC007, "ECDHE-ECDSA-RC4-SHA"},
    {Suite(kKxEECDH, kAuthECDSA, kEnc3DES, kMacSHA1), 0xC008, "ECDHE-ECDSA-DES-CBC3-SHA"},
    {Suite(kKxEECDH, kAuthECDSA, kEncAES128, kMacSHA1), 0xC009, "ECDHE-ECDSA-AES128-SHA"},
    {Suite(kKxEECDH, kAuthECDSA, kEncAES256, kMacSHA1), 0xC00A, "ECDHE-ECDSA-AES256-SHA"},
    {Suite(kKxECDH, kAuthRSA, kEncNull, kMacSHA1), 0xC00B, "ECDH-RSA-NULL-SHA"},
    {Suite(kKxECDH, kAuthRSA, kEncRC4, kMacSHA1), 0xC00C, "ECDH-RSA-RC4-SHA"},
    {Suite(kKxECDH, kAuthRSA, kEnc3DES, kMacSHA1), 0xC00D, "ECDH-RSA-DES-CBC3-SHA"},
    {Suite(kKxECDH, kAuthRSA, kEncAES128, kMacSHA1), 0xC00E, "ECDH-RSA-AES128-SHA"},
    {Suite(kKxECDH, kAuthRSA, kEncAES256, kMacSHA1), 0xC00F, "ECDH-RSA-AES256-SHA"},
    {Suite(kKxEECDH, kAuthRSA, kEncNull, kMacSHA1), 0xC010, "ECDHE-RSA-NULL-SHA"},
    {Suite(kKxEECDH, kAuthRSA, kEncRC4, kMacSHA1), 0xC011, "ECDHE-RSA-RC4-SHA"},
    {Suite(kKxEECDH, kAuthRSA, kEnc3DES, kMacSHA1), 0xC012, "ECDHE-RSA-DES-CBC3-SHA"},
    {Suite(kKxEECDH, kAuthRSA, kEncAES128, kMacSHA1), 0xC013, "ECDHE-RSA-AES128-SHA"},
    {Suite(kKxEECDH, kAuthRSA, kEncAES256, kMacSHA1), 0xC014, "ECDHE-RSA-AES256-SHA"},
    {Suite(kKxEECDH, kAuthNull, kEncNull, kMacSHA1), 0xC015, "AECDH-NULL-SHA"},
    {Suite(kKxEECDH, kAuthNull, kEncRC4, kMacSHA1), 0xC016, "AECDH-RC4-SHA"},
    {Suite(kKxEECDH, kAuthNull, kEnc3DES, kMacSHA1), 0xC017, "AECDH-DES-CBC3-SHA"},
    {Suite(kKxEECDH, kAuthNull, kEncAES128, kMacSHA1), 0xC018, "AECDH-AES128-SHA"},
    {Suite(kKxEECDH, kAuthNull, kEncAES256, kMacSHA1), 0xC019, "AECDH-AES256-SHA"},

    {Suite(kKxRSA, kAuthRSA, kEncNull, kMacMD5), 0x0001, "NULL-MD5"},
    {Suite(kKxRSA, kAuthRSA, kEncNull, kMacSHA1), 0x0002, "NULL-SHA"},
    {Suite(kKxRSA, kAuthRSA, kEncRC4, kMacMD5), 0x0004, "RC4-MD5"},
    {Suite(kKxRSA, kAuthRSA, kEncRC4, kMacSHA1), 0x0005, "RC4-SHA"},
    {Suite(kKxRSA, kAuthRSA, kEnc3DES, kMacSHA1), 0x000A, "DES-CBC3-SHA"},
    {Suite(kKxRSA, kAuthRSA, kEncNull, kMacSHA256), 0x003B, "NULL-SHA256"},
    {Suite(kKxRSA, kAuthRSA, kEncAES128, kMacSHA256), 0x003C, "AES128-SHA256"},
    {Suite(kKxRSA, kAuthRSA, kEncAES256, kMacSHA256), 0x003D, "AES256-SHA256"},

    {Suite(kKxDH, kAuthDSS, kEnc3DES, kMacSHA1), 0x000D, nullptr},
    {Suite(kKxDH, kAuthRSA, kEnc3DES, kMacSHA1), 0x0010, nullptr},
    {Suite(kKxEDH, kAuthDSS, kEnc3DES, kMacSHA1), 0x0013, "EDH-DSS-DES-CBC3-SHA"},
    {Suite(kKxEDH, kAuthRSA, kEnc3DES, kMacSHA1), 0x0016, "EDH-RSA-DES-CBC3-SHA"},
    {Suite(kKxDH, kAuthDSS, kEncAES128, kMacSHA256), 0x003E, nullptr},
    {Suite(kKxDH, kAuthRSA, kEncAES128, kMacSHA256), 0x003F, nullptr},
    {Suite(kKxEDH, kAuthDSS, kEncAES128, kMacSHA256), 0x0040, "DHE-DSS-AES128-SHA256"},
    {Suite(kKxEDH, kAuthRSA, kEncAES128, kMacSHA256), 0x0067, "DHE-RSA-AES128-SHA256"},
    {Suite(kKxDH, kAuthDSS, kEncAES256, kMacSHA256), 0x0068, nullptr},
    {Suite(kKxDH, kAuthRSA, kEncAES256, kMacSHA256), 0x0069, nullptr},
    {Suite(kKxEDH, kAuthDSS, kEncAES256, kMacSHA256), 0x006A, "DHE-DSS-AES256-SHA256"},
    {Suite(kKxEDH, kAuthRSA, kEncAES256, kMacSHA256), 0x006B, "DHE-RSA-AES256-SHA256"},

    {Suite(kKxEDH, kAuthNull, kEncRC4, kMacMD5), 0x0018, "ADH-RC4-MD5"},
    {Suite(kKxEDH, kAuthNull, kEnc3DES, kMacSHA1), 0x001B, "ADH-DES-CBC3-SHA"},
    {Suite(kKxEDH, kAuthNull, kEncAES128, kMacSHA256), 0x006C, "ADH-AES128-SHA256"},
    {Suite(kKxEDH, kAuthNull, kEncAES256, kMacSHA256), 0x006D, "ADH-AES256-SHA256"},

    {Suite(kKxPSK, kAuthPSK, kEncRC4, kMacSHA1), 0x008A, "PSK-RC4-SHA"},
    {Suite(kKxPSK, kAuthPSK, kEnc3DES, kMacSHA1), 0x008B, "PSK-3DES-EDE-CBC-SHA"},
    {Suite(kKxPSK, kAuthPSK, kEncAES128, kMacSHA1), 0x008C, "PSK-AES128-CBC-SHA"},
    {Suite(kKxPSK, kAuthPSK, kEncAES256, kMacSHA1), 0x008D, "PSK-AES256-CBC-SHA"},
    {Suite(kKxEDH, kAuthPSK, kEncRC4, kMacSHA1), 0x008E, nullptr},
    {Suite(kKxEDH, kAuthPSK, kEnc3DES, kMacSHA1), 0x008F, nullptr},
    {Suite(kKxEDH, kAuthPSK, kEncAES128, kMacSHA1), 0x0090, nullptr},
    {Suite(kKxEDH, kAuthPSK, kEncAES256, kMacSHA1), 0x0091, nullptr},
    {Suite(kKxRSA, kAuthPSK, kEncRC4, kMacSHA1), 0x0092, nullptr},
    {Suite(kKxRSA, kAuthPSK, kEnc3DES, kMacSHA1), 0x0093, nullptr},
    {Suite(kKxRSA, kAuthPSK, kEncAES128, kMacSHA1), 0x0094, nullptr},
    {Suite(kKxRSA, kAuthPSK, kEncAES256, kMacSHA1), 0x0095, nullptr},
    {Suite(kKxPSK, kAuthPSK, kEncNull, kMacSHA1), 0x002C, "PSK-NULL-SHA"},
    {Suite(kKxEDH, kAuthPSK, kEncNull, kMacSHA1), 0x002D, nullptr},
    {Suite(kKxRSA, kAuthPSK, kEncNull, kMacSHA1), 0x002E, nullptr},

    {Suite(kKxRSA, kAuthRSA, kEncAES128GCM, kMacSHA256), 0x009C, "AES128-GCM-SHA256"},
    {Suite(kKxRSA, kAuthRSA, kEncAES256GCM, kMacSHA384), 0x009D, "AES256-GCM-SHA384"},
    {Suite(kKxEDH, kAuthRSA, kEncAES128GCM, kMacSHA256), 0x009E, "DHE-RSA-AES128-GCM-SHA256"},
    {Suite(kKxEDH, kAuthRSA, kEncAES256GCM, kMacSHA384), 0x009F, "DHE-RSA-AES256-GCM-SHA384"},
    {Suite(kKxDH, kAuthRSA, kEncAES128GCM, kMacSHA256), 0x00A0, nullptr},
    {Suite(kKxDH, kAuthRSA, kEncAES256GCM, kMacSHA384), 0x00A1, nullptr},
    {Suite(kKxEDH, kAuthDSS, kEncAES128GCM, kMacSHA256), 0x00A2, "DHE-DSS-AES128-GCM-SHA256"},
    {Suite(kKxEDH, kAuthDSS, kEncAES256GCM, kMacSHA384), 0x00A3, "DHE-DSS-AES256-GCM-SHA384"},
    {Suite(kKxDH, kAuthDSS, kEncAES128GCM, kMacSHA256), 0x00A4, nullptr},
    {Suite(kKxDH, kAuthDSS, kEncAES256GCM, kMacSHA384), 0x00A5, nullptr},
    {Suite(kKxEDH, kAuthNull, kEncAES128GCM, kMacSHA256), 0x00A6, "ADH-AES128-GCM-SHA256"},
    {Suite(kKxEDH, kAuthNull, kEncAES256GCM, kMacSHA384), 0x00A7, "ADH-AES256-GCM-SHA384"},
    {Suite(kKxPSK, kAuthPSK, kEncAES128GCM, kMacSHA256), 0x00A8, "PSK-AES128-GCM-SHA256"},
    {Suite(kKxPSK, kAuthPSK, kEncAES256GCM, kMacSHA384), 0x00A9, "PSK-AES256-GCM-SHA384"},
    {Suite(kKxEDH, kAuthPSK, kEncAES128GCM, kMacSHA256), 0x00AA, nullptr},
    {Suite(kKxEDH, kAuthPSK, kEncAES256GCM, kMacSHA384), 0x00AB, nullptr},
    {Suite(kKxRSA, kAuthPSK, kEncAES128GCM, kMacSHA256), 0x00AC, nullptr},
    {Suite(kKxRSA, kAuthPSK, kEncAES256GCM, kMacSHA384), 0x00AD, nullptr},
    {Suite(kKxPSK, kAuthPSK, kEncAES128, kMacSHA256), 0x00AE, "PSK-AES128-CBC-SHA256"},
    {Suite(kKxPSK, kAuthPSK, kEncAES256, kMacSHA384), 0x00AF, "PSK-AES256-CBC-SHA384"},
    {Suite(kKxPSK, kAuthPSK, kEncNull, kMacSHA256), 0x00B0, "PSK-NULL-SHA256"},
    {Suite(kKxPSK, kAuthPSK, kEncNull, kMacSHA384), 0x00B1, "PSK-NULL-SHA384"},
    {Suite(kKxEDH, kAuthPSK, kEncAES128, kMacSHA256), 0x00B2, nullptr},
    {Suite(kKxEDH, kAuthPSK, kEncAES256, kMacSHA384), 0x00B3, nullptr},
    {Suite(kKxEDH, kAuthPSK, kEncNull, kMacSHA256), 0x00B4, nullptr},
    {Suite(kKxEDH, kAuthPSK, kEncNull, kMacSHA384), 0x00B5, nullptr},
    {Suite(kKxRSA, kAuthPSK, kEncAES128, kMacSHA256), 0x00B6, nullptr},
    {Suite(kKxRSA, kAuthPSK, kEncAES256, kMacSHA384), 0x00B7, nullptr},
    {Suite(kKxRSA, kAuthPSK, kEncNull, kMacSHA256), 0x00B8, nullptr},
    {Suite(kKxRSA, kAuthPSK, kEncNull, kMacSHA384), 0x00B9, nullptr},

    {Suite(kKxEECDH, kAuthECDSA, kEncAES128, kMacSHA256), 0xC023, "ECDHE-ECDSA-AES128-SHA256"},
    {Suite(kKxEECDH, kAuthECDSA, kEncAES256, kMacSHA384), 0xC024, "ECDHE-ECDSA-AES256-SHA384"},
    {Suite(kKxECDH, kAuthECDSA, kEncAES128, kMacSHA256), 0xC025, "ECDH-ECDSA-AES128-SHA256"},
    {Suite(kKxECDH, kAuthECDSA, kEncAES256, kMacSHA384), 0xC026, "ECDH-ECDSA-AES256-SHA384"},
    {Suite(kKxEECDH, kAuthRSA, kEncAES128, kMacSHA256), 0xC027, "ECDHE-RSA-AES128-SHA256"},
    {Suite(kKxEECDH, kAuthRSA, kEncAES256, kMacSHA384), 0xC028, "ECDHE-RSA-AES256-SHA384"},
    {Suite(kKxECDH, kAuthRSA, kEncAES128, kMacSHA256), 0xC029, "ECDH-RSA-AES128-SHA256"},
    {Suite(kKxECDH, kAuthRSA, kEncAES256, kMacSHA384), 0xC02A, "ECDH-RSA-AES256-SHA384"},
    {Suite(kKxEECDH, kAuthECDSA, kEncAES128GCM, kMacSHA256), 0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {Suite(kKxEECDH, kAuthECDSA, kEncAES256GCM, kMacSHA384), 0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {Suite(kKxECDH, kAuthECDSA, kEncAES128GCM, kMacSHA256), 0xC02D, "ECDH-ECDSA-AES128-GCM-SHA256"},
    {Suite(kKxECDH, kAuthECDSA, kEncAES256GCM, kMacSHA384), 0xC02E, "ECDH-ECDSA-AES256-GCM-SHA384"},
    {Suite(kKxEECDH, kAuthRSA, kEncAES128GCM, kMacSHA256), 0xC02F, "ECDHE-RSA-AES128-GCM-SHA256"},
    {Suite(kKxEECDH, kAuthRSA, kEncAES256GCM, kMacSHA384), 0xC030, "ECDHE-RSA-AES256-GCM-SHA384"},
    {Suite(kKxECDH, kAuthRSA, kEncAES128GCM, kMacSHA256), 0xC031, "ECDH-RSA-AES128-GCM-SHA256"},
    {Suite(kKxECDH, kAuthRSA, kEncAES256GCM, kMacSHA384), 0xC032, "ECDH-RSA-AES256-GCM-SHA384"},

    {0, 0, nullptr},
};

// Every suite starts disabled, so an empty list gives an empty result. With supported 0x0005,
// 0x002F, 0x0035 and the list "AES:RC4:+AES128", the first token enables 0x002F and 0x0035 and
// puts them ahead of 0x0005; the second enables 0x0005 in third place; the third moves 0x002F to
// the end. The result is 0x0035, 0x0005, 0x002F.
std::vector<uint16_t> ResolveCipherList(const std::string& list, const std::vector<uint16_t>& supported,
                                        int systemMajorVersion) {
  std::vector<Entry> working;
  working.reserve(supported.size());
  for (uint16_t suite : supported) working.push_back({suite, false});

  // A copy, because expanding DEFAULT rewrites the text while it is being scanned.
  std::string text = list;
  size_t pos = 0;
  for (;;) {
    while (pos < text.size() && IsSeparator(text[pos])) ++pos;
    if (pos >= text.size()) break;
    // DEFAULT at the start of a token stands for a list of its own; what
    // followed it becomes the next token.
    if (text.compare(pos, 7, "DEFAULT") == 0) {
      // The '!' tokens erase the suites they match, so nothing later in the list can enable those
      // again. SSLv2 is neither a suite name nor an alias here, so "!SSLv2" changes nothing.
      std::string expansion = "ALL:!aNULL:!eNULL:!SSLv2";
      // The added colon keeps what follows from sticking to the last token: "DEFAULT+RC4" becomes
      // "ALL:!aNULL:!eNULL:!SSLv2:+RC4", whose last token moves the RC4 suites to the end.
      // "!DEFAULT" does not start with the word, so it isn't expanded and goes through the DEFAULT
      // alias instead.
      if (pos + 7 < text.size() && !IsSeparator(text[pos + 7])) expansion += ':';
      text.replace(pos, 7, expansion);
    }
    // Scans from pos again, so after an expansion the token read now is "ALL" and the rest is
    // taken up by later passes.
    size_t end = pos;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    const std::string token = text.substr(pos, end - pos);
    pos = end;
    // Commands that start with '@', such as "@STRENGTH", are skipped and do not reorder the list.
    if (token[0] == '@') continue;
    ApplyToken(working, token);
    // Enabled suites keep the order in which tokens enabled them.
    std::stable_partition(working.begin(), working.end(), [](const Entry& e) { return e.enabled; });
  }

  std::vector<uint16_t> enabled;
  for (const Entry& entry : working) {
    if (!entry.enabled) continue;
    // For major version 5 and below, elliptic-curve suites are dropped from the result even when
    // the list names them outright. The other suites keep their order.
    if (systemMajorVersion <= 5 && IsEllipticCurveSuite(entry.suite)) continue;
    enabled.push_back(entry.suite);
  }
  return enabled;
}

// Reads the digits before the first other character: "10.3.1" gives 10. Empty text, or text that
// starts with a non-digit, gives 0, which ResolveCipherList would treat as version 5 or below.
int LeadingVersionNumber(const std::string& versionText) {
  int value = 0;
  for (char c : versionText) {
    // The cast matters because isdigit is undefined for negative values, which a plain char can
    // hold.
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    // Stops long digit runs before int can overflow. The value is at most 100000 when multiplied,
    // so the result never exceeds 1000009; "12345678" stops at 123456.
    if (value > 100000) break;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace quorvex
