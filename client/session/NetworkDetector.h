#pragma once

#include <set>

#include "base/memory/SmartPointer.h"
#include "base/net/Reachability.h"
#include "base/task/Closure.h"
#include "base/task/TaskRunner.h"
#include "base/thread/Lock.h"

namespace quorvex {

// Told when the network status changes (on the main thread). Not owned by
// the detector; registered for the life of the process.
class NetworkDetectorCallback {
 public:
  virtual void OnNetworkDetectorDidChangedNetworkState() = 0;

 protected:
  ~NetworkDetectorCallback() = default;
};

// The session layer's view of network reachability: whether a network is up
// and whether it is Wi-Fi, one completion waiting for a network, and
// callbacks on a change.
// Threads: queries, WaitNetworkReady and CancelWait from any thread (locked);
// created, notified and calling back on the main thread (its monitor's run
// loop), where a waiting completion runs too. One per process (Instance),
// never destroyed outside tests (ResetForTesting, main thread).
class NetworkDetector final : public ReachabilityObserver {
 public:
  static NetworkDetector* Instance();
  // Test-only: drops the detector (a waiting completion is destroyed unrun).
  static void ResetForTesting();

  // Registering twice keeps one entry.
  void RegisterCallback(NetworkDetectorCallback* callback);
  bool IsNetworkReady() const;
  bool IsNetworkUseWiFi() const;
  // The completion is posted to the main thread as soon as a network is up
  // (at once when one is). A later call replaces (destroys unrun) a
  // completion still waiting. A caller that may die first binds it weakly.
  void WaitNetworkReady(Closure completion);
  void CancelWait();
  ReachabilityStatus GetStatus() const;

  void OnReachabilityStatusChanged(SmartPointer<Reachability> reachability) override;

  static const char* StatusToText(ReachabilityStatus status);

 private:
  NetworkDetector();
  ~NetworkDetector();

  mutable Lock m_lock;
  SmartPointer<Reachability> m_monitor GUARDED_BY(m_lock);
  ReachabilityStatus m_status GUARDED_BY(m_lock) = NoNetwork;
  Closure m_waitCompletion GUARDED_BY(m_lock);
  std::set<NetworkDetectorCallback*> m_callbacks GUARDED_BY(m_lock);
};

}  // namespace quorvex
