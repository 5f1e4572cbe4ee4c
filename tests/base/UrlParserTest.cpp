/*
 * Pins down how percent-encoding, percent-decoding and URL splitting behave, byte for byte. Fixed
 * tables cover the edge cases, and 400 random UTF-8 texts are then checked against Python's
 * urllib.parse in both directions. The parser tests read the parts and the public parameter list
 * after a parse and check that printing gives the text back. The last test edits that list in
 * place, which shows that the printed forms follow the list as it stands and not the text first
 * parsed.
 */
#include "base/net/UrlParser.h"

#include <cstdio>
#include <random>
#include <tuple>

#include <gtest/gtest.h>

#include "testing/peers/PythonOracle.h"

namespace quorvex {
namespace {

using Param = UrlParser::Param;

using ParamTuple = std::tuple<std::string, bool, std::string>;

// Tuples compare member by member and gtest can print them, so a mismatch shows name, flag and
// value. The flag keeps "y" apart from "y=", which both have an empty value.
std::vector<ParamTuple> Tuples(const std::vector<Param>& params) {
  std::vector<ParamTuple> tuples;
  for (const Param& p : params) tuples.emplace_back(p.name, p.hasValue, p.value);
  return tuples;
}

TEST(UrlParserTest, UrlEncodeTable) {
  // The rows with a NUL give an explicit length, since a std::string made from a bare literal
  // would stop at the NUL and never bring it to the encoder.
  const std::pair<std::string, std::string> cases[] = {
      {"a b&c~", "a%20b%26c~"},
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"+/?#%=:@!*'()", "%2B%2F%3F%23%25%3D%3A%40%21%2A%27%28%29"},
      {"\xc3\xa9", "%C3%A9"},
      {"\x01\x7f\x80\xff", "%01%7F%80%FF"},
      {"\r\n", "%0D%0A"},
      {std::string("ab\0cd", 5), "ab"},
      {std::string("\0x", 2), ""},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(encoded, UrlEncode(text)) << text;
}

// A '%' takes the two characters after it whatever they are, and one that is not a hex digit
// counts as zero: "%z1" gives byte 1. In "%%41" the first '%' takes "%4", which gives byte 4, and
// the "1" is left as text.
TEST(UrlParserTest, UrlDecodeTable) {
  // Literals such as "\x04" "1" are split because a hex escape swallows every hex digit that
  // follows; "\x041" would be the single byte 0x41.
  const std::pair<std::string, std::string> cases[] = {
      {"a+b%41", "a bA"},
      {"%4a%4A", "JJ"},
      {"%zz", std::string(1, '\0')},
      {"%z1", "\x01"},
      {"%2B+%20", "+  "},
      {"%C3%A9", "\xc3\xa9"},
      {"%%41", "\x04" "1"},
      // A '%' too close to the end keeps what follows it as it stands.
      {"a%", "a%"},
      {"a%4", "a%4"},
      {"%", "%"},
      {std::string("%4\0" "1", 4), "%4"},
      {std::string("ab\0%41", 6), "ab"},
      {"", ""},
      {"plain~text", "plain~text"},
  };
  for (const auto& [text, decoded] : cases) EXPECT_EQ(decoded, UrlDecode(text)) << text;
}

// Random UTF-8 text: mostly ASCII punctuation and letters, with two-, three-
// and four-byte characters. No NUL, which ends the text for our helpers.
std::string RandomUtf8(std::mt19937& rng) {
  std::uniform_int_distribution<int> length(0, 24);
  std::uniform_int_distribution<int> kind(0, 3);
  std::string text;
  for (int n = length(rng); n > 0; --n) {
    uint32_t cp;
    // Choosing the encoded length first keeps short characters common; an even draw over all code
    // points would give four-byte ones about 94 times in 100.
    switch (kind(rng)) {
      case 0: cp = std::uniform_int_distribution<uint32_t>(1, 0x7f)(rng); break;
      case 1: cp = std::uniform_int_distribution<uint32_t>(0x80, 0x7ff)(rng); break;
      case 2:
        // Surrogates have no valid UTF-8 form and Python's strict decode would raise on them, so
        // they are drawn again.
        do cp = std::uniform_int_distribution<uint32_t>(0x800, 0xffff)(rng);
        while (cp >= 0xd800 && cp <= 0xdfff);
        break;
      default: cp = std::uniform_int_distribution<uint32_t>(0x10000, 0x10ffff)(rng); break;
    }
    // Leading bits go into the first byte and six bits into each byte after it: 0xe9 gives 0xc0|3
    // and 0x80|0x29, that is C3 A9.
    if (cp < 0x80) {
      text += static_cast<char>(cp);
    } else if (cp < 0x800) {
      text += static_cast<char>(0xc0 | (cp >> 6));
      text += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      text += static_cast<char>(0xe0 | (cp >> 12));
      text += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      text += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      text += static_cast<char>(0xf0 | (cp >> 18));
      text += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      text += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      text += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }
  return text;
}

TEST(UrlParserTest, EncodeAndDecodeAgreeWithPython) {
  std::mt19937 rng(20240611);
  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i) texts.push_back(RandomUtf8(rng));
  std::string input;
  for (const std::string& text : texts) {
    // Hex keeps each text on one input line even when it holds a newline. The unsigned type
    // matters: a negative char would print as ffffffc3 and be cut to "ff".
    for (unsigned char c : text) {
      char hex[3];
      snprintf(hex, sizeof hex, "%02x", c);
      input += hex;
    }
    input += "\n";
  }
  // Per text: quote() for our encoder to match, quote_plus() for our decoder
  // to undo.
  const char* script = R"PY(
import sys, urllib.parse
for line in sys.stdin.read().split("\n")[:-1]:
    s = bytes.fromhex(line).decode("utf-8")
    print(urllib.parse.quote(s, safe=""))
    print(urllib.parse.quote_plus(s, safe=""))
)PY";
  std::string output;
  ASSERT_TRUE(testing_support::RunPython(script, input, output));
  size_t pos = 0;
  // Past the last newline pos stays at the end of the output, so further calls return empty lines
  // and show up as mismatches instead of throwing.
  auto nextLine = [&]() {
    size_t end = output.find('\n', pos);
    std::string line = output.substr(pos, end - pos);
    pos = end == std::string::npos ? output.size() : end + 1;
    return line;
  };
  for (const std::string& text : texts) {
    // These two reads must follow the order of the script's two print calls.
    const std::string quoted = nextLine();
    const std::string quotedPlus = nextLine();
    EXPECT_EQ(quoted, UrlEncode(text)) << text;
    EXPECT_EQ(text, UrlDecode(quotedPlus)) << quotedPlus;
    EXPECT_EQ(text, UrlDecode(UrlEncode(text))) << text;
  }
  // Leftover output would mean that lines and texts had slipped out of step.
  EXPECT_EQ(output.size(), pos);
}

struct ParseCase {
  const char* text;
  const char* scheme;
  const char* host;
  const char* path;
  std::vector<Param> params;
  const char* printed;  // ToString
};

// The first "://" ends the scheme; without one the whole text is the path, '?' included. The host
// runs to the next '/', even across a '?'. Parameters split at '&' and then at their first '=',
// and values stay encoded. A lone '?' gives one empty parameter, so it still prints.
TEST(UrlParserTest, FromStringTable) {
  const ParseCase cases[] = {
      {"s://h:8080/p/q?x=1&y&=2", "s", "h:8080", "/p/q",
       {{"x", true, "1"}, {"y", false, ""}, {"", true, "2"}}, "s://h:8080/p/q?x=1&y&=2"},
      {"h/p?x=1", "", "", "h/p?x=1", {}, "h/p?x=1"},
      {"", "", "", "", {}, ""},
      {"http://host", "http", "host", "", {}, "http://host"},
      {"http://host?x=1", "http", "host?x=1", "", {}, "http://host?x=1"},
      {"http://u:pw@host:81/", "http", "u:pw@host:81", "/", {}, "http://u:pw@host:81/"},
      {"http://h/p?", "http", "h", "/p", {{"", false, ""}}, "http://h/p?"},
      {"http://h/p?&", "http", "h", "/p", {{"", false, ""}, {"", false, ""}}, "http://h/p?&"},
      {"http://h/p?a=b=c&a=%20", "http", "h", "/p", {{"a", true, "b=c"}, {"a", true, "%20"}},
       "http://h/p?a=b=c&a=%20"},
      {"http://h/p#f?x", "http", "h", "/p#f", {{"x", false, ""}}, "http://h/p#f?x"},
      {"http://h/p?x=1#f", "http", "h", "/p", {{"x", true, "1#f"}}, "http://h/p?x=1#f"},
      {"http://h/a/b?c/d?e", "http", "h", "/a/b", {{"c/d?e", false, ""}}, "http://h/a/b?c/d?e"},
      {"a://b://c/d", "a", "b:", "//c/d", {}, "a://b://c/d"},
      // An empty scheme keeps its separator, so the text prints back as it came.
      {"://h/p", "", "h", "/p", {}, "://h/p"},
      {"://", "", "", "", {}, "://"},
      {"x/://h", "x/", "h", "", {}, "x/://h"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    UrlParser url(c.text);
    EXPECT_EQ(c.scheme, url.GetScheme());
    EXPECT_EQ(c.host, url.GetHost());
    EXPECT_EQ(c.path, url.GetPath());
    EXPECT_EQ(Tuples(c.params), Tuples(url.m_params));
    EXPECT_EQ(c.printed, url.ToString());
  }
}

TEST(UrlParserTest, FullPathAndEditedParameters) {
  UrlParser url("https://example.com:8443/tunnel/down?sid=42&seq=7&flag");
  EXPECT_EQ("/tunnel/down?sid=42&seq=7&flag", url.GetFullPath());
  url.m_params.erase(url.m_params.begin() + 1);
  // With hasValue set, an empty value still prints its '=', unlike "flag" before it.
  url.m_params.push_back({"t", true, ""});
  EXPECT_EQ("/tunnel/down?sid=42&flag&t=", url.GetFullPath());
  EXPECT_EQ("https://example.com:8443/tunnel/down?sid=42&flag&t=", url.ToString());

  // Parsing again starts from empty fields.
  url.FromString("plain");
  EXPECT_EQ("", url.GetScheme());
  EXPECT_EQ("", url.GetHost());
  EXPECT_EQ("plain", url.GetPath());
  EXPECT_TRUE(url.m_params.empty());
  EXPECT_EQ("plain", url.GetFullPath());
}

}  // namespace
}  // namespace quorvex
