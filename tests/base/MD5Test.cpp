/*
 * Checks the MD5 functions against fixed digests, against themselves with the input cut into
 * pieces, and against Python's hashlib. Digest drives the Init, Update, Final order for the
 * piecewise checks, while MD5String covers the one-call path. Random inputs come from generators
 * with fixed seeds, so a failing length or split fails again on the next run.
 */
#include "base/encoding/MD5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testing/Hex.h"
#include "testing/peers/PythonOracle.h"

namespace quorvex {
namespace {

// Sizes are checked at compile time. The copy test moves a context with memcpy of sizeof, and the
// nibble test fills a digest from exactly 16 bytes, the length of an MD5 result.
static_assert(sizeof(MD5Context) == 88);
static_assert(sizeof(MD5Digest_struct) == 16);

// Feeds the listed pieces one after another and then whatever is left as a last update. For 1000
// bytes and {333, 333} the updates are 333, 333 and 334; an empty list gives one update with the
// whole text. The lengths must not add up to more than text.size(), or the unsigned subtraction
// for the rest would wrap.
std::string Digest(const std::string& text, const std::vector<size_t>& pieceLengths) {
  MD5Context context;
  MD5Init(&context);
  size_t offset = 0;
  for (size_t length : pieceLengths) {
    MD5Update(&context, text.data() + offset, length);
    offset += length;
  }
  MD5Update(&context, text.data() + offset, text.size() - offset);
  MD5Digest_struct digest;
  MD5Final(&digest, &context);
  return MD5DigestToBase16(digest);
}

// The test suite of RFC 1321, appendix A.5.
TEST(MD5Test, StringMatchesReferenceSuite) {
  struct Case {
    std::string text;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) EXPECT_EQ(MD5String(c.text), c.digest) << "\"" << c.text << "\"";
}

// The bytes are picked to show typical slips: 0x01 beside 0x10 exposes swapped nibbles, 0x0f a
// lost leading zero, and 0x80 and 0xff a sign-extended char. 0xab to 0xef bring in the letters,
// which must be lower case.
TEST(MD5Test, DigestToBase16IsLowerCaseHighNibbleFirst) {
  MD5Digest_struct digest;
  const unsigned char bytes[16] = {0x00, 0x01, 0x0f, 0x10, 0x7f, 0x80, 0xa5, 0x5a,
                                   0xab, 0xcd, 0xef, 0xf0, 0xfe, 0xff, 0x09, 0x90};
  std::memcpy(digest.a, bytes, sizeof(bytes));
  EXPECT_EQ(MD5DigestToBase16(digest), "00010f107f80a55aabcdeff0feff0990");
}

// Pieces that straddle the 64-byte block and the 56-byte padding limit, empty
// pieces, and single bytes must all give the digest of one update.
TEST(MD5Test, IncrementalUpdatesMatchOneUpdate) {
  std::mt19937 rng(1321);
  std::string text(1000, '\0');
  for (char& b : text) b = static_cast<char>(rng() & 0xff);
  const std::string whole = Digest(text, {});

  // The piece {63, 2, 63} leaves 63 bytes pending, then fills that block and starts the next with
  // one byte, then completes it exactly. Each list stays below 1000 in total, so Digest still has
  // a rest to add.
  const std::vector<std::vector<size_t>> splits = {
      {1},         {63},          {64},         {65},           {55, 1},      {56, 8},
      {0, 0, 7},   {3, 61, 1},    {127, 129},   {1, 1, 1, 1, 1}, {63, 2, 63}, {999},
      {333, 333},  {17, 19, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61},
  };
  for (const auto& split : splits) {
    std::string pieces;
    for (size_t length : split) pieces += std::to_string(length) + " ";
    EXPECT_EQ(Digest(text, split), whole) << "pieces " << pieces << "then the rest";
  }
  // 999 updates of one byte, with the thousandth byte coming from Digest's final update.
  std::vector<size_t> bytewise(999, 1);
  EXPECT_EQ(Digest(text, bytewise), whole);
}

// The context is plain caller-owned bytes: a copy taken part way through
// carries on independently of the original.
TEST(MD5Test, CopiedContextContinuesIndependently) {
  MD5Context context;
  MD5Init(&context);
  MD5Update(&context, "message ", 8);
  MD5Context copy;
  // Both contexts have taken in "message " at this point. Finishing each with "digest" must give
  // the digest of "message digest", and finalising the first one must not disturb the copy.
  std::memcpy(&copy, &context, sizeof(copy));
  MD5Update(&context, "digest", 6);
  MD5Update(&copy, "digest", 6);
  MD5Digest_struct a, b;
  MD5Final(&a, &context);
  MD5Final(&b, &copy);
  EXPECT_EQ(MD5DigestToBase16(a), "f96b697d7cb7938d525a2f31aaf161d0");
  EXPECT_EQ(MD5DigestToBase16(b), "f96b697d7cb7938d525a2f31aaf161d0");

  // Initialising again after Final starts a fresh digest.
  MD5Init(&context);
  MD5Update(&context, "abc", 3);
  MD5Final(&a, &context);
  EXPECT_EQ(MD5DigestToBase16(a), "900150983cd24fb0d6963f7d28e17f72");
}

// The oracle's line for an input: its hex, "-" when empty.
std::string HexLine(const std::string& bytes) {
  return bytes.empty() ? "-" : testing_support::ToHex(bytes);
}

// Lengths 0 to 300 pass every position within a 64-byte block at least four times, so each padding
// case occurs; the input of 1000003 bytes adds a long run of blocks.
TEST(MD5Test, AgreesWithPythonHashlib) {
  std::mt19937 rng(5);
  std::vector<std::string> inputs;
  for (size_t length = 0; length <= 300; ++length) {
    std::string bytes(length, '\0');
    for (char& b : bytes) b = static_cast<char>(rng() & 0xff);
    inputs.push_back(std::move(bytes));
  }
  std::string big(1000003, '\0');
  for (char& b : big) b = static_cast<char>(rng() & 0xff);
  inputs.push_back(std::move(big));

  // All inputs go to a single Python process, one per line. The script prints one digest per line
  // in the same order, so replies are matched to inputs by position.
  std::string request;
  for (const std::string& input : inputs) request += HexLine(input) + "\n";
  const char* script = R"PY(
import hashlib, sys
for line in sys.stdin:
    line = line.strip()
    print(hashlib.md5(b"" if line == "-" else bytes.fromhex(line)).hexdigest())
)PY";
  std::string reply;
  ASSERT_TRUE(testing_support::RunPython(script, request, reply));
  std::istringstream lines(reply);
  // Each input is checked whole and in three pieces. Length 10 is cut 3, 4, 3; length 1 is cut 0,
  // 1, 0; for length 0 the added one is dropped, so the pieces never run past the input.
  for (const std::string& input : inputs) {
    std::string expected;
    lines >> expected;
    ASSERT_TRUE(lines) << "python stopped before length " << input.size();
    EXPECT_EQ(MD5String(input), expected) << "length " << input.size();
    // Odd pieces across the whole input.
    EXPECT_EQ(Digest(input, {input.size() / 3, input.size() / 3 + (input.size() > 0)}), expected)
        << "in pieces, length " << input.size();
  }
}

}  // namespace
}  // namespace quorvex
