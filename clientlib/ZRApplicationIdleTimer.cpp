/*
 * Keeps a set of holder names and switches the application's idle timer when that set gains its
 * first name or is found empty after a release.
 */
#include "clientlib/ZRApplicationIdleTimer.h"

#include "platform/foundation/Environment.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/Application.h"

namespace talvo {

std::shared_ptr<ZRApplicationIdleTimer> ZRApplicationIdleTimer::SharedInstance() {
  return platform::Singleton<ZRApplicationIdleTimer>::Shared();
}

void ZRApplicationIdleTimer::SetDisabled(bool disabled, std::string_view name) {
  PLATFORM_MAIN_ONLY();
  std::lock_guard<std::mutex> hold(m_lock);
  if (disabled) {
    // With holders A and B, only A's call reaches the application; releasing A leaves B in the
    // set, so the timer stays disabled.
    if (m_names.empty()) platform::ui::Application::Shared()->SetIdleTimerDisabled(true);
    m_names.emplace(name);
  } else {
    if (auto it = m_names.find(name); it != m_names.end()) m_names.erase(it);
    if (m_names.empty()) platform::ui::Application::Shared()->SetIdleTimerDisabled(false);
  }
}

bool ZRApplicationIdleTimer::IsHeld(std::string_view name) const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_names.find(name) != m_names.end();
}

}  // namespace talvo
