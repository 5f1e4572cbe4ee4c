#pragma once

// Test support runs its helper programs through the tools' child process
// (shared with the demo) under the test namespace's names.

#include "tools/support/ChildProcess.h"

namespace testing_support {

using talvo_tools::ChildProcess;
using talvo_tools::RunProgram;
using talvo_tools::WriteTextFile;

}  // namespace testing_support
