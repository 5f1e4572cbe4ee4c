#pragma once

// PNG files read back as pixels, and the pixel comparison of tests that check
// a drawn page against a reference. Header-only, over Cairo; any thread.

#include <cairo.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace testing_support {

// A picture's pixels as Cairo holds them: 0xAARRGGBB words (premultiplied),
// row after row.
struct PngPicture {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;

  uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// False when the file is no readable PNG.
inline bool LoadPngPicture(const std::string& file, PngPicture& picture) {
  cairo_surface_t* surface = cairo_image_surface_create_from_png(file.c_str());
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return false;
  }
  cairo_surface_flush(surface);
  picture.width = cairo_image_surface_get_width(surface);
  picture.height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  picture.pixels.resize(static_cast<size_t>(picture.width) * picture.height);
  for (int y = 0; y < picture.height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
    std::copy(row, row + picture.width, picture.pixels.begin() + static_cast<ptrdiff_t>(y) * picture.width);
  }
  cairo_surface_destroy(surface);
  return true;
}

// The largest difference between the two pixels' channels, over the lowest
// channels of the words: 3 compares red, green and blue, 4 alpha too.
inline int ChannelDifference(uint32_t a, uint32_t b, int channels = 4) {
  int most = 0;
  for (int shift = 0; shift < 8 * channels; shift += 8) {
    most = std::max(most, std::abs(static_cast<int>((a >> shift) & 255) - static_cast<int>((b >> shift) & 255)));
  }
  return most;
}

}  // namespace testing_support
