#pragma once

#include <memory>
#include <vector>

#include "clientlib/ZRRxGridElement.h"
#include "platform/graphics/Geometry.h"
#include "platform/ui/Layer.h"

namespace talvo {

// A grid of square tiles over a grid-tiled view's area: cuts (0, 0, content
// size) into grid elements of the grid size (edge tiles clipped), and marks,
// lists, touches and releases them. Placed as a sublayer of the view's layer
// at the view's origin; its tile layers are its sublayers.
//
// Threads: main thread only (checked), except RenderInto, which runs where
// the view tree is rendered into a context.
// Ownership: held by its view; its elements die with it unless queued draw
// work still holds them.
class ZRRxGridLayer : public platform::ui::Layer {
 public:
  static std::shared_ptr<ZRRxGridLayer> Create(platform::Size gridSize, double contentsScale);

  platform::Size GridSize() const { return m_gridSize; }
  platform::Size ContentSize() const { return m_contentSize; }
  // Re-cuts the grid for a different size: kept elements are clipped to the
  // new area, new ones follow them. A size that is negative or not finite
  // counts as 0; one whose area passes the bitmap pixel limit (in square
  // points) is scaled down to it, with one log line.
  void SetContentSize(platform::Size size);
  const std::vector<std::shared_ptr<ZRRxGridElement>>& Elements() const { return m_elements; }

  void SetAllElementsNeedUpdate();
  void SetElementsNeedUpdateInRect(const platform::Rect& r);
  // In grid order.
  std::vector<std::shared_ptr<ZRRxGridElement>> GetElementsNeedUpdateInRect(const platform::Rect& r) const;
  std::vector<std::shared_ptr<ZRRxGridElement>> GetElementsInRect(const platform::Rect& r) const;
  void TouchElementsInRect(const platform::Rect& r);
  // Every tile layer released, every element dirty.
  void ClearAllElements();
  void ClearElementsOutsideRect(const platform::Rect& r);
  // Releases the tile layers of elements touched strictly before time;
  // returns how many.
  int ReleaseElementsOlderThan(double time);

  // Draws the view's content straight into ctx through its drawing hook,
  // over the grid's area, without tiles (snapshots and printing).
  void RenderInto(platform::GraphicsContext& ctx) override;

  // Whether two rectangles share some area.
  static bool Meets(const platform::Rect& a, const platform::Rect& b);

 protected:
  ZRRxGridLayer() = default;
  friend struct platform::ObjectAccess;

 private:
  platform::Size m_gridSize;
  platform::Size m_contentSize;
  std::vector<std::shared_ptr<ZRRxGridElement>> m_elements;
};

}  // namespace talvo
