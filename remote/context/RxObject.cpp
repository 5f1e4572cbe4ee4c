/*
 * Ties a device-side object's life to its replicated object and to the table in RxContext. The
 * constructor or SetRepObject lists the object under its id, and the destructor takes it off again
 * before deleting the replicated object. Destruction is steered to the socket thread, or to the
 * main thread when there is none.
 */
#include "remote/context/RxObject.h"

#include <cmath>

#include "base/system/PlatformUtil.h"
#include "base/thread/Thread.h"
#include "remote/context/RxContext.h"

namespace quorvex {

bool RxTypeNumberOf(const PackValue& value, int32_t& type) {
  switch (value.GetType()) {
    case PackValue::TYPE_INT32:
      type = value.GetInt32();
      return true;
    case PackValue::TYPE_INT64:
      // Keeps the low 32 bits: 0x1000003EB gives 0x3EB, which is 1003.
      type = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value.GetInt64())));
      return true;
    case PackValue::TYPE_DOUBLE: {
      const double real = std::trunc(value.GetDouble());
      // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
      if (!(real >= -2147483648.0 && real <= 2147483647.0)) return false;
      type = static_cast<int32_t>(real);
      return true;
    }
    default:
      return false;
  }
}

RxObject::RxObject(SmartPointer<RepObject> repObject) : m_repObject(std::move(repObject)) {
  AddRef();
  if (m_repObject) RxContext::Instance()->SetObject(RxObject::ObjectId(), this);
}

RxObject::~RxObject() {
  if (!m_repObject) return;
  // Needs m_repObject still set, since ObjectId returns 0 without it.
  RxContext::Instance()->RemoveObject(RxObject::ObjectId(), this);
  m_repObject->Delete();
  m_repObject = nullptr;
}

uint32_t RxObject::ObjectId() const { return m_repObject ? m_repObject->GetObjectId() : 0; }

void RxObject::SetRepObject(SmartPointer<RepObject> repObject) {
  m_repObject = std::move(repObject);
  // The qualified call skips a subclass's override, so the table key is the replicated object's
  // own id.
  if (m_repObject) RxContext::Instance()->SetObject(RxObject::ObjectId(), this);
}

bool RxObject::IsOfType(int32_t objectType) const {
  if (!m_repObject) return false;
  int32_t real = 0;
  // An unreadable type counts as 0, which matches none of the listed object types.
  if (!RxTypeNumberOf(m_repObject->GetAttribute(RepObject::kTypeAttribute), real)) real = 0;
  if (real == objectType) return true;
  DebugStringPrintf("WARNING! RxObject type not match, real object type:%d, tested object type:%d", real,
                    objectType);
  return false;
}

void RxObject::Suicide(const RxObject* object) { delete object; }

void RxObject::DeleteThis() const {
  SmartPointer<SocketThread> thread = RxContext::Instance()->GetRepSocketThread();
  // A refused post (the thread is stopping, or there is no main loop yet)
  // deletes here rather than leak.
  if (thread) {
    if (thread->IsCurrentThread() || !thread->PostClosure(FROM_HERE, [this] { Suicide(this); })) delete this;
    return;
  }
  if (WaitableThread::InMainThread() || !TaskRunner::PostClosureInMainThread(FROM_HERE, [this] { Suicide(this); })) {
    delete this;
  }
}

}  // namespace quorvex
