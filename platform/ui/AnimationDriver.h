#pragma once

#include <memory>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/foundation/Timer.h"

namespace platform::ui {

class Layer;

// Ticks at 60 Hz on the loop clock while some layer has an animation that
// has not ended; each tick ends the animations whose time is up and posts
// their completions in the order they started. Idle (no timer) otherwise.
// Main thread only. A singleton of the Environment (Shared); layers are
// held weakly.
class AnimationDriver : public Object {
 public:
  static constexpr double kFrameSeconds = 1.0 / 60;

  static std::shared_ptr<AnimationDriver> Shared();

  // Starts ticking for the layer's animations.
  void Track(const std::shared_ptr<Layer>& layer);
  bool IsIdle() const { return m_layers.empty(); }
  // One tick now (the timer calls it).
  void Tick();

 protected:
  AnimationDriver() = default;
  friend struct platform::ObjectAccess;

 private:
  std::vector<Weak<Layer>> m_layers;
  TimerHandle m_timer;
};

}  // namespace platform::ui
