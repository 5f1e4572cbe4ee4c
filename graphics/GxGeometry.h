#pragma once

#include "platform/graphics/Geometry.h"

namespace quorvex {

// The bitmap layer's names for the platform's whole-pixel geometry.
using GxPoint = platform::IntPoint;
using GxSize = platform::IntSize;
using GxRect = platform::IntRect;

}  // namespace quorvex
