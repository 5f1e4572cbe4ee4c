/*
 * Keeps the list of objects that want user-interface events and passes each event on, walking a
 * snapshot while checking every entry against the live list.
 */
#include "clientlib/ZRAppEventTracker.h"

#include <algorithm>

#include "platform/foundation/Environment.h"
#include "platform/foundation/MainThread.h"

namespace talvo {

std::shared_ptr<ZRAppEventTracker> ZRAppEventTracker::SharedInstance() {
  PLATFORM_MAIN_ONLY();
  return platform::Singleton<ZRAppEventTracker>::Shared();
}

void ZRAppEventTracker::AddObserver(const std::shared_ptr<platform::Object>& object) {
  PLATFORM_MAIN_ONLY();
  // Since nothing is stored unless this cast succeeds, SendEvent can repeat it on a held object
  // and call through the result without a null check.
  if (!object || !dynamic_cast<ZRAppEventTrackerObserver*>(object.get()) || IsObserver(object.get())) return;
  m_observers.push_back(object);
}

void ZRAppEventTracker::RemoveObserver(const platform::Object* object) {
  PLATFORM_MAIN_ONLY();
  std::erase_if(m_observers, [object](const auto& o) { return o.get() == object; });
}

bool ZRAppEventTracker::IsObserver(const platform::Object* object) const {
  PLATFORM_MAIN_ONLY();
  return std::any_of(m_observers.begin(), m_observers.end(), [object](const auto& o) { return o.get() == object; });
}

void ZRAppEventTracker::SendEvent(platform::ui::Event& event) {
  PLATFORM_MAIN_ONLY();
  // A copy: observers may come and go while being told.
  std::vector<std::shared_ptr<platform::Object>> observers = m_observers;
  for (const auto& object : observers) {
    // The snapshot still owns an observer removed during the walk, so its pointer stays valid for
    // this check.
    if (!IsObserver(object.get())) continue;
    dynamic_cast<ZRAppEventTrackerObserver*>(object.get())->AppEventTrackerDidSendEvent(event);
  }
}

}  // namespace talvo
