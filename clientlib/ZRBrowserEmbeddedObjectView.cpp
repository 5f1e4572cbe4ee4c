/*
 * Turns the messages of one remote embedded object into view state, and shares a limited number of
 * YUV child views among the embedded objects of the process. Did-create has to come first: it
 * builds the container and background views, and the parent, rectangle and clip messages do
 * nothing without them. Rectangle, visibility, repaint and activity messages can lead to
 * AllocYuvBitmapView, which takes a place in the accelerated set; ReleaseYuvBitmapView gives it
 * back, and RearrangeYuvBitmapView offers free places to the active views. Pixels arrive on two
 * paths: RGB frames through Draw, YUV frames through OnRxEmbeddedObjectDidUpdateContent into the
 * child view. Both sets hold strong references, so a view lives at least until it has left them.
 */
#include "clientlib/ZRBrowserEmbeddedObjectView.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <utility>
#include <vector>

#include "app/RepFrame.h"
#include "client/public/BrowserPage.h"
#include "clientlib/ZRBrowserElementContainerView.h"
#include "clientlib/ZRBrowserFrameView.h"
#include "clientlib/ZRTransparentObjectBackgroundView.h"
#include "clientlib/ZRYuvBitmapView.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Localized.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/Button.h"
#include "platform/ui/DrawingContext.h"
#include "platform/ui/Label.h"
#include "platform/ui/Picture.h"
#include "remote/elements/RxEmbeddedObjectCG.h"

namespace talvo {

using platform::Point;
using platform::Rect;
using quorvex::GxYuvBitmap;
using quorvex::RxEmbeddedObjectRemote;
using quorvex::SmartPointer;

namespace {

using ViewSet = std::map<uint64_t, std::shared_ptr<ZRBrowserEmbeddedObjectView>>;

// The process-wide sets, keyed by creation number. Main thread only; kept
// for the process (their views die on the main thread when they leave).
ViewSet& ActiveViews() {
  // Allocated once and not deleted, so no static destructor tears down views at process exit.
  static auto* set = new ViewSet;
  return *set;
}

ViewSet& AcceleratedViews() {
  static auto* set = new ViewSet;
  return *set;
}

// The first view gets 1, the next 2, and so on. As the map key, the number puts the youngest view
// at rbegin(), which is the one AllocYuvBitmapView considers for eviction.
uint64_t NextSerial() {
  static std::atomic<uint64_t> next{1};
  return next++;
}

}  // namespace

std::shared_ptr<ZRBrowserEmbeddedObjectView> ZRBrowserEmbeddedObjectView::Create() {
  PLATFORM_MAIN_ONLY();
  return platform::Make<ZRBrowserEmbeddedObjectView>();
}

ZRBrowserEmbeddedObjectView::ZRBrowserEmbeddedObjectView() : m_serial(NextSerial()) {}

ZRBrowserEmbeddedObjectView::~ZRBrowserEmbeddedObjectView() = default;

size_t ZRBrowserEmbeddedObjectView::ActiveViewCount() {
  PLATFORM_MAIN_ONLY();
  return ActiveViews().size();
}

size_t ZRBrowserEmbeddedObjectView::AcceleratedViewCount() {
  PLATFORM_MAIN_ONLY();
  return AcceleratedViews().size();
}

// Puts this view and its background into the container's content, so that one clip, one alpha and
// one hidden flag on the container act on both. The container and this view then refer to each
// other until will-delete detaches and drops m_elementView.
void ZRBrowserEmbeddedObjectView::DoInit() {
  SetBackground(platform::Color::Clear());
  SetContentPlacement(platform::ui::ContentPlacement::kTopLeft);
  SetClipsChildren(true);
  m_elementView = ZRBrowserElementContainerView::Create(Frame());
  m_elementView->ContentView()->AddChild(Self<ZRBrowserEmbeddedObjectView>());
  m_backgroundView = ZRTransparentObjectBackgroundView::Create(Frame());
  // Stays hidden until the object reports itself transparent; an opaque object has no use for the
  // page behind it.
  m_backgroundView->SetHidden(true);
  m_elementView->ContentView()->InsertChildBelow(m_backgroundView, Self<ZRBrowserEmbeddedObjectView>());
}

void ZRBrowserEmbeddedObjectView::OnRxEmbeddedObjectDidCreate(RxEmbeddedObjectRemote* object) {
  PLATFORM_MAIN_ONLY();
  // Guards against building a second container if the message comes again.
  if (!m_elementView) DoInit();
  m_embeddedObject = SmartPointer<RxEmbeddedObjectRemote>(object);
  // ObjectId() reads m_embeddedObject and answers 0 without one, so the object is stored first.
  m_backgroundView->SetObjectId(ObjectId());
  // Active from its object's creation: a view that never gets an object is
  // never accelerated, and the set would keep it for ever.
  if (m_inActive) ActiveViews()[m_serial] = Self<ZRBrowserEmbeddedObjectView>();
}

void ZRBrowserEmbeddedObjectView::OnRxEmbeddedObjectDidSetParentFrame(RxEmbeddedObjectRemote*,
                                                                      quorvex::RepFrame* frame) {
  PLATFORM_MAIN_ONLY();
  if (!m_elementView) return;
  std::shared_ptr<ZRBrowserFrameView> frameView = frame ? ZRBrowserFrameView::FindByFrame(frame) : nullptr;
  if (!frameView) return;
  // Held weakly, so the element does not keep its parent frame's view alive; users lock it each
  // time.
  m_frameView = frameView;
  quorvex::BrowserPage* page = frameView->GetBrowserPage();
  m_inActive = page && page->IsActivated();
  m_backgroundView->SetRxGraphicsContext(frameView->RxGraphicsContext());
  // The z-index travels unsigned and is cast back to signed here: 4294967295 reaches the frame
  // view as -1.
  frameView->AddSubviewAsHTMLElement(m_elementView, static_cast<int32_t>(m_zIndex));
  // Comes last because the background needs both its graphics context and its place in the frame
  // view by now.
  m_backgroundView->OnGraphicsContextNeedUpdate();
}

void ZRBrowserEmbeddedObjectView::OnRxEmbeddedObjectDidSetFrameRect(RxEmbeddedObjectRemote*, const Rect& r) {
  PLATFORM_MAIN_ONLY();
  if (!m_elementView) return;
  m_elementView->SetFrameOrigin(Point{r.x, r.y});
  // In a render layer of its own, the object's origin within the page does not place it: this view
  // keeps its origin and takes only the size, while the container goes to the position relative to
  // that layer. Otherwise view, container and background all take the same rectangle in the parent
  // frame's coordinates.
  if (IsInSeparatedView()) {
    SetFrame(Rect(Frame().x, Frame().y, r.width, r.height));
    m_elementView->SetFrame(Rect(PositionBasedOnRenderLayer(), platform::Size{r.width, r.height}));
  } else {
    SetFrame(r);
    m_elementView->SetFrame(r);
    m_backgroundView->SetFrame(r);
  }
  // Bounds() already reflects the SetFrame above, so the order matters.
  m_backgroundView->SetObjectBounds(Bounds());
  m_backgroundView->OnGraphicsContextNeedUpdate();
  // The object may just have grown large enough: 200 by 50 gives exactly 10,000 and qualifies, 199
  // by 50 gives 9,950 and does not. A view that is already accelerated keeps its place when it
  // shrinks.
  AllocYuvBitmapView();
  m_frameRectChanged = true;
}

void ZRBrowserEmbeddedObjectView::OnRxEmbeddedObjectDidSetVisible(RxEmbeddedObjectRemote*, bool visible) {
  PLATFORM_MAIN_ONLY();
  // The flag is set before AllocYuvBitmapView runs, since that refuses a hidden view. For the same
  // reason the rearranging below cannot hand the place straight back to this view, although it
  // stays in the active set.
  SetHidden(!visible);
  if (m_elementView) m_elementView->SetHidden(!visible);
  if (visible) {
    AllocYuvBitmapView();
  } else {
    ReleaseYuvBitmapView();
    RearrangeYuvBitmapView();
  }
}

void ZRBrowserEmbeddedObjectView::OnRxEmbeddedObjectDidSetZIndex(RxEmbeddedObjectRemote*, uint32_t z) {
  PLATFORM_MAIN_ONLY();
  if (z == m_zIndex) return;
  // Stored before the parent check, so a z-index that arrives ahead of the parent frame is used
  // when OnRxEmbeddedObjectDidSetParentFrame adds the element.
  m_zIndex = z;
  if (!m_elementView || !m_elementView->Parent()) return;
  if (auto frameView = m_frameView.lock()) frameView->AddSubviewAsHTMLElement(m_elementView, static_cast<int32_t>(z));
  m_backgroundView->OnGraphicsContextNeedUpdate();
}

void ZRBrowserEmbeddedObjectView::OnRxEmbeddedObjectDidSetClipRect(RxEmbeddedObjectRemote*, const Rect& clip) {
  PLATFORM_MAIN_ONLY();
  if (!m_elementView) return;
  // An equal clip is normally skipped, but a new frame rectangle has moved the container since, so
  // the next clip is applied once even if its value is the same.
  if (m_elementView->ClipRect() == clip && !m_frameRectChanged) return;
  m_frameRectChanged = false;
  m_elementView->SetClipRect(clip);
  m_backgroundView->OnGraphicsContextNeedUpdate();
}

void ZRBrowserEmbeddedObjectView::OnRxEmbeddedObjectDidSetTransparent(RxEmbeddedObjectRemote*, bool transparent) {
  PLATFORM_MAIN_ONLY();
  // The opaque flag belongs to this view and is set even before did-create; the background exists
  // only from then on.
  SetOpaque(!transparent);
  if (!m_backgroundView) return;
  m_backgroundView->SetHidden(!transparent);
  if (transparent) m_backgroundView->OnGraphicsContextNeedUpdate();
}

void ZRBrowserEmbeddedObjectView::OnRxEmbeddedObjectDidSetOpacity(RxEmbeddedObjectRemote*, float opacity) {
  PLATFORM_MAIN_ONLY();
  // Set on the container rather than on this view, so the background fades together with the
  // picture.
  if (m_elementView) m_elementView->SetAlpha(opacity);
}

void ZRBrowserEmbeddedObjectView::OnRxEmbeddedObjectNeedUpdateInRect(RxEmbeddedObjectRemote*, const Rect& r) {
  PLATFORM_MAIN_ONLY();
  // A new RGB frame: the last accelerated picture has served its time.
  m_lastContentImage = nullptr;
  InvalidateDrawing(r);
  // The codec may have become known after the rectangle made the object
  // large: a video that can deliver YUV frames takes a free place now (it
  // takes none from another view here, so frames never trade places).
  if (!m_yuvBitmapView && AcceleratedViews().size() < kMaxAcceleratedViews) AllocYuvBitmapView();
}

void ZRBrowserEmbeddedObjectView::OnRxEmbeddedObjectWillDelete(RxEmbeddedObjectRemote*) {
  PLATFORM_MAIN_ONLY();
  // Keeps this view alive until the end, whatever the sets let go.
  auto self = Self<ZRBrowserEmbeddedObjectView>();
  // Cleared first, because AllocYuvBitmapView refuses a view without an object; no later call can
  // accelerate this one again.
  m_embeddedObject = nullptr;
  ActiveViews().erase(m_serial);
  // Does not go through ReleaseYuvBitmapView: a view that is leaving needs no snapshot or kept
  // frames. The entry is erased before rearranging, so with 16 taken the count is 15 and another
  // view can move up.
  if (m_yuvBitmapView) {
    m_yuvBitmapView->RemoveFromParent();
    m_yuvBitmapView = nullptr;
    AcceleratedViews().erase(m_serial);
    RearrangeYuvBitmapView();
  }
  if (m_elementView) {
    m_elementView->RemoveFromParent();
    m_elementView = nullptr;
  }
  if (m_networkSlowWarningView) m_networkSlowWarningView->RemoveFromParent();
  RemoveFromParent();
}

void ZRBrowserEmbeddedObjectView::OnRxEmbeddedObjectDidUpdateContent(RxEmbeddedObjectRemote*,
                                                                     const SmartPointer<GxYuvBitmap>& frame,
                                                                     const SmartPointer<GxYuvBitmap>& alphaMask) {
  PLATFORM_MAIN_ONLY();
  // RGB frames are drawn by Draw; only an accelerated view takes YUV ones.
  if (!m_yuvBitmapView) return;
  // The flag is raised before the redraw is requested, because Draw tests it to leave out the RGB
  // picture.
  if (!m_receivedYuvBitmap) {
    m_receivedYuvBitmap = true;
    // The RGB drawing under the accelerated view stops.
    InvalidateDrawing();
  }
  m_yuvBitmapView->SetYuvBitmap(frame, alphaMask);
  // AllocYuvBitmapView leaves the child hidden while it has no frame; the first one makes it
  // visible.
  m_yuvBitmapView->SetHidden(false);
  m_lastYuvBitmap = nullptr;
  m_lastAlphaMask = nullptr;
}

// Network-slow badge

void ZRBrowserEmbeddedObjectView::MakeNetworkSlowBadge() {
  // Built once, at the first slow spell, and kept hidden between spells. The image keeps its own
  // size at the top left, while the label covers the whole 180 by 45 badge.
  const Rect frame(8, 8, 180, 45);
  auto badge = platform::ui::View::Create(frame);
  badge->SetBackground(platform::Color::Clear());
  badge->SetOpaque(false);
  badge->SetInteractive(false);
  badge->SetTestId("NetworkSlowBadge");
  platform::ui::Picture picture = platform::ui::Picture::FromPngFile(
      platform::Bundle::Named("halden_pit").Path("network_slow", "png"));
  auto image = platform::ui::ImageView::Create(picture, Rect(Point(), picture.PointSize()));
  badge->AddChild(image);
  auto label = platform::ui::Label::Create(Rect(0, 0, 180, 45), platform::Localized("Network Slow"));
  label->SetFont(platform::ui::SystemFont(17));
  label->SetTextColor(platform::Color::White());
  label->SetShadowColor(platform::Color(0.25, 0.25, 0.25, 1));
  label->SetShadowOffset(platform::Size{0, 1});
  label->SetBackground(platform::Color::Clear());
  badge->AddChild(label);
  AddChild(badge);
  // Moved only after AddChild, since the move leaves the local pointer empty.
  m_networkSlowWarningView = std::move(badge);
}

void ZRBrowserEmbeddedObjectView::OnRxEmbeddedObjectBeginNetworkSlow(RxEmbeddedObjectRemote*) {
  PLATFORM_MAIN_ONLY();
  if (!m_networkSlowWarningView) MakeNetworkSlowBadge();
  std::shared_ptr<platform::ui::View> badge = m_networkSlowWarningView;
  BringToFront(badge);
  // Alpha drops to 0 before the badge is unhidden, so it does not flash at full strength before
  // the fade.
  badge->SetAlpha(0);
  badge->SetHidden(false);
  platform::ui::AnimateOptions fade;
  fade.duration = kBadgeFadeSeconds;
  platform::ui::View::Animate(fade, [badge] { badge->SetAlpha(1); });
}

void ZRBrowserEmbeddedObjectView::OnRxEmbeddedObjectEndNetworkSlow(RxEmbeddedObjectRemote*) {
  PLATFORM_MAIN_ONLY();
  std::shared_ptr<platform::ui::View> badge = m_networkSlowWarningView;
  if (!badge) return;
  platform::ui::AnimateOptions fade;
  fade.duration = kBadgeFadeSeconds;
  platform::ui::View::Animate(
      fade, [badge] { badge->SetAlpha(0); },
      [weak = std::weak_ptr<platform::ui::View>(badge)](bool finished) {
        // The badge may have died by the time the fade ends; lock() then gives null and there is
        // nothing to hide.
        auto shown = weak.lock();
        // A begin that came during the fade wins.
        if (finished && shown && shown->Alpha() == 0) shown->SetHidden(true);
      });
}

// Acceleration

double ZRBrowserEmbeddedObjectView::Area() const { return Bounds().width * Bounds().height; }

// Takes a place if this view qualifies, evicting at most one other view. When all 16 are taken,
// only the youngest accelerated view is compared: if its area is 12,000, a view of 12,000 gets
// nothing and one of 12,001 replaces it. The evicted view falls back to its snapshot and RGB
// frames.
void ZRBrowserEmbeddedObjectView::AllocYuvBitmapView() {
  if (m_yuvBitmapView || Hidden() || !m_embeddedObject || !m_embeddedObject->IsSupportYuvBitmap() ||
      Area() < kMinAcceleratedArea)
    return;
  // A reference to the live set, so the size read after an eviction already shows the freed place.
  ViewSet& accelerated = AcceleratedViews();
  if (accelerated.size() >= kMaxAcceleratedViews) {
    // The set's last member, whatever its size.
    std::shared_ptr<ZRBrowserEmbeddedObjectView> last = accelerated.rbegin()->second;
    if (Area() <= last->Area()) return;
    last->ReleaseYuvBitmapView();
  }
  // Holds the limit even if the eviction freed nothing: the count must have fallen to 15 to go on.
  if (accelerated.size() >= kMaxAcceleratedViews) return;
  m_yuvBitmapView = ZRYuvBitmapView::YuvBitmapViewWithFrame(Bounds(), m_embeddedObject->IsTransparent());
  if (!m_yuvBitmapView) return;
  // The child follows this view's size by itself, so the rectangle message does not set its frame.
  m_yuvBitmapView->SetResizing(platform::ui::kFlexibleWidth | platform::ui::kFlexibleHeight);
  // Frames kept by an earlier ReleaseYuvBitmapView go back in, so the picture can return without
  // waiting for the next one.
  m_yuvBitmapView->SetYuvBitmap(m_lastYuvBitmap, m_lastAlphaMask);
  m_lastYuvBitmap = nullptr;
  m_lastAlphaMask = nullptr;
  m_lastContentImage = nullptr;
  // An empty child would cover the RGB drawing beneath it.
  m_yuvBitmapView->SetHidden(!m_yuvBitmapView->YuvBitmap());
  AddChild(m_yuvBitmapView);
  // The badge stays in front of the picture.
  if (m_networkSlowWarningView) BringToFront(m_networkSlowWarningView);
  // Joins the set only once the child exists, so failed attempts do not use up places.
  accelerated[m_serial] = Self<ZRBrowserEmbeddedObjectView>();
  m_embeddedObject->SetPreferYuvBitmap(true);
}

// Leaves the freed place empty: hiding and deactivation call RearrangeYuvBitmapView afterwards,
// while an evicting AllocYuvBitmapView takes the place itself.
void ZRBrowserEmbeddedObjectView::ReleaseYuvBitmapView() {
  if (!m_yuvBitmapView) return;
  // Keeps this view alive while it leaves the set.
  auto self = Self<ZRBrowserEmbeddedObjectView>();
  // Frames and snapshot are read before the child is dropped, and m_receivedYuvBitmap is reset
  // only after the snapshot has tested it.
  m_lastYuvBitmap = m_yuvBitmapView->YuvBitmap();
  m_lastAlphaMask = m_yuvBitmapView->AlphaMask();
  // Only a picture the accelerated view showed: one that never got a frame
  // would leave its empty background over the object's RGB frames.
  m_lastContentImage = m_receivedYuvBitmap ? m_yuvBitmapView->Snapshot() : nullptr;
  InvalidateDrawing();
  m_yuvBitmapView->RemoveFromParent();
  m_yuvBitmapView = nullptr;
  m_receivedYuvBitmap = false;
  if (m_embeddedObject) m_embeddedObject->SetPreferYuvBitmap(false);
  AcceleratedViews().erase(m_serial);
}

// Offers free places to the active views, largest first, without evicting anyone, since the loop
// runs only while a place is free. Views that are hidden, too small or already accelerated are
// refused by AllocYuvBitmapView, and the loop moves on.
void ZRBrowserEmbeddedObjectView::RearrangeYuvBitmapView() {
  ViewSet& active = ActiveViews();
  if (active.empty() || AcceleratedViews().size() >= kMaxAcceleratedViews) return;
  std::vector<std::shared_ptr<ZRBrowserEmbeddedObjectView>> views;
  views.reserve(active.size());
  for (auto& entry : active) views.push_back(entry.second);
  // Sorted ascending and taken from the back. With areas 30,000, 12,000 and 30,000 for views 1, 2
  // and 3, the order is 2, 1, 3, so 3 is tried first, then 1, then 2: between equals the younger
  // one wins.
  std::stable_sort(views.begin(), views.end(), [](const auto& a, const auto& b) { return a->Area() < b->Area(); });
  while (!views.empty() && AcceleratedViews().size() < kMaxAcceleratedViews) {
    views.back()->AllocYuvBitmapView();
    views.pop_back();
  }
}

void ZRBrowserEmbeddedObjectView::SetInActive(bool active) {
  PLATFORM_MAIN_ONLY();
  if (active == m_inActive) return;
  m_inActive = active;
  if (active) {
    // Not once the object has gone: will-delete took the view out for good.
    if (!m_embeddedObject) return;
    ActiveViews()[m_serial] = Self<ZRBrowserEmbeddedObjectView>();
    if (!m_yuvBitmapView) AllocYuvBitmapView();
  } else {
    // The active set may hold the last reference, so this one keeps the view alive through the
    // calls below.
    auto self = Self<ZRBrowserEmbeddedObjectView>();
    ActiveViews().erase(m_serial);
    if (m_yuvBitmapView) {
      ReleaseYuvBitmapView();
      // This view has already left the active set, so its place can only go to another one.
      RearrangeYuvBitmapView();
    }
  }
}

// Drawing and element answers

// Not the kit's base Draw: it would mark the view as drawing nothing, and
// the layer would drop the picture.
void ZRBrowserEmbeddedObjectView::Draw(platform::GraphicsContext& ctx, const Rect&) {
  if (!m_embeddedObject) return;
  // Both conditions are needed: until the first YUV frame arrives the child is not yet showing new
  // content, and the RGB picture must stay.
  if (m_embeddedObject->IsUseYuvBitmap() && m_receivedYuvBitmap) return;
  // A released accelerated view's last picture until the next RGB frame.
  if (m_lastContentImage) {
    // Drawn at the picture's own size from the top left, not stretched to the current bounds.
    platform::ui::DrawImageUpright(ctx, Rect(Point(), platform::Size{double(m_lastContentImage->Width()),
                                                                   double(m_lastContentImage->Height())}),
                                   *m_lastContentImage);
    return;
  }
  // Only the CG kind of object can draw into a platform context; for another kind nothing is
  // drawn.
  if (auto* cg = dynamic_cast<quorvex::RxEmbeddedObjectCG*>(m_embeddedObject.get())) {
    const Rect b = Bounds();
    cg->Draw(ctx, quorvex::RxFloatRect(static_cast<float>(b.x), static_cast<float>(b.y), static_cast<float>(b.width),
                                       static_cast<float>(b.height)));
  }
}

std::shared_ptr<platform::ui::View> ZRBrowserEmbeddedObjectView::HitTest(Point, const platform::ui::Event*) {
  return nullptr;
}

// 0 stands for no object, before did-create and after will-delete.
uint32_t ZRBrowserEmbeddedObjectView::ObjectId() const {
  return m_embeddedObject ? m_embeddedObject->ObjectId() : 0;
}

// False without an object, so geometry then follows the ordinary path in page coordinates.
bool ZRBrowserEmbeddedObjectView::IsInSeparatedView() const {
  return m_embeddedObject && m_embeddedObject->IsInSeparatedRenderLayer();
}

uint32_t ZRBrowserEmbeddedObjectView::RxRenderLayerId() const {
  return m_embeddedObject ? m_embeddedObject->GetRxRenderLayerId() : 0;
}

// Gives the origin for the container when the object has its own layer; (0, 0) without an object.
Point ZRBrowserEmbeddedObjectView::PositionBasedOnRenderLayer() const {
  if (!m_embeddedObject) return {};
  const quorvex::RxIntPoint p = m_embeddedObject->GetPositionBasedOnRenderLayer();
  return Point{static_cast<double>(p.x), static_cast<double>(p.y)};
}

}  // namespace talvo
