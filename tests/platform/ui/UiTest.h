#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/graphics/Image.h"
#include "platform/ui/AlertDialog.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "testing/ui/Driver.h"
#include "testing/ui/TestEnvironment.h"

namespace platform::ui {

// A kit test: a fresh environment with a shown main window, a driver, and
// the census checked at the end.
class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FailModalStalls();
    window = Window::Create();
    window->MakeMain();
  }
  void TearDown() override {
    window.reset();
    EXPECT_EQ(env.TearDown(), "");
    AlertDialog::SetModalStallHandler(nullptr);
  }

 public:
  // A modal alert left waiting with nothing to run fails the test.
  static void FailModalStalls() {
    AlertDialog::SetModalStallHandler([](const std::string& why) { ADD_FAILURE() << why; });
  }

  testing_support::ui::TestEnvironment env;
  testing_support::ui::Driver driver{env};
  std::shared_ptr<Window> window;
};

// A pixel of an ARGB32 image (first row at the top) as 0xAARRGGBB,
// premultiplied.
inline uint32_t PixelAt(const Image& image, int x, int y) {
  const uint8_t* row = image.Data() + static_cast<size_t>(y) * image.BytesPerRow();
  const uint8_t* p = row + static_cast<size_t>(x) * 4;
  return (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}

// The pixels of an image, row by row without padding.
inline std::vector<uint8_t> PixelRows(const Image& image) {
  std::vector<uint8_t> out;
  for (int y = 0; y < image.Height(); ++y) {
    const uint8_t* row = image.Data() + static_cast<size_t>(y) * image.BytesPerRow();
    out.insert(out.end(), row, row + static_cast<size_t>(image.Width()) * 4);
  }
  return out;
}

// Every channel of a and b within tolerance.
inline ::testing::AssertionResult PixelNear(uint32_t actual, uint32_t expected, int tolerance) {
  for (int shift = 0; shift < 32; shift += 8) {
    int a = static_cast<int>((actual >> shift) & 255), e = static_cast<int>((expected >> shift) & 255);
    if (std::abs(a - e) > tolerance) {
      char buffer[80];
      snprintf(buffer, sizeof buffer, "pixel %08x, expected %08x (+-%d)", actual, expected, tolerance);
      return ::testing::AssertionFailure() << buffer;
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace platform::ui
