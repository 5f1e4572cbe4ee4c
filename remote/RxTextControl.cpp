#include "remote/RxTextControl.h"

#include <memory>

#include "base/ThreadCheck.h"
#include "remote/RxContext.h"

namespace quorvex {

void RxTextControl::CreateRemote(SmartPointer<RepObject> repObject) {
  if (repObject) new RxTextControlRemote(std::move(repObject));
}

RxTextControlRemote::RxTextControlRemote(SmartPointer<RepObject> repObject) : RxTextControl(std::move(repObject)) {
  TaskRunner* runner = RxContext::SharedTaskRunner();
  GetRepObject()->SetPackageCallback(this, &RxTextControlRemote::OnPackage, runner);
  GetRepObject()->SetDeleteCallback(this, &RxTextControlRemote::OnRepObjectDeleted, runner);
}

void RxTextControlRemote::OnPackage(SmartPointer<RepObject>, BlockStream* package) {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  std::unique_ptr<BlockStream> owned(package);
  if (!owned) return;
  BlockStream::Iterator it = owned->GetIterator();
  uint8_t kind = 0;
  it >> kind;
  if (it.HasParseError()) return;
  if (kind == kLayerInfoPackage) ReceiveLayerInfo(it);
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
  return m_clipRect;
}

}  // namespace quorvex
