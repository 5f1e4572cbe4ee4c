#pragma once

#include "base/thread/Lock.h"
#include "remote/RxElementMirror.h"
#include "remote/RxHTMLElementObject.h"

namespace quorvex {

// A remote plug-in object (type 1016). Threads, ownership and death as
// RxObject.
class RxPepperObject : public RxFramedElementObject<RxContextType::kPepperObject> {
 public:
  static void CreateRemote(SmartPointer<RepObject> repObject);

 protected:
  using RxFramedElementObject::RxFramedElementObject;
  ~RxPepperObject() override = default;
};

// The device mirror: deletion on the "RxContext" runner; the clip rectangle
// set by drawing threads.
class RxPepperObjectRemote : public RxElementMirror<RxPepperObject> {
 public:
  explicit RxPepperObjectRemote(SmartPointer<RepObject> repObject) : RxElementMirror(std::move(repObject)) {}

  void SetClipRect(const RxFloatRect& rect);
  RxFloatRect GetClipRect() const;

 protected:
  ~RxPepperObjectRemote() override = default;

 private:
  mutable Lock m_clipLock;
  RxFloatRect m_clipRect GUARDED_BY(m_clipLock);
};

}  // namespace quorvex
