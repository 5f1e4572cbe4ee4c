/*
 * Declares the state, clipping, drawing and node-bracketing operations of a graphics context as
 * virtual methods with inert bodies. A derived class overrides what it supports; an operation it
 * leaves alone accepts its arguments and drops them. Queries answer with fixed neutral values such
 * as null, zero or the identity matrix. The defaults record nothing, so Enter/Leave, Begin/End and
 * Save/Restore pairs are neither counted nor checked at this level.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "remote/context/RxObject.h"
#include "remote/replay/RxRenderEnums.h"
#include "remote/context/RxValueTypes.h"

namespace quorvex {

// Forward declarations suffice because these types appear below only as pointers; an override that
// looks inside one needs its full header.
class RxEmbeddedObject;
class RxFont;
class RxGradient;
class RxImage;
class RxPath;
class RxPattern;
class RxPepperObject;
class RxRenderLayer;
class RxRenderNode;
class RxScrollNode;
class RxScrollNodeFrame;

// A remote graphics context (type 1002): the device-side mirror of one
// drawing surface of the rendering server. The recording interface below is
// what the server's painting code drives; nothing records through it on the
// device, where it matters only as a type (a command may name a graphics
// context as its image buffer), so every operation does nothing.
//
// Threads, ownership and death as RxObject.
class RxGraphicsContext : public RxObjectImpl<RxContextType::kGraphicsContext> {
 public:
  // Null unless overridden, so a caller has to test the result before using it.
  virtual void* HostLocalCanvas() const { return nullptr; }
  virtual void SetGraphicsContextStateOperator(void*) {}

  // Reports true although nothing is entered, in contrast to BeginFilterEffect, whose default
  // reports false.
  virtual bool EnterRenderNode(RxRenderNode*, int) { return true; }
  virtual void LeaveRenderNode() {}
  virtual void EnterRenderLayerNode(RxRenderLayer*) {}
  virtual void LeaveRenderLayerNode(RxRenderLayer*) {}
  virtual void BeginMovableCommands(unsigned) {}
  virtual void EndMovableCommands(unsigned) {}

  virtual void EnterScrollNode(RxScrollNode*) {}
  virtual void LeaveScrollNode() {}
  virtual void EnterScrollPart(RxScrollNodePart) {}
  virtual void LeaveScrollPart() {}
  virtual void EnterScrollNodeFrame(RxScrollNodeFrame*) {}
  virtual void LeaveScrollNodeFrame() {}
  virtual void ClearObjectBackground(unsigned, const RxFloatRect&) {}

  // No stack stands behind these defaults: after Save, Save, Restore, stateStackSize still answers
  // 0, not 1. A class that overrides Save needs matching overrides of Restore and stateStackSize
  // for the depth to be right.
  virtual void Save() {}
  virtual void Restore() {}
  virtual void BeginTransparencyLayer(float) {}
  virtual void EndTransparencyLayer() {}
  virtual void AddInnerRoundedRectClip(const RxIntRect&, int) {}
  virtual void ClearShadow() {}
  virtual void ClearRect(const RxFloatRect&) {}

  // Clip, ClipOut and FillRect are overloaded. Overriding one overload in a derived class hides
  // the others of that name for calls through the derived type, unless it overrides them too or
  // adds a using declaration.
  virtual void Clip(const RxFloatRect&, RxRegionOp) {}
  virtual void Clip(RxPath*) {}
  virtual void CanvasClip(RxPath*) {}
  virtual void ClipOut(const RxIntRect&) {}
  virtual void ClipOut(RxPath*) {}
  virtual void ClipPath(RxPath*, RxWindRule) {}
  virtual void ClipToImageBuffer(const RxFloatRect&, RxGraphicsContext*) {}

  virtual void DrawConvexPolygon(const std::vector<RxFloatPoint>&, bool) {}
  virtual void DrawEllipse(const RxIntRect&) {}
  virtual void FillEllipse(const RxFloatRect&) {}
  virtual void StrokeEllipse(const RxFloatRect&) {}
  virtual void DrawFocusRing(const std::vector<RxIntRect>&, int, int, const RxColor&) {}
  virtual void DrawLine(const RxIntPoint&, const RxIntPoint&) {}
  virtual void DrawLineForTextChecking(const RxFloatPoint&, float, int) {}
  virtual void DrawLineForText(const RxFloatPoint&, float, bool) {}
  virtual void DrawRect(const RxIntRect&) {}
  virtual void FillPath(RxPath*) {}
  virtual void FillRect(const RxFloatRect&) {}
  // Takes its colour with the call, whereas the form above carries none and leaves an override to
  // rely on fill state set earlier.
  virtual void FillRect(const RxFloatRect&, const RxColor&, RxColorSpace) {}
  virtual void FillRoundedRect(const RxIntRect&, const RxIntSize&, const RxIntSize&, const RxIntSize&,
                               const RxIntSize&, const RxColor&, RxColorSpace) {}

  virtual void SetAlpha(float) {}
  virtual void SetCompositeOperation(RxCompositeOperator) {}
  virtual void SetImageInterpolationQuality(RxInterpolationQuality) {}
  // The setter above stores nothing, so this answer stays the same value-initialised one after a
  // set; override the two together.
  virtual RxInterpolationQuality GetImageInterpolationQuality() { return RxInterpolationQuality{}; }
  virtual void SetLineCap(RxLineCap) {}
  virtual void SetLineDash(const std::vector<float>&, float) {}
  virtual void SetLineJoin(RxLineJoin) {}
  virtual void SetMiterLimit(float) {}
  virtual void SetFillColor(const RxColor&, RxColorSpace) {}
  virtual void SetFillGradient(RxGradient*) {}
  virtual void SetFillPattern(RxPattern*) {}
  virtual void SetFillRule(RxWindRule) {}
  virtual void SetShadow(const RxFloatSize&, float, const RxColor&, RxColorSpace, bool) {}
  virtual void SetStrokeColor(const RxColor&, RxColorSpace) {}
  virtual void SetStrokeStyle(RxStrokeStyle) {}
  virtual void SetStrokeThickness(float) {}
  virtual void SetStrokeGradient(RxGradient*) {}
  virtual void SetStrokePattern(RxPattern*) {}
  virtual void SetTextDrawingMode(RxTextDrawingMode) {}
  virtual void SetShouldAntialias(bool) {}

  virtual void StrokeArc(const RxIntRect&, int, int) {}
  virtual void StrokePath(RxPath*) {}
  virtual void StrokeRect(const RxFloatRect&, float) {}
  // None of these transform operations affects the default GetCTM: after Translate by (10, 0) it
  // still returns the identity. An override of GetCTM returns a reference, so the matrix has to
  // outlive the call, as a member does and a local does not.
  virtual void ConcatCTM(const RxTransformationMatrix&) {}
  virtual void SetCTM(const RxTransformationMatrix&) {}
  virtual void Scale(const RxFloatSize&) {}
  virtual void Translate(const RxFloatPoint&) {}
  virtual void Rotate(float) {}
  // One process-wide identity matrix, built on first use.
  virtual const RxTransformationMatrix& GetCTM() const;

  virtual void DrawImageBitmap(RxImage*, const RxFloatRect&, const RxFloatRect&, RxColorSpace,
                               RxCompositeOperator) {}
  virtual void DrawImagePattern(RxImage*, const RxFloatRect&, const RxFloatRect&, const RxTransformationMatrix&,
                                const RxFloatPoint&, RxColorSpace, RxCompositeOperator) {}
  // The glyph data comes through plain pointers, so an override that defers the drawing needs its
  // own copy of what they point to.
  virtual void DrawTextGlyphs(RxFont*, const RxFloatPoint&, int, const uint16_t*, const std::string&,
                              const float*, const RxFloatPoint*) {}
  virtual void Debug(const std::string&) {}
  // False says that no effect was opened, which fits an EndFilterEffect that has nothing to close.
  virtual bool BeginFilterEffect(const RxFloatRect&, const std::vector<RxFilterEffect>&) { return false; }
  virtual void EndFilterEffect() {}

  virtual void DrawEmbeddedObject(RxEmbeddedObject*, const RxIntRect&) {}
  virtual void DrawPepperObject(RxPepperObject*, const RxIntRect&) {}
  virtual void DrawPlatformPaint(const RxIntRect&, void*) {}
  virtual void DrawPlatformControl(RxPlatformControlType, int, const RxIntRect&) {}
  virtual int stateStackSize() { return 0; }
  virtual void DumpRenderTrace() const {}

 protected:
  using RxObjectImpl::RxObjectImpl;
  // Protected, so code outside the hierarchy can neither delete a context directly nor put one on
  // the stack; its lifetime stays with the reference count.
  ~RxGraphicsContext() override = default;
};

}  // namespace quorvex
