#include "protocol/RepSessionDisconnect.h"

#include "base/task/SequenceChecker.h"
#include "protocol/RepStateCheck.h"

namespace quorvex {

const char* RepSessionDisconnect::StateName(State state) {
  switch (state) {
    case State::kIdle:
      return "idle";
    case State::kGracefulWait:
      return "graceful wait";
  }
  return "?";
}

bool RepSessionDisconnect::IsLegalTransition(State from, State to) {
  // A graceful wait is never started over: a second one would lose the
  // first one's done closure.
  return from != to || from == State::kIdle;
}

RepSessionDisconnect::RepSessionDisconnect(const Lock& sessionLock) : m_timeout(sessionLock) {
  // Made by the session's owner; bound by the first wait on the session's
  // thread.
  QV_DETACH_FROM_SEQUENCE(m_sequence);
}

void RepSessionDisconnect::SetState(State state) {
  QV_DCHECK_TRANSITION(IsLegalTransition(m_state, state), "RepSessionDisconnect", StateName(m_state),
                       StateName(state));
  m_state = state;
}

Callback<void(Closure&)> RepSessionDisconnect::NewRequest(Callback<void(Closure&)> step) {
  m_requests.Cancel();
  return m_requests.Wrap(std::move(step));
}

Closure RepSessionDisconnect::BeginGracefulWait(Closure done, SocketThread* thread, Closure timeout, Closure sent) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  SetState(State::kGracefulWait);
  m_done = std::move(done);
  thread->PostDelayedClosure(FROM_HERE, m_timeout.Wrap(std::move(timeout)), kGracefulTimeoutMs);
  return m_requests.Wrap(std::move(sent));
}

void RepSessionDisconnect::ConnectionEnded() {
  m_requests.Cancel();
  if (m_state != State::kIdle) SetState(State::kIdle);
  m_timeout.Cancel();
}

}  // namespace quorvex
