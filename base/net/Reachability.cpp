/*
 * Turns the platform source's reachability flags into one of three statuses and passes change
 * notices on to observers. The constructor computes a first status, which is all Query uses. Once
 * StartNotifier has scheduled the source, OnNotice recomputes the status before telling the
 * observers, so they read the new value.
 */
#include "base/net/Reachability.h"

#include <vector>

#include "platform/net/ReachabilitySource.h"

namespace quorvex {

SmartPointer<Reachability> Reachability::Create() {
  SmartPointer<Reachability> reachability(new Reachability(SockAddr(0, 0)));
  reachability->StartNotifier();
  return reachability;
}

ReachabilityStatus Reachability::Query() {
  SmartPointer<Reachability> reachability(new Reachability(SockAddr(0, 0)));
  return reachability->status;
}

Reachability::Reachability(const SockAddr&) : m_target(platform::ReachabilitySource::Create()) {
  UpdateStatus();
}

Reachability::~Reachability() {
  // The scheduled closure holds a bare this, so it is unscheduled before the source and the
  // observers go away.
  StopNotifier();
  m_target.reset();
  m_observers.Clear();
}

void Reachability::Attach(ReachabilityObserver* observer) { m_observers.Register(observer); }

void Reachability::Detach(ReachabilityObserver* observer) { m_observers.Unregister(observer); }

bool Reachability::StartNotifier() {
  if (!m_target) return false;
  return m_target->Schedule([this] { OnNotice(); });
}

void Reachability::StopNotifier() {
  if (m_target) m_target->Unschedule();
}

void Reachability::UpdateStatus() {
  uint32_t flags = 0;
  // Without a source or readable flags the previous status stays.
  if (!m_target || !m_target->GetFlags(&flags)) return;
  if (!(flags & platform::kReachabilityReachable)) {
    status = NoNetwork;
  } else if (flags & platform::kReachabilityIsWWAN) {
    // Tested before connection-required, so a cellular link counts as DataNetwork even with that
    // flag set.
    status = DataNetwork;
  } else if (!(flags & platform::kReachabilityConnectionRequired)) {
    status = WiFi;
  } else if ((flags & (platform::kReachabilityConnectionOnTraffic |
                       platform::kReachabilityConnectionOnDemand)) &&
             !(flags & platform::kReachabilityInterventionRequired)) {
    status = WiFi;
  } else {
    status = NoNetwork;
  }
}

void Reachability::OnNotice() {
  // Held across the walk: an observer may drop the last outside reference.
  SmartPointer<Reachability> self(this);
  UpdateStatus();
  // An observer detached during this notice (and perhaps destroyed by its
  // owner) is skipped.
  m_observers.Invoke(&ReachabilityObserver::OnReachabilityStatusChanged, self);
}

}  // namespace quorvex
