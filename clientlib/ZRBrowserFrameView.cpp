/*
 * Shows one browser frame as a scrollable view and keeps it in step with the frame's replicated
 * state. Events arriving through the frame bridge create the view tree, resize, scroll, clip and
 * hide it, and finally take it down, while events from the graphics context are passed on as
 * redraws to the remote graphics view and the transparent backgrounds. Scroll offsets and
 * replicated viewports are converted by a matched pair of methods, and two sets of insets,
 * overflow and GUI, are merged into the scroll view's content inset. A main-thread registry finds
 * a view by its frame's object id. The creation event must come before most others, since they
 * rely on the frame pointer and the container it sets.
 */
#include "clientlib/ZRBrowserFrameView.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "app/RepFrame.h"
#include "app/RepView.h"
#include "clientlib/TalvoClientConfig.h"
#include "clientlib/ZRBrowserElementContainerView.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "clientlib/ZRBrowserPageBridge.h"
#include "clientlib/ZRBrowserPageView.h"
#include "clientlib/ZRBrowserRenderLayerView.h"
#include "clientlib/ZREdgeSlideInGestureRecognizer.h"
#include "clientlib/ZRFormValueStore.h"
#include "clientlib/ZRRemoteGraphicsView2.h"
#include "clientlib/ZRTransparentObjectBackgroundView.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Executor.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/Animation.h"
#include "platform/ui/DrawingContext.h"
#include "platform/ui/PanGesture.h"
#include "platform/ui/Window.h"
#include "remote/context/RxContext.h"
#include "remote/context/RxGeometry.h"

namespace talvo {

using quorvex::BrowserFrame;
using quorvex::BrowserPage;
using quorvex::RepFrame;
using quorvex::SmartPointer;

namespace {

// Process-wide state: the registry and the graphics-view class. Main
// thread only; a plain map, no lock.
struct ProcessState {
  // Entries are weak, so the registry does not keep a view alive, and an entry may outlast its
  // view until it is erased or replaced.
  std::map<uint32_t, platform::Weak<ZRBrowserFrameView>> instances;
  // Empty until the first graphics view is chosen; the choice then holds for the whole process.
  std::optional<ZRBrowserFrameView::GraphicsViewClass> graphicsViewClass;
};

ProcessState& State() {
  // Allocated on first use and never deleted, so no destructor runs at process exit while other
  // code might still reach the registry.
  static auto* state = new ProcessState();
  return *state;
}

// The registry key of a view: its replicated frame's object id (0: none).
uint32_t KeyOf(const ZRBrowserFrameView& view) {
  BrowserFrame* frame = view.GetBrowserFrame();
  RepFrame* repFrame = frame ? frame->GetRepFrame() : nullptr;
  return repFrame ? repFrame->GetObjectId() : 0;
}

}  // namespace

// Construction takes two steps because InitWithPage calls shared_from_this, which needs a shared
// pointer that already owns the object.
std::shared_ptr<ZRBrowserFrameView> ZRBrowserFrameView::Create(BrowserPage* page, BrowserFrame* parent) {
  PLATFORM_MAIN_ONLY();
  auto view = platform::Make<ZRBrowserFrameView>();
  view->InitWithPage(page, parent);
  return view;
}

// Decides once and remembers the answer, so views made later, including replacements made by a
// flush, are of the same kind. A pad with a screen scale above 1.0 gets the grid view; a pad at
// exactly 1.0 and every other device get the tiled one.
ZRBrowserFrameView::GraphicsViewClass ZRBrowserFrameView::ChosenGraphicsViewClass() {
  PLATFORM_MAIN_ONLY();
  auto& choice = State().graphicsViewClass;
  if (!choice) {
    const platform::DeviceProfile profile = platform::CurrentDeviceProfile();
    choice = profile.idiom == platform::DeviceIdiom::kPad && profile.screenScale > 1.0 ? GraphicsViewClass::kGrid
                                                                                          : GraphicsViewClass::kTiled;
  }
  return *choice;
}

void ZRBrowserFrameView::ResetProcessStateForTesting() {
  PLATFORM_MAIN_ONLY();
  State().instances.clear();
  State().graphicsViewClass.reset();
  ClearHitTester();
}

// A view whose frame has no object id is left out, because 0 would be one key shared by all such
// views. Adding a second view for the same id replaces the first entry.
void ZRBrowserFrameView::AddInstance(const std::shared_ptr<ZRBrowserFrameView>& view) {
  PLATFORM_MAIN_ONLY();
  if (!view) return;
  const uint32_t key = KeyOf(*view);
  if (key == 0) return;
  State().instances[key] = view;
}

// The key is worked out from the view's current frame, so this must run while the frame pointer is
// still set; with the pointer cleared the key is 0 and nothing is erased.
void ZRBrowserFrameView::RemoveInstance(ZRBrowserFrameView* view) {
  PLATFORM_MAIN_ONLY();
  if (!view) return;
  const uint32_t key = KeyOf(*view);
  if (key != 0) State().instances.erase(key);
}

// Gives null both for an id that was not registered and for an entry whose view has already gone.
std::shared_ptr<ZRBrowserFrameView> ZRBrowserFrameView::FindByFrame(const RepFrame* frame) {
  PLATFORM_MAIN_ONLY();
  if (!frame) return nullptr;
  auto& instances = State().instances;
  auto it = instances.find(frame->GetObjectId());
  return it == instances.end() ? nullptr : it->second.Lock();
}

// Counts registry entries, not living views: an expired entry still counts until it is removed.
size_t ZRBrowserFrameView::InstanceCountForTesting() {
  PLATFORM_MAIN_ONLY();
  return State().instances.size();
}

// Goes from the frame to its delegate bridge and from there to the view. Both casts are checked,
// so a null frame, a different kind of delegate or a different kind of view gives null.
std::shared_ptr<ZRBrowserFrameView> ZRBrowserFrameView::ViewOfFrame(BrowserFrame* frame) {
  auto* bridge = frame ? dynamic_cast<quorvex::ZRBrowserFrameBridge*>(frame->GetDelegate()) : nullptr;
  if (!bridge) return nullptr;
  return std::dynamic_pointer_cast<ZRBrowserFrameView>(bridge->Delegate());
}

// Prepares everything that does not need the replicated frame. The container, the graphics view
// and the element view are made later, in OnBrowserFrameDidCreate.
void ZRBrowserFrameView::InitWithPage(BrowserPage* page, BrowserFrame* parent) {
  PLATFORM_MAIN_ONLY();
  auto self = std::static_pointer_cast<ZRBrowserFrameView>(shared_from_this());
  // Edge slides win over scrolling.
  if (auto pan = PanGesture()) {
    for (const auto& edge : ZREdgeSlideInGestureRecognizer::Instances()) pan->WaitForFailureOf(edge);
  }
  SetDelegate(platform::WeakFrom<platform::ui::ScrollViewDelegate>(self));
  SetZoomLimits(MinZoom(), 3.0);
  SetDirectionalLock(true);
  SetHoldsContentTouches(false);
  SetCanCancelContentTouches(true);
  // A starting value; OnBrowserFrameDidCreate overwrites it with the frame's own activation state.
  m_active = true;
  m_frameBridge = quorvex::ZRBrowserFrameBridge::Create(std::static_pointer_cast<ZRBrowserFrameBridgeDelegate>(self));
  m_contextBridge = nullptr;
  m_renderContextManager =
      quorvex::ZRRenderContextManager::Create(platform::WeakFrom<quorvex::ZRRenderContextManagerDelegate>(self));
  m_ownerPage = page;
  m_parentFrame = parent;
  if (parent) {
    if (auto parentView = ViewOfFrame(parent)) {
      m_parentFrameView = parentView;
      // The main frame view is handed down from parent to child, so a deeply nested frame reaches
      // it without walking up the chain. It depends on the parent view having been set up first.
      m_mainFrameView = parentView->m_mainFrameView;
    }
  }
  SetUpGestures();
  // Only the main frame zooms.
  if (parent) SetPinchEnabled(false);
  m_keyboardDidShow = false;
  m_contentOffsetWhenKeyboardDidShow = {};
  ObserveKeyboard();
  ObserveCancelTheaterMode();
  // The orientation and memory observers come with their own work.
}

std::shared_ptr<ZRBrowserPageView> ZRBrowserFrameView::BrowserPageView() const {
  auto* bridge = m_ownerPage ? dynamic_cast<quorvex::ZRBrowserPageBridge*>(m_ownerPage->GetDelegate()) : nullptr;
  if (!bridge) return nullptr;
  return std::dynamic_pointer_cast<ZRBrowserPageView>(bridge->Delegate());
}

// Looks the context up by canvas id on every call and does not cache it. Null means either that
// the frame names no canvas or that the rendering context does not list the object yet;
// OnBrowserFrameDidCreate tells these two apart.
SmartPointer<quorvex::RxGraphicsContextCG> ZRBrowserFrameView::RxGraphicsContext() const {
  RepFrame* repFrame = m_browserFrame ? m_browserFrame->GetRepFrame() : nullptr;
  if (!repFrame || repFrame->GetCanvasId() == 0) return nullptr;
  return quorvex::RxContext::Instance()->GetObject<quorvex::RxGraphicsContextCG>(repFrame->GetCanvasId());
}

std::string ZRBrowserFrameView::DocumentUrl() const {
  quorvex::RepView* repView = m_ownerPage ? m_ownerPage->GetRepView() : nullptr;
  return repView ? repView->GetUrl() : std::string();
}

// A stored width of -2 or height of -3 stands for the view's current bounds in that direction. The
// two are resolved separately, so one may be fixed while the other follows the bounds. Other
// values pass through unchanged, including zero and negative ones, which callers must handle.
platform::Size ZRBrowserFrameView::ViewportSize() const {
  platform::Size size = m_viewportSize;
  if (size.width == -2) size.width = Bounds().width;
  if (size.height == -3) size.height = Bounds().height;
  return size;
}

bool ZRBrowserFrameView::IsDialogView() const {
  quorvex::RepView* repView = m_ownerPage ? m_ownerPage->GetRepView() : nullptr;
  return repView && repView->IsDialogView();
}

platform::Point ZRBrowserFrameView::ConvertBrowserFramePoint(platform::Point p, const platform::ui::View* from) const {
  if (!m_containerView) return {};
  return m_containerView->ConvertFrom(p, from);
}

// For a frame with a parent, the point is carried from this container into the main frame's
// content view; otherwise it is taken as it stands. Fractions are cut toward zero, so 10.9 becomes
// 10 and -0.5 becomes 0.
quorvex::RxIntPoint ZRBrowserFrameView::ConvertUILocationToPagePosition(platform::Point p) const {
  if (!m_containerView) return quorvex::RxIntPoint(0, 0);
  if (BrowserParentFrameView()) {
    auto pageView = BrowserPageView();
    std::shared_ptr<ZRBrowserMainFrameView> main = pageView ? pageView->MainFrame() : nullptr;
    if (main && main->ContentView()) p = m_containerView->Convert(p, main->ContentView().get());
  }
  return quorvex::RxIntPoint(static_cast<int>(std::trunc(p.x)), static_cast<int>(std::trunc(p.y)));
}

quorvex::RxIntPoint ZRBrowserFrameView::ConvertUILocationToScreenPosition(platform::Point p) const {
  // Into the space of the window's first view; the kept transforms of both
  // views make this one step each.
  if (m_containerView) {
    const platform::ui::View* top = TopView();
    // Outside a window, or in a window with no children, the point is not converted and keeps this
    // view's own coordinates.
    if (top->IsWindow() && !top->Children().empty()) p = m_containerView->Convert(p, top->Children().front().get());
  }
  return quorvex::RxIntPoint(static_cast<int>(std::trunc(p.x)), static_cast<int>(std::trunc(p.y)));
}

// Merges the two inset sources into the one inset the scroll view has. Call it after changing
// either source, or the scroll range stays as it was.
void ZRBrowserFrameView::InsetUpdated() {
  PLATFORM_MAIN_ONLY();
  platform::ui::Insets inset;
  inset.left = m_insetOverflow.left + m_insetGUI.left;
  inset.bottom = m_insetOverflow.bottom + m_insetGUI.bottom;
  inset.right = m_insetOverflow.right + m_insetGUI.right;
  // With vertical scrolling off, the top inset must agree with ContentOffsetForViewport, which
  // subtracts the top margin. For a viewport at y 100, zoom 1 and a margin of 50, the overflow top
  // is -100, the inset is -50 and the smallest offset is 50, the same offset the conversion gives.
  inset.top = m_noVScroll ? m_insetOverflow.top + TopMargin() : m_insetGUI.top;
  SetContentInset(inset);
}

// The width that can be reached by scrolling, in unzoomed page units. Overflow insets are negative
// where content is cut off: at zoom 1, a content width of 1000 with insets of -100 and -580 gives
// 320.
double ZRBrowserFrameView::VisibleContentWidth() const {
  return (ContentSize().width + m_insetOverflow.left + m_insetOverflow.right) / ZoomScale();
}

// Tests the vertical direction alone, in content coordinates. The range is half open: with an
// offset of 100, a height of 600 and a bottom GUI inset of 50, y is visible from 100 up to but not
// including 650.
bool ZRBrowserFrameView::IsPointVisible(platform::Point p) const {
  const platform::Point offset = ContentOffset();
  return offset.y <= p.y && p.y < offset.y + Bounds().height - m_insetGUI.bottom;
}

// Draws the graphics view's layer into a one-pixel bitmap and reads back its alpha. It answers
// false when there is nothing to draw or the bitmap cannot be made, so failure counts as not
// transparent.
bool ZRBrowserFrameView::IsTransparentAtPoint(platform::Point p) const {
  if (!m_browserFrame || !m_remoteGraphicsView) return false;
  platform::RefPtr<platform::GraphicsContext> pixel = platform::ui::DrawingContext::MakeFlipped(1, 1, 1.0, false);
  if (!pixel) return false;
  // Shifting by the negated point brings that point onto the bitmap's single pixel.
  pixel->TranslateCTM(-p.x, -p.y);
  m_remoteGraphicsView->AsView()->Layer()->RenderInto(*pixel);
  const uint8_t* data = pixel->BitmapData();
  // Premultiplied ARGB32 in memory order B, G, R, A.
  return data && data[3] == 0;
}

// The larger component picks the axis, and a tie counts as vertical. A positive delta asks for
// room toward the left or top edge; zero or a negative one asks for room toward the right or
// bottom.
bool ZRBrowserFrameView::IsScrollableTo(double dx, double dy) const {
  const platform::Point offset = ContentOffset();
  const platform::ui::Insets& inset = ContentInset();
  const platform::Size content = ContentSize();
  const platform::Rect bounds = Bounds();
  if (std::fabs(dx) > std::fabs(dy)) {
    if (dx > 0) return offset.x > -inset.left;
    // Rounding keeps a stray fraction from counting as room to scroll: content 400.3 wide in
    // bounds of 400 rounds to 400, so an offset of 0 is already at the end.
    return offset.x < std::round(content.width) + inset.right - bounds.width;
  }
  if (dy > 0) return offset.y > -inset.top;
  return offset.y < std::round(content.height) + inset.bottom - bounds.height;
}

bool ZRBrowserFrameView::IsScrollableView() const {
  const platform::ui::Insets& inset = ContentInset();
  const platform::Size content = ContentSize();
  const platform::Rect bounds = Bounds();
  return std::round(content.width) + inset.left + inset.right > bounds.width ||
         std::round(content.height) + inset.top + inset.bottom > bounds.height;
}

// Returns the nearest offset within the scroll range and leaves applying it to the caller.
platform::Point ZRBrowserFrameView::CorrectContentOffset() const {
  platform::Point o = ContentOffset();
  const platform::ui::Insets& inset = ContentInset();
  const platform::Size content = ContentSize();
  const platform::Rect bounds = Bounds();
  if (o.x + bounds.width > std::ceil(content.width) + inset.right) {
    o.x = std::ceil(content.width) + inset.right - bounds.width;
  }
  // The near edge is checked after the far one so that it wins when the content is smaller than
  // the bounds. With content 200.4 wide, bounds of 300 and no insets, the first check gives 201 -
  // 300 = -99, and this one brings it back to 0.
  if (o.x < -inset.left) o.x = -inset.left;
  if (o.y + bounds.height > std::ceil(content.height) + inset.bottom) {
    o.y = std::ceil(content.height) + inset.bottom - bounds.height;
  }
  if (o.y < -inset.top) o.y = -inset.top;
  return o;
}

// A missing replicated frame counts as opaque. The container is updated first because the scroll
// view then copies its background; without a container the scroll view is left with no background.
void ZRBrowserFrameView::UpdateOpaque() {
  RepFrame* repFrame = m_browserFrame ? m_browserFrame->GetRepFrame() : nullptr;
  const bool transparent = repFrame && repFrame->IsTransparent();
  if (m_containerView) {
    m_containerView->SetOpaque(!transparent);
    m_containerView->SetBackground(transparent ? platform::Color::Clear() : platform::Color::White());
  }
  SetOpaque(!transparent);
  SetBackground(m_containerView ? m_containerView->Background() : std::nullopt);
  // The grid view's own opacity comes with that view.
}

void ZRBrowserFrameView::NotifyElementsPositionChanged() {
  PLATFORM_MAIN_ONLY();
  // Walks the whole subtree with an explicit stack. Children are pushed in reverse so that they
  // come off in their own order: with children A, holding B, and C, the visits go A, B, C. The
  // shared pointers keep waiting views alive if a callback removes them from the tree.
  std::vector<std::shared_ptr<platform::ui::View>> stack(Children().rbegin(), Children().rend());
  while (!stack.empty()) {
    std::shared_ptr<platform::ui::View> view = std::move(stack.back());
    stack.pop_back();
    if (auto* moved = dynamic_cast<ZRRepositionable*>(view.get())) moved->Repositioned();
    // The children are read after the callback, so views that it adds below this one are visited
    // too.
    stack.insert(stack.end(), view->Children().rbegin(), view->Children().rend());
  }
}

// Turns a scroll offset into the viewport in unzoomed page units, leaving out the strip under the
// top margin. With zoom 2, a margin of 50, bounds of 400 by 650 and an offset of (100, 150), the
// result is (50, 100) with size 200 by 300.
platform::Rect ZRBrowserFrameView::NewViewport(platform::Point offset) const {
  const double z = ZoomScale();
  const double m = TopMargin();
  const platform::Rect b = Bounds();
  return platform::Rect(offset.x / z, (offset.y + m) / z, b.width / z, (b.height - m) / z);
}

// More than a getter: it feeds the current viewport, cut to whole numbers, to the frame's
// predictor and returns the prediction read back afterwards. The order matters, as the prediction
// should take the present offset into account.
platform::Rect ZRBrowserFrameView::ServerViewport() {
  PLATFORM_MAIN_ONLY();
  if (!m_browserFrame) return {};
  // While the keyboard is up a page with a layer fixed at the bottom keeps
  // its viewport; the keyboard and the layers come with their own work.
  const platform::Point offset = ContentOffset();
  const platform::Rect r = NewViewport(offset);
  m_browserFrame->SetClientViewportInPredictor(
      quorvex::RxIntRect(static_cast<int>(std::trunc(r.x)), static_cast<int>(std::trunc(r.y)),
                         static_cast<int>(std::trunc(r.width)), static_cast<int>(std::trunc(r.height))));
  const quorvex::RxIntRect predicted = m_browserFrame->GetServerViewportPrediction();
  return platform::Rect(predicted.x, predicted.y, predicted.width, predicted.height);
}

std::shared_ptr<ZRRemoteGraphicsViewInterface> ZRBrowserFrameView::MakeGraphicsView(const platform::Rect& frame) {
  std::shared_ptr<ZRRemoteGraphicsViewInterface> view;
  if (ChosenGraphicsViewClass() == GraphicsViewClass::kGrid) {
    view = ZRRemoteGraphicsView2::Create(frame);
  } else {
    view = ZRRemoteGraphicsView::Create(frame);
  }
  view->AsView()->SetOpaque(false);
  return view;
}

// In a separated render layer the view keeps its present origin and takes just the size from the
// frame rect.
platform::Rect ZRBrowserFrameView::FrameRectFor(const platform::Rect& r) const {
  if (IsInSeparatedView()) return platform::Rect(Frame().Origin(), r.GetSize());
  return r;
}

// Counterpart of FrameRectFor for the element view, which in a separated layer is placed at the
// frame's position relative to that layer.
platform::Rect ZRBrowserFrameView::ElementViewRectFor(const platform::Rect& r) const {
  if (IsInSeparatedView()) {
    const platform::Point origin = PositionBasedOnRenderLayer();
    return platform::Rect(origin, r.GetSize());
  }
  return r;
}

// ---- Frame events.

void ZRBrowserFrameView::OnBrowserFrameDidCreate(BrowserFrame* frame) {
  PLATFORM_MAIN_ONLY();
  auto self = std::static_pointer_cast<ZRBrowserFrameView>(shared_from_this());
  // Set before anything else because the context lookup, the separated-layer test and the registry
  // key all read the frame through this member.
  m_browserFrame = frame;
  m_active = frame && frame->IsActivated();
  RepFrame* repFrame = frame ? frame->GetRepFrame() : nullptr;

  SmartPointer<quorvex::RxGraphicsContextCG> gc = RxGraphicsContext();
  if (gc) {
    m_contextBridge =
        quorvex::ZRRxGraphicsContextBridge::Create(std::static_pointer_cast<ZRRxGraphicsContextBridgeDelegate>(self));
    gc->SetClient(m_contextBridge);
  } else if (repFrame && repFrame->GetCanvasId() != 0) {
    // The frame names a graphics context the rendering context has not made
    // yet: the server may send the frame first, and the context is made on
    // the rendering context's own runner. It is attached once the context
    // is listed (or its object is known) and the work queued on that runner
    // meanwhile has run.
    auto weak = platform::Weak<ZRBrowserFrameView>(self);
    quorvex::RxContext::Instance()->PostClosureForObject(repFrame->GetCanvasId(), FROM_HERE, [weak] {
      quorvex::RxContext::SharedTaskRunner()->PostClosure(FROM_HERE, [weak] {
        // The last hop returns to the main thread, where views may be touched. The view is held
        // weakly across all the hops, so one that has gone by then is skipped.
        platform::Executor::Main().Post([weak] {
          if (auto view = weak.Lock()) view->AttachGraphicsContext();
        });
      });
    });
  }

  m_containerView = platform::ui::View::Create();
  m_containerView->SetClipsChildren(true);
  m_containerView->SetBackground(platform::Color::White());
  AddChild(m_containerView);

  m_remoteGraphicsView = MakeGraphicsView({});
  m_remoteGraphicsView->SetRxGraphicsContext(gc);
  m_remoteGraphicsView->SetDelegate(platform::WeakFrom<ZRRemoteGraphicsViewDelegate>(self));
  m_containerView->AddChild(m_remoteGraphicsView->AsView());
  ObserveMemoryLow();

  m_caretLayer = platform::ui::Layer::Create();
  m_caretLayer->SetBackground(platform::Color::Black());
  m_caretLayer->SetHidden(true);
  // The caret is a sublayer of the graphics view, so it moves with the page content and has to be
  // moved over whenever that view is replaced.
  m_remoteGraphicsView->AsView()->Layer()->AddSublayer(m_caretLayer);

  SetBackground(platform::Color::White());

  if (IsSubFrame()) {
    const quorvex::RxIntRect r = repFrame ? repFrame->GetFrameRect() : quorvex::RxIntRect();
    SetFrame(FrameRectFor(platform::Rect(r.x, r.y, r.width, r.height)));
    m_elementView = ZRBrowserElementContainerView::Create(ElementViewRectFor(Frame()));
    m_elementView->SetFrameOrigin({static_cast<double>(r.x), static_cast<double>(r.y)});
    // The frame view sits inside the element view's content view, and the element view is what the
    // parent receives. Clip rect and transform are therefore set on the element view.
    m_elementView->ContentView()->AddChild(self);
    if (auto parentView = BrowserParentFrameView()) {
      parentView->AddSubviewAsHTMLElement(m_elementView, repFrame ? repFrame->GetZIndex() : 0);
    }
    m_elementView->SetTransform(repFrame ? quorvex::RxAffineTransformOf(repFrame->GetTransform()) : platform::AffineTransform());
  } else {
    std::shared_ptr<ZRBrowserPageView> pageView = BrowserPageView();
    if (pageView) pageView->SetMainFrame(BrowserMainFrameView());
    SetFrame(pageView ? pageView->Bounds() : platform::Rect());
    SetResizing(platform::ui::kFlexibleWidth | platform::ui::kFlexibleHeight);
    if (pageView) {
      pageView->AddChild(self);
      // The main frame goes behind the page view's other children so that it does not cover them.
      pageView->SendToBack(self);
    }
  }
  SetHidden(repFrame && repFrame->IsHidden());
  if (m_elementView) m_elementView->SetHidden(Hidden());
  m_noHScroll = m_noVScroll = false;
  if (IsSubFrame()) {
    UpdateBackgroundView();
    UpdateOpaque();
  }
  UpdateFrameScrollPos();
  AddInstance(self);
  ZRBrowserRenderLayerView::PlaceWaitingFor(*this);
  if (repFrame) {
    const quorvex::RxIntSize size = repFrame->GetContentSize();
    // The frame may already carry a size and a scroll position, so the handlers are run by hand
    // with its current values. The size goes first, because the scroll handler computes its insets
    // against the content size.
    OnBrowserFrameDidSetContentSize(frame, platform::Size{static_cast<double>(size.width),
                                                          static_cast<double>(size.height)});
    const quorvex::RxIntPoint origin = repFrame->GetClientViewportOrigin();
    OnBrowserFrameDidSetScroll(frame, platform::Point{static_cast<double>(origin.x), static_cast<double>(origin.y)});
  }
}

void ZRBrowserFrameView::OnBrowserFrameWillDelete(BrowserFrame* /*frame*/) {
  PLATFORM_MAIN_ONLY();
  // An element in theater mode inside this frame leaves it first.
  if (HoldsTheaterElement()) LeaveTheaterMode();
  if (m_remoteGraphicsView) m_remoteGraphicsView->SetDelegate({});
  // Must come before the frame pointer is cleared, since the registry key is read through it.
  RemoveInstance(this);
  m_browserFrame = nullptr;
  m_ownerPage = nullptr;
  m_parentFrame = nullptr;
  // The bridge deletes itself once this returns.
  m_frameBridge = nullptr;
  // The views go a second later; the timer holds this view until then.
  auto self = std::static_pointer_cast<ZRBrowserFrameView>(shared_from_this());
  platform::Timer::Once(1.0, [self] {
    self->FlushContent();
    if (self->m_caretLayer) self->m_caretLayer->RemoveFromSuperlayer();
    if (self->m_remoteGraphicsView) self->m_remoteGraphicsView->AsView()->RemoveFromParent();
    if (self->m_containerView) {
      // Catches a graphics view that was dropped from the member when its context detached but is
      // still in the tree. The loop runs over a copy because removing a child changes the
      // container's own list.
      for (const auto& child : std::vector<std::shared_ptr<platform::ui::View>>(self->m_containerView->Children())) {
        if (std::dynamic_pointer_cast<ZRRemoteGraphicsViewInterface>(child)) child->RemoveFromParent();
      }
      self->m_containerView->RemoveFromParent();
    }
    if (self->m_backgroundView) self->m_backgroundView->RemoveFromParent();
    self->RemoveFromParent();
    self->m_caretLayer = nullptr;
    self->m_containerView = nullptr;
    self->m_backgroundView = nullptr;
    self->m_pendingPlacements.clear();
    if (self->m_elementView) {
      self->m_elementView->RemoveFromParent();
      self->m_elementView = nullptr;
    }
  }).Detach();
}

// Discards the drawn page and resets the state that belonged to it: zoom choice, automatic content
// width and overflow insets. The reset also runs when there is no graphics view.
void ZRBrowserFrameView::OnBrowserFrameNeedFlushContent(BrowserFrame* /*frame*/) {
  PLATFORM_MAIN_ONLY();
  // The grid-drawn view empties itself; the tiled one is replaced.
  if (m_remoteGraphicsView && m_containerView && !m_remoteGraphicsView->FlushContentInPlace()) {
    std::shared_ptr<ZRRemoteGraphicsViewInterface> old = m_remoteGraphicsView;
    SmartPointer<quorvex::RxGraphicsContextCG> gc = old->RxGraphicsContext();
    const platform::Rect frame = old->AsView()->Frame();
    old->SetDelegate({});
    // The old view lets go of the context before the new one receives it.
    old->SetRxGraphicsContext(nullptr);
    std::shared_ptr<ZRRemoteGraphicsViewInterface> fresh = MakeGraphicsView(frame);
    fresh->SetRxGraphicsContext(gc);
    // Inserted directly above the old view, before that one is removed, so the new view takes over
    // its place among the container's children.
    m_containerView->InsertChildAbove(fresh->AsView(), old->AsView());
    if (m_caretLayer) {
      // Without this move the caret would leave the tree along with the old view.
      m_caretLayer->RemoveFromSuperlayer();
      fresh->AsView()->Layer()->AddSublayer(m_caretLayer);
    }
    old->OnGraphicsContextWillDetachClient();
    old->AsView()->RemoveFromParent();
    m_remoteGraphicsView = fresh;
    fresh->SetDelegate(platform::WeakFrom<ZRRemoteGraphicsViewDelegate>(
        std::static_pointer_cast<ZRBrowserFrameView>(shared_from_this())));
    fresh->SuppressRenderUntilGraphicsContextUpdate();
  }
  // Lets the next content size choose the load zoom again; the flag would otherwise preserve the
  // user's zoom from the discarded page.
  m_userZoomed = false;
  ResetContentWidthForAutoFit();
  m_insetOverflow = {};
  InsetUpdated();
  if (IsSubFrame()) SetContentOffset({0, 0});
}

// The size arrives in unzoomed units and is scaled here: 980 by 2000 at zoom 0.5 makes a container
// of 490 by 1000. The graphics view then fills the container. Before creation has made a
// container, the call has no effect.
void ZRBrowserFrameView::OnBrowserFrameDidSetContentSize(BrowserFrame* /*frame*/, const platform::Size& given) {
  PLATFORM_MAIN_ONLY();
  if (!m_containerView) return;
  platform::Size size = given;
  if (size.width < 0 || size.height < 0) {
    platform::LogWrite("WARNING! ZRBrowserFrameView: negative content size " + std::to_string(size.width) + " x " +
                       std::to_string(size.height) + " counts as 0");
    size.width = std::max(0.0, size.width);
    size.height = std::max(0.0, size.height);
  }
  const double zoom = ZoomScale();
  m_containerView->SetFrame(platform::Rect(0, 0, size.width * zoom, size.height * zoom));
  SetContentSize(m_containerView->Frame().GetSize());
  if (m_remoteGraphicsView) m_remoteGraphicsView->AsView()->SetFrame(m_containerView->Bounds());
  if (!IsSubFrame()) SetBackground(platform::Color(0.5, 0.5, 0.5, 1));
  UpdateContentWidthForAutoFit();
  UpdateOverflowInsets();
  if (!IsSubFrame()) {
    // The largest of the three lower limits applies. For a top frame, this is where the limits set
    // at start are replaced by ones that fit the page.
    const double minimum = std::max({static_cast<double>(m_minScale), FitToWidthScale(), MinimumZoomScale()});
    SetZoomLimits(minimum, MaxZoom());
    // Once the user has zoomed, a new content size no longer changes the scale, except to raise it
    // to the minimum below.
    if (!m_userZoomed) UpdateZoomScaleOnLoad();
    if (ZoomScale() < minimum) SetZoomScale(minimum);
  }
  UpdateFrameScrollPos();
}

void ZRBrowserFrameView::OnBrowserFrameDidSetFrameRect(BrowserFrame* /*frame*/, const platform::Rect& r) {
  PLATFORM_MAIN_ONLY();
  SetFrame(FrameRectFor(r));
  if (m_elementView) {
    m_elementView->SetFrameOrigin(r.Origin());
    m_elementView->SetFrame(ElementViewRectFor(r));
    UpdateBackgroundView();
  }
  // Makes the next clip rect event apply its rect even if the value is unchanged.
  m_frameRectChanged = true;
  UpdateFrameScrollPos();
}

void ZRBrowserFrameView::OnBrowserFrameDidSetZIndex(BrowserFrame* /*frame*/, int32_t /*zIndex*/) {
  PLATFORM_MAIN_ONLY();
  AttachToParentFrameView();
}

void ZRBrowserFrameView::OnBrowserFrameDidSetClipRect(BrowserFrame* /*frame*/, const platform::Rect& rect) {
  PLATFORM_MAIN_ONLY();
  if (!m_elementView) return;
  // An equal clip rect is skipped unless the frame rect has changed since it was last applied.
  if (m_elementView->ClipRect() != rect || m_frameRectChanged) {
    m_frameRectChanged = false;
    m_elementView->SetClipRect(rect);
  }
}

// The origin passed in is not used; the position is read from the frame's viewport in
// UpdateContentScrollPos. In the keyboard case the method returns before it touches insets or
// offset.
void ZRBrowserFrameView::OnBrowserFrameDidSetScroll(BrowserFrame* /*frame*/, const platform::Point& /*origin*/) {
  PLATFORM_MAIN_ONLY();
  if (auto config = TalvoClientConfig::IfExists(); config && config->ClientType() == 107) {
    auto pageView = BrowserPageView();
    if (pageView && pageView->IsKeyboardShowed()) {
      platform::LogWrite("INFO: Ignore server-side scrolling when keyboard is showed.");
      return;
    }
  }
  SetContentInset(m_insetGUI);
  UpdateContentScrollPos();
  UpdateOverflowInsets();
}

void ZRBrowserFrameView::OnBrowserFrameDidSetServerViewport(BrowserFrame* /*frame*/, const platform::Rect& /*rect*/) {
  PLATFORM_MAIN_ONLY();
  UpdateOverflowInsets();
  UpdateRenderLayerViewContentOffset();
}

void ZRBrowserFrameView::OnBrowserFrameDidSetHidden(BrowserFrame* /*frame*/, bool hidden) {
  PLATFORM_MAIN_ONLY();
  SetHidden(hidden);
  if (m_elementView) m_elementView->SetHidden(Hidden());
}

// A frame without a background view ignores the change, opacity included.
void ZRBrowserFrameView::OnBrowserFrameDidSetTransparent(BrowserFrame* /*frame*/, bool transparent) {
  PLATFORM_MAIN_ONLY();
  if (!m_backgroundView) return;
  m_backgroundView->SetHidden(!transparent);
  UpdateOpaque();
}

void ZRBrowserFrameView::OnBrowserFrameDidShowCaret(BrowserFrame* /*frame*/, const platform::Rect& rect) {
  PLATFORM_MAIN_ONLY();
  if (!m_caretLayer) return;
  m_caretLayer->SetFrame(rect);
  m_caretLayer->SetHidden(false);
  auto blink = std::make_shared<platform::ui::PropertyAnimation>("opacity");
  blink->from = 1.0;
  blink->to = 0.0;
  // One fade takes 0.4 seconds and is then played backwards, so a full blink lasts 0.8 seconds.
  blink->duration = 0.4;
  blink->autoReverses = true;
  blink->repeatCount = platform::ui::Animation::kForever;
  m_caretLayer->AddAnimation(blink, kCaretAnimationKey);
  ScrollHTMLCaretToVisible();
}

void ZRBrowserFrameView::OnBrowserFrameDidHideCaret(BrowserFrame* /*frame*/) {
  PLATFORM_MAIN_ONLY();
  if (!m_caretLayer) return;
  m_caretLayer->SetHidden(true);
  m_caretLayer->RemoveAllAnimations();
}

// The modes passed in are ignored, because UpdateOverflowInsets reads both from the replicated
// frame.
void ZRBrowserFrameView::OnBrowserFrameDidSetHScrollbarMode(BrowserFrame* /*frame*/, int32_t /*horizontal*/,
                                                            int32_t /*vertical*/) {
  PLATFORM_MAIN_ONLY();
  UpdateOverflowInsets();
}

void ZRBrowserFrameView::OnBrowserFrameDidReportFindInPageMatchCount(BrowserFrame* /*frame*/, uint32_t /*count*/) {}

void ZRBrowserFrameView::OnBrowserFrameDidReportFindInPage(BrowserFrame* /*frame*/, uint32_t /*index*/,
                                                           const platform::Rect& /*selection*/) {
  // Reaches the page through the main frame view once find in page lands.
}

void ZRBrowserFrameView::OnBrowserFrameDidSaveFormData(BrowserFrame* /*frame*/,
                                                       const std::vector<std::string>& values) {
  PLATFORM_MAIN_ONLY();
  // An incognito page leaves no trace of what was typed.
  if (m_ownerPage && m_ownerPage->IsIncognito()) return;
  ZRFormValueStore::Default().Save(values);
}

void ZRBrowserFrameView::OnBrowserFrameDidSetParentFrame(BrowserFrame* /*frame*/, BrowserFrame* parent) {
  PLATFORM_MAIN_ONLY();
  m_parentFrame = parent;
  // Both links are cleared first, so a frame whose new parent is null or has no view does not keep
  // pointing at the former parent.
  m_parentFrameView.Reset();
  m_mainFrameView.Reset();
  if (auto parentView = ViewOfFrame(parent)) {
    m_parentFrameView = parentView;
    m_mainFrameView = parentView->m_mainFrameView;
  }
  if (m_backgroundView) {
    auto parentView = BrowserParentFrameView();
    // The transparent background draws from the parent's graphics context, so a new parent means a
    // new context.
    m_backgroundView->SetRxGraphicsContext(parentView ? parentView->RxGraphicsContext() : nullptr);
  }
  AttachToParentFrameView();
}

void ZRBrowserFrameView::OnBrowserFrameDidSetTransform(BrowserFrame* /*frame*/,
                                                       const platform::AffineTransform& transform) {
  PLATFORM_MAIN_ONLY();
  if (!m_elementView) return;
  m_elementView->SetTransform(transform);
  UpdateBackgroundView();
}

void ZRBrowserFrameView::AttachGraphicsContext() {
  PLATFORM_MAIN_ONLY();
  // Time has passed since this was posted: the context may already be attached, the frame deleted
  // or the graphics view dropped, and in each case there is nothing left to do.
  if (m_contextBridge || !m_browserFrame || !m_remoteGraphicsView) return;
  SmartPointer<quorvex::RxGraphicsContextCG> gc = RxGraphicsContext();
  if (!gc) return;
  auto self = std::static_pointer_cast<ZRBrowserFrameView>(shared_from_this());
  m_contextBridge =
      quorvex::ZRRxGraphicsContextBridge::Create(std::static_pointer_cast<ZRRxGraphicsContextBridgeDelegate>(self));
  gc->SetClient(m_contextBridge);
  m_remoteGraphicsView->SetRxGraphicsContext(gc);
  // Asks for a full redraw, since anything drawn into the context before this client was attached
  // was not reported to the view.
  m_remoteGraphicsView->OnGraphicsContextNeedUpdate();
}

// ---- Redraws.

void ZRBrowserFrameView::OnGraphicsContextNeedUpdateInRect(const platform::Rect& rect) {
  PLATFORM_MAIN_ONLY();
  // The page is not shown in theater mode: its dirty areas wait for the
  // full redraw that leaving it brings.
  if (!m_remoteGraphicsView || InTheaterMode()) return;
  // The transaction lasts until the method returns, so the graphics view and the backgrounds over
  // it are updated within the same one.
  ZRUIView::UpdateTransaction transaction;
  m_remoteGraphicsView->OnGraphicsContextNeedUpdateInRect(rect);
  for (const auto& background : SubTransparentBackgrounds()) background->OnGraphicsContextNeedUpdateInRect(rect);
}

// Dropping the graphics view makes later redraw requests return early, and also stops an attach
// that is still on its way.
void ZRBrowserFrameView::OnGraphicsContextWillDetachClient() {
  PLATFORM_MAIN_ONLY();
  if (m_remoteGraphicsView) m_remoteGraphicsView->OnGraphicsContextWillDetachClient();
  for (const auto& background : SubTransparentBackgrounds()) background->OnGraphicsContextWillDetachClient();
  // The view stays in the tree until the frame's views go.
  m_remoteGraphicsView = nullptr;
  m_contextBridge = nullptr;
}

void ZRBrowserFrameView::OnGraphicsContextNeedUpdate() {
  PLATFORM_MAIN_ONLY();
  if (!m_remoteGraphicsView || InTheaterMode()) return;
  ZRUIView::UpdateTransaction transaction;
  m_remoteGraphicsView->OnGraphicsContextNeedUpdate();
  for (const auto& background : SubTransparentBackgrounds()) background->OnGraphicsContextNeedUpdate();
}

SmartPointer<quorvex::RxRenderContextManager> ZRBrowserFrameView::GetRenderContextManager() {
  return m_renderContextManager;
}

bool ZRBrowserFrameView::IsInSeparatedView() const {
  const RepFrame* repFrame = m_browserFrame ? m_browserFrame->GetConstRepFrame() : nullptr;
  return repFrame && repFrame->IsInSeparatedRenderLayer();
}

uint32_t ZRBrowserFrameView::RxRenderLayerId() const {
  const RepFrame* repFrame = m_browserFrame ? m_browserFrame->GetConstRepFrame() : nullptr;
  return repFrame ? repFrame->GetRxRenderLayerId() : 0;
}

platform::Point ZRBrowserFrameView::PositionBasedOnRenderLayer() const {
  const RepFrame* repFrame = m_browserFrame ? m_browserFrame->GetConstRepFrame() : nullptr;
  if (!repFrame) return {};
  const quorvex::RxIntPoint p = repFrame->GetPositionBasedOnRenderLayer();
  return platform::Point{static_cast<double>(p.x), static_cast<double>(p.y)};
}

// ---- Offsets and insets.

void ZRBrowserFrameView::UpdateContentScrollPos() {
  if (!m_browserFrame) return;
  const quorvex::RxIntRect viewport = m_browserFrame->GetViewport();
  SetContentOffset(ContentOffsetForViewport(viewport.x, viewport.y));
}

platform::Point ZRBrowserFrameView::ContentOffsetForViewport(double x, double y) const {
  // The inverse of NewViewport: the viewport's top edge lies right below
  // the top margin. (Taking the margin off only near the top of the page
  // made the two disagree below it, and every report and answer of the
  // viewport moved the page by the margin.) A truncated report that comes
  // back is not moved either: the offset is kept when it reports the same
  // viewport.
  const double zoom = ZoomScale();
  platform::Point offset{x * zoom, y * zoom - TopMargin()};
  // Rounding may put the product a hair below the viewport's edge, which a
  // report would truncate to the point before it.
  for (int step = 0; step < 64 && std::trunc(NewViewport(offset).x) < x; ++step) {
    offset.x = std::nextafter(offset.x, HUGE_VAL);
  }
  for (int step = 0; step < 64 && std::trunc(NewViewport(offset).y) < y; ++step) {
    offset.y = std::nextafter(offset.y, HUGE_VAL);
  }
  const platform::Point current = ContentOffset();
  const platform::Rect now = NewViewport(current);
  // At zoom 2 an offset of 101 is viewport position 50.5 and is reported as 50. When 50 comes
  // back, the plain conversion would give 100 and nudge the page; keeping 101 leaves it still.
  // Each axis is decided separately.
  if (std::trunc(now.x) == x) offset.x = current.x;
  if (std::trunc(now.y) == y) offset.y = current.y;
  return offset;
}

// Where scrolling is off, computes insets that shrink the scroll range to the frame's current
// viewport. Where it is on, that axis gets zero insets.
void ZRBrowserFrameView::UpdateOverflowInsets() {
  if (!m_browserFrame) return;
  RepFrame* repFrame = m_browserFrame->GetRepFrame();
  if (!repFrame) return;
  SmartPointer<quorvex::RepView> repView = repFrame->GetView();
  if (!repView) return;
  // An outermost frame in this user agent mode scrolls both ways, whatever its scrollbar modes
  // say.
  if (!BrowserParentFrameView() && repView->GetUserAgentMode() == 2) {
    m_noHScroll = m_noVScroll = false;
  } else {
    m_noHScroll = static_cast<int32_t>(repFrame->GetHorizontalScrollbarMode()) == 1;
    m_noVScroll = static_cast<int32_t>(repFrame->GetVerticalScrollbarMode()) == 1;
  }
  platform::Rect r;
  const platform::Size content = ContentSize();
  if (m_noHScroll || m_noVScroll) {
    const quorvex::RxIntRect viewport = m_browserFrame->GetViewport();
    const platform::Size wanted = ViewportSize();
    double vw = wanted.width, vh = wanted.height;
    // The prediction is asked for on outermost frames alone; a sub-frame compares its bounds with
    // an empty rect, so the bounds win.
    const platform::Rect server = BrowserParentFrameView() ? platform::Rect() : ServerViewport();
    if (vw <= 0) vw = std::max(Bounds().width, server.width);
    if (vh <= 0) vh = std::max(Bounds().height, server.height);
    const double z = ZoomScale();
    double x = viewport.x * z, w = vw * z, y = viewport.y * z, h = vh * z;
    if (x + w > content.width) x = content.width - w;
    // Runs after the far-edge correction, so content narrower than the viewport starts at 0 and
    // does not get a negative position.
    x = std::max(0.0, x);
    if (y + h > content.height) y = content.height - h;
    if (y < 0) y = 0;
    r = platform::Rect(x, y, w, h);
  }
  platform::ui::Insets insets;
  if (m_noHScroll) {
    // At zoom 1, a viewport at x 100 and 320 wide over content of 1000 gives -100 on the left and
    // 420 - 1000 = -580 on the right. In a view 320 wide, both the smallest and the largest offset
    // are then 100, which pins the page.
    insets.left = -r.x;
    insets.right = r.x + r.width - content.width;
  }
  if (m_noVScroll) {
    insets.top = -r.y;
    insets.bottom = r.y + r.height - content.height;
  }
  // The scroll view's inset is touched only when the overflow values differ from the stored ones,
  // as this method runs on many events.
  if (!(insets == m_insetOverflow)) {
    m_insetOverflow = insets;
    InsetUpdated();
  }
}

}  // namespace talvo
