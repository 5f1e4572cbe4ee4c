/*
 * Checks that PropertyList turns Value trees into XML and binary property lists and back, and that
 * it reports failure with a message on input it cannot handle. One sample tree feeds both a round
 * trip through Serialize and Parse and a comparison with Python's plistlib; another test parses
 * what plistlib wrote. The remaining tests hold SerializeXml to the same bytes as Serialize and
 * look at the file left on disk. Failure shows as an empty optional or false, so each result is
 * asserted before it is dereferenced.
 */
#include "platform/foundation/PropertyList.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/AtomicFile.h"
#include "testing/peers/PythonOracle.h"

namespace platform {
namespace {

using Format = PropertyList::Format;

// Dates count seconds from the start of 2001, so 86400 is 2001-01-02. The quarter second in
// 86400.25 exercises fractions, which a caller may request only for the binary format. A change to
// an entry here must be matched in the canonical text that the Python test expects.
Value Sample(bool wholeSecondDates) {
  return Value(Dictionary{
      {"flag", false},
      {"yes", true},
      {"zero", 0},
      {"neg", -42},
      {"big", 9007199254740993LL},  // 2^53 + 1: not a double
      {"max", INT64_MAX},
      {"min", INT64_MIN},
      {"real", 0.1},
      {"text", "\xC3\xA7 \xE2\x9C\x93 <&>"},
      {"empty", ""},
      {"data", Bytes{0, 255, 10, 60}},
      {"date", Date{wholeSecondDates ? 86400.0 : 86400.25}},
      {"before", Date{-31536000.0}},  // 365 days; 2000 was a leap year
      {"list", Array{1, "two", Dictionary{{"three", 3.5}}, Array{}}},
      {"nested", Dictionary{{"inner", Dictionary{{"deep", Array{Dictionary{}}}}}}},
  });
}

TEST(PropertyListTest, RoundTripsInBothFormats) {
  struct Case {
    Format format;
    bool wholeSeconds;  // XML dates keep whole seconds only
  } cases[] = {{Format::kXml, true}, {Format::kBinary, false}};
  for (const Case& c : cases) {
    Value sample = Sample(c.wholeSeconds);
    std::string error;
    std::optional<std::string> bytes = PropertyList::Serialize(sample, c.format, &error);
    ASSERT_TRUE(bytes) << error;
    std::optional<Value> back = PropertyList::Parse(*bytes, &error);
    ASSERT_TRUE(back) << error;
    // Comparing whole trees also checks types and nesting; Describe prints the parsed side when
    // they differ.
    EXPECT_EQ(*back, sample) << back->Describe();
  }
}

// A canonical text of what Python's plistlib decoded.
const char* kPythonCanonical = R"PY(
import plistlib, sys, datetime
def canon(v):
    if isinstance(v, dict):
        return "{" + ",".join("%s:%s" % (k, canon(v[k])) for k in sorted(v)) + "}"
    if isinstance(v, list):
        return "[" + ",".join(canon(x) for x in v) + "]"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return "i%d" % v
    if isinstance(v, float):
        return "r%r" % v
    if isinstance(v, bytes):
        return "b" + v.hex()
    if isinstance(v, datetime.datetime):
        return "d" + v.isoformat()
    return "s" + v
data = sys.stdin.buffer.read()
fmt = plistlib.FMT_BINARY if data.startswith(b"bplist00") else plistlib.FMT_XML
print(("binary " if fmt == plistlib.FMT_BINARY else "xml ") + canon(plistlib.loads(data, fmt=fmt)))
)PY";

TEST(PropertyListTest, PythonPlistlibReadsWhatWeWrite) {
  // Keys appear sorted because the script sorts them, not in the order Sample lists them. Each
  // scalar carries a type letter, so an integer that came back as a real would show: zero is i0,
  // not r0.0. The data bytes 0, 255, 10, 60 become 00ff0a3c, and -31536000 seconds becomes
  // 2000-01-02.
  const std::string expected =
      "{before:d2000-01-02T00:00:00,big:i9007199254740993,data:b00ff0a3c,date:d2001-01-02T00:00:00,"
      "empty:s,flag:false,list:[i1,stwo,{three:r3.5},[]],max:i9223372036854775807,"
      "min:i-9223372036854775808,neg:i-42,nested:{inner:{deep:[{}]}},real:r0.1,"
      "text:s\xC3\xA7 \xE2\x9C\x93 <&>,yes:true,zero:i0}";
  for (Format format : {Format::kXml, Format::kBinary}) {
    // Whole seconds are used for binary too, so that one expected text serves both formats; a
    // quarter second would add a fraction to Python's isoformat output.
    std::optional<std::string> bytes = PropertyList::Serialize(Sample(true), format);
    ASSERT_TRUE(bytes);
    std::string out;
    ASSERT_TRUE(testing_support::RunPython(kPythonCanonical, *bytes, out));
    // The prefix comes from the script's look at the leading bytes, so this also proves that the
    // requested format was written. The final newline is the one Python's print adds.
    EXPECT_EQ(out, std::string(format == Format::kXml ? "xml " : "binary ") + expected + "\n");
  }
}

TEST(PropertyListTest, ReadsWhatPythonPlistlibWrites) {
  const char* script = R"PY(
import plistlib, sys, datetime
doc = {"name": "caf\u00e9", "count": -7, "wide": 2**62 + 3, "ratio": 2.5, "on": True,
       "blob": b"\x01\x02", "when": datetime.datetime(2001, 1, 1, 0, 1, 40),
       "items": [1, {"k": "v"}]}
fmt = plistlib.FMT_BINARY if sys.stdin.read() == "binary" else plistlib.FMT_XML
sys.stdout.buffer.write(plistlib.dumps(doc, fmt=fmt))
)PY";
  // 2**62 + 3 has no exact double, so it matches only if the integer never passes through one. The
  // script's time of 00:01:40 on 2001-01-01 is 60 + 40 = 100 seconds after the epoch, hence
  // Date{100}.
  Value expected(Dictionary{{"name", "caf\xC3\xA9"},
                            {"count", -7},
                            {"wide", (1LL << 62) + 3},
                            {"ratio", 2.5},
                            {"on", true},
                            {"blob", Bytes{1, 2}},
                            {"when", Date{100}},
                            {"items", Array{1, Dictionary{{"k", "v"}}}}});
  // The word goes to the script as its standard input and selects the format there; anything other
  // than "binary" gives XML.
  for (const char* which : {"xml", "binary"}) {
    std::string out;
    ASSERT_TRUE(testing_support::RunPython(script, which, out));
    std::string error;
    std::optional<Value> parsed = PropertyList::Parse(out, &error);
    ASSERT_TRUE(parsed) << which << ": " << error;
    EXPECT_EQ(*parsed, expected) << which << ": " << parsed->Describe();
  }
}

TEST(PropertyListTest, MalformedInputIsAnErrorNotACrash) {
  std::string truncated = *PropertyList::Serialize(Sample(true), Format::kBinary);
  // Keeps the bplist00 header but loses the end of the data, where a binary property list has its
  // trailer.
  truncated.resize(truncated.size() / 2);
  std::string badOffsets = *PropertyList::Serialize(Value(Array{1, 2, 3}), Format::kBinary);
  // The last 32 bytes of a binary property list are its trailer, which holds the integer sizes,
  // the object count and the position of the offset table. Filling it with 0xff makes all of these
  // absurdly large while the header and objects stay intact.
  for (size_t i = badOffsets.size() - 32; i < badOffsets.size(); ++i) badOffsets[i] = '\xff';
  const std::string inputs[] = {
      "",
      "not a property list",
      "bplist00",
      truncated,
      badOffsets,
      "<?xml version=\"1.0\"?><plist><dict><key>a</key>",
      "<plist><integer>12</string></plist>",
  };
  for (const std::string& input : inputs) {
    std::string error;
    // Reports only the length, since some inputs are binary.
    EXPECT_FALSE(PropertyList::Parse(input, &error)) << input.size() << " bytes";
    EXPECT_FALSE(error.empty());
  }
}

// leaf, nested depth arrays down.
Value Nested(int depth, Value leaf) {
  // Each turn wraps the previous result in a one-element array: depth 2 gives [[leaf]], and depth
  // 0 returns the leaf unchanged.
  for (int i = 0; i < depth; ++i) leaf = Value(Array{leaf});
  return leaf;
}

// n bytes counting up from seed.
Bytes Counting(size_t n, uint8_t seed) {
  Bytes bytes(n);
  // Steps by 7 and wraps at 256: seed 3 gives 3, 10, 17 and so on, and index 37 gives 262, stored
  // as 6. As 7 is odd, all 256 byte values occur before the pattern repeats.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

TEST(PropertyListTest, RefusesWhatAPropertyListCannotHold) {
  class Thing : public Object {};
  // The bad values sit at the top, inside containers and in a dictionary key, so the check has to
  // reach the whole tree. The string with a NUL needs its explicit length of 10, or it would end
  // at "nul". A lone 0xc3 opens a two-byte UTF-8 character that never finishes, and 1e12 seconds
  // lies over 31,000 years after 2001.
  const Value values[] = {
      Value(),
      Value(Dictionary{{"object", Make<Thing>()}}),
      Value(Array{Opaque{nullptr, "cookie list"}}),
      Value(std::string("nul\0inside", 10)),
      Value(std::string("\xff\xfe not utf-8")),
      Value(Dictionary{{std::string("\xc3"), 1}}),
      Value(Date{1e12}),
      Value(Array{std::string("\xff\xfe not utf-8")}),
      Nested(600, Value(true)),
  };
  for (const Value& v : values) {
    std::string error;
    EXPECT_FALSE(PropertyList::Serialize(v, Format::kXml, &error)) << v.Describe();
    EXPECT_FALSE(error.empty()) << v.Describe();
    // The XML writer into a buffer refuses the same.
    std::string buffer;
    // Without this, the message left by Serialize would satisfy the check on SerializeXml.
    error.clear();
    EXPECT_FALSE(PropertyList::SerializeXml(v, buffer, &error)) << v.Describe();
    EXPECT_FALSE(error.empty()) << v.Describe();
  }
}

// The XML writer into a kept buffer gives libplist's bytes: text escaped as
// libplist escapes it, data lines as wide and as indented as libplist lays
// them out at each depth, empty containers; a tree holding numbers or
// dates goes through libplist whole.
TEST(PropertyListTest, XmlIntoAKeptBufferEqualsLibplistsBytes) {
  std::vector<std::pair<std::string, Value>> cases = {
      {"bookmark-like",
       Value(Dictionary{{"label", "Bookmarks"},
                        {"readOnly", false},
                        {"child", Array{Dictionary{{"label", "A & <b> \"q\" 'a' \xC3\xA9 ]]> \t\r\n\x01"},
                                                   {"url", "https://example.com/?a=1&b=2"},
                                                   {"sync", true},
                                                   {"appIcon", Counting(2000, 3)}},
                                        Dictionary{}, Array{}}},
                        {"k&<y>", ""}})},
      {"a string alone", Value("text")},
      {"true alone", Value(true)},
      {"data alone", Value(Counting(100, 1))},
      {"empty data", Value(Array{Bytes{}})},
      {"numbers and dates", Sample(true)},
      {"a number deep inside", Value(Dictionary{{"a", Array{Dictionary{{"b", 1}}}}})},
  };
  // Adds 7 x 7 = 49 cases. Lengths 1, 2 and 3 cover the three base64 endings: two padding signs,
  // one and none. Lengths 44, 45 and 46 surround 45 bytes, which encode to exactly 60 characters.
  for (int depth : {1, 2, 3, 7, 8, 9, 12}) {
    for (size_t n : {1u, 2u, 3u, 44u, 45u, 46u, 200u}) {
      cases.emplace_back("data of " + std::to_string(n) + " at depth " + std::to_string(depth),
                         Nested(depth, Value(Counting(n, static_cast<uint8_t>(depth)))));
    }
  }
  // Starts non-empty and is shared by all cases, so a writer that appended, or left an old tail
  // behind a shorter result, would fail the comparison.
  std::string buffer = "left over from an earlier, longer use of the buffer";
  for (const auto& [name, value] : cases) {
    std::optional<std::string> expected = PropertyList::Serialize(value, Format::kXml);
    ASSERT_TRUE(expected) << name;
    ASSERT_TRUE(PropertyList::SerializeXml(value, buffer)) << name;
    EXPECT_EQ(buffer, *expected) << name;
  }
}

TEST(PropertyListTest, WritesFilesAtomicallyForTheOwnerOnly) {
  // The test creates no directories itself, so the path also covers a file placed two levels below
  // the root.
  std::string path = AppDataRoot() + "/sub/dir/list.plist";
  ASSERT_TRUE(PropertyList::WriteFileAtomically(path, Value(Dictionary{{"a", 1}}), Format::kXml));
  // The second write goes over an existing file; reading back 2 further down shows that it
  // replaced the first content.
  ASSERT_TRUE(PropertyList::WriteFileAtomically(path, Value(Dictionary{{"a", 2}}), Format::kXml));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
  // the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::optional<Value> back = PropertyList::ReadFile(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->DictionaryPtr()->Get("a").AsInt(), 2);
}

}  // namespace
}  // namespace platform
