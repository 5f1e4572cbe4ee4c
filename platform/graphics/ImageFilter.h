#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/graphics/Geometry.h"
#include "platform/graphics/Image.h"

namespace platform {

// One step of an image filter chain. Colour steps work on premultiplied
// pixels as if on straight colour: each output colour is
//   sum_j m[c][j] * in[j] + bias[c] * in.alpha
// over the premultiplied inputs (r, g, b, a), which equals applying the matrix
// to straight colour whenever the alpha row is (0, 0, 0, 1) and scales all
// four components alike for an opacity matrix. Results are clamped to a valid
// premultiplied pixel.
struct ImageFilterStep {
  enum class Kind { kColorMatrix, kColorControls, kHueRotate, kGaussianBlur };
  Kind kind = Kind::kColorMatrix;
  // kColorMatrix: rows r, g, b, a of (r, g, b, a, bias).
  double matrix[4][5] = {{1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {0, 0, 1, 0, 0}, {0, 0, 0, 1, 0}};
  // kColorControls: saturation (1 keeps colour, 0 grey by Rec. 709 luma),
  // brightness (added), contrast (scales around 0.5).
  double saturation = 1, brightness = 0, contrast = 1;
  // kHueRotate: radians, rotating hue around the grey axis.
  double angle = 0;
  // kGaussianBlur: standard deviation in pixels.
  double sigma = 0;

  static ImageFilterStep ColorMatrix(const double rows[4][5]);
  static ImageFilterStep ColorControls(double saturation, double brightness, double contrast);
  static ImageFilterStep HueRotate(double radians);
  static ImageFilterStep GaussianBlur(double sigma);
};

// A small CPU filter module: colour matrices, colour controls, hue rotation
// and the shared Gaussian blur, applied in order.
class ImageFilter {
 public:
  // Filters premultiplied B, G, R, A pixels in place; pixels beyond the
  // buffer count as transparent for the blur.
  static void ApplyInPlace(uint8_t* data, int width, int height, size_t stride,
                           const std::vector<ImageFilterStep>& steps);
  // A new image of the crop rectangle (image pixels, rounded out and cut to
  // the image) of the filtered source; null when nothing is left.
  static RefPtr<Image> Apply(const Image& source, const std::vector<ImageFilterStep>& steps,
                             const Rect& crop);
};

}  // namespace platform
