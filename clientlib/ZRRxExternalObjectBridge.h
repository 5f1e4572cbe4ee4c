#pragma once

#include <cstdint>
#include <memory>

#include "base/memory/BlockStream.h"
#include "base/memory/SmartObjectBase.h"
#include "platform/graphics/Geometry.h"
#include "remote/elements/RxExternalObject.h"

namespace quorvex {

class RepFrame;

// What the view of an external object (a document shown in place) answers.
// Every message is optional: the view names the ones it answers in
// AnsweredMessages and the bridge sends only those. A chunk of the file
// comes as an iterator positioned at it and its length, to be read during
// the call. Implemented by the document view (main thread).
class ZRRxExternalObjectBridgeDelegate {
 public:
  enum Message : uint32_t {
    kDidCreate = 1u << 0,
    kDidReceiveData = 1u << 1,
    kDidCompleteData = 1u << 2,
    kDidSetParentFrame = 1u << 3,
    kDidSetFrameRect = 1u << 4,
    kDidSetFocused = 1u << 5,
    kDidSetVisible = 1u << 6,
    kWillDelete = 1u << 7,
    kAllMessages = (1u << 8) - 1,
  };
  // The messages this view answers (a mask of Message).
  virtual uint32_t AnsweredMessages() const = 0;

  virtual void OnRxExternalObjectDidCreate(RxExternalObjectRemote*) {}
  virtual void OnRxExternalObjectDidReceiveData(RxExternalObjectRemote*, BlockStream::Iterator /*data*/,
                                                uint32_t /*length*/) {}
  virtual void OnRxExternalObjectDidCompleteData(RxExternalObjectRemote*) {}
  virtual void OnRxExternalObjectDidSetParentFrame(RxExternalObjectRemote*, RepFrame*) {}
  virtual void OnRxExternalObjectDidSetFrameRect(RxExternalObjectRemote*, const platform::Rect&) {}
  virtual void OnRxExternalObjectDidSetFocused(RxExternalObjectRemote*, bool) {}
  virtual void OnRxExternalObjectDidSetVisible(RxExternalObjectRemote*, bool) {}
  // The last message of the object's bridge.
  virtual void OnRxExternalObjectWillDelete(RxExternalObjectRemote*) {}

 protected:
  ~ZRRxExternalObjectBridgeDelegate() = default;
};

// Makes the view of each new external object. Implemented by the
// application object's view factories (main thread).
class ZRRxExternalObjectBridgeFactoryDelegate {
 public:
  // A new view; null for none.
  virtual std::shared_ptr<ZRRxExternalObjectBridgeDelegate> CreateRxExternalObjectBridgeView() = 0;

 protected:
  ~ZRRxExternalObjectBridgeFactoryDelegate() = default;
};

// One external object's delegate in the client library, as the embedded
// objects' bridge: answered messages only, rectangles converted, the parent
// frame looked up with retries (ZRParentFrameLookup).
// Threads: main thread (checked). Ownership: reference counted, one
// reference of its own given up at will-delete with the view; a pending
// retry holds one more until it has run.
class RxExternalObjectBridge final : public RxExternalObjectRemoteDelegate, public SmartObjectBase {
 public:
  explicit RxExternalObjectBridge(std::shared_ptr<ZRRxExternalObjectBridgeDelegate> view);

  void RxExternalObjectRemoteDidCreate(RxExternalObjectRemote* object) override;
  void RxExternalObjectRemoteDidReceiveData(RxExternalObjectRemote* object, BlockStream::Iterator data,
                                            uint32_t length) override;
  void RxExternalObjectRemoteDidCompleteData(RxExternalObjectRemote* object) override;
  void RxExternalObjectRemoteDidSetParentFrame(RxExternalObjectRemote* object, uint32_t frameId) override;
  void RxExternalObjectRemoteDidSetFrameRect(RxExternalObjectRemote* object, RxIntRect rect) override;
  void RxExternalObjectRemoteDidSetFocused(RxExternalObjectRemote* object, bool focused) override;
  void RxExternalObjectRemoteDidSetVisible(RxExternalObjectRemote* object, bool visible) override;
  void RxExternalObjectRemoteWillDelete(RxExternalObjectRemote* object) override;

  ZRRxExternalObjectBridgeDelegate* View() const { return m_delegate.get(); }

 private:
  ~RxExternalObjectBridge() override;
  ZRRxExternalObjectBridgeDelegate* Answering(uint32_t message) const;

  // Main thread; cleared at will-delete.
  std::shared_ptr<ZRRxExternalObjectBridgeDelegate> m_delegate;
  uint64_t m_parentChange = 0;
};

// The external objects' delegate factory in the client library, as the
// embedded objects' one.
class ZRRxExternalObjectBridgeFactory final : public RxExternalObjectRemoteDelegateFactory {
 public:
  void SetDelegate(std::weak_ptr<ZRRxExternalObjectBridgeFactoryDelegate> delegate) {
    m_delegate = std::move(delegate);
  }
  RxExternalObjectRemoteDelegate* CreateRxExternalObjectRemoteDelegate() override;

 private:
  std::weak_ptr<ZRRxExternalObjectBridgeFactoryDelegate> m_delegate;
};

}  // namespace quorvex
