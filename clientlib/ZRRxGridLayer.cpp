/*
 * Cuts a content area into grid elements and keeps their list in step with the area's size.
 * SetContentSize builds the list, so before a nonempty size is set the other walks find nothing to
 * do. Those walks pick elements by frame, dirty state or touch time and leave the change to the
 * element, which holds that state and its tile layer. RenderInto uses no elements and draws
 * through the view.
 */
#include "clientlib/ZRRxGridLayer.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "clientlib/ZRUIView.h"
#include "graphics/GxBitmap.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"

namespace talvo {

using platform::Rect;
using platform::Size;

namespace {

double Sanitized(double v) { return std::isfinite(v) && v > 0 ? v : 0; }

// Rounds up so that a partly covered last tile gets its cell: 600 over a grid of 256 is about
// 2.34, so 3 cells. A grid size of 0 or less gives no cells.
int Cells(double length, double grid) { return grid > 0 ? static_cast<int>(std::ceil(length / grid)) : 0; }

}  // namespace

std::shared_ptr<ZRRxGridLayer> ZRRxGridLayer::Create(Size gridSize, double contentsScale) {
  PLATFORM_MAIN_ONLY();
  auto layer = platform::Make<ZRRxGridLayer>();
  layer->SetContentsScale(contentsScale);
  layer->m_gridSize = gridSize;
  return layer;
}

// Tiles that only share an edge do not meet: 0 to 256 and 256 to 512 overlap by zero width.
bool ZRRxGridLayer::Meets(const Rect& a, const Rect& b) { return !a.Intersection(b).IsEmpty(); }

void ZRRxGridLayer::SetContentSize(Size requested) {
  PLATFORM_MAIN_ONLY();
  Size size{Sanitized(requested.width), Sanitized(requested.height)};
  // Re-cutting makes every element at once: an announced size must not
  // decide how many there are.
  const double maxArea = static_cast<double>(quorvex::GxBitmap::MaxPixels());
  if (size.width * size.height > maxArea) {
    // The square root spreads the cut over both sides and keeps their proportion: with a limit of
    // 100, 40 x 10 gets the factor 0.5 and becomes 20 x 5.
    const double factor = std::sqrt(maxArea / (size.width * size.height));
    size = Size{std::floor(size.width * factor), std::floor(size.height * factor)};
    platform::LogWrite("WARNING! ZRRxGridLayer: content size " + std::to_string(requested.width) + " x " +
                       std::to_string(requested.height) + " clamped to " + std::to_string(size.width) + " x " +
                       std::to_string(size.height));
  }
  if (size == m_contentSize) return;
  const Rect area(0, 0, size.width, size.height);

  std::vector<std::shared_ptr<ZRRxGridElement>> elements;
  elements.reserve(m_elements.size());
  for (const auto& element : m_elements) {
    // Starts from the full cell, not the clipped frame, so an edge tile can grow again: with a
    // grid of 256, going from width 300 to 600 widens the second tile from 44 to 256.
    const Rect cell(element->Frame().Origin(), m_gridSize);
    const Rect kept = cell.Intersection(area);
    if (kept.IsEmpty()) continue;
    element->SetFrame(kept);
    elements.push_back(element);
  }
  const int oldColumns = Cells(m_contentSize.width, m_gridSize.width);
  const int oldRows = Cells(m_contentSize.height, m_gridSize.height);
  const int columns = Cells(size.width, m_gridSize.width);
  const int rows = Cells(size.height, m_gridSize.height);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < columns; ++j) {
      // These cells are already in the list as kept elements; in the example above, columns 0 and
      // 1 are skipped and column 2 is made, 88 wide.
      if (i < oldRows && j < oldColumns) continue;
      const Rect cell(j * m_gridSize.width, i * m_gridSize.height, m_gridSize.width, m_gridSize.height);
      elements.push_back(ZRRxGridElement::Create(cell.Intersection(area)));
    }
  }
  // Dropped elements take their tile layers with them (unless queued work
  // still holds them; those layers leave now).
  for (const auto& element : m_elements) {
    if (std::find(elements.begin(), elements.end(), element) == elements.end()) element->ReleaseLayer();
  }
  m_elements = std::move(elements);
  m_contentSize = size;
  SetFrame(area);
}

void ZRRxGridLayer::SetAllElementsNeedUpdate() {
  PLATFORM_MAIN_ONLY();
  for (const auto& element : m_elements) element->SetDirty();
}

void ZRRxGridLayer::SetElementsNeedUpdateInRect(const Rect& r) {
  PLATFORM_MAIN_ONLY();
  for (const auto& element : m_elements) {
    const Rect part = element->Frame().Intersection(r);
    // A part that is empty but not null still goes through; SetDirtyRect ignores it.
    if (!part.IsNull()) element->SetDirtyRect(part);
  }
}

std::vector<std::shared_ptr<ZRRxGridElement>> ZRRxGridLayer::GetElementsNeedUpdateInRect(const Rect& r) const {
  PLATFORM_MAIN_ONLY();
  std::vector<std::shared_ptr<ZRRxGridElement>> out;
  for (const auto& element : m_elements) {
    if (element->Dirty() && Meets(element->Frame(), r)) out.push_back(element);
  }
  return out;
}

std::vector<std::shared_ptr<ZRRxGridElement>> ZRRxGridLayer::GetElementsInRect(const Rect& r) const {
  PLATFORM_MAIN_ONLY();
  std::vector<std::shared_ptr<ZRRxGridElement>> out;
  for (const auto& element : m_elements) {
    if (Meets(element->Frame(), r)) out.push_back(element);
  }
  return out;
}

void ZRRxGridLayer::TouchElementsInRect(const Rect& r) {
  PLATFORM_MAIN_ONLY();
  for (const auto& element : m_elements) {
    if (Meets(element->Frame(), r)) element->Touch();
  }
}

void ZRRxGridLayer::ClearAllElements() {
  PLATFORM_MAIN_ONLY();
  for (const auto& element : m_elements) element->ReleaseLayer();
}

void ZRRxGridLayer::ClearElementsOutsideRect(const Rect& r) {
  PLATFORM_MAIN_ONLY();
  for (const auto& element : m_elements) {
    if (!Meets(element->Frame(), r)) element->ReleaseLayer();
  }
}

int ZRRxGridLayer::ReleaseElementsOlderThan(double time) {
  PLATFORM_MAIN_ONLY();
  int released = 0;
  for (const auto& element : m_elements) {
    // An element without a tile layer has nothing to release and must not add to the count.
    if (element->Layer() && element->TouchTime() < time) {
      element->ReleaseLayer();
      ++released;
    }
  }
  return released;
}

void ZRRxGridLayer::RenderInto(platform::GraphicsContext& ctx) {
  std::shared_ptr<ZRUIView> view;
  if (std::shared_ptr<platform::ui::Layer> superlayer = Superlayer())
    view = std::dynamic_pointer_cast<ZRUIView>(superlayer->Drawer());
  // Nothing is drawn without a superlayer or when its drawer is not a ZRUIView.
  if (!view) return;
  ctx.BeginTransparencyLayer();
  view->DrawElementFrame(Frame(), ctx, nullptr);
  ctx.EndTransparencyLayer();
}

}  // namespace talvo
