/*
 * Builds, multiplies, inverts and applies 4x4 matrices for row vectors: the point stands on the
 * left, so translation sits in row 3 and Concat(a, b) applies a first, then b. The factories write
 * only the entries they need and rely on a default-constructed matrix being the identity.
 */
#include "platform/ui/Matrix4.h"

#include <cmath>

namespace platform::ui {

Matrix4 Matrix4::MakeTranslation(double tx, double ty, double tz) {
  Matrix4 r;
  r.m[3][0] = tx;
  r.m[3][1] = ty;
  r.m[3][2] = tz;
  return r;
}

Matrix4 Matrix4::MakeScale(double sx, double sy, double sz) {
  Matrix4 r;
  r.m[0][0] = sx;
  r.m[1][1] = sy;
  r.m[2][2] = sz;
  return r;
}

Matrix4 Matrix4::MakeRotation(double radians, double x, double y, double z) {
  double len = std::sqrt(x * x + y * y + z * z);
  // A zero axis gives no direction to normalize, so the default matrix is returned instead of
  // dividing by zero.
  if (len == 0) return {};
  x /= len;
  y /= len;
  z /= len;
  double c = std::cos(radians), s = std::sin(radians), t = 1 - c;
  Matrix4 r;
  // Row-vector form of the axis-angle rotation, so that a positive angle
  // about +z turns +x towards +y (as AffineTransform::MakeRotation does).
  r.m[0] = {t * x * x + c, t * x * y + s * z, t * x * z - s * y, 0};
  // For 90 degrees about +z, c = 0, s = 1 and t = 1 (up to rounding): row 0 is {0, 1, 0, 0}, row 1
  // is {-1, 0, 0, 0}, and (1, 0) goes to (0, 1).
  r.m[1] = {t * x * y - s * z, t * y * y + c, t * y * z + s * x, 0};
  r.m[2] = {t * x * z + s * y, t * y * z - s * x, t * z * z + c, 0};
  return r;
}

Matrix4 Matrix4::FromAffine(const AffineTransform& t) {
  Matrix4 r;
  r.m[0][0] = t.a;
  r.m[0][1] = t.b;
  r.m[1][0] = t.c;
  r.m[1][1] = t.d;
  r.m[3][0] = t.tx;
  r.m[3][1] = t.ty;
  return r;
}

Matrix4 Matrix4::Concat(const Matrix4& a, const Matrix4& b) {
  Matrix4 r;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double v = 0;
      for (int k = 0; k < 4; ++k) v += a.m[i][k] * b.m[k][j];
      r.m[i][j] = v;
    }
  return r;
}

// The six entries not tested are the ones FromAffine fills. The comparisons are exact, so a
// rounding residue gives false.
bool Matrix4::IsAffine() const {
  return m[0][2] == 0 && m[0][3] == 0 && m[1][2] == 0 && m[1][3] == 0 && m[2][0] == 0 && m[2][1] == 0 &&
         m[2][2] == 1 && m[2][3] == 0 && m[3][2] == 0 && m[3][3] == 1;
}

double Matrix4::Determinant() const {
  const auto& a = m;
  double d = 0;
  for (int c = 0; c < 4; ++c) {
    // Cofactor expansion along the first row.
    double minor[3][3];
    for (int i = 1; i < 4; ++i) {
      int cc = 0;
      for (int j = 0; j < 4; ++j) {
        if (j == c) continue;
        minor[i - 1][cc++] = a[i][j];
      }
    }
    double det3 = minor[0][0] * (minor[1][1] * minor[2][2] - minor[1][2] * minor[2][1]) -
                  minor[0][1] * (minor[1][0] * minor[2][2] - minor[1][2] * minor[2][0]) +
                  minor[0][2] * (minor[1][0] * minor[2][1] - minor[1][1] * minor[2][0]);
    // For MakeScale(2, 3, 4) only c = 0 contributes: 2 * 12 = 24.
    d += (c % 2 ? -1 : 1) * a[0][c] * det3;
  }
  return d;
}

Matrix4 Matrix4::Inverted() const {
  // Gauss-Jordan elimination with partial pivoting.
  double a[4][8];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      a[i][j] = m[i][j];
      a[i][j + 4] = i == j ? 1 : 0;
    }
  for (int col = 0; col < 4; ++col) {
    int pivot = col;
    for (int r = col + 1; r < 4; ++r)
      if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
    // The pivot is the column's largest remaining magnitude, so zero means a singular matrix. The
    // caller then gets the original matrix back, with no other sign of failure.
    if (a[pivot][col] == 0 || !std::isfinite(a[pivot][col])) return *this;
    if (pivot != col)
      for (int j = 0; j < 8; ++j) std::swap(a[col][j], a[pivot][j]);
    // Copied first because the loop overwrites a[col][col] while still dividing by it; f below is
    // kept for the same reason.
    double p = a[col][col];
    for (int j = 0; j < 8; ++j) a[col][j] /= p;
    for (int r = 0; r < 4; ++r) {
      if (r == col || a[r][col] == 0) continue;
      double f = a[r][col];
      for (int j = 0; j < 8; ++j) a[r][j] -= f * a[col][j];
    }
  }
  Matrix4 r;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) r.m[i][j] = a[i][j + 4];
  return r;
}

// Takes p as (x, y, 0, 1), so row 2 plays no part.
Point Matrix4::Apply(Point p) const {
  double x = p.x * m[0][0] + p.y * m[1][0] + m[3][0];
  double y = p.x * m[0][1] + p.y * m[1][1] + m[3][1];
  double w = p.x * m[0][3] + p.y * m[1][3] + m[3][3];
  // Perspective divide: with m[0][3] = 0.01 in an otherwise identity matrix, x = 100 gives w = 2
  // and lands on 50. At w = 0 the undivided values are returned.
  if (w != 0 && w != 1) {
    x /= w;
    y /= w;
  }
  return {x, y};
}

}  // namespace platform::ui
