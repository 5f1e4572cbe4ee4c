#pragma once

#include "remote/RxHTMLElementObject.h"

namespace quorvex {

// A remote embedded object (type 1011). Threads, ownership and death as
// RxObject.
class RxEmbeddedObject : public RxHTMLElementObjectImpl<RxContextType::kEmbeddedObject> {
 public:
  // The visible part of the object in its graphics context's creation space,
  // handed over on the "RxContext" runner; the drawing class keeps it.
  virtual void SetClipRect(const RxFloatRect&) {}

 protected:
  using RxHTMLElementObjectImpl::RxHTMLElementObjectImpl;
  ~RxEmbeddedObject() override = default;
};

}  // namespace quorvex
