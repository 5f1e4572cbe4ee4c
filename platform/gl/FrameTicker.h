#pragma once

#include <functional>
#include <memory>

#include "platform/foundation/Object.h"
#include "platform/foundation/Timer.h"

namespace platform::gl {

// Calls its callback at a steady rate on the loop clock while running, with
// the loop clock's seconds; a stalled loop skips the ticks it missed.
// Main thread only. Owned by its user; stops when it dies.
class FrameTicker : public Object {
 public:
  using Callback = std::function<void(double seconds)>;

  static std::shared_ptr<FrameTicker> Create(double framesPerSecond, Callback callback);

  void Start();
  void Stop();
  bool IsRunning() const { return m_timer.IsActive(); }
  double FramesPerSecond() const { return m_fps; }

 protected:
  FrameTicker(double fps, Callback callback) : m_fps(fps > 0 ? fps : 60), m_callback(std::move(callback)) {}
  friend struct platform::ObjectAccess;

 private:
  double m_fps;
  Callback m_callback;
  TimerHandle m_timer;
};

}  // namespace platform::gl
