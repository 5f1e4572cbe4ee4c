/*
 * Connects engine frames and their graphics contexts to the views that display them, converting
 * engine geometry to kit geometry on the way. The factory asks a weakly held delegate for a bridge
 * per new frame, and each bridge then holds its view strongly. Frame events share one macro that
 * checks the thread and drops the event without a view, while the drawing calls only test for the
 * view. Both bridges live on the heap and delete themselves at the end of their last event, so no
 * smart pointer may own them and nobody may use them afterwards.
 */
#include "clientlib/ZRBrowserFrameBridge.h"

#include "base/thread/ThreadCheck.h"
#include "clientlib/ZRBridgeConversions.h"
#include "remote/context/RxGeometry.h"

namespace quorvex {

// The locked pointer keeps the delegate alive for the whole call. If it has already gone, the
// engine gets null and the frame has no bridge.
BrowserFrameDelegate* BrowserFrameBridgeFactory::CreateBrowserFrameDelegate(BrowserPage* page, BrowserFrame* parent) {
  QV_ASSERT_MAIN_THREAD();
  auto delegate = m_delegate.lock();
  return delegate ? delegate->CreateBrowserFrameBridgeForPage(page, parent) : nullptr;
}

// Returns a raw pointer that the caller must hand to an engine frame: will-delete is what frees
// the bridge, and with it the reference to the view.
ZRBrowserFrameBridge* ZRBrowserFrameBridge::Create(std::shared_ptr<ZRBrowserFrameBridgeDelegate> delegate) {
  return new ZRBrowserFrameBridge(std::move(delegate));
}

// Private, so code outside the class cannot delete a bridge by its own type.
ZRBrowserFrameBridge::~ZRBrowserFrameBridge() = default;

// Each frame event: on the main thread, and only with a view.
#define ZR_FRAME_SEND(call)           \
  do {                                \
    QV_ASSERT_MAIN_THREAD();          \
    if (m_delegate) m_delegate->call; \
  } while (0)

void ZRBrowserFrameBridge::OnBrowserFrameDidCreate(BrowserFrame* frame) {
  ZR_FRAME_SEND(OnBrowserFrameDidCreate(frame));
}

// m_delegate keeps the view alive while it handles this event, even if its other owners let go
// meanwhile. The delete may then release the last reference to the view, so nothing may follow it.
void ZRBrowserFrameBridge::OnBrowserFrameWillDelete(BrowserFrame* frame) {
  ZR_FRAME_SEND(OnBrowserFrameWillDelete(frame));
  // The frame never calls its delegate again; the view goes with the bridge.
  delete this;
}

void ZRBrowserFrameBridge::OnBrowserFrameNeedFlushContent(BrowserFrame* frame) {
  ZR_FRAME_SEND(OnBrowserFrameNeedFlushContent(frame));
}

void ZRBrowserFrameBridge::OnBrowserFrameDidSetContentSize(BrowserFrame* frame, const RxIntSize& size) {
  // The conversion is part of the macro's argument and is evaluated only when there is a view.
  ZR_FRAME_SEND(OnBrowserFrameDidSetContentSize(frame, ZRPlatformSize(size)));
}

void ZRBrowserFrameBridge::OnBrowserFrameDidSetFrameRect(BrowserFrame* frame, const RxIntRect& rect) {
  ZR_FRAME_SEND(OnBrowserFrameDidSetFrameRect(frame, ZRPlatformRect(rect)));
}

void ZRBrowserFrameBridge::OnBrowserFrameDidSetZIndex(BrowserFrame* frame, int zIndex) {
  ZR_FRAME_SEND(OnBrowserFrameDidSetZIndex(frame, zIndex));
}

void ZRBrowserFrameBridge::OnBrowserFrameDidSetClipRect(BrowserFrame* frame, const RxFloatRect& rect) {
  // This rectangle is already floating point, hence ToPlatform instead of the ZRPlatformRect used
  // for integer ones.
  ZR_FRAME_SEND(OnBrowserFrameDidSetClipRect(frame, ToPlatform(rect)));
}

void ZRBrowserFrameBridge::OnBrowserFrameDidSetScroll(BrowserFrame* frame, const RxIntPoint& origin) {
  ZR_FRAME_SEND(OnBrowserFrameDidSetScroll(frame, ZRPlatformPoint(origin)));
}

void ZRBrowserFrameBridge::OnBrowserFrameDidSetServerViewportRect(BrowserFrame* frame, const RxIntRect& rect) {
  ZR_FRAME_SEND(OnBrowserFrameDidSetServerViewport(frame, ZRPlatformRect(rect)));
}

void ZRBrowserFrameBridge::OnBrowserFrameDidSetHidden(BrowserFrame* frame, bool hidden) {
  ZR_FRAME_SEND(OnBrowserFrameDidSetHidden(frame, hidden));
}

void ZRBrowserFrameBridge::OnBrowserFrameDidSetTransparent(BrowserFrame* frame, bool transparent) {
  ZR_FRAME_SEND(OnBrowserFrameDidSetTransparent(frame, transparent));
}

void ZRBrowserFrameBridge::OnBrowserFrameDidShowCaret(BrowserFrame* frame, const RxIntRect& rect) {
  ZR_FRAME_SEND(OnBrowserFrameDidShowCaret(frame, ZRPlatformRect(rect)));
}

void ZRBrowserFrameBridge::OnBrowserFrameDidHideCaret(BrowserFrame* frame) {
  ZR_FRAME_SEND(OnBrowserFrameDidHideCaret(frame));
}

void ZRBrowserFrameBridge::OnBrowserFrameDidSetScrollbarMode(BrowserFrame* frame, RepFrame::ScrollbarMode horizontal,
                                                             RepFrame::ScrollbarMode vertical) {
  // Carries both modes, horizontal first, although the view's message has only an H in its name.
  // The numbers are the engine's enum values, so renumbering that enum changes what the view
  // receives.
  ZR_FRAME_SEND(
      OnBrowserFrameDidSetHScrollbarMode(frame, static_cast<int32_t>(horizontal), static_cast<int32_t>(vertical)));
}

void ZRBrowserFrameBridge::OnBrowserFrameDidReportFindInPageMatchCount(BrowserFrame* frame, unsigned int count) {
  ZR_FRAME_SEND(OnBrowserFrameDidReportFindInPageMatchCount(frame, count));
}

void ZRBrowserFrameBridge::OnBrowserFrameDidReportFindInPageSelection(BrowserFrame* frame, unsigned int number,
                                                                      const RxIntRect& rect) {
  // The match number is passed on unchanged as the view's index; no shift between counting from
  // one and from zero happens here.
  ZR_FRAME_SEND(OnBrowserFrameDidReportFindInPage(frame, number, ZRPlatformRect(rect)));
}

void ZRBrowserFrameBridge::OnBrowserFrameDidSaveFormData(BrowserFrame* frame, const std::vector<std::string>& values) {
  ZR_FRAME_SEND(OnBrowserFrameDidSaveFormData(frame, ZRPlatformStrings(values)));
}

void ZRBrowserFrameBridge::OnBrowserFrameDidSetParentFrame(BrowserFrame* frame, BrowserFrame* parent) {
  ZR_FRAME_SEND(OnBrowserFrameDidSetParentFrame(frame, parent));
}

void ZRBrowserFrameBridge::OnBrowserFrameDidSetTransform(BrowserFrame* frame, const RxTransformationMatrix& matrix) {
  // The view receives only an affine transform; anything else in the matrix is lost to it.
  ZR_FRAME_SEND(OnBrowserFrameDidSetTransform(frame, RxAffineTransformOf(matrix)));
}

#undef ZR_FRAME_SEND

// The drawing calls come on the printing thread: no thread check.
SmartPointer<RxRenderContextCG> ZRBrowserFrameBridge::CreateRenderContext(platform::GraphicsContext* context) {
  // m_delegate is const and set at construction, so the printing thread reads it without a lock.
  // Printing has to be over before the frame's will-delete, which destroys this bridge on the main
  // thread.
  return m_delegate ? m_delegate->CreateRenderContext(context) : nullptr;
}

void ZRBrowserFrameBridge::RenderElement(platform::GraphicsContext& context, uint32_t elementId) {
  // The arguments change places: the replay passes the context first, the view takes the element
  // first.
  if (m_delegate) m_delegate->RenderElement(elementId, context);
}

platform::RefPtr<platform::FontFace> ZRBrowserFrameBridge::GetNativeFont(RxFaceInfo* face) {
  // Without a view the answer is the same null that the view gives when it has no platform face.
  return m_delegate ? m_delegate->GetNativeFont(face) : nullptr;
}

// As with the frame bridge, the result must be attached to a graphics context, whose detachment is
// what frees it.
ZRRxGraphicsContextBridge* ZRRxGraphicsContextBridge::Create(
    std::shared_ptr<ZRRxGraphicsContextBridgeDelegate> delegate) {
  return new ZRRxGraphicsContextBridge(std::move(delegate));
}

ZRRxGraphicsContextBridge::~ZRRxGraphicsContextBridge() = default;

void ZRRxGraphicsContextBridge::OnGraphicsContextNeedUpdateInRect(RxGraphicsContextRemote* /*context*/,
                                                                  const RxIntRect& rect) {
  QV_ASSERT_MAIN_THREAD();
  // Only the rectangle goes on; the view is not told which context reported it.
  if (m_delegate) m_delegate->OnGraphicsContextNeedUpdateInRect(ZRPlatformRect(rect));
}

void ZRRxGraphicsContextBridge::OnGraphicsContextWillDetachClient(RxGraphicsContextRemote* /*context*/) {
  QV_ASSERT_MAIN_THREAD();
  // Passed on before the delete, while m_delegate still holds the view.
  if (m_delegate) m_delegate->OnGraphicsContextWillDetachClient();
  // The context never calls this client again; the view goes with the
  // bridge.
  delete this;
}

}  // namespace quorvex
