#pragma once

#include "remote/RxObject.h"

namespace quorvex {

// A remote image (type 1005). Threads, ownership and death as RxObject.
class RxImage : public RxObjectImpl<RxContextType::kImage> {
 protected:
  using RxObjectImpl::RxObjectImpl;
  ~RxImage() override = default;
};

}  // namespace quorvex
