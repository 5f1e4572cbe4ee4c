#pragma once

#include "base/SmartObjectBase.h"

namespace quorvex {

// A node of a render trace that commands enter and leave while replaying.
// Reference counted; created by the command parser, shared by the commands
// that enter it, dies with the last reference.
class RxRenderNode : public SmartObjectBase {
 protected:
  ~RxRenderNode() override = default;
};

}  // namespace quorvex
