#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "base/SmartObjectBase.h"
#include "base/SmartPointer.h"
#include "remote/RxRenderCommandArena.h"

namespace quorvex {

// One drawing operation or state change of a render trace.
//
// Threads: built on the "RxContext" runner, then only read, by any thread.
// Ownership: reference counted; shared by traces, patches and the cache of
// field-less commands; dies with the last reference. Made in the memory of
// the trace or patch being parsed (RxRenderCommandArena) when there is one.
class RxRenderCommand : public SmartObjectBase {
 public:
  // One byte on the wire. 0, 1 and 75 to 255 are unassigned.
  enum RxRenderCommandType : uint32_t {
    kGCEnterRenderNode = 2,
    kGCLeaveRenderNode = 3,
    kGCSave = 4,
    kGCRestore = 5,
    kGCBeginTransparencyLayer = 6,
    kGCEndTransparencyLayer = 7,
    kGCAddInnerRoundedRectClip = 8,
    kGCClearShadow = 9,
    kGCClearRect = 10,
    kGCClipWithRect = 11,
    kGCClipWithPath = 12,
    kGCCanvasClip = 13,
    kGCClipOutWithRect = 14,
    kGCClipOutWithPath = 15,
    kGCClipPath = 16,
    kGCClipToImageBuffer = 17,
    kGCDrawConvexPolygon = 18,
    kGCDrawEllipse = 19,
    kGCDrawFocusRing = 20,
    kGCDrawLine = 21,
    kGCDrawLineForTextChecking = 22,
    kGCDrawLineForText = 23,
    kGCDrawRect = 24,
    kGCFillPath = 25,
    kGCFillRect = 26,
    kGCFillRectWithColor = 27,
    kGCFillRoundedRect = 28,
    kGCSetAlpha = 29,
    kGCSetCompositeOperation = 30,
    kGCSetImageInterpolationQuality = 31,
    kGCSetLineCap = 32,
    kGCSetLineDash = 33,
    kGCSetLineJoin = 34,
    kGCSetMiterLimit = 35,
    kGCSetFillColor = 36,
    kGCSetFillGradient = 37,
    kGCSetFillPattern = 38,
    kGCSetFillRule = 39,
    kGCSetShadow = 40,
    kGCSetStrokeColor = 41,
    kGCSetStrokeStyle = 42,
    kGCSetStrokeThickness = 43,
    kGCSetStrokeGradient = 44,
    kGCSetStrokePattern = 45,
    kGCSetTextDrawingMode = 46,
    kGCSetShouldAntialias = 47,
    kGCStrokeArc = 48,
    kGCStrokePath = 49,
    kGCStrokeRect = 50,
    kGCConcatCTM = 51,
    kGCSetCTM = 52,
    kGCScale = 53,
    kGCTranslate = 54,
    kGCRotate = 55,
    kGCDrawImageBitmap = 56,
    kGCDrawImagePattern = 57,
    // Glyphs with advances, and offsets when the body has room for them.
    kGCDrawTextGlyphs = 58,
    kGCDrawPlatformControl = 59,
    kGCDrawEmbeddedObject = 60,
    kGCEnterScrollNode = 61,
    kGCLeaveScrollNode = 62,
    kGCEnterScrollPart = 63,
    kGCLeaveScrollPart = 64,
    kGCClearObjectBackground = 65,
    kGCDrawPepperObject = 66,
    kGCDebug = 67,
    kGCFillEllipse = 68,
    kGCStrokeEllipse = 69,
    kGCEnterRenderLayerNode = 70,
    kGCLeaveRenderLayerNode = 71,
    kGCBeginFilterEffect = 72,
    kGCEndFilterEffect = 73,
    // Text drawn with a platform font, with advances and optional offsets.
    kGCDrawTextGlyphsFallback = 74,
  };

  explicit RxRenderCommand(RxRenderCommandType type = RxRenderCommandType(0)) : m_type(type) {}

  static void* operator new(size_t size) { return RxRenderCommandArena::Allocate(size); }
  static void operator delete(void* block) noexcept { RxRenderCommandArena::Free(block); }

  RxRenderCommandType GetType() const { return m_type; }
  // An empty text for every command.
  virtual const std::string& GetDebugInfo() const;
  virtual uint32_t GetSize() const { return 0; }

 protected:
  ~RxRenderCommand() override = default;

  RxRenderCommandType m_type;
};

// Commands in trace order, their list nodes carved beside them.
using RxRenderCommandList =
    std::list<SmartPointer<RxRenderCommand>, RxRenderCommandArenaAllocator<SmartPointer<RxRenderCommand>>>;

}  // namespace quorvex
