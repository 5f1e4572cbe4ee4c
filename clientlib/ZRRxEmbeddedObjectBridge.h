#pragma once

#include <cstdint>
#include <memory>

#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "graphics/GxYuvBitmap.h"
#include "platform/graphics/Geometry.h"
#include "remote/elements/RxEmbeddedObject.h"

namespace quorvex {

class RepFrame;

// What the view of an embedded object answers. Every message is optional:
// the view names the ones it answers in AnsweredMessages, and the bridge
// sends only those. The object comes first; rectangles arrive as kit
// rectangles; the parent frame as the replicated frame itself.
// Implemented by the embedded-object view (main thread).
class ZRRxEmbeddedObjectBridgeDelegate {
 public:
  enum Message : uint32_t {
    kDidCreate = 1u << 0,
    kDidSetParentFrame = 1u << 1,
    kDidSetFrameRect = 1u << 2,
    kDidSetVisible = 1u << 3,
    kDidSetZIndex = 1u << 4,
    kDidSetClipRect = 1u << 5,
    kDidSetTransparent = 1u << 6,
    kDidSetOpacity = 1u << 7,
    kNeedUpdateInRect = 1u << 8,
    kWillDelete = 1u << 9,
    kDidUpdateContent = 1u << 10,
    kBeginNetworkSlow = 1u << 11,
    kEndNetworkSlow = 1u << 12,
    kAllMessages = (1u << 13) - 1,
  };
  // The messages this view answers (a mask of Message).
  virtual uint32_t AnsweredMessages() const = 0;

  virtual void OnRxEmbeddedObjectDidCreate(RxEmbeddedObjectRemote*) {}
  virtual void OnRxEmbeddedObjectDidSetParentFrame(RxEmbeddedObjectRemote*, RepFrame*) {}
  virtual void OnRxEmbeddedObjectDidSetFrameRect(RxEmbeddedObjectRemote*, const platform::Rect&) {}
  virtual void OnRxEmbeddedObjectDidSetVisible(RxEmbeddedObjectRemote*, bool) {}
  virtual void OnRxEmbeddedObjectDidSetZIndex(RxEmbeddedObjectRemote*, uint32_t) {}
  virtual void OnRxEmbeddedObjectDidSetClipRect(RxEmbeddedObjectRemote*, const platform::Rect&) {}
  virtual void OnRxEmbeddedObjectDidSetTransparent(RxEmbeddedObjectRemote*, bool) {}
  virtual void OnRxEmbeddedObjectDidSetOpacity(RxEmbeddedObjectRemote*, float) {}
  virtual void OnRxEmbeddedObjectNeedUpdateInRect(RxEmbeddedObjectRemote*, const platform::Rect&) {}
  // The last message of the object's bridge.
  virtual void OnRxEmbeddedObjectWillDelete(RxEmbeddedObjectRemote*) {}
  // The frame and its alpha mask (null for an opaque frame), held by the
  // bridge for the call.
  virtual void OnRxEmbeddedObjectDidUpdateContent(RxEmbeddedObjectRemote*, const SmartPointer<GxYuvBitmap>& /*frame*/,
                                                  const SmartPointer<GxYuvBitmap>& /*alphaMask*/) {}
  virtual void OnRxEmbeddedObjectBeginNetworkSlow(RxEmbeddedObjectRemote*) {}
  virtual void OnRxEmbeddedObjectEndNetworkSlow(RxEmbeddedObjectRemote*) {}

 protected:
  ~ZRRxEmbeddedObjectBridgeDelegate() = default;
};

// Makes the view of each new windowed embedded object. Implemented by the
// application object's view factories (main thread).
class ZRRxEmbeddedObjectBridgeFactoryDelegate {
 public:
  // A new view; null for none.
  virtual std::shared_ptr<ZRRxEmbeddedObjectBridgeDelegate> CreateRxEmbeddedObjectBridgeView() = 0;

 protected:
  ~ZRRxEmbeddedObjectBridgeFactoryDelegate() = default;
};

// One embedded object's delegate in the client library: passes each event
// the view answers on to it, synchronously, rectangles converted; turns the
// parent frame's id into the replicated frame, retrying while the frame is
// not in the frame table yet (ZRParentFrameLookup).
// Threads: the object calls on the main thread (checked); retries run
// there too. Ownership: reference counted, made with one reference of its
// own, which will-delete gives up together with the view; a pending retry
// holds one more until it has run (then finds no view and does nothing).
class RxEmbeddedObjectBridge final : public RxEmbeddedObjectRemoteDelegate, public SmartObjectBase {
 public:
  explicit RxEmbeddedObjectBridge(std::shared_ptr<ZRRxEmbeddedObjectBridgeDelegate> view);

  void RxEmbeddedObjectRemoteDidCreate(RxEmbeddedObjectRemote* object) override;
  void RxEmbeddedObjectRemoteDidSetParentFrame(RxEmbeddedObjectRemote* object, uint32_t frameId) override;
  void RxEmbeddedObjectRemoteDidSetFrameRect(RxEmbeddedObjectRemote* object, RxIntRect rect) override;
  void RxEmbeddedObjectRemoteDidSetVisible(RxEmbeddedObjectRemote* object, bool visible) override;
  void RxEmbeddedObjectRemoteDidSetZIndex(RxEmbeddedObjectRemote* object, uint32_t zIndex) override;
  void RxEmbeddedObjectRemoteDidSetClipRect(RxEmbeddedObjectRemote* object, RxFloatRect rect) override;
  void RxEmbeddedObjectRemoteDidSetTransparent(RxEmbeddedObjectRemote* object, bool transparent) override;
  void RxEmbeddedObjectRemoteDidSetOpacity(RxEmbeddedObjectRemote* object, float opacity) override;
  void RxEmbeddedObjectRemoteNeedUpdate(RxEmbeddedObjectRemote* object, const RxIntRect& rect) override;
  void RxEmbeddedObjectRemoteWillDelete(RxEmbeddedObjectRemote* object) override;
  void RxEmbeddedObjectRemoteDidUpdateContent(RxEmbeddedObjectRemote* object, SmartPointer<GxYuvBitmap> color,
                                              SmartPointer<GxYuvBitmap> alpha) override;
  void RxEmbeddedObjectRemoteBeginNetworkSlow(RxEmbeddedObjectRemote* object) override;
  void RxEmbeddedObjectRemoteEndNetworkSlow(RxEmbeddedObjectRemote* object) override;

  ZRRxEmbeddedObjectBridgeDelegate* View() const { return m_delegate.get(); }

 private:
  ~RxEmbeddedObjectBridge() override;
  // The view when it answers message, else null.
  ZRRxEmbeddedObjectBridgeDelegate* Answering(uint32_t message) const;

  // Main thread; cleared at will-delete.
  std::shared_ptr<ZRRxEmbeddedObjectBridgeDelegate> m_delegate;
  // Which parent-frame change a pending lookup belongs to.
  uint64_t m_parentChange = 0;
};

// The embedded objects' delegate factory in the client library; null
// without a factory delegate or when it makes no view.
// Threads: main thread (checked). Held by value by the application object's
// view factories and registered for their lifetime.
class ZRRxEmbeddedObjectBridgeFactory final : public RxEmbeddedObjectRemoteDelegateFactory {
 public:
  void SetDelegate(std::weak_ptr<ZRRxEmbeddedObjectBridgeFactoryDelegate> delegate) {
    m_delegate = std::move(delegate);
  }
  RxEmbeddedObjectRemoteDelegate* CreateRxEmbeddedObjectRemoteDelegateForWindowedObject() override;

 private:
  std::weak_ptr<ZRRxEmbeddedObjectBridgeFactoryDelegate> m_delegate;
};

}  // namespace quorvex
