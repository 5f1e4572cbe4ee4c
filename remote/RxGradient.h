#pragma once

#include "remote/RxVersionObject.h"

namespace quorvex {

// A remote gradient (type 1004), a versioned object. Threads, ownership and
// death as RxObject.
class RxGradient : public RxVersionObjectImpl<RxContextType::kGradient> {
 protected:
  using RxVersionObjectImpl::RxVersionObjectImpl;
  ~RxGradient() override = default;
};

}  // namespace quorvex
