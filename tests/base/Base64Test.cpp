/*
 * Checks Base64 encoding and decoding against tables of fixed inputs and results, and against
 * Python's base64 module as an independent reference. Encoder and decoder write into a string the
 * caller passes, so several tests fill it with a marker first to tell a replaced result from an
 * untouched one. The Python tests send one line of hex per input to a script through RunPython and
 * read the replies back in the same order. The random inputs come from generators with fixed
 * seeds, so a failure repeats with the same bytes.
 */
#include "base/encoding/Base64.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testing/Hex.h"
#include "testing/peers/PythonOracle.h"

namespace quorvex {
namespace {

std::string Repeat(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(Base64Test, EncodeTable) {
  struct Case {
    std::string input;
    bool lineBreaks;
    bool urlSafe;
    std::string expected;
  };
  // The bytes FB FF show where the two alphabets differ: their bits split into 111110, 111111 and
  // 1111 padded to 111100, which are 62, 63 and 60. The first two are the symbols that change, so
  // the text is "+/8=" or "-_8=".
  const Case cases[] = {
      {"abc", false, false, "YWJj"},
      {"ab", false, false, "YWI="},
      {"a", false, false, "YQ=="},
      {"\xfb\xff", false, true, "-_8="},
      {"\xfb\xff", false, false, "+/8="},
      {"\xfb\xff\xbf", false, true, "-_-_"},
      {"\xfb\xff\xbf", false, false, "+/+/"},
      {std::string("\0\0\0", 3), false, false, "AAAA"},
      // Short text never gets a line feed.
      {"abc", true, false, "YWJj"},
      // 57 bytes are exactly one 76-character line; 58 start a second one.
      {Repeat("abc", 19), true, false, Repeat("YWJj", 19)},
      {Repeat("abc", 19) + "a", true, false, Repeat("YWJj", 19) + "\nYQ=="},
      {Repeat("abc", 19) + "ab", true, false, Repeat("YWJj", 19) + "\nYWI="},
      {Repeat("abc", 38), true, false, Repeat("YWJj", 19) + "\n" + Repeat("YWJj", 19)},
      {Repeat("abc", 39), true, false,
       Repeat("YWJj", 19) + "\n" + Repeat("YWJj", 19) + "\nYWJj"},
      {Repeat("abc", 19) + "a", false, false, Repeat("YWJj", 19) + "YQ=="},
      {Repeat("\xfb\xff\xbf", 20), true, true, Repeat("-_-_", 19) + "\n-_-_"},
  };
  for (const Case& c : cases) {
    // The marker must be gone afterwards: the encoder replaces the string's content and doesn't
    // append to it.
    std::string out = "previous";
    Base64Encode(c.input, out, c.lineBreaks, c.urlSafe);
    EXPECT_EQ(out, c.expected) << "input length " << c.input.size() << " lineBreaks "
                               << c.lineBreaks << " urlSafe " << c.urlSafe;
  }
}

TEST(Base64Test, EncodeOfEmptyInputLeavesOutputUntouched) {
  for (bool lineBreaks : {false, true}) {
    for (bool urlSafe : {false, true}) {
      std::string out = "untouched";
      // Unlike the other inputs, an empty one doesn't clear the output, so a caller that reuses a
      // string still finds the old text in it.
      Base64Encode("", out, lineBreaks, urlSafe);
      EXPECT_EQ(out, "untouched");
    }
  }
}

TEST(Base64Test, DecodeTable) {
  struct Case {
    std::string input;
    bool urlSafe;
    bool ok;
    std::string expected;  // only when ok
  };
  // An equals sign in the middle counts as six zero bits: "Y=Jj" has the values 24, 0, 9 and 35,
  // which regroup into the bytes 60 02 63.
  const Case cases[] = {
      {"YQ==", false, true, "a"},
      {"YQ", false, true, "a"},
      {"YQ=", false, true, "a"},
      {"YWI=", false, true, "ab"},
      {"YWI", false, true, "ab"},
      {"YWJj", false, true, "abc"},
      {"YWJjYQ", false, true, "abca"},
      {"+/8=", false, true, "\xfb\xff"},
      {"-_8=", true, true, "\xfb\xff"},
      {"+/8=", true, true, "\xfb\xff"},  // the standard symbols stay valid
      {"-_8=", false, false, ""},
      // A lone character after the last full group is ignored.
      {"YWJjY", false, true, "abc"},
      {"YWJjY=", false, true, "abc"},
      // An equals sign inside the text decodes as zero bits.
      {"YQ==YWJj", false, true, std::string("a\0\0abc", 6)},
      {"Y=Jj", false, true, std::string("`\x02\x63", 3)},
      // White space of any kind is refused.
      {"YQ\n==", false, false, ""},
      {"YWJj\nYWJj", false, false, ""},
      {"YWJj\n", false, false, ""},
      {" YQ==", false, false, ""},
      {"YQ==\t", false, false, ""},
      {"YW Jj", false, false, ""},
      {"YW\rJj", false, false, ""},
      // Nothing left after the padding, or a single character.
      {"=", false, false, ""},
      {"====", false, false, ""},
      {"Y", false, false, ""},
      {"Y===", false, false, ""},
      // Outside the alphabet.
      {"YW*j", false, false, ""},
      {"YW.j", true, false, ""},
      {std::string("YW\0j", 4), false, false, ""},
      {"YW\xc3\xa9", false, false, ""},
  };
  for (const Case& c : cases) {
    // A refused input must leave this marker in place, so a decoder that stores bytes before it
    // has checked the whole text would fail here.
    std::string out = "untouched";
    const bool ok = Base64Decode(c.input, out, c.urlSafe);
    EXPECT_EQ(ok, c.ok) << "input \"" << c.input << "\" urlSafe " << c.urlSafe;
    EXPECT_EQ(out, c.ok ? c.expected : std::string("untouched")) << "input \"" << c.input << "\"";
  }
}

TEST(Base64Test, DecodeOfEmptyInputSucceedsAndLeavesOutputUntouched) {
  for (bool urlSafe : {false, true}) {
    std::string out = "untouched";
    EXPECT_TRUE(Base64Decode("", out, urlSafe));
    EXPECT_EQ(out, "untouched");
  }
}

using testing_support::FromHex;
using testing_support::ToHex;

std::string StripLineFeeds(std::string text) {
  std::erase(text, '\n');
  return text;
}

// For each input python answers, hex-encoded: b64encode, urlsafe_b64encode,
// encodebytes (76-character lines, each ending in a line feed) and
// encodebytes with the URL-safe symbols.
constexpr const char kBase64Oracle[] = R"PY(
import base64, sys
for line in sys.stdin:
    data = bytes.fromhex(line.strip())
    lines = base64.encodebytes(data)
    answers = [base64.b64encode(data), base64.urlsafe_b64encode(data), lines,
               lines.translate(bytes.maketrans(b"+/", b"-_"))]
    print(" ".join(a.hex() or "-" for a in answers))
)PY";

TEST(Base64Test, AgreesWithPythonBase64) {
  std::mt19937 rng(4648);
  std::vector<std::string> inputs;
  // Length 0 has to stay out: its encoded form is empty, and back() and pop_back() below need at
  // least one character. The range covers the three padding cases many times and reaches six lines
  // of output, since 300 bytes fill five lines of 57 and start another.
  for (size_t length = 1; length <= 300; ++length) {
    std::string bytes(length, '\0');
    for (char& b : bytes) b = static_cast<char>(rng() & 0xff);
    inputs.push_back(std::move(bytes));
  }
  std::string request;
  for (const std::string& input : inputs) request += ToHex(input) + "\n";
  std::string reply;
  ASSERT_TRUE(testing_support::RunPython(kBase64Oracle, request, reply));

  std::istringstream lines(reply);
  bool sawUrlSymbols = false;
  for (const std::string& input : inputs) {
    std::string plainHex, urlHex, linesHex, urlLinesHex;
    lines >> plainHex >> urlHex >> linesHex >> urlLinesHex;
    // This has to stop the test, because a failed extraction leaves the hex strings empty and the
    // back() calls below would then be undefined.
    ASSERT_TRUE(lines) << "python stopped before length " << input.size();
    const std::string plain = FromHex(plainHex), url = FromHex(urlHex);
    // Python ends every line, the last one included, with a line feed; ours
    // puts line feeds only between lines.
    std::string broken = FromHex(linesHex), urlBroken = FromHex(urlLinesHex);
    ASSERT_EQ(broken.back(), '\n');
    ASSERT_EQ(urlBroken.back(), '\n');
    broken.pop_back();
    urlBroken.pop_back();
    // Remembers whether some input produced one of the two symbols that differ. Without one, the
    // plain and URL-safe comparisons would prove the same thing.
    sawUrlSymbols |= url.find_first_of("-_") != std::string::npos;

    const size_t n = input.size();
    std::string out;
    Base64Encode(input, out, false, false);
    EXPECT_EQ(out, plain) << "length " << n;
    Base64Encode(input, out, false, true);
    EXPECT_EQ(out, url) << "urlSafe, length " << n;
    Base64Encode(input, out, true, false);
    EXPECT_EQ(out, broken) << "lineBreaks, length " << n;
    Base64Encode(input, out, true, true);
    EXPECT_EQ(out, urlBroken) << "lineBreaks urlSafe, length " << n;

    std::string decoded;
    EXPECT_TRUE(Base64Decode(plain, decoded, false));
    EXPECT_EQ(decoded, input) << "decode, length " << n;
    // Cleared before the next decode, so that a call which returns true without writing can't pass
    // on the result of the one before.
    decoded.clear();
    EXPECT_TRUE(Base64Decode(url, decoded, true));
    EXPECT_EQ(decoded, input) << "decode urlSafe, length " << n;
    decoded.clear();
    // When the length is a multiple of three there is no padding, find returns npos and substr
    // keeps the whole text. For 4 bytes the 8 characters lose two equals signs and 6 remain.
    std::string unpadded = url.substr(0, url.find('='));
    EXPECT_TRUE(Base64Decode(unpadded, decoded, true));
    EXPECT_EQ(decoded, input) << "decode unpadded, length " << n;
    // Up to 57 bytes the text fits on one line and holds no line feed once the last one is
    // removed, so the decoder would accept it. Refusal can be expected only from 58 bytes on.
    if (n > 57) {
      decoded = "untouched";
      EXPECT_FALSE(Base64Decode(broken, decoded, false)) << "line feeds, length " << n;
      EXPECT_EQ(decoded, "untouched");
    }
    decoded.clear();
    EXPECT_TRUE(Base64Decode(StripLineFeeds(broken), decoded, false));
    EXPECT_EQ(decoded, input) << "decode without line feeds, length " << n;
  }
  EXPECT_TRUE(sawUrlSymbols);
}

// Our encoder's output read back by python: padding and line layout must be
// acceptable to a strict decoder.
TEST(Base64Test, PythonDecodesOurOutput) {
  std::mt19937 rng(76);
  std::string request;
  std::vector<std::string> inputs;
  // The lengths sit on and beside multiples of 57, where a line is exactly full: 57, 114 and 171
  // must not end in a line feed, while 58 and 115 open a new line for one byte.
  for (size_t length : {1u, 2u, 3u, 56u, 57u, 58u, 59u, 113u, 114u, 115u, 171u, 300u}) {
    std::string bytes(length, '\0');
    for (char& b : bytes) b = static_cast<char>(rng() & 0xff);
    std::string plain, url, broken;
    Base64Encode(bytes, plain, false, false);
    Base64Encode(bytes, url, false, true);
    Base64Encode(bytes, broken, true, false);
    request += ToHex(plain) + " " + ToHex(url) + " " + ToHex(broken) + "\n";
    inputs.push_back(std::move(bytes));
  }
  // The layout test also refuses a trailing line feed, because the split would then give an empty
  // last line. The word "mismatch" can't equal any hex answer, so it fails the comparison below.
  const char* script = R"PY(
import base64, binascii, sys
for line in sys.stdin:
    plain, url, broken = (bytes.fromhex(x) for x in line.split())
    a = base64.b64decode(plain, validate=True)
    b = base64.urlsafe_b64decode(url)
    c = base64.decodebytes(broken)
    lines = broken.split(b"\n")
    layout = all(len(l) == 76 for l in lines[:-1]) and 0 < len(lines[-1]) <= 76
    print(a.hex() if a == b == c and layout else "mismatch")
)PY";
  std::string reply;
  ASSERT_TRUE(testing_support::RunPython(script, request, reply));
  std::istringstream lines(reply);
  for (const std::string& input : inputs) {
    // Declared inside the loop so that it starts empty: if the reply is too short, the missing
    // answers compare unequal to the hex of a non-empty input.
    std::string answer;
    lines >> answer;
    EXPECT_EQ(answer, ToHex(input)) << "length " << input.size();
  }
}

}  // namespace
}  // namespace quorvex
