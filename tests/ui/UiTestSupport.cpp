/*
 * Provides the UI tests' resource path, hex conversion, pattern images and the wait for the shared
 * icon cache. Images are drawn by a Python script, which prints them as hex text that FromHex
 * turns back into bytes.
 */
#include "tests/ui/UiTestSupport.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "testing/SourcePath.h"
#include "platform/foundation/Environment.h"
#include "testing/peers/PythonOracle.h"
#include "ui/Favicon/HLFaviconCacheManager.h"

namespace talvo::testing_ui {

namespace {

// The resource bundles ("halden.bundle") come from the repository.
[[maybe_unused]] const bool kResources = [] {
  // Runs during static initialization and replaces a value already set.
  setenv("TALVO_RESOURCES", testing_support::SourcePath("/resources").c_str(), 1);
  return true;
}();

std::string MakeImage(const char* format) {
  const std::string script = std::string(R"(
import io, sys
from PIL import Image
im = Image.new('RGBA', (48, 48))
for y in range(48):
    for x in range(48):
        im.putpixel((x, y), ((x * 5) % 256, (y * 5) % 256, (x * y) % 256, 0 if (x + y) % 7 == 0 else 255))
out = io.BytesIO()
fmt = ')") + format + R"('
if fmt == 'ICO':
    im.save(out, 'ICO', sizes=[(16, 16), (32, 32), (48, 48)], bitmap_format='bmp')
else:
    im.save(out, fmt)
sys.stdout.write(out.getvalue().hex())
)";
  std::string hex;
  EXPECT_TRUE(testing_support::RunPython(script, "", hex)) << format;
  return FromHex(hex);
}

}  // namespace

bool SharedIconCacheSettled() {
  // IfExists makes no cache just to wait for it.
  auto cache = platform::Singleton<HLFaviconCacheManager>::IfExists();
  return !cache || WaitFor([&] { return cache->IsCacheLoaded() && cache->RunningFetches() == 0; });
}

std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Unsigned matters: as a negative char, a byte such as 0xC3 would index outside the digits.
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

std::string FromHex(const std::string& hex) {
  std::string bytes;
  // A last unpaired digit is dropped: "abc" gives the one byte 0xAB.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

const std::string& PatternIco() {
  // Python runs at the first call only.
  static const std::string ico = MakeImage("ICO");
  return ico;
}

const std::string& PatternPng() {
  static const std::string png = MakeImage("PNG");
  return png;
}

}  // namespace talvo::testing_ui
