/*
 * Runs one repeating timer for all tracked layers. Track starts it when it is not active, and the
 * tick that leaves no layer cancels it. Each tick sweeps the layers, keeps those with more to do
 * and hands the collected completions to the main loop.
 */
#include "platform/ui/AnimationDriver.h"

#include <algorithm>
#include <functional>

#include "platform/foundation/Environment.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Layer.h"

namespace platform::ui {

std::shared_ptr<AnimationDriver> AnimationDriver::Shared() { return Singleton<AnimationDriver>::Shared(); }

void AnimationDriver::Track(const std::shared_ptr<Layer>& layer) {
  PLATFORM_MAIN_ONLY();
  Weak<Layer> weak(layer);
  // A layer tracked again keeps its single entry, so a tick sweeps it once.
  if (std::find(m_layers.begin(), m_layers.end(), weak) == m_layers.end()) m_layers.push_back(weak);
  if (!m_timer.IsActive()) {
    m_timer = Timer::Repeating(kFrameSeconds, BindWeak(this, [](const auto& self) { self->Tick(); }));
  }
}

void AnimationDriver::Tick() {
  PLATFORM_MAIN_ONLY();
  double now = AnimationNow();
  std::vector<std::pair<uint64_t, std::function<void()>>> completions;
  std::vector<Weak<Layer>> still;
  for (const Weak<Layer>& weak : m_layers) {
    std::shared_ptr<Layer> layer = weak.Lock();
    if (layer && layer->Sweep(now, completions)) still.push_back(weak);
  }
  // Layers tracked during the sweep (none today) would be appended after.
  m_layers = std::move(still);
  // Sorts across layers by the number stored with each completion; equal numbers stay in sweep
  // order.
  std::stable_sort(completions.begin(), completions.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& c : completions) RunLoop::Main().Post(std::move(c.second));
  if (m_layers.empty()) m_timer.Cancel();
}

}  // namespace platform::ui
