/*
 * Makes the mirror of a plug-in object and guards its clip rectangle, so GetClipRect copies a
 * whole rectangle and never a half-written one.
 */
#include "remote/RxPepperObject.h"

namespace quorvex {

void RxPepperObject::CreateRemote(SmartPointer<RepObject> repObject) {
  if (repObject) new RxPepperObjectRemote(std::move(repObject));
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
