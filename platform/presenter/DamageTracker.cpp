/*
 * Finds the changed parts of a frame by comparing it with the previous one tile by tile, in bands
 * from top to bottom. Changed neighbours in a band form runs, and a run that lines up with a
 * rectangle ending just above extends it, while unmatched rectangles are finished. Update keeps a
 * reference to the last image, not a copy of its pixels, so an image redrawn in place and passed
 * again would show no damage.
 */
#include "platform/presenter/DamageTracker.h"

#include <algorithm>
#include <cstring>

namespace platform::presenter {

std::vector<PixelRect> DamageTracker::Diff(const uint8_t* a, size_t strideA, const uint8_t* b, size_t strideB,
                                           int width, int height) {
  std::vector<PixelRect> done;     // rectangles that stopped growing down
  std::vector<PixelRect> growing;  // runs of the band above, still growing
  // Rounds up so a partial tile counts: a width of 130 gives 3 columns, the last 2 pixels wide.
  const int columns = (width + kTile - 1) / kTile;
  std::vector<char> changed(static_cast<size_t>(columns));
  for (int top = 0; top < height; top += kTile) {
    const int bandHeight = std::min(kTile, height - top);
    std::fill(changed.begin(), changed.end(), 0);
    int left = columns;  // tiles of the band not known to differ yet
    // Once every tile in the band is known to differ, its remaining rows need no reading.
    for (int y = top; y < top + bandHeight && left > 0; ++y) {
      const uint8_t* rowA = a + static_cast<size_t>(y) * strideA;
      const uint8_t* rowB = b + static_cast<size_t>(y) * strideB;
      for (int c = 0; c < columns; ++c) {
        if (changed[c]) continue;
        const int x = c * kTile;
        const size_t bytes = static_cast<size_t>(std::min(kTile, width - x)) * 4;
        if (memcmp(rowA + x * 4, rowB + x * 4, bytes) != 0) {
          changed[c] = 1;
          --left;
        }
      }
    }
    // Runs of changed tiles along the band.
    std::vector<PixelRect> runs;
    for (int c = 0; c < columns;) {
      if (!changed[c]) {
        ++c;
        continue;
      }
      int end = c;
      while (end < columns && changed[end]) ++end;
      const int x = c * kTile;
      // The right edge is clipped to the frame: at width 130, tiles 1 and 2 give x 64 and width
      // 66.
      runs.push_back({x, top, std::min(end * kTile, width) - x, bandHeight});
      c = end;
    }
    // A run just below a growing one of the same span extends it.
    std::vector<PixelRect> next;
    for (PixelRect& run : runs) {
      auto above = std::find_if(growing.begin(), growing.end(), [&](const PixelRect& g) {
        return g.x == run.x && g.width == run.width && g.y + g.height == top;
      });
      if (above != growing.end()) {
        above->height += bandHeight;
        next.push_back(*above);
        // Copied first, then marked: zero width matches no later run and keeps the loop below from
        // also adding it to done.
        above->width = 0;  // taken
      } else {
        next.push_back(run);
      }
    }
    for (const PixelRect& g : growing)
      if (g.width > 0) done.push_back(g);
    growing = std::move(next);
  }
  done.insert(done.end(), growing.begin(), growing.end());
  if (done.size() > kMaxRects) {
    PixelRect box = done.front();
    // Edges are tracked instead of sizes, because moving x or y would shift the far side.
    int right = box.x + box.width, bottom = box.y + box.height;
    for (const PixelRect& r : done) {
      box.x = std::min(box.x, r.x);
      box.y = std::min(box.y, r.y);
      right = std::max(right, r.x + r.width);
      bottom = std::max(bottom, r.y + r.height);
    }
    box.width = right - box.x;
    box.height = bottom - box.y;
    done.assign(1, box);
  }
  // Rectangles were added in the order they stopped growing, so they are sorted by top, then left.
  std::sort(done.begin(), done.end(), [](const PixelRect& l, const PixelRect& r) {
    return l.y != r.y ? l.y < r.y : l.x < r.x;
  });
  return done;
}

std::vector<PixelRect> DamageTracker::Update(const RefPtr<Image>& next) {
  // A null frame leaves the last one in place for the next comparison.
  if (!next) return {};
  std::vector<PixelRect> damage;
  if (!m_last || m_last->Width() != next->Width() || m_last->Height() != next->Height()) {
    damage.push_back({0, 0, next->Width(), next->Height()});
  } else {
    damage = Diff(m_last->Data(), m_last->BytesPerRow(), next->Data(), next->BytesPerRow(), next->Width(),
                  next->Height());
  }
  m_last = next;
  return damage;
}

}  // namespace platform::presenter
