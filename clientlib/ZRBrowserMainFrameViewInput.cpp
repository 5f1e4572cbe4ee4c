// The main frame view's page input: touch lists, taps, drags, long presses
// and smart zoom become engine input events; taps sent with a response
// time-out are tracked until the page acknowledges them.

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#include "clientlib/TalvoClient.h"
#include "clientlib/TalvoClientConfig.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "clientlib/ZRBrowserPageView.h"
#include "clientlib/ZRTouchRingView.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/foundation/Timer.h"
#include "platform/ui/Window.h"

namespace talvo {

using quorvex::BrowserInputEvent;
using quorvex::RxIntPoint;
using quorvex::RxIntRect;

namespace {

// Seconds as a double, so 2,500,000 microseconds gives 2.5. The tap tracking uses these readings
// only for differences and for comparison with the time-out, which is in seconds too.
double NowSeconds() { return static_cast<double>(platform::Clock::NowMicros()) / 1e6; }

// The interface settings, read without making them (and with them the
// application object): their defaults while there are none.
struct Settings {
  bool visualEffectsEnabled = true;
  // In seconds. Zero, the default, means presses go out without being tracked or checked.
  double tapResponseTimeout = 0;
};

// Read anew at each use, so a changed setting applies from the next tap or check on.
Settings Config() {
  Settings settings;
  if (std::shared_ptr<TalvoClientConfig> config = TalvoClientConfig::IfExists()) {
    settings.visualEffectsEnabled = config->visualEffectsEnabled;
    settings.tapResponseTimeout = config->tapResponseTimeout;
  }
  return settings;
}

// p is the point in page coordinates and s the same point on the screen; the event carries both.
BrowserInputEvent PointEvent(BrowserInputEvent::EventType type, const RxIntPoint& p, const RxIntPoint& s,
                             uint32_t modifiers) {
  return BrowserInputEvent(type, p.x, p.y, s.x, s.y, modifiers);
}

constexpr uint32_t kModifierNone = 0;
constexpr uint32_t kModifierButton = 0x40;
// Both click values contain the button bit: 0x440 is 0x400 | 0x40, and 0x840 is 0x800 | 0x40.
constexpr uint32_t kModifierPreviewClick = 0x440;
constexpr uint32_t kModifierExecuteClick = 0x840;

// Taps sent with a response time-out, by event id, and whether the client is
// in the timed-out condition. Main thread only; one set for all pages.
struct TapTracking {
  // Send time in seconds by event id, for taps neither acknowledged nor found overdue yet.
  std::map<uint32_t, double> sent;
  // Overdue taps, moved here from sent with their original send time, so a late answer still
  // reports the whole wait.
  std::map<uint32_t, double> delayed;
  // Kept so that notices are posted when the condition changes, not at every check.
  bool timeouted = false;
  std::function<void(const ZRBrowserMainFrameView::TapAckReport&)> observer;
};

TapTracking& Taps() {
  // Allocated once and never deleted, so no destructor runs at exit while a late timer or
  // acknowledgement could still reach it.
  static auto* taps = new TapTracking();
  return *taps;
}

void PostTapNotice(const char* name) { platform::NotificationHub::Default()->Post(name); }

void TellTapObserver(ZRBrowserMainFrameView::TapAck what, uint32_t eventId, double waited) {
  TapTracking& taps = Taps();
  if (!taps.observer) return;
  ZRBrowserMainFrameView::TapAckReport report;
  report.what = what;
  report.eventId = eventId;
  report.waited = waited;
  // Overdue taps count as awaiting too: two in sent and one in delayed give 3. Callers change the
  // maps before they report, so the number already includes the change.
  report.awaiting = taps.sent.size() + taps.delayed.size();
  // A copy: the observer may replace itself.
  auto observer = taps.observer;
  observer(report);
}

}  // namespace

void ZRBrowserMainFrameView::OnPageDidActivate() {
  PLATFORM_MAIN_ONLY();
  UpdateContentInViewport();
}

// Turns scrolling off in the frame view where the touch began, not necessarily in this one.
// HandleTouchEndAt turns it on again when the sequence ends.
void ZRBrowserMainFrameView::OnPreventScrollInThisTouch() {
  PLATFORM_MAIN_ONLY();
  if (auto tracking = m_trackingTouchFrame.Lock()) tracking->SetScrollEnabled(false);
}

// ---- Touch events of a sequence the page owns.

void ZRBrowserMainFrameView::HandleTouchBeginAt(const TouchList& touches,
                                                const std::shared_ptr<ZRBrowserFrameView>& from) {
  PLATFORM_MAIN_ONLY();
  if (!m_ownerPage) return;
  // Held weakly: the frame view may go away in mid-touch, and the later Lock() then yields
  // nothing.
  m_trackingTouchFrame = from;
  // Marks that the page has had its start, so that moves don't send another and the end knows it
  // has something to close. Drags use the same flag for their mouse-down.
  m_gestureMove = true;
  m_ownerPage->InputEvent(BrowserInputEvent(BrowserInputEvent::kTouchStart, touches, kModifierNone));
}

void ZRBrowserMainFrameView::HandleTouchMoveAt(const TouchList& touches) {
  PLATFORM_MAIN_ONLY();
  if (!m_ownerPage) return;
  if (!m_gestureMove) {
    // The start never went out: the page gets one first.
    m_gestureMove = true;
    m_ownerPage->InputEvent(BrowserInputEvent(BrowserInputEvent::kTouchStart, touches, kModifierNone));
  }
  m_ownerPage->InputEvent(BrowserInputEvent(BrowserInputEvent::kTouchMove, touches, kModifierNone));
}

void ZRBrowserMainFrameView::HandleTouchEndAt(const TouchList& touches) {
  PLATFORM_MAIN_ONLY();
  if (!m_ownerPage) return;
  // An end goes out only after a start, so the page never gets an unmatched one from here.
  // Scrolling is restored below in either case, because the page may have turned it off during the
  // touch.
  if (m_gestureMove) {
    m_ownerPage->InputEvent(BrowserInputEvent(BrowserInputEvent::kTouchEnd, touches, kModifierNone));
    m_gestureMove = false;
  }
  if (auto tracking = m_trackingTouchFrame.Lock()) tracking->SetScrollEnabled(true);
  m_trackingTouchFrame = {};
}

// ---- Taps.

void ZRBrowserMainFrameView::SendTapPress(const RxIntPoint& p, const RxIntPoint& s) {
  // Callers have checked m_ownerPage before coming here, and must check it again afterwards, since
  // the page may let go of the view while it handles the press.
  HideSelectionMarker();
  if (Config().visualEffectsEnabled && m_containerView) {
    ZRTouchRingView::TouchRingAtLocation(platform::Point{static_cast<double>(p.x), static_cast<double>(p.y)})->ShowInView(*m_containerView);
  }
  // The modifier asks the page to acknowledge this press; the event's id ties the answer to the
  // tracked entry.
  BrowserInputEvent press =
      PointEvent(BrowserInputEvent::kTapPreview, p, s, BrowserInputEvent::kAcknowledgeModifier);
  const double timeout = Config().tapResponseTimeout;
  if (timeout > 0) {
    // Tracked before the press is sent, so an acknowledgement that arrives while InputEvent is
    // still running finds its entry.
    TrackInputEvent(press.GetId());
    // Holds the view until the check ran, on the loop clock.
    auto self = std::static_pointer_cast<ZRBrowserMainFrameView>(shared_from_this());
    platform::Timer::Once(timeout, [self] { self->CheckInputEventTimeout(); }).Detach();
  }
  m_ownerPage->InputEvent(press);
}

void ZRBrowserMainFrameView::SendMadeUpTouch(const RxIntPoint& p) {
  platform::Point v;
  if (auto pageView = PageView(); pageView && m_containerView) {
    v = m_containerView->Convert(platform::Point{static_cast<double>(p.x), static_cast<double>(p.y)}, pageView.get());
  }
  BrowserInputEvent::Touch touch;
  touch.state = BrowserInputEvent::kTouchBegan;
  touch.id = 0;
  touch.screenX = static_cast<int32_t>(std::trunc(v.x));
  touch.screenY = static_cast<int32_t>(std::trunc(v.y));
  touch.x = p.x;
  touch.y = p.y;
  m_ownerPage->InputEvent(BrowserInputEvent(BrowserInputEvent::kTouchStart, {touch}, kModifierNone));
  touch.state = BrowserInputEvent::kTouchEnded;
  // Handling the start may have detached the page, so it is checked again before the end is sent.
  if (!m_ownerPage) return;
  m_ownerPage->InputEvent(BrowserInputEvent(BrowserInputEvent::kTouchEnd, {touch}, kModifierButton));
}

void ZRBrowserMainFrameView::TellPageViewOfTap(const RxIntPoint& p) {
  if (auto pageView = PageView()) pageView->OnUserTapAt(p);
}

// The whole tap in one call: the press, then a made-up touch if the page listens or a click if it
// doesn't, then word to the page view. While a selection is being dragged the tap is ignored.
void ZRBrowserMainFrameView::HandleSingleTapAt(const RxIntPoint& p, const RxIntPoint& s, bool listens) {
  PLATFORM_MAIN_ONLY();
  if (!m_ownerPage || m_selectionDragMode != 0) return;
  auto self = shared_from_this();  // the page may drop the view while it hears
  SendTapPress(p, s);
  if (!m_ownerPage) return;
  if (listens) {
    SendMadeUpTouch(p);
  } else {
    m_ownerPage->InputEvent(PointEvent(BrowserInputEvent::kClick, p, s, kModifierButton));
  }
  TellPageViewOfTap(p);
}

void ZRBrowserMainFrameView::HandleSingleTapPreviewAt(const RxIntPoint& p, const RxIntPoint& s, bool listens) {
  PLATFORM_MAIN_ONLY();
  if (!m_ownerPage || m_selectionDragMode != 0) return;
  auto self = shared_from_this();
  SendTapPress(p, s);
  // A listening page gets only the press here; its touch pair is sent by HandleSingleTapExecuteAt.
  // The page view is not told of the tap yet either.
  if (!m_ownerPage || listens) return;
  m_ownerPage->InputEvent(PointEvent(BrowserInputEvent::kClick, p, s, kModifierPreviewClick));
}

// Sends no press of its own, so this step starts no acknowledgement tracking and shows no ring.
void ZRBrowserMainFrameView::HandleSingleTapExecuteAt(const RxIntPoint& p, const RxIntPoint& s, bool listens) {
  PLATFORM_MAIN_ONLY();
  if (!m_ownerPage || m_selectionDragMode != 0) return;
  auto self = shared_from_this();
  if (listens) {
    SendMadeUpTouch(p);
  } else {
    m_ownerPage->InputEvent(PointEvent(BrowserInputEvent::kClick, p, s, kModifierExecuteClick));
  }
  TellPageViewOfTap(p);
}

// ---- Drags: mouse emulation on the page.

void ZRBrowserMainFrameView::HandleDragBeginAt(const RxIntPoint& p, const RxIntPoint& s, bool visualEffect) {
  PLATFORM_MAIN_ONLY();
  if (!m_ownerPage) return;
  if (visualEffect && Config().visualEffectsEnabled && m_containerView) {
    auto ring = ZRTouchRingView::TouchRingAtLocation(platform::Point{static_cast<double>(p.x), static_cast<double>(p.y)});
    ring->SetMode(ZRTouchRingView::kDragMode);
    ring->ShowInView(*m_containerView);
  }
  // Nothing goes to the page yet. The start point is kept, and the first move turns it into a
  // mouse-down, so a drag that never moves leaves the page untouched.
  m_gestureMove = false;
  m_dragBeginPos = p;
  m_dragBeginScreen = s;
}

void ZRBrowserMainFrameView::HandleDragMoveAt(const RxIntPoint& p, const RxIntPoint& s) {
  PLATFORM_MAIN_ONLY();
  if (!m_ownerPage) return;
  auto self = shared_from_this();
  // The first move replays the beginning. For a drag from (10, 10) to (14, 10) the page gets a
  // move to (10, 10) without the button, a mouse-down there, then a move to (14, 10) with the
  // button. Later moves send only the last of these.
  if (!m_gestureMove) {
    m_gestureMove = true;
    m_ownerPage->InputEvent(PointEvent(BrowserInputEvent::kMouseMove, m_dragBeginPos, m_dragBeginScreen, kModifierNone));
    if (!m_ownerPage) return;
    m_ownerPage->InputEvent(
        PointEvent(BrowserInputEvent::kMouseDown, m_dragBeginPos, m_dragBeginScreen, kModifierButton));
    if (!m_ownerPage) return;
  }
  m_ownerPage->InputEvent(PointEvent(BrowserInputEvent::kMouseMove, p, s, kModifierButton));
}

void ZRBrowserMainFrameView::HandleDragDropAt(const RxIntPoint& p, const RxIntPoint& s) {
  PLATFORM_MAIN_ONLY();
  // Without a move no mouse-down was sent, so there is no button to release.
  if (!m_ownerPage || !m_gestureMove) return;
  m_ownerPage->InputEvent(PointEvent(BrowserInputEvent::kMouseUp, p, s, kModifierButton));
}

// ---- Long press.

void ZRBrowserMainFrameView::HandleBeginLongPressAt(const RxIntPoint& p, const RxIntPoint& s) {
  PLATFORM_MAIN_ONLY();
  if (!m_ownerPage) return;
  m_longPressExecuted = false;
  m_duringLongPress = true;
  if (m_selectionDragMode != 0) {
    // A selection drag already owns this press: it counts as handled, and neither the preview nor
    // the fallback timer is started.
    m_longPressExecuted = true;
    return;
  }
  m_highlightPos = p;
  m_highlightScreen = s;
  auto self = std::static_pointer_cast<ZRBrowserMainFrameView>(shared_from_this());
  // Sent without the acknowledge modifier and not tracked, unlike the press of a tap.
  m_ownerPage->InputEvent(PointEvent(BrowserInputEvent::kTapPreview, p, s, kModifierNone));
  // The engine answers with the element under the point (ShowHighlightRect);
  // a press still going on a second later without a menu falls back.
  std::shared_ptr<TalvoClientConfig> config = TalvoClientConfig::IfExists();
  if (!(config && config->disableTextSelection)) {
    // The lambda's self keeps the view alive until the timer has fired.
    platform::Timer::Once(kLongPressFallbackSeconds, [self, p] { self->LongPressFallback(p); }).Detach();
  }
}

// ---- Smart zoom.

void ZRBrowserMainFrameView::HandleSmartZoomAt(const RxIntPoint& p, const RxIntRect& box, uint32_t objectId) {
  PLATFORM_MAIN_ONLY();
  if (!m_ownerPage || m_selectionDragMode != 0 || m_disableUserScale) return;
  const platform::Rect bounds = Bounds();
  if (m_smartZoomed && m_smartZoomObjectId == objectId) {
    // The same block again: back out.
    const double w = VisibleContentWidth();
    // Fits the visible content width to the view: 400 wide over 800 of content gives 0.5. The zero
    // checks keep the scale finite and above nothing.
    if (bounds.width != 0 && w != 0) SetZoomScale(bounds.width / w, true);
    m_smartZoomed = false;
    m_smartZoomObjectId = 0;
    return;
  }
  // The content size grows with the zoom; dividing by it gives page units, the ones box and p are
  // in.
  const double zoom = ZoomScale() > 0 ? ZoomScale() : 1;
  const double cw = ContentSize().width / zoom;
  const double ch = ContentSize().height / zoom;
  // A box without width zooms at the largest smart zoom: nothing divides by 0.
  double scale = box.width > 0 ? std::min(1.2, bounds.width / box.width) : 1.2;
  // The inner max keeps the upper bound from falling below the lower one, which std::clamp
  // requires.
  scale = std::clamp(scale, MinZoom(), std::max(MinZoom(), MaxZoom()));
  // The area to show, in page units, with 4 extra in width. A view 400 x 800 and a box 500 wide
  // give scale 0.8, if the zoom limits allow it, and an area of 504 x 1000. With box.x at 100, x
  // is 350 - 252 = 98.
  const double rw = bounds.width / scale + 4;
  const double rh = bounds.height / scale;
  double x = static_cast<double>(box.x + box.width / 2) - rw / 2;
  // The right edge is corrected before the left, so 0 wins when the content is narrower than the
  // area. With cw 400 and rw 504, x becomes -104, then 0, and the width is cut to 400 below. The
  // vertical steps work alike around the tapped point.
  if (x + rw > cw) x = cw - rw;
  if (x < 0) x = 0;
  double y = p.y - rh / 2;
  if (y + rh > ch) y = ch - rh;
  if (y < 0) y = 0;
  const double width = x + rw > cw ? cw - x : rw;
  const double height = y + rh > ch ? ch - y : rh;
  m_lastSmartZoomRect = platform::Rect(x, y, width, height);
  ZoomToRect(m_lastSmartZoomRect, true);
  m_smartZoomed = true;
  m_smartZoomObjectId = objectId;
}

// ---- Page commands.

bool ZRBrowserMainFrameView::CanPerformAction(const std::string& action) const {
  // The names are matched exactly, in lower case; other actions are refused even with focus.
  if (!HasFocus()) return false;
  return action == "copy" || action == "search";
}

void ZRBrowserMainFrameView::Copy() {
  PLATFORM_MAIN_ONLY();
  if (m_ownerPage) m_ownerPage->ExecuteCommand("Copy", "");
}

void ZRBrowserMainFrameView::Search() {
  PLATFORM_MAIN_ONLY();
  if (m_ownerPage) m_ownerPage->ExecuteCommand("SearchWithSearchEngine", "");
}

void ZRBrowserMainFrameView::SaveLinkAs(const std::string& url) {
  PLATFORM_MAIN_ONLY();
  if (m_browserFrame) m_browserFrame->Download(url);
}

// ---- Tap acknowledgement tracking.

void ZRBrowserMainFrameView::TrackInputEvent(uint32_t eventId) {
  PLATFORM_MAIN_ONLY();
  // The entry leaves this map by AckInputEvent in time, or by CheckInputEventTimeout when overdue.
  Taps().sent[eventId] = NowSeconds();
  TellTapObserver(TapAck::kTracked, eventId, 0);
}

// Overdue taps are looked up first. An id in neither map, such as a press sent while the time-out
// was 0, is reported as untracked with a wait of 0.
void ZRBrowserMainFrameView::AckInputEvent(uint32_t eventId) {
  PLATFORM_MAIN_ONLY();
  TapTracking& taps = Taps();
  if (auto it = taps.delayed.find(eventId); it != taps.delayed.end()) {
    // Copied out because erasing the entry invalidates the iterator.
    const double sent = it->second;
    taps.delayed.erase(it);
    // The condition ends early only when the last overdue tap is answered; with two overdue, the
    // first answer posts nothing.
    if (taps.delayed.empty() && taps.timeouted) {
      taps.timeouted = false;
      PostTapNotice(kTapResponseOKNotification);
    }
    TellTapObserver(TapAck::kAnsweredLate, eventId, NowSeconds() - sent);
    return;
  }
  auto it = taps.sent.find(eventId);
  if (it == taps.sent.end()) {
    TellTapObserver(TapAck::kUntracked, eventId, 0);
    return;
  }
  const double sent = it->second;
  taps.sent.erase(it);
  TellTapObserver(TapAck::kAnswered, eventId, NowSeconds() - sent);
}

void ZRBrowserMainFrameView::SetTapAckObserver(std::function<void(const TapAckReport&)> observer) {
  PLATFORM_MAIN_ONLY();
  // An empty function turns the reports off.
  Taps().observer = std::move(observer);
}

void ZRBrowserMainFrameView::CheckInputEventTimeout() {
  PLATFORM_MAIN_ONLY();
  const double timeout = Config().tapResponseTimeout;
  // The setting may have changed since the timer was started, so it is read again; with no
  // time-out, nothing is judged overdue.
  if (!(timeout > 0)) return;
  TapTracking& taps = Taps();
  const double now = NowSeconds();
  bool expired = false;
  for (auto it = taps.sent.begin(); it != taps.sent.end();) {
    // A check queued `timeout` after its tap finds that tap overdue: it runs
    // no earlier than then, and on a clock that has not moved on it would
    // otherwise never count.
    if (it->second + timeout <= now) {
      // With a time-out of 2, a tap sent at 10.0 is moved by a check at 12.0, while one sent at
      // 11.0 stays for a later check. The entry is copied before erase, which returns the next
      // valid iterator.
      taps.delayed.emplace(it->first, it->second);
      it = taps.sent.erase(it);
      expired = true;
    } else {
      ++it;
    }
  }
  // Notices mark changes only: a second check that finds more overdue taps posts nothing while the
  // flag is still set.
  if (expired && !taps.timeouted) PostTapNotice(kTapResponseTimeoutNotification);
  if (!expired && taps.timeouted) PostTapNotice(kTapResponseOKNotification);
  taps.timeouted = expired;
}

size_t ZRBrowserMainFrameView::TrackedTapCountForTesting() { return Taps().sent.size(); }
size_t ZRBrowserMainFrameView::DelayedTapCountForTesting() { return Taps().delayed.size(); }
bool ZRBrowserMainFrameView::EventTimeoutedForTesting() { return Taps().timeouted; }

void ZRBrowserMainFrameView::ResetTapTrackingForTesting() {
  PLATFORM_MAIN_ONLY();
  // Assigning a fresh value drops the observer as well as both maps and the flag, so a test must
  // set its observer after this call.
  Taps() = TapTracking();
}

}  // namespace talvo
