#pragma once

#include "base/thread/ThreadCheck.h"
#include "remote/context/RxContext.h"

namespace quorvex {

// The device mirror of an element whose replicated object needs only its
// deletion handled: the mirror holds itself until the peer (or the context)
// deletes the object, then lets go on the "RxContext" runner. Threads,
// ownership and death as RxObject.
template <class Element>
class RxElementMirror : public Element {
 protected:
  explicit RxElementMirror(SmartPointer<RepObject> repObject) : Element(std::move(repObject)) {
    this->GetRepObject()->SetDeleteCallback(this, &RxElementMirror::OnRepObjectDeleted,
                                            RxContext::SharedTaskRunner());
  }
  ~RxElementMirror() override = default;

 private:
  void OnRepObjectDeleted(SmartPointer<RepObject>) {
    QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
    this->Release();
  }
};

}  // namespace quorvex
