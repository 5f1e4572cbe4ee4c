// The frame view's touches and gestures: the table of fingers, the choice of
// who owns a touch sequence, taps, double taps, long presses, and the
// arbitration with the scroll view. Everything for the page goes through
// the main frame view.

#include <algorithm>
#include <cmath>

#include "app/RepFrame.h"
#include "app/RepView.h"
#include "clientlib/TalvoClientConfig.h"
#include "clientlib/ZRBrowserClientApp.h"
#include "clientlib/ZRBrowserFrameView.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "clientlib/ZRBrowserPageView.h"
#include "clientlib/ZRBrowserPepperObjectView.h"
#include "clientlib/ZRNeighbours.h"
#include "clientlib/ZRTouchRingView.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Executor.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/Timer.h"
#include "platform/ui/LongPressGesture.h"
#include "platform/ui/TapGesture.h"
#include "platform/ui/Window.h"

namespace talvo {

using quorvex::BrowserInputEvent;
using quorvex::RxIntPoint;
using quorvex::RxIntRect;
using platform::ui::TouchPhase;

namespace {

// A movement of at most this many points from the touch-down is a tremble.
constexpr int kTremble = 5;
// A finger coming down this soon after a tap may start a drag.
constexpr double kAfterTapSeconds = 0.5;
// A tap's execution waits this long for a double tap ...
constexpr double kTapExecutionDelay = 0.2;
// ... and does nothing this soon after one.
constexpr double kDoubleTapQuiet = 0.8;
// A tap stopping a flick counts only when some recorded speed was below this
// in both directions (points per second).
constexpr double kFlickSpeed = 35;

double NowSeconds() { return static_cast<double>(platform::Clock::NowMicros()) / 1e6; }

// Touch ids: one counter for every frame view of the process, never reset.
// Main thread only.
int32_t& NextId() {
  static int32_t next = 0;
  return next;
}

ZRBrowserFrameView::HitTester& Tester() {
  static auto* tester = new ZRBrowserFrameView::HitTester();
  return *tester;
}

int32_t Trunc(double v) { return static_cast<int32_t>(std::trunc(v)); }

bool Down(TouchPhase phase) {
  return phase == TouchPhase::kBegan || phase == TouchPhase::kMoved || phase == TouchPhase::kStationary;
}

// The view the touch records' positions are taken in: the window's root
// view, else the window (null outside a window). Not held: used before
// any handler runs.
const platform::ui::View* RootViewOf(const platform::ui::View& view) {
  const platform::ui::View* top = view.TopView();
  if (!top->IsWindow()) return nullptr;
  const auto* window = static_cast<const platform::ui::Window*>(top);
  return window->RootView() ? window->RootView().get() : window;
}

}  // namespace

void ZRBrowserFrameView::SetHitTesterForTesting(HitTester tester) { Tester() = std::move(tester); }

void ZRBrowserFrameView::ClearHitTester() { Tester() = nullptr; }

int32_t ZRBrowserFrameView::NextTouchId() { return NextId(); }

void ZRBrowserFrameView::SetUpGestures() {
  auto self = std::static_pointer_cast<ZRBrowserFrameView>(shared_from_this());
  auto delegate = platform::WeakFrom<platform::ui::GestureDelegate>(self);
  // None cancels the view's touches or holds their ends: the touch handlers
  // see every phase.
  auto add = [&](const std::shared_ptr<platform::ui::Gesture>& gesture,
                 void (ZRBrowserFrameView::*handle)(platform::ui::Gesture&)) {
    gesture->SetCancelsViewTouches(false);
    gesture->SetHoldsTouchEnd(false);
    gesture->SetDelegate(delegate);
    gesture->AddAction(platform::BindWeak(self, [handle](const auto& view, platform::ui::Gesture& g) {
      ((*view).*handle)(g);
    }));
    AddGesture(gesture);
  };
  m_singleTapGesture = platform::ui::TapGesture::Create(1, 1);
  add(m_singleTapGesture, &ZRBrowserFrameView::HandleSingleTapGesture);
  // Read without making the settings (and with them the application
  // object): smart zoom is on by default.
  std::shared_ptr<TalvoClientConfig> config = TalvoClientConfig::IfExists();
  if (!config || config->smartZoomEnabled) {
    m_doubleTapGesture = platform::ui::TapGesture::Create(2, 1);
    add(m_doubleTapGesture, &ZRBrowserFrameView::HandleDoubleTapGesture);
  }
  m_longPressGesture = platform::ui::LongPressGesture::Create(platform::ui::LongPressGesture::kDuration, 1);
  add(m_longPressGesture, &ZRBrowserFrameView::HandleLongPressGesture);
}

platform::Point ZRBrowserFrameView::TouchPointInContent(const platform::ui::Touch& touch) const {
  return touch.Position(m_containerView ? m_containerView.get() : this);
}

bool ZRBrowserFrameView::TakeFocus() {
  PLATFORM_MAIN_ONLY();
  // The device's clipboard is not sent here: it goes only with a paste the
  // user asked for (it may hold a password copied elsewhere).
  return ScrollView::TakeFocus();
}

// ---- The table of fingers.

void ZRBrowserFrameView::UpdateTouchesState(const platform::ui::TouchList& touches) {
  const platform::ui::View* root = RootViewOf(*this);
  auto matches = [](const BrowserInputEvent::Touch& r, int32_t x, int32_t y) {
    return r.screenX == x && r.screenY == y;
  };
  for (const auto& touch : touches) {
    const RxIntPoint page = ConvertUILocationToPagePosition(TouchPointInContent(*touch));
    const platform::Point at = touch->Position(root);
    const int32_t x = Trunc(at.x), y = Trunc(at.y);
    const platform::Point before = touch->PreviousPosition(root);
    const int32_t qx = Trunc(before.x), qy = Trunc(before.y);
    auto place = [&](BrowserInputEvent::Touch& r, uint8_t state) {
      r.screenX = x;
      r.screenY = y;
      r.x = page.x;
      r.y = page.y;
      r.state = state;
    };
    switch (touch->Phase()) {
      case TouchPhase::kBegan: {
        const bool known = std::any_of(m_currentTouches.begin(), m_currentTouches.end(),
                                       [&](const auto& entry) { return matches(entry.second, x, y); });
        if (known) break;
        BrowserInputEvent::Touch record;
        record.id = NextId();
        place(record, BrowserInputEvent::kTouchBegan);
        m_currentTouches[record.id] = record;
        ++NextId();
        break;
      }
      case TouchPhase::kMoved:
        for (auto& [id, record] : m_currentTouches) {
          if (!matches(record, qx, qy)) continue;
          place(record, BrowserInputEvent::kTouchMoved);
          break;
        }
        break;
      case TouchPhase::kStationary:
        break;
      case TouchPhase::kEnded:
      case TouchPhase::kCancelled:
        for (auto& [id, record] : m_currentTouches) {
          if (!matches(record, x, y) && !matches(record, qx, qy)) continue;
          place(record, touch->Phase() == TouchPhase::kEnded ? BrowserInputEvent::kTouchEnded
                                                             : BrowserInputEvent::kTouchCancelled);
          break;
        }
        break;
    }
  }
}

void ZRBrowserFrameView::ReportTouchesEvent() {
  auto gone = [](const BrowserInputEvent::Touch& r) {
    return r.state == BrowserInputEvent::kTouchEnded || r.state == BrowserInputEvent::kTouchCancelled;
  };
  std::vector<BrowserInputEvent::Touch> list;
  bool newFinger = false;
  for (const auto& [id, record] : m_currentTouches) {
    if (gone(record)) continue;
    BrowserInputEvent::Touch out = record;
    auto previous = m_previousTouches.find(id);
    if (previous == m_previousTouches.end()) {
      out.state = BrowserInputEvent::kTouchBegan;
      newFinger = true;
    } else {
      const BrowserInputEvent::Touch& p = previous->second;
      const bool same = p.x == record.x && p.y == record.y && p.screenX == record.screenX && p.screenY == record.screenY;
      out.state = same ? BrowserInputEvent::kTouchStationary : BrowserInputEvent::kTouchMoved;
    }
    list.push_back(out);
  }
  for (const auto& [id, record] : m_previousTouches) {
    auto current = m_currentTouches.find(id);
    if (current == m_currentTouches.end()) {
      BrowserInputEvent::Touch out = record;
      out.state = BrowserInputEvent::kTouchEnded;
      list.push_back(out);
    } else if (gone(current->second)) {
      list.push_back(current->second);
    }
  }
  m_previousTouches = m_currentTouches;
  std::erase_if(m_previousTouches, [&](const auto& entry) { return gone(entry.second); });
  m_currentTouches = m_previousTouches;
  if (list.empty()) return;
  std::shared_ptr<ZRBrowserMainFrameView> main = BrowserMainFrameView();
  if (!main) return;
  if (newFinger) {
    main->HandleTouchBeginAt(list, std::static_pointer_cast<ZRBrowserFrameView>(shared_from_this()));
  } else if (!m_previousTouches.empty()) {
    main->HandleTouchMoveAt(list);
  } else {
    main->HandleTouchEndAt(list);
  }
}

// ---- The kit's touch handlers. None passes the touches on: only the
// innermost frame view tracks a sequence.

void ZRBrowserFrameView::OnTouchesBegan(const platform::ui::TouchList& touches, const platform::ui::Event& event) {
  PLATFORM_MAIN_ONLY();
  auto self = shared_from_this();
  UpdateTouchesState(event.AllTouches());
  const size_t k = event.AllTouches().size();
  if (m_singleTapTime > 0 && NowSeconds() - m_singleTapTime < kAfterTapSeconds && k == 1) {
    m_gestureState = 2;
  } else if (k == 2) {
    m_gestureState = m_gestureState <= 2 ? 4 : 0;
  } else {
    m_gestureState = 0;
  }
  m_touchBeganPoint = {};
  for (const auto& touch : touches) {
    if (touch->Phase() != TouchPhase::kBegan) continue;
    m_touchBeganPoint = TouchPointInContent(*touch);
    break;
  }
  m_touchMovePoint = m_touchBeganPoint;
  m_isTouchPointListeningTouchEvents = IsListenTouchEventsAtPoint(m_touchBeganPoint);
  m_filterTouchMovedEventForTrembles = true;
  BecomeFirstResponderIfNotBelongToThisBrowserPage();
}

void ZRBrowserFrameView::OnTouchesMoved(const platform::ui::TouchList& touches, const platform::ui::Event& event) {
  PLATFORM_MAIN_ONLY();
  auto self = shared_from_this();
  UpdateTouchesState(event.AllTouches());
  if (m_gestureState == 1) return;
  for (const auto& touch : touches) {
    if (touch->Phase() != TouchPhase::kMoved) continue;
    m_touchMovePoint = TouchPointInContent(*touch);
    break;
  }
  const size_t n = event.AllTouches().size();
  bool tremble = false;
  if (m_filterTouchMovedEventForTrembles && n == 1) {
    tremble = std::abs(Trunc(m_touchMovePoint.x - m_touchBeganPoint.x)) <= kTremble &&
              std::abs(Trunc(m_touchMovePoint.y - m_touchBeganPoint.y)) <= kTremble;
    if (!tremble) m_filterTouchMovedEventForTrembles = false;
  }
  if (!tremble) RecognizeTouchMoveGesture(m_touchMovePoint, n);
  if (m_gestureState == 6) {
    if (auto main = BrowserMainFrameView()) {
      main->HandleDragMoveAt(ConvertUILocationToPagePosition(m_touchMovePoint),
                             ConvertUILocationToScreenPosition(m_touchMovePoint));
    }
  }
}

void ZRBrowserFrameView::OnTouchesEnded(const platform::ui::TouchList& touches, const platform::ui::Event& event) {
  PLATFORM_MAIN_ONLY();
  auto self = shared_from_this();
  UpdateTouchesState(event.AllTouches());
  EndTouchMoveGesture(touches);
  ForgetUnreportedTouches(event);
}

void ZRBrowserFrameView::OnTouchesCancelled(const platform::ui::TouchList& touches, const platform::ui::Event& event) {
  PLATFORM_MAIN_ONLY();
  auto self = shared_from_this();
  // While registered the tracker delivers the cancellation.
  if (!ZRAppEventTracker::SharedInstance()->IsObserver(this)) UpdateTouchesState(event.AllTouches());
  EndTouchMoveGesture(touches);
  ForgetUnreportedTouches(event);
}

void ZRBrowserFrameView::ForgetUnreportedTouches(const platform::ui::Event& event) {
  // A sequence the page never owned is never reported, so nothing would
  // take its lifted fingers out of the table: a later finger at the same
  // place would count as known, and the table would grow with every tap.
  if (ZRAppEventTracker::SharedInstance()->IsObserver(this)) return;
  const auto& all = event.AllTouches();
  if (std::any_of(all.begin(), all.end(), [](const auto& t) { return Down(t->Phase()); })) return;
  m_currentTouches.clear();
  m_previousTouches.clear();
}

void ZRBrowserFrameView::AppEventTrackerDidSendEvent(platform::ui::Event& event) {
  PLATFORM_MAIN_ONLY();
  if (event.Type() != platform::ui::EventType::kTouches) return;
  auto self = std::static_pointer_cast<ZRBrowserFrameView>(shared_from_this());
  UpdateTouchesState(event.AllTouches());
  ReportTouchesEvent();
  const auto& all = event.AllTouches();
  if (std::any_of(all.begin(), all.end(), [](const auto& t) { return Down(t->Phase()); })) return;
  // The sequence is over: every finger still known goes out released, and
  // the view leaves the tracker once this event reached every observer.
  ResetTouchesState();
  ReportTouchesEvent();
  platform::Executor::Main().Post([self] { ZRAppEventTracker::SharedInstance()->RemoveObserver(self.get()); });
}

// ---- Arbitration with the scroll view.

bool ZRBrowserFrameView::ShouldDeliverTouchesToContent(const platform::ui::TouchList& /*touches*/,
                                                       const platform::ui::Event& event, platform::ui::View& view) {
  PLATFORM_MAIN_ONLY();
  m_ignoreGesture = false;
  const size_t n = event.AllTouches().size();
  if (n == 1 && (dynamic_cast<ZRBrowserPepperTheaterButton*>(&view) || dynamic_cast<ZRBrowserPepperVideoButton*>(&view))) {
    m_ignoreGesture = true;
  }
  if (n == 1) return true;
  return n <= 2 && m_gestureState < 5;
}

bool ZRBrowserFrameView::MayCancelContentTouches(platform::ui::View& view) {
  PLATFORM_MAIN_ONLY();
  if (dynamic_cast<ZRProgressBar*>(&view)) return false;
  auto self = shared_from_this();
  ZRBrowserFrameView* owner = this;
  for (platform::ui::View* v = &view; v; v = v->Parent().get()) {
    if (auto* frame = dynamic_cast<ZRBrowserFrameView*>(v)) {
      owner = frame;
      break;
    }
  }
  if (owner->m_gestureState == 0) {
    size_t n = 0;
    if (auto pan = PanGesture()) {
      m_touchMovePoint = pan->Position(owner->m_containerView ? owner->m_containerView.get() : owner);
      n = static_cast<size_t>(pan->TouchCount());
    }
    owner->RecognizeTouchMoveGesture(m_touchMovePoint, n);
  }
  bool answer = false;
  const int32_t s = owner->m_gestureState;
  if (s == 4) {
    answer = !BrowserParentFrameView();
  } else if (s == 7) {
    answer = true;
  } else if (s < 4) {
    owner->m_gestureState = 1;
    answer = true;
  }
  // The recognition may have handed the scrolling to an ancestor: this
  // view's pan must not begin then.
  return answer && ScrollEnabled();
}

bool ZRBrowserFrameView::MayRunWith(platform::ui::Gesture& gesture, platform::ui::Gesture& other) {
  // The kit stops a deceleration at touch-down, so the tap asks about the
  // state its finger found.
  const bool decelerating = m_decelerating || m_tapDuringDeceleration;
  const auto* tap = m_singleTapGesture.get();
  if (decelerating && tap && (&gesture == tap || &other == tap)) return true;
  return ScrollView::MayRunWith(gesture, other);
}

bool ZRBrowserFrameView::AcceptsTouch(platform::ui::Gesture& gesture, const platform::ui::Touch& /*touch*/) {
  if (&gesture == m_singleTapGesture.get()) {
    m_tapDuringDeceleration = m_decelerating;
    m_tapFlickSpeeds = m_decelerating ? m_scrollSpeeds : std::deque<platform::Point>();
  }
  return true;
}

// ---- Gestures.

void ZRBrowserFrameView::HandleSingleTapGesture(platform::ui::Gesture& gesture) {
  PLATFORM_MAIN_ONLY();
  if (!m_browserFrame || m_ignoreGesture) return;
  if (m_tapDuringDeceleration && !m_tapFlickSpeeds.empty()) {
    const bool slow = std::any_of(m_tapFlickSpeeds.begin(), m_tapFlickSpeeds.end(), [](platform::Point v) {
      return std::fabs(v.x) < kFlickSpeed && std::fabs(v.y) < kFlickSpeed;
    });
    if (!slow) return;  // the tap only stopped a fast flick
  }
  m_singleTapTime = NowSeconds();
  const platform::Point loc = gesture.Position(m_containerView.get());
  const RxIntPoint page = ConvertUILocationToPagePosition(loc);
  const RxIntPoint screen = ConvertUILocationToScreenPosition(loc);
  std::shared_ptr<ZRBrowserMainFrameView> main = BrowserMainFrameView();
  if (!main) return;
  if (!m_doubleTapGesture) {
    main->HandleSingleTapAt(page, screen, m_isTouchPointListeningTouchEvents);
    return;
  }
  main->HandleSingleTapPreviewAt(page, screen, m_isTouchPointListeningTouchEvents);
  // Holds the view until the execution ran (on the loop clock); a double
  // tap in between cancels it, a frame gone meanwhile too.
  auto self = std::static_pointer_cast<ZRBrowserFrameView>(shared_from_this());
  platform::Timer::Once(kTapExecutionDelay, [self, page, screen] {
    const double since = self->m_doubleTapTimestamp;
    if ((since > 0 && NowSeconds() - since < kDoubleTapQuiet) || !self->m_browserFrame) return;
    self->BecomeFirstResponderIfNotDoingRawTextInput();
    if (auto main = self->BrowserMainFrameView()) {
      main->HandleSingleTapExecuteAt(page, screen, self->m_isTouchPointListeningTouchEvents);
    }
  }).Detach();
}

void ZRBrowserFrameView::HandleDoubleTapGesture(platform::ui::Gesture& gesture) {
  PLATFORM_MAIN_ONLY();
  m_doubleTapTimestamp = NowSeconds();
  m_singleTapTime = 0;
  m_gestureState = 0;
  if (!m_browserFrame || m_ignoreGesture) return;
  const platform::Point loc = gesture.Position(m_containerView.get());
  RxIntPoint p(Trunc(loc.x), Trunc(loc.y));
  // Nothing while the page shows an element in theater mode (any frame
  // view answers for its main frame view).
  for (std::shared_ptr<ZRBrowserFrameView> v = std::static_pointer_cast<ZRBrowserFrameView>(shared_from_this()); v;
       v = v->BrowserParentFrameView()) {
    if (v->InTheaterMode()) return;
  }
  quorvex::RxRenderTrace::HitTestResult hit;
  if (!HitTestContent(p, hit)) return;
  RxIntRect box = hit.rect;
  // Into the main frame's page coordinates.
  for (std::shared_ptr<ZRBrowserFrameView> v = std::static_pointer_cast<ZRBrowserFrameView>(shared_from_this());
       v && v->BrowserParentFrameView(); v = v->BrowserParentFrameView()) {
    quorvex::RepFrame* repFrame = v->m_browserFrame ? v->m_browserFrame->GetRepFrame() : nullptr;
    if (!repFrame) continue;
    const RxIntRect frame = repFrame->GetFrameRect();
    const RxIntPoint origin = repFrame->GetClientViewportOrigin();
    const int32_t dx = frame.x - origin.x, dy = frame.y - origin.y;
    p = RxIntPoint(p.x + dx, p.y + dy);
    box.x += dx;
    box.y += dy;
  }
  if (auto main = BrowserMainFrameView()) main->HandleSmartZoomAt(p, box, hit.objectId);
}

void ZRBrowserFrameView::HandleLongPressGesture(platform::ui::Gesture& gesture) {
  PLATFORM_MAIN_ONLY();
  if (!m_browserFrame || m_ignoreGesture) return;
  auto self = shared_from_this();
  const platform::Point loc = gesture.Position(m_containerView.get());
  const RxIntPoint page = ConvertUILocationToPagePosition(loc);
  const RxIntPoint screen = ConvertUILocationToScreenPosition(loc);
  std::shared_ptr<ZRBrowserMainFrameView> main = BrowserMainFrameView();
  if (!main) return;
  if (m_gestureState == 2) {
    // A press right after a tap: a drag, with its ring.
    m_gestureState = 6;
    main->HandleDragBeginAt(page, screen, true);
    return;
  }
  if (m_gestureState > 3) return;
  if (gesture.State() == platform::ui::GestureState::kBegan) {
    BecomeFirstResponderIfNotDoingRawTextInput();
    main->HandleBeginLongPressAt(page, screen);
    m_gestureState = 1;
  } else if (gesture.State() == platform::ui::GestureState::kEnded) {
    main->HandleEndLongPress();
    // No menu and no selection: the press counts as a tap.
    if (!main->LongPressExecuted()) main->HandleSingleTapAt(page, screen, m_isTouchPointListeningTouchEvents);
  }
}

void ZRBrowserFrameView::RecognizeTouchMoveGesture(platform::Point point, size_t touches) {
  PLATFORM_MAIN_ONLY();
  if (m_gestureState > 5) return;
  if (IsKeyboardShowed()) {
    m_gestureState = 1;
    return;
  }
  if (m_isTouchPointListeningTouchEvents) {
    m_gestureState = 7;
    ReportTouchesEvent();
    ZRAppEventTracker::SharedInstance()->AddObserver(shared_from_this());
    return;
  }
  if (touches == 2) {
    m_gestureState = 4;
    return;
  }
  if (IsScrollableTo(Trunc(point.x - m_touchBeganPoint.x), Trunc(point.y - m_touchBeganPoint.y))) {
    m_gestureState = 1;
    return;
  }
  for (std::shared_ptr<ZRBrowserFrameView> ancestor = BrowserParentFrameView(); ancestor;
       ancestor = ancestor->BrowserParentFrameView()) {
    if (!ancestor->IsScrollableView()) continue;
    // The ancestor scrolls instead.
    m_gestureState = 1;
    SetScrollEnabled(false);
    return;
  }
  if (IsScrollableView()) {
    m_gestureState = 1;
    return;
  }
  m_gestureState = 6;
  if (auto main = BrowserMainFrameView()) {
    main->HandleDragBeginAt(ConvertUILocationToPagePosition(m_touchBeganPoint),
                           ConvertUILocationToScreenPosition(m_touchBeganPoint), false);
  }
}

void ZRBrowserFrameView::EndTouchMoveGesture(const platform::ui::TouchList& touches) {
  PLATFORM_MAIN_ONLY();
  if (m_gestureState == 6 && !touches.empty()) {
    const platform::Point loc = TouchPointInContent(*touches.front());
    if (auto main = BrowserMainFrameView()) {
      main->HandleDragDropAt(ConvertUILocationToPagePosition(loc), ConvertUILocationToScreenPosition(loc));
    }
  }
  m_gestureState = 0;
  SetScrollEnabled(true);
}

bool ZRBrowserFrameView::IsListenTouchEventsAtPoint(platform::Point p) {
  PLATFORM_MAIN_ONLY();
  // The page's own answer first: it costs no look at the client.
  quorvex::RepView* repView = m_ownerPage ? m_ownerPage->GetRepView() : nullptr;
  if (!repView || !repView->HasTouchEventHandler()) return false;
  quorvex::BrowserClient* client = ZRBrowserClientApp::SharedInstance()->GetBrowserClient();
  if (!client || !client->GetConfig().mobileBrowserMode) return false;
  quorvex::RxRenderTrace::HitTestResult hit;
  if (!HitTestContent(RxIntPoint(Trunc(p.x), Trunc(p.y)), hit)) return false;
  return hit.listensForTouch;
}

bool ZRBrowserFrameView::HitTestContent(const RxIntPoint& p, quorvex::RxRenderTrace::HitTestResult& result) const {
  PLATFORM_MAIN_ONLY();
  if (Tester()) return Tester()(*this, p, result);
  quorvex::SmartPointer<quorvex::RxGraphicsContextCG> gc = RxGraphicsContext();
  return gc && gc->HitTest(p, result);
}

}  // namespace talvo
