#pragma once

#include <array>

#include "platform/graphics/Geometry.h"

namespace platform::ui {

// A 4 x 4 transform of layer space, row-vector convention like
// AffineTransform: a point (x, y, z, 1) times the matrix; Concat(a, b) applies
// a first, then b. The compositor draws the affine part (m11 m12 m21 m22 m41
// m42); the rest is kept for callers that set perspective or depth.
struct Matrix4 {
  // m[row][column], rows 0..3 = m1x..m4x.
  std::array<std::array<double, 4>, 4> m{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};

  static Matrix4 Identity() { return {}; }
  static Matrix4 MakeTranslation(double tx, double ty, double tz = 0);
  static Matrix4 MakeScale(double sx, double sy, double sz = 1);
  // Rotation by an angle around the axis (x, y, z); a zero axis gives the identity.
  static Matrix4 MakeRotation(double radians, double x = 0, double y = 0, double z = 1);
  static Matrix4 FromAffine(const AffineTransform& t);
  static Matrix4 Concat(const Matrix4& first, const Matrix4& then);

  bool IsIdentity() const { return *this == Matrix4{}; }
  // True when the matrix maps the plane z = 0 like an affine transform.
  bool IsAffine() const;
  // The part that acts on the plane z = 0, dropping depth and perspective.
  AffineTransform Affine() const {
    return AffineTransform(m[0][0], m[0][1], m[1][0], m[1][1], m[3][0], m[3][1]);
  }
  // The inverse, or the matrix unchanged when it has none.
  Matrix4 Inverted() const;
  double Determinant() const;
  // A point of the plane z = 0, with the perspective divide.
  Point Apply(Point p) const;

  // The given operation first, then this matrix.
  Matrix4 Translated(double tx, double ty, double tz = 0) const { return Concat(MakeTranslation(tx, ty, tz), *this); }
  Matrix4 Scaled(double sx, double sy, double sz = 1) const { return Concat(MakeScale(sx, sy, sz), *this); }
  Matrix4 Rotated(double radians, double x = 0, double y = 0, double z = 1) const {
    return Concat(MakeRotation(radians, x, y, z), *this);
  }

  bool operator==(const Matrix4&) const = default;
};

}  // namespace platform::ui
