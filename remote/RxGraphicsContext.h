#pragma once

#include "remote/RxObject.h"

namespace quorvex {

// A remote graphics context (type 1002). Threads, ownership and death as
// RxObject.
class RxGraphicsContext : public RxObjectImpl<RxContextType::kGraphicsContext> {
 protected:
  using RxObjectImpl::RxObjectImpl;
  ~RxGraphicsContext() override = default;
};

}  // namespace quorvex
