#pragma once

#include "remote/RxObject.h"

namespace quorvex {

// A remote font (type 1003). Threads, ownership and death as RxObject.
class RxFont : public RxObjectImpl<RxContextType::kFont> {
 protected:
  using RxObjectImpl::RxObjectImpl;
  ~RxFont() override = default;
};

}  // namespace quorvex
