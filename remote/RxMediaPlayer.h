#pragma once

#include "remote/RxHTMLElementObject.h"

namespace quorvex {

// A remote media player element (type 1015). Threads, ownership and death as
// RxObject.
class RxMediaPlayer : public RxHTMLElementObjectImpl<RxContextType::kMediaPlayer> {
 public:
  static void CreateRemote(SmartPointer<RepObject> repObject);

  void SetFrameRect(const RxIntRect& rect) override { m_frameRect = rect; }
  const RxIntRect& GetFrameRect() const override { return m_frameRect; }

 protected:
  using RxHTMLElementObjectImpl::RxHTMLElementObjectImpl;
  ~RxMediaPlayer() override = default;

 private:
  RxIntRect m_frameRect;
};

// The device mirror: deletion on the "RxContext" runner.
class RxMediaPlayerRemote : public RxMediaPlayer {
 public:
  explicit RxMediaPlayerRemote(SmartPointer<RepObject> repObject);

  // A player is never clipped.
  void SetClipRect(const RxFloatRect&) {}

 protected:
  ~RxMediaPlayerRemote() override = default;

 private:
  void OnRepObjectDeleted(SmartPointer<RepObject> repObject);
};

}  // namespace quorvex
