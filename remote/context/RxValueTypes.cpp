/*
 * Does the rectangle, matrix and colour arithmetic of the value types and reads the larger blob
 * forms. Integer rectangles are worked out as edges in 64 bits and turned back into a position and
 * size at the end. Matrices treat points as row vectors, so a matrix multiplied from the left acts
 * before the existing one. The blob readers check size and leading byte before they store
 * anything, so a refused blob leaves the value as it was.
 */
#include "remote/context/RxValueTypes.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvex {

namespace {

int32_t Narrow(int64_t value) { return static_cast<int32_t>(value); }

// floor/ceil results are whole numbers; NaN and values beyond int32 would be
// undefined to convert.
int32_t ClampToInt32(float value) {
  if (std::isnan(value)) return 0;
  // The int32 maximum rounds up to 2147483648 as a float, so >= also catches that value, which the
  // cast below could not represent. The next smaller float, 2147483520, converts normally.
  if (value <= static_cast<float>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (value >= static_cast<float>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

// The first clamp keeps huge values within what an int can hold, the cast drops the fraction, and
// the second clamp gives the byte range: 127.9 becomes 127, 300 becomes 256 and then 255.
int ClampChannel(double value) {
  int channel = static_cast<int>(std::clamp(value, -1.0, 256.0));
  return std::clamp(channel, 0, 255);
}

double Determinant3(double a1, double a2, double a3, double b1, double b2, double b3, double c1, double c2,
                    double c3) {
  return a1 * (b2 * c3 - b3 * c2) - b1 * (a2 * c3 - a3 * c2) + c1 * (a2 * b3 - a3 * b2);
}

}  // namespace

RxIntRect RxIntRect::Join(const RxIntRect& other) const {
  if (IsEmpty()) return other;
  if (other.IsEmpty()) return *this;
  const int64_t left = std::min(x, other.x);
  const int64_t top = std::min(y, other.y);
  // Edges, not sizes, are compared: (0, 0, 10, 10) joined with (20, 5, 10, 10) has right edge 30
  // and bottom edge 15, giving (0, 0, 30, 15).
  const int64_t right = std::max(rx_detail::Add64(x, width), rx_detail::Add64(other.x, other.width));
  const int64_t bottom = std::max(rx_detail::Add64(y, height), rx_detail::Add64(other.y, other.height));
  return RxIntRect(Narrow(left), Narrow(top), Narrow(right - left), Narrow(bottom - top));
}

RxIntRect RxIntRect::Intersect(const RxIntRect& other) const {
  // An empty input gives the all-zero rectangle, while two separate ones keep their negative gap:
  // x 0 to 10 against x 20 to 25 gives left 20 and width -10.
  if (IsEmpty() || other.IsEmpty()) return RxIntRect();
  const int64_t left = std::max(x, other.x);
  const int64_t top = std::max(y, other.y);
  const int64_t right = std::min(rx_detail::Add64(x, width), rx_detail::Add64(other.x, other.width));
  const int64_t bottom = std::min(rx_detail::Add64(y, height), rx_detail::Add64(other.y, other.height));
  return RxIntRect(Narrow(left), Narrow(top), Narrow(right - left), Narrow(bottom - top));
}

bool RxIntRect::HasIntersect(const RxIntRect& other) const {
  if (IsEmpty() || other.IsEmpty()) return false;
  return std::min(rx_detail::Add64(x, width), rx_detail::Add64(other.x, other.width)) > std::max(x, other.x) &&
         std::min(rx_detail::Add64(y, height), rx_detail::Add64(other.y, other.height)) > std::max(y, other.y);
}

bool RxIntRect::Contain(const RxIntPoint& point) const {
  if (IsEmpty()) return false;
  return x <= point.x && point.x <= rx_detail::Add64(x, width) && y <= point.y &&
         point.y <= rx_detail::Add64(y, height);
}

bool RxIntRect::Contain(const RxIntRect& other) const {
  // Tested first, so an empty rectangle contains nothing, not even another empty one.
  if (IsEmpty()) return false;
  if (other.IsEmpty()) return true;
  return other.x >= x && rx_detail::Add64(other.x, other.width) <= rx_detail::Add64(x, width) && other.y >= y &&
         rx_detail::Add64(other.y, other.height) <= rx_detail::Add64(y, height);
}

RxFloatRect RxFloatRect::Intersect(const RxFloatRect& other) const {
  if (width <= 0 || height <= 0 || other.width <= 0 || other.height <= 0) return RxFloatRect();
  const float left = std::max(x, other.x);
  const float top = std::max(y, other.y);
  const float right = std::min(x + width, other.x + other.width);
  const float bottom = std::min(y + height, other.y + other.height);
  return RxFloatRect(left, top, right - left, bottom - top);
}

// Rounds the edges rather than the size: x 1.5 with width 2 spans 1.5 to 3.5, so it becomes x 1
// with width 3, where rounding the width alone would lose a column.
RxIntRect RxFloatRect::EnclousureRect() const {
  const int32_t x0 = ClampToInt32(std::floor(x));
  const int32_t y0 = ClampToInt32(std::floor(y));
  const int32_t x1 = ClampToInt32(std::ceil(x + width));
  const int32_t y1 = ClampToInt32(std::ceil(y + height));
  return RxIntRect(x0, y0, Narrow(static_cast<int64_t>(x1) - x0), Narrow(static_cast<int64_t>(y1) - y0));
}

bool RxTransformationMatrix::operator==(const RxTransformationMatrix& other) const {
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      if (m[i][j] != other.m[i][j]) return false;
    }
  }
  return true;
}

void RxTransformationMatrix::MakeIdentity() {
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) m[i][j] = i == j ? 1.0 : 0.0;
  }
}

RxTransformationMatrix& RxTransformationMatrix::MultLeft(const RxTransformationMatrix& matrix) {
  // The product is built aside because m is still being read, and matrix may be this same object.
  double result[4][4];
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      double sum = 0;
      for (int k = 0; k < 4; ++k) sum += matrix.m[i][k] * m[k][j];
      result[i][j] = sum;
    }
  }
  // Element by element: g++ -O3 misreads a memcpy of the whole array here
  // as an overflow of its first row.
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) m[i][j] = result[i][j];
  }
  return *this;
}

// The scale acts before the existing transform, so the translation row stays as it is: a matrix
// that moves by 10, scaled by 2, maps x = 3 to 16.
RxTransformationMatrix& RxTransformationMatrix::ScaleNonUniform(double sx, double sy) {
  RxTransformationMatrix scale;
  scale.m[0][0] = sx;
  scale.m[1][1] = sy;
  return MultLeft(scale);
}

RxTransformationMatrix& RxTransformationMatrix::Translate(double tx, double ty) {
  // Same result as MultLeft with a translation matrix, but only row 3 changes. The offset passes
  // through the existing axes: on a matrix scaling by 2, Translate(5, 0) adds 10 to m[3][0].
  for (int j = 0; j < 4; ++j) m[3][j] += tx * m[0][j] + ty * m[1][j];
  return *this;
}

bool RxTransformationMatrix::IsIdentityOrTranslation() const {
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      // Only the three offsets are free; m[3][3] must still be exactly 1.
      if (i == 3 && j < 3) continue;
      if (m[i][j] != (i == j ? 1.0 : 0.0)) return false;
    }
  }
  return true;
}

double RxTransformationMatrix::Determinant() const {
  // Cofactor expansion along the first column.
  const double a1 = m[0][0], b1 = m[0][1], c1 = m[0][2], d1 = m[0][3];
  const double a2 = m[1][0], b2 = m[1][1], c2 = m[1][2], d2 = m[1][3];
  const double a3 = m[2][0], b3 = m[2][1], c3 = m[2][2], d3 = m[2][3];
  const double a4 = m[3][0], b4 = m[3][1], c4 = m[3][2], d4 = m[3][3];
  // The letter is the column of m and the digit its row, so the leading factors are m[0][0] to
  // m[0][3] with alternating signs.
  return a1 * Determinant3(b2, b3, b4, c2, c3, c4, d2, d3, d4) - b1 * Determinant3(a2, a3, a4, c2, c3, c4, d2, d3, d4) +
         c1 * Determinant3(a2, a3, a4, b2, b3, b4, d2, d3, d4) - d1 * Determinant3(a2, a3, a4, b2, b3, b4, c2, c3, c4);
}

bool RxTransformationMatrix::IsInvertible() const {
  if (IsIdentityOrTranslation()) return true;
  // The limit is absolute, so a strong reduction counts as not invertible: scaling x and y by
  // 0.00001 gives a determinant of about 1e-10.
  return std::fabs(Determinant()) >= 1e-8;
}

bool RxTransformationMatrix::DeserializePackData(const uint8_t* data, uint32_t size) {
  if (!data) return false;
  if (size == 1 && data[0] == 0) {
    MakeIdentity();
    return true;
  }
  if (size != kPackSize || data[0] != 1) return false;
  // The size check above covers the last read, which ends at 4 + 16 * 8 = 132. As an example, i =
  // 6 fills m[1][2] from byte 52.
  for (int i = 0; i < 16; ++i) m[i / 4][i % 4] = wire::LoadLE<double>(data + 4 + i * 8);
  return true;
}

void RxColor::getHSL(float& hue, float& saturation, float& lightness) const {
  const double r = Red() / 255.0;
  const double g = Green() / 255.0;
  const double b = Blue() / 255.0;
  const double max = std::max({r, g, b});
  const double min = std::min({r, g, b});
  const double l = (max + min) / 2;
  lightness = static_cast<float>(l);
  // Greys have no hue, and leaving here avoids dividing by d = 0 below. Lightness is already
  // stored.
  if (max == min) {
    hue = 0;
    saturation = 0;
    return;
  }
  const double d = max - min;
  double h;
  if (max == r) {
    // Adding 360 keeps hues just below red positive: magenta gives -60 + 360 = 300. Yellow gives
    // 60 + 360 = 420, which the wrap below brings back to 60.
    h = 60 * (g - b) / d + 360;
  } else if (max == g) {
    h = 60 * (b - r) / d + 120;
  } else {
    h = 60 * (r - g) / d + 240;
  }
  if (h >= 360) h -= 360;
  hue = static_cast<float>(h / 360);
  saturation = static_cast<float>(l <= 0.5 ? d / (max + min) : d / (2 - max - min));
}

// Gives one channel along the hue circle: it rises from t1 to t2 over the first sixth, holds t2
// until one half, falls back by two thirds and then stays at t1. A single wrap is enough because
// the caller shifts a hue of 0 to 1 by at most a third.
double RxColor::calcHue(double t1, double t2, double hue) {
  if (hue < 0) hue += 1;
  if (hue > 1) hue -= 1;
  if (hue * 6 < 1) return t1 + (t2 - t1) * hue * 6;
  if (hue * 2 < 1) return t2;
  if (hue * 3 < 2) return t1 + (t2 - t1) * (2.0 / 3.0 - hue) * 6;
  return t1;
}

uint32_t RxColor::makeRGBAFromHSLA(double hue, double saturation, double lightness, double alpha) {
  // Just under 256, so that 1.0 truncates to 255 and the 256 channel values get equal shares of
  // the range; 0.5 becomes 127.
  const double scale = std::nextafter(256.0, 0.0);
  int red, green, blue;
  if (saturation == 0) {
    red = green = blue = ClampChannel(lightness * scale);
  } else {
    // For hue 0, saturation 1 and lightness 0.5, t2 is 1 and t1 is 0, so red is 255 and green and
    // blue are 0.
    const double t2 =
        lightness < 0.5 ? lightness * (1 + saturation) : lightness + saturation - lightness * saturation;
    const double t1 = 2 * lightness - t2;
    red = ClampChannel(calcHue(t1, t2, hue + 1.0 / 3.0) * scale);
    green = ClampChannel(calcHue(t1, t2, hue) * scale);
    blue = ClampChannel(calcHue(t1, t2, hue - 1.0 / 3.0) * scale);
  }
  const int a = ClampChannel(alpha * scale);
  return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(red) << 16 | static_cast<uint32_t>(green) << 8 |
         static_cast<uint32_t>(blue);
}

bool RxColor::DeserializePackData(const uint8_t* data, uint32_t size) {
  if (!data) return false;
  if (size == 1 && data[0] == 0) {
    color = 0;
    valid = false;
    return true;
  }
  if ((size != 4 && size != 5) || data[0] != 1) return false;
  const uint32_t a = size == 5 ? data[4] : 255;
  // Alpha comes last in the blob but goes into the top byte: 1, 16, 32, 48 gives 0xFF102030.
  color = a << 24 | static_cast<uint32_t>(data[1]) << 16 | static_cast<uint32_t>(data[2]) << 8 | data[3];
  valid = true;
  return true;
}

bool RxGradientColorStop::DeserializePackData(const uint8_t* data, uint32_t size) {
  float fields[5];
  if (!rx_detail::Unpack4s(data, size, fields, 5)) return false;
  offset = fields[0];
  red = fields[1];
  green = fields[2];
  blue = fields[3];
  alpha = fields[4];
  return true;
}

bool RxFilterEffect::DeserializePackData(const uint8_t* data, uint32_t size) {
  if (!data || size < 1) return false;
  const uint8_t kind = data[0];
  if (kind > kDropShadow) return false;
  // The drop shadow needs 1 type byte, three floats and 4 colour bytes, 17 in all. Longer blobs
  // are accepted and their extra bytes ignored, unlike in the other readers here.
  const uint32_t needed = kind == kNone ? 1 : kind == kDropShadow ? 17 : 5;
  if (size < needed) return false;
  // Filled aside from defaults, so fields the new type does not use are reset rather than left
  // over from an earlier effect.
  RxFilterEffect read;
  read.type = kind;
  if (kind >= kGrayscale && kind <= kContrast) {
    read.amount = wire::LoadLE<float>(data + 1);
  } else if (kind == kBlur) {
    read.stdDeviation = wire::LoadLE<float>(data + 1);
  } else if (kind == kDropShadow) {
    read.stdDeviation = wire::LoadLE<float>(data + 1);
    read.dx = wire::LoadLE<float>(data + 5);
    read.dy = wire::LoadLE<float>(data + 9);
    read.color = RxColor(static_cast<uint32_t>(data[16]) << 24 | static_cast<uint32_t>(data[13]) << 16 |
                             static_cast<uint32_t>(data[14]) << 8 | data[15],
                         true);
  }
  *this = read;
  return true;
}

}  // namespace quorvex
