/*
 * Keeps a view's content in grids of tiles and decides which tiles get buffers, when they are
 * drawn and when they are freed. Size changes, viewport updates and dirty marks lead to
 * DrawViewport, which finds the visible rectangle, picks a grid for the zoom and passes both to
 * DrawInRect. That queues requests for dirty tiles and flushes them unless an update transaction
 * is open. Predrawing prepares tiles ahead of a scroll with background requests. Tile buffers of
 * different views share one process-wide budget, trimmed from the oldest tile on. Subclasses
 * supply the content through DrawElementFrame.
 */
#include "clientlib/ZRUIView.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "clientlib/DeviceHardware.h"
#include "clientlib/ZRBrowserPageView.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/ui/Application.h"
#include "platform/ui/Notify.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace talvo {

using platform::Rect;
using platform::Size;

namespace {

// Nesting depth shared by the views of the process; above zero, DrawInRect queues requests without
// flushing them.
std::atomic<int32_t> g_updateTransactionLevel{0};

struct BudgetState {
  bool computed = false;
  uint64_t bytes = 0;
};
BudgetState& Budget() {
  static BudgetState state;
  return state;
}

// The grids of a device: tile size in points and contents scale.
struct GridChoice {
  double tile;
  double scale;
  // Tile size and contents scale of a second, sharper grid; empty where one grid is enough.
  std::optional<std::pair<double, double>> sub;
};

// On screens below scale 2 both grids have tiles of equal pixel size: 512 at scale 1 and 256 at
// scale 2 are both 512 pixels wide, so the sharper grid only covers less area per tile.
GridChoice GridsFor(const platform::DeviceProfile& profile) {
  const bool pad = profile.idiom == platform::DeviceIdiom::kPad;
  if (profile.screenScale >= 2.0) return {512, profile.screenScale, std::nullopt};
  if (pad) return {1024, 1.0, std::make_pair(512.0, 2.0)};
  return {512, 1.0, std::make_pair(256.0, 2.0)};
}

// The bounds of the main window's root view, or a zero rectangle.
Rect RootBounds() {
  auto app = platform::ui::Application::Shared();
  std::shared_ptr<platform::ui::Window> window = app ? app->MainWindow() : nullptr;
  if (!window) return Rect();
  // A controller without a view falls through to the window's own root view.
  if (auto controller = window->RootController()) {
    if (auto view = controller->GetView()) return view->Bounds();
  }
  if (auto root = window->RootView()) return root->Bounds();
  return Rect();
}

}  // namespace

std::shared_ptr<ZRUIView> ZRUIView::Create(const Rect& frame) {
  PLATFORM_MAIN_ONLY();
  auto view = platform::Make<ZRUIView>();
  view->SetFrame(frame);
  return view;
}

void ZRUIView::DidInit() {
  View::DidInit();
  const GridChoice grids = GridsFor(platform::CurrentDeviceProfile());
  m_gridLayer = ZRRxGridLayer::Create(Size{grids.tile, grids.tile}, grids.scale);
  // The main grid must exist before SetFrame or Layout runs, because LayoutGrids dereferences it.
  Layer()->AddSublayer(m_gridLayer);
  if (grids.sub) {
    m_subGridLayer = ZRRxGridLayer::Create(Size{grids.sub->first, grids.sub->first}, grids.sub->second);
    Layer()->AddSublayer(m_subGridLayer);
  }
  m_activeGridLayer = m_gridLayer;
  SetClipsChildren(true);
  SetContentPlacement(platform::ui::ContentPlacement::kTopLeft);
  auto hub = platform::NotificationHub::Default();
  // The observers capture a weak reference, so their closures do not keep the view alive.
  auto weak = WeakSelf<ZRUIView>();
  auto onMemoryLow = [weak](const platform::Notification&) {
    if (auto view = weak.Lock()) view->OnMemoryLow();
  };
  hub->Observe(Self(), platform::ui::notify::kApplicationDidReceiveMemoryWarning, nullptr, onMemoryLow);
  hub->Observe(Self(), kMemoryLowNotification, nullptr, onMemoryLow);
}

void ZRUIView::WillDestroy() {
  ReleaseAllTiles();
  m_gridLayer->RemoveFromSuperlayer();
  if (m_subGridLayer) m_subGridLayer->RemoveFromSuperlayer();
  View::WillDestroy();
}

void ZRUIView::InitElementFrame(const Rect&, platform::GraphicsContext&) {}
// A plain ZRUIView paints nothing; overrides run with a cancel flag they can poll during a long
// draw.
void ZRUIView::DrawElementFrame(const Rect&, platform::GraphicsContext&, const std::atomic<bool>*) {}

bool ZRUIView::ContainsPoint(platform::Point, const platform::ui::Event*) const { return false; }

void ZRUIView::SetFrame(const Rect& frame) {
  PLATFORM_MAIN_ONLY();
  View::SetFrame(frame);
  LayoutGrids();
}

void ZRUIView::Layout() {
  View::Layout();
  LayoutGrids();
}

void ZRUIView::LayoutGrids() {
  PLATFORM_MAIN_ONLY();
  // Read before the new size is set, so that growth can be detected below.
  const Size old = m_gridLayer->ContentSize();
  const Size size = Bounds().GetSize();
  m_gridLayer->SetContentSize(size);
  if (m_subGridLayer) m_subGridLayer->SetContentSize(size);
  const Size now = m_gridLayer->ContentSize();
  // Only growth in either direction uncovers tiles that may need drawing; shrinking does not.
  if (now.width > old.width || now.height > old.height) DrawViewport();
}

// ---- Viewport.

bool ZRUIView::CalcViewportAndZoomScale(const platform::ui::View* view, Rect* viewport, double* scale) {
  PLATFORM_MAIN_ONLY();
  // The climb passed the topmost view without meeting a page view, so the main window's area
  // serves as the viewport.
  if (!view) {
    *viewport = RootBounds();
    *scale = 1.0;
    return true;
  }
  if (view->Hidden()) {
    *viewport = Rect::Null();
    *scale = 1.0;
    return false;
  }
  // A page view ends the climb. An inactive one makes its whole subtree count as not visible.
  if (auto page = dynamic_cast<const ZRBrowserPageView*>(view)) {
    *scale = 1.0;
    const bool active = page->IsActivated();
    *viewport = active ? page->Bounds() : Rect::Null();
    return active;
  }
  // Recurses to the top first, then clips on the way back, so the result is in this view's
  // coordinates. A view at (0, 100) sized 400 by 2000 in a 400 by 800 page, both with bounds at
  // the origin, yields (0, 0, 400, 700).
  std::shared_ptr<platform::ui::View> parent = view->Parent();
  if (!CalcViewportAndZoomScale(parent.get(), viewport, scale)) return false;
  Rect mine = view->ConvertFrom(*viewport, parent.get()).Intersection(view->Bounds());
  // Nested scroll views multiply: zooms of 2 and 1.5 give a scale of 3.
  if (auto scroll = dynamic_cast<const platform::ui::ScrollView*>(view)) *scale *= scroll->ZoomScale();
  *viewport = mine;
  return !mine.IsNull() && mine.width > 0 && mine.height > 0;
}

void ZRUIView::RefreshPageGeometry() {
  PLATFORM_MAIN_ONLY();
  std::optional<PageGeometry> geometry;
  for (std::shared_ptr<platform::ui::View> up = Self<platform::ui::View>(); up; up = up->Parent()) {
    if (!dynamic_cast<ZRBrowserPageView*>(up.get())) continue;
    // Mapping the origin and two unit points yields the whole affine transform. For a view at (10,
    // 20) scaled by 2 they land on (10, 20), (12, 20) and (10, 22), giving (2, 0, 0, 2, 10, 20).
    const platform::Point o = Convert(platform::Point{0, 0}, up.get());
    const platform::Point ex = Convert(platform::Point{1, 0}, up.get());
    const platform::Point ey = Convert(platform::Point{0, 1}, up.get());
    geometry = PageGeometry{platform::AffineTransform(ex.x - o.x, ex.y - o.y, ey.x - o.x, ey.y - o.y, o.x, o.y),
                            up->Bounds()};
    break;
  }
  // The walk is finished before locking, so drawing code waits only for the copy. Without a page
  // view above, the empty value replaces any earlier geometry.
  std::lock_guard<std::mutex> hold(m_geometryLock);
  m_pageGeometry = geometry;
}

std::optional<ZRUIView::PageGeometry> ZRUIView::PageGeometryForDrawing() const {
  std::lock_guard<std::mutex> hold(m_geometryLock);
  return m_pageGeometry;
}

void ZRUIView::DrawViewport() {
  PLATFORM_MAIN_ONLY();
  Rect viewport;
  double scale = 1.0;
  // Out of sight nothing is queued, and the tiles keep their dirty marks for a later call.
  if (!CalcViewportAndZoomScale(this, &viewport, &scale)) return;
  if (m_subGridLayer) {
    m_activeGridLayer = scale < kSubGridZoomScale ? m_gridLayer : m_subGridLayer;
    std::shared_ptr<ZRRxGridLayer> other = m_activeGridLayer == m_gridLayer ? m_subGridLayer : m_gridLayer;
    // The active grid lies above the other one, whose existing tiles can still show where the
    // active grid has none. Both stay below sublayers at the default depth of 0.
    m_activeGridLayer->SetZPosition(-1);
    other->SetZPosition(-2);
  } else {
    m_activeGridLayer = m_gridLayer;
  }
  DrawInRect(viewport, false);
}

void ZRUIView::DrawInRect(const Rect& r, bool forceDraw) {
  PLATFORM_MAIN_ONLY();
  // Refreshed before requests are queued, so the draws see the view's current place in the page.
  RefreshPageGeometry();
  ZRRxGridLayer& grid = *m_activeGridLayer;
  // Touching makes these tiles the newest, which moves them to the end of the line for eviction.
  grid.TouchElementsInRect(r);
  for (const auto& element : grid.GetElementsInRect(r)) {
    if (element->Layer()) ZRRxGridElementLayer::RescheduleBackgroundDrawRequest(element.get());
  }
  std::vector<std::shared_ptr<ZRRxGridElement>> dirty = grid.GetElementsNeedUpdateInRect(r);
  if (dirty.empty()) return;
  // Trimming first makes room for the new buffers; the second pass at the end accounts for what
  // this loop added.
  FreeElementsExceedMemoryLimit();
  const uint64_t freeMemory = DeviceHardware::FreeMemory();
  for (const auto& element : dirty) {
    // Low memory only stops new buffers. A tile that already has one is still redrawn, and a
    // skipped tile stays dirty because its rectangle is not taken.
    if (freeMemory < kMinFreeMemory && !element->Layer()) {
      platform::LogWrite("WARNING! Skip allocating element drawing buffer because memory is in critial.");
      continue;
    }
    if (!element->Layer()) MakeTileLayer(grid, *element);
    ZRRxGridElementLayer::AddDrawRequest(element, element->TakeDirtyRect(), forceDraw);
    element->Touch();
  }
  // Inside a transaction the requests wait for the outermost EndUpdateTransaction.
  if (!InUpdateTransaction()) ZRRxGridElementLayer::FlushDrawRequests();
  FreeElementsExceedMemoryLimit();
}

std::shared_ptr<ZRRxGridElementLayer> ZRUIView::MakeTileLayer(ZRRxGridLayer& grid, ZRRxGridElement& element) {
  auto layer = ZRRxGridElementLayer::Create(element.Frame(), grid.ContentsScale(), Self<ZRUIView>());
  layer->AttachTo(grid);
  // From here on the element's Layer() is set, which is how the drawing loops recognise a tile
  // that has a buffer.
  element.SetLayer(layer);
  return layer;
}

void ZRUIView::PredrawViewportWithMargin(const ZRMargin* margin) {
  PLATFORM_MAIN_ONLY();
  // Predrawing would quickly refill the memory that a recent warning made the view give up.
  if (ZRGridNowSeconds() - m_lastMemoryLowTime < kPredrawPauseAfterMemoryLow) return;
  Rect viewport;
  double scale = 1.0;
  if (!CalcViewportAndZoomScale(this, &viewport, &scale)) return;
  RefreshPageGeometry();
  ZRRxGridLayer& grid = *m_gridLayer;
  // Done before the margin is added, so only tiles really in view are marked as recently used.
  grid.TouchElementsInRect(viewport);
  if (margin) {
    // Moving the origin back must be matched by extra size: with top 100 and bottom 50, y 0 and
    // height 800 become y -100 and height 950.
    viewport = Rect(viewport.x - margin->left, viewport.y - margin->top, viewport.width + margin->left + margin->right,
                    viewport.height + margin->top + margin->bottom);
  }
  std::vector<std::shared_ptr<ZRRxGridElement>> dirty = grid.GetElementsNeedUpdateInRect(viewport);
  if (dirty.empty()) return;
  FreeElementsExceedMemoryLimit();
  const uint64_t freeMemory = DeviceHardware::FreeMemory();
  for (const auto& element : dirty) {
    // Stops altogether, unlike DrawInRect, since the remaining work here would only allocate more
    // buffers.
    if (freeMemory < kMinFreeMemory) break;
    // A dirty tile with a buffer keeps its dirty mark and is left to DrawInRect.
    if (element->Layer()) continue;
    MakeTileLayer(grid, *element);
    ZRRxGridElementLayer::BackgroundDrawRequest(element, element->TakeDirtyRect());
    element->Touch();
  }
  FreeElementsExceedMemoryLimit();
}

void ZRUIView::UpdateViewport() {
  PLATFORM_MAIN_ONLY();
  m_lastTimeUpdateViewport = ZRGridNowSeconds();
  DrawViewport();
}

void ZRUIView::UpdateViewportWithScrollSpeed(platform::Point speed) {
  PLATFORM_MAIN_ONLY();
  m_lastTimeUpdateViewportWithScrollSpeed = ZRGridNowSeconds();
  ZRMargin margin;
  // The speed serves directly as the margin on the side being scrolled towards, up to a cap; the
  // opposite side gets no extra from it.
  if (speed.y > 0) margin.bottom = std::min(static_cast<float>(speed.y), kMaxVerticalMargin);
  if (speed.y < 0) margin.top = std::min(static_cast<float>(-speed.y), kMaxVerticalMargin);
  if (speed.x > 0) margin.right = std::min(static_cast<float>(speed.x), kMaxHorizontalMargin);
  if (speed.x < 0) margin.left = std::min(static_cast<float>(-speed.x), kMaxHorizontalMargin);
  PredrawViewportWithMargin(&margin);
}

void ZRUIView::SetAllElementsNeedUpdate() {
  PLATFORM_MAIN_ONLY();
  m_lastTimeGraphicsContextNeedUpdate = ZRGridNowSeconds();
  m_gridLayer->SetAllElementsNeedUpdate();
  // The idle grid is marked too, or a later zoom change would bring up outdated tiles.
  if (m_subGridLayer) m_subGridLayer->SetAllElementsNeedUpdate();
  DrawViewport();
}

void ZRUIView::SetElementsNeedUpdateInRect(const Rect& r) {
  PLATFORM_MAIN_ONLY();
  m_lastTimeGraphicsContextNeedUpdate = ZRGridNowSeconds();
  m_gridLayer->SetElementsNeedUpdateInRect(r);
  if (m_subGridLayer) m_subGridLayer->SetElementsNeedUpdateInRect(r);
  DrawViewport();
}

void ZRUIView::UpdateElementsInRect(const Rect& r) {
  PLATFORM_MAIN_ONLY();
  m_lastTimeGraphicsContextNeedUpdate = ZRGridNowSeconds();
  m_gridLayer->SetElementsNeedUpdateInRect(r);
  if (m_subGridLayer) m_subGridLayer->SetElementsNeedUpdateInRect(r);
  // Draws r itself, whether or not it is in the viewport, where SetElementsNeedUpdateInRect draws
  // only the visible part.
  DrawInRect(r);
}

void ZRUIView::ReleaseAllTiles() {
  m_gridLayer->ClearAllElements();
  if (m_subGridLayer) m_subGridLayer->ClearAllElements();
}

void ZRUIView::FlushContent() {
  PLATFORM_MAIN_ONLY();
  ReleaseAllTiles();
  m_lastMemoryLowTime = m_lastTimeGraphicsContextNeedUpdate = 0;
  m_lastTimeUpdateViewport = m_lastTimeUpdateViewportWithScrollSpeed = 0;
}

void ZRUIView::FlushContentOutsideViewport() {
  PLATFORM_MAIN_ONLY();
  Rect viewport;
  double scale = 1.0;
  // With no visible part there is nothing worth keeping, so the tiles are dropped entirely.
  if (!CalcViewportAndZoomScale(this, &viewport, &scale)) {
    FlushContent();
    return;
  }
  m_gridLayer->ClearElementsOutsideRect(viewport);
  if (m_subGridLayer) m_subGridLayer->ClearElementsOutsideRect(viewport);
  m_lastMemoryLowTime = m_lastTimeGraphicsContextNeedUpdate = 0;
  m_lastTimeUpdateViewport = m_lastTimeUpdateViewportWithScrollSpeed = 0;
}

// ---- Memory.

uint64_t ZRUIView::GetMaximumGridLayersMemory() {
  PLATFORM_MAIN_ONLY();
  BudgetState& budget = Budget();
  if (!budget.computed) {
    budget.computed = true;
    const uint64_t total = DeviceHardware::TotalMemory();
    // A quarter of the device's memory: 4096 MB gives a budget of 1024 MB.
    budget.bytes = total >> 2;
    char line[512];
    std::snprintf(line, sizeof line, "[ZRUIView] Runs on %s. Total %fMB RAM, max memory for rendering buffer %fMB.",
                  DeviceHardware::PlatformDescription().c_str(), static_cast<double>(total) / 1048576.0,
                  static_cast<double>(budget.bytes) / 1048576.0);
    platform::LogWrite(line);
  }
  return budget.bytes;
}

void ZRUIView::FreeElementsExceedMemoryLimit() {
  PLATFORM_MAIN_ONLY();
  const uint64_t budget = GetMaximumGridLayersMemory();
  const uint64_t total = ZRRxGridElementLayer::TotalMemory();
  if (total <= budget) return;
  const uint64_t excess = total - budget;

  // Views and elements taken during the walk are let go after it (their end
  // leaves the order, whose lock the walk holds).
  std::map<const ZRUIView*, Rect> viewports;
  // Holding the views keeps the raw pointers used as map keys valid for the whole walk.
  std::vector<std::shared_ptr<ZRUIView>> views;
  std::vector<std::shared_ptr<ZRRxGridElement>> released;
  uint64_t sum = 0;
  ZRRxGridElementOrder::WalkOldestFirst([&](const std::shared_ptr<ZRRxGridElement>& element, double) {
    std::shared_ptr<ZRRxGridElementLayer> layer = element->Layer();
    // Returning true continues the walk; a tile without a buffer has nothing to free.
    if (!layer) return true;
    if (std::shared_ptr<ZRUIView> view = layer->RxView().Lock()) {
      auto it = viewports.find(view.get());
      if (it == viewports.end()) {
        Rect viewport;
        double scale = 1.0;
        // A null viewport records that the view is out of sight, so its tiles may go. The result
        // is cached to climb the parents once per view.
        if (!CalcViewportAndZoomScale(view.get(), &viewport, &scale)) viewport = Rect::Null();
        it = viewports.emplace(view.get(), viewport).first;
        views.push_back(view);
      }
      // Visible tiles are kept even if the total then stays over budget. Tiles whose view has died
      // skip this test and are released.
      if (!it->second.IsNull() && ZRRxGridLayer::Meets(it->second, layer->DrawingFrame())) return true;
    }
    released.push_back(element);
    sum += layer->BufferMemorySize();
    // Goes on until more than the excess is collected: with 30 over and tiles of 10, the fourth
    // tile ends the walk.
    return sum <= excess;
  });
  for (const auto& element : released) element->ReleaseLayer();
}

void ZRUIView::OnMemoryLow() {
  PLATFORM_MAIN_ONLY();
  const uint64_t n = ZRRxGridElementLayer::TotalCount();
  // The cut is the touch time halfway down the process-wide order, for example position 50 of 100
  // from the newest; this view then releases its own tiles older than that.
  const double t = ZRRxGridElementOrder::TouchTimeFromNewest(static_cast<size_t>(n / 2));
  m_gridLayer->ReleaseElementsOlderThan(t);
  if (m_subGridLayer) m_subGridLayer->ReleaseElementsOlderThan(t);
  m_lastMemoryLowTime = ZRGridNowSeconds();
}

// ---- Update transactions.

void ZRUIView::BeginUpdateTransaction() {
  PLATFORM_MAIN_ONLY();
  g_updateTransactionLevel.fetch_add(1);
}

void ZRUIView::EndUpdateTransaction() {
  PLATFORM_MAIN_ONLY();
  // fetch_sub returns the level before the decrement, so 1 means the outermost transaction has
  // just closed; going from 2 to 1 flushes nothing. Calls must pair with BeginUpdateTransaction.
  if (g_updateTransactionLevel.fetch_sub(1) == 1) ZRRxGridElementLayer::FlushDrawRequests();
}

bool ZRUIView::InUpdateTransaction() { return g_updateTransactionLevel.load() > 0; }

void ZRUIView::ResetProcessStateForTesting() {
  PLATFORM_MAIN_ONLY();
  // The next budget query then measures the memory and writes its log line again.
  Budget() = BudgetState{};
  g_updateTransactionLevel.store(0);
}

}  // namespace talvo
