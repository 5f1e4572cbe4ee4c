/*
 * Paints a remote graphics context into the tiles of a tiled layer. An update call lifts the
 * render suppression, grows the frame if its rectangle needs that, and marks the area for drawing.
 * DrawLayer then takes the draw lock, copies the delegate under the monitor unless rendering is
 * suppressed, gets the render context manager from it and replays the context into the tile. The
 * setters insist on the main thread and DrawLayer does not, so the flag and the delegate are
 * reached through the monitor.
 */
#include "clientlib/ZRRemoteGraphicsView.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/Device.h"
#include "platform/foundation/MainThread.h"
#include "remote/context/RxContext.h"

namespace talvo {

using platform::GraphicsContext;
using platform::Rect;
using quorvex::HeldScopeLocker;
using quorvex::RxGraphicsContextCG;
using quorvex::RxRenderContextManager;
using quorvex::SmartPointer;

namespace {

// The kit's tile contexts carry their whole density (the window's scale
// times the level's zoom) in their transform, with no base scale hidden
// behind it as on layers of platforms that count shadow offsets in points:
// the layer's contents scale, which the replay takes out of that transform
// for shadow offsets, is 1, so shadows grow with the zoom like the rest.
constexpr float kTileShadowOffsetScale = 1.0f;

// Holds the rendering context's draw lock for reading while in scope.
class DrawLockHolder {
 public:
  DrawLockHolder() { quorvex::RxContext::BeginDraw(); }
  ~DrawLockHolder() { quorvex::RxContext::EndDraw(); }
  DrawLockHolder(const DrawLockHolder&) = delete;
  DrawLockHolder& operator=(const DrawLockHolder&) = delete;
};

}  // namespace

std::shared_ptr<ZRRemoteGraphicsView> ZRRemoteGraphicsView::Create(const Rect& frame) {
  PLATFORM_MAIN_ONLY();
  auto view = platform::Make<ZRRemoteGraphicsView>();
  view->SetFrame(frame);
  return view;
}

// TiledLayer() casts the layer to this type without a check, so another kind of layer here would
// make that cast invalid.
std::shared_ptr<platform::ui::Layer> ZRRemoteGraphicsView::MakeLayer() { return platform::ui::TiledLayer::Create(); }

void ZRRemoteGraphicsView::DidInit() {
  View::DidInit();
  SetContentPlacement(platform::ui::ContentPlacement::kTopLeft);
  if (platform::CurrentDeviceProfile().idiom == platform::DeviceIdiom::kPad) {
    // Set here so that SetZoomScale never replaces the tablet tiles.
    m_enableZoomInTiles = true;
    ApplyTileSettings(kTabletTiles);
  } else {
    ApplyTileSettings(kPhoneTiles);
  }
}

void ZRRemoteGraphicsView::WillDestroy() {
  m_rxGraphicsContext.Clear();
  View::WillDestroy();
}

platform::ui::TiledLayer& ZRRemoteGraphicsView::TiledLayer() const {
  return static_cast<platform::ui::TiledLayer&>(*Layer());
}

ZRRemoteGraphicsView::TileSettings ZRRemoteGraphicsView::CurrentTileSettings() const {
  const platform::ui::TiledLayer& tiles = TiledLayer();
  return TileSettings{tiles.TileSize(), tiles.LevelsOfDetail(), tiles.LevelBias()};
}

void ZRRemoteGraphicsView::ApplyTileSettings(const TileSettings& settings) {
  platform::ui::TiledLayer& tiles = TiledLayer();
  tiles.SetTileSize(settings.tileSize);
  tiles.SetLevelsOfDetail(settings.levelsOfDetail);
  tiles.SetLevelBias(settings.levelBias);
}

void ZRRemoteGraphicsView::SetZoomScale(double scale) {
  PLATFORM_MAIN_ONLY();
  // The switch to zoomed-in tiles happens once: the flag bars a second change, and a smaller scale
  // later doesn't bring the phone tiles back. A NaN scale fails the comparison and returns too.
  if (!(scale > kZoomInTilesScale) || m_enableZoomInTiles) return;
  m_enableZoomInTiles = true;
  ApplyTileSettings(kZoomedInTiles);
}

SmartPointer<RxGraphicsContextCG> ZRRemoteGraphicsView::RxGraphicsContext() const {
  return m_rxGraphicsContext.Get();
}

void ZRRemoteGraphicsView::SetRxGraphicsContext(SmartPointer<RxGraphicsContextCG> context) {
  PLATFORM_MAIN_ONLY();
  if (!m_rxGraphicsContext.Set(context)) return;
  // The view now keeps itself alive until OnGraphicsContextWillDetachClient takes this reference
  // away. Passing a null context does not release it.
  if (context) m_selfRefByRxGraphicsContext = Self<ZRRemoteGraphicsView>();
}

void ZRRemoteGraphicsView::SuppressRenderUntilGraphicsContextUpdate() {
  PLATFORM_MAIN_ONLY();
  HeldScopeLocker hold(m_monitor);
  m_suppressRender = true;
}

bool ZRRemoteGraphicsView::RenderSuppressed() const {
  HeldScopeLocker hold(m_monitor);
  return m_suppressRender;
}

void ZRRemoteGraphicsView::OnGraphicsContextNeedUpdate() {
  PLATFORM_MAIN_ONLY();
  {
    // Cleared before the redraw is asked for, since DrawLayer refuses while the flag is set. The
    // scope ends first, so the kit is not called under the monitor.
    HeldScopeLocker hold(m_monitor);
    m_suppressRender = false;
  }
  InvalidateDrawing();
}

void ZRRemoteGraphicsView::OnGraphicsContextNeedUpdateInRect(const Rect& rect) {
  PLATFORM_MAIN_ONLY();
  {
    HeldScopeLocker hold(m_monitor);
    m_suppressRender = false;
  }
  // A null rectangle still lifts the suppression but asks for no redraw.
  if (rect.IsNull()) return;
  const Rect frame = FrameGrownFor(Frame(), Bounds(), rect);
  // The frame grows before the invalidation, so that the newly covered area belongs to the view
  // when it is marked.
  if (frame != Frame()) SetFrame(frame);
  InvalidateDrawing(rect);
}

Rect ZRRemoteGraphicsView::FrameGrownFor(const Rect& frame, const Rect& bounds, const Rect& rect) {
  if (rect.MaxX() <= bounds.MaxX() && rect.MaxY() <= bounds.MaxY() && rect.MinX() >= bounds.MinX() &&
      rect.MinY() >= bounds.MinY())
    return frame;
  // Width and height only grow and the origin stays. A 320 by 480 frame at the origin with a
  // rectangle at (300, 400) sized 100 by 100 becomes 400 by 500.
  Rect grown = frame;
  grown.width = std::max(grown.width, rect.MaxX());
  grown.height = std::max(grown.height, rect.MaxY());
  return grown;
}

void ZRRemoteGraphicsView::OnGraphicsContextWillDetachClient() {
  PLATFORM_MAIN_ONLY();
  // May be the last hold on the view: it is let go only when this call ends.
  std::shared_ptr<ZRRemoteGraphicsView> self = std::move(m_selfRefByRxGraphicsContext);
}

platform::Weak<ZRRemoteGraphicsViewDelegate> ZRRemoteGraphicsView::Delegate() const {
  HeldScopeLocker hold(m_monitor);
  return m_delegate;
}

void ZRRemoteGraphicsView::SetDelegate(platform::Weak<ZRRemoteGraphicsViewDelegate> delegate) {
  PLATFORM_MAIN_ONLY();
  HeldScopeLocker hold(m_monitor);
  m_delegate = std::move(delegate);
}

void ZRRemoteGraphicsView::Draw(GraphicsContext&, const Rect&) {}

bool ZRRemoteGraphicsView::DrawLayer(platform::ui::Layer&, GraphicsContext& ctx, const Rect&) {
  // Declared first and so destroyed last: the draw lock outlasts the context and manager
  // references taken below.
  DrawLockHolder drawing;
  SmartPointer<RxGraphicsContextCG> context;
  platform::Weak<ZRRemoteGraphicsViewDelegate> delegate;
  {
    HeldScopeLocker hold(m_monitor);
    if (m_suppressRender) return false;
    delegate = m_delegate;
  }
  context = m_rxGraphicsContext.Get();
  // The delegate is asked outside the monitor: no call leaves with a lock.
  SmartPointer<RxRenderContextManager> manager;
  if (std::shared_ptr<ZRRemoteGraphicsViewDelegate> strong = delegate.Lock())
    manager = strong->GetRenderContextManager();
  if (!context || !manager) return false;
  context->SetShadowOffsetScale(kTileShadowOffsetScale, kTileShadowOffsetScale);
  const Rect clip = ctx.GetClipBoundingBox();
  if (clip.IsNull() || clip.IsEmpty()) return false;
  quorvex::RxFloatRect box(static_cast<float>(clip.x), static_cast<float>(clip.y), static_cast<float>(clip.width),
                           static_cast<float>(clip.height));
  quorvex::RxGraphicsContextRemote::DrawInfo info;
  info.sourceRect = box.EnclousureRect();
  // Source and destination are equal, so the replay is asked for no shift or scale of its own and
  // the zoom comes from ctx's transform.
  info.destinationRect = info.sourceRect;
  context->DrawContext(&ctx, info, manager, nullptr);
  return true;
}

// Answers no for every point, so hit testing that asks here passes the view by.
bool ZRRemoteGraphicsView::ContainsPoint(platform::Point, const platform::ui::Event*) const { return false; }

}  // namespace talvo
