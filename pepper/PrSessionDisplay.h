#pragma once

#include "base/memory/SmartObjectBase.h"

namespace quorvex {

// The plug-in display session that makes displays and carries their
// connection to the plug-in host.
//
// Threads: any thread. Ownership: reference counted; each display holds its
// session until the display is deleted.
class PrSessionDisplay : public SmartObjectBase {
 public:
  PrSessionDisplay() = default;

 protected:
  ~PrSessionDisplay() override = default;
};

}  // namespace quorvex
