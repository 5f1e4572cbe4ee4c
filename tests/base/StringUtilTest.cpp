/*
 * Checks the string helpers and the gzip-writing Compress. The split, trim and number tests run
 * tables of literal input and expected output. The Compress tests check the gzip header and
 * trailer in C++, then send input and output as hex to a Python script that decompresses each
 * member and compresses the input again for a byte comparison. Random inputs come from fixed
 * seeds, so a failure repeats with the same data.
 */
#include "base/encoding/StringUtil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testing/Hex.h"
#include "testing/peers/PythonOracle.h"

namespace quorvex {
namespace {

TEST(StringUtilTest, SplitStringGivesOnePieceMoreThanSeparators) {
  struct Case {
    std::string text;
    char separator;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"a,b,,c", ',', {"a", "b", "", "c"}},
      {"abc", ',', {"abc"}},
      {"", ',', {""}},
      {"a,", ',', {"a", ""}},
      {",a", ',', {"", "a"}},
      {",", ',', {"", ""}},
      {",,", ',', {"", "", ""}},
      {"k=v;x=y", ';', {"k=v", "x=y"}},
      {"a b,c", ' ', {"a", "b,c"}},
  };
  for (const Case& c : cases) {
    // A fresh vector for each case, because SplitString appends to what it is given.
    std::vector<std::string> pieces;
    SplitString(c.text, c.separator, pieces);
    EXPECT_EQ(pieces, c.pieces) << "text \"" << c.text << "\"";
  }
}

TEST(StringUtilTest, SplitStringAppendsWithoutClearing) {
  std::vector<std::string> pieces = {"kept"};
  SplitString("x:y", ':', pieces);
  // Empty text has no separator and so gives one empty piece: this call adds the final "" to the
  // expected list.
  SplitString("", ':', pieces);
  EXPECT_EQ(pieces, (std::vector<std::string>{"kept", "x", "y", ""}));
}

TEST(StringUtilTest, TrimFunctionsRemoveOnlyCLocaleWhiteSpace) {
  struct Case {
    std::string text;
    std::string left;   // after ltrim
    std::string right;  // after rtrim
    std::string both;   // after trim
  };
  // The six characters that isspace accepts in the C locale; the first case doubles them, so a
  // trim that removes one of each would fail.
  const std::string allSpace = " \t\n\v\f\r";
  const Case cases[] = {
      {allSpace + allSpace, "", "", ""},
      {"", "", "", ""},
      {"abc", "abc", "abc", "abc"},
      {"  a b  ", "a b  ", "  a b", "a b"},
      {"\r\n\tx\v\f", "x\v\f", "\r\n\tx", "x"},
      // Bytes outside ASCII, NUL and other controls are not white space.
      {"\xa0x\x85", "\xa0x\x85", "\xa0x\x85", "\xa0x\x85"},
      {std::string("\0 x \0", 5), std::string("\0 x \0", 5), std::string("\0 x \0", 5),
       std::string("\0 x \0", 5)},
      {" \x1f ", "\x1f ", " \x1f", "\x1f"},
  };
  for (const Case& c : cases) {
    // The functions edit their argument in place, so each gets its own copy of the text.
    std::string left = c.text, right = c.text, both = c.text;
    ltrim(left);
    rtrim(right);
    trim(both);
    EXPECT_EQ(left, c.left) << "ltrim of \"" << c.text << "\"";
    EXPECT_EQ(right, c.right) << "rtrim of \"" << c.text << "\"";
    EXPECT_EQ(both, c.both) << "trim of \"" << c.text << "\"";
  }
}

TEST(StringUtilTest, IntToStringWritesPlainDecimal) {
  struct Case {
    int64_t value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {7, "7"},
      {-1, "-1"},
      {1000000, "1000000"},
      {-4200, "-4200"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
  };
  for (const Case& c : cases) EXPECT_EQ(IntToString(c.value), c.text);
}

// ---- Compress ----

using testing_support::ToHex;

// Draws one generator step per byte. The bytes depend on the seed and on the draws made before, so
// reordering calls in a test changes its data.
std::string RandomBytes(std::mt19937& rng, size_t length) {
  std::string bytes(length, '\0');
  for (char& b : bytes) b = static_cast<char>(rng() & 0xff);
  return bytes;
}

// Starts at the highest byte and shifts down to the lowest: bytes 01 02 00 00 give 0x00000201,
// which is 513. The cast to unsigned char keeps a byte such as 0xff from being sign-extended over
// the higher bits. The caller must ensure that offset + 3 is inside the string.
uint32_t LittleEndian32(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

// zlib's own gzip wrapper: magic, deflate method, no flags (so no file name),
// no time stamp; the trailer's size field is the input length mod 2^32.
void ExpectGzipFraming(const std::string& input, const std::string& gz) {
  // A gzip member has at least a 10-byte header and an 8-byte trailer. The assertion leaves this
  // helper on shorter output, so the indexing below stays in range.
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
  EXPECT_EQ(static_cast<unsigned char>(gz[2]), 8) << "CM";
  EXPECT_EQ(static_cast<unsigned char>(gz[3]), 0) << "FLG";
  EXPECT_EQ(LittleEndian32(gz, 4), 0u) << "MTIME";
  EXPECT_EQ(LittleEndian32(gz, gz.size() - 4), static_cast<uint32_t>(input.size())) << "ISIZE";
}

// Python decompresses each member, checks that it is exactly one complete
// gzip member, and compresses the input itself with the same parameters
// (default level, deflate, window bits 31, memory level 8): the bytes must
// match, since both sides use the system zlib.
constexpr const char kGzipOracle[] = R"PY(
import gzip, sys, zlib
for line in sys.stdin:
    data_hex, gz_hex = line.split(" ")
    data, gz = bytes.fromhex(data_hex), bytes.fromhex(gz_hex.strip())
    d = zlib.decompressobj(wbits=31)
    whole = d.decompress(gz) + d.flush()
    single = d.eof and not d.unused_data and whole == data
    c = zlib.compressobj(zlib.Z_DEFAULT_COMPRESSION, zlib.DEFLATED, 31, 8)
    same = (c.compress(data) + c.flush()) == gz
    print(int(gzip.decompress(gz) == data), int(single), int(same))
)PY";

// Compresses every input first and sends one line per case, so a single Python run answers them
// all. The replies come back in input order, three numbers to a line. It returns void because the
// ASSERT macros need that.
void CheckWithPython(const std::vector<std::string>& inputs) {
  std::string request;
  std::vector<std::string> outputs;
  for (const std::string& input : inputs) {
    std::string gz;
    ASSERT_TRUE(Compress(input, gz)) << "length " << input.size();
    ExpectGzipFraming(input, gz);
    // An empty input has empty hex, so its line starts with the space; the script's split on one
    // space still gets two fields.
    request += ToHex(input) + " " + ToHex(gz) + "\n";
    outputs.push_back(std::move(gz));
  }
  std::string reply;
  ASSERT_TRUE(testing_support::RunPython(kGzipOracle, request, reply, 120));
  std::istringstream lines(reply);
  for (size_t i = 0; i < inputs.size(); ++i) {
    int decompresses = -1, singleMember = -1, identical = -1;
    lines >> decompresses >> singleMember >> identical;
    // Extraction fails when the reply is short or not a number, for example after the script
    // stopped with an exception on an earlier case.
    ASSERT_TRUE(lines) << "python answered only " << i << " cases";
    EXPECT_EQ(decompresses, 1) << "gzip.decompress, input length " << inputs[i].size();
    EXPECT_EQ(singleMember, 1) << "one complete member, input length " << inputs[i].size();
    EXPECT_EQ(identical, 1) << "same bytes as zlib.compressobj, input length " << inputs[i].size()
                            << ", our output length " << outputs[i].size();
  }
}

TEST(StringUtilTest, CompressOfEmptyInputIsAValidEmptyGzipMember) {
  // Starts non-empty, so a call that left its output alone would fail the framing check.
  std::string gz = "stale";
  ASSERT_TRUE(Compress("", gz));
  ExpectGzipFraming("", gz);
  CheckWithPython({""});
}

TEST(StringUtilTest, CompressAgreesWithPythonGzip) {
  std::mt19937 rng(1952);
  std::vector<std::string> inputs;
  for (size_t length : {1u, 2u, 3u, 57u, 58u, 100u, 255u, 300u}) {
    inputs.push_back(RandomBytes(rng, length));
  }
  inputs.push_back(std::string(40000, 'a'));
  std::string text;
  while (text.size() < 1000000) {
    // The changing number varies the lines, so the text compresses well without being one repeated
    // line. The last line may carry the size a little past 1000000.
    text += "the quick brown fox " + std::to_string(text.size() % 977) + "\n";
  }
  inputs.push_back(text);
  // Incompressible: the output spans several 16384-byte chunks.
  inputs.push_back(RandomBytes(rng, 100000));
  CheckWithPython(inputs);
}

// Output that exactly fills one or two whole chunks is where a chunk loop
// can drop or duplicate the end of the stream.
TEST(StringUtilTest, CompressOutputFillingWholeChunks) {
  std::mt19937 rng(16384);
  const std::string noise = RandomBytes(rng, 33000);
  std::vector<std::string> inputs;
  // Noise does not shrink under deflate, so the output is slightly longer than the input. Lengths
  // around 16384 are tried until the output is exactly one chunk; the next loop does the same for
  // two chunks.
  for (size_t length = 16300; length < 16420; ++length) {
    std::string gz;
    ASSERT_TRUE(Compress(noise.substr(0, length), gz));
    if (gz.size() == 16384) inputs.push_back(noise.substr(0, length));
  }
  for (size_t length = 32700; length < 32800; ++length) {
    std::string gz;
    ASSERT_TRUE(Compress(noise.substr(0, length), gz));
    if (gz.size() == 32768) inputs.push_back(noise.substr(0, length));
  }
  // Without this, a search that matched nothing would leave CheckWithPython with no case to
  // compare.
  ASSERT_GE(inputs.size(), 2u) << "no input compressing to exactly one or two chunks";
  CheckWithPython(inputs);
}

TEST(StringUtilTest, CompressReplacesOutput) {
  std::string gz = "previous contents";
  ASSERT_TRUE(Compress("abc", gz));
  // Framing checks both ends, so leftovers before or after would show.
  ExpectGzipFraming("abc", gz);
}

}  // namespace
}  // namespace quorvex
