#pragma once

#include "remote/RxElementMirror.h"
#include "remote/RxHTMLElementObject.h"

namespace quorvex {

// A remote media player element (type 1015). Threads, ownership and death as
// RxObject.
class RxMediaPlayer : public RxFramedElementObject<RxContextType::kMediaPlayer> {
 public:
  static void CreateRemote(SmartPointer<RepObject> repObject);

 protected:
  using RxFramedElementObject::RxFramedElementObject;
  ~RxMediaPlayer() override = default;
};

// The device mirror: deletion on the "RxContext" runner.
class RxMediaPlayerRemote : public RxElementMirror<RxMediaPlayer> {
 public:
  explicit RxMediaPlayerRemote(SmartPointer<RepObject> repObject) : RxElementMirror(std::move(repObject)) {}

  // A player is never clipped.
  void SetClipRect(const RxFloatRect&) {}

 protected:
  ~RxMediaPlayerRemote() override = default;
};

}  // namespace quorvex
