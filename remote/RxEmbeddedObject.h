#pragma once

#include "remote/RxHTMLElementObject.h"

namespace quorvex {

// A remote embedded object (type 1011). Threads, ownership and death as
// RxObject.
class RxEmbeddedObject : public RxHTMLElementObjectImpl<RxContextType::kEmbeddedObject> {
 protected:
  using RxHTMLElementObjectImpl::RxHTMLElementObjectImpl;
  ~RxEmbeddedObject() override = default;
};

}  // namespace quorvex
