#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/memory/SmartObjectBase.h"
#include "platform/graphics/Geometry.h"
#include "remote/elements/RxMediaPlayer.h"

namespace quorvex {

// What a media player's view does with its element's events: every message
// optional (a view that does not answer one gets nothing for it). The
// element comes first; the frame rectangle arrives as a kit rectangle
// through single precision; the source, headers and cookie as text, or no
// value for one that is not valid UTF-8. Implemented by the media view
// (main thread).
class ZRBrowserMediaPlayerBridgeDelegate {
 public:
  virtual void OnBrowserMediaPlayerDidCreate(RxMediaPlayer* /*player*/) {}
  // The last message of the element's bridge.
  virtual void OnBrowserMediaPlayerWillDelete(RxMediaPlayer* /*player*/) {}
  virtual void OnBrowserMediaPlayerDidSetParentFrame(RxMediaPlayer* /*player*/, uint32_t /*frameId*/) {}
  virtual void OnBrowserMediaPlayerDidSetFrameRect(RxMediaPlayer* /*player*/, const platform::Rect& /*rect*/) {}
  virtual void OnBrowserMediaPlayerDidSetZIndex(RxMediaPlayer* /*player*/, uint32_t /*zIndex*/) {}
  virtual void OnBrowserMediaPlayerDidSetVisible(RxMediaPlayer* /*player*/, bool /*visible*/) {}
  virtual void OnBrowserMediaPlayerDidSetCurrentTime(RxMediaPlayer* /*player*/, float /*seconds*/) {}
  virtual void OnBrowserMediaPlayerDidSetControls(RxMediaPlayer* /*player*/, bool /*shown*/) {}
  virtual void OnBrowserMediaPlayerDidSetMute(RxMediaPlayer* /*player*/, bool /*muted*/) {}
  virtual void OnBrowserMediaPlayerDidSetVolume(RxMediaPlayer* /*player*/, float /*volume*/) {}
  // The headers and the cookie are for the player's request only: never
  // logged.
  virtual void OnBrowserMediaPlayerDidSetSource(RxMediaPlayer* /*player*/, const std::optional<std::string>& /*source*/,
                                                const std::optional<std::string>& /*headers*/,
                                                const std::optional<std::string>& /*cookie*/) {}
  virtual void OnBrowserMediaPlayerDidSetPlayState(RxMediaPlayer* /*player*/, bool /*playing*/) {}
  virtual void OnBrowserMediaPlayerDidSetRate(RxMediaPlayer* /*player*/, float /*rate*/) {}
  virtual void OnBrowserMediaPlayerDidEnterFullscreen(RxMediaPlayer* /*player*/) {}
  virtual void OnBrowserMediaPlayerDidExitFullscreen(RxMediaPlayer* /*player*/) {}

 protected:
  ~ZRBrowserMediaPlayerBridgeDelegate() = default;
};

// Makes the view of each new media element. Implemented by the application
// object (main thread).
class ZRBrowserMediaPlayerBridgeFactoryDelegate {
 public:
  // A new view; null for none.
  virtual std::shared_ptr<ZRBrowserMediaPlayerBridgeDelegate> CreateBrowserMediaPlayerBridgeDelegate() = 0;

 protected:
  ~ZRBrowserMediaPlayerBridgeFactoryDelegate() = default;
};

// One media element's delegate in the client library: passes each event on
// to the element's view, synchronously. Holds the view strongly until the
// element's will-delete, after which every event is dropped.
// Threads: the element calls on the main thread (checked); references may
// be dropped on any thread, the view having been let go on the main thread
// at will-delete. Ownership: reference counted, made with one reference of
// its own, which will-delete gives up; whoever else holds a reference keeps
// the bridge (not the view) alive.
class ZRBrowserMediaPlayerBridge final : public RxMediaPlayerRemoteDelegate, public SmartObjectBase {
 public:
  explicit ZRBrowserMediaPlayerBridge(std::shared_ptr<ZRBrowserMediaPlayerBridgeDelegate> view);

  void RxMediaPlayerDidCreate(RxMediaPlayer* player) override;
  void RxMediaPlayerWillDelete(RxMediaPlayer* player) override;
  void RxMediaPlayerDidSetParentFrame(RxMediaPlayer* player, uint32_t frameId) override;
  void RxMediaPlayerDidSetFrameRect(RxMediaPlayer* player, const RxIntRect& rect) override;
  void RxMediaPlayerDidSetZIndex(RxMediaPlayer* player, uint32_t zIndex) override;
  void RxMediaPlayerDidSetVisible(RxMediaPlayer* player, bool visible) override;
  void RxMediaPlayerDidSetCurrentTime(RxMediaPlayer* player, float seconds) override;
  void RxMediaPlayerDidSetControls(RxMediaPlayer* player, bool shown) override;
  void RxMediaPlayerDidSetMute(RxMediaPlayer* player, bool muted) override;
  void RxMediaPlayerDidSetVolume(RxMediaPlayer* player, float volume) override;
  void RxMediaPlayerDidSetSource(RxMediaPlayer* player, std::string source, std::string headers,
                                 std::string cookie) override;
  void RxMediaPlayerDidSetPlayState(RxMediaPlayer* player, bool playing) override;
  void RxMediaPlayerDidSetRate(RxMediaPlayer* player, float rate) override;
  void RxMediaPlayerDidEnterFullscreen(RxMediaPlayer* player) override;
  void RxMediaPlayerDidExitFullscreen(RxMediaPlayer* player) override;

 private:
  ~ZRBrowserMediaPlayerBridge() override;

  // Main thread; cleared at will-delete.
  std::shared_ptr<ZRBrowserMediaPlayerBridgeDelegate> m_delegate;
  bool m_willDeleted = false;
};

// The media elements' delegate factory in the client library: a new bridge
// over each view its delegate makes; null (no bridge) without a delegate or
// a view. Holds its delegate weakly, as the other bridges do. Threads: main
// thread (checked). Held by value by the application object, registered for
// the process.
class ZRBrowserMediaPlayerBridgeFactory final : public RxMediaPlayerRemoteDelegateFactory {
 public:
  void SetDelegate(std::weak_ptr<ZRBrowserMediaPlayerBridgeFactoryDelegate> delegate) {
    m_delegate = std::move(delegate);
  }
  RxMediaPlayerRemoteDelegate* CreateRxMediaPlayerRemoteDelegate() override;

 private:
  std::weak_ptr<ZRBrowserMediaPlayerBridgeFactoryDelegate> m_delegate;
};

}  // namespace quorvex
