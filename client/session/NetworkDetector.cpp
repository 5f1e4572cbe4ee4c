/*
 * Keeps the current network status in step with a reachability monitor and passes changes on. The
 * monitor's notification updates the status under m_lock, posts a waiting completion if a network
 * is up, and then tells the registered callbacks with the lock released. Queries read the stored
 * status and do not probe the network. The first Instance call creates the detector and so must
 * come from the main thread.
 */
#include "client/session/NetworkDetector.h"

#include <mutex>
#include <vector>

#include "base/system/PlatformUtil.h"
#include "base/thread/ThreadCheck.h"
#include "client/session/LogManager.h"

namespace quorvex {

namespace {

std::mutex& InstanceMutex() {
  static std::mutex mutex;
  return mutex;
}
NetworkDetector* g_instance = nullptr;

LogChannel* NetworkChannel() { return LogManager::Instance()->Channel("network"); }

}  // namespace

const char* NetworkDetector::StatusToText(ReachabilityStatus status) {
  switch (status) {
    case NoNetwork:
      return "NoNetwork";
    case WiFi:
      return "WiFi";
    case DataNetwork:
      return "DataNetwork";
  }
  return "Unknown";
}

NetworkDetector* NetworkDetector::Instance() {
  std::lock_guard<std::mutex> guard(InstanceMutex());
  // The constructor runs with the mutex held, so nothing it calls may come back to Instance: the
  // mutex is not recursive and the thread would block on itself.
  if (!g_instance) g_instance = new NetworkDetector;
  return g_instance;
}

void NetworkDetector::ResetForTesting() {
  NetworkDetector* old;
  {
    std::lock_guard<std::mutex> guard(InstanceMutex());
    old = g_instance;
    g_instance = nullptr;
  }
  // Deleted after the mutex is released, so code run by the destructor can take it. Pointers
  // handed out earlier by Instance dangle from here on.
  delete old;
}

NetworkDetector::NetworkDetector() {
  // The monitor notifies on the run loop of the thread that makes it.
  QV_ASSERT_MAIN_THREAD();
  m_monitor = Reachability::Create();
  if (m_monitor) {
    // Without a monitor the status stays NoNetwork.
    m_status = m_monitor->status;
    m_monitor->Attach(this);
  }
  NetworkChannel()->Printf("Status is %s", StatusToText(m_status));
}

NetworkDetector::~NetworkDetector() {
  if (m_monitor) m_monitor->Detach(this);
}

void NetworkDetector::RegisterCallback(NetworkDetectorCallback* callback) {
  if (!callback) return;
  ScopeLocker locker(m_lock);
  m_callbacks.insert(callback);
}

bool NetworkDetector::IsNetworkReady() const {
  ScopeLocker locker(m_lock);
  return m_status != NoNetwork;
}

bool NetworkDetector::IsNetworkUseWiFi() const {
  ScopeLocker locker(m_lock);
  return m_status == WiFi;
}

ReachabilityStatus NetworkDetector::GetStatus() const {
  ScopeLocker locker(m_lock);
  return m_status;
}

void NetworkDetector::WaitNetworkReady(Closure completion) {
  // A replaced completion is destroyed after the lock: its captures' owners
  // may call back in.
  Closure replaced;
  // Must be declared after the closure above: locals are destroyed in reverse order, so the lock
  // is released first.
  ScopeLocker locker(m_lock);
  replaced = std::move(m_waitCompletion);
  // An empty completion thus only drops the waiting one, as CancelWait does.
  if (!completion) return;
  if (m_status != NoNetwork) {
    TaskRunner::PostClosureInMainThread(FROM_HERE, std::move(completion));
  } else {
    m_waitCompletion = std::move(completion);
  }
}

// Reaches only a completion still waiting; one already posted to the main thread runs anyway.
void NetworkDetector::CancelWait() {
  Closure cancelled;
  ScopeLocker locker(m_lock);
  cancelled = std::move(m_waitCompletion);
}

void NetworkDetector::OnReachabilityStatusChanged(SmartPointer<Reachability> reachability) {
  QV_ASSERT_MAIN_THREAD();
  std::vector<NetworkDetectorCallback*> callbacks;
  {
    ScopeLocker locker(m_lock);
    ReachabilityStatus old = m_status;
    // A null monitor leaves the status as it was, so no change is reported.
    if (reachability) m_status = reachability->status;
    if (m_status != old) {
      NetworkChannel()->Printf("Status changes from %s to %s", StatusToText(old),
                               StatusToText(m_status));
      // Copied so the loop below can run unlocked; a callback registered during that loop first
      // hears of the next change. Going from WiFi to DataNetwork also counts as a change.
      callbacks.assign(m_callbacks.begin(), m_callbacks.end());
    }
    if (m_status != NoNetwork && m_waitCompletion) {
      DebugStringPrintf("NetworkDetector::OnReachabilityStatusChanged fire completion task");
      TaskRunner::PostClosureInMainThread(FROM_HERE, std::move(m_waitCompletion));
    }
  }
  // Told without the lock; a callback may ask the detector again.
  for (NetworkDetectorCallback* callback : callbacks) {
    callback->OnNetworkDetectorDidChangedNetworkState();
  }
}

}  // namespace quorvex
