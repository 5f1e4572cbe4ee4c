#pragma once

#include <cstdint>
#include <string>

#include "base/memory/BlockStream.h"
#include "base/thread/Lock.h"
#include "base/thread/ThreadAnnotations.h"
#include "remote/elements/RxHTMLElementObject.h"

namespace quorvex {

// A page's audio or video element (type 1015), played by a native player on
// the device. Keeps the element's state (parent frame, source, load and play
// state, time, rate, rectangle), reads the server's packages into it and
// calls one handler per kind, and sends the device's reports back as
// packages of the same kinds or as attributes.
//
// Threads: the setters and getters on the main thread (the client library);
// the package handler on the "RxContext" runner. The state both sides touch
// is guarded by the element's state lock; the frame rectangle belongs to the
// main thread (the server's rectangle is stored by the main-thread half of
// its package). Ownership and death as RxObject.
class RxMediaPlayer : public RxHTMLElementObjectImpl<RxContextType::kMediaPlayer> {
 public:
  enum Package : uint8_t {
    kParentFramePackage = 0,
    kSourcePackage = 1,
    kLoadStatePackage = 2,
    kPlayStatePackage = 3,
    kCurrentTimePackage = 4,
    kFrameRectPackage = 5,
    kEnterFullscreenPackage = 8,
    kExitFullscreenPackage = 9,
    kLayerInfoPackage = 11,
    kRatePackage = 12,
    kStallPackage = 13,
  };

  enum Attribute : int32_t {
    kVideoSizeAttribute = 0,
    kDurationAttribute = 1,
    kLoadTimeAttribute = 2,
    kControlsAttribute = 3,
    kMuteAttribute = 4,
    kVolumeAttribute = 5,
    kZIndexAttribute = 7,
    kVisibleAttribute = 8,
  };

  static void CreateRemote(SmartPointer<RepObject> repObject);

  // Whether a media URL from a page may reach the native player: http or
  // https with a host. Any other scheme, and anything malformed, is refused,
  // so that a page never has the player open a local file. A host given as
  // an address passes the device fetcher's destination policy: link-local,
  // private, multicast and unspecified addresses are refused, loopback only
  // at the ports and paths of the client's own local media servers
  // (LocalLoopbackServers). Names are left to the player's resolver.
  static bool IsAllowedMediaSource(const std::string& url);

  // Package 5 when the rectangle changed.
  void SetFrameRect(const RxIntRect& rect) override;
  const RxIntRect& GetFrameRect() const override;

  // Package 0 when the id changed.
  virtual void SetParentFrameId(uint32_t frameId);
  virtual void SetSource(const std::string& source, const std::string& headers, const std::string& cookie);
  virtual void SetControls(bool controls);
  virtual void SetVisible(bool visible);
  virtual void EnterFullscreen();
  virtual void ExitFullscreen();
  virtual void Touch() {}
  virtual void SetLoadState(bool loaded);
  virtual void SetVideoSize(const RxIntSize& size);
  virtual void SetDuration(float duration);
  virtual void SetLoadTime(float loadTime);
  virtual void Seeking() {}
  virtual void SetStall(bool stalled);
  virtual void SetCurrentTime(float time);
  virtual void SetPlayState(bool playing);
  virtual void SetMute(bool muted);
  virtual void SetVolume(float volume);
  // Package 12 when the rate differs from the stored one.
  virtual void SetRate(float rate);

  // Attributes, read at each call.
  RxIntSize GetVideoSize() const;
  float GetDuration() const;
  float GetLoadTime() const;
  bool GetControls() const;
  bool GetMute() const;
  float GetVolume() const;
  bool GetVisible() const;
  // Stored values.
  float GetCurrentTime() const;
  bool GetPlayState() const;
  bool GetLoadState() const;
  float GetRate() const;
  uint32_t GetParentFrameId() const;

  // The frame rectangle's origin relative to the element's render layer.
  RxIntPoint GetPositionBasedOnRenderLayer() const;
  using RxHTMLElementObject::GetPositionBasedOnRenderLayer;

  // The server's packages, each after its value was stored ("RxContext"
  // runner). Empty here.
  virtual void OnSetParentFrameId(uint32_t) {}
  virtual void OnSetSource(const std::string& /*source*/, const std::string& /*headers*/,
                           const std::string& /*cookie*/) {}
  virtual void OnSetLoadState(bool) {}
  virtual void OnSetPlayState(bool) {}
  virtual void OnSetCurrentTime(float) {}
  virtual void OnSetFrameRect(const RxIntRect&) {}
  virtual void OnEnterFullscreen() {}
  virtual void OnExitFullscreen() {}
  virtual void OnSetRate(float) {}
  virtual void OnSetStall(bool) {}

  // The package handler ("RxContext" runner). A package cut short before a
  // field it needs changes nothing.
  void OnPackage(SmartPointer<RepObject> repObject, BlockStream* package);

 protected:
  using RxHTMLElementObjectImpl::RxHTMLElementObjectImpl;
  ~RxMediaPlayer() override = default;

  // Main thread.
  void StoreFrameRect(const RxIntRect& rect);

 private:
  void Send(BlockStream* package);
  PackValue Attribute(int32_t key) const;
  void SetAttributeValue(int32_t key, const PackValue& value);

  mutable Lock m_stateLock;
  uint32_t m_parentFrameId GUARDED_BY(m_stateLock) = 0;
  std::string m_source GUARDED_BY(m_stateLock);
  std::string m_headers GUARDED_BY(m_stateLock);
  std::string m_cookie GUARDED_BY(m_stateLock);
  bool m_loadState GUARDED_BY(m_stateLock) = false;
  bool m_playState GUARDED_BY(m_stateLock) = false;
  float m_currentTime GUARDED_BY(m_stateLock) = 0;
  float m_rate GUARDED_BY(m_stateLock) = 1.0f;

  // Main thread.
  RxIntRect m_frameRect;
};

// The native player of a media element, implemented by the client library.
// Every call comes on the main thread; create comes first and will-delete
// last, once each. The element never destroys its delegate; a delegate that
// owns itself lets go in RxMediaPlayerWillDelete.
class RxMediaPlayerRemoteDelegate {
 public:
  virtual void RxMediaPlayerDidCreate(RxMediaPlayer*) {}
  virtual void RxMediaPlayerWillDelete(RxMediaPlayer*) {}
  virtual void RxMediaPlayerDidSetParentFrame(RxMediaPlayer*, uint32_t /*frameId*/) {}
  virtual void RxMediaPlayerDidSetFrameRect(RxMediaPlayer*, const RxIntRect&) {}
  virtual void RxMediaPlayerDidSetZIndex(RxMediaPlayer*, uint32_t) {}
  virtual void RxMediaPlayerDidSetVisible(RxMediaPlayer*, bool) {}
  virtual void RxMediaPlayerDidSetCurrentTime(RxMediaPlayer*, float) {}
  virtual void RxMediaPlayerDidSetControls(RxMediaPlayer*, bool) {}
  virtual void RxMediaPlayerDidSetMute(RxMediaPlayer*, bool) {}
  virtual void RxMediaPlayerDidSetVolume(RxMediaPlayer*, float) {}
  // The source is empty when it was refused; the headers and the cookie are
  // for the player's request only and must never be logged.
  virtual void RxMediaPlayerDidSetSource(RxMediaPlayer*, std::string /*source*/, std::string /*headers*/,
                                         std::string /*cookie*/) {}
  virtual void RxMediaPlayerDidSetPlayState(RxMediaPlayer*, bool) {}
  virtual void RxMediaPlayerDidSetRate(RxMediaPlayer*, float) {}
  virtual void RxMediaPlayerDidEnterFullscreen(RxMediaPlayer*) {}
  virtual void RxMediaPlayerDidExitFullscreen(RxMediaPlayer*) {}

 protected:
  ~RxMediaPlayerRemoteDelegate() = default;
};

// Makes one delegate per element; registered once at start-up, not owned.
// Called on the main thread.
class RxMediaPlayerRemoteDelegateFactory {
 public:
  virtual RxMediaPlayerRemoteDelegate* CreateRxMediaPlayerRemoteDelegate() = 0;

 protected:
  ~RxMediaPlayerRemoteDelegateFactory() = default;
};

// The device mirror of a media element: hands the server's packages and
// attributes to its delegate on the main thread, and gates the device's
// position reports: after each play, pause, seek, stall or rate change of
// the device, and after each play state or time the server sent, exactly
// one SetCurrentTime goes out; the player's other position updates do not.
//
// Threads: replication callbacks on the "RxContext" runner; the delegate,
// the time report and the setters on the main thread. The delegate pointer,
// the deleted flag and the time report flag belong to the main thread.
// Ownership: holds one reference on itself until the main-thread half of
// the server's deletion gives it up; every posted task holds one. Death as
// RxObject.
class RxMediaPlayerRemote : public RxMediaPlayer {
 public:
  explicit RxMediaPlayerRemote(SmartPointer<RepObject> repObject);

  // Set once at start-up, before any element exists; null removes it.
  static void SetDelegateFactory(RxMediaPlayerRemoteDelegateFactory* factory);

  // The time report (main thread).
  void SetRate(float rate) override;
  void Seeking() override;
  void SetCurrentTime(float time) override;
  void SetPlayState(bool playing) override;
  void SetStall(bool stalled) override;

  void OnSetParentFrameId(uint32_t frameId) override;
  void OnSetSource(const std::string& source, const std::string& headers, const std::string& cookie) override;
  void OnSetPlayState(bool playing) override;
  void OnSetCurrentTime(float time) override;
  void OnSetFrameRect(const RxIntRect& rect) override;
  void OnEnterFullscreen() override;
  void OnExitFullscreen() override;
  void OnSetRate(float rate) override;

  // A player is never clipped; from the render replay.
  void SetClipRect(const RxFloatRect&) {}

  // Main thread.
  RxMediaPlayerRemoteDelegate* GetDelegate() const;

 protected:
  ~RxMediaPlayerRemote() override = default;

 private:
  template <class F>
  void PostToMain(F half);
  // Posts call(delegate) to the main thread, run only while a delegate is set.
  template <class F>
  void Tell(F call);

  void OnDelete(SmartPointer<RepObject> repObject);
  void OnSetControls(SmartPointer<RepObject> repObject, const PackValue& value);
  void OnSetZIndex(SmartPointer<RepObject> repObject, const PackValue& value);
  void OnSetVisible(SmartPointer<RepObject> repObject, const PackValue& value);
  void OnSetMute(SmartPointer<RepObject> repObject, const PackValue& value);
  void OnSetVolume(SmartPointer<RepObject> repObject, const PackValue& value);

  // Main-thread halves.
  void DelegateCreate();
  void DelegateDelete();

  // Main thread.
  RxMediaPlayerRemoteDelegate* m_delegate = nullptr;
  bool m_deleted = false;
  bool m_timeReportPending = false;
};

}  // namespace quorvex
