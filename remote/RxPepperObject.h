#pragma once

#include "base/Lock.h"
#include "remote/RxHTMLElementObject.h"

namespace quorvex {

// A remote plug-in object (type 1016). Threads, ownership and death as
// RxObject.
class RxPepperObject : public RxHTMLElementObjectImpl<RxContextType::kPepperObject> {
 public:
  static void CreateRemote(SmartPointer<RepObject> repObject);

  void SetFrameRect(const RxIntRect& rect) override { m_frameRect = rect; }
  const RxIntRect& GetFrameRect() const override { return m_frameRect; }

 protected:
  using RxHTMLElementObjectImpl::RxHTMLElementObjectImpl;
  ~RxPepperObject() override = default;

 private:
  RxIntRect m_frameRect;
};

// The device mirror: deletion on the "RxContext" runner; the clip rectangle
// set by drawing threads.
class RxPepperObjectRemote : public RxPepperObject {
 public:
  explicit RxPepperObjectRemote(SmartPointer<RepObject> repObject);

  void SetClipRect(const RxFloatRect& rect);
  RxFloatRect GetClipRect() const;

 protected:
  ~RxPepperObjectRemote() override = default;

 private:
  void OnRepObjectDeleted(SmartPointer<RepObject> repObject);

  mutable Lock m_clipLock;
  RxFloatRect m_clipRect;
};

}  // namespace quorvex
