#pragma once

#include "tools/demo/RunOptions.h"

namespace talvo_demo {

// The narrated replication session (SessionRun.cpp says what it does); the
// program's exit code. Main thread.
int RunSession(const RunOptions& options);

}  // namespace talvo_demo
