#pragma once

// The client's side of the page's tap acknowledgements: a tap's press asks
// the page to acknowledge it; the main frame view tracks it for the response
// time-out and the run says each press tracked and each acknowledgement the
// page view passed on, with how long it took and how many taps still wait.

namespace talvo_demo {

// The response time-out the run's gestures use, in seconds (the app sets
// none; the run sets one so that the tracking shows).
inline constexpr double kTapResponseTimeout = 2.0;

// Sets the time-out (said) and from then on says what becomes of each
// tap's press, to the end of the run. Main thread.
void StartTapAckNarration();
// Presses tracked, and tracked presses whose acknowledgement the page view
// passed on, since the start; main thread.
int TapsTracked();
int TapsAcknowledged();

}  // namespace talvo_demo
