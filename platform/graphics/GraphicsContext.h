#pragma once

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/graphics/Color.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/Gradient.h"
#include "platform/graphics/GraphicsTypes.h"
#include "platform/graphics/Image.h"
#include "platform/graphics/Path.h"
#include "platform/graphics/Pattern.h"
#include "platform/graphics/RefCounted.h"

typedef union pixman_image pixman_image_t;

namespace platform {

class FontFace;

// A 2D drawing context over a Cairo surface, with the state Cairo lacks:
// shadow, global alpha, blend mode (every mode bounded by the painted shape),
// interpolation quality, separate fill and stroke paints, text matrix, font,
// font size and text drawing mode. SaveGState/RestoreGState cover all of it,
// the clip and the transform; the current path is not part of the state.
//
// Spaces. Device space is the surface's pixels, first row at y = 0. Base space
// is device space seen through the context's origin: for a bottom-up context
// (the convention of bitmap contexts) base y = height - device y; for a
// top-down context they coincide. The current transformation matrix (CTM) maps
// user space to base space and starts as the identity.
//
// Images are drawn upright in a bottom-up user space (see Image). Shadow
// offsets are in device pixels with +y pointing to the top of the device image
// (towards the first row), whatever the CTM or origin, and are cut to whole
// pixels towards zero; the shadow blur b is a Gaussian of standard deviation
// b / 2 device pixels (GaussianBlur). Shadows are cast by the unclipped shape
// and then clipped like everything else.
//
// A context is used by one thread at a time; so is a layer while it is
// painted. A transform that cannot be inverted makes painting, clipping and
// path building no-ops until a restore brings back an invertible one. The
// clip is set through this class, not on CairoContext() directly: painting
// layers relies on knowing whether there is one. Transforms are not handed
// to Cairo as they change: between calls Cairo's matrix is whatever the last
// painting call left (the identity after a fill or a rectangle clip, the CTM
// after a stroke, a shading's placement after the shading), every painting
// site sets the matrix it draws with before it sets a pattern source (Cairo
// locks a source to the matrix in force then), and code drawing on
// CairoContext() sets the matrix it needs.
class GraphicsContext : public RefCounted<GraphicsContext> {
 public:
  // Draws into an existing surface of width x height device units (an image
  // surface, a PDF page in points, ...). The surface is referenced, not
  // adopted.
  static RefPtr<GraphicsContext> CreateForSurface(cairo_surface_t* surface, double width, double height,
                                                  ContextOrigin origin);
  // A bitmap context with its own memory, cleared to transparent (or black
  // for kOpaqueBGRX). Null when the memory cannot be had.
  static RefPtr<GraphicsContext> CreateBitmap(int width, int height,
                                              PixelFormat format = PixelFormat::kPremultipliedBGRA,
                                              ContextOrigin origin = ContextOrigin::kBottomUp);
  // A bitmap context over caller memory, which must outlive it. Rows must be
  // 4-byte aligned. Null for bad arguments.
  static RefPtr<GraphicsContext> CreateBitmapWithData(void* data, int width, int height,
                                                      size_t bytesPerRow, PixelFormat format,
                                                      ContextOrigin origin = ContextOrigin::kBottomUp);

  int Width() const { return m_width; }
  int Height() const { return m_height; }
  ContextOrigin Origin() const { return m_origin; }
  cairo_surface_t* CairoSurface() const { return m_surface; }
  cairo_t* CairoContext() const { return m_cr; }
  bool IsBitmap() const;
  // Pixels of a bitmap context (null otherwise), after finishing pending
  // drawing. Write access is for the owner between drawing calls.
  uint8_t* BitmapData();
  size_t BytesPerRow() const;
  PixelFormat BitmapFormat() const;
  // A copy of a bitmap context's pixels as an image; null for other contexts.
  RefPtr<Image> CreateImage();
  // An offscreen bitmap context to draw once and paint many times with
  // DrawLayerInRect: size in device pixels, bottom-up.
  RefPtr<GraphicsContext> CreateLayer(int width, int height);
  void Flush();

  // State.
  // Takes over another context's paint (fill and stroke colours and
  // patterns), line style, antialiasing, interpolation and text state, but
  // not its transform, clip, alpha, blend mode or shadow: for an offscreen
  // context that stands in for it until its content is composited back.
  void CopyDrawingStateFrom(const GraphicsContext& other);
  void SaveGState();
  // Restores the last saved state; a restore without a save (or reaching past
  // an open transparency layer) is ignored and returns false.
  bool RestoreGState();
  int SaveDepth() const { return static_cast<int>(m_stack.size()); }
  void SetAlpha(double alpha);
  double Alpha() const { return m_state.alpha; }
  void SetBlendMode(BlendMode mode);
  BlendMode GetBlendMode() const { return m_state.blend; }
  void SetInterpolationQuality(InterpolationQuality quality);
  InterpolationQuality GetInterpolationQuality() const { return m_state.interpolation; }
  void SetShouldAntialias(bool antialias);
  bool ShouldAntialias() const { return m_state.antialias; }
  void SetLineWidth(double width);
  double LineWidth() const;
  // Test hook: whether Cairo state already in force is left alone (the
  // default) or set again, for comparing the two.
  static void SetRedundantStateSkippingForTesting(bool skip);
  void SetLineCap(LineCap cap);
  void SetLineJoin(LineJoin join);
  void SetMiterLimit(double limit);
  // Lengths alternate on and off; no lengths (or all zero) means solid.
  void SetLineDash(double phase, const double* lengths, size_t count);
  StrokeStyle CurrentStrokeStyle() const;
  void SetFillColor(const Color& color);
  void SetStrokeColor(const Color& color);
  // Paints with a tiling pattern; alpha scales the pattern's colours.
  void SetFillPattern(RefPtr<Pattern> pattern, double alpha = 1);
  void SetStrokePattern(RefPtr<Pattern> pattern, double alpha = 1);
  Color FillColor() const { return m_state.fill.color; }
  Color StrokeColor() const { return m_state.stroke.color; }
  // A shadow of the default colour, black at one third opacity.
  void SetShadow(Size offset, double blur);
  // No colour (or a transparent one) turns shadows off.
  void SetShadowWithColor(Size offset, double blur, std::optional<Color> color);
  void ClearShadow() { SetShadowWithColor({}, 0, std::nullopt); }
  struct ShadowParameters {
    Size offset;
    double blur = 0;
    Color color;
  };
  // The shadow in force, nothing when shadows are off.
  std::optional<ShadowParameters> GetShadow() const {
    if (!m_state.shadow.on) return std::nullopt;
    return ShadowParameters{m_state.shadow.offset, m_state.shadow.blur, m_state.shadow.color};
  }

  // Transforms.
  void ConcatCTM(const AffineTransform& t);
  void TranslateCTM(double tx, double ty);
  void ScaleCTM(double sx, double sy);
  void RotateCTM(double radians);
  AffineTransform GetCTM() const { return m_state.ctm; }
  // User space to device pixels: the CTM followed by the base-to-device map.
  AffineTransform GetUserSpaceToDeviceSpaceTransform() const;
  AffineTransform BaseToDevice() const;
  Point ConvertPointToDeviceSpace(Point p) const;
  Point ConvertPointToUserSpace(Point p) const;
  Rect ConvertRectToDeviceSpace(const Rect& r) const;
  Rect ConvertRectToUserSpace(const Rect& r) const;

  // Clipping: always intersected with the current clip.
  void ClipToRect(const Rect& r);
  void ClipToRects(const Rect* rects, size_t count);
  // Clip to the current path (non-zero or even-odd) and clear the path.
  void Clip();
  void EOClip();
  // Bounding box of the clip in user space.
  Rect GetClipBoundingBox() const;
  // Bounding box of the clip in device pixels, whatever the CTM, within the
  // surface drawn into (the group of an open transparency layer inside one);
  // null when nothing can be drawn, infinite on a surface without bounds. A
  // transparency layer begun now holds a group of this size.
  Rect DeviceClipExtents() const;

  // The current path, kept in device space as it is built (each point goes
  // through the CTM in force when it is added).
  void BeginPath();
  void MoveToPoint(Point p);
  void AddLineToPoint(Point p);
  void AddQuadCurveToPoint(Point control, Point end);
  void AddCurveToPoint(Point control1, Point control2, Point end);
  void AddArc(Point center, double radius, double startAngle, double endAngle, bool clockwise);
  void AddArcToPoint(Point p1, Point p2, double radius);
  void AddRect(const Rect& r);
  void AddRects(const Rect* rects, size_t count);
  void AddEllipseInRect(const Rect& r);
  void AddPath(const Path& path);
  // The path mapped by transform, then by the CTM.
  void AddPath(const Path& path, const AffineTransform& transform);
  void ClosePath();
  // Replaces the path with the outline of its stroke under the current line
  // style, so that it can be filled or clipped to.
  void ReplacePathWithStrokedPath();
  bool IsPathEmpty() const;
  Point GetPathCurrentPoint() const;
  Rect GetPathBoundingBox() const;
  // The current path in user space.
  RefPtr<Path> CopyPath() const;

  // Painting. Every painting operation casts the shadow when one is set and
  // composites with the alpha and blend mode. The rectangle, ellipse, image
  // and gradient operations leave the current path alone; the path
  // operations consume it. On surfaces other than images (PDF) the blend
  // modes Cairo bounds differently, and plus-darker, fall back to Cairo's own
  // operators.
  void FillPath();
  void EOFillPath();
  void StrokePath();
  void DrawPath(PathDrawingMode mode);
  // BeginPath, AddPath(path, *placement) (AddPath(path) without one) and the
  // mode's painting call in one, painting what they paint; the common case
  // goes to Cairo without building the current path. The path is left empty.
  void PaintPath(PathDrawingMode mode, const Path& path, const AffineTransform* placement);
  void FillRect(const Rect& r);
  void FillRects(const Rect* rects, size_t count);
  void StrokeRect(const Rect& r);
  void StrokeRectWithWidth(const Rect& r, double width);
  void FillEllipseInRect(const Rect& r);
  void StrokeEllipseInRect(const Rect& r);
  // Makes the rectangle transparent: no shadow, alpha or blend mode.
  void ClearRect(const Rect& r);

  // Images: a colour image fills the rectangle; a mask paints the fill colour
  // (or fill pattern) where it has coverage.
  void DrawImage(const Rect& rect, const Image& image);
  // Repeats the image in cells of the rectangle's size, anchored at its
  // origin, over the whole clip.
  void DrawTiledImage(const Rect& rect, const Image& image);
  // Paints a layer's base space scaled into the rectangle.
  void DrawLayerInRect(const Rect& rect, GraphicsContext& layer);
  // Paints each layer into its rectangle as one drawing operation: one
  // shadow for all of them, one composite with the alpha and blend mode.
  // Null layers and empty rectangles are skipped. Layers that land on whole
  // device pixels one to one, without shadow, blend mode or alpha, are
  // copied over with pixman (the pixels Cairo's fill of the same rectangles
  // gives) instead of one Cairo fill each.
  void DrawLayersInRects(const Rect* rects, GraphicsContext* const* layers, size_t count);
  // Whether the state lets DrawLayersInRects copy layers over with pixman
  // (full alpha, no shadow or blend mode, an image target, a clip of whole
  // device pixels), for a caller that places its layers on whole pixels
  // itself to be painted that way; what it found goes in found.
  class LayerTarget;
  bool PaintsLayersExactly(LayerTarget& found);
  // DrawLayersInRects for layers the caller has placed on whole device
  // pixels one to one: rects[i] covers the layer's pixels with its top-left
  // at the device pixel corners[i], upright (the layer's first row on top),
  // under the state PaintsLayersExactly(found) answered true for, unchanged
  // since. The placement and the state are not checked again.
  void DrawLayersInRects(const Rect* rects, GraphicsContext* const* layers, const IntPoint* corners, size_t count,
                         const LayerTarget& found);
  // Paints the fill colour or pattern through each mask as DrawImage(rects[i],
  // *masks[i]) would with transforms[i] as the CTM, one after another; the
  // CTM itself is left as it is. Masks that land on whole device pixels one
  // to one under a plain fill colour, without shadow or blend mode, are
  // composited with pixman (the pixels Cairo gives) instead of one Cairo
  // mask each.
  void DrawMasks(const AffineTransform* transforms, const Rect* rects, const Image* const* masks, size_t count);
  // Which way layers and masks are painted, for tests that hold the two ways
  // to the same pixels: kAuto as in production, kCairo always through Cairo,
  // kExactOnly through pixman or not at all. Process-wide; a test puts back
  // kAuto.
  enum class ExactPaintingForTesting { kAuto, kCairo, kExactOnly };
  static void SetExactPaintingForTesting(ExactPaintingForTesting way);

  // Gradients and shadings paint the whole clip in user space.
  void DrawShading(const Shading& shading);
  // Paints the shading over the rectangle, placed at the rectangle's origin
  // and then by placement: what SaveGState, ClipToRect(rect),
  // TranslateCTM(rect.x, rect.y), ConcatCTM(placement), DrawShading and
  // RestoreGState paint, without the save and the clip when the clip in
  // force already lies within the rectangle.
  void DrawShadingInRect(const Shading& shading, const Rect& rect, const AffineTransform& placement);
  void DrawLinearGradient(const Gradient& gradient, Point start, Point end, unsigned extend);
  void DrawRadialGradient(const Gradient& gradient, Point startCenter, double startRadius,
                          Point endCenter, double endRadius, unsigned extend);

  // Transparency layers: drawing until the end goes to an offscreen group
  // (alpha 1, normal blend, no shadow inside); the end composites the group
  // once with the alpha, blend mode and shadow in force at the begin. Begin
  // saves the state and end restores it.
  void BeginTransparencyLayer();
  void EndTransparencyLayer();
  int TransparencyLayerDepth() const { return static_cast<int>(m_layers.size()); }

  // Text. Glyph outlines are y-up in text space; the text matrix (its linear
  // part) then maps text space to user space, scaled by the font size. A
  // top-down context sets the matrix (1, 0, 0, -1, 0, 0) to show glyphs upright.
  void SetFont(RefPtr<FontFace> face);
  RefPtr<FontFace> Font() const;
  void SetFontSize(double size);
  double FontSize() const { return m_state.fontSize; }
  void SetTextMatrix(const AffineTransform& t);
  AffineTransform GetTextMatrix() const { return m_state.textMatrix; }
  void SetTextDrawingMode(TextDrawingMode mode);
  TextDrawingMode GetTextDrawingMode() const { return m_state.textMode; }
  // Glyph origins are user-space positions.
  void ShowGlyphsAtPositions(const uint16_t* glyphs, const Point* positions, size_t count);

  ~GraphicsContext();

 private:
  struct Paint {
    Color color = Color::Black();
    RefPtr<Pattern> pattern;
    double patternAlpha = 1;
  };
  struct ShadowState {
    bool on = false;
    Size offset;
    double blur = 0;
    Color color;
  };
  // Corners of an axis-aligned device rectangle, as Cairo gets them.
  struct DeviceBox {
    double x0, y0, x1, y1;
    bool Contains(const DeviceBox& o) const { return x0 <= o.x0 && y0 <= o.y0 && x1 >= o.x1 && y1 >= o.y1; }
  };
  struct State {
    AffineTransform ctm;
    bool degenerate = false;  // the CTM has no inverse
    Paint fill;
    Paint stroke;
    double alpha = 1;
    BlendMode blend = BlendMode::kNormal;
    InterpolationQuality interpolation = InterpolationQuality::kDefault;
    bool antialias = true;
    ShadowState shadow;
    AffineTransform textMatrix;
    RefPtr<FontFace> font;
    double fontSize = 12;
    TextDrawingMode textMode = TextDrawingMode::kFill;
    uint64_t clip = 0;  // the clip in force: 0 for none, else set by the clipping call of that number
    // A device box the clip in force lies within, when one is known: a
    // rectangle clip around it changes nothing and is not set again.
    std::optional<DeviceBox> clipBound;
  };
  struct Layer {
    State state;  // in force at the begin
    size_t stackDepth;
    Rect deviceRect;
  };
  // One coloured shape of a painting operation: source sets the paint on a
  // Cairo context, shape paints its coverage with that paint. Both work in
  // the context's device space, on this context or on an offscreen surface
  // that shares it.
  struct Part {
    std::function<void(cairo_t*)> source;
    std::function<void(cairo_t*)> shape;
    std::optional<Color> solid;  // the source is this colour
  };
  struct DrawOp {
    std::vector<Part> parts;
    Rect deviceBounds;
  };

  GraphicsContext(cairo_surface_t* surface, double width, double height, ContextOrigin origin);
  friend class RefCounted<GraphicsContext>;

  // Notes a new CTM: whether it can be inverted. Cairo's matrix is left
  // alone; each painting site sets the one it draws with.
  void CTMChanged();
  void SetPathOnCairo(cairo_t* cr) const;
  Part MakePaintPart(const Paint& paint, std::function<void(cairo_t*)> shape) const;
  std::function<void(cairo_t*)> StrokeShape(RefPtr<Path> devicePath) const;
  std::function<void(cairo_t*)> FillShape(RefPtr<Path> devicePath, FillRule rule) const;
  void SetPatternSource(cairo_t* cr, const Pattern& pattern, double alpha) const;
  void Draw(const DrawOp& op);
  void DrawShadow(const DrawOp& op);
  void Composite(const DrawOp& op, double alpha, BlendMode blend);
  void CompositeLayered(const Part& part, double alpha, BlendMode blend, const Rect& bounds);
  void PaintPathWith(PathDrawingMode mode, RefPtr<Path> devicePath);
  // The box Cairo clips to for the device path of one rectangle (a move,
  // three lines and a close), when the clip is exactly that box: the path is
  // axis-aligned, and on whole pixels unless antialiased.
  std::optional<DeviceBox> ClipBoxOf(const Path& devicePath) const;
  // One rectangle mapped to device space: its corners in the order
  // MutablePath::AddRect adds them, each mapped as AddRect maps it, so that
  // Cairo gets the points and calls the path of AddRect gives it, without
  // the path.
  struct DeviceQuad {
    Point corners[4];
    static DeviceQuad Map(const Rect& r, const AffineTransform& u);
    // Whether the path of these corners has a bounding box (Path::HasBoundingBox).
    bool HasBoundingBox() const;
  };
  std::optional<DeviceBox> ClipBoxOf(const DeviceQuad& quad) const;
  // Whether the clip in force lies within the box (false for none).
  bool ClipLiesWithin(const std::optional<DeviceBox>& box) const;
  // DrawShading with u as the user-to-device transform.
  void DrawShadingWith(const Shading& shading, const AffineTransform& u);
  // The shading painted at `u` under the current clip and operator, with no
  // shadow, layer or alpha; sets Cairo's operator, matrix and source, which
  // the caller puts back as it needs.
  void PaintShadingDirect(const Shading& shading, const AffineTransform& u);
  // Cairo's clip narrowed to `p`, given in device space, with the current
  // antialiasing; leaves Cairo's matrix at identity.
  void ClipCairoToDevicePath(const MutablePath& p);
  void ClipCairoToDeviceQuad(const DeviceQuad& quad);
  // ClipCairoToDevicePath with append putting the device path on Cairo.
  template <class Append>
  void ClipCairoWith(const Append& append);
  // The common case painted straight onto the Cairo context, without a
  // DrawOp: no shadow, a blend mode Cairo bounds itself, and full alpha or a
  // solid colour. Gives what Composite gives for it.
  bool PaintsDirectly(const Paint& paint) const;
  bool PaintsDirectly(PathDrawingMode mode) const;
  void SetDirectSource(const Paint& paint);
  // PaintDevicePathDirectly with append(cr) putting the device path on an
  // empty Cairo path.
  template <class Append>
  void PaintDirectlyWith(PathDrawingMode mode, const Append& append);
  // toDevice, when given, maps the path's points to device space as they go
  // to Cairo, as AddPath into an empty path would have placed them.
  void PaintDevicePathDirectly(PathDrawingMode mode, const Path& devicePath,
                               const AffineTransform* toDevice = nullptr);
  void PaintCurrentPath(PathDrawingMode mode);
  RefPtr<Path> TakePath();
  // An empty device-space path for one rectangle operation, reused from call
  // to call while nothing else holds it (m_scratch).
  MutablePath& ScratchPath();
  // A pattern showing the source's base space (sourceFlip maps it to the
  // source's pixels) scaled into rect of user space.
  cairo_pattern_t* CreateImagePattern(cairo_surface_t* surface, int width, int height, const Rect& rect,
                                      const AffineTransform& sourceFlip, bool tiled) const;
  void ShowGlyphs(const uint16_t* glyphs, const Point* positions, size_t count, bool fill,
                  bool stroke);

  // One source placed for pixman (a layer, or a mask of DrawMasks): its
  // pixels, rows in the target's order, and the rectangle of the target's
  // pixels they cover.
  struct ExactLayer {
    pixman_image_t* pixels;
    IntRect box;
  };
  // Paints the layers through pixman when every one lands on the target's
  // pixels one to one (unit scale, whole-pixel placement, rows flipped at
  // most) and the state adds nothing (no shadow, normal blend, full alpha, an
  // image target, a clip of whole-pixel rectangles): each layer composited
  // over the target as Cairo fills its rectangle. False, with nothing drawn,
  // otherwise.
  bool DrawLayersExactly(const Rect* rects, GraphicsContext* const* layers, size_t count);
  // The clip as rectangles of the target's pixels (offset is the target's
  // device offset, bounds its extent), into m_clipBoxes; false when it is not
  // made of whole pixels. The answer is kept for the next call with the same
  // clip and target placement.
  bool ClipPixelBoxes(const AffineTransform& u, int offsetX, int offsetY, const IntRect& bounds);
  // A bitmap context's pixels as a pixman image, rows as stored or last
  // first; made on first use and kept; null for other contexts.
  pixman_image_t* PixelImage(bool rowsReversed);
  // Where the target's pixels are for pixman: the surface drawn into (the
  // context's own or a transparency layer's group), its pixman format, its
  // device offset and extent. FindExactTarget fills it in, with the clip's
  // rectangles in m_clipBoxes; false when the state or the target rules
  // pixman out (a shadow, a blend mode, a target other than a 32-bit image,
  // a device scale, a clip not of whole pixels).
  struct ExactTarget {
    cairo_surface_t* surface = nullptr;
    uint32_t format = 0;  // pixman's format code
    int offsetX = 0, offsetY = 0;
    IntRect bounds;
  };
  bool FindExactTarget(ExactTarget& target);

 public:
  // What PaintsLayersExactly found, for painting layers placed on whole
  // pixels without looking again.
  class LayerTarget {
   private:
    friend class GraphicsContext;
    const GraphicsContext* m_context = nullptr;  // set when found
    ExactTarget m_target;
  };

 private:
  // The rectangle of the target's pixels that a source of width x height
  // covers when drawn into rect under u (device offset added), and whether
  // its rows land there last first given its own rows run up (sourceUp);
  // false when it does not land on whole pixels one to one.
  static bool PlaceExactly(const AffineTransform& u, const Rect& rect, int width, int height, bool sourceUp,
                           const ExactTarget& target, IntRect& box, bool& rowsReversed);
  // Composites the placed sources (masks under solid when given) over the
  // target, each cut to the clip's rectangles.
  void CompositeExactly(const ExactTarget& target, pixman_image_t* solid);

  cairo_surface_t* m_surface;
  cairo_t* m_cr;
  int m_width;
  int m_height;
  double m_baseHeight;  // the exact height, for bottom-up base space
  ContextOrigin m_origin;
  State m_state;
  static constexpr size_t kSavedStatesReserved = 32;
  std::vector<State> m_stack;
  std::vector<Layer> m_layers;
  RefPtr<MutablePath> m_path;  // device space
  RefPtr<MutablePath> m_scratch;
  pixman_image_t* m_pixelImages[2] = {nullptr, nullptr};  // PixelImage's, by rowsReversed
  std::vector<ExactLayer> m_exactLayers;                  // the sources placed, kept for the next call
  std::vector<IntRect> m_clipBoxes;                       // ClipPixelBoxes's last answer
  struct ClipBoxesKey {
    uint64_t clip;
    int offsetX, offsetY;
    IntRect bounds;
    bool operator==(const ClipBoxesKey&) const = default;
  };
  std::optional<ClipBoxesKey> m_clipBoxesKey;  // what m_clipBoxes answers
  bool m_clipBoxesWhole = false;
  uint64_t m_clipCount = 0;  // clipping calls so far
};

}  // namespace platform
