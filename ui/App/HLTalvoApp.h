#pragma once

#include <memory>

#include "platform/ui/Application.h"

namespace talvo {

// The app's application object: every event the application sends passes
// here. After the kit's own dispatch it turns a shake into "HLDeviceShake",
// keeps the touch-idle state (idle 12 s after the last single finger lifts,
// announced as "HLTouchIdleBegin" and "HLTouchIdleEnd"; "HLTouchIdleTimerReset"
// leaves idle without a notice), and hands each event to the client
// library's event tracker, whose observers (frame views following a touch
// sequence the page owns) watch raw touches.
// Threads: main thread only (checked). Ownership: the kit Environment's
// application singleton; Install() picks this class before the application
// is first reached. Its pending idle call and its observer die with it.
class HLTalvoApp : public platform::ui::Application {
 public:
  static constexpr const char* kDeviceShakeNotice = "HLDeviceShake";
  static constexpr const char* kTouchIdleBeginNotice = "HLTouchIdleBegin";
  static constexpr const char* kTouchIdleEndNotice = "HLTouchIdleEnd";
  static constexpr const char* kTouchIdleTimerResetNotice = "HLTouchIdleTimerReset";
  static constexpr double kTouchIdleSeconds = 12.0;

  // Makes this the class of the current Environment's application.
  static void Install();

  void SendEvent(platform::ui::Event& event) override;

  bool InIdle() const;

 protected:
  HLTalvoApp() = default;
  void DidInit() override;
  friend struct platform::ObjectAccess;

 private:
  void OnTouchIdleTimerReset();
  void RestartIdleTimer();
  void ClearIdleTimer();
  void IdleTimerExceeded();
  void TrackTouchIdle(const platform::ui::Event& event);

  // Idle from the start: no begin notice before a first touch ends and 12 s
  // pass without another.
  bool m_inIdle = true;
  static constexpr const char* kIdleCallKey = "touchIdle";
};

}  // namespace talvo
