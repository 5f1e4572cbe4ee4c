/*
 * Carries the engine's text control events to the view that shows the control. The factory obtains
 * a view and wraps it in a new bridge, whose raw pointer goes to the engine. Each event then
 * passes through the bridge on the main thread, with rectangles and selections converted to the
 * view's form. The will-delete event must come last, since it destroys the bridge.
 */
#include "clientlib/ZRRxTextControlBridge.h"

#include "clientlib/ZRAppViewFactories.h"
#include "clientlib/ZRBrowserTextControlView.h"
#include "platform/foundation/MainThread.h"

namespace talvo {

using quorvex::RxTextControlRemote;

RxTextControlBridge::RxTextControlBridge(std::shared_ptr<ZRRxTextControlBridgeDelegate> view)
    : m_view(std::move(view)) {}

void RxTextControlBridge::RxTextControlRemoteDidCreate(RxTextControlRemote* remote) {
  PLATFORM_MAIN_ONLY();
  if (m_view) m_view->OnRxTextControlDidCreate(remote);
}

void RxTextControlBridge::RxTextControlRemoteDidSetParentFrame(RxTextControlRemote* remote, uint32_t frameId) {
  PLATFORM_MAIN_ONLY();
  if (m_view) m_view->OnRxTextControlDidSetParentFrame(remote, frameId);
}

void RxTextControlBridge::RxTextControlRemoteDidChangeAttributes(RxTextControlRemote* remote) {
  PLATFORM_MAIN_ONLY();
  if (m_view) m_view->OnRxTextControlDidChangeAttributes(remote);
}

void RxTextControlBridge::RxTextControlRemoteDidSetVisible(RxTextControlRemote* remote, bool visible) {
  PLATFORM_MAIN_ONLY();
  if (m_view) m_view->OnRxTextControlDidSetVisible(remote, visible);
}

void RxTextControlBridge::RxTextControlRemoteDidSetFocus(RxTextControlRemote* remote, bool focused,
                                                         bool fromUserGesture) {
  PLATFORM_MAIN_ONLY();
  if (m_view) m_view->OnRxTextControlDidSetFocus(remote, focused, fromUserGesture);
}

// The fields are copied one by one without scaling, offset or axis flip, so the view gets the
// engine's own coordinates.
void RxTextControlBridge::RxTextControlRemoteDidSetFrame(RxTextControlRemote* remote, const quorvex::RxIntRect& r) {
  PLATFORM_MAIN_ONLY();
  if (m_view) m_view->OnRxTextControlDidSetFrame(remote, platform::Rect(r.x, r.y, r.width, r.height));
}

void RxTextControlBridge::RxTextControlRemoteDidSetText(RxTextControlRemote* remote, const std::string& text) {
  PLATFORM_MAIN_ONLY();
  if (m_view) m_view->OnRxTextControlDidSetText(remote, text);
}

// Turns the end position into a length: start 2 and end 5 become location 2, length 3. The order
// is not normalized, so start 7 and end 3 give length -4.
void RxTextControlBridge::RxTextControlRemoteDidSetSelection(RxTextControlRemote* remote, int32_t start,
                                                            int32_t end) {
  PLATFORM_MAIN_ONLY();
  // 64-bit: end − start of two 32-bit values cannot overflow.
  if (m_view) m_view->OnRxTextControlDidSetSelection(remote, start, int64_t{end} - int64_t{start});
}

void RxTextControlBridge::RxTextControlRemoteDidSetClipRect(RxTextControlRemote* remote,
                                                           const quorvex::RxFloatRect& r) {
  PLATFORM_MAIN_ONLY();
  if (m_view) m_view->OnRxTextControlDidSetClipRect(remote, platform::Rect(r.x, r.y, r.width, r.height));
}

// Moving the view out first leaves m_view null, so another event arriving while the view handles
// this one is not forwarded. The local pointer keeps the view alive through its last call and is
// released before the bridge goes. No member may be touched after the delete.
void RxTextControlBridge::RxTextControlRemoteWillDelete(RxTextControlRemote* remote) {
  PLATFORM_MAIN_ONLY();
  std::shared_ptr<ZRRxTextControlBridgeDelegate> view = std::move(m_view);
  if (view) view->OnRxTextControlWillDelete(remote);
  view.reset();
  delete this;
}

quorvex::RxTextControlRemoteDelegate* ZRRxTextControlBridgeFactory::CreateRxTextControlRemoteDelegate() {
  PLATFORM_MAIN_ONLY();
  if (!m_views) return nullptr;
  std::shared_ptr<ZRBrowserTextControlView> view = m_views->CreateRxTextControlBridgeDelegate();
  if (!view) return nullptr;
  // The bridge must come from new because it ends with delete this; its private destructor keeps
  // others from deleting it.
  return new RxTextControlBridge(view);
}

}  // namespace talvo
