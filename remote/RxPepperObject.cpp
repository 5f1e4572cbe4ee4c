#include "remote/RxPepperObject.h"

#include "base/ThreadCheck.h"
#include "remote/RxContext.h"

namespace quorvex {

void RxPepperObject::CreateRemote(SmartPointer<RepObject> repObject) {
  if (repObject) new RxPepperObjectRemote(std::move(repObject));
}

RxPepperObjectRemote::RxPepperObjectRemote(SmartPointer<RepObject> repObject)
    : RxPepperObject(std::move(repObject)) {
  GetRepObject()->SetDeleteCallback(this, &RxPepperObjectRemote::OnRepObjectDeleted, RxContext::SharedTaskRunner());
}

void RxPepperObjectRemote::OnRepObjectDeleted(SmartPointer<RepObject>) {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  Release();
}

void RxPepperObjectRemote::SetClipRect(const RxFloatRect& rect) {
  ScopeLocker locker(m_clipLock);
  m_clipRect = rect;
}

RxFloatRect RxPepperObjectRemote::GetClipRect() const {
  ScopeLocker locker(m_clipLock);
  return m_clipRect;
}

}  // namespace quorvex
