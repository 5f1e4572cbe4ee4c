#include "ui/App/HLTalvoApp.h"

#include "clientlib/ZRAppEventTracker.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/foundation/Timer.h"
#include "platform/ui/Event.h"

namespace talvo {

void HLTalvoApp::Install() {
  PLATFORM_MAIN_ONLY();
  platform::ui::Application::SetFactory([] { return platform::Make<HLTalvoApp>(); });
}

void HLTalvoApp::DidInit() {
  PLATFORM_MAIN_ONLY();
  platform::ui::Application::DidInit();
  platform::Weak<HLTalvoApp> weak = WeakSelf<HLTalvoApp>();
  platform::NotificationHub::Default()->Observe(shared_from_this(), kTouchIdleTimerResetNotice, nullptr,
                                                [weak](const platform::Notification&) {
                                                  if (auto self = weak.Lock()) self->OnTouchIdleTimerReset();
                                                });
}

bool HLTalvoApp::InIdle() const {
  PLATFORM_MAIN_ONLY();
  return m_inIdle;
}

void HLTalvoApp::SendEvent(platform::ui::Event& event) {
  PLATFORM_MAIN_ONLY();
  auto self = shared_from_this();
  platform::ui::Application::SendEvent(event);
  if (event.Type() == platform::ui::EventType::kMotion) {
    if (event.Motion() == platform::ui::MotionKind::kShake) {
      platform::LogWrite("INFO: Shake detected by shake gesture");
      platform::NotificationHub::Default()->Post(kDeviceShakeNotice);
    }
  } else if (event.Type() == platform::ui::EventType::kTouches) {
    TrackTouchIdle(event);
  }
  ZRAppEventTracker::SharedInstance()->SendEvent(event);
}

void HLTalvoApp::TrackTouchIdle(const platform::ui::Event& event) {
  // Only one-finger events count: a pinch neither ends idle nor moves the timer.
  if (event.AllTouches().size() != 1) return;
  switch (event.AllTouches().front()->Phase()) {
    case platform::ui::TouchPhase::kBegan:
      if (m_inIdle) {
        m_inIdle = false;
        platform::NotificationHub::Default()->Post(kTouchIdleEndNotice);
      }
      // No timer runs while a finger is down.
      ClearIdleTimer();
      break;
    case platform::ui::TouchPhase::kEnded:
      RestartIdleTimer();
      break;
    default:
      break;
  }
}

void HLTalvoApp::OnTouchIdleTimerReset() {
  PLATFORM_MAIN_ONLY();
  // A running timer keeps running; leaving idle this way posts no notice.
  if (!m_inIdle) return;
  m_inIdle = false;
  RestartIdleTimer();
}

void HLTalvoApp::RestartIdleTimer() {
  ClearIdleTimer();
  // A delayed call held weakly by the app (a kit timer would keep every
  // "wait until the timers are done" busy for 12 s after each touch).
  platform::Weak<HLTalvoApp> weak = WeakSelf<HLTalvoApp>();
  platform::DelayedCalls::Schedule(shared_from_this(), kIdleCallKey, kTouchIdleSeconds, [weak] {
    if (auto self = weak.Lock()) self->IdleTimerExceeded();
  });
}

void HLTalvoApp::ClearIdleTimer() { platform::DelayedCalls::Cancel(shared_from_this(), kIdleCallKey); }

void HLTalvoApp::IdleTimerExceeded() {
  PLATFORM_MAIN_ONLY();
  if (m_inIdle) return;
  m_inIdle = true;
  platform::NotificationHub::Default()->Post(kTouchIdleBeginNotice);
}

}  // namespace talvo
