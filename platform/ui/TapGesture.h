#pragma once

#include <map>
#include <memory>

#include "platform/foundation/Timer.h"
#include "platform/ui/Gesture.h"

namespace platform::ui {

// Recognises `taps` taps of `touches` fingers: no finger moves more than
// 10 pt, and each next tap comes down within 0.35 s of the last lift.
// Discrete. Main thread only; held like any gesture.
class TapGesture : public Gesture {
 public:
  static constexpr double kSlop = 10;
  static constexpr double kInterval = 0.35;

  static std::shared_ptr<TapGesture> Create(int taps = 1, int touches = 1);
  int Taps() const { return m_taps; }
  int Touches() const { return m_touchCount; }
  bool IsDiscrete() const override { return true; }
  int RequiredTaps() const override { return m_taps; }

 protected:
  TapGesture(int taps, int touches) : m_taps(taps < 1 ? 1 : taps), m_touchCount(touches < 1 ? 1 : touches) {}
  friend struct platform::ObjectAccess;
  void TouchesBegan(const TouchList& touches, const Event& event) override;
  void TouchesMoved(const TouchList& touches, const Event& event) override;
  void TouchesEnded(const TouchList& touches, const Event& event) override;
  void Reset() override;

 private:
  int m_taps;
  int m_touchCount;
  int m_done = 0;
  int m_fingersThisTap = 0;
  bool m_haveFirst = false;
  Point m_first;
  std::map<const Touch*, Point> m_starts;
  TimerHandle m_timer;
};

}  // namespace platform::ui
