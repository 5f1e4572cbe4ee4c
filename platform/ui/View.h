#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/graphics/Color.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/Image.h"
#include "platform/ui/Animation.h"
#include "platform/ui/GeometryGeneration.h"
#include "platform/ui/Layer.h"
#include "platform/ui/Responder.h"

namespace platform::ui {

class Gesture;
class PrintFormatter;
class ViewController;
class Window;

// Which parts of a view stretch when its parent's size changes: a change is
// shared among the flexible parts of each axis in proportion to their
// lengths (equally when they have none).
enum ResizeBits : unsigned {
  kResizeNone = 0,
  kFlexibleLeft = 1,
  kFlexibleWidth = 2,
  kFlexibleRight = 4,
  kFlexibleTop = 8,
  kFlexibleHeight = 16,
  kFlexibleBottom = 32,
};

// How View::Animate moves its changes.
struct AnimateOptions {
  double duration = 0.25;
  double delay = 0;
  TimingCurve curve = TimingCurve::EaseInOut();
  double repeatCount = 0;  // Animation::kForever allowed
  bool autoReverses = false;
  // Start from what is on screen now rather than from the model value.
  bool fromCurrent = false;
};

// A rectangle of the screen: geometry (kept in its layer), a tree of child
// views, appearance, layout, drawing and hit testing. Points are in the
// view's bounds space, y down.
// Main thread only. Made with Make<View> (or a subclass's); held by its
// parent (children strongly, the parent weakly); dies with its last holder.
class View : public Responder, public LayerDrawer {
 public:
  static std::shared_ptr<View> Create(const Rect& frame = {});

  const std::shared_ptr<ui::Layer>& Layer() const { return m_layer; }

  // Geometry.
  Rect Frame() const { return m_layer->Frame(); }
  virtual void SetFrame(const Rect& frame);
  Rect Bounds() const { return m_layer->Bounds(); }
  virtual void SetBounds(const Rect& bounds);
  Point Center() const { return m_layer->Position(); }
  virtual void SetCenter(Point center);
  AffineTransform Transform() const { return m_layer->Transform().Affine(); }
  virtual void SetTransform(const AffineTransform& t);
  // Exact under transforms; a null view means window coordinates.
  Point Convert(Point p, const View* to) const;
  Point ConvertFrom(Point p, const View* from) const;
  Rect Convert(const Rect& r, const View* to) const;
  Rect ConvertFrom(const Rect& r, const View* from) const;
  // Bounds space to the root view's (window's) space.
  AffineTransform ToRoot() const;

  // Tree.
  void AddChild(const std::shared_ptr<View>& child);
  void InsertChild(const std::shared_ptr<View>& child, size_t index);
  void InsertChildAbove(const std::shared_ptr<View>& child, const std::shared_ptr<View>& sibling);
  void InsertChildBelow(const std::shared_ptr<View>& child, const std::shared_ptr<View>& sibling);
  void BringToFront(const std::shared_ptr<View>& child);
  void SendToBack(const std::shared_ptr<View>& child);
  void RemoveFromParent();
  bool HasAncestor(const View* view) const;
  std::shared_ptr<View> Parent() const { return m_parent.Lock(); }
  const std::vector<std::shared_ptr<View>>& Children() const { return m_children; }
  // The window at the root of this view's tree (itself for a window).
  std::shared_ptr<ui::Window> Window() const;
  // The view at the top of this view's tree (itself without a parent), not
  // held: for conversions within one call, before any handler runs.
  const View* TopView() const { return Path().topView; }
  bool IsWindow() const { return m_isWindow; }
  // The controller whose view this is (a controller's root view answers
  // to it before its parent).
  std::shared_ptr<ViewController> Controller() const { return m_controller.Lock(); }
  std::shared_ptr<Responder> ParentResponder() const override;

  // Appearance.
  bool Hidden() const { return m_layer->Hidden(); }
  void SetHidden(bool hidden) { m_layer->SetHidden(hidden); }
  double Alpha() const { return m_layer->Opacity(); }
  virtual void SetAlpha(double alpha);
  bool Opaque() const { return m_layer->Opaque(); }
  void SetOpaque(bool opaque) { m_layer->SetOpaque(opaque); }
  std::optional<Color> Background() const { return m_layer->Background(); }
  virtual void SetBackground(std::optional<Color> color);
  bool ClipsChildren() const { return m_layer->ClipsSublayers(); }
  void SetClipsChildren(bool clips) { m_layer->SetClipsSublayers(clips); }
  ContentPlacement GetContentPlacement() const { return m_layer->Placement(); }
  void SetContentPlacement(ContentPlacement placement) { m_layer->SetPlacement(placement); }
  int64_t Tag() const { return m_tag; }
  void SetTag(int64_t tag) { m_tag = tag; }
  bool Interactive() const { return m_interactive; }
  void SetInteractive(bool interactive) { m_interactive = interactive; }
  unsigned Resizing() const { return m_resizing; }
  void SetResizing(unsigned bits) { m_resizing = bits; }
  bool ResizesChildren() const { return m_resizesChildren; }
  void SetResizesChildren(bool on) { m_resizesChildren = on; }

  // Layout: pending layout runs top down before each composite, through
  // the branches that hold a view with layout pending.
  void InvalidateLayout();
  bool NeedsLayout() const { return m_needsLayout; }
  // Lays this view out now when pending, then its subtree.
  void LayoutNow();
  virtual void Layout() {}
  virtual Size PreferredSize(Size fitting) const;

  // Drawing.
  void InvalidateDrawing();
  void InvalidateDrawing(const Rect& r);
  // Draws the view's own picture in its bounds space (y down, upright).
  virtual void Draw(GraphicsContext& ctx, const Rect& dirty);
  // The view and its children, presentation values, in ctx's user space.
  void RenderInto(GraphicsContext& ctx);
  // The view composited at scale (the device's when 0), first row at top.
  RefPtr<Image> Snapshot(double scale = 0);
  // How the view prints: the default lays the view's tree (its own drawing,
  // backgrounds, children) over pages of its width, so text stays text.
  virtual std::shared_ptr<PrintFormatter> MakePrintFormatter();

  // Hit testing, in bounds space: the deepest interactive, visible view
  // containing the point; children outside their parent are unreachable.
  virtual std::shared_ptr<View> HitTest(Point p, const Event* event);
  virtual bool ContainsPoint(Point p, const Event* event) const;

  // Gestures recognised on this view's touches (and its descendants').
  void AddGesture(const std::shared_ptr<Gesture>& gesture);
  void RemoveGesture(const std::shared_ptr<Gesture>& gesture);
  const std::vector<std::shared_ptr<Gesture>>& Gestures() const { return m_gestures; }

  // Names for tests and tools.
  const std::string& AccessibilityLabel() const { return m_label; }
  void SetAccessibilityLabel(std::string label) { m_label = std::move(label); }
  const std::string& TestId() const { return m_testId; }
  void SetTestId(std::string id) { m_testId = std::move(id); }
  void SetAttached(const std::string& key, Value value);
  const Value* Attached(const std::string& key) const;

  // Changes made by `changes` to frame, bounds, centre, transform, alpha or
  // background become animations of the views' layers; the model values
  // change at once. completion (posted, never called inline) gets true when
  // every animation ran to its end, false when one was removed or replaced.
  static void Animate(const AnimateOptions& options, const std::function<void()>& changes,
                      std::function<void(bool finished)> completion = {});
  // Runs fn with View::Animate's capture switched off.
  static void WithoutAnimation(const std::function<void()>& fn);

  bool DrawLayer(ui::Layer& layer, GraphicsContext& ctx, const Rect& dirty) override;

 protected:
  View() = default;
  friend struct platform::ObjectAccess;
  void DidInit() override;
  void WillDestroy() override;
  // The layer this view keeps its geometry in.
  virtual std::shared_ptr<ui::Layer> MakeLayer();
  std::shared_ptr<ui::Window> FocusWindow() const override { return Window(); }

  virtual void WillMoveToParent(const std::shared_ptr<View>& /*parent*/) {}
  virtual void DidMoveToParent() {}
  virtual void WillMoveToWindow(const std::shared_ptr<ui::Window>& /*window*/) {}
  virtual void DidMoveToWindow() {}
  virtual void DidAddChild(const std::shared_ptr<View>& /*child*/) {}
  virtual void WillRemoveChild(const std::shared_ptr<View>& /*child*/) {}

 private:
  friend class Window;
  friend class ViewController;
  void ResizeChildren(Size oldSize);
  void AfterBoundsChange(Size oldSize);
  // Tells the subtree it moves from window `from` to `to` (did: it has).
  void NotifyWindowChange(const std::shared_ptr<ui::Window>& from, const std::shared_ptr<ui::Window>& to, bool did);
  // Records an animation of path from `before` when View::Animate captures.
  void Capture(const char* path, const AnimValue& before, const AnimValue& presented);

  // The view's place in its tree, kept while GeometryGeneration stays the
  // same and the root lives: touch dispatch converts several points per
  // event, each a walk to the root and an inversion otherwise.
  struct RootPath {
    uint64_t generation = 0;  // 0: nothing kept
    // The root of the tree (the view itself when it has no parent).
    std::weak_ptr<Object> top;
    const View* topView = nullptr;
    // Bounds space to the root's space, and back.
    AffineTransform toRoot;
    AffineTransform fromRoot;
    // For a window at the root: display coordinates to the window's.
    AffineTransform fromDisplay;
  };
  // The kept path, made again when stale.
  const RootPath& Path() const {
    if (m_path.generation == GeometryGeneration::Current() && !m_path.top.expired()) return m_path;
    return MakePath();
  }
  const RootPath& MakePath() const;
  // Marks this view and those above it, up to the first marked already.
  void NoteLayoutBelow();

  std::shared_ptr<ui::Layer> m_layer;
  mutable RootPath m_path;
  Weak<View> m_parent;
  Weak<ViewController> m_controller;
  std::vector<std::shared_ptr<View>> m_children;
  std::vector<std::shared_ptr<Gesture>> m_gestures;
  int64_t m_tag = 0;
  // Set by Window: Window() finds its top without a type test.
  bool m_isWindow = false;
  bool m_interactive = true;
  unsigned m_resizing = kResizeNone;
  bool m_resizesChildren = true;
  bool m_needsLayout = true;
  // Some view below has layout pending. A marked view's ancestors are
  // marked too (LayoutNow clears a mark before walking the view's children,
  // so a mark made meanwhile stays), so a pass skips unmarked branches.
  bool m_layoutBelow = false;
  bool m_baseDraw = false;
  std::string m_label;
  std::string m_testId;
  std::map<std::string, Value> m_attached;
};

}  // namespace platform::ui
