#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/graphics/Color.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/Image.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Matrix4.h"

namespace platform::ui {

class Layer;

// Where a layer's picture (its contents image or its drawn backing) sits in
// its bounds.
enum class ContentPlacement { kResize, kAspectFit, kAspectFill, kCenter, kTopLeft, kBottomLeft };

struct Border {
  double width = 0;
  Color color = Color::Black();
};

// A shadow cast by the layer's composited picture: offset in layer points
// (y down), radius in points, colour and opacity.
struct Shadow {
  Color color = Color::Black();
  double opacity = 0;
  Size offset{0, -3};
  double radius = 3;
};

// Draws a layer's picture on request (views draw their layers).
class LayerDrawer {
 public:
  virtual ~LayerDrawer() = default;
  // Draws into ctx (the layer's bounds space, y down, clipped to dirty).
  // False when there is nothing to draw: the layer then keeps no backing.
  virtual bool DrawLayer(Layer& layer, GraphicsContext& ctx, const Rect& dirty) = 0;
  // Where the last DrawLayer may have left ink, in the layer's bounds space
  // (anywhere, unless the drawer knows better): the layer looks for the
  // ink it composites only there.
  virtual Rect InkReach() const { return Rect::Infinite(); }
};

// What a frame drew of one layer, noted to find where the next one differs:
// the layer's serial, its box in device pixels (a group's with its
// sublayers and shadow) and a digest of all that decides its pixels.
//
// A scroll container is a layer whose content moves as a whole by whole
// device pixels when its bounds origin changes: it clips its sublayers, is
// drawn axis-aligned on whole device pixels under a clip of whole pixels, at
// full opacity and outside any group, and paints nothing of its own but an
// opaque background (no picture, corners, border or shadow), so the pixels
// of its box are its subtree's and what paints over it. Its box is exactly
// the device pixels its content shows in; its digest leaves its bounds
// origin out. The digest of a layer inside one is taken relative to the
// innermost container's content (placement and clips with the content's
// shift taken out, the container's own clip left out), so content moved as
// a whole hashes alike; its box stays where it is on the device.
struct DrawnLayer {
  uint64_t serial = 0;
  IntRect box;
  uint64_t digest = 0;
  // A scroll container's own content shift (device pixels from where its
  // content would be with the bounds origin at zero).
  IntPoint shift;
  // A scroll container's subtree ends before this entry.
  uint32_t end = 0;
  bool scrolls = false;
  // Painted from all of itself (a shadow blurred from its group): a frame
  // that repaints part of the box repaints all of it.
  bool blurred = false;
  // Paints over its sublayers (a border) though noted before them.
  bool over = false;
};

// The values the compositor draws, model or presentation.
struct LayerState {
  Point position;
  Rect bounds;
  Point anchor{0.5, 0.5};
  Matrix4 transform;
  double opacity = 1;
  std::optional<Color> background;
  double cornerRadius = 0;
};

// A node of the picture tree: geometry (position of the anchor in the
// superlayer, bounds, transform), appearance, a picture (an image, or a
// backing drawn by DrawContent) and sublayers. Geometry maps a point p of the
// layer's bounds space to position + T(p - bounds origin - anchor x size) in
// the superlayer. Animations by key move the presentation state; the model
// values change only when set.
// Main thread only. Held by its superlayer (or its view, or a caller);
// its superlayer and drawer are weak; dies with its last holder.
class Layer : public Object {
 public:
  static std::shared_ptr<Layer> Create();

  // Geometry.
  Point Position() const { return m_model.position; }
  virtual void SetPosition(Point p);
  Rect Bounds() const { return m_model.bounds; }
  virtual void SetBounds(const Rect& r);
  Point Anchor() const { return m_model.anchor; }
  void SetAnchor(Point a);
  const Matrix4& Transform() const { return m_model.transform; }
  virtual void SetTransform(const Matrix4& t);
  // The superlayer-space bounding box of the transformed bounds.
  Rect Frame() const;
  // Under scale and translation the bounds take frame size / scale; under
  // other transforms the size stays and the centre moves to the frame's.
  void SetFrame(const Rect& frame);
  double ZPosition() const { return m_zPosition; }
  void SetZPosition(double z) {
    m_zPosition = z;
    Changed();
  }
  // Bounds space to the superlayer's space (the affine part of the model).
  AffineTransform ToSuperlayer() const { return ToSuperlayer(m_model); }
  static AffineTransform ToSuperlayer(const LayerState& s);

  // Appearance.
  double Opacity() const { return m_model.opacity; }
  void SetOpacity(double opacity);
  bool Hidden() const { return m_hidden; }
  void SetHidden(bool hidden) {
    m_hidden = hidden;
    Changed();
  }
  std::optional<Color> Background() const { return m_model.background; }
  void SetBackground(std::optional<Color> color) {
    m_model.background = color;
    Changed();
  }
  bool ClipsSublayers() const { return m_clips; }
  void SetClipsSublayers(bool clips) {
    m_clips = clips;
    Changed();
  }
  double CornerRadius() const { return m_model.cornerRadius; }
  void SetCornerRadius(double r) {
    m_model.cornerRadius = r < 0 ? 0 : r;
    Changed();
  }
  const Border& GetBorder() const { return m_border; }
  void SetBorder(const Border& border) {
    m_border = border;
    Changed();
  }
  const Shadow& GetShadow() const { return m_shadow; }
  void SetShadow(const Shadow& shadow) {
    m_shadow = shadow;
    Changed();
  }
  // A promise that the layer's drawn picture covers every pixel of its
  // bounds with opaque colour: a tiled layer then paints its tiles without
  // clearing them first or keeping alpha.
  bool Opaque() const { return m_opaque; }
  void SetOpaque(bool opaque) {
    m_opaque = opaque;
    Changed();
  }

  // Picture. Contents win over a drawn backing.
  RefPtr<Image> Contents() const { return m_contents; }
  void SetContents(RefPtr<Image> image) {
    m_contents = std::move(image);
    Changed();
  }
  // Image pixels per point.
  double ContentsScale() const { return m_contentsScale; }
  void SetContentsScale(double scale) {
    m_contentsScale = scale > 0 ? scale : 1;
    Changed();
  }
  ContentPlacement Placement() const { return m_placement; }
  void SetPlacement(ContentPlacement placement) {
    m_placement = placement;
    Changed();
  }
  void SetDrawer(Weak<LayerDrawer> drawer);
  // The drawer, when it still lives; any thread once the drawer is set.
  std::shared_ptr<LayerDrawer> Drawer() const { return m_drawer.Lock(); }
  // Marks the backing (or part of it, in bounds space) for redrawing
  // before the next composite.
  virtual void Invalidate();
  virtual void Invalidate(const Rect& r);
  bool NeedsDisplay() const { return !m_dirty.IsNull(); }
  // Redraws the invalidated part of the backing at scale (pixels per point)
  // when needed.
  void Display(double scale);
  // The current backing context (bottom-up, bounds size x scale), if any.
  GraphicsContext* Backing() const { return m_backing.get(); }
  // Whether a copy of the backing resampled onto device pixels is kept for
  // the composites to come (see CompositeResampled).
  bool HoldsResampledCopy() const { return static_cast<bool>(m_resampled.pixels); }
  // Forgets the resampled copies layers share, so that the next composites
  // resample afresh.
  static void DropSharedResampledCopiesForTesting();
  // Whether a copy of the whole subtree's composited pixels is kept for the
  // composites to come (see RenderFlat).
  bool HoldsFlatCopy() const { return m_flat.pixels && !m_flat.valid.IsEmpty(); }
  // Draws the picture in the layer's bounds space. The default asks the
  // drawer; a subclass draws itself.
  virtual void DrawContent(GraphicsContext& ctx, const Rect& dirty);
  // Composites the layer's own picture (contents, else the backing) in its
  // bounds space; ctx's transform says how many pixels a point takes.
  virtual void CompositeContent(GraphicsContext& ctx, double scale, const Rect& bounds);
  // Draws this layer and its sublayers (presentation values) in ctx's user
  // space: layer point (x, y) at user (x, y). Upright in kit contexts.
  virtual void RenderInto(GraphicsContext& ctx);
  // Notes what RenderInto would draw of this tree through a context whose
  // user space toDevice maps to device pixels at scale, redrawing
  // invalidated backings first as compositing would: one entry per layer
  // that paints (a group with its sublayers as one), in painting order.
  // Each layer noted keeps the device box its subtree paints within, for
  // frame (a number from NewNotedFrame). before holds the notes of frame
  // beforeFrame, taken by the same caller through the same toDevice: a
  // subtree nothing changed in since, placed alike within the scroll
  // container around it and clipped by nothing, takes its entries from
  // there (moved with the container's content) instead of being walked.
  void NoteFrame(const AffineTransform& toDevice, double scale, uint64_t frame, std::vector<DrawnLayer>& out,
                 const std::vector<DrawnLayer>* before = nullptr, uint64_t beforeFrame = 0);
  // A frame number no earlier one had.
  static uint64_t NewNotedFrame();
  // While one lives, a composite passes over a sublayer whose subtree, as
  // noted for frame, paints nothing within the device clip, by the box it
  // kept, without measuring the subtree. Only for composites in the device
  // space of the notes, with no layer changed since they were taken.
  class CullByNotes {
   public:
    explicit CullByNotes(uint64_t frame);
    ~CullByNotes();
    CullByNotes(const CullByNotes&) = delete;
    CullByNotes& operator=(const CullByNotes&) = delete;

   private:
    uint64_t m_was;
  };
  // A number no other layer of the process has.
  uint64_t Serial() const { return m_serial; }
  // Draws as RenderInto does, through the same steps, except that drawn
  // pictures go straight into ctx (DrawContent clipped to the bounds)
  // rather than through backings or tiles, so drawing stays vector in a
  // PDF page. Contents images are drawn as they are.
  void PrintInto(GraphicsContext& ctx);

  // Tree.
  std::shared_ptr<Layer> Superlayer() const { return m_superlayer.Lock(); }
  const std::vector<std::shared_ptr<Layer>>& Sublayers() const { return m_sublayers; }
  void AddSublayer(const std::shared_ptr<Layer>& layer);
  void InsertSublayer(const std::shared_ptr<Layer>& layer, size_t index);
  void InsertSublayerAbove(const std::shared_ptr<Layer>& layer, const std::shared_ptr<Layer>& sibling);
  void InsertSublayerBelow(const std::shared_ptr<Layer>& layer, const std::shared_ptr<Layer>& sibling);
  void RemoveFromSuperlayer();

  // Animations. An empty key gets a fresh one; a key in use replaces the
  // running animation (whose onStop gets false). False for an unknown path.
  bool AddAnimation(std::shared_ptr<Animation> animation, std::string key = {});
  std::shared_ptr<Animation> AnimationForKey(const std::string& key) const;
  std::vector<std::string> AnimationKeys() const;
  void RemoveAnimation(const std::string& key);
  void RemoveAllAnimations();
  // Whether an animation has not reached its end yet.
  bool IsAnimating() const;

  const LayerState& ModelState() const { return m_model; }
  // The model with the animations applied at the loop clock's time.
  LayerState PresentationState() const;
  // The same without a copy where nothing animates (the model itself),
  // else worked out into scratch. Valid while the layer's model stays as is.
  const LayerState& PresentationState(std::optional<LayerState>& scratch) const;

  // Ends animations that reached their end, handing their completions out
  // as (start order, callback); false when nothing is left moving. Called
  // by the animation driver.
  bool Sweep(double nowSeconds, std::vector<std::pair<uint64_t, std::function<void()>>>& completions);

 protected:
  Layer();
  friend struct platform::ObjectAccess;
  void WillDestroy() override;
  // A subclass that composites a picture of its own (not the backing)
  // calls this whenever what it shows changes, so frame damage sees it.
  void PictureChanged() {
    ++m_pictureVersion;
    Changed();
  }
  // NoteFrame tells every shown layer of a frame, whether or not the frame
  // composites it again, how its bounds space maps to device pixels at
  // scale and the device clip box over it (the screen not yet applied).
  // A layer that keeps what it shows lately (tiles) hears here what shows
  // outside the damage. Default: nothing.
  virtual void NoteShown(const AffineTransform& /*toDevice*/, const Rect& /*clip*/, const Rect& /*bounds*/,
                         double /*scale*/) {}
  // Adds the device rectangles, on whole pixels, that CompositeContent will
  // paint over whole with opaque pixels when ctx maps the bounds to device
  // pixels by toDevice (no rotation) in a composite at scale: what shows
  // beneath them then never shows. Default: none (a drawn backing may hold
  // clear or translucent pixels anywhere).
  virtual void AddOpaquePicture(const AffineTransform& /*toDevice*/, double /*scale*/, const Rect& /*bounds*/,
                                std::vector<Rect>& /*out*/) const {}

 private:
  struct Running {
    std::string key;
    std::shared_ptr<Animation> animation;
    AnimPath path;
    double start = 0;  // seconds on the loop clock
    uint64_t order = 0;
    bool done = false;
  };
  void RemoveRunning(size_t index);
  AnimValue ModelValue(AnimPath path) const;
  // How RenderTree draws the layers' own pictures.
  enum class Pictures { kComposited, kDrawnDirectly };
  void RenderTree(GraphicsContext& ctx, double scale, Pictures pictures);
  // RenderTree's drawing of a shown layer with presentation state s, in a
  // graphics state the caller saved and restores.
  void RenderSaved(GraphicsContext& ctx, double scale, const LayerState& s, Pictures pictures);
  // RenderSaved's drawing itself, without the flattened copy.
  void RenderDirect(GraphicsContext& ctx, double scale, const LayerState& s, Pictures pictures);
  // Composites the subtree of a layer whose opaque background fills its
  // bounds on whole device pixels, and under which everything paints within
  // them, from a copy of its pixels: the copy is taken from the frame when
  // the subtree composites alike a second time in a row (by FlatDigest) and
  // copied over where the layer lands later, moved by whole pixels, while
  // the digest stays the same and the copy holds every pixel in sight. True
  // when it composited the subtree (from the copy, or directly just before
  // taking it); false when the caller composites it as usual.
  bool RenderFlat(GraphicsContext& ctx, double scale, const LayerState& s);
  // A digest of all that decides the pixels the subtree paints, placed by t
  // (device pixels from the flattened layer's top-left corner) under the
  // device clip box clip; false when some layer of it cannot be flattened
  // (a layer class of its own, a shadow, a group, paint outside root).
  // stable turns false when some layer of it animates (its digest may
  // change without Changed()).
  bool FlatDigest(const AffineTransform& t, Rect clip, const Rect& root, double scale, const LayerState& s,
                  uint64_t& hash, bool& stable);
  // Frees RenderFlat's copy.
  void DropFlat();
  // Notes that something deciding what the layer paints changed: marks it
  // and its superlayers up to the first one marked already, so a mark
  // always has its superlayers marked (an unmarked layer's subtree is
  // unchanged since the marks were last cleared).
  void Changed();
  // Clears the marks of the subtree (a marked layer's, then its sublayers'),
  // forgetting the digests the cleared layers kept.
  void ClearChanged();
  // Display's drawing itself.
  void DisplayNow(double scale);
  // Calls visit(sublayer) for each sublayer by z position, equal ones in
  // order.
  template <class Visit>
  void ForEachInPaintingOrder(const Visit& visit) const;
  // What the subtree may paint, shadows and pictures past the bounds
  // included, in bounds space.
  Rect Extent(const LayerState& s) const;
  // The same, looking at no more than budget layers (counted down): the
  // infinite rectangle once it runs out.
  Rect Extent(const LayerState& s, size_t& budget) const;
  // The most layers of a sublayer's branch OutsideClip looks at.
  static constexpr size_t kCullLayers = 64;
  // Whether sub (state ss) paints nothing within the device rectangle clip
  // when this layer's bounds map to the device by toDevice.
  bool OutsideClip(const Layer& sub, const LayerState& ss, const AffineTransform& toDevice, const Rect& clip) const;
  // Where NoteSaved is within the scroll containers around it.
  struct NoteScope {
    // The innermost one's serial, 0 outside any.
    uint64_t container = 0;
    // The device shift of the content, summed over all around.
    Point shift;
    // The clip box relative to the innermost one's content, its own clip
    // left out (the device clip box outside any).
    Rect clip = Rect::Infinite();
    // Whether the device clip box is the clip (no rounded or turned clip).
    bool exact = true;
    // Inside a group.
    bool group = false;
  };
  // NoteFrame's step for a shown layer with presentation state s placed by
  // ctm, under the device clip box and the opacity above it, within scope.
  // Returns the device box of what the subtree paints, as noted.
  IntRect NoteSaved(const AffineTransform& ctm, const Rect& clip, double alpha, double scale, const LayerState& s,
                    const NoteScope& scope, std::vector<DrawnLayer>& out);
  // NoteSaved's shortcut: appends the subtree's entries of the frame before
  // (see NoteFrame) and sets reach; false when they cannot be taken.
  bool TakeNoted(const AffineTransform& ctm, const Rect& clip, double alpha, double scale, const LayerState& s,
                 const NoteScope& scope, std::vector<DrawnLayer>& out, IntRect& reach);
  Rect DrawnPicture(const Rect& b, double scale);
  // Whether the background RenderDirect would fill through ctx (state s) in
  // a composite at scale is painted over whole before anything else shows:
  // by sublayers, or theirs, that paint their own whole device pixels
  // opaque (backgrounds, opaque pictures), under full alpha and clips of
  // whole pixels. Nothing of it then shows, so it need not be filled.
  bool BackgroundCovered(GraphicsContext& ctx, double scale, const LayerState& s) const;
  // Adds what this layer (state s, its bounds mapped to device pixels by t)
  // and, when it paints no ground of its own, its sublayers down to depth
  // more levels paint opaque on whole device pixels within the device
  // rectangle clip.
  void AddOpaqueCover(const AffineTransform& t, const Rect& clip, double scale, int depth, const LayerState& s,
                      std::vector<Rect>& cover) const;
  // AddOpaqueCover of each shown sublayer, with depth - 1 levels below it,
  // for a layer with bounds mapped to device pixels by t.
  void AddSublayersCover(const AffineTransform& t, const Rect& bounds, const Rect& clip, double scale, int depth,
                         std::vector<Rect>& cover) const;
  // Whether the drawer draws anything in bounds b now, asked through a
  // context of one pixel: a layer that drew nothing the last time is asked
  // so before a backing of its size is made for it, cleared and dropped.
  bool DrawsSomething(double scale, const Rect& b);
  // Finds the part of a freshly drawn backing that is not clear, looking
  // only within reach (bounds space).
  void FindInk(double scale, const Rect& reach);
  // Whether ctx puts the backing's pixels one to one on whole device pixels.
  bool BackingOneToOne(const GraphicsContext& ctx, const Rect& r) const;
  // Composites the backing into r where ctx scales it (no rotation) off the
  // pixel grid, from a copy resampled once into device pixels: the second
  // composite in a row with the same picture, scale and phase (the offset
  // within a device pixel) that shows it whole makes it, later ones copy it
  // to where the layer now is. False when ctx cannot take the copy pixel for
  // pixel (alpha, shadow, a clip off whole pixels), or shows only part of a
  // picture not copied yet: the caller composites as usual.
  bool CompositeResampled(GraphicsContext& ctx, const Rect& r);

  LayerState m_model;
  double m_zPosition = 0;
  bool m_hidden = false;
  bool m_clips = false;
  bool m_opaque = false;
  Border m_border;
  Shadow m_shadow;
  RefPtr<Image> m_contents;
  double m_contentsScale = 1;
  ContentPlacement m_placement = ContentPlacement::kResize;
  Weak<LayerDrawer> m_drawer;
  RefPtr<GraphicsContext> m_backing;
  double m_backingScale = 0;
  Rect m_dirty = Rect::Null();
  bool m_drewSomething = false;
  // The last redraw drew nothing, so no backing is kept.
  bool m_drewNothing = false;
  // The backing's pixels that are not clear, from its top left in points
  // (empty when it is all clear), and a copy of just those when they are
  // much fewer than the backing's: composited in its place where the
  // backing lands one to one on device pixels.
  Rect m_ink;
  RefPtr<GraphicsContext> m_inkBacking;
  // Where the drawer said the last DrawContent may have left ink.
  Rect m_inkReach = Rect::Infinite();
  // CompositeResampled's copy (null until made), what it was made from and
  // the device placement it was made under, moved to its own pixels.
  struct Resampled {
    RefPtr<GraphicsContext> pixels;
    uint64_t version = 0;
    Rect rect;
    AffineTransform place;
  };
  Resampled m_resampled;
  // RenderFlat's copy: the bounds' device pixels (opaque, top-down, null
  // until made), the part of them taken from a frame, the digest they were
  // taken under, and when to look again after digests kept changing.
  struct Flat {
    RefPtr<GraphicsContext> pixels;
    IntRect valid;
    IntRect shown;  // what showed of it at the last look
    uint64_t digest = 0;
    bool seen = false;
    int misses = 0;
    int wait = 0;
    // The last digest worked out, and the placement, scale and target kind
    // it was worked out under: still the digest while these are the same
    // and the subtree is unmarked (nothing in it animating).
    bool keyed = false;
    uint64_t keyDigest = 0;
    AffineTransform keyPlace;
    double keyScale = 0;
    PixelFormat keyFormat{};
  };
  Flat m_flat;
  uint64_t m_serial = 0;
  // The device box the subtree painted within as noted for frame
  // m_notedFrame (NoteFrame), and the placement of its sublayers then.
  IntRect m_notedReach;
  AffineTransform m_notedBase;
  uint64_t m_notedFrame = 0;
  uint64_t m_pictureVersion = 0;
  // What the subtree's last walk by NoteSaved saw, for TakeNoted: the
  // frame (0 when the subtree cannot be taken whole: a layer of another
  // class, an animation, a group, a scroll container), its entries there,
  // what placed them, the device box of all it paints left unclipped from
  // above, and whether that lay within the clip from above (its box then
  // is m_notedReach).
  struct NotedSubtree {
    uint64_t frame = 0;
    uint32_t at = 0, count = 0;
    AffineTransform place;
    Point shift;
    Rect extent;
    bool inside = false;
    double alpha = 0, scale = 0;
    uint64_t container = 0;
    Rect scopeClip;
    bool exact = false;
  };
  NotedSubtree m_notedSubtree;
  // Changed()'s mark, and the last frame number handed out when it was
  // last set: at least that of every layer below (a layer's change marks
  // its superlayers up to the first one marked in the same frame, and a
  // layer given a sublayer counts as changed).
  bool m_changed = true;
  uint64_t m_changedIn = 0;
  Weak<Layer> m_superlayer;
  std::vector<std::shared_ptr<Layer>> m_sublayers;
  std::vector<Running> m_animations;
};

// The seconds of the loop clock that animations run on.
double AnimationNow();

}  // namespace platform::ui
