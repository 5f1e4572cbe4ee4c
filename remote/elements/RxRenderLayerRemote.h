#pragma once

#include "base/memory/BlockStream.h"
#include "remote/elements/RxRenderLayer.h"

namespace quorvex {

class RxRenderLayerRemote;

// The native view of a separated render layer, implemented by the client
// library. Every call comes on the main thread, without the layer's lock
// held: the view reads the values it needs as one copy (GetValues,
// GetChangedFlags). The layer never destroys its delegate; a delegate that
// owns itself lets go in RxRenderLayerRemoteWillDelete, after which no call
// follows.
class RxRenderLayerRemoteDelegate {
 public:
  // The separation level rose above 0: attach to the layer and show.
  virtual void RxRenderLayerRemoteNeedSeparatedView(RxRenderLayerRemote*) {}
  // The separation level fell to 0 or below: detach and go.
  virtual void RxRenderLayerRemoteDontNeedSeparatedView(RxRenderLayerRemote*) {}
  // Values changed while separated: apply them, then ResetChangedFlags.
  virtual void RxRenderLayerRemoteDidChangeValues(RxRenderLayerRemote*) {}
  virtual void RxRenderLayerRemoteWillDelete(RxRenderLayerRemote*) {}

 protected:
  ~RxRenderLayerRemoteDelegate() = default;
};

// Makes a layer's delegate at its first need of a separated view; registered
// once at start-up, not owned. Called on the main thread.
class RxRenderLayerRemoteDelegateFactory {
 public:
  virtual RxRenderLayerRemoteDelegate* CreateRxRenderLayerRemoteDelegate() = 0;

 protected:
  ~RxRenderLayerRemoteDelegateFactory() = default;
};

// The device mirror of a render layer: applies layer packages on the
// "RxContext" runner (cloning the layer first for render traces that still
// refer to it), collects what changed in four flags, and tells the delegate
// on the main thread.
//
// Threads: packages and the deletion on the "RxContext" runner; the
// Delegate* halves and the delegate on the main thread; accessors anywhere.
// The layer's lock guards the values, the flags, the delegate pointer and
// the deleted flag; no delegate call is made with it held. Ownership: holds
// one reference on itself until DelegateWillDelete gives it up after the
// server's deletion; every posted task holds one. Death as RxObject.
class RxRenderLayerRemote : public RxRenderLayer {
 public:
  static constexpr uint8_t kLayerPackage = 0;

  // Which values changed since the delegate last reset the flags.
  struct ChangedFlags {
    bool parentFrame = false;
    bool rect = false;
    bool fixedPosition = false;
    bool separationLevel = false;
    bool operator==(const ChangedFlags& other) const = default;
  };

  static void Create(SmartPointer<RepObject> repObject);
  // Set once at start-up, before any layer exists; null removes it.
  static void SetDelegateFactory(RxRenderLayerRemoteDelegateFactory* factory);

  ChangedFlags GetChangedFlags() const;
  void ResetChangedFlags();
  // Whether the layer's will-delete notice has run (any thread).
  bool IsWillDelete() const;
  RxRenderLayerRemoteDelegate* GetDelegate() const;

  RxVersionObject* CreateClone() override;

  // Applies one layer package's values ("RxContext" runner).
  void OnSetLayerInfo(const RxRenderLayerValues& values);

  // Main-thread halves, posted by OnSetLayerInfo and the deletion.
  void DelegateNeedSeparatedView();
  void DelegateDontNeedSeparatedView();
  void DelegateDidChangeValues();
  void DelegateWillDelete();

 protected:
  explicit RxRenderLayerRemote(SmartPointer<RepObject> repObject);
  explicit RxRenderLayerRemote(uint32_t layerId) : RxRenderLayer(layerId) {}
  ~RxRenderLayerRemote() override = default;

 private:
  void OnPackage(SmartPointer<RepObject> repObject, BlockStream* package);
  void OnDelete(SmartPointer<RepObject> repObject);
  void PostToMain(void (RxRenderLayerRemote::*half)());

  RxRenderLayerRemoteDelegate* m_delegate GUARDED_BY(m_lock) = nullptr;
  ChangedFlags m_changed GUARDED_BY(m_lock);
  bool m_deleted GUARDED_BY(m_lock) = false;
};

}  // namespace quorvex
