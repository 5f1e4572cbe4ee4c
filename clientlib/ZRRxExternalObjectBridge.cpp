/*
 * Passes the events of one external object, including the chunks of its file, on to its view on
 * the main thread. Events other than will-delete go through Answering and are dropped when the
 * view is gone or leaves them out of its mask. The parent frame's id is resolved by
 * ZRParentFrameLookup, possibly after the event has returned, so a change counter and a held
 * reference guard its callbacks. Will-delete ends the bridge's use of the view and gives up the
 * bridge's own reference.
 */
#include "clientlib/ZRRxExternalObjectBridge.h"

#include <utility>

#include "base/thread/ThreadCheck.h"
#include "clientlib/ZRParentFrameLookup.h"

namespace quorvex {

using Delegate = ZRRxExternalObjectBridgeDelegate;

// The view must not be null, since will-delete gives up this reference only while a view is set.
RxExternalObjectBridge::RxExternalObjectBridge(std::shared_ptr<ZRRxExternalObjectBridgeDelegate> view)
    : m_delegate(std::move(view)) {
  // The bridge's own reference, given up at will-delete.
  AddRef();
}

RxExternalObjectBridge::~RxExternalObjectBridge() = default;

// Null after will-delete, or when no bit of message is in the view's mask; the mask is read anew
// on each call.
ZRRxExternalObjectBridgeDelegate* RxExternalObjectBridge::Answering(uint32_t message) const {
  QV_ASSERT_MAIN_THREAD();
  if (!m_delegate || !(m_delegate->AnsweredMessages() & message)) return nullptr;
  return m_delegate.get();
}

void RxExternalObjectBridge::RxExternalObjectRemoteDidCreate(RxExternalObjectRemote* object) {
  if (auto* view = Answering(Delegate::kDidCreate)) view->OnRxExternalObjectDidCreate(object);
}

// Data and length go through unread, and the bridge keeps nothing of the chunk, so a view that
// does not answer this message misses the bytes for good.
void RxExternalObjectBridge::RxExternalObjectRemoteDidReceiveData(RxExternalObjectRemote* object,
                                                                  BlockStream::Iterator data, uint32_t length) {
  if (auto* view = Answering(Delegate::kDidReceiveData)) view->OnRxExternalObjectDidReceiveData(object, data, length);
}

void RxExternalObjectBridge::RxExternalObjectRemoteDidCompleteData(RxExternalObjectRemote* object) {
  if (auto* view = Answering(Delegate::kDidCompleteData)) view->OnRxExternalObjectDidCompleteData(object);
}

void RxExternalObjectBridge::RxExternalObjectRemoteDidSetParentFrame(RxExternalObjectRemote* object,
                                                                     uint32_t frameId) {
  if (!Answering(Delegate::kDidSetParentFrame)) return;
  // A newer parent change ends the retries of an older one.
  const uint64_t change = ++m_parentChange;
  // Keeps the bridge alive for as long as the lookup holds its callbacks.
  SmartPointer<RxExternalObjectBridge> self(this);
  talvo::ZRParentFrameLookup::Start(
      frameId, self,
      [self, change] { return change == self->m_parentChange && self->Answering(Delegate::kDidSetParentFrame); },
      [self, object](RepFrame* frame) {
        // A second look at delivery: once will-delete has cleared the view, the raw object pointer
        // must not be handed on.
        if (auto* view = self->Answering(Delegate::kDidSetParentFrame))
          view->OnRxExternalObjectDidSetParentFrame(object, frame);
      });
}

void RxExternalObjectBridge::RxExternalObjectRemoteDidSetFrameRect(RxExternalObjectRemote* object, RxIntRect r) {
  if (auto* view = Answering(Delegate::kDidSetFrameRect))
    view->OnRxExternalObjectDidSetFrameRect(
        object, platform::Rect(static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.width),
                               static_cast<float>(r.height)));
}

void RxExternalObjectBridge::RxExternalObjectRemoteDidSetFocused(RxExternalObjectRemote* object, bool focused) {
  if (auto* view = Answering(Delegate::kDidSetFocused)) view->OnRxExternalObjectDidSetFocused(object, focused);
}

void RxExternalObjectBridge::RxExternalObjectRemoteDidSetVisible(RxExternalObjectRemote* object, bool visible) {
  if (auto* view = Answering(Delegate::kDidSetVisible)) view->OnRxExternalObjectDidSetVisible(object, visible);
}

void RxExternalObjectBridge::RxExternalObjectRemoteWillDelete(RxExternalObjectRemote* object) {
  QV_ASSERT_MAIN_THREAD();
  // A repeated will-delete stops here, so the bridge's own reference is given up once.
  if (!m_delegate) return;
  // Taken out of the member before the call, so events that arrive while the view handles its last
  // message find no view.
  std::shared_ptr<ZRRxExternalObjectBridgeDelegate> view = std::move(m_delegate);
  if (view->AnsweredMessages() & Delegate::kWillDelete) view->OnRxExternalObjectWillDelete(object);
  view.reset();
  // Last, as it may destroy the bridge.
  Release();
}

RxExternalObjectRemoteDelegate* ZRRxExternalObjectBridgeFactory::CreateRxExternalObjectRemoteDelegate() {
  QV_ASSERT_MAIN_THREAD();
  std::shared_ptr<ZRRxExternalObjectBridgeFactoryDelegate> delegate = m_delegate.lock();
  // Null both when the factory delegate has ended and when it makes no view; no bridge is created
  // in either case.
  if (!delegate) return nullptr;
  std::shared_ptr<ZRRxExternalObjectBridgeDelegate> view = delegate->CreateRxExternalObjectBridgeView();
  if (!view) return nullptr;
  return new RxExternalObjectBridge(std::move(view));
}

}  // namespace quorvex
