/*
 * Shortens the client's wait for tap acknowledgements and reports what becomes of each press.
 * Starting it sets the time-out in the shared client configuration and registers an observer with
 * the main frame view. The observer's reports are printed and counted in two totals, which the run
 * can read at any time on the main thread.
 */
#include "tools/demo/TapAckNarration.h"

#include <cmath>
#include <string>

#include "clientlib/TalvoClientConfig.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "platform/foundation/MainThread.h"
#include "tools/demo/Say.h"

namespace talvo_demo {

namespace {

using talvo::ZRBrowserMainFrameView;

// Plain integers without a lock, which relies on the reports and the readers sharing the main
// thread. Nothing resets them.
int g_tracked = 0;
int g_acknowledged = 0;

// The taps still unanswered, as the end of a sentence.
std::string Awaiting(size_t awaiting) {
  if (awaiting == 0) return "no tap waits any more";
  return std::to_string(awaiting) + (awaiting == 1 ? " tap still waits" : " taps still wait");
}

// The wait comes in seconds and is said in whole milliseconds, rounded: 0.0347 becomes 35.
void Tell(const ZRBrowserMainFrameView::TapAckReport& report) {
  const long ms = std::lround(report.waited * 1000);
  switch (report.what) {
    case ZRBrowserMainFrameView::TapAck::kTracked:
      ++g_tracked;
      Say("client: the tap's press, input event %u, waits for the page's acknowledgement (at most %g s)",
          report.eventId, kTapResponseTimeout);
      break;
    case ZRBrowserMainFrameView::TapAck::kAnswered:
      ++g_acknowledged;
      Say("client: the page view passed the acknowledgement of input event %u to the main frame view after %ld ms; "
          "%s",
          report.eventId, ms, Awaiting(report.awaiting).c_str());
      break;
    // An overdue acknowledgement still counts, so the total includes answers that came after the
    // time-out.
    case ZRBrowserMainFrameView::TapAck::kAnsweredLate:
      ++g_acknowledged;
      Say("client: the page acknowledged the overdue input event %u after %ld ms; %s", report.eventId, ms,
          Awaiting(report.awaiting).c_str());
      break;
    // Left out of both totals, because no tracked press belongs to it.
    case ZRBrowserMainFrameView::TapAck::kUntracked:
      Say("client: the page acknowledged input event %u, which no tap waited for", report.eventId);
      break;
  }
}

}  // namespace

void StartTapAckNarration() {
  PLATFORM_MAIN_ONLY();
  talvo::TalvoClientConfig::SharedInstance()->tapResponseTimeout = kTapResponseTimeout;
  Say("client: taps wait at most %g s for the page's acknowledgement (the tap response time-out)",
      kTapResponseTimeout);
  ZRBrowserMainFrameView::SetTapAckObserver(Tell);
}

int TapsTracked() { return g_tracked; }
int TapsAcknowledged() { return g_acknowledged; }

}  // namespace talvo_demo
