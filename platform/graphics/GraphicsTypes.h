#pragma once

#include <cstdint>

namespace platform {

// How painted pixels combine with what is below. Porter-Duff modes are bounded:
// outside the painted shape the destination never changes.
enum class BlendMode {
  kNormal,           // source over
  kClear,            // transparent where painted
  kCopy,             // source replaces destination
  kSourceIn,         // S * Da
  kSourceOut,        // S * (1 - Da)
  kSourceAtop,       // S * Da + D * (1 - Sa)
  kDestinationOver,  // S * (1 - Da) + D
  kDestinationIn,    // D * Sa
  kDestinationOut,   // D * (1 - Sa)
  kDestinationAtop,  // S * (1 - Da) + D * Sa
  kXor,              // S * (1 - Da) + D * (1 - Sa)
  kPlusDarker,       // max(0, Ro - ((Sa - S) + (Da - D))), Ro = min(1, Sa + Da)
  kPlusLighter,      // min(1, S + D)
};

// Image sampling when an image is scaled: default and medium sample with
// box-filtered bilinear, none with the nearest pixel, low with plain bilinear,
// high with the best filter Cairo has.
enum class InterpolationQuality { kDefault, kNone, kLow, kMedium, kHigh };

enum class LineCap { kButt, kRound, kSquare };
enum class LineJoin { kMiter, kRound, kBevel };
enum class FillRule { kNonZero, kEvenOdd };

enum class PathDrawingMode { kFill, kEOFill, kStroke, kFillStroke, kEOFillStroke };

// kFill and kStroke paint glyphs; kInvisible paints nothing.
enum class TextDrawingMode { kFill, kStroke, kFillStroke, kInvisible };

// Memory layouts of bitmaps and images. kPremultipliedBGRA: 32-bit words
// 0xAARRGGBB, so bytes blue, green, red, alpha, colour premultiplied by alpha.
// kOpaqueBGRX: the same with the alpha byte ignored. kAlpha8: one coverage
// byte per pixel (masks).
enum class PixelFormat { kPremultipliedBGRA, kOpaqueBGRX, kAlpha8 };

// Which way the y axis of a context's base space points. Bottom-up is the
// convention of bitmap contexts (the first row in memory is the top of the
// picture, at the largest y); top-down contexts have y growing down the rows.
enum class ContextOrigin { kBottomUp, kTopDown };

}  // namespace platform
