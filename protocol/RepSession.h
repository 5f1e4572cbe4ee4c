#pragma once

#include "base/SmartPointer.h"
#include "base/SocketThread.h"

namespace quorvex {

// The replication session. For now only its process-wide protocol thread.
class RepSession {
 public:
  // The protocol thread "SocketThread": created and started on the first
  // call, the same thread afterwards, alive until the process ends.
  static SocketThread* GetDefaultThread();
  // Test hook: makes thread the protocol thread (null: the next call of
  // GetDefaultThread creates a new one) and stops the previous one, whose
  // unrun tasks are dropped.
  static void SetDefaultThreadForTesting(SocketThread* thread);
};

}  // namespace quorvex
