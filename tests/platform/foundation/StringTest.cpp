// UTF-8 validation: ASCII runs of any length, sequences on either side of a
// sixteen-byte block and within the text's last sixteen bytes, and the forms
// that are not UTF-8 wherever they stand.
#include "platform/foundation/String.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

TEST(Utf8Test, ValidAndInvalidTextAtEveryOffset) {
  struct Case {
    const char* name;
    std::string piece;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"ascii", "a", true},
      {"two bytes", "\xC3\xA9", true},
      {"three bytes", "\xE2\x82\xAC", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"lone continuation", "\x80", false},
      {"truncated two", "\xC3", false},
      {"truncated four", "\xF0\x9F\x98", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"byte FF", "\xFF", false},
      // Either side of each limit of the lead bytes' ranges.
      {"least two", "\xC2\x80", true},
      {"overlong two", "\xC1\xBF", false},
      {"least three", "\xE0\xA0\x80", true},
      {"overlong three, top", "\xE0\x9F\xBF", false},
      {"last before surrogates", "\xED\x9F\xBF", true},
      {"least four", "\xF0\x90\x80\x80", true},
      {"overlong four", "\xF0\x8F\xBF\xBF", false},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"lead F5", "\xF5\x80\x80\x80", false},
      {"three, continuation missing", "\xE2\x28\xA1", false},
  };
  for (const Case& c : cases) {
    // Before, inside and after eight-byte runs of ASCII, and at the end.
    for (size_t before : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 23u, 31u}) {
      for (size_t after : {0u, 1u, 8u, 13u, 15u, 16u, 17u}) {
        const std::string text = std::string(before, 'x') + c.piece + std::string(after, 'y');
        EXPECT_EQ(IsValidUtf8(text), c.valid) << c.name << " after " << before << " before " << after;
      }
    }
  }
  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_TRUE(IsValidUtf8(std::string(1000, 'a')));
  EXPECT_TRUE(String::FromUtf8("a\xC3(b").IsNil());
  EXPECT_EQ(String::FromUtf8("caf\xC3\xA9").Utf8(), "caf\xC3\xA9");
}

}  // namespace
}  // namespace platform
