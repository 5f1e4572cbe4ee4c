/*
 * Runs a chain of filter steps over 32-bit premultiplied pixels. Saturation, brightness, contrast
 * and hue are first turned into a 4 by 5 matrix, so a single per-pixel routine serves them and the
 * explicit matrices; blurs go to GaussianBlur. The steps share one buffer, so each starts from the
 * previous step's result, already rounded to 8 bits, and their order matters. Apply filters a
 * private copy of the whole image and crops last, which lets a blur draw on pixels outside the
 * crop.
 */
#include "platform/graphics/ImageFilter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/graphics/GaussianBlur.h"

namespace platform {

namespace {

// Luma weights of Rec. 709.
constexpr double kLr = 0.2125, kLg = 0.7154, kLb = 0.0721;

// The bias column is multiplied by alpha because the colours are premultiplied. Red 0.25 at alpha
// 0.5 is straight 0.5; a bias of 0.5 gives 0.25 + 0.5 * 0.5 = 0.5, which is straight 1.0 as
// wanted.
void ApplyMatrix(uint8_t* data, int w, int h, size_t stride, const double m[4][5]) {
  for (int y = 0; y < h; ++y) {
    uint8_t* p = data + y * stride;
    for (int x = 0; x < w; ++x, p += 4) {
      // Memory holds blue, green, red, alpha while the matrix expects red first, hence the crossed
      // indices here and in the stores below.
      double in[4] = {p[2] / 255.0, p[1] / 255.0, p[0] / 255.0, p[3] / 255.0};
      double out[4];
      for (int c = 0; c < 4; ++c)
        out[c] = m[c][0] * in[0] + m[c][1] * in[1] + m[c][2] * in[2] + m[c][3] * in[3] + m[c][4] * in[3];
      double a = std::clamp(out[3], 0.0, 1.0);
      // A premultiplied colour may not exceed its alpha, so alpha is clamped first and serves as
      // the upper limit. This also keeps the rounded values within a byte.
      for (int c = 0; c < 3; ++c) out[c] = std::clamp(out[c], 0.0, a);
      p[2] = static_cast<uint8_t>(std::lround(out[0] * 255));
      p[1] = static_cast<uint8_t>(std::lround(out[1] * 255));
      p[0] = static_cast<uint8_t>(std::lround(out[2] * 255));
      p[3] = static_cast<uint8_t>(std::lround(a * 255));
    }
  }
}

void ControlsMatrix(const ImageFilterStep& s, double m[4][5]) {
  // Saturation around the luma, then brightness, then contrast around 0.5:
  // c' = k * (sat(c) + b - 0.5) + 0.5, all affine in c.
  double sat = s.saturation, k = s.contrast;
  // Saturation 0 makes all three rows the luma weights, giving grey, and 1 gives the identity.
  // Each row sums to 1 for any saturation, so greys stay as they are.
  double rows[3][3] = {
      {kLr + sat * (1 - kLr), kLg - sat * kLg, kLb - sat * kLb},
      {kLr - sat * kLr, kLg + sat * (1 - kLg), kLb - sat * kLb},
      {kLr - sat * kLr, kLg - sat * kLg, kLb + sat * (1 - kLb)},
  };
  for (int c = 0; c < 3; ++c) {
    for (int j = 0; j < 3; ++j) m[c][j] = k * rows[c][j];
    m[c][3] = 0;
    // The constant part of the formula above. With contrast 2 and brightness 0.1 it is 2 * -0.4 +
    // 0.5 = -0.3, so 0.5 becomes 2 * 0.5 - 0.3 = 0.7.
    m[c][4] = k * (s.brightness - 0.5) + 0.5;
  }
  m[3][0] = m[3][1] = m[3][2] = m[3][4] = 0;
  m[3][3] = 1;
}

void HueMatrix(double angle, double m[4][5]) {
  double c = std::cos(angle), s = std::sin(angle);
  // In each row the cosine factors sum to 0, as do the sine factors, and the constants sum to 1,
  // so greys survive every angle. At angle 0 the rows reduce to the identity.
  double rows[3][3] = {
      {0.213 + c * 0.787 - s * 0.213, 0.715 - c * 0.715 - s * 0.715, 0.072 - c * 0.072 + s * 0.928},
      {0.213 - c * 0.213 + s * 0.143, 0.715 + c * 0.285 + s * 0.140, 0.072 - c * 0.072 - s * 0.283},
      {0.213 - c * 0.213 - s * 0.787, 0.715 - c * 0.715 + s * 0.715, 0.072 + c * 0.928 + s * 0.072},
  };
  for (int r = 0; r < 3; ++r) {
    for (int j = 0; j < 3; ++j) m[r][j] = rows[r][j];
    m[r][3] = m[r][4] = 0;
  }
  m[3][0] = m[3][1] = m[3][2] = m[3][4] = 0;
  m[3][3] = 1;
}

}  // namespace

ImageFilterStep ImageFilterStep::ColorMatrix(const double rows[4][5]) {
  ImageFilterStep s;
  s.kind = Kind::kColorMatrix;
  // The parameter is really a pointer, so the size must come from the member array.
  std::memcpy(s.matrix, rows, sizeof s.matrix);
  return s;
}

ImageFilterStep ImageFilterStep::ColorControls(double saturation, double brightness, double contrast) {
  ImageFilterStep s;
  s.kind = Kind::kColorControls;
  s.saturation = saturation;
  s.brightness = brightness;
  s.contrast = contrast;
  return s;
}

ImageFilterStep ImageFilterStep::HueRotate(double radians) {
  ImageFilterStep s;
  s.kind = Kind::kHueRotate;
  s.angle = radians;
  return s;
}

ImageFilterStep ImageFilterStep::GaussianBlur(double sigma) {
  ImageFilterStep s;
  s.kind = Kind::kGaussianBlur;
  s.sigma = sigma;
  return s;
}

void ImageFilter::ApplyInPlace(uint8_t* data, int width, int height, size_t stride,
                               const std::vector<ImageFilterStep>& steps) {
  if (!data || width <= 0 || height <= 0) return;
  for (const ImageFilterStep& s : steps) {
    // Scratch space that the controls and hue cases fill completely before ApplyMatrix reads it.
    double m[4][5];
    switch (s.kind) {
      case ImageFilterStep::Kind::kColorMatrix:
        ApplyMatrix(data, width, height, stride, s.matrix);
        break;
      case ImageFilterStep::Kind::kColorControls:
        ControlsMatrix(s, m);
        ApplyMatrix(data, width, height, stride, m);
        break;
      case ImageFilterStep::Kind::kHueRotate:
        HueMatrix(s.angle, m);
        ApplyMatrix(data, width, height, stride, m);
        break;
      case ImageFilterStep::Kind::kGaussianBlur:
        GaussianBlur::BlurPremultipliedBGRA(data, width, height, stride, s.sigma);
        break;
    }
  }
}

RefPtr<Image> ImageFilter::Apply(const Image& source, const std::vector<ImageFilterStep>& steps, const Rect& crop) {
  // Masks have one byte per pixel, while the steps read and write four.
  if (source.IsMask()) return nullptr;
  RefPtr<Image> work = Image::CreateCopyOfData(source.Data(), source.Width(), source.Height(),
                                               source.BytesPerRow(), PixelFormat::kPremultipliedBGRA);
  if (!work) return nullptr;
  // Writing through the const pointer is acceptable here because work was just made and nobody
  // else holds it.
  uint8_t* data = const_cast<uint8_t*>(work->Data());
  // The fourth byte of an opaque source is ignored and may hold anything, but the filters read it
  // as alpha, so it is set to opaque first.
  if (source.Format() == PixelFormat::kOpaqueBGRX) {
    for (int y = 0; y < work->Height(); ++y)
      for (int x = 0; x < work->Width(); ++x) data[y * work->BytesPerRow() + x * 4 + 3] = 255;
  }
  ApplyInPlace(data, work->Width(), work->Height(), work->BytesPerRow(), steps);
  cairo_surface_mark_dirty(work->CairoSurface());
  RefPtr<Image> cut = work->CreateSubImage(crop);
  if (!cut) return nullptr;
  // The cut shares the full-size buffer and would keep it alive; copying lets that buffer go when
  // this function returns.
  return Image::CreateCopyOfData(cut->Data(), cut->Width(), cut->Height(), cut->BytesPerRow(),
                                 PixelFormat::kPremultipliedBGRA);
}

}  // namespace platform
