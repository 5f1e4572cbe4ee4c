#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// The one Gaussian blur of this library, shared by shadows and image filters.
// Pixels outside the buffer count as transparent. Standard deviations below 2
// convolve with the sampled Gaussian kernel (radius ceil(3 sigma)); larger ones
// use three successive box blurs of the width d = floor(sigma * 3 * sqrt(2 pi)
// / 4 + 0.5), which match the Gaussian to within about 3 % of full scale at a
// fraction of the cost. Work is done in floating point and rounded once.
class GaussianBlur {
 public:
  // Shadows are given a blur value b; their standard deviation is b / 2.
  static double SigmaForShadowBlur(double blur) { return blur > 0 ? blur / 2 : 0; }
  // How far (in pixels) a pixel's value spreads on each side.
  static int Extent(double sigma);

  static void BlurAlpha8(uint8_t* data, int width, int height, size_t stride, double sigma);
  // Four interleaved channels (premultiplied B, G, R, A), blurred alike.
  static void BlurPremultipliedBGRA(uint8_t* data, int width, int height, size_t stride,
                                    double sigma);
};

}  // namespace platform
