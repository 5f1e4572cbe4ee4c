#pragma once

#include <memory>

#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/net/SockAddr.h"
#include "base/task/CallbackSet.h"

namespace platform {
class ReachabilitySource;
}

namespace quorvex {

enum ReachabilityStatus {
  NoNetwork = 0,
  // Reachable over a local network (Wi-Fi or wired).
  WiFi = 1,
  // Reachable over the cellular data network.
  DataNetwork = 2,
};

class Reachability;

class ReachabilityObserver : public CommonBase {
 public:
  // Called on every change notice, whether or not the status changed.
  virtual void OnReachabilityStatusChanged(SmartPointer<Reachability> reachability) = 0;

 protected:
  ~ReachabilityObserver() = default;
};

// Network reachability monitor. Not locked: creation, observers, notices and
// the last release all happen on one thread, whose run loop delivers the
// notices (the main thread).
class Reachability : public SmartObjectBase {
 public:
  // A monitor for the IPv4 any-address, notifying from the calling thread's
  // run loop.
  static SmartPointer<Reachability> Create();
  // The current status from a temporary monitor; any thread.
  static ReachabilityStatus Query();

  // The status is read once. The system source watches the default route,
  // which is what the IPv4 any-address reaches; the address selects nothing
  // further.
  explicit Reachability(const SockAddr& address);
  ~Reachability() override;

  // Adding twice keeps one entry; removing an absent observer does nothing.
  // Observers are told in the order they were added.
  void Attach(ReachabilityObserver* observer);
  void Detach(ReachabilityObserver* observer);

  bool StartNotifier();
  void StopNotifier();
  void UpdateStatus();

 private:
  void OnNotice();

  CallbackSet<ReachabilityObserver> m_observers;

 public:
  // The last status computed; NoNetwork until the flags were read once.
  ReachabilityStatus status = NoNetwork;

 private:
  std::unique_ptr<platform::ReachabilitySource> m_target;
};

}  // namespace quorvex
