/*
 * Passes the events of one embedded object on to its view, on the main thread. Apart from
 * will-delete, the handlers ask Answering for the view and drop the event when it gives null. The
 * parent frame arrives as an id and goes through ZRParentFrameLookup, whose callbacks ask
 * Answering again when they run. Will-delete has to be the last event: it takes the view away and
 * gives up the reference the constructor took. The factory at the end makes a bridge only once it
 * has a view for it.
 */
#include "clientlib/ZRRxEmbeddedObjectBridge.h"

#include <utility>

#include "base/thread/ThreadCheck.h"
#include "clientlib/ZRParentFrameLookup.h"

namespace quorvex {

namespace {

// Float holds whole numbers exactly up to 16,777,216; larger coordinates are rounded.
platform::Rect ToRect(const RxIntRect& r) {
  return platform::Rect(static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.width),
                        static_cast<float>(r.height));
}

}  // namespace

// Needs a non-null view: will-delete returns early without one and would then not give up the
// reference taken here. The factory checks this before constructing.
RxEmbeddedObjectBridge::RxEmbeddedObjectBridge(std::shared_ptr<ZRRxEmbeddedObjectBridgeDelegate> view)
    : m_delegate(std::move(view)) {
  // The bridge's own reference, given up at will-delete.
  AddRef();
}

RxEmbeddedObjectBridge::~RxEmbeddedObjectBridge() = default;

// Reads the view's mask on each call, so a view may change its answers between events. With a mask
// of 5 (kDidCreate and kDidSetFrameRect), kDidSetVisible, which is 8, gives 5 & 8 = 0 and so null.
// The pointer is borrowed from m_delegate and is not to be kept.
ZRRxEmbeddedObjectBridgeDelegate* RxEmbeddedObjectBridge::Answering(uint32_t message) const {
  QV_ASSERT_MAIN_THREAD();
  if (!m_delegate || !(m_delegate->AnsweredMessages() & message)) return nullptr;
  return m_delegate.get();
}

void RxEmbeddedObjectBridge::RxEmbeddedObjectRemoteDidCreate(RxEmbeddedObjectRemote* object) {
  if (auto* view = Answering(ZRRxEmbeddedObjectBridgeDelegate::kDidCreate)) view->OnRxEmbeddedObjectDidCreate(object);
}

void RxEmbeddedObjectBridge::RxEmbeddedObjectRemoteDidSetParentFrame(RxEmbeddedObjectRemote* object,
                                                                     uint32_t frameId) {
  if (!Answering(ZRRxEmbeddedObjectBridgeDelegate::kDidSetParentFrame)) return;
  // A newer parent change ends the retries of an older one.
  const uint64_t change = ++m_parentChange;
  // The callbacks hold this reference, so the bridge outlives a pending lookup even when
  // will-delete gives up the bridge's own.
  SmartPointer<RxEmbeddedObjectBridge> self(this);
  talvo::ZRParentFrameLookup::Start(
      frameId, self,
      [self, change] {
        // Tells the lookup whether its result is still wanted. If a first change took number 1 and
        // a second made the counter 2, the first lookup sees 1 against 2 and is no longer wanted.
        return change == self->m_parentChange && self->Answering(ZRRxEmbeddedObjectBridgeDelegate::kDidSetParentFrame);
      },
      [self, object](RepFrame* frame) {
        // Asked again at delivery because object is a raw pointer: after will-delete there is no
        // view, so the pointer is not passed on.
        if (auto* view = self->Answering(ZRRxEmbeddedObjectBridgeDelegate::kDidSetParentFrame))
          view->OnRxEmbeddedObjectDidSetParentFrame(object, frame);
      });
}

void RxEmbeddedObjectBridge::RxEmbeddedObjectRemoteDidSetFrameRect(RxEmbeddedObjectRemote* object, RxIntRect rect) {
  if (auto* view = Answering(ZRRxEmbeddedObjectBridgeDelegate::kDidSetFrameRect))
    view->OnRxEmbeddedObjectDidSetFrameRect(object, ToRect(rect));
}

void RxEmbeddedObjectBridge::RxEmbeddedObjectRemoteDidSetVisible(RxEmbeddedObjectRemote* object, bool visible) {
  if (auto* view = Answering(ZRRxEmbeddedObjectBridgeDelegate::kDidSetVisible))
    view->OnRxEmbeddedObjectDidSetVisible(object, visible);
}

void RxEmbeddedObjectBridge::RxEmbeddedObjectRemoteDidSetZIndex(RxEmbeddedObjectRemote* object, uint32_t zIndex) {
  if (auto* view = Answering(ZRRxEmbeddedObjectBridgeDelegate::kDidSetZIndex))
    view->OnRxEmbeddedObjectDidSetZIndex(object, zIndex);
}

// The clip rectangle already comes in floats, so it needs no ToRect.
void RxEmbeddedObjectBridge::RxEmbeddedObjectRemoteDidSetClipRect(RxEmbeddedObjectRemote* object, RxFloatRect rect) {
  if (auto* view = Answering(ZRRxEmbeddedObjectBridgeDelegate::kDidSetClipRect))
    view->OnRxEmbeddedObjectDidSetClipRect(object, platform::Rect(rect.x, rect.y, rect.width, rect.height));
}

void RxEmbeddedObjectBridge::RxEmbeddedObjectRemoteDidSetTransparent(RxEmbeddedObjectRemote* object,
                                                                     bool transparent) {
  if (auto* view = Answering(ZRRxEmbeddedObjectBridgeDelegate::kDidSetTransparent))
    view->OnRxEmbeddedObjectDidSetTransparent(object, transparent);
}

void RxEmbeddedObjectBridge::RxEmbeddedObjectRemoteDidSetOpacity(RxEmbeddedObjectRemote* object, float opacity) {
  if (auto* view = Answering(ZRRxEmbeddedObjectBridgeDelegate::kDidSetOpacity))
    view->OnRxEmbeddedObjectDidSetOpacity(object, opacity);
}

void RxEmbeddedObjectBridge::RxEmbeddedObjectRemoteNeedUpdate(RxEmbeddedObjectRemote* object, const RxIntRect& rect) {
  if (auto* view = Answering(ZRRxEmbeddedObjectBridgeDelegate::kNeedUpdateInRect))
    view->OnRxEmbeddedObjectNeedUpdateInRect(object, ToRect(rect));
}

void RxEmbeddedObjectBridge::RxEmbeddedObjectRemoteWillDelete(RxEmbeddedObjectRemote* object) {
  QV_ASSERT_MAIN_THREAD();
  // Once: a repeated will-delete must not give up a reference not its own.
  if (!m_delegate) return;
  // Emptying the member first makes a nested will-delete return at the check above, while the
  // local keeps the view alive through its last call. Answering would give null from here on, so
  // the mask is read from the local.
  std::shared_ptr<ZRRxEmbeddedObjectBridgeDelegate> view = std::move(m_delegate);
  if (view->AnsweredMessages() & ZRRxEmbeddedObjectBridgeDelegate::kWillDelete)
    view->OnRxEmbeddedObjectWillDelete(object);
  view.reset();
  // Must stay last: this can be the final reference, and no member may be touched after it.
  Release();
}

// The view gets references to these parameters; to keep a bitmap past the call it has to copy the
// smart pointer.
void RxEmbeddedObjectBridge::RxEmbeddedObjectRemoteDidUpdateContent(RxEmbeddedObjectRemote* object,
                                                                    SmartPointer<GxYuvBitmap> color,
                                                                    SmartPointer<GxYuvBitmap> alpha) {
  if (auto* view = Answering(ZRRxEmbeddedObjectBridgeDelegate::kDidUpdateContent))
    view->OnRxEmbeddedObjectDidUpdateContent(object, color, alpha);
}

void RxEmbeddedObjectBridge::RxEmbeddedObjectRemoteBeginNetworkSlow(RxEmbeddedObjectRemote* object) {
  if (auto* view = Answering(ZRRxEmbeddedObjectBridgeDelegate::kBeginNetworkSlow))
    view->OnRxEmbeddedObjectBeginNetworkSlow(object);
}

void RxEmbeddedObjectBridge::RxEmbeddedObjectRemoteEndNetworkSlow(RxEmbeddedObjectRemote* object) {
  if (auto* view = Answering(ZRRxEmbeddedObjectBridgeDelegate::kEndNetworkSlow))
    view->OnRxEmbeddedObjectEndNetworkSlow(object);
}

// The weak delegate is locked for the length of the call, so it cannot end while it makes the
// view.
RxEmbeddedObjectRemoteDelegate* ZRRxEmbeddedObjectBridgeFactory::CreateRxEmbeddedObjectRemoteDelegateForWindowedObject() {
  QV_ASSERT_MAIN_THREAD();
  std::shared_ptr<ZRRxEmbeddedObjectBridgeFactoryDelegate> delegate = m_delegate.lock();
  if (!delegate) return nullptr;
  std::shared_ptr<ZRRxEmbeddedObjectBridgeDelegate> view = delegate->CreateRxEmbeddedObjectBridgeView();
  if (!view) return nullptr;
  // The pointer comes with no reference for the caller: the bridge lives on its own one until
  // will-delete arrives.
  return new RxEmbeddedObjectBridge(std::move(view));
}

}  // namespace quorvex
