#pragma once

#include "remote/RxObject.h"

namespace quorvex {

// A remote external object (type 1012). Threads, ownership and death as
// RxObject; RxExternalObjectRemote drops the self reference when the server
// deletes the replicated object.
class RxExternalObject : public RxObjectImpl<RxContextType::kExternalObject> {
 public:
  static void CreateRemote(SmartPointer<RepObject> repObject);

 protected:
  using RxObjectImpl::RxObjectImpl;
  ~RxExternalObject() override = default;
};

// The device mirror: handles the replicated object's deletion on the
// "RxContext" runner.
class RxExternalObjectRemote : public RxExternalObject {
 public:
  explicit RxExternalObjectRemote(SmartPointer<RepObject> repObject);

 protected:
  ~RxExternalObjectRemote() override = default;

 private:
  void OnRepObjectDeleted(SmartPointer<RepObject> repObject);
};

}  // namespace quorvex
