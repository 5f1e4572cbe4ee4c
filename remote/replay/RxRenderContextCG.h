#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/memory/SmartPointer.h"
#include "platform/graphics/GraphicsContext.h"
#include "remote/replay/RxGradient.h"
#include "remote/replay/RxPattern.h"
#include "remote/replay/RxRenderContext.h"

namespace quorvex {

class RepContext;

// The render context that replays render commands into a platform graphics
// context: a tile or layer of a graphics context, or a print page. It keeps
// the server's view of the paint and nesting in its own stacks (states,
// render nodes, tracked clip rectangles, filter layers) and sets the matching
// platform state. Transparency layers, filter canvases and drop-shadow layers
// are charged to the context's effect budget; one beyond it is not made (its
// content is drawn into the current target, its filter or shadow skipped),
// and its end still closes only what its begin opened.
//
// Positions of drawing commands are relative to the current render node and
// are moved by its origin; paths are placed at their own origin argument, and
// transforms and filter rectangles are not moved.
//
// Threads: the one thread replaying a trace (holding the draw lock and the
// shared lock). Object clip rectangles are handed to the "RxContext" runner.
// Ownership: reference counted; made by Create for one drawing request and
// released once the request is done. The destructor closes what the trace
// left open (StopRender) and releases the platform context, which it retains
// for its whole life.
class RxRenderContextCG : public RxRenderContext {
 public:
  enum StateKind : int32_t { kSaveState = 0, kFilterState = 1, kLayerState = 2 };

  struct RenderState {
    int32_t kind = kSaveState;
    RxTextDrawingMode textDrawingMode{1};
    bool shouldAntialias = true;
    RxColor fillColor{0xFF000000u, true};
    RxColorSpace fillColorSpace{};
    SmartPointer<RxGradient> fillGradient;
    SmartPointer<RxPattern> fillPattern;
    RxWindRule fillRule = kWindRuleNonZero;
    RxColor strokeColor{0xFF000000u, true};
    RxColorSpace strokeColorSpace{};
    RxStrokeStyle strokeStyle = kSolidStroke;
    float strokeThickness = 0;
    SmartPointer<RxGradient> strokeGradient;
    SmartPointer<RxPattern> strokePattern;
    // A layer state whose platform transparency layer was begun (false when
    // the budget refused it).
    bool layerOpen = false;
    // Opened by the trace and charged to the budget's open states.
    bool counted = false;
  };

  // Absolute rectangle of a render node, in the coordinates of the first one.
  struct RenderNode {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
  };

  // One open filter effect. Colour effects and blurs redirect the drawing
  // until the end into an offscreen canvas covering the visible rectangle
  // plus the blur and shadow outsets; the end filters the canvas and draws
  // the rectangle's part of it back. A drop shadow is cast by a transparency
  // layer on the context in force after the begin.
  class FilterLayer : public SmartObjectBase {
   public:
    RxFloatRect rect;  // the effect rectangle cut to the clip, user space
    float expandedX = 0, expandedY = 0, expandedWidth = 0, expandedHeight = 0;
    std::vector<RxFilterEffect> effects;
    bool shadowLayerOpen = false;
    platform::RefPtr<platform::GraphicsContext> canvas;
    platform::RefPtr<platform::GraphicsContext> savedContext;
    bool empty = true;
    // Surfaces (canvas, shadow layer) this layer charged to the budget, and
    // the creation-space map in force before the canvas replaced the context.
    uint32_t charges = 0;
    platform::AffineTransform savedInverseCreation;
    bool savedFlipShadowY = false;

   protected:
    ~FilterLayer() override = default;
    friend class RxRenderContextCG;
  };

  // Blur and drop-shadow standard deviations are capped here, and so is each
  // side's outset of a canvas, in user units.
  static constexpr float kMaxFilterBlur = 100;
  static constexpr float kMaxFilterOutset = 400;

  // How patterns become platform paint; installed by the pattern class, so
  // that this context needs no knowledge of tiles and images.
  struct PatternSupport {
    // The platform pattern for the given CTM, or null when not available.
    std::function<platform::RefPtr<platform::Pattern>(RxPattern*, const RxTransformationMatrix&)> getPattern;
    // The dynamic resource of a tile image that has not arrived, or null.
    std::function<RxDynamicResource*(RxPattern*)> pendingTileResource;
  };
  // Returns the support it replaces, so that a temporary one can be undone.
  static PatternSupport SetPatternSupport(PatternSupport support);

  // Frames are objects of the layer above; it installs this to receive their
  // visible rectangles. Called on the "RxContext" runner.
  class FrameClipTarget {
   public:
    virtual ~FrameClipTarget() = default;
    // False when no frame is registered for the object.
    virtual bool SetFrameClipRect(RepContext* context, uint32_t objectId, const RxFloatRect& clip) = 0;
    virtual bool IsFrameDeleted(RepContext* context, uint32_t objectId) = 0;
  };
  // The target must outlive its installation; null removes it.
  static void SetFrameClipTarget(FrameClipTarget* target);
  // Whether the installed target knows the frame as deleted (false without
  // a target).
  static bool IsFrameDeleted(RepContext* context, uint32_t objectId);

  static SmartPointer<RxRenderContextCG> Create(platform::GraphicsContext* context);

  // A PNG image of the resource bundle "remote_cg"; null when it is missing.
  static platform::RefPtr<platform::Image> LoadImageFromBundle(const std::string& name);

  // Hands the visible rectangle of a native object to it (the "RxContext"
  // runner; never touches a render context).
  static void SetObjectClipRect(uint32_t objectId, RxFloatRect clip);

  // Whether shadow blur is capped for a device of that machine name.
  static bool ShadowBlurLimitApplies(const std::string& machineName);
  // Test hook: forces the process-wide decision (0 limited, 1 unlimited) or
  // returns to the device's (-1).
  static void SetShadowBlurLimitForTesting(int limited);

  void SetShadowOffsetScale(float x, float y);

  platform::GraphicsContext* GetPlatformContext() const { return m_platform.get(); }
  bool GetImageDrawingFlag() const { return m_imageDrawingFlag; }
  const RenderState& GetCurrentState() const { return *m_currentState; }
  const RenderNode& GetCurrentNode() const { return *m_currentNode; }
  size_t GetStateDepth() const { return m_states.size(); }
  // The trace's opens refused at the budget's state limit whose ends have
  // not come yet.
  size_t GetRefusedStates() const;
  size_t GetFilterDepth() const { return m_filterLayers.size(); }
  // The innermost open filter layer, null when none is open.
  const FilterLayer* GetFilterLayer() const { return m_filterLayers.empty() ? nullptr : m_filterLayers.back().get(); }
  // The tracked visible clip in creation space.
  const platform::Rect& GetTrackedClip() const { return TrackedClip(); }
  // Clips kept unmapped until the tracked clip is next read; at most
  // kMaxPendingClips.
  static constexpr size_t kMaxPendingClips = 64;
  size_t GetPendingClipCountForTesting() const { return m_pendingClips.size(); }

  void StopRender() override;

  // Every operation of remote/replay/RxRenderOperations.def; remote images, embedded
  // objects, controls and text are drawn by their own classes at the
  // node-relative position (see the definitions).
#define QV_RENDER_OPERATION(Name, Type, Method, Params, Args, Reader, Forward, Kind) \
  QV_RENDER_IF_METHOD_##Forward(void GC##Method Params override;)
#include "remote/replay/RxRenderOperations.def"
  RxFloatRect SourceRectToDestinationRect(const RxFloatRect& rect) override;
  // True: a subclass that changes what a paint setter does says so here.
  bool SettersReplaceTheirState() const override { return true; }

  // Sets the platform fill colour from a 0xAARRGGBB value.
  static void CGSetFillColor(platform::GraphicsContext& context, const RxColor& color);
  static void CGSetStrokeColor(platform::GraphicsContext& context, const RxColor& color);

 protected:
  explicit RxRenderContextCG(platform::GraphicsContext* context);
  ~RxRenderContextCG() override;

 private:
  platform::Rect NodeRect(const RxFloatRect& rect) const;
  platform::Rect NodeRect(const RxIntRect& rect) const;
  platform::Point NodePoint(const RxFloatPoint& point) const;
  // CTM followed by the inverse creation transform.
  platform::AffineTransform ToCreationSpace() const;
  // A state opened by the trace (capped: refused at the budget's state limit,
  // or while earlier refusals are pending, and false then) or by one drawing
  // step, which closes it before it returns (not capped).
  bool PushState(int32_t kind, bool capped);
  void PopState();
  enum class Refused { kNone, kClosed, kUnbalanced };
  // The trace's close of a state of that kind while refused opens are
  // pending: it closes the innermost of them when that one is of its kind.
  Refused CloseRefused(int32_t kind);
  // The save and restore of one drawing step.
  void SaveForDrawing();
  void RestoreForDrawing();
  // Bytes of the group a platform transparency layer begun now would hold:
  // the clip's device pixels, four bytes each.
  uint64_t LayerBytes() const;
  // Charges one surface to the effect budget; false when it refuses.
  bool ChargeSurface(uint64_t bytes, const char* what);
  // Returns the most recent charge.
  void RefundSurface();
  // The platform path of a remote path placed at origin; null without one.
  platform::RefPtr<platform::Path> PlacedPath(RxPath* path, const RxFloatPoint& origin) const;
  void AddPathAt(RxPath* path, const RxFloatPoint& origin);
  // BeginPath, AddPath(path, *placement) (AddPath(path) without one) and
  // FillPath in one.
  void FillPlatformPath(const platform::Path& path, const platform::AffineTransform* placement);
  // Paints the gradient's shading over the current clip; false when it has
  // none yet.
  bool DrawGradient(RxGradient* gradient, bool applyTransform);
  void ApplyFillPattern();
  void ApplyStrokePattern();
  void RegisterPendingPattern(RxPattern* pattern);
  void FillPath();
  void StrokePath();
  void DrawPath();
  void SetLineDashPattern(double phase, double length);
  bool FillColorDiffers(const RxColor& color, RxColorSpace space) const;

  std::deque<RenderState> m_states;
  // Refused opens, innermost last, as runs of one kind: (kind, count).
  std::vector<std::pair<int32_t, uint32_t>> m_refusedStates;
  // The budget the counted states are charged to, while there are any.
  SmartPointer<RxEffectBudget> m_stateBudget;
  uint32_t m_countedStates = 0;
  std::deque<RenderNode> m_nodes;
  RenderState* m_currentState = nullptr;
  RenderNode* m_currentNode = nullptr;
  // The tracked visible clip, one level a save: the rectangle clips of the
  // trace intersected in creation space. Only clearing an object's
  // background reads it, so a clip is kept as given (its rectangle and the
  // transforms in force) and mapped when the value is read.
  struct ClipLevel {
    platform::Rect rect;
    size_t firstPending = 0;  // this level's clips in m_pendingClips start here
    bool based = true;        // rect holds the level below's clip (else to be copied at the next read)
  };
  struct PendingClip {
    platform::Rect rect;
    platform::AffineTransform ctm;
    platform::AffineTransform inverseCreation;
  };
  void PushClipLevel();
  void PopClipLevel();
  void AddTrackedClip(const platform::Rect& rect);
  // Maps and intersects the pending clips, in the order they came.
  const platform::Rect& TrackedClip() const;
  mutable std::vector<ClipLevel> m_clipRects;
  mutable std::vector<PendingClip> m_pendingClips;
  platform::RefPtr<platform::GraphicsContext> m_platform;
  platform::AffineTransform m_inverseCreation;
  bool m_imageDrawingFlag = true;  // passed to every image draw
  float m_shadowOffsetScaleX = 1;
  float m_shadowOffsetScaleY = 1;
  std::deque<SmartPointer<FilterLayer>> m_filterLayers;
  // The open surfaces' charges, innermost last: they nest as the states do.
  struct SurfaceCharge {
    SmartPointer<RxEffectBudget> budget;
    uint64_t bytes = 0;
  };
  std::vector<SurfaceCharge> m_charges;
  bool m_flipShadowY = false;    // drawing into a canvas upside down to the page
  // The user-space outline of one shape, rebuilt for each fill that needs it.
  platform::RefPtr<platform::MutablePath> m_shapePath;
};

}  // namespace quorvex
