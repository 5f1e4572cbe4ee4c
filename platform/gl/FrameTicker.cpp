/*
 * Drives a callback from a repeating Timer whose handle is a member, so the ticking ends with the
 * ticker.
 */
#include "platform/gl/FrameTicker.h"

#include "platform/foundation/Clock.h"
#include "platform/foundation/MainThread.h"

namespace platform::gl {

std::shared_ptr<FrameTicker> FrameTicker::Create(double framesPerSecond, Callback callback) {
  PLATFORM_MAIN_ONLY();
  return Make<FrameTicker>(framesPerSecond, std::move(callback));
}

void FrameTicker::Start() {
  PLATFORM_MAIN_ONLY();
  // A second Start leaves the running timer and its grid alone.
  if (m_timer.IsActive()) return;
  // 60 frames per second gives 16667 microseconds.
  m_timer = Timer::Repeating(1 / m_fps, BindWeak(this, [](const auto& self) {
    auto keep = self;  // the callback may drop the ticker
    if (self->m_callback) self->m_callback(Clock::NowMicros() / 1e6);
  }));
}

void FrameTicker::Stop() {
  PLATFORM_MAIN_ONLY();
  m_timer.Cancel();
}

}  // namespace platform::gl
