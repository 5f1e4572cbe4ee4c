/*
 * Mirrors a replicated external object on the device, from CreateRemote until the deletion
 * callback on the shared runner releases it.
 */
#include "remote/RxExternalObject.h"

#include "base/thread/ThreadCheck.h"
#include "remote/RxContext.h"

namespace quorvex {

void RxExternalObject::CreateRemote(SmartPointer<RepObject> repObject) {
  // The pointer is dropped on purpose: the self reference keeps the object until
  // OnRepObjectDeleted.
  if (repObject) new RxExternalObjectRemote(std::move(repObject));
}

RxExternalObjectRemote::RxExternalObjectRemote(SmartPointer<RepObject> repObject)
    : RxExternalObject(std::move(repObject)) {
  GetRepObject()->SetDeleteCallback(this, &RxExternalObjectRemote::OnRepObjectDeleted,
                                    RxContext::SharedTaskRunner());
}

void RxExternalObjectRemote::OnRepObjectDeleted(SmartPointer<RepObject>) {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  Release();
}

}  // namespace quorvex
