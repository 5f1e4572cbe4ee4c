/*
 * Wraps platform drawing calls in small helpers that make canvases, colours and gradients, paint
 * images and a checkerboard, and snap rectangles. The painting helpers change clip, transform,
 * blend mode or fill only between a saved and a restored graphics state, so the caller's settings
 * come back afterwards. The two rectangle helpers round edges rather than sizes, one outwards to
 * whole numbers, the other to the nearest device pixel.
 */
#include "remote/replay/CGUtils.h"

#include <cmath>
#include <limits>
#include <mutex>

#include "platform/foundation/Device.h"
#include "platform/graphics/Pattern.h"

namespace quorvex {

using platform::Color;
using platform::GraphicsContext;
using platform::Point;
using platform::Rect;
using platform::RefPtr;

RefPtr<GraphicsContext> CGCreateCanvas(unsigned long width, unsigned long height) {
  // Keeps four bytes per pixel of a row within int: 536870911 x 4 = 2147483644. The test comes
  // before the casts, which could otherwise cut a large value down to a plausible one.
  constexpr unsigned long kMax = std::numeric_limits<int>::max() / 4;
  if (width == 0 || height == 0 || width > kMax || height > kMax) return nullptr;
  return GraphicsContext::CreateBitmap(static_cast<int>(width), static_cast<int>(height),
                                       platform::PixelFormat::kPremultipliedBGRA,
                                       platform::ContextOrigin::kBottomUp);
}

namespace {
// byte / 255 at float precision, for each byte: colours are set for most
// commands of a trace, and the table spares four divisions each time.
struct ComponentTable {
  double values[256];
  constexpr ComponentTable() : values() {
    // Divided in double, rounded to float, then widened again: 51 gives 0.2 as a float holds it,
    // not the closer double.
    for (int i = 0; i < 256; ++i) values[i] = static_cast<float>(i / 255.0);
  }
};
constexpr ComponentTable kComponents;

double Component(uint8_t byte) { return kComponents.values[byte]; }
}  // namespace

Color CGCreateColor(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha) {
  return Color(Component(red), Component(green), Component(blue), Component(alpha));
}

RefPtr<platform::Gradient> CGCreateGradient(float location1, const Color& color1, float location2,
                                            const Color& color2) {
  return platform::Gradient::Create({{location1, color1}, {location2, color2}});
}

void CGDrawGradientRect(GraphicsContext& context, const Rect& rect, const platform::Gradient& gradient,
                        Point start, Point end) {
  context.SaveGState();
  // The gradient extends past both end points, so without this clip it would paint beyond rect.
  context.ClipToRect(rect);
  context.DrawLinearGradient(gradient, start, end, platform::kGradientExtendBoth);
  context.RestoreGState();
}

void CGDrawMirrorImage(GraphicsContext& context, const platform::Image& image, const Rect& source,
                       const Rect& destination, platform::BlendMode mode) {
  // Either size is a divisor below.
  if (!(source.width != 0) || !(source.height != 0)) return;
  double h = image.Height();
  context.SaveGState();
  // The whole image is drawn, and this clip leaves only the source region visible. It has to
  // precede the transform, because destination is in the caller's coordinates.
  context.ClipToRect(destination);
  double sx = destination.width / source.width;
  double sy = destination.height / source.height;
  // The negative y scale turns the image upright, and sy * h makes up for the flip. With h 100,
  // source (10, 20, 40, 30) and destination (0, 0, 80, 60), both scales are 2 and the translation
  // is (-20, 160). The source's top edge, 80 above the image's bottom, lands at 160 - 160 = 0, and
  // its bottom edge, at 50, lands at 160 - 100 = 60.
  context.TranslateCTM(destination.x - source.x * sx, sy * h + destination.y - source.y * sy);
  context.ScaleCTM(sx, -sy);
  context.SetBlendMode(mode);
  context.DrawImage(Rect(0, 0, image.Width(), h), image);
  context.RestoreGState();
}

std::optional<Color> CGGetColor(int32_t name) {
  switch (name) {
    case kCGColorBlack:
      return Color(0, 0, 0, 1);
    case kCGColorWhite:
      return Color(1, 1, 1, 1);
    case kCGColorRed:
      return Color(1, 0, 0, 1);
    case kCGColorGreen:
      return Color(0, 1, 0, 1);
    case kCGColorBlue:
      return Color(0, 0, 1, 1);
    default:
      return std::nullopt;
  }
}

namespace {

// Made on first use and kept for the process.
const platform::Pattern& CheckerboardPattern() {
  static platform::Pattern* pattern = [] {
    // Read once, when the pattern is made; a later change of screen scale has no effect on it.
    double scale = platform::CurrentDeviceProfile().screenScale;
    auto draw = [](GraphicsContext& cell) {
      cell.SetFillColor(Color(1, 1, 1, 1));
      cell.FillRect(Rect(0, 0, 8, 8));
      cell.FillRect(Rect(8, 8, 8, 8));
      cell.SetFillColor(Color(0.8, 0.8, 0.8, 1));
      cell.FillRect(Rect(0, 8, 8, 8));
      cell.FillRect(Rect(8, 0, 8, 8));
    };
    return platform::Pattern::Create(Rect(0, 0, 16, 16), platform::AffineTransform::MakeScale(scale, scale), 16,
                                     16, draw)
        .leak();
  }();
  return *pattern;
}

}  // namespace

void CGPaintCheckerboard(GraphicsContext& context, const Rect& rect) {
  const platform::Pattern& pattern = CheckerboardPattern();
  context.SaveGState();
  context.SetFillPattern(RefPtr<platform::Pattern>(const_cast<platform::Pattern*>(&pattern)), 1.0);
  context.FillRect(rect);
  context.RestoreGState();
}

Rect CGRectRoundOut(const Rect& r) {
  // Turns negative sizes positive first, so that floor and ceil act on the true lower and upper
  // edges.
  Rect s = r.Standardized();
  double x0 = std::floor(s.x), y0 = std::floor(s.y);
  // Rounding the far edge, not the width, keeps r covered: x 0.6 and width 1.8 end at 2.4, giving
  // 0 to 3, where a width rounded up to 2 would stop short.
  double x1 = std::ceil(s.x + s.width), y1 = std::ceil(s.y + s.height);
  return Rect(x0, y0, x1 - x0, y1 - y0);
}

Rect CGRoundRectToDevicePixels(const Rect& r, const platform::AffineTransform& t) {
  if (t.IsIdentity()) return r;
  // The lengths of the transformed unit axes, so a mirrored axis still gives a positive scale.
  double sx = std::sqrt(t.a * t.a + t.b * t.b);
  double sy = std::sqrt(t.c * t.c + t.d * t.d);
  // Written as a negated comparison so that NaN is turned away along with zero, before the
  // divisions below.
  if (!(sx > 0) || !(sy > 0)) return r;
  // std::round rounds halves away from zero.
  double left = std::round(r.x * sx), right = std::round(sx * (r.x + r.width));
  double top = std::round(r.y * sy), bottom = std::round(sy * (r.y + r.height));
  // A thin rectangle can round to nothing. At scale 2, y 0.3 and height 0.1 give 0.6 and 0.8, both
  // rounding to 1; the bottom moves to 2, and the result is y 0.5, height 0.5. A height of exactly
  // 0 stays 0.
  if (r.height != 0 && top == bottom) bottom += 1;
  if (r.width != 0 && left == right) right += 1;
  return Rect(left / sx, top / sy, right / sx - left / sx, bottom / sy - top / sy);
}

}  // namespace quorvex
