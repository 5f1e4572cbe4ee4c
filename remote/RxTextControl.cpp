/*
 * Receives a text control's layer info and deletion through callbacks, and guards its clip
 * rectangle with a lock because drawing threads set it.
 */
#include "remote/RxTextControl.h"

#include <memory>

#include "base/thread/ThreadCheck.h"
#include "remote/RxContext.h"
#include "remote/RxPackageReader.h"

namespace quorvex {

void RxTextControl::CreateRemote(SmartPointer<RepObject> repObject) {
  // The new control is not stored here; it stays alive until OnRepObjectDeleted releases it.
  if (repObject) new RxTextControlRemote(std::move(repObject));
}

RxTextControlRemote::RxTextControlRemote(SmartPointer<RepObject> repObject) : RxTextControl(std::move(repObject)) {
  RxReceiveOnContextRunner(GetRepObject(), this, &RxTextControlRemote::OnPackage, this,
                           &RxTextControlRemote::OnRepObjectDeleted);
}

void RxTextControlRemote::OnPackage(SmartPointer<RepObject>, BlockStream* package) {
  RxPackageReader reader(package);
  uint8_t kind = 0;
  // A package whose kind cannot be read, or is another kind, is ignored.
  if (reader.ReadKind(kind) && kind == kLayerInfoPackage) ReceiveLayerInfo(reader.It());
}

void RxTextControlRemote::OnRepObjectDeleted(SmartPointer<RepObject>) {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  Release();
}

void RxTextControlRemote::SetClipRect(const RxFloatRect& rect) {
  ScopeLocker locker(m_clipLock);
  m_clipRect = rect;
}

RxFloatRect RxTextControlRemote::GetClipRect() const {
  ScopeLocker locker(m_clipLock);
  // Returned by value, so the copy is made before the lock is released.
  return m_clipRect;
}

}  // namespace quorvex
