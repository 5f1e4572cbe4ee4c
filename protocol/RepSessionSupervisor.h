#pragma once

#include <atomic>
#include <cstdint>

#include "base/memory/SmartObjectBase.h"
#include "base/net/SocketThread.h"
#include "base/task/Closure.h"
#include "base/thread/Lock.h"

namespace quorvex {

// A session's watch over its connection while it is connected. Heartbeat
// detection: after a whole test interval without received data it sends a
// probe, and when nothing arrives for the lost time-out after it, reports the
// heartbeat lost (once, until data arrives again). The round-trip test: a
// probe every interval, so that the context measures round trips. Its
// session supplies the probes and the report through the Delegate.
//
// Threads: part of a RepSession and guarded by the session's lock: the
// settings may change on any thread, the timers run on the session's thread
// (checked) under that lock, each holding a reference on the session while
// pending, and are cancelled under it. The marks (Marks) are set by the
// stream's thread without the lock. Owned by value by the session; dies
// with it.
class RepSessionSupervisor {
 public:
  // What the stream's thread tells the supervision without the session's
  // lock. Owned by the session beside the supervisor.
  struct Marks {
    // Data arrived since the last test.
    std::atomic<bool> received{false};
    // The heartbeat was reported lost and has not come back.
    std::atomic<bool> lost{false};
  };

  // The session's side. Called with the session's lock held.
  class Delegate {
   public:
    // Sends a probe through the connection's context; false, with nothing
    // sent, when there is none.
    virtual bool ProbeConnection() = 0;
    // A loss may be reported: connected, with a context.
    virtual bool MayReportHeartbeatLoss() = 0;
    virtual void ReportHeartbeatLost() = 0;

   protected:
    ~Delegate() = default;
  };

  // owner is the reference-counted session the timers keep alive; thread is
  // the one they run on.
  RepSessionSupervisor(const Lock& sessionLock, Delegate& delegate, const SmartObjectBase& owner,
                       SocketThread* thread, Marks& marks);
  RepSessionSupervisor(const RepSessionSupervisor&) = delete;
  RepSessionSupervisor& operator=(const RepSessionSupervisor&) = delete;

  // False, with nothing changed, when a value is below 1. While connected,
  // the watch starts over at once.
  bool EnableHeartbeat(int testIntervalMs, int lostTimeoutMs, bool connected);
  void DisableHeartbeat();
  bool EnableRoundTrip(int intervalMs, bool connected);
  void DisableRoundTrip();

  // The session became connected: the enabled timers start.
  void Start();
  // The session is no longer connected: every timer stops.
  void Stop();

 private:
  void PostTest();
  void PostRoundTrip();
  // A timer step for the given method, keeping the session alive.
  Closure Step(void (RepSessionSupervisor::*method)());
  void OnTest();
  void OnLost();
  void OnRoundTrip();

  Delegate& m_delegate;
  const SmartObjectBase& m_owner;
  SocketThread* const m_thread;
  Marks& m_marks;
  bool m_heartbeatEnabled = false;
  int m_testInterval = 0;
  int m_lostTimeout = 0;
  bool m_roundTripEnabled = false;
  int m_roundTripInterval = 0;
  PendingClosure m_testTimer;
  PendingClosure m_lostTimer;
  PendingClosure m_roundTripTimer;
};

}  // namespace quorvex
