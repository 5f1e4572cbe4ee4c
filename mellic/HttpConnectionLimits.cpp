/*
 * Stops polling a listener after an accept fails with EMFILE or ENFILE, and posts a closure to the
 * listener's own thread that resumes it; other errors return false and leave the listener as it
 * was.
 */
#include "mellic/HttpConnectionLimits.h"

#include <cerrno>

namespace quorvex {

bool HttpAcceptBackoff::OnAcceptFailed(const SmartPointer<SocketStream>& listener, int delayMs) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (!listener) return false;
  const int error = listener->GetSocket().LastError();
  if (error != EMFILE && error != ENFILE) return false;
  ++m_failures;
  if (!m_inEpisode) {
    m_inEpisode = true;
    DebugStringPrintf("[%s] out of descriptors (%s): accepting again every %d ms until one is free", m_owner,
                      error == EMFILE ? "EMFILE" : "ENFILE", delayMs);
  }
  listener->SetAcceptPaused(true);
  // A delay of zero or less becomes 1 ms, since a negative int cast to uint32_t would turn into a
  // wait of weeks.
  listener->GetThread()->PostDelayedClosure(
      FROM_HERE, m_retry.Wrap([listener] { listener->SetAcceptPaused(false); }),
      static_cast<uint32_t>(delayMs > 0 ? delayMs : 1));
  return true;
}

void HttpAcceptBackoff::OnAccepted() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  m_inEpisode = false;
}

void HttpAcceptBackoff::Stop() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  m_retry.Cancel();
  m_inEpisode = false;
}

}  // namespace quorvex
