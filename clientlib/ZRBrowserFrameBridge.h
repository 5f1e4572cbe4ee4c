#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/memory/SmartPointer.h"
#include "client/public/BrowserFrame.h"
#include "platform/graphics/Font.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/GraphicsContext.h"
#include "remote/replay/RxGraphicsContextCG.h"
#include "remote/replay/RxGraphicsContextRemote.h"
#include "remote/replay/RxRenderContextCGPrinter.h"

namespace quorvex {

// What a frame view does with its engine frame's events and with the
// drawing callbacks of a printing replay: 19 frame messages in the engine's
// order, then the three drawing calls, every one required. The frame comes
// first; sizes, points and integer rectangles arrive as kit geometry through
// single precision, float rectangles unchanged, the transform as its affine
// part, lists in list order with texts as valid UTF-8 ("" for text that is
// not). Implemented by the frame view.
class ZRBrowserFrameBridgeDelegate {
 public:
  virtual void OnBrowserFrameDidCreate(BrowserFrame* frame) = 0;
  // The last message of the frame's bridge.
  virtual void OnBrowserFrameWillDelete(BrowserFrame* frame) = 0;
  virtual void OnBrowserFrameNeedFlushContent(BrowserFrame* frame) = 0;
  virtual void OnBrowserFrameDidSetContentSize(BrowserFrame* frame, const platform::Size& size) = 0;
  virtual void OnBrowserFrameDidSetFrameRect(BrowserFrame* frame, const platform::Rect& rect) = 0;
  virtual void OnBrowserFrameDidSetZIndex(BrowserFrame* frame, int32_t zIndex) = 0;
  virtual void OnBrowserFrameDidSetClipRect(BrowserFrame* frame, const platform::Rect& rect) = 0;
  virtual void OnBrowserFrameDidSetScroll(BrowserFrame* frame, const platform::Point& origin) = 0;
  virtual void OnBrowserFrameDidSetServerViewport(BrowserFrame* frame, const platform::Rect& rect) = 0;
  virtual void OnBrowserFrameDidSetHidden(BrowserFrame* frame, bool hidden) = 0;
  virtual void OnBrowserFrameDidSetTransparent(BrowserFrame* frame, bool transparent) = 0;
  virtual void OnBrowserFrameDidShowCaret(BrowserFrame* frame, const platform::Rect& rect) = 0;
  virtual void OnBrowserFrameDidHideCaret(BrowserFrame* frame) = 0;
  // The engine's scrollbar modes as integers.
  virtual void OnBrowserFrameDidSetHScrollbarMode(BrowserFrame* frame, int32_t horizontal, int32_t vertical) = 0;
  virtual void OnBrowserFrameDidReportFindInPageMatchCount(BrowserFrame* frame, uint32_t count) = 0;
  virtual void OnBrowserFrameDidReportFindInPage(BrowserFrame* frame, uint32_t index,
                                                 const platform::Rect& selection) = 0;
  virtual void OnBrowserFrameDidSaveFormData(BrowserFrame* frame, const std::vector<std::string>& values) = 0;
  virtual void OnBrowserFrameDidSetParentFrame(BrowserFrame* frame, BrowserFrame* parent) = 0;
  virtual void OnBrowserFrameDidSetTransform(BrowserFrame* frame, const platform::AffineTransform& transform) = 0;

  // The render context of one printing pass into context.
  virtual SmartPointer<RxRenderContextCG> CreateRenderContext(platform::GraphicsContext* context) = 0;
  // Draws the element into context (element first, as the view asks).
  virtual void RenderElement(uint32_t elementId, platform::GraphicsContext& context) = 0;
  // A platform face for the engine's face; null for none.
  virtual platform::RefPtr<platform::FontFace> GetNativeFont(RxFaceInfo* face) = 0;

 protected:
  ~ZRBrowserFrameBridgeDelegate() = default;
};

// Makes the bridge of each new engine frame. Implemented by the application
// object (main thread).
class ZRBrowserFrameBridgeFactoryDelegate {
 public:
  // The bridge for a new frame of page under parent (null for none); null
  // for no bridge.
  virtual class ZRBrowserFrameBridge* CreateBrowserFrameBridgeForPage(BrowserPage* page, BrowserFrame* parent) = 0;

 protected:
  ~ZRBrowserFrameBridgeFactoryDelegate() = default;
};

// The engine's frame-delegate factory in the client library: asks its
// delegate, held weakly, for the new frame's bridge; null without one.
// Threads: main thread (the engine asks there). Held by value by the
// application object.
class BrowserFrameBridgeFactory final : public BrowserFrameDelegateFactory {
 public:
  // Set once, after construction.
  void SetDelegate(std::weak_ptr<ZRBrowserFrameBridgeFactoryDelegate> delegate) { m_delegate = std::move(delegate); }
  BrowserFrameDelegate* CreateBrowserFrameDelegate(BrowserPage* page, BrowserFrame* parent) override;

 private:
  std::weak_ptr<ZRBrowserFrameBridgeFactoryDelegate> m_delegate;
};

// One engine frame's delegate in the client library, and the graphics
// delegate of the printing replay of its content: passes each event or
// call on to the frame view, synchronously, converting only what the view
// displays. Calls through any of its three bases reach the one view, held
// strongly so that it lives as long as the frame; a bridge made without a
// view drops every event and answers null render contexts and fonts.
// Threads: the calling thread, no lock and no switch: frame events on the
// main thread (checked), the drawing calls on the printing thread.
// Ownership: its own; made by the frame view through Create, handed to the
// engine frame as its delegate, and deleted by itself right after passing
// on the frame's will-delete, its last event.
class ZRBrowserFrameBridge final : public BrowserFrameDelegate,
                                   public RxGraphicsContextCGDelegate,
                                   public RxRenderContextCGPrinterDelegate {
 public:
  static ZRBrowserFrameBridge* Create(std::shared_ptr<ZRBrowserFrameBridgeDelegate> delegate);

  void OnBrowserFrameDidCreate(BrowserFrame* frame) override;
  void OnBrowserFrameWillDelete(BrowserFrame* frame) override;
  void OnBrowserFrameNeedFlushContent(BrowserFrame* frame) override;
  void OnBrowserFrameDidSetContentSize(BrowserFrame* frame, const RxIntSize& size) override;
  void OnBrowserFrameDidSetFrameRect(BrowserFrame* frame, const RxIntRect& rect) override;
  void OnBrowserFrameDidSetZIndex(BrowserFrame* frame, int zIndex) override;
  void OnBrowserFrameDidSetClipRect(BrowserFrame* frame, const RxFloatRect& rect) override;
  void OnBrowserFrameDidSetScroll(BrowserFrame* frame, const RxIntPoint& origin) override;
  void OnBrowserFrameDidSetServerViewportRect(BrowserFrame* frame, const RxIntRect& rect) override;
  void OnBrowserFrameDidSetHidden(BrowserFrame* frame, bool hidden) override;
  void OnBrowserFrameDidSetTransparent(BrowserFrame* frame, bool transparent) override;
  void OnBrowserFrameDidShowCaret(BrowserFrame* frame, const RxIntRect& rect) override;
  void OnBrowserFrameDidHideCaret(BrowserFrame* frame) override;
  void OnBrowserFrameDidSetScrollbarMode(BrowserFrame* frame, RepFrame::ScrollbarMode horizontal,
                                         RepFrame::ScrollbarMode vertical) override;
  void OnBrowserFrameDidReportFindInPageMatchCount(BrowserFrame* frame, unsigned int count) override;
  void OnBrowserFrameDidReportFindInPageSelection(BrowserFrame* frame, unsigned int number,
                                                  const RxIntRect& rect) override;
  void OnBrowserFrameDidSaveFormData(BrowserFrame* frame, const std::vector<std::string>& values) override;
  void OnBrowserFrameDidSetParentFrame(BrowserFrame* frame, BrowserFrame* parent) override;
  void OnBrowserFrameDidSetTransform(BrowserFrame* frame, const RxTransformationMatrix& matrix) override;

  SmartPointer<RxRenderContextCG> CreateRenderContext(platform::GraphicsContext* context) override;
  void RenderElement(platform::GraphicsContext& context, uint32_t elementId) override;
  platform::RefPtr<platform::FontFace> GetNativeFont(RxFaceInfo* face) override;

  // The view the events go to (null for none).
  const std::shared_ptr<ZRBrowserFrameBridgeDelegate>& Delegate() const { return m_delegate; }

 private:
  explicit ZRBrowserFrameBridge(std::shared_ptr<ZRBrowserFrameBridgeDelegate> delegate)
      : m_delegate(std::move(delegate)) {}
  ~ZRBrowserFrameBridge() override;

  const std::shared_ptr<ZRBrowserFrameBridgeDelegate> m_delegate;
};

// What a frame view does with its graphics context's dirty areas. The last
// message is the bridge's never: the views send it among themselves to
// redraw the whole content.
class ZRRxGraphicsContextBridgeDelegate {
 public:
  virtual void OnGraphicsContextNeedUpdateInRect(const platform::Rect& rect) = 0;
  // The last message of the context's bridge.
  virtual void OnGraphicsContextWillDetachClient() = 0;
  virtual void OnGraphicsContextNeedUpdate() = 0;

 protected:
  ~ZRRxGraphicsContextBridgeDelegate() = default;
};

// A frame's graphics context's client in the client library: passes the
// dirty rectangles (without the context) and the detachment on to the
// frame view, held strongly; a bridge without a view drops them.
// Threads: main thread (checked), where the context reports. Ownership: its
// own; made by the frame view through Create and attached to the frame's
// graphics context, deleted by itself right after passing on the
// detachment, its last event.
class ZRRxGraphicsContextBridge final : public RxGraphicsContextClient {
 public:
  static ZRRxGraphicsContextBridge* Create(std::shared_ptr<ZRRxGraphicsContextBridgeDelegate> delegate);

  void OnGraphicsContextNeedUpdateInRect(RxGraphicsContextRemote* context, const RxIntRect& rect) override;
  void OnGraphicsContextWillDetachClient(RxGraphicsContextRemote* context) override;

 private:
  explicit ZRRxGraphicsContextBridge(std::shared_ptr<ZRRxGraphicsContextBridgeDelegate> delegate)
      : m_delegate(std::move(delegate)) {}
  ~ZRRxGraphicsContextBridge() override;

  const std::shared_ptr<ZRRxGraphicsContextBridgeDelegate> m_delegate;
};

}  // namespace quorvex
