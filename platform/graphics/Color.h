/*
 * Holds a colour as four doubles and builds it from bytes, a packed word or fixed values.
 * Components are stored as given, without clamping.
 */
#pragma once

#include <cstdint>

namespace platform {

// A device RGB colour with straight (not premultiplied) alpha, components 0..1.
struct Color {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 0;

  Color() = default;
  Color(double r, double g, double b, double a) : red(r), green(g), blue(b), alpha(a) {}

  // Components byte / 255.
  static Color FromBytes(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    return Color(r / 255.0, g / 255.0, b / 255.0, a / 255.0);
  }
  // A 0xAARRGGBB word.
  static Color FromArgb(uint32_t argb) {
    // Each cast keeps the low eight bits of its shift: 0x80FF0000 gives red 255, green and blue 0,
    // and alpha 128 (about 0.502).
    return FromBytes(static_cast<uint8_t>(argb >> 16), static_cast<uint8_t>(argb >> 8),
                     static_cast<uint8_t>(argb), static_cast<uint8_t>(argb >> 24));
  }
  static Color Black() { return Color(0, 0, 0, 1); }
  static Color White() { return Color(1, 1, 1, 1); }
  static Color Clear() { return Color(0, 0, 0, 0); }

  Color WithAlpha(double a) const { return Color(red, green, blue, a); }
  // Compares the doubles exactly, with no tolerance.
  bool operator==(const Color&) const = default;
};

}  // namespace platform
