#pragma once

#include <cstdint>

#include "platform/graphics/Color.h"

namespace talvo {

// The start page's tile surface. For now only its 30-colour tile scheme,
// which the add-on list already colours its default icon with; still to
// come with the start page: the tile groups, the tiles and the surface.
// The colour functions are pure; any thread.
class MSTileListView {
 public:
  static constexpr int kColorSchemeCount = 30;

  // Entry index (0 to 29) of the scheme, opaque.
  static platform::Color ColorSchemeAtIndex(int index);
  // The entry at the hash, taken as an unsigned 32-bit value, modulo 30:
  // the same text's hash always gives the same colour.
  static platform::Color RandomTileColorByHash(int32_t hash);
};

}  // namespace talvo
