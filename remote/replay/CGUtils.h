#pragma once

#include <cstdint>
#include <optional>

#include "platform/graphics/Color.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/Gradient.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/Image.h"

namespace quorvex {

// Small drawing helpers shared by the render contexts, remote images,
// patterns and frame views. Stateless apart from the checkerboard pattern,
// made once per process.
//
// Threads: any thread; a context passed in belongs to the caller's thread.
// Ownership: functions returning RefPtr hand the caller one reference.

enum CGColorName : int32_t {
  kCGColorBlack = 0,
  kCGColorWhite = 1,
  kCGColorRed = 2,
  kCGColorGreen = 3,
  kCGColorBlue = 4,
};

// An offscreen bitmap of premultiplied 32-bit pixels (bytes blue, green, red,
// alpha), rows of exactly 4 x width bytes, bottom-up like every bitmap
// context. Null when the size cannot be had.
platform::RefPtr<platform::GraphicsContext> CGCreateCanvas(unsigned long width, unsigned long height);

// Components byte / 255, computed in double and kept at float precision.
platform::Color CGCreateColor(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha);

// A two-stop gradient.
platform::RefPtr<platform::Gradient> CGCreateGradient(float location1, const platform::Color& color1,
                                                      float location2, const platform::Color& color2);

// A linear gradient from start to end, both ends extended, limited to rect.
void CGDrawGradientRect(platform::GraphicsContext& context, const platform::Rect& rect,
                        const platform::Gradient& gradient, platform::Point start, platform::Point end);

// Draws the region source of the image (image pixels, origin at its top-left
// corner) into destination of a context whose y axis points down, upright.
void CGDrawMirrorImage(platform::GraphicsContext& context, const platform::Image& image,
                       const platform::Rect& source, const platform::Rect& destination,
                       platform::BlendMode mode);

// The named colour; nothing for other values.
std::optional<platform::Color> CGGetColor(int32_t name);

// Fills rect with 16 x 16 point cells of white and light grey 8-point squares
// (white at the cell's origin), sized by the screen scale and anchored to the
// context's base space.
void CGPaintCheckerboard(platform::GraphicsContext& context, const platform::Rect& rect);

// The smallest rectangle with whole-number edges that holds r.
platform::Rect CGRectRoundOut(const platform::Rect& r);

// r with its edges moved to whole device pixels of t (scale only); a
// rectangle that is not empty keeps at least one device pixel per axis.
platform::Rect CGRoundRectToDevicePixels(const platform::Rect& r, const platform::AffineTransform& t);

}  // namespace quorvex
