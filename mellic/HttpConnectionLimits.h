#pragma once

#include <cstddef>
#include <cstdint>
#include <set>

#include "base/memory/SmartPointer.h"
#include "base/net/SocketStream.h"
#include "base/system/PlatformUtil.h"
#include "base/task/Closure.h"
#include "base/task/SequenceChecker.h"

namespace quorvex {

// Keeps a listener whose accepts fail for want of descriptors (EMFILE,
// ENFILE) from spinning: the connection stays in the backlog and the
// listening socket stays readable, so the listener is not polled for a
// while, then tried again. One log line per episode (from the first such
// failure to the next accepted connection).
//
// Threads: the listener's socket thread only (checked). Owned by value by
// its server, which calls Stop when it stops listening; the pending retry
// holds the listener, not the owner.
class HttpAcceptBackoff {
 public:
  // Short enough that connections waiting in the backlog are served soon
  // after descriptors come back; long enough that a process out of them
  // spends nothing noticeable on retries.
  static constexpr int kDefaultRetryDelayMs = 500;

  explicit HttpAcceptBackoff(const char* owner) : m_owner(owner) { QV_DETACH_FROM_SEQUENCE(m_sequence); }

  // After the listener reported a failed accept: true when it was for want
  // of descriptors, and the listener is then paused for delayMs.
  bool OnAcceptFailed(const SmartPointer<SocketStream>& listener, int delayMs);
  void OnAccepted();
  // Drops a pending retry (the listener is being shut down).
  void Stop();
  // Accepts that failed for want of descriptors.
  uint64_t GetFailureCount() const { return m_failures; }

 private:
  const char* const m_owner;
  PendingClosure m_retry;
  bool m_inEpisode = false;
  uint64_t m_failures = 0;
  QV_SEQUENCE_CHECKER(m_sequence);
};

// Makes room for one more connection among channels, a server's open
// connections, when it holds max or more: closes the idle channel (one
// waiting for its client's request) that made progress least recently, the
// earliest accepted first among equals. False when none is idle. One log line
// per channel closed. max is at least 1. Channel: IsIdle(), GetLastProgressMs(), GetSerial(),
// and Shutdown() taking it out of channels. The server's socket thread only.
template <class Channel>
bool MakeRoomForConnection(std::set<SmartPointer<Channel>>& channels, size_t max, const char* owner) {
  while (!channels.empty() && channels.size() >= max) {
    SmartPointer<Channel> oldest;
    for (const SmartPointer<Channel>& channel : channels) {
      if (!channel->IsIdle()) continue;
      if (!oldest || channel->GetLastProgressMs() < oldest->GetLastProgressMs() ||
          (channel->GetLastProgressMs() == oldest->GetLastProgressMs() &&
           channel->GetSerial() < oldest->GetSerial())) {
        oldest = channel;
      }
    }
    if (!oldest) return false;
    DebugStringPrintf("[%s] %zu connections open: closing the one idle longest", owner, channels.size());
    const size_t before = channels.size();
    oldest->Shutdown();
    if (channels.size() >= before) return false;
  }
  return true;
}

}  // namespace quorvex
