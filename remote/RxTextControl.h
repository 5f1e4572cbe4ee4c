#pragma once

#include "base/thread/Lock.h"
#include "remote/RxHTMLElementObject.h"

namespace quorvex {

// A remote native text control (type 1014). Threads, ownership and death as
// RxObject.
class RxTextControl : public RxHTMLElementObjectImpl<RxContextType::kTextControl> {
 public:
  static constexpr uint8_t kLayerInfoPackage = 8;

  static void CreateRemote(SmartPointer<RepObject> repObject);

  void SetFrameRect(const RxIntRect& rect) override { m_frameRect = rect; }
  const RxIntRect& GetFrameRect() const override { return m_frameRect; }

 protected:
  using RxHTMLElementObjectImpl::RxHTMLElementObjectImpl;
  ~RxTextControl() override = default;

 private:
  RxIntRect m_frameRect;
};

// The device mirror: layer-info packages and deletion on the "RxContext"
// runner; the clip rectangle set by drawing threads.
class RxTextControlRemote : public RxTextControl {
 public:
  explicit RxTextControlRemote(SmartPointer<RepObject> repObject);

  // The visible part of the control in the graphics context's creation
  // space, or an empty rectangle.
  void SetClipRect(const RxFloatRect& rect);
  RxFloatRect GetClipRect() const;

 protected:
  ~RxTextControlRemote() override = default;

 private:
  void OnPackage(SmartPointer<RepObject> repObject, BlockStream* package);
  void OnRepObjectDeleted(SmartPointer<RepObject> repObject);

  mutable Lock m_clipLock;
  RxFloatRect m_clipRect GUARDED_BY(m_clipLock);
};

}  // namespace quorvex
