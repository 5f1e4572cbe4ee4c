#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/ui/Event.h"

namespace talvo {

// What an object implements to see the application's events.
class ZRAppEventTrackerObserver {
 public:
  virtual void AppEventTrackerDidSendEvent(platform::ui::Event& event) = 0;

 protected:
  ~ZRAppEventTrackerObserver() = default;
};

// Every user-interface event the application sent, after it was dispatched,
// handed to the registered observers (a frame view watching a touch-move
// gesture to its end). Observers are held strongly, each at most once, and
// told in the order they came.
// Threads: main thread only (checked). SharedInstance() belongs to the kit's
// Environment.
class ZRAppEventTracker {
 public:
  static std::shared_ptr<ZRAppEventTracker> SharedInstance();

  // Ignored unless object implements ZRAppEventTrackerObserver.
  void AddObserver(const std::shared_ptr<platform::Object>& object);
  void RemoveObserver(const platform::Object* object);
  bool IsObserver(const platform::Object* object) const;

  // Tells every observer registered when the walk starts; one that leaves
  // during the walk is not told after it left.
  void SendEvent(platform::ui::Event& event);

 private:
  std::vector<std::shared_ptr<platform::Object>> m_observers;
};

}  // namespace talvo
