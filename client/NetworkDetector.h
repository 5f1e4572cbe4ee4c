#pragma once

#include <memory>
#include <set>

#include "base/Lock.h"
#include "base/Reachability.h"
#include "base/SmartPointer.h"
#include "base/TaskRunner.h"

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
// and whether it is Wi-Fi, one task waiting for a network, and callbacks on
// a change.
// Threads: queries from any thread (locked); created, notified and calling
// back on the main thread (its monitor's run loop). One per process
// (Instance), never destroyed outside tests (ResetForTesting).
class NetworkDetector final : public ReachabilityObserver {
 public:
  static NetworkDetector* Instance();
  // Test-only: drops the detector (a waiting task is deleted unrun).
  static void ResetForTesting();

  // Registering twice keeps one entry.
  void RegisterCallback(NetworkDetectorCallback* callback);
  bool IsNetworkReady() const;
  bool IsNetworkUseWiFi() const;
  // Takes the task; it is posted to the main thread as soon as a network is
  // up. A later call replaces (deletes) a task still waiting.
  void WaitNetworkReady(TaskRunner::Task* task);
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
  std::unique_ptr<TaskRunner::Task> m_waitTask;
  std::set<NetworkDetectorCallback*> m_callbacks GUARDED_BY(m_lock);
};

}  // namespace quorvex
