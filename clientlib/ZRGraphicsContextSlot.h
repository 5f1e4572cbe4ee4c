#pragma once

#include "base/memory/SmartPointer.h"
#include "base/thread/Lock.h"
#include "remote/replay/RxGraphicsContextCG.h"

namespace talvo {

// The graphics context a view replays on the tile-drawing thread while the
// main thread gives and replaces it. A context replaced or cleared is let go
// after the lock is left: its last reference may tear it down, which takes
// the remote context's own locks.
// Threads: Get on any thread; Set on the main thread (checked); Clear where
// the owner ends. Owned by value by its view; holds the context until
// cleared.
class ZRGraphicsContextSlot {
 public:
  quorvex::SmartPointer<quorvex::RxGraphicsContextCG> Get() const;
  // Stores context; false (nothing changes) when it is the one stored.
  bool Set(quorvex::SmartPointer<quorvex::RxGraphicsContextCG> context);
  void Clear();

 private:
  mutable quorvex::Lock m_lock;
  quorvex::SmartPointer<quorvex::RxGraphicsContextCG> m_context GUARDED_BY(m_lock);
};

}  // namespace talvo
