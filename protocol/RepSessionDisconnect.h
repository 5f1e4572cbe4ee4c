#pragma once

#include <cstdint>

#include "base/net/SocketThread.h"
#include "base/task/Closure.h"
#include "base/task/SequenceChecker.h"
#include "base/thread/Lock.h"

namespace quorvex {

// The bookkeeping of a session's disconnects: the requests on their way to
// the session's thread (a newer request or the end of the connection makes
// them stale), and the graceful wait for the disconnect message to go out,
// with the caller's done closure and the time-out that ends the wait.
//
// Its state; only SetState changes it, and an illegal step trips a debug
// check:
//   kIdle          no graceful disconnect is waiting
//   kGracefulWait  the disconnect message is on its way: done and the
//                  time-out are held
//
// Threads: part of a RepSession and guarded by the session's lock; requests
// may be made on any thread, the graceful wait runs on the session's thread
// (checked, bound by its first wait), where the time-out also runs under the
// session's lock. Owned by value by the session; dies with it.
class RepSessionDisconnect {
 public:
  enum class State : uint8_t { kIdle, kGracefulWait };
  static const char* StateName(State state);
  static bool IsLegalTransition(State from, State to);

  // A graceful disconnect whose disconnect message has not gone out by then
  // is finished as a forced one.
  static constexpr int kGracefulTimeoutMs = 5000;

  explicit RepSessionDisconnect(const Lock& sessionLock);
  RepSessionDisconnect(const RepSessionDisconnect&) = delete;
  RepSessionDisconnect& operator=(const RepSessionDisconnect&) = delete;

  State GetState() const { return m_state; }

  // A new request: every earlier one still on its way becomes stale. The
  // step is wrapped to run nothing once stale.
  Callback<void(Closure&)> NewRequest(Callback<void(Closure&)> step);
  // Every request on its way becomes stale.
  void CancelRequests() { m_requests.Cancel(); }

  // Starts the graceful wait (on the session's thread): keeps done, posts
  // timeout to thread, and hands back sent wrapped as the completion of the
  // disconnect message, which the end of the connection or a newer request
  // makes stale.
  Closure BeginGracefulWait(Closure done, SocketThread* thread, Closure timeout, Closure sent);
  // The caller's done closure of the graceful wait (or none), taken.
  Closure TakeDone() { return std::move(m_done); }

  // The connection ended: requests and the time-out are stale and the
  // graceful wait is over (a done closure not taken yet stays held).
  void ConnectionEnded();

 private:
  void SetState(State state);

  State m_state = State::kIdle;
  CancelableClosure m_requests;
  Closure m_done;
  // Holds a reference on the session while pending; posted and cancelled
  // under the session's lock and run under it.
  PendingClosure m_timeout;
  QV_SEQUENCE_CHECKER(m_sequence);
};

}  // namespace quorvex
