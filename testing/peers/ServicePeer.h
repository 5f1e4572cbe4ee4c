#pragma once

// Tests run the service peer through the tools' runner, which the demo
// shares, under the test namespace's names.

#include "testing/process/ChildProcess.h"
#include "tools/support/ServicePeer.h"

namespace testing_support {

using talvo_tools::ServicePeer;

}  // namespace testing_support
