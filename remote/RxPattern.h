#pragma once

#include "remote/RxVersionObject.h"

namespace quorvex {

// A remote pattern (type 1008), a versioned object. Threads, ownership and
// death as RxObject.
class RxPattern : public RxVersionObjectImpl<RxContextType::kPattern> {
 protected:
  using RxVersionObjectImpl::RxVersionObjectImpl;
  ~RxPattern() override = default;
};

}  // namespace quorvex
