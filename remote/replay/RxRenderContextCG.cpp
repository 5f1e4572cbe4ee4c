/*
 * Replays render commands onto a platform GraphicsContext. Rectangles and points are moved by the
 * current render node's offset, and fills and strokes take their colour, pattern or gradient from
 * the top RenderState. Saves, transparency layers and filters share one stack of states, and an
 * end must find its own kind on top; opens refused by the budget are counted apart, so that their
 * ends close nothing. Between its begin and end a filter may point m_platform at an offscreen
 * canvas, where the drawing in between then lands. Clip rectangles are also tracked in creation
 * space, to tell remote objects which part of them shows.
 */
#include "remote/replay/RxRenderContextCG.h"

#include <cairo.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>

#include "base/system/PlatformUtil.h"
#include "base/task/TaskRunner.h"
#include "platform/foundation/Device.h"
#include "platform/graphics/ImageFilter.h"
#include "protocol/RepContext.h"
#include "protocol/RepObject.h"
#include "remote/replay/CGUtils.h"
#include "remote/context/RxContext.h"
#include "remote/context/RxDynamicResource.h"
#include "remote/elements/RxEmbeddedObject.h"
#include "remote/elements/RxEmbeddedObjectCG.h"
#include "remote/context/RxGeometry.h"
#include "remote/images/RxImageCG.h"
#include "remote/elements/RxMediaPlayer.h"
#include "remote/replay/RxPath.h"
#include "remote/elements/RxPepperObject.h"
#include "remote/replay/RxPlatformControlPainter.h"
#include "remote/replay/RxRenderNode.h"
#include "remote/elements/RxTextControl.h"
#include "remote/text/RxTextDrawing.h"

namespace quorvex {

using platform::AffineTransform;
using platform::GraphicsContext;
using platform::Point;
using platform::Rect;
using platform::RefPtr;

namespace {

constexpr float kPi = 3.1415927f;
constexpr double kShadowNudge = 1.0 / 128;
// Fills whose path box is larger than this many square units drop their shadow.
constexpr double kShadowPathAreaLimit = 100000;
constexpr double kLimitedShadowBlur = 4;

// Guards both the pattern hooks and the frame clip target. Readers copy the hook or pointer under
// the lock and call it after letting go, so a hook may itself call one of the setters without
// locking this mutex twice.
std::mutex g_hooksMutex;
// The static inside the function is built at first use, so the hooks can be set from another
// unit's static initialisation, whatever the order of the units.
RxRenderContextCG::PatternSupport& PatternHooks() {
  static RxRenderContextCG::PatternSupport support;
  return support;
}
// Not owned. The pointer is used after the mutex has been released, so a target must outlive both
// its registration and the calls already under way when it is replaced.
RxRenderContextCG::FrameClipTarget* g_frameClipTarget = nullptr;

// -1 undecided, 0 limited, 1 unlimited.
std::atomic<int> g_shadowBlurUnlimited{-1};
// Takes the same values as g_shadowBlurUnlimited. When it is not negative it is used first, and
// the device's own answer is then neither computed nor read.
std::atomic<int> g_shadowBlurOverride{-1};

// The device is looked at once for the process; later calls read the stored answer. The override
// is read on each call, so it can be set and withdrawn at any time without disturbing that answer.
bool ShadowBlurIsLimited() {
  int forced = g_shadowBlurOverride.load(std::memory_order_relaxed);
  if (forced >= 0) return forced == 0;
  int decided = g_shadowBlurUnlimited.load(std::memory_order_acquire);
  if (decided < 0) {
    // Racing threads compute the same answer; the first store wins.
    int value = RxRenderContextCG::ShadowBlurLimitApplies(platform::CurrentDeviceProfile().modelId) ? 0 : 1;
    int expected = -1;
    g_shadowBlurUnlimited.compare_exchange_strong(expected, value, std::memory_order_acq_rel);
    // Reads back what the exchange left there, which may be another thread's value and not the one
    // computed here.
    decided = g_shadowBlurUnlimited.load(std::memory_order_acquire);
  }
  return decided == 0;
}

// Four bytes a pixel; a count beyond what memory could hold saturates, and
// so is refused by any budget.
uint64_t SaturatedBytes(double pixels) {
  // Written as a negated comparison so that NaN ends here too, along with zero and negative
  // counts.
  if (!(pixels > 0)) return 0;
  // Below 2^60 pixels the product with 4 stays below 2^62 and fits the type; 100 by 50 pixels give
  // 20000 bytes. The bound is tested before the conversion, which would be undefined for a larger
  // double.
  return pixels < 0x1p60 ? static_cast<uint64_t>(pixels) * 4 : UINT64_MAX;
}

platform::Color ToPlatformColor(const RxColor& color) {
  return CGCreateColor(color.Red(), color.Green(), color.Blue(), color.Alpha());
}

// Keeps the flat part of the 4 by 4 matrix: rows 0 and 1 hold the axes and row 3 the translation,
// so a move by (5, 7) stands in m[3][0] and m[3][1]. The other entries are dropped. MatrixFromCTM
// goes the other way and must use the same places.
AffineTransform AffineFromMatrix(const RxTransformationMatrix& m) {
  return AffineTransform(static_cast<float>(m.m[0][0]), static_cast<float>(m.m[0][1]),
                         static_cast<float>(m.m[1][0]), static_cast<float>(m.m[1][1]),
                         static_cast<float>(m.m[3][0]), static_cast<float>(m.m[3][1]));
}

// Switches on the raw number, so that a value with no case of its own still has a result: 2 and
// anything above 13 give kNormal, and 12 and 13 share kPlusLighter.
platform::BlendMode BlendModeFor(RxCompositeOperator op) {
  using platform::BlendMode;
  switch (static_cast<uint32_t>(op)) {
    case 0: return BlendMode::kClear;
    case 1: return BlendMode::kCopy;
    case 3: return BlendMode::kSourceIn;
    case 4: return BlendMode::kSourceOut;
    case 5: return BlendMode::kSourceAtop;
    case 6: return BlendMode::kDestinationOver;
    case 7: return BlendMode::kDestinationIn;
    case 8: return BlendMode::kDestinationOut;
    case 9: return BlendMode::kDestinationAtop;
    case 10: return BlendMode::kXor;
    case 11: return BlendMode::kPlusDarker;
    case 12:
    case 13: return BlendMode::kPlusLighter;
    default: return BlendMode::kNormal;
  }
}

platform::InterpolationQuality InterpolationFor(RxInterpolationQuality quality) {
  using platform::InterpolationQuality;
  switch (static_cast<uint32_t>(quality)) {
    case 1: return InterpolationQuality::kNone;
    case 2: return InterpolationQuality::kLow;
    case 3: return InterpolationQuality::kMedium;
    case 4: return InterpolationQuality::kHigh;
    default: return InterpolationQuality::kDefault;
  }
}

// The phase that centres a dash pattern of width pw on a line of the given
// length, so that both ends show a dash. Integer arithmetic for lines,
// floating point for arcs (T).
template <class T>
T DashPhase(T distance, T pw) {
  // With pieces one unit long the phase is one whole piece, so the pattern starts on a gap, next
  // to the square that GCDrawLine paints at each end.
  if (pw == 1) return 1;
  T remainder, quotient;
  if constexpr (std::is_floating_point_v<T>) {
    remainder = std::fmod(distance, pw);
    quotient = std::trunc(distance / pw);
  } else {
    remainder = distance % pw;
    quotient = distance / pw;
  }
  // even tells whether the line spans an even number of pieces, a partial last one counted.
  // Distance 9 and pw 3 make dash, gap, dash, so the phase is 0. Distance 12 makes four pieces,
  // and a phase of 3 / 2, in integers 1, starts inside a dash and so ends in one too. Distance 10
  // has quotient 3 and remainder 1, again four pieces: the phase is (3 - 1) + 1 / 2, which is 2
  // for integers and 2.5 for floating point.
  bool even = std::fmod(static_cast<double>(quotient), 2.0) == 0;
  if (remainder != 0) even = !even;
  if (even) return remainder != 0 ? (pw - remainder) + remainder / 2 : pw / 2;
  return remainder != 0 ? (pw - remainder) / 2 : 0;
}

}  // namespace

// Process-wide hooks.

RxRenderContextCG::PatternSupport RxRenderContextCG::SetPatternSupport(PatternSupport support) {
  std::lock_guard<std::mutex> lock(g_hooksMutex);
  // Hands back the hooks that were in force, so that a caller can put them back later.
  return std::exchange(PatternHooks(), std::move(support));
}

void RxRenderContextCG::SetFrameClipTarget(FrameClipTarget* target) {
  std::lock_guard<std::mutex> lock(g_hooksMutex);
  g_frameClipTarget = target;
}

bool RxRenderContextCG::IsFrameDeleted(RepContext* context, uint32_t objectId) {
  FrameClipTarget* target;
  {
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    target = g_frameClipTarget;
  }
  return target && target->IsFrameDeleted(context, objectId);
}

bool RxRenderContextCG::ShadowBlurLimitApplies(const std::string& machineName) {
  // Searching backwards from position 0 can match only at the start, so this tests the prefix
  // without scanning the rest of the name.
  auto startsWith = [&](const char* prefix) { return machineName.rfind(prefix, 0) == 0; };
  if (startsWith("iPhone")) return !(machineName.size() > 6 && machineName[6] >= '4');
  if (startsWith("iPad")) return !(machineName.size() > 4 && machineName[4] >= '2');
  // Every other family of the phone platform is limited; other machines
  // (desktops) are not.
  return startsWith("iPod") || startsWith("AppleTV") || startsWith("Watch");
}

// The argument is turned round for storage: a negative value withdraws the override, 0 stores 1
// (unlimited) and anything else stores 0 (limited).
void RxRenderContextCG::SetShadowBlurLimitForTesting(int limited) {
  g_shadowBlurOverride.store(limited < 0 ? -1 : (limited ? 0 : 1), std::memory_order_relaxed);
}

// Construction and life.

SmartPointer<RxRenderContextCG> RxRenderContextCG::Create(GraphicsContext* context) {
  return SmartPointer<RxRenderContextCG>(new RxRenderContextCG(context));
}

// The user space in force now becomes the creation space, in which tracked clips and destination
// rectangles are measured; its transform is kept inverted for that. The stacks of states, clips
// and nodes each get a bottom entry that stays for the context's life, so that the current state
// and node always exist and the infinite clip gives TrackedClip a place to start.
RxRenderContextCG::RxRenderContextCG(GraphicsContext* context) : m_platform(context) {
  m_states.emplace_back();
  m_currentState = &m_states.back();
  m_inverseCreation = m_platform ? m_platform->GetCTM().Inverted() : AffineTransform();
  m_clipRects.push_back({Rect::Infinite(), 0, true});
  m_nodes.emplace_back();
  m_currentNode = &m_nodes.back();
}

// Closes what the trace left open, so that the platform context gets its saves and layers ended
// and the budget its charges back. Virtual calls made from here reach this class's own methods, as
// a subclass's part is already destroyed.
RxRenderContextCG::~RxRenderContextCG() { StopRender(); }

RefPtr<platform::Image> RxRenderContextCG::LoadImageFromBundle(const std::string& name) {
  std::string path = GetFilePathInBundle(name, "remote_cg");
  if (path.empty()) return nullptr;
  cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
  // Cairo returns a surface object even when the file cannot be read, with the error in its
  // status. A null test would not notice the failure, and the failed surface must still be
  // destroyed.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  return platform::Image::AdoptSurface(surface);
}

void RxRenderContextCG::SetShadowOffsetScale(float x, float y) {
  m_shadowOffsetScaleX = x;
  m_shadowOffsetScaleY = y;
}

// Unwinds the open states from the top, each through the end call of its own kind, since a layer
// or filter has more to undo than a pop. The refusals have to go first: otherwise CloseRefused
// would take these end calls for ends of refused opens, and the real states would not be closed
// properly.
void RxRenderContextCG::StopRender() {
  // Refused opens hold nothing.
  m_refusedStates.clear();
  while (m_states.size() >= 2) {
    size_t before = m_states.size();
    switch (m_states.back().kind) {
      case kFilterState:
        GCEndFilterEffect();
        break;
      case kLayerState:
        GCEndTransparencyLayer();
        break;
      default:
        GCRestore();
        break;
    }
    // A subclass that refuses to pop must not hang the pass.
    if (m_states.size() >= before) PopState();
  }
}

// Helpers.

Rect RxRenderContextCG::NodeRect(const RxFloatRect& rect) const {
  return Rect(rect.x + static_cast<float>(m_currentNode->x), rect.y + static_cast<float>(m_currentNode->y),
              rect.width, rect.height);
}

Rect RxRenderContextCG::NodeRect(const RxIntRect& rect) const {
  return Rect(static_cast<float>(rect.x) + static_cast<float>(m_currentNode->x),
              static_cast<float>(rect.y) + static_cast<float>(m_currentNode->y), rect.width, rect.height);
}

Point RxRenderContextCG::NodePoint(const RxFloatPoint& point) const {
  return Point{point.x + static_cast<float>(m_currentNode->x), point.y + static_cast<float>(m_currentNode->y)};
}

// Goes from the current user space to the device and back through the inverse kept at
// construction. With no transform added since then the result is the identity. While a filter
// canvas is in place m_inverseCreation is adjusted, so the result still refers to the page.
AffineTransform RxRenderContextCG::ToCreationSpace() const {
  return AffineTransform::Concat(m_platform->GetCTM(), m_inverseCreation);
}

// False means refused: no state was pushed, and the caller must not touch the platform either.
// After one refusal later capped opens are refused too, even if the budget has room again, until
// the refused ones have ended; otherwise a real state could lie above a refused one and the ends
// could not be told apart. Refusals are kept as runs of one kind: three saves and a layer give
// (save, 3), (layer, 1).
bool RxRenderContextCG::PushState(int32_t kind, bool capped) {
  if (capped) {
    // Held for as long as a counted state is open, so that states are released to the budget they
    // were taken from even if SetEffectBudget puts another in place meanwhile.
    if (!m_stateBudget) m_stateBudget = GetEffectBudget();
    if (!m_refusedStates.empty() || !m_stateBudget->AcquireState()) {
      if (m_refusedStates.empty() || m_refusedStates.back().first != kind) {
        m_refusedStates.emplace_back(kind, 0);
      }
      ++m_refusedStates.back().second;
      if (m_countedStates == 0) m_stateBudget = nullptr;
      return false;
    }
    ++m_countedStates;
  }
  RenderState copy = m_states.back();
  copy.kind = kind;
  // These two describe this entry alone. A copied layerOpen would make the end of a layer whose
  // surface was refused close a platform layer that it never began; a copied counted would release
  // a state that was never acquired.
  copy.layerOpen = false;
  copy.counted = capped;
  m_states.push_back(std::move(copy));
  m_currentState = &m_states.back();
  return true;
}

void RxRenderContextCG::PopState() {
  if (m_states.size() < 2) return;
  if (m_states.back().counted && m_stateBudget) {
    m_stateBudget->ReleaseState();
    if (--m_countedStates == 0) m_stateBudget = nullptr;
  }
  m_states.pop_back();
  m_currentState = &m_states.back();
}

// kNone means no refusal is pending, and the caller closes a real state. kClosed means the end
// belonged to a refused open and has been counted off. kUnbalanced means the latest refusal is of
// another kind: with (save, 3), (layer, 1) pending, the end of a save matches nothing until the
// layer has ended.
RxRenderContextCG::Refused RxRenderContextCG::CloseRefused(int32_t kind) {
  if (m_refusedStates.empty()) return Refused::kNone;
  std::pair<int32_t, uint32_t>& run = m_refusedStates.back();
  if (run.first != kind) return Refused::kUnbalanced;
  if (--run.second == 0) m_refusedStates.pop_back();
  return Refused::kClosed;
}

size_t RxRenderContextCG::GetRefusedStates() const {
  size_t refused = 0;
  for (const auto& run : m_refusedStates) refused += run.second;
  return refused;
}

// For saves that a drawing method makes for itself. They are not capped, so they cannot be
// refused, and the method must call RestoreForDrawing before it returns; that undoes the three
// steps in reverse order.
void RxRenderContextCG::SaveForDrawing() {
  PushState(kSaveState, false);
  PushClipLevel();
  m_platform->SaveGState();
}

void RxRenderContextCG::RestoreForDrawing() {
  m_platform->RestoreGState();
  PopClipLevel();
  PopState();
}

// The empty rectangle is a placeholder: the false marks the level as not yet based, and
// TrackedClip fills it in from the level below when somebody asks. A save therefore costs no
// rectangle arithmetic.
void RxRenderContextCG::PushClipLevel() { m_clipRects.push_back({Rect(), m_pendingClips.size(), false}); }

// Clips added since the level opened stand at the tail of the list from firstPending on, so
// cutting the list there forgets them together with the level.
void RxRenderContextCG::PopClipLevel() {
  m_pendingClips.resize(m_clipRects.back().firstPending);
  m_clipRects.pop_back();
}

void RxRenderContextCG::AddTrackedClip(const Rect& rect) {
  // A trace may clip without end and never read the clip: fold what is
  // pending now and then, so that the list stays small. Folding early gives
  // the same rectangle, the clips being intersected in the same order.
  if (m_pendingClips.size() >= kMaxPendingClips) TrackedClip();
  // Both transforms are stored with the rectangle, since either may have changed by the time the
  // clip is folded in.
  m_pendingClips.push_back({rect, m_platform->GetCTM(), m_inverseCreation});
}

// Folds the pending clips into their levels, lowest first, because a new level starts from the
// finished rectangle of the one below. Level i owns the entries from its firstPending up to that
// of the next level: with starts 0, 2, 2 and three clips pending, the bottom level takes clips 0
// and 1, the middle none and the top clip 2. Afterwards the list is empty and the starts return to
// 0. The result is in creation space and the reference holds until the levels next change.
const Rect& RxRenderContextCG::TrackedClip() const {
  for (size_t i = 0; i < m_clipRects.size(); ++i) {
    ClipLevel& level = m_clipRects[i];
    // A level opened since the last read starts from the clip of the level
    // below, whose clips all came before it opened.
    if (!level.based) level = {m_clipRects[i - 1].rect, level.firstPending, true};
    const size_t end = i + 1 < m_clipRects.size() ? m_clipRects[i + 1].firstPending : m_pendingClips.size();
    for (size_t k = level.firstPending; k < end; ++k) {
      const PendingClip& clip = m_pendingClips[k];
      const Rect visible = AffineTransform::Concat(clip.ctm, clip.inverseCreation).ApplyToRect(clip.rect);
      level.rect = visible.Intersection(level.rect);
    }
  }
  m_pendingClips.clear();
  for (ClipLevel& level : m_clipRects) level.firstPending = 0;
  return m_clipRects.back().rect;
}

uint64_t RxRenderContextCG::LayerBytes() const {
  // In device pixels, so the charge grows with the scale of the target. A clip reaching from 0.5
  // to 10.5 counts as 11 pixels across, its first and last pixels being partly covered; an empty
  // clip counts as nothing.
  const Rect device = m_platform->DeviceClipExtents();
  if (device.IsNull()) return 0;
  // The group covers whole pixels; a clip too large to count is refused.
  const double pixels = (std::ceil(device.x + device.width) - std::floor(device.x)) *
                        (std::ceil(device.y + device.height) - std::floor(device.y));
  return SaturatedBytes(pixels);
}

// Charges form a stack and RefundSurface takes off the latest, so surfaces must be given back in
// the reverse order of their opening. Each charge keeps its budget along with the amount, so that
// the refund reaches the budget that was charged even if the context has been given another since.
bool RxRenderContextCG::ChargeSurface(uint64_t bytes, const char* what) {
  const SmartPointer<RxEffectBudget>& budget = GetEffectBudget();
  if (!budget->Acquire(bytes, what)) return false;
  m_charges.push_back({budget, bytes});
  return true;
}

void RxRenderContextCG::RefundSurface() {
  if (m_charges.empty()) return;
  m_charges.back().budget->Release(m_charges.back().bytes);
  m_charges.pop_back();
}

RefPtr<platform::Path> RxRenderContextCG::PlacedPath(RxPath* path, const RxFloatPoint& origin) const {
  // Every path on the device is a platform path.
  if (!path) return nullptr;
  return static_cast<RxPathCG*>(path)->GetCGPathByOrigin(origin);
}

void RxRenderContextCG::AddPathAt(RxPath* path, const RxFloatPoint& origin) {
  // Placed by the transform it is added with, not by a moved copy.
  if (!path) return;
  const platform::Path& placed = static_cast<RxPathCG*>(path)->GetCGPath();
  if (origin.x == 0 && origin.y == 0)
    m_platform->AddPath(placed);
  else
    m_platform->AddPath(placed, AffineTransform::MakeTranslation(origin.x, origin.y));
}

// placement may be null for a path that is already in place. A gradient needs the path as a clip
// and a shadow needs its bounding box, both of which FillPath takes from the current path, so
// these two cases copy the path there first.
void RxRenderContextCG::FillPlatformPath(const platform::Path& path, const AffineTransform* placement) {
  if (m_currentState->fillGradient || m_platform->GetShadow()) {
    m_platform->BeginPath();
    if (placement)
      m_platform->AddPath(path, *placement);
    else
      m_platform->AddPath(path);
    FillPath();
    return;
  }
  // The common case: the path goes to Cairo placed, without a copy into the
  // current path.
  ApplyFillPattern();
  m_platform->PaintPath(m_currentState->fillRule == kWindRuleEvenOdd ? platform::PathDrawingMode::kEOFill
                                                                     : platform::PathDrawingMode::kFill,
                        path, placement);
}

bool RxRenderContextCG::FillColorDiffers(const RxColor& color, RxColorSpace space) const {
  return color.color != m_currentState->fillColor.color || color.valid != m_currentState->fillColor.valid ||
         space != m_currentState->fillColorSpace;
}

void RxRenderContextCG::CGSetFillColor(GraphicsContext& context, const RxColor& color) {
  context.SetFillColor(ToPlatformColor(color));
}

void RxRenderContextCG::CGSetStrokeColor(GraphicsContext& context, const RxColor& color) {
  context.SetStrokeColor(ToPlatformColor(color));
}

// Render nodes.

void RxRenderContextCG::GCEnterRenderNode(RxRenderNode* node) {
  if (!node) return;
  const RxIntRect& r = node->GetRect();
  RenderNode entry;
  // The stored offset is absolute: a node at (10, 20) inside one at (5, 5) gives (15, 25), so
  // drawing needs to look at the top entry alone. The addition is done unsigned because an
  // overflowing signed sum would be undefined, while this one wraps.
  entry.x = static_cast<int32_t>(static_cast<uint32_t>(r.x) + static_cast<uint32_t>(m_currentNode->x));
  entry.y = static_cast<int32_t>(static_cast<uint32_t>(r.y) + static_cast<uint32_t>(m_currentNode->y));
  entry.width = r.width;
  entry.height = r.height;
  m_nodes.push_back(entry);
  m_currentNode = &m_nodes.back();
}

void RxRenderContextCG::GCLeaveRenderNode() {
  if (m_nodes.size() <= 1) {
    DebugStringPrintf("ERROR! RenderTrace has unbalanced Enter/LeaveRenderNode command.");
    return;
  }
  m_nodes.pop_back();
  m_currentNode = &m_nodes.back();
}

// The markers of render layers, scroll nodes and scroll parts are followed by
// the trace walk; they draw nothing here.

void RxRenderContextCG::GCEnterRenderLayerNode(RxRenderLayer*) {}

void RxRenderContextCG::GCLeaveRenderLayerNode() {}

void RxRenderContextCG::GCEnterScrollNode(RxScrollNode*) {}

void RxRenderContextCG::GCLeaveScrollNode() {}

void RxRenderContextCG::GCEnterScrollPart(RxScrollNodePart) {}

void RxRenderContextCG::GCLeaveScrollPart() {}

// Saves, layers and filters.

// The trace's opens are capped by the budget's state limit; an open beyond
// it is refused, and its end then closes nothing, so that the trace stays
// balanced and never closes a state opened before the refusal.

void RxRenderContextCG::GCSave() {
  if (!PushState(kSaveState, true)) return;
  PushClipLevel();
  m_platform->SaveGState();
}

void RxRenderContextCG::GCRestore() {
  const Refused refused = CloseRefused(kSaveState);
  if (refused == Refused::kClosed) return;
  // Only a save of this context is undone: never the first entry, nor a
  // layer or filter that is still open.
  if (refused == Refused::kUnbalanced || m_states.size() < 2 || m_states.back().kind != kSaveState ||
      m_clipRects.size() < 2) {
    DebugStringPrintf("ERROR! RenderTrace has unbalanced Save/Restore command.");
    return;
  }
  m_platform->RestoreGState();
  PopClipLevel();
  PopState();
}

// Opens two states, a save and the layer above it, so that the alpha set here is undone by the
// matching end. If the save is refused the layer is refused with it, and the end closes the two
// refusals in the opposite order.
void RxRenderContextCG::GCBeginTransparencyLayer(float opacity) {
  GCSave();
  if (!PushState(kLayerState, true)) return;
  // Refused, the content draws into the current target under this state,
  // which the end pops like any other layer's.
  if (!ChargeSurface(LayerBytes(), "transparency layer")) return;
  m_currentState->layerOpen = true;
  m_platform->SetAlpha(opacity);
  m_platform->BeginTransparencyLayer();
}

void RxRenderContextCG::GCEndTransparencyLayer() {
  const Refused refused = CloseRefused(kLayerState);
  // The save below the refused layer may have been accepted or refused itself; GCRestore settles
  // either case.
  if (refused == Refused::kClosed) {
    GCRestore();
    return;
  }
  if (refused == Refused::kUnbalanced || m_states.back().kind != kLayerState) {
    DebugStringPrintf("ERROR! RenderTrace has unbalanced Begin/EndTransparencyLayer command.");
    return;
  }
  // False when the budget refused the surface: then no platform layer was begun and no charge was
  // made, and ending or refunding here would hit those of an outer layer.
  if (m_states.back().layerOpen) {
    m_platform->EndTransparencyLayer();
    RefundSurface();
  }
  PopState();
  GCRestore();
}

namespace {

bool IsFinite(const RxFloatRect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}

// The filter step of a colour or blur effect at canvas scale s; false for
// other types and for parameters that are not numbers.
bool FilterStepFor(const RxFilterEffect& effect, double s, platform::ImageFilterStep& step) {
  using platform::ImageFilterStep;
  const double a = effect.amount;
  auto rows = [](std::initializer_list<double> rgb) {
    // Three rows of three coefficients, kept at float precision; alpha and
    // bias keep their identity values.
    double m[4][5] = {{1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {0, 0, 1, 0, 0}, {0, 0, 0, 1, 0}};
    const double* v = rgb.begin();
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) m[r][c] = static_cast<float>(v[r * 3 + c]);
    return ImageFilterStep::ColorMatrix(m);
  };
  // The test by range, made in GCBeginFilterEffect too, relies on the order of the enumerators. A
  // colour type added outside the range would miss this check and get no canvas to be filtered on.
  if (effect.type >= RxFilterEffect::kGrayscale && effect.type <= RxFilterEffect::kContrast && !std::isfinite(a))
    return false;
  switch (effect.type) {
    case RxFilterEffect::kGrayscale: {
      // o is the share of the original colour that is kept. Amount 1 gives 0, and each row becomes
      // 0.2126, 0.7152, 0.0722, so that the three channels take the same grey; amount 0 gives 1
      // and the identity matrix. Each row adds up to 1 for any o, so white and greys keep their
      // brightness.
      const double o = std::clamp(1 - a, 0.0, 1.0);
      step = rows({0.2126 + 0.7874 * o, 0.7152 - 0.7152 * o, 0.0722 - 0.0722 * o,  //
                   0.2126 - 0.2126 * o, 0.7152 + 0.2848 * o, 0.0722 - 0.0722 * o,  //
                   0.2126 - 0.2126 * o, 0.7152 - 0.7152 * o, 0.0722 + 0.9278 * o});
      return true;
    }
    case RxFilterEffect::kSepia: {
      // Blended with the identity as for grayscale, but the rows of the full effect do not add up
      // to 1: the first gives 0.393 + 0.769 + 0.189 = 1.351, so white goes beyond the range in
      // that channel.
      const double o = std::clamp(1 - a, 0.0, 1.0);
      step = rows({0.393 + 0.607 * o, 0.769 - 0.769 * o, 0.189 - 0.189 * o,  //
                   0.349 - 0.349 * o, 0.686 + 0.314 * o, 0.168 - 0.168 * o,  //
                   0.272 - 0.272 * o, 0.534 - 0.534 * o, 0.131 + 0.869 * o});
      return true;
    }
    case RxFilterEffect::kSaturate:
      step = ImageFilterStep::ColorControls(static_cast<float>(a), 0, 1);
      return true;
    case RxFilterEffect::kHueRotate:
      step = ImageFilterStep::HueRotate(static_cast<float>(a));
      return true;
    case RxFilterEffect::kInvert: {
      // A channel value v becomes v * (1 - 2c) + c: with c 1 that is 1 - v, with c 0.5 a flat 0.5
      // whatever v is, and with c 0 v itself. The last column holds the added c.
      const double c = std::clamp(a, 0.0, 1.0);
      const double k = static_cast<float>(1 - 2 * c);
      double m[4][5] = {{k, 0, 0, 0, c}, {0, k, 0, 0, c}, {0, 0, k, 0, c}, {0, 0, 0, 1, 0}};
      for (int r = 0; r < 3; ++r) m[r][4] = static_cast<float>(c);
      step = ImageFilterStep::ColorMatrix(m);
      return true;
    }
    case RxFilterEffect::kOpacity: {
      const double c = static_cast<float>(std::clamp(a, 0.0, 1.0));
      double m[4][5] = {{c, 0, 0, 0, 0}, {0, c, 0, 0, 0}, {0, 0, c, 0, 0}, {0, 0, 0, c, 0}};
      step = ImageFilterStep::ColorMatrix(m);
      return true;
    }
    case RxFilterEffect::kBrightness:
      step = rows({a, 0, 0, 0, a, 0, 0, 0, a});
      return true;
    case RxFilterEffect::kContrast:
      step = ImageFilterStep::ColorControls(1, 0, static_cast<float>(a));
      return true;
    case RxFilterEffect::kBlur: {
      const double sigma = effect.stdDeviation;
      // Only NaN needs refusing: positive infinity is brought down to kMaxFilterBlur by the
      // minimum below, whereas NaN would pass through it.
      if (std::isnan(sigma)) return false;
      // The deviation is in user units; the canvas has s pixels per unit.
      step = ImageFilterStep::GaussianBlur(std::min<double>(sigma, RxRenderContextCG::kMaxFilterBlur) * s);
      return true;
    }
    default:
      return false;
  }
}

// A non-negative outset, NaN counting as none.
float Outset(double v, double cap) { return v > 0 ? static_cast<float>(std::min(v, cap)) : 0.f; }

}  // namespace

// Opens up to two targets under one state: an offscreen canvas when there is a colour or blur
// effect, and within it, or on the page if there is none, a transparency layer that casts the drop
// shadow. Once the state is accepted, the state and a FilterLayer are pushed even if nothing can
// show or a surface is refused, because GCEndFilterEffect expects to find both. layer->charges
// counts the surfaces paid for, which the end refunds.
void RxRenderContextCG::GCBeginFilterEffect(const RxFloatRect& rect, const std::vector<RxFilterEffect>& effects) {
  if (!PushState(kFilterState, true)) return;
  SmartPointer<FilterLayer> layer(new FilterLayer());
  layer->effects = effects;
  // Taken before any canvas is put in place, so this is the clip of the target that the filtered
  // result will be drawn back to.
  Rect clip = m_platform->GetClipBoundingBox();
  RxFloatRect visible = rect;
  if (!clip.IsInfinite()) {
    visible = clip.IsNull() ? RxFloatRect() : rect.Intersect(ToRxFloatRect(clip));
  }
  layer->rect = visible;
  // A rectangle that is not a set of numbers draws like an empty one.
  layer->empty = !(visible.width > 0) || !(visible.height > 0) || !IsFinite(visible);
  m_filterLayers.push_back(layer);
  if (layer->empty || effects.empty()) return;

  float top = 0, left = 0, bottom = 0, right = 0;
  bool offscreen = false;
  struct Shadow {
    float dx, dy, blur;
    platform::Color color;
  };
  std::optional<Shadow> shadow;
  const bool retina = IsRetinaDisplay();
  for (const RxFilterEffect& effect : effects) {
    if (effect.type >= RxFilterEffect::kGrayscale && effect.type <= RxFilterEffect::kContrast) {
      offscreen = true;
    } else if (effect.type == RxFilterEffect::kBlur) {
      offscreen = true;
      const float o = Outset(2.0 * effect.stdDeviation, kMaxFilterOutset);
      top = std::max(top, o);
      left = std::max(left, o);
      bottom = std::max(bottom, o);
      right = std::max(right, o);
    } else if (effect.type == RxFilterEffect::kDropShadow) {
      const float dev = std::isnan(effect.stdDeviation) ? 0.f : std::min(effect.stdDeviation, kMaxFilterBlur);
      float b = 2 * dev;
      if (retina) b *= 2;
      const float dx = std::isfinite(effect.dx) ? effect.dx : 0.f;
      const float dy = std::isfinite(effect.dy) ? effect.dy : 0.f;
      // The outset has to hold the spread and the offset on the side the shadow falls to.
      // Deviation 4 with dy 10 gives b 8 and a spread of 16, so the bottom grows by 26 and the top
      // by 16; on a retina display b is 16 and they grow by 42 and 32, unless kMaxFilterOutset
      // cuts them.
      const double spread = 2.0 * b;
      top = std::max(top, Outset(spread + std::max(-dy, 0.f), kMaxFilterOutset));
      bottom = std::max(bottom, Outset(spread + std::max(dy, 0.f), kMaxFilterOutset));
      left = std::max(left, Outset(spread + std::max(-dx, 0.f), kMaxFilterOutset));
      right = std::max(right, Outset(spread + std::max(dx, 0.f), kMaxFilterOutset));
      // One shadow is set on the platform, so of several drop-shadow effects the last one counts,
      // while the outsets allow for the largest of them.
      shadow = Shadow{dx, dy, b,
                      CGCreateColor(effect.color.Red(), effect.color.Green(), effect.color.Blue(),
                                    effect.color.Alpha())};
    }
  }

  if (offscreen) {
    // Canvas pixels per user unit. An outset of 2.3 is rounded up to 2.5 at two pixels a unit and
    // to 3 at one.
    const double s = retina ? 2 : 1;
    // Whole device pixels of outset keep the canvas's pixels on the page's.
    for (float* o : {&top, &left, &bottom, &right}) *o = static_cast<float>(std::ceil(*o * s) / s);
    const RxFloatRect& r = layer->rect;
    const float ex = r.x - left, ey = r.y - top;
    const float ew = r.width + left + right, eh = r.height + top + bottom;
    const double pw = std::trunc(static_cast<double>(ew) * s), ph = std::trunc(static_cast<double>(eh) * s);
    // Beyond the budget the content is drawn unfiltered.
    if (pw >= 1 && ph >= 1 && ChargeSurface(SaturatedBytes(pw * ph), "filter canvas")) {
      RefPtr<GraphicsContext> canvas =
          CGCreateCanvas(static_cast<unsigned long>(pw), static_cast<unsigned long>(ph));
      if (!canvas) {
        // charges has not been raised yet, so this refund is not repeated at the end of the
        // filter, and the content is drawn unfiltered.
        RefundSurface();
      } else {
        ++layer->charges;
        layer->expandedX = ex;
        layer->expandedY = ey;
        layer->expandedWidth = ew;
        layer->expandedHeight = eh;
        // The trace's paint and line state carry on into the canvas; alpha,
        // blend mode and shadow apply once, when the result is drawn back.
        canvas->CopyDrawingStateFrom(*m_platform);
        // Scaled first and then moved, so that the page point (ex, ey) falls on the canvas's
        // origin: with s 2 and ex 10, a page x of 15 lies 10 pixels in. Drawing commands can go on
        // using page coordinates.
        canvas->ScaleCTM(s, s);
        canvas->TranslateCTM(-ex, -ey);
        canvas->ClearRect(Rect(ex, ey, ew, eh));
        // Tracked clips stay in the page's creation space: user space maps
        // into the canvas as it did into the page at the begin.
        layer->savedInverseCreation = m_inverseCreation;
        // In ToCreationSpace the canvas's own transform cancels against its inverse here, which
        // leaves the page's transform and the old inverse, the same mapping as before the switch.
        m_inverseCreation = AffineTransform::Concat(canvas->GetCTM().Inverted(),
                                                    AffineTransform::Concat(m_platform->GetCTM(), m_inverseCreation));
        layer->savedFlipShadowY = m_flipShadowY;
        const bool parentDown = m_platform->GetUserSpaceToDeviceSpaceTransform().d > 0;
        const bool canvasDown = canvas->GetUserSpaceToDeviceSpaceTransform().d > 0;
        // Toggled and not set, because canvases nest: a second canvas that runs the other way from
        // its parent turns the offset back again.
        m_flipShadowY = m_flipShadowY != (parentDown != canvasDown);
        layer->canvas = canvas;
        layer->savedContext = m_platform;
        m_platform = canvas;
      }
    }
  }

  // Beyond the budget the content casts no shadow.
  if (shadow && ChargeSurface(LayerBytes(), "drop shadow layer")) {
    // The size charged was measured on m_platform as it is now, which is the canvas if one was put
    // in place above.
    ++layer->charges;
    m_platform->SaveGState();
    // A positive dy falls down the page, as for the shadows of the trace
    // (on the canvas that is the offset unchanged).
    m_platform->SetShadowWithColor(platform::Size{shadow->dx, m_flipShadowY ? shadow->dy : -shadow->dy},
                                   shadow->blur, shadow->color);
    // Begun after the shadow is set, so that the shadow is cast by the finished layer as a whole
    // and not by each shape drawn into it.
    m_platform->BeginTransparencyLayer();
    layer->shadowLayerOpen = true;
  }
}

// Undoes the begin from the inside out. The shadow layer ends first, while m_platform is still the
// target it was opened on, so that with a canvas the shadow becomes part of the image to be
// filtered. Then the image is taken, the saved context and its space are put back, and the result
// is drawn there. An empty filter opened nothing and goes straight to the pop.
void RxRenderContextCG::GCEndFilterEffect() {
  const Refused refused = CloseRefused(kFilterState);
  if (refused == Refused::kClosed) return;
  if (refused == Refused::kUnbalanced || m_states.back().kind != kFilterState || m_filterLayers.empty()) {
    DebugStringPrintf("ERROR! RenderTrace has unbalanced Begin/EndFilterEffect command.");
    return;
  }
  SmartPointer<FilterLayer> layer = m_filterLayers.back();
  m_filterLayers.pop_back();
  if (!layer->empty) {
    if (layer->shadowLayerOpen) {
      m_platform->EndTransparencyLayer();
      m_platform->RestoreGState();
    }
    if (layer->canvas) {
      RefPtr<platform::Image> image = layer->canvas->CreateImage();
      const bool retina = IsRetinaDisplay();
      std::vector<platform::ImageFilterStep> steps;
      // Image pixels for each user unit, measured from the image that was really made: 200 pixels
      // for an expanded width of 100 give 2.
      const double scale = image ? image->Width() / static_cast<double>(layer->expandedWidth) : 1;
      for (const RxFilterEffect& effect : layer->effects) {
        platform::ImageFilterStep step;
        if (FilterStepFor(effect, retina ? 2 : 1, step)) steps.push_back(step);
      }
      const RxFloatRect& r = layer->rect;
      // The visible rectangle as a part of the canvas. If the canvas begins 5 units left of it and
      // the scale is 2, the source starts at x = 10. The margin around it is left out of the
      // drawing; it is there so that a blur has content beyond the edge to work with.
      Rect source;
      if (scale == 1) {
        source = Rect(r.x - layer->expandedX, r.y - layer->expandedY, r.width, r.height);
      } else {
        source = Rect((r.x - layer->expandedX) * scale, (r.y - layer->expandedY) * scale, r.width * scale,
                      r.height * scale);
      }
      // These three change together, as the begin changed them together: the inverse and the flip
      // are right only for the context they were saved with.
      m_platform = layer->savedContext;
      m_inverseCreation = layer->savedInverseCreation;
      m_flipShadowY = layer->savedFlipShadowY;
      if (image) {
        // The source rectangle counts rows from the canvas's bottom (base
        // space); image pixels count from its first row.
        source.y = image->Height() - source.y - source.height;
        if (RefPtr<platform::Image> result = platform::ImageFilter::Apply(*image, steps, source))
          m_platform->DrawImage(ToPlatform(r), *result);
      }
      layer->canvas = nullptr;
      layer->savedContext = nullptr;
    }
  }
  for (uint32_t i = 0; i < layer->charges; ++i) RefundSurface();
  PopState();
}

// Clipping.

void RxRenderContextCG::GCClip(const RxFloatRect& rect, RxRegionOp op) {
  Rect r = NodeRect(rect);
  m_platform->ClipToRect(r);
  // Clips made from paths and cut-outs are not tracked. They can only narrow the platform's clip
  // further, so the tracked rectangle remains an outer bound of what is visible.
  if (op == kRegionIntersect) AddTrackedClip(r);
}

// Unlike rectangles, a path is placed by the origin passed along with it and not by the current
// render node; the same holds for GCFillPath and GCStrokePath.
void RxRenderContextCG::GCClipPath(const RxFloatPoint& origin, RxPath* path, RxWindRule rule) {
  m_platform->BeginPath();
  AddPathAt(path, origin);
  if (rule == kWindRuleEvenOdd)
    m_platform->EOClip();
  else
    m_platform->Clip();
}

void RxRenderContextCG::GCClip(const RxFloatPoint& origin, RxPath* path) {
  GCClipPath(origin, path, kWindRuleNonZero);
}

void RxRenderContextCG::GCCanvasClip(const RxFloatPoint& origin, RxPath* path) { GCClip(origin, path); }

void RxRenderContextCG::GCClipOut(const RxIntRect& rect) {
  // An empty clip has no box; cutting from it leaves it empty.
  Rect box = m_platform->GetClipBoundingBox();
  // With the even-odd rule a point inside both the clip's box and the rectangle is counted twice
  // and falls out, which leaves the clip without the rectangle. Parts of the rectangle beyond the
  // box are counted once, but they lie outside the clip in force already.
  m_platform->BeginPath();
  if (!box.IsNull()) m_platform->AddRect(box);
  m_platform->AddRect(NodeRect(rect));
  m_platform->EOClip();
}

void RxRenderContextCG::GCClipOut(const RxFloatPoint& origin, RxPath* path) {
  Rect box = m_platform->GetClipBoundingBox();
  m_platform->BeginPath();
  if (!box.IsNull()) m_platform->AddRect(box);
  AddPathAt(path, origin);
  m_platform->EOClip();
}

// Not supported by this context: leaves the clip as it is.
void RxRenderContextCG::GCClipToImageBuffer(const RxFloatRect&, RxGraphicsContext*) {}

// Leaves a ring: the even-odd rule drops the inner ellipse from the outer one. A rectangle 100
// wide with a thickness of 10 keeps what lies between ellipses 100 and 80 across; a thickness of
// 60 leaves no inner rectangle, and the whole ellipse stays. GCClip is given the unplaced
// rectangle because it adds the node's offset itself.
void RxRenderContextCG::GCAddInnerRoundedRectClip(const RxIntRect& rect, int thickness) {
  Rect r = NodeRect(rect);
  GCClip(ToRxFloatRect(rect), kRegionIntersect);
  m_platform->BeginPath();
  m_platform->AddEllipseInRect(r);
  Rect inner = r.Inset(thickness, thickness);
  if (!inner.IsNull()) m_platform->AddEllipseInRect(inner);
  m_platform->EOClip();
}

// Transforms.

void RxRenderContextCG::GCConcatCTM(const RxTransformationMatrix& matrix) {
  m_platform->ConcatCTM(AffineFromMatrix(matrix));
}

// Replaces what has been added to the transform since creation, not the device transform below it.
// The first step returns to creation space, so an identity matrix ends there, and the second
// applies the new matrix on top.
void RxRenderContextCG::GCSetCTM(const RxTransformationMatrix& matrix) {
  m_platform->ConcatCTM(ToCreationSpace().Inverted());
  m_platform->ConcatCTM(AffineFromMatrix(matrix));
}

void RxRenderContextCG::GCScale(const RxFloatSize& scale) { m_platform->ScaleCTM(scale.width, scale.height); }

void RxRenderContextCG::GCTranslate(const RxFloatPoint& offset) { m_platform->TranslateCTM(offset.x, offset.y); }

void RxRenderContextCG::GCRotate(float radians) { m_platform->RotateCTM(radians); }

RxFloatRect RxRenderContextCG::SourceRectToDestinationRect(const RxFloatRect& rect) {
  Rect r = m_platform->GetCTM().ApplyToRect(ToPlatform(rect));
  r = m_inverseCreation.ApplyToRect(r);
  return ToRxFloatRect(r);
}

// Clearing.

void RxRenderContextCG::GCClearRect(const RxFloatRect& rect) { m_platform->ClearRect(NodeRect(rect)); }

// Clears the area, and with updateClip also tells the object which part of it is visible, in
// creation space. The closure holds nothing but copies of the id and the rectangle, so it may run
// after this context is gone.
void RxRenderContextCG::GCClearObjectBackground(uint32_t objectId, const RxFloatRect& rect, const RxIntPoint&,
                                                bool updateClip) {
  Rect r = NodeRect(rect);
  m_platform->ClearRect(r);
  if (!updateClip) return;
  Rect v = ToCreationSpace().ApplyToRect(r).Intersection(TrackedClip());
  // When nothing is visible an empty rectangle at the origin is still sent on, so that the object
  // learns of that too.
  if (v.IsNull()) v = Rect();
  RxFloatRect clip = ToRxFloatRect(v);
  RxContext::Instance()->PostClosureForObject(
      objectId, FROM_HERE, [objectId, clip] { SetObjectClipRect(objectId, clip); });
}

// Runs later, as a posted closure, so the object is looked up afresh by its id: first in the
// replication context, then among the remote objects. The attribute read below decides who gets
// the clip: the string "frame" leads to the registered frame clip target, a number to the remote
// class of that type. Without a replication context the clip is dropped.
void RxRenderContextCG::SetObjectClipRect(uint32_t objectId, RxFloatRect clip) {
  RxContext* rx = RxContext::Instance();
  SmartPointer<RepContext> repContext = rx->GetRepContext();
  if (!repContext) return;
  SmartPointer<RepObject> repObject = repContext->GetObject(objectId);
  if (!repObject) {
    SmartPointer<RxObject> object = rx->GetObject<RxObject>(objectId);
    if (!object) {
      // A frame the server deleted is gone from the replication context
      // too; its late clip is expected and dropped silently.
      FrameClipTarget* target;
      {
        std::lock_guard<std::mutex> lock(g_hooksMutex);
        target = g_frameClipTarget;
      }
      if (!target || !target->IsFrameDeleted(repContext.get(), objectId))
        DebugStringPrintf("WARNING! RxRenderContextCG::GCClearObjectBackground target object not found.");
      return;
    }
    repObject = object->GetRepObject();
    if (!repObject) return;
  }
  PackValue type = repObject->GetAttribute(RepObject::Attribute(-1));
  if (type.IsString()) {
    if (type.GetString() != "frame") {
      DebugStringPrintf("WARNING! RxRenderContextCG::GCClearObjectBackground unknown object type.");
      return;
    }
    FrameClipTarget* target;
    {
      std::lock_guard<std::mutex> lock(g_hooksMutex);
      target = g_frameClipTarget;
    }
    if (target && target->SetFrameClipRect(repContext.get(), objectId, clip)) return;
    if (!target || !target->IsFrameDeleted(repContext.get(), objectId))
      DebugStringPrintf("WARNING! RxRenderContextCG::GCClearObjectBackground RepFrame not found.");
    return;
  }
  // The number may arrive as any of three numeric kinds. A double is converted only if it is
  // finite and smaller than 9.2e18, which is just under 2^63, since a larger one would not fit.
  // What cannot be used becomes -1.
  int64_t number;
  if (type.IsInt32())
    number = type.GetInt32();
  else if (type.IsInt64())
    number = type.GetInt64();
  else if (type.IsDouble() && std::isfinite(type.GetDouble()) && std::fabs(type.GetDouble()) < 9.2e18)
    number = static_cast<int64_t>(type.GetDouble());
  else
    number = -1;
  switch (number) {
    case RxContextType::kEmbeddedObject:
      if (SmartPointer<RxEmbeddedObject> o = rx->GetObject<RxEmbeddedObject>(objectId))
        o->SetClipRect(clip);
      else
        DebugStringPrintf("WARNING! RxRenderContextCG::GCClearObjectBackground RxEmbeddedObject not found.");
      return;
    case RxContextType::kTextControl:
      if (SmartPointer<RxTextControlRemote> o = rx->GetObject<RxTextControlRemote>(objectId))
        o->SetClipRect(clip);
      else
        DebugStringPrintf("WARNING! RxRenderContextCG::GCClearObjectBackground RxTextControl not found.");
      return;
    case RxContextType::kMediaPlayer:
      if (SmartPointer<RxMediaPlayerRemote> o = rx->GetObject<RxMediaPlayerRemote>(objectId))
        o->SetClipRect(clip);
      else
        DebugStringPrintf("WARNING! RxRenderContextCG::GCClearObjectBackground RxMediaPlayer not found.");
      return;
    case RxContextType::kPepperObject:
      if (SmartPointer<RxPepperObject> o = rx->GetObject<RxPepperObject>(objectId))
        o->SetClipRect(clip);
      else
        DebugStringPrintf("WARNING! RxRenderContextCG::GCClearObjectBackground RxPepperObject not found.");
      return;
    default:
      DebugStringPrintf("WARNING! RxRenderContextCG::GCClearObjectBackground unknown object type.");
      return;
  }
}

// Paint setters.

void RxRenderContextCG::GCSetAlpha(float alpha) { m_platform->SetAlpha(alpha); }

void RxRenderContextCG::GCSetCompositeOperation(RxCompositeOperator op) { m_platform->SetBlendMode(BlendModeFor(op)); }

void RxRenderContextCG::GCSetImageInterpolationQuality(RxInterpolationQuality quality) {
  m_platform->SetInterpolationQuality(InterpolationFor(quality));
}

void RxRenderContextCG::GCSetLineCap(RxLineCap cap) {
  // Values beyond the last known cap leave the cap in force. The cast relies on both enumerations
  // listing the caps in the same order; GCSetLineJoin does the same for joins.
  if (cap <= kSquareCap) m_platform->SetLineCap(static_cast<platform::LineCap>(cap));
}

void RxRenderContextCG::GCSetLineJoin(RxLineJoin join) {
  if (join <= kBevelJoin) m_platform->SetLineJoin(static_cast<platform::LineJoin>(join));
}

void RxRenderContextCG::GCSetLineDash(const std::vector<float>& lengths, float phase) {
  std::vector<double> dashes(lengths.begin(), lengths.end());
  m_platform->SetLineDash(phase, dashes.data(), dashes.size());
}

void RxRenderContextCG::GCSetMiterLimit(float limit) { m_platform->SetMiterLimit(limit); }

// The colour is recorded as well as set: methods that paint in another colour for a moment go back
// to the recorded one, and DrawPath looks at its alpha. A recorded gradient or pattern is left as
// it is; GCSetFillGradient with null clears both.
void RxRenderContextCG::GCSetFillColor(const RxColor& color, RxColorSpace space) {
  m_currentState->fillColor = color;
  m_currentState->fillColorSpace = space;
  CGSetFillColor(*m_platform, color);
}

void RxRenderContextCG::GCSetStrokeColor(const RxColor& color, RxColorSpace space) {
  m_currentState->strokeColor = color;
  m_currentState->strokeColorSpace = space;
  CGSetStrokeColor(*m_platform, color);
}

void RxRenderContextCG::GCSetFillGradient(RxGradient* gradient) {
  m_currentState->fillGradient = gradient;
  m_currentState->fillPattern = nullptr;
}

void RxRenderContextCG::GCSetStrokeGradient(RxGradient* gradient) {
  m_currentState->strokeGradient = gradient;
  m_currentState->strokePattern = nullptr;
}

// A fill has either a gradient or a pattern, so setting one clears the other. The platform pattern
// is not made here but by ApplyFillPattern at each paint, since the hook needs the transform in
// force at that time.
void RxRenderContextCG::GCSetFillPattern(RxPattern* pattern) {
  m_currentState->fillGradient = nullptr;
  m_currentState->fillPattern = pattern;
  RegisterPendingPattern(pattern);
}

void RxRenderContextCG::GCSetStrokePattern(RxPattern* pattern) {
  m_currentState->strokeGradient = nullptr;
  m_currentState->strokePattern = pattern;
  RegisterPendingPattern(pattern);
}

// If the hook names a resource for this pattern, the whole clip box is recorded as drawn with it,
// because at this point it is not known which shapes the pattern will fill. An empty clip records
// nothing.
void RxRenderContextCG::RegisterPendingPattern(RxPattern* pattern) {
  if (!pattern) return;
  std::function<RxDynamicResource*(RxPattern*)> pending;
  {
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    pending = PatternHooks().pendingTileResource;
  }
  if (!pending) return;
  if (RxDynamicResource* resource = pending(pattern)) {
    Rect clip = m_platform->GetClipBoundingBox();
    if (clip.IsNull()) return;
    AddDynamicRenderInfo(resource, ToRxFloatRect(clip));
  }
}

void RxRenderContextCG::GCSetFillRule(RxWindRule rule) { m_currentState->fillRule = rule; }

void RxRenderContextCG::GCSetStrokeStyle(RxStrokeStyle style) { m_currentState->strokeStyle = style; }

void RxRenderContextCG::GCSetStrokeThickness(float thickness) {
  m_currentState->strokeThickness = thickness;
  m_platform->SetLineWidth(thickness);
}

void RxRenderContextCG::GCSetTextDrawingMode(RxTextDrawingMode mode) { m_currentState->textDrawingMode = mode; }

void RxRenderContextCG::GCSetShouldAntialias(bool antialias) {
  m_currentState->shouldAntialias = antialias;
  m_platform->SetShouldAntialias(antialias);
}

void RxRenderContextCG::GCClearShadow() { m_platform->SetShadowWithColor({}, 0, std::nullopt); }

void RxRenderContextCG::GCSetShadow(const RxFloatSize& offset, float blur, const RxColor& color, RxColorSpace,
                                    bool shadowsIgnoreTransforms) {
  bool limited = ShadowBlurIsLimited();
  float x = offset.width;
  float y = offset.height;
  float b = blur;
  if (!shadowsIgnoreTransforms) {
    AffineTransform t = m_platform->GetCTM();
    t.a /= m_shadowOffsetScaleX;
    t.d /= m_shadowOffsetScaleY;
    // A, B and D are the entries of the symmetric product of the transform's linear part with its
    // transpose, and s is the root of the smaller eigenvalue, the least factor by which the
    // transform stretches any direction. Scales of 2 and 3 give A 4, B 0 and D 9, so s = sqrt(0.5
    // * (13 - 5)) = 2; a blur of 5 then becomes 10, while an offset of (1, 1) becomes (2, 3).
    double A = t.a * t.a + t.b * t.b;
    double B = t.a * t.c + t.b * t.d;
    double D = t.c * t.c + t.d * t.d;
    double s = std::sqrt(0.5 * ((A + D) - std::sqrt(4 * B * B + (A - D) * (A - D))));
    b = static_cast<float>(std::min(blur * s, 1000.0));
    float w = offset.width, h = offset.height;
    x = static_cast<float>(w * t.a + h * t.c);
    y = static_cast<float>(w * t.b + h * t.d);
  }
  // Applied after the transform, so the limit holds for the final size: a blur of 3 under a scale
  // of 2 is 6 and is cut to 4.
  if (limited && b > kLimitedShadowBlur) b = kLimitedShadowBlur;
  // Moves an offset 1/128 away from zero and leaves zero alone: 3 becomes 3.0078125 and -3 becomes
  // -3.0078125.
  if (x > 0)
    x += kShadowNudge;
  else if (x < 0)
    x -= kShadowNudge;
  if (y > 0)
    y += kShadowNudge;
  else if (y < 0)
    y -= kShadowNudge;
  // Inside a filter canvas whose rows run the other way from the page's,
  // the vertical offset turns so that the shadow falls as it would on the page.
  platform::Size platformOffset{x, m_flipShadowY ? y : -y};
  if (color.valid)
    m_platform->SetShadowWithColor(platformOffset, b, ToPlatformColor(color));
  else
    m_platform->SetShadow(platformOffset, b);
}

// Applying paint.

bool RxRenderContextCG::DrawGradient(RxGradient* gradient, bool applyTransform) {
  // Every gradient on the device is a platform shading.
  auto* platformGradient = static_cast<RxGradientCG*>(gradient);
  // The shading covers the whole clip, so a caller has to clip to its shape first. It must also
  // save around the call, since the gradient's transform is added to the context and not taken off
  // here. Without a shading nothing is drawn.
  if (!platformGradient || !platformGradient->GetShading()) return false;
  if (applyTransform) m_platform->ConcatCTM(platformGradient->GetCGAffineTransform());
  m_platform->DrawShading(*platformGradient->GetShading());
  return true;
}

namespace {
// The reverse of AffineFromMatrix. The two ones on the diagonal fill the places a flat transform
// does not have, without which the matrix could not be inverted.
RxTransformationMatrix MatrixFromCTM(const AffineTransform& ctm) {
  RxTransformationMatrix m;
  for (auto& row : m.m)
    for (double& v : row) v = 0;
  m.m[0][0] = ctm.a;
  m.m[0][1] = ctm.b;
  m.m[1][0] = ctm.c;
  m.m[1][1] = ctm.d;
  m.m[3][0] = ctm.tx;
  m.m[3][1] = ctm.ty;
  m.m[2][2] = 1;
  m.m[3][3] = 1;
  return m;
}

// Null when there is no pattern, no hook, or the hook supplies nothing; the callers then leave the
// platform's paint as it is.
RefPtr<platform::Pattern> PlatformPattern(RxPattern* pattern, const AffineTransform& ctm) {
  if (!pattern) return nullptr;
  std::function<RefPtr<platform::Pattern>(RxPattern*, const RxTransformationMatrix&)> get;
  {
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    get = PatternHooks().getPattern;
  }
  if (!get) return nullptr;
  return get(pattern, MatrixFromCTM(ctm));
}
}  // namespace

void RxRenderContextCG::ApplyFillPattern() {
  if (RefPtr<platform::Pattern> p = PlatformPattern(m_currentState->fillPattern.get(), m_platform->GetCTM()))
    m_platform->SetFillPattern(p, 1.0);
}

void RxRenderContextCG::ApplyStrokePattern() {
  if (RefPtr<platform::Pattern> p = PlatformPattern(m_currentState->strokePattern.get(), m_platform->GetCTM()))
    m_platform->SetStrokePattern(p, 1.0);
}

// Fills the platform's current path by the recorded rule. With a shadow set, a path box of 400 by
// 300 units, 120000 in area, is filled without it, while one of 300 by 300, 90000, keeps it. The
// shadow is taken off inside a save of its own, so that later shapes cast theirs again.
void RxRenderContextCG::FillPath() {
  bool dropShadow = false;
  if (m_platform->GetShadow()) {
    Rect box = m_platform->GetPathBoundingBox();
    dropShadow = !box.IsNull() && box.width * box.height > kShadowPathAreaLimit;
  }
  if (dropShadow) {
    m_platform->SaveGState();
    m_platform->SetShadowWithColor({}, 0, std::nullopt);
  }
  bool evenOdd = m_currentState->fillRule == kWindRuleEvenOdd;
  if (m_currentState->fillGradient) {
    SmartPointer<RxGradient> gradient = m_currentState->fillGradient;
    // The path built by the caller has to survive this save, as the clip below is made from it.
    // The restore then removes both that clip and the gradient's transform.
    SaveForDrawing();
    if (evenOdd)
      m_platform->EOClip();
    else
      m_platform->Clip();
    DrawGradient(gradient.get(), true);
    RestoreForDrawing();
  } else {
    ApplyFillPattern();
    if (evenOdd)
      m_platform->EOFillPath();
    else
      m_platform->FillPath();
  }
  if (dropShadow) m_platform->RestoreGState();
}

void RxRenderContextCG::StrokePath() {
  if (m_currentState->strokeGradient) {
    SmartPointer<RxGradient> gradient = m_currentState->strokeGradient;
    SaveForDrawing();
    // A shading can only fill a clip, so the stroke's outline, made with the line settings now in
    // force, is turned into the path and clipped to.
    m_platform->ReplacePathWithStrokedPath();
    m_platform->Clip();
    DrawGradient(gradient.get(), true);
    RestoreForDrawing();
  } else {
    ApplyStrokePattern();
    m_platform->StrokePath();
  }
}

void RxRenderContextCG::DrawPath() {
  const RenderState& s = *m_currentState;
  if (s.fillGradient || s.strokeGradient) {
    // Filling uses up the current path, so the stroke gets a copy taken beforehand.
    RefPtr<platform::Path> path = m_platform->CopyPath();
    FillPath();
    m_platform->BeginPath();
    m_platform->AddPath(*path);
    StrokePath();
    return;
  }
  ApplyFillPattern();
  ApplyStrokePattern();
  // A colour with no alpha is left out unless a pattern stands in for it. When neither part would
  // show, the final BeginPath still discards the path, so that it does not run on into the next
  // shape.
  bool fill = s.fillPattern || s.fillColor.Alpha() != 0;
  bool stroke = s.strokePattern || (s.strokeStyle != kNoStroke && s.strokeColor.Alpha() != 0);
  bool evenOdd = s.fillRule == kWindRuleEvenOdd;
  using platform::PathDrawingMode;
  if (fill && stroke)
    m_platform->DrawPath(evenOdd ? PathDrawingMode::kEOFillStroke : PathDrawingMode::kFillStroke);
  else if (fill)
    m_platform->DrawPath(evenOdd ? PathDrawingMode::kEOFill : PathDrawingMode::kFill);
  else if (stroke)
    m_platform->DrawPath(PathDrawingMode::kStroke);
  else
    m_platform->BeginPath();
}

// Shapes.

void RxRenderContextCG::GCFillRect(const RxFloatRect& rect) {
  Rect r = NodeRect(rect);
  if (m_currentState->fillGradient) {
    // Every gradient on the device is a platform shading. The platform
    // context paints it in one step: the clip to the rectangle goes inside
    // the save that painting needs, or is left out when the clip in force
    // already lies within the rectangle.
    auto* gradient = static_cast<RxGradientCG*>(m_currentState->fillGradient.get());
    if (gradient->GetShading()) {
      m_platform->DrawShadingInRect(*gradient->GetShading(), r, gradient->GetCGAffineTransform());
    }
    return;
  }
  ApplyFillPattern();
  m_platform->FillRect(r);
}

void RxRenderContextCG::GCFillRect(const RxFloatRect& rect, const RxColor& color, RxColorSpace space) {
  bool differs = FillColorDiffers(color, space);
  if (differs) CGSetFillColor(*m_platform, color);
  m_platform->FillRect(NodeRect(rect));
  // The recorded state was not touched, so it still holds the colour to go back to.
  if (differs) CGSetFillColor(*m_platform, m_currentState->fillColor);
}

void RxRenderContextCG::GCFillRoundedRect(const RxIntRect& rect, const RxIntSize& topLeft, const RxIntSize& topRight,
                                          const RxIntSize& bottomLeft, const RxIntSize& bottomRight,
                                          const RxColor& color, RxColorSpace space) {
  const Rect r = NodeRect(rect);
  // Only the platform path: a path object's deletion would travel through
  // the session's socket thread.
  if (m_shapePath)
    m_shapePath->Clear();
  else
    m_shapePath = platform::MutablePath::Create();
  platform::MutablePath& path = *m_shapePath;
  RxPathCG::AddRoundedRectangle(path, ToRxFloatRect(r), ToRxFloatSize(topLeft), ToRxFloatSize(topRight),
                                ToRxFloatSize(bottomLeft), ToRxFloatSize(bottomRight));
  const bool differs = FillColorDiffers(color, space);
  if (differs) CGSetFillColor(*m_platform, color);
  // r already includes the node's offset, so the path needs no further placement.
  FillPlatformPath(path, nullptr);
  if (differs) CGSetFillColor(*m_platform, m_currentState->fillColor);
}

void RxRenderContextCG::GCFillPath(const RxFloatPoint& origin, RxPath* path) {
  if (!path) {
    // A null path fills an empty current path, so that nothing left from an earlier shape is
    // painted.
    m_platform->BeginPath();
    FillPath();
    return;
  }
  const platform::Path& placed = static_cast<RxPathCG*>(path)->GetCGPath();
  if (origin.x == 0 && origin.y == 0) {
    FillPlatformPath(placed, nullptr);
  } else {
    const AffineTransform placement = AffineTransform::MakeTranslation(origin.x, origin.y);
    FillPlatformPath(placed, &placement);
  }
}

void RxRenderContextCG::GCStrokePath(const RxFloatPoint& origin, RxPath* path) {
  if (!path || m_currentState->strokeGradient) {
    m_platform->BeginPath();
    AddPathAt(path, origin);
    StrokePath();
    return;
  }
  // The common case: the trace's path goes to Cairo placed, without a copy
  // into the current path.
  ApplyStrokePattern();
  const platform::Path& placed = static_cast<RxPathCG*>(path)->GetCGPath();
  if (origin.x == 0 && origin.y == 0) {
    m_platform->PaintPath(platform::PathDrawingMode::kStroke, placed, nullptr);
  } else {
    const AffineTransform placement = AffineTransform::MakeTranslation(origin.x, origin.y);
    m_platform->PaintPath(platform::PathDrawingMode::kStroke, placed, &placement);
  }
}

void RxRenderContextCG::GCStrokeRect(const RxFloatRect& rect, float lineWidth) {
  Rect r = NodeRect(rect);
  if (m_currentState->strokeGradient) {
    SmartPointer<RxGradient> gradient = m_currentState->strokeGradient;
    SaveForDrawing();
    // SaveForDrawing has made m_currentState a new entry, so this width and the platform's both
    // vanish with the restore, and lineWidth stays confined to this call.
    m_currentState->strokeThickness = lineWidth;
    m_platform->SetLineWidth(lineWidth);
    m_platform->BeginPath();
    m_platform->AddRect(r);
    m_platform->ReplacePathWithStrokedPath();
    m_platform->Clip();
    // The gradient's own transform is not applied here, unlike in FillPath and StrokePath.
    DrawGradient(gradient.get(), false);
    RestoreForDrawing();
    return;
  }
  ApplyStrokePattern();
  m_platform->StrokeRectWithWidth(r, lineWidth);
}

void RxRenderContextCG::GCDrawRect(const RxIntRect& rect) {
  Rect r = NodeRect(rect);
  m_platform->FillRect(r);
  const RenderState& s = *m_currentState;
  if (s.strokeStyle == kNoStroke) return;
  bool differs = s.strokeColor.color != s.fillColor.color || s.strokeColor.valid != s.fillColor.valid;
  if (differs) CGSetFillColor(*m_platform, s.strokeColor);
  // The border is one unit wide whatever the stroke thickness. The side bands start and end one
  // unit in, so that no corner is painted twice, which a translucent colour would show: a 10 by 6
  // rectangle gets bands of 10 by 1 at the top and bottom and 1 by 4 at the sides.
  Rect bands[4] = {Rect(r.x, r.y, r.width, 1), Rect(r.x, r.y + r.height - 1, r.width, 1),
                   Rect(r.x, r.y + 1, 1, r.height - 2), Rect(r.x + r.width - 1, r.y + 1, 1, r.height - 2)};
  m_platform->FillRects(bands, 4);
  if (differs) CGSetFillColor(*m_platform, s.fillColor);
}

void RxRenderContextCG::GCDrawEllipse(const RxIntRect& rect) {
  m_platform->BeginPath();
  m_platform->AddEllipseInRect(NodeRect(rect));
  m_platform->ClosePath();
  // Goes straight to the platform, so the recorded gradient, pattern and fill rule play no part,
  // unlike in GCFillEllipse.
  m_platform->FillPath();
}

void RxRenderContextCG::GCFillEllipse(const RxFloatRect& rect) {
  m_platform->BeginPath();
  m_platform->AddEllipseInRect(NodeRect(rect));
  FillPath();
}

void RxRenderContextCG::GCStrokeEllipse(const RxFloatRect& rect) { m_platform->StrokeEllipseInRect(NodeRect(rect)); }

void RxRenderContextCG::GCDrawConvexPolygon(const std::vector<RxFloatPoint>& points, bool antialias) {
  if (points.size() < 2) return;
  bool changed = antialias != m_currentState->shouldAntialias;
  if (changed) m_platform->SetShouldAntialias(antialias);
  m_platform->BeginPath();
  m_platform->MoveToPoint(NodePoint(points[0]));
  for (size_t i = 1; i < points.size(); ++i) m_platform->AddLineToPoint(NodePoint(points[i]));
  m_platform->ClosePath();
  DrawPath();
  // The flag holds for this polygon alone; the recorded state was not changed and supplies the
  // value to return to.
  if (changed) m_platform->SetShouldAntialias(m_currentState->shouldAntialias);
}

void RxRenderContextCG::SetLineDashPattern(double phase, double length) {
  double lengths[2] = {length, length};
  m_platform->SetLineDash(phase, lengths, 2);
}

void RxRenderContextCG::GCDrawLine(const RxIntPoint& from, const RxIntPoint& to) {
  const RenderState& s = *m_currentState;
  if (s.strokeStyle == kNoStroke) return;
  float w = s.strokeThickness;
  // Saturating conversion: a thickness beyond the int range is no pattern width.
  int64_t iw = std::isfinite(w) && std::fabs(w) < 2e9f ? static_cast<int64_t>(w) : 0;
  float p1x = from.x + static_cast<float>(m_currentNode->x), p1y = from.y + static_cast<float>(m_currentNode->y);
  float p2x = to.x + static_cast<float>(m_currentNode->x), p2y = to.y + static_cast<float>(m_currentNode->y);
  bool vertical = p1x == p2x;
  bool patterned = s.strokeStyle == kDottedStroke || s.strokeStyle == kDashedStroke;
  // Dotted and dashed lines get a solid square of the line's width at each end, painted
  // separately, so the patterned part begins and stops one width further in.
  if (patterned) {
    if (vertical) {
      p1y += w;
      p2y -= w;
    } else {
      p1x += w;
      p2x -= w;
    }
  }
  // A line of odd width is centred on the middle of a pixel so that it covers whole ones: width 1
  // at y 10 moves to 10.5 and fills 10 to 11. An even width needs no shift.
  if (iw % 2 != 0) {
    if (vertical) {
      p1x += 0.5f;
      p2x += 0.5f;
    } else {
      p1y += 0.5f;
      p2y += 0.5f;
    }
  }
  int64_t pw = s.strokeStyle == kDashedStroke ? 3 * iw : s.strokeStyle == kDottedStroke ? iw : 0;
  bool antialias = s.shouldAntialias;
  if (antialias) m_platform->SetShouldAntialias(false);
  if (pw != 0) {
    // Copied first, because SaveForDrawing pushes onto m_states, after which s may no longer refer
    // to a valid entry.
    RxColor strokeColor = s.strokeColor;
    SaveForDrawing();
    CGSetFillColor(*m_platform, strokeColor);
    Rect ends[2];
    if (vertical) {
      ends[0] = Rect(p1x - w / 2, p1y - w, w, w);
      ends[1] = Rect(p2x - w / 2, p2y, w, w);
    } else {
      ends[0] = Rect(p1x - w, p1y - w / 2, w, w);
      ends[1] = Rect(p2x, p2y - w / 2, w, w);
    }
    m_platform->FillRects(ends, 2);
    // The length left between the end squares. A dotted horizontal line from 0 to 20 with width 2
    // has squares at 0 and 18 and a distance of 16; with pw 2 that makes eight pieces, so
    // DashPhase returns 1.
    int64_t along = vertical ? static_cast<int64_t>(to.y) - from.y : static_cast<int64_t>(to.x) - from.x;
    int64_t distance = along - 2 * iw;
    SetLineDashPattern(static_cast<double>(DashPhase<int64_t>(distance, pw)), static_cast<double>(pw));
  }
  m_platform->BeginPath();
  m_platform->MoveToPoint({p1x, p1y});
  m_platform->AddLineToPoint({p2x, p2y});
  m_platform->StrokePath();
  if (pw != 0) RestoreForDrawing();
  // The save above was made with antialiasing already off, so the restore does not bring it back.
  if (antialias) m_platform->SetShouldAntialias(true);
}

// Not supported by this context: draw nothing.
void RxRenderContextCG::GCDrawFocusRing(const std::vector<RxIntRect>&, int, int, const RxColor&) {}

void RxRenderContextCG::GCDrawLineForTextChecking(const RxFloatPoint&, float, int) {}

void RxRenderContextCG::GCDrawLineForText(const RxFloatPoint& point, float width, bool printing) {
  // Also turns away a width that is NaN.
  if (!(width > 0)) return;
  const RenderState& s = *m_currentState;
  Point p = NodePoint(point);
  double x = p.x, y = p.y, w = width;
  double t = std::max(s.strokeThickness, 0.5f);
  bool antialiasOff = false;
  if (!printing) {
    Rect rounded = CGRoundRectToDevicePixels(Rect(x, y, w, std::max(t, 1.0)),
                                             m_platform->GetUserSpaceToDeviceSpaceTransform());
    // The snapped rectangle is used only while it is less than twice as thick as asked. A
    // thickness of 1 that stays 1 passes; 0.5 is measured with a height of 1, and if that rounds
    // to 1 the line keeps its own place and thickness.
    if (rounded.height < 2 * t) {
      x = rounded.x;
      y = rounded.y;
      w = rounded.width;
      t = rounded.height;
      if (s.shouldAntialias) {
        m_platform->SetShouldAntialias(false);
        antialiasOff = true;
      }
    }
  }
  bool differs = s.strokeColor.color != s.fillColor.color || s.strokeColor.valid != s.fillColor.valid;
  if (differs) CGSetFillColor(*m_platform, s.strokeColor);
  m_platform->FillRect(Rect(x, y, w, t));
  if (differs) CGSetFillColor(*m_platform, s.fillColor);
  if (antialiasOff) m_platform->SetShouldAntialias(true);
}

void RxRenderContextCG::GCStrokeArc(const RxIntRect& rect, int startAngle, int angleSpan) {
  const RenderState& s = *m_currentState;
  if (s.strokeStyle == kNoStroke || !(s.strokeThickness > 0)) return;
  // A flat ellipse has no arc to stroke (and its scale would not invert).
  if (rect.width <= 0 || rect.height <= 0) return;
  float t = s.strokeThickness;
  RxStrokeStyle style = s.strokeStyle;
  SaveForDrawing();
  m_platform->BeginPath();
  m_platform->SetShouldAntialias(false);
  // Summed in 64 bits, as the two 32-bit coordinates together may not fit in one.
  int64_t x = static_cast<int64_t>(rect.x) + m_currentNode->x;
  int64_t y = static_cast<int64_t>(rect.y) + m_currentNode->y;
  float w = static_cast<float>(rect.width), h = static_cast<float>(rect.height);
  float hr = w / 2, vr = h / 2;
  bool scaled = w != h;
  // An ellipse is drawn as a circle of radius w / 2 under a vertical scale, with the centre's y
  // divided by that scale beforehand. For 100 by 50 the scale is 0.5, and a centre at 25 is given
  // as 50 and lands on 25. The scale is taken off again before the stroke, or the line would be
  // thinner in one direction.
  if (scaled) GCScale(RxFloatSize(1, h / w));
  float startRadians = -startAngle * kPi / 180;
  float endRadians = -(startAngle + angleSpan) * kPi / 180;
  m_platform->AddArc({static_cast<float>(x) + hr, (w / h) * (static_cast<float>(y) + vr)}, hr, startRadians, endRadians,
                     true);
  if (scaled) GCScale(RxFloatSize(1, w / h));
  // Pieces are measured from half the thickness, cut to a whole number: a thickness of 5 gives 2,
  // so dots are 2 long and dashes 6. Below 2 the result is 0 and the arc is solid.
  double halfT = std::isfinite(t) ? std::trunc(t / 2) : 0;
  double pw = style == kDashedStroke ? 3 * halfT : style == kDottedStroke ? halfT : 0;
  if (pw != 0) {
    // An ellipse is treated as a circle whose radius is the root mean square of its two half axes;
    // 3 and 4 give about 3.54. The distance used for centring the dashes is the length of a
    // quarter turn.
    double r = hr == vr ? hr : std::sqrt((hr * hr + vr * vr) / 2);
    double distance = std::trunc(kPi * r / 2);
    SetLineDashPattern(DashPhase<double>(distance, pw), pw);
  }
  m_platform->StrokePath();
  RestoreForDrawing();
}

// Text.

void RxRenderContextCG::GCDrawTextGlyphs(RxFont* font, const RxFloatPoint& origin, int count,
                                         const uint16_t* glyphs, const float* advances,
                                         const RxFloatPoint* offsets) {
  // A run without a font is skipped with a message and the replay goes on with the next command.
  if (!font) {
    DebugStringPrintf("RxRenderContextCG::GCDrawTextGlyphs() font is NULL. Ignore.");
    return;
  }
  RxTextDrawing::GlyphRun run;
  run.font = font;
  run.pen = NodePoint(origin);
  run.count = count;
  run.glyphs = glyphs;
  run.advances = advances;
  run.offsets = offsets;
  run.textDrawingMode = m_currentState->textDrawingMode.value;
  run.fillColor = m_currentState->fillColor.color;
  RxTextDrawing::DrawGlyphs(*m_platform, *this, run);
}

void RxRenderContextCG::GCDrawTextGlyphs(RxFont* font, const RxFloatPoint& origin, int count, const char* text,
                                         const float* advances, const RxFloatPoint* offsets) {
  if (!font) {
    DebugStringPrintf("RxRenderContextCG::GCDrawTextGlyphs() font is NULL. Ignore.");
    return;
  }
  RxTextDrawing::DrawFallbackText(*m_platform, font, NodePoint(origin), count, text, advances, offsets,
                                  m_currentState->textDrawingMode.value);
}

// Images.

// Remote images draw themselves (or a placeholder and a record) at the
// node-relative destination.
void RxRenderContextCG::GCDrawImageBitmap(RxImage* image, const RxFloatRect& destination, const RxFloatRect& source,
                                          RxColorSpace colorSpace, RxCompositeOperator op) {
  // The cast gives null for a null image as well as for one of another class, so both are passed
  // over. GCDrawImagePattern and GCDrawEmbeddedObject rely on the same.
  auto* cg = dynamic_cast<RxImageCG*>(image);
  if (!cg || !m_platform) return;
  const Rect r = NodeRect(destination);
  cg->DrawImage(this, *m_platform, ToRxFloatRect(r), source, colorSpace, op, m_imageDrawingFlag);
}

void RxRenderContextCG::GCDrawImagePattern(RxImage* image, const RxFloatRect& destination, const RxFloatRect& tile,
                                           const RxTransformationMatrix& patternTransform, const RxFloatPoint& phase,
                                           RxColorSpace, RxCompositeOperator) {
  auto* cg = dynamic_cast<RxImageCG*>(image);
  if (!cg || !m_platform) return;
  const Rect r = NodeRect(destination);
  const Point p = NodePoint(phase);
  cg->DrawPattern(this, *m_platform, ToRxFloatRect(r), tile, patternTransform, ToRxFloatPoint(p));
}

// The object's current frame scaled into the node-relative rectangle; the
// rectangle is recorded so that the next frame redraws it.
void RxRenderContextCG::GCDrawEmbeddedObject(RxEmbeddedObject* object, const RxFloatRect& rect) {
  auto* cg = dynamic_cast<RxEmbeddedObjectCG*>(object);
  if (!cg) return;
  const Rect r = NodeRect(rect);
  const RxFloatRect placed = ToRxFloatRect(r);
  cg->Draw(this, placed);
  // placed is still in user space; AddDynamicRenderInfo applies the transform, which therefore has
  // to be the one the object was drawn under.
  AddDynamicRenderInfo(static_cast<RxDynamicResource*>(cg), placed);
}

// Not supported by this context: draws nothing.
void RxRenderContextCG::GCDrawPepperObject(RxPepperObject*, const RxFloatRect&) {}

// Form controls and scroll bars in this device's own look, at the
// node-relative rectangle.
void RxRenderContextCG::GCDrawPlatformControl(RxPlatformControlType type, int flags, const RxIntRect& rect) {
  if (!m_platform) return;
  // The painter takes whole coordinates, so the node's offset is added here in integers and not
  // through NodeRect, whose result is in floating point.
  const RxIntRect placed(rect.x + m_currentNode->x, rect.y + m_currentNode->y, rect.width, rect.height);
  RxPlatformControlPainter::Paint(*m_platform, type, flags, placed);
}

}  // namespace quorvex
