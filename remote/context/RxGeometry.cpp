/*
 * Reduces a 4x4 matrix to a 2D affine transform, taking the first two columns of rows 0, 1 and 3.
 */
#include "remote/context/RxGeometry.h"

namespace quorvex {

platform::AffineTransform RxAffineTransformOf(const RxTransformationMatrix& matrix) {
  const auto f = [](double value) { return static_cast<double>(static_cast<float>(value)); };
  return platform::AffineTransform(f(matrix.m[0][0]), f(matrix.m[0][1]), f(matrix.m[1][0]), f(matrix.m[1][1]),
                                   f(matrix.m[3][0]), f(matrix.m[3][1]));
}

}  // namespace quorvex
