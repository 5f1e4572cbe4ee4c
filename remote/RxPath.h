#pragma once

#include "remote/RxHashObject.h"

namespace quorvex {

// A remote path (type 1007). Threads, ownership and death as RxObject.
class RxPath : public RxHashObjectImpl<RxContextType::kPath> {
 protected:
  using RxHashObjectImpl::RxHashObjectImpl;
  ~RxPath() override = default;
};

}  // namespace quorvex
