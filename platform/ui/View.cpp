/*
 * Keeps a tree of views in step with a parallel tree of layers: the layers hold position, bounds,
 * transform and colours, while views add layout, hit testing, gestures and coordinate conversion.
 * The geometry setters write the new value to the layer first and then hand the old one to
 * Capture, which makes an animation only while Animate has g_capture set. Inserting or removing a
 * child advances GeometryGeneration, which the cached root paths behind Convert and Window are
 * stamped with. Layout is lazy: invalidation marks the view and its ancestors, and LayoutNow later
 * walks down the marked branches. Tree changes and most other mutations must run on the main
 * thread.
 */
#include "platform/ui/View.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/Device.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/DrawingContext.h"
#include "platform/ui/GeometryGeneration.h"
#include "platform/ui/Gesture.h"
#include "platform/ui/PrintFormatter.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace platform::ui {

namespace {

// What View::Animate is capturing: its options and the completion shared by
// the animations it makes.
struct AnimateGroup {
  // Animations not yet stopped, plus one hold by Animate itself; the completion runs when this
  // reaches 0.
  int pending = 0;
  // Stays true only if no animation of the group reports being cut short.
  bool finished = true;
  std::function<void(bool)> completion;
};
// Lives on the stack of the running Animate call; the animations share only the group, which
// outlives it.
struct AnimateCapture {
  AnimateOptions options;
  std::shared_ptr<AnimateGroup> group;
};
// Null when changes are not to be animated. Nested calls save and restore it, so the innermost one
// decides.
AnimateCapture* g_capture = nullptr;

}  // namespace

std::shared_ptr<View> View::Create(const Rect& frame) {
  PLATFORM_MAIN_ONLY();
  auto view = Make<View>();
  // SetFrame goes straight to m_layer, so DidInit must have made the layer by now.
  view->SetFrame(frame);
  return view;
}

void View::DidInit() {
  m_layer = MakeLayer();
  m_layer->SetDrawer(WeakFrom<LayerDrawer>(Self<View>()));
}

std::shared_ptr<ui::Layer> View::MakeLayer() { return ui::Layer::Create(); }

void View::WillDestroy() {
  for (auto& gesture : m_gestures) gesture->DetachFromView();
  // The layer is missing if the view goes away before DidInit has run.
  if (m_layer) m_layer->RemoveFromSuperlayer();
}

// Geometry.

void View::Capture(const char* path, const AnimValue& before, const AnimValue& presented) {
  // Outside Animate the setters pass an empty presented state, which is never read because of this
  // return.
  if (!g_capture) return;
  auto animation = std::make_shared<PropertyAnimation>(path);
  const AnimateOptions& o = g_capture->options;
  // With fromCurrent the motion starts from what is on screen, so interrupting a running animation
  // does not jump; otherwise it starts from the value set before. No end value is given, as the
  // setter has already stored it in the layer.
  animation->from = o.fromCurrent ? presented : before;
  animation->duration = o.duration;
  animation->offset = o.delay;
  animation->curve = o.curve;
  animation->repeatCount = o.repeatCount;
  animation->autoReverses = o.autoReverses;
  std::shared_ptr<AnimateGroup> group = g_capture->group;
  ++group->pending;
  animation->onStop = [group](bool finished) {
    group->finished = group->finished && finished;
    // One stopped animation makes the whole group unfinished, but the completion still waits for
    // the last one to stop.
    if (--group->pending == 0 && group->completion) group->completion(group->finished);
  };
  m_layer->AddAnimation(std::move(animation), path);
}

void View::SetFrame(const Rect& frame) {
  PLATFORM_MAIN_ONLY();
  // Read before the layer changes, since the animation may have to start from the state shown
  // until now.
  LayerState presented = g_capture ? m_layer->PresentationState() : LayerState{};
  Point oldPosition = m_layer->Position();
  Rect oldBounds = m_layer->Bounds();
  m_layer->SetFrame(frame);
  // A frame is stored as position and bounds, so one call can capture two animations. Comparing
  // what the layer holds afterwards avoids an animation for a part that stayed the same.
  if (m_layer->Position() != oldPosition) Capture("position", oldPosition, presented.position);
  if (m_layer->Bounds() != oldBounds) Capture("bounds", oldBounds, presented.bounds);
  // Runs while the capture is still set, so children resized through their own SetFrame are
  // animated in the same group.
  AfterBoundsChange(oldBounds.GetSize());
}

void View::SetBounds(const Rect& bounds) {
  PLATFORM_MAIN_ONLY();
  Rect oldBounds = m_layer->Bounds();
  LayerState presented = g_capture ? m_layer->PresentationState() : LayerState{};
  m_layer->SetBounds(bounds);
  if (m_layer->Bounds() != oldBounds) Capture("bounds", oldBounds, presented.bounds);
  AfterBoundsChange(oldBounds.GetSize());
}

void View::SetCenter(Point center) {
  PLATFORM_MAIN_ONLY();
  Point old = m_layer->Position();
  if (old == center) return;
  // Only an animation being captured needs the presented value (a pointer
  // dragged across a page moves its view this way at every step).
  const Point presented = g_capture ? m_layer->PresentationState().position : Point{};
  m_layer->SetPosition(center);
  if (g_capture) Capture("position", old, presented);
}

void View::SetTransform(const AffineTransform& t) {
  PLATFORM_MAIN_ONLY();
  Matrix4 old = m_layer->Transform();
  Matrix4 next = Matrix4::FromAffine(t);
  if (old == next) return;
  LayerState presented = g_capture ? m_layer->PresentationState() : LayerState{};
  m_layer->SetTransform(next);
  Capture("transform", old, presented.transform);
}

void View::SetAlpha(double alpha) {
  PLATFORM_MAIN_ONLY();
  double old = m_layer->Opacity();
  LayerState presented = g_capture ? m_layer->PresentationState() : LayerState{};
  m_layer->SetOpacity(alpha);
  // Compared after the set, so the value the layer kept decides and not the argument.
  if (m_layer->Opacity() == old) return;
  Capture("opacity", old, presented.opacity);
}

void View::SetBackground(std::optional<Color> color) {
  PLATFORM_MAIN_ONLY();
  std::optional<Color> old = m_layer->Background();
  if (old == color) return;
  LayerState presented = g_capture ? m_layer->PresentationState() : LayerState{};
  m_layer->SetBackground(color);
  // No colour counts as clear here, so a background can fade in from nothing or out to it.
  Capture("background", old.value_or(Color::Clear()), presented.background.value_or(Color::Clear()));
}

void View::AfterBoundsChange(Size oldSize) {
  Size now = m_layer->Bounds().GetSize();
  // Moving only the bounds' origin, as scrolling does, needs neither layout nor resizing of
  // children.
  if (now == oldSize) return;
  InvalidateLayout();
  if (m_resizesChildren) ResizeChildren(oldSize);
}

namespace {
// New start and length of one axis of a child: the change d is shared by the
// flexible parts (margin before, length, margin after) by their lengths.
void ShareChange(double d, double& start, double& length, double after, bool flexStart, bool flexLength,
                 bool flexAfter) {
  // For example, a child with start 20, length 60 and 20 after it, in a parent growing from 100 to
  // 150 with start and length flexible: total is 80, start gains 50 * 20 / 80 = 12.5 and length
  // 37.5. That gives 32.5 + 97.5 + 20 = 150. The part after is not returned, as it is whatever
  // remains.
  int count = flexStart + flexLength + flexAfter;
  if (count == 0 || d == 0) return;
  double total = (flexStart ? start : 0) + (flexLength ? length : 0) + (flexAfter ? after : 0);
  double dStart = 0, dLength = 0;
  if (total > 0) {
    if (flexStart) dStart = d * start / total;
    if (flexLength) dLength = d * length / total;
  } else {
    // With no length to share by, the flexible parts take equal shares: a change of 90 over three
    // parts gives 30 each.
    if (flexStart) dStart = d / count;
    if (flexLength) dLength = d / count;
  }
  start += dStart;
  // A shrinking parent can take more than the child has, so the length stops at 0.
  length = std::max(0.0, length + dLength);
}
}  // namespace

void View::ResizeChildren(Size oldSize) {
  Rect b = m_layer->Bounds();
  double dw = b.width - oldSize.width, dh = b.height - oldSize.height;
  // Walks a copy, because SetFrame can run code that changes m_children. Each child passes the
  // change on to its own children through AfterBoundsChange.
  for (const auto& child : std::vector<std::shared_ptr<View>>(m_children)) {
    unsigned bits = child->m_resizing;
    if (bits == kResizeNone) continue;
    Rect f = child->Frame();
    // The bounds already have the new size, so the far margin comes from oldSize: x + w + right is
    // the old width.
    double x = f.x - b.x, w = f.width, right = oldSize.width - x - w;
    double y = f.y - b.y, h = f.height, bottom = oldSize.height - y - h;
    ShareChange(dw, x, w, right, bits & kFlexibleLeft, bits & kFlexibleWidth, bits & kFlexibleRight);
    ShareChange(dh, y, h, bottom, bits & kFlexibleTop, bits & kFlexibleHeight, bits & kFlexibleBottom);
    child->SetFrame(Rect(x + b.x, y + b.y, w, h));
  }
}

// Rebuilds the cached path by walking up to the root and joining each view's transform to its
// parent. The result ends in the root's own coordinates; the root's own layer transform is left
// out and, for a window, kept inverted in fromDisplay.
const View::RootPath& View::MakePath() const {
  // (A root that died leaves its children parentless without a tree change
  // being counted: Path makes the path again then.)
  const uint64_t now = GeometryGeneration::Current();
  RootPath path;
  const View* v = this;
  std::shared_ptr<View> parent = v->Parent();
  // Holds the view that v points at, since parents are reached only through temporary shared
  // pointers.
  std::shared_ptr<View> held;
  while (parent) {
    path.toRoot = AffineTransform::Concat(path.toRoot, v->m_layer->ToSuperlayer());
    held = std::move(parent);
    v = held.get();
    parent = v->Parent();
  }
  path.fromRoot = path.toRoot.Inverted();
  if (v->m_isWindow) path.fromDisplay = v->m_layer->ToSuperlayer().Inverted();
  path.topView = v;
  path.top = const_cast<View*>(v)->weak_from_this();
  // Kept only while the root is owned (not while it is being made or
  // destroyed); otherwise made on every call.
  path.generation = path.top.expired() ? 0 : now;
  m_path = std::move(path);
  // The reference is to this view's single cached path, which the next MakePath on it overwrites.
  return m_path;
}

AffineTransform View::ToRoot() const { return Path().toRoot; }

Point View::Convert(Point p, const View* to) const {
  // Goes by way of the root, so the result has meaning only if both views share one. A null view
  // stands for the root's coordinates.
  Point root = Path().toRoot.Apply(p);
  return to ? to->Path().fromRoot.Apply(root) : root;
}

Point View::ConvertFrom(Point p, const View* from) const {
  Point root = from ? from->Path().toRoot.Apply(p) : p;
  return Path().fromRoot.Apply(root);
}

Rect View::Convert(const Rect& r, const View* to) const {
  AffineTransform t = Path().toRoot;
  // The transforms are joined first so that the rect is mapped once: a Rect cannot hold a rotated
  // shape, and mapping it in two steps could enlarge it twice.
  if (to) t = AffineTransform::Concat(t, to->Path().fromRoot);
  return t.ApplyToRect(r);
}

Rect View::ConvertFrom(const Rect& r, const View* from) const {
  AffineTransform t = from ? from->Path().toRoot : AffineTransform();
  t = AffineTransform::Concat(t, Path().fromRoot);
  return t.ApplyToRect(r);
}

// Tree.

void View::AddChild(const std::shared_ptr<View>& child) { InsertChild(child, m_children.size()); }

void View::InsertChild(const std::shared_ptr<View>& child, size_t index) {
  PLATFORM_MAIN_ONLY();
  // Inserting the view into itself or into its own descendant would make a cycle, and the walks up
  // the parents would not end.
  if (!child || child.get() == this || HasAncestor(child.get())) return;
  // The argument may refer to an element of the very vector erased from below, so a copy is used
  // from here on.
  std::shared_ptr<View> keep = child;
  std::shared_ptr<View> oldParent = keep->Parent();
  std::shared_ptr<ui::Window> oldWindow = keep->Window();
  std::shared_ptr<ui::Window> newWindow = Window();
  if (oldParent.get() == this) {
    auto it = std::find(m_children.begin(), m_children.end(), keep);
    size_t at = static_cast<size_t>(it - m_children.begin());
    m_children.erase(it);
    // The index counts positions before the removal. With A, B, C, moving A to index 3 erases it
    // at 0 and inserts at 2, giving B, C, A.
    if (index > at) --index;
  } else {
    // A mere reorder sends no notifications. For a real move the "will" calls run while the child
    // is still in its old place, the "did" calls once views and layers are both settled.
    keep->WillMoveToParent(Self<View>());
    if (oldWindow != newWindow) keep->NotifyWindowChange(oldWindow, newWindow, false);
    if (oldParent) {
      oldParent->WillRemoveChild(keep);
      auto& siblings = oldParent->m_children;
      siblings.erase(std::remove(siblings.begin(), siblings.end(), keep), siblings.end());
    }
  }
  // Clamped only now, as the calls above may have changed the children.
  index = std::min(index, m_children.size());
  m_children.insert(m_children.begin() + static_cast<std::ptrdiff_t>(index), keep);
  keep->m_parent = WeakSelf<View>();
  // A child may arrive already needing layout; without marking this branch LayoutNow would not
  // reach it.
  if (keep->m_needsLayout || keep->m_layoutBelow) NoteLayoutBelow();
  GeometryGeneration::Advance();
  // Layers follow the order of the views.
  if (index + 1 < m_children.size()) {
    // Placed next to a neighbour's layer rather than by index, which holds even if m_layer has
    // sublayers besides the children's.
    m_layer->InsertSublayerBelow(keep->m_layer, m_children[index + 1]->m_layer);
  } else if (index > 0) {
    m_layer->InsertSublayerAbove(keep->m_layer, m_children[index - 1]->m_layer);
  } else {
    m_layer->AddSublayer(keep->m_layer);
  }
  if (oldParent.get() != this) {
    if (oldWindow != newWindow) keep->NotifyWindowChange(oldWindow, newWindow, true);
    keep->DidMoveToParent();
    DidAddChild(keep);
  }
}

void View::InsertChildAbove(const std::shared_ptr<View>& child, const std::shared_ptr<View>& sibling) {
  auto it = std::find(m_children.begin(), m_children.end(), sibling);
  // A sibling that is not a child here puts the child at the front; InsertChildBelow puts it at
  // the back.
  InsertChild(child, it == m_children.end() ? m_children.size() : static_cast<size_t>(it - m_children.begin()) + 1);
}

void View::InsertChildBelow(const std::shared_ptr<View>& child, const std::shared_ptr<View>& sibling) {
  auto it = std::find(m_children.begin(), m_children.end(), sibling);
  InsertChild(child, it == m_children.end() ? 0 : static_cast<size_t>(it - m_children.begin()));
}

void View::BringToFront(const std::shared_ptr<View>& child) {
  if (child && child->Parent().get() == this) InsertChild(child, m_children.size());
}

void View::SendToBack(const std::shared_ptr<View>& child) {
  if (child && child->Parent().get() == this) InsertChild(child, 0);
}

void View::RemoveFromParent() {
  PLATFORM_MAIN_ONLY();
  std::shared_ptr<View> parent = Parent();
  if (!parent) return;
  // The parent's reference may be the last one, and the view is still used after the erase.
  std::shared_ptr<View> keep = Self<View>();
  // Taken before unlinking, as the window can no longer be found from here afterwards.
  std::shared_ptr<ui::Window> oldWindow = Window();
  WillMoveToParent(nullptr);
  if (oldWindow) NotifyWindowChange(oldWindow, nullptr, false);
  parent->WillRemoveChild(keep);
  auto& siblings = parent->m_children;
  siblings.erase(std::remove(siblings.begin(), siblings.end(), keep), siblings.end());
  m_parent.Reset();
  GeometryGeneration::Advance();
  m_layer->RemoveFromSuperlayer();
  if (oldWindow) NotifyWindowChange(oldWindow, nullptr, true);
  DidMoveToParent();
}

// Runs over the subtree, parents before children, once before the move (did false) and once after
// it.
void View::NotifyWindowChange(const std::shared_ptr<ui::Window>& from, const std::shared_ptr<ui::Window>& to,
                              bool did) {
  if (!did) {
    // Focus does not stay in a subtree that leaves its window.
    if (from) {
      std::shared_ptr<Responder> focused = from->FocusedResponder();
      // The focused responder need not be a view, hence the checked cast.
      auto* view = dynamic_cast<View*>(focused.get());
      if (view && (view == this || view->HasAncestor(this))) from->SetFocusedResponder(nullptr);
    }
    WillMoveToWindow(to);
  } else {
    DidMoveToWindow();
  }
  for (const auto& child : std::vector<std::shared_ptr<View>>(m_children)) child->NotifyWindowChange(from, to, did);
}

bool View::HasAncestor(const View* view) const {
  if (!view) return false;
  for (std::shared_ptr<View> p = Parent(); p; p = p->Parent())
    if (p.get() == view) return true;
  return false;
}

std::shared_ptr<ui::Window> View::Window() const {
  const RootPath& path = Path();
  if (!path.topView->m_isWindow) return nullptr;
  // Generation 0 marks a path whose root was not owned when the path was made, so top cannot be
  // relied on and the parents are walked instead. The unchecked cast needs m_isWindow to be set on
  // windows alone.
  if (path.generation != 0) return std::static_pointer_cast<ui::Window>(path.top.lock());
  std::shared_ptr<View> top = const_cast<View*>(this)->Self<View>();
  for (std::shared_ptr<View> p = Parent(); p; p = p->Parent()) top = p;
  return top->m_isWindow ? std::static_pointer_cast<ui::Window>(top) : nullptr;
}

std::shared_ptr<Responder> View::ParentResponder() const {
  // The controller comes between its view and the view's parent in the responder chain.
  if (std::shared_ptr<ViewController> controller = Controller()) return controller;
  if (std::shared_ptr<View> parent = Parent()) return parent;
  return nullptr;
}

// Layout and drawing.

void View::InvalidateLayout() {
  m_needsLayout = true;
  if (std::shared_ptr<View> parent = Parent()) parent->NoteLayoutBelow();
}

void View::NoteLayoutBelow() {
  // A marked view's ancestors were marked along with it, so both this test and the loop can stop
  // at the first mark found.
  if (m_layoutBelow) return;
  m_layoutBelow = true;
  for (std::shared_ptr<View> v = Parent(); v && !v->m_layoutBelow; v = v->Parent()) v->m_layoutBelow = true;
}

void View::LayoutNow() {
  PLATFORM_MAIN_ONLY();
  if (!m_needsLayout && !m_layoutBelow) return;
  std::shared_ptr<View> keep = Self<View>();
  if (m_needsLayout) {
    // Cleared before Layout, so an invalidation made inside it survives for the next pass.
    m_needsLayout = false;
    Layout();
  }
  // Tested after Layout, which often resizes children and so marks them; they are then laid out in
  // this same pass.
  if (!m_layoutBelow) return;
  m_layoutBelow = false;
  for (const auto& child : std::vector<std::shared_ptr<View>>(m_children)) child->LayoutNow();
}

Size View::PreferredSize(Size /*fitting*/) const { return Bounds().GetSize(); }

void View::InvalidateDrawing() { m_layer->Invalidate(); }
void View::InvalidateDrawing(const Rect& r) { m_layer->Invalidate(r); }

// The base method draws nothing and notes that it ran, which lets DrawLayer answer false. An
// override that also calls it is reported as having drawn nothing.
void View::Draw(GraphicsContext&, const Rect&) { m_baseDraw = true; }

bool View::DrawLayer(ui::Layer&, GraphicsContext& ctx, const Rect& dirty) {
  m_baseDraw = false;
  Draw(ctx, dirty);
  return !m_baseDraw;
}

void View::RenderInto(GraphicsContext& ctx) { m_layer->RenderInto(ctx); }

RefPtr<Image> View::Snapshot(double scale) {
  PLATFORM_MAIN_ONLY();
  if (scale <= 0) scale = CurrentDeviceProfile().screenScale;
  // Pending layout is settled first, or the picture would show old child frames.
  LayoutNow();
  Rect b = Bounds();
  std::unique_ptr<DrawingContext> dc = DrawingContext::Begin(b.GetSize(), false, scale);
  if (!dc) return nullptr;
  // Moves the bounds' origin to the picture's corner: with bounds starting at y 100, content at
  // 100 lands at 0.
  dc->Context().TranslateCTM(-b.x, -b.y);
  RenderInto(dc->Context());
  return dc->TakeImage();
}

// Hit testing.

std::shared_ptr<View> View::HitTest(Point p, const Event* event) {
  // A point outside this view ends the search, so children reaching beyond its bounds are not hit
  // there.
  if (Hidden() || Alpha() < 0.01 || !m_interactive || !ContainsPoint(p, event)) return nullptr;
  // Later children lie in front, so they are asked first; the view itself answers only when none
  // of them does.
  for (auto it = m_children.rbegin(); it != m_children.rend(); ++it) {
    const std::shared_ptr<View>& child = *it;
    Point local = child->m_layer->ToSuperlayer().Inverted().Apply(p);
    if (std::shared_ptr<View> hit = child->HitTest(local, event)) return hit;
  }
  return Self<View>();
}

bool View::ContainsPoint(Point p, const Event*) const { return Bounds().Contains(p); }

// Gestures, names.

void View::AddGesture(const std::shared_ptr<Gesture>& gesture) {
  PLATFORM_MAIN_ONLY();
  if (!gesture) return;
  // A gesture belongs to one view at a time. Adding it again to the same view also passes here, so
  // it moves to the end instead of appearing twice.
  if (std::shared_ptr<View> old = gesture->GetView()) old->RemoveGesture(gesture);
  m_gestures.push_back(gesture);
  gesture->AttachToView(Self<View>());
}

void View::RemoveGesture(const std::shared_ptr<Gesture>& gesture) {
  PLATFORM_MAIN_ONLY();
  auto it = std::find(m_gestures.begin(), m_gestures.end(), gesture);
  if (it == m_gestures.end()) return;
  // The argument may be the element being erased, and the gesture must live until it is detached.
  std::shared_ptr<Gesture> keep = *it;
  m_gestures.erase(it);
  keep->DetachFromView();
}

void View::SetAttached(const std::string& key, Value value) { m_attached[key] = std::move(value); }

const Value* View::Attached(const std::string& key) const {
  auto it = m_attached.find(key);
  // Points into m_attached, so use it before the attachments change; null when the key is absent.
  return it == m_attached.end() ? nullptr : &it->second;
}

// Animation capture.

void View::Animate(const AnimateOptions& options, const std::function<void()>& changes,
                   std::function<void(bool finished)> completion) {
  PLATFORM_MAIN_ONLY();
  auto group = std::make_shared<AnimateGroup>();
  group->completion = std::move(completion);
  // Holds the group open while the changes run, so an animation replaced
  // inside them cannot complete it early.
  ++group->pending;
  AnimateCapture capture{options, group};
  AnimateCapture* outer = g_capture;
  g_capture = &capture;
  if (changes) changes();
  g_capture = outer;
  // Releases the hold from the main loop, so the completion comes after Animate has returned, even
  // when the changes animated nothing. With two animations pending goes 1, 2, 3, then this post
  // and the two stops bring it to 0.
  RunLoop::Main().Post([group] {
    if (--group->pending == 0 && group->completion) group->completion(group->finished);
  });
}

void View::WithoutAnimation(const std::function<void()>& fn) {
  // Suspends any capture in progress, so changes made in fn take effect at once even inside
  // Animate.
  AnimateCapture* outer = g_capture;
  g_capture = nullptr;
  if (fn) fn();
  g_capture = outer;
}

}  // namespace platform::ui

namespace platform::ui {

std::shared_ptr<PrintFormatter> View::MakePrintFormatter() {
  return std::make_shared<ViewPrintFormatter>(std::static_pointer_cast<View>(Self<View>()));
}

}  // namespace platform::ui
