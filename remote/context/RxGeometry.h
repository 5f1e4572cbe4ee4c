#pragma once

#include "platform/graphics/Geometry.h"
#include "remote/context/RxValueTypes.h"

namespace quorvex {

// The one place where the wire's value types meet the platform geometry that
// drawing and new code use. Free functions of plain values; any thread.

inline platform::Point ToPlatform(const RxFloatPoint& p) { return platform::Point{p.x, p.y}; }
inline platform::Size ToPlatform(const RxFloatSize& s) { return platform::Size{s.width, s.height}; }
inline platform::Rect ToPlatform(const RxFloatRect& r) { return platform::Rect(r.x, r.y, r.width, r.height); }
inline platform::Point ToPlatform(const RxIntPoint& p) { return platform::Point{double(p.x), double(p.y)}; }
inline platform::Rect ToPlatform(const RxIntRect& r) { return platform::Rect(r.x, r.y, r.width, r.height); }

// Narrowed to the wire's single precision.
inline RxFloatPoint ToRxFloatPoint(const platform::Point& p) {
  return RxFloatPoint(static_cast<float>(p.x), static_cast<float>(p.y));
}
inline RxFloatRect ToRxFloatRect(const platform::Rect& r) {
  return RxFloatRect(static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.width),
                     static_cast<float>(r.height));
}

// The wire's integer values as its float ones (each rounded to float).
inline RxFloatSize ToRxFloatSize(const RxIntSize& s) {
  return RxFloatSize(static_cast<float>(s.width), static_cast<float>(s.height));
}
inline RxFloatRect ToRxFloatRect(const RxIntRect& r) {
  return RxFloatRect(static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.width),
                     static_cast<float>(r.height));
}

// The affine part of a 4x4 matrix: elements 0, 1, 4, 5, 12 and 13 of its
// stored order, each narrowed to float as the platform transform keeps it.
platform::AffineTransform RxAffineTransformOf(const RxTransformationMatrix& matrix);

}  // namespace quorvex
