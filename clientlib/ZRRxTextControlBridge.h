#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/graphics/Geometry.h"
#include "remote/elements/RxTextControl.h"

namespace talvo {

class ZRAppViewFactories;

// What a text control's view answers to the engine's operations; every
// method optional (does nothing unless overridden). Text arrives as the
// engine's UTF-8, a selection as (location, length).
class ZRRxTextControlBridgeDelegate {
 public:
  virtual void OnRxTextControlDidCreate(quorvex::RxTextControlRemote*) {}
  virtual void OnRxTextControlDidSetParentFrame(quorvex::RxTextControlRemote*, uint32_t /*frameId*/) {}
  virtual void OnRxTextControlDidChangeAttributes(quorvex::RxTextControlRemote*) {}
  virtual void OnRxTextControlDidSetVisible(quorvex::RxTextControlRemote*, bool /*visible*/) {}
  virtual void OnRxTextControlDidSetFocus(quorvex::RxTextControlRemote*, bool /*focused*/, bool /*fromUserGesture*/) {}
  virtual void OnRxTextControlDidSetFrame(quorvex::RxTextControlRemote*, const platform::Rect&) {}
  virtual void OnRxTextControlDidSetClipRect(quorvex::RxTextControlRemote*, const platform::Rect&) {}
  virtual void OnRxTextControlDidSetText(quorvex::RxTextControlRemote*, const std::string& /*utf8*/) {}
  virtual void OnRxTextControlDidSetSelection(quorvex::RxTextControlRemote*, int64_t /*location*/,
                                              int64_t /*length*/) {}
  virtual void OnRxTextControlWillDelete(quorvex::RxTextControlRemote*) {}

 protected:
  ~ZRRxTextControlBridgeDelegate() = default;
};

// The engine's delegate of one text control: forwards every operation to
// the view it holds.
// Threads: main thread only (the engine calls its delegates there; checked).
// Ownership: made by the factory for the engine; holds the view strongly
// and lives until the control's will-delete, where it drops the view and
// deletes itself.
class RxTextControlBridge final : public quorvex::RxTextControlRemoteDelegate {
 public:
  explicit RxTextControlBridge(std::shared_ptr<ZRRxTextControlBridgeDelegate> view);
  RxTextControlBridge(const RxTextControlBridge&) = delete;
  RxTextControlBridge& operator=(const RxTextControlBridge&) = delete;

  ZRRxTextControlBridgeDelegate* View() const { return m_view.get(); }

  void RxTextControlRemoteDidCreate(quorvex::RxTextControlRemote* remote) override;
  void RxTextControlRemoteDidSetParentFrame(quorvex::RxTextControlRemote* remote, uint32_t frameId) override;
  void RxTextControlRemoteDidChangeAttributes(quorvex::RxTextControlRemote* remote) override;
  void RxTextControlRemoteDidSetVisible(quorvex::RxTextControlRemote* remote, bool visible) override;
  void RxTextControlRemoteDidSetFocus(quorvex::RxTextControlRemote* remote, bool focused,
                                      bool fromUserGesture) override;
  void RxTextControlRemoteDidSetFrame(quorvex::RxTextControlRemote* remote, const quorvex::RxIntRect& rect) override;
  void RxTextControlRemoteDidSetText(quorvex::RxTextControlRemote* remote, const std::string& text) override;
  void RxTextControlRemoteDidSetSelection(quorvex::RxTextControlRemote* remote, int32_t start, int32_t end) override;
  void RxTextControlRemoteDidSetClipRect(quorvex::RxTextControlRemote* remote,
                                         const quorvex::RxFloatRect& rect) override;
  void RxTextControlRemoteWillDelete(quorvex::RxTextControlRemote* remote) override;

 private:
  ~RxTextControlBridge() = default;
  std::shared_ptr<ZRRxTextControlBridgeDelegate> m_view;
};

// Makes the engine's text-control delegates through the application
// object's view factories (CreateRxTextControlBridgeDelegate).
// Threads: main thread only (checked). Ownership: held by those view
// factories, which register it with the engine for the application object's
// lifetime; the factories pointer is not owned.
class ZRRxTextControlBridgeFactory final : public quorvex::RxTextControlRemoteDelegateFactory {
 public:
  explicit ZRRxTextControlBridgeFactory(ZRAppViewFactories* views) : m_views(views) {}
  // Null without factories or a view.
  quorvex::RxTextControlRemoteDelegate* CreateRxTextControlRemoteDelegate() override;

 private:
  ZRAppViewFactories* m_views;
};

}  // namespace talvo
