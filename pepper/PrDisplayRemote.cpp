#include "pepper/PrDisplayRemote.h"

#include "base/encoding/PackValue.h"
#include "pepper/PrSessionDisplay.h"

namespace quorvex {

PrDisplayRemote::PrDisplayRemote(SmartPointer<PrSessionDisplay> session, PrDisplayRemoteDelegate* delegate)
    : m_delegate(delegate), m_session(std::move(session)) {
  AddRef();
}

void PrDisplayRemote::Connect(RepContext* context, uint32_t instanceId) {
  if (!context) return;
  SmartPointer<RepObject> object = context->NewSuspendedObject(kSendPriority);
  if (!object) return;
  object->SetAttribute(RepObject::Attribute(-1), PackValue(kTypeName));
  object->SetAttribute(RepObject::Attribute(0), PackValue(static_cast<int>(instanceId)));
  object->Resume();
  PrDisplayRemoteDelegate* delegate = nullptr;
  {
    ScopeLocker locker(m_lock);
    if (m_deleted) {
      object->Delete();
      return;
    }
    m_object = object;
    delegate = m_delegate;
  }
  if (delegate) delegate->OnPrDisplayDidCreate(this);
}

void PrDisplayRemote::Delete() {
  PrDisplayRemoteDelegate* delegate = nullptr;
  SmartPointer<RepObject> object;
  SmartPointer<PrSessionDisplay> session;
  {
    ScopeLocker locker(m_lock);
    if (m_deleted) return;
    m_deleted = true;
    delegate = m_delegate;
    m_delegate = nullptr;
    object.swap(m_object);
    session.swap(m_session);
  }
  if (delegate) delegate->OnPrDisplayWillDelete(this);
  if (object) object->Delete();
  Release();
}

void PrDisplayRemote::SetDelegate(PrDisplayRemoteDelegate* delegate) {
  ScopeLocker locker(m_lock);
  m_delegate = delegate;
}

SmartPointer<RepObject> PrDisplayRemote::GetRepObject() const {
  ScopeLocker locker(m_lock);
  return m_object;
}

}  // namespace quorvex
