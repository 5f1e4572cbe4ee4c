#include "platform/graphics/Geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace platform;

namespace {

// The box around the four transformed corners, worked out the long way.
Rect CornersBox(const AffineTransform& t, const Rect& r) {
  const Point p[4] = {t.Apply({r.x, r.y}), t.Apply({r.MaxX(), r.y}), t.Apply({r.x, r.MaxY()}),
                      t.Apply({r.MaxX(), r.MaxY()})};
  double x0 = p[0].x, x1 = p[0].x, y0 = p[0].y, y1 = p[0].y;
  for (const Point& q : p) {
    x0 = std::min(x0, q.x), x1 = std::max(x1, q.x);
    y0 = std::min(y0, q.y), y1 = std::max(y1, q.y);
  }
  return Rect(x0, y0, x1 - x0, y1 - y0);
}

}  // namespace

// A rectangle's box under a transform is the box of its four corners,
// whether the transform keeps the axes (scaled, flipped, moved) or turns
// them; a rectangle given with negative sizes counts as its standard form.
TEST(GeometryTest, ARectanglesBoxIsTheBoxOfItsTransformedCorners) {
  struct Case {
    const char* name;
    AffineTransform t;
    Rect r;
  };
  const Case cases[] = {
      {"identity", AffineTransform(), Rect(1.5, -2, 10, 4)},
      {"moved", AffineTransform::MakeTranslation(12.25, -3), Rect(0, 0, 7, 9)},
      {"scaled", AffineTransform::MakeScale(2, 0.5), Rect(-3, 4, 5, 6)},
      {"flipped across x", AffineTransform{-1, 0, 0, 1, 100, 0}, Rect(10, 20, 30, 40)},
      {"flipped across y, scaled", AffineTransform{2, 0, 0, -2, 0, 1136}, Rect(0, 100, 320, 44)},
      {"both flipped", AffineTransform{-0.8, 0, 0, -0.8, 5, 5}, Rect(1, 1, 64, 24)},
      {"negative sizes", AffineTransform::MakeScale(2, 2), Rect(10, 10, -4, -6)},
      {"turned", AffineTransform::MakeRotation(0.3), Rect(2, 3, 40, 20)},
      {"sheared", AffineTransform{1, 0.5, 0.25, 1, 3, 4}, Rect(-1, -1, 2, 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Rect got = c.t.ApplyToRect(c.r);
    const Rect want = CornersBox(c.t, c.r.Standardized());
    EXPECT_DOUBLE_EQ(got.x, want.x);
    EXPECT_DOUBLE_EQ(got.y, want.y);
    EXPECT_DOUBLE_EQ(got.width, want.width);
    EXPECT_DOUBLE_EQ(got.height, want.height);
  }
  EXPECT_TRUE(AffineTransform::MakeScale(2, 2).ApplyToRect(Rect::Null()).IsNull());
  EXPECT_TRUE(AffineTransform::MakeScale(2, 2).ApplyToRect(Rect::Infinite()).IsInfinite());
}
