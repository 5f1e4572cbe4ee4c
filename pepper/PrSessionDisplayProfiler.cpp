#include "pepper/PrSessionDisplayProfiler.h"

#include "platform/foundation/Clock.h"

namespace quorvex {

namespace {

uint32_t NowMs() { return static_cast<uint32_t>(platform::Clock::NowMillis()); }

}  // namespace

void PrSessionDisplayProfiler::SetEnabled(bool enabled) {
  ScopeLocker locker(m_lock);
  if (enabled == IsEnabled()) return;
  if (enabled) {
    ScopeLocker counts(m_countLock);
    for (int i = 0; i < 4; ++i) m_sentPerSecond[i] = m_receivedPerSecond[i] = 0;
    m_bucketStartMs = NowMs();
  }
  m_enabled.store(enabled, std::memory_order_release);
}

void PrSessionDisplayProfiler::GetNetworkSpeed(unsigned long* sent, unsigned long* received) {
  unsigned long s = 0;
  unsigned long r = 0;
  if (IsEnabled()) {
    ScopeLocker counts(m_countLock);
    UpdateBufferLocked();
    s = (static_cast<unsigned long>(m_sentPerSecond[1]) + m_sentPerSecond[2] + m_sentPerSecond[3]) / 3;
    r = (static_cast<unsigned long>(m_receivedPerSecond[1]) + m_receivedPerSecond[2] + m_receivedPerSecond[3]) / 3;
  }
  if (sent) *sent = s;
  if (received) *received = r;
}

void PrSessionDisplayProfiler::GetNetworkIOBytes(unsigned long* sent, unsigned long* received) {
  unsigned long s = 0;
  unsigned long r = 0;
  if (IsEnabled()) {
    ScopeLocker counts(m_countLock);
    s = m_totalSent;
    r = m_totalReceived;
  }
  if (sent) *sent = s;
  if (received) *received = r;
}

void PrSessionDisplayProfiler::AddSession(PrSessionDisplay* session, SocketStream* stream) {
  {
    ScopeLocker locker(m_lock);
    m_sessions.insert(session);
  }
  if (stream) stream->SetProfiler(this);
}

void PrSessionDisplayProfiler::RemoveSession(PrSessionDisplay* session) {
  ScopeLocker locker(m_lock);
  m_sessions.erase(session);
}

bool PrSessionDisplayProfiler::HasSession(PrSessionDisplay* session) const {
  ScopeLocker locker(m_lock);
  return m_sessions.count(session) != 0;
}

void PrSessionDisplayProfiler::OnSocketStreamSend(SocketStream*, unsigned long bytes) {
  if (!IsEnabled()) return;
  ScopeLocker counts(m_countLock);
  UpdateBufferLocked();
  m_sentPerSecond[0] += static_cast<uint32_t>(bytes);
  m_totalSent += static_cast<uint32_t>(bytes);
}

void PrSessionDisplayProfiler::OnSocketStreamRecv(SocketStream*, unsigned long bytes) {
  if (!IsEnabled()) return;
  ScopeLocker counts(m_countLock);
  UpdateBufferLocked();
  m_receivedPerSecond[0] += static_cast<uint32_t>(bytes);
  m_totalReceived += static_cast<uint32_t>(bytes);
}

void PrSessionDisplayProfiler::UpdateBufferLocked() {
  const uint32_t elapsed = NowMs() - m_bucketStartMs;
  if (elapsed < 1000) return;
  const uint32_t k = elapsed / 1000;
  if (elapsed >= 4000) {
    for (int i = 0; i < 4; ++i) m_sentPerSecond[i] = m_receivedPerSecond[i] = 0;
  } else {
    // Bucket k takes the second that was current: the counts move on whole.
    for (uint32_t i = 3; i >= k; --i) {
      m_sentPerSecond[i] = m_sentPerSecond[i - k];
      m_receivedPerSecond[i] = m_receivedPerSecond[i - k];
    }
    for (uint32_t i = 0; i < k; ++i) m_sentPerSecond[i] = m_receivedPerSecond[i] = 0;
  }
  m_bucketStartMs += k * 1000;
}

}  // namespace quorvex
