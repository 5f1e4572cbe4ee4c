#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace talvo {

// A named keep-awake switch over the application's idle timer: the screen
// may not dim while at least one name holds it. Each holder uses its own
// name ("ZRDownloadManager", "ZRBrowserPepperObjectView.audioInput.<address>",
// ...), so holders release independently.
// Threads: main thread (checked; the application's idle timer lives there);
// callers are also serialised by a lock. SharedInstance() belongs to the
// kit's Environment.
class ZRApplicationIdleTimer {
 public:
  static std::shared_ptr<ZRApplicationIdleTimer> SharedInstance();

  // Holding a name twice counts once; releasing a name not held still
  // enables the idle timer when no name is held.
  void SetDisabled(bool disabled, std::string_view name);
  bool IsHeld(std::string_view name) const;

 private:
  mutable std::mutex m_lock;
  std::set<std::string, std::less<>> m_names;
};

}  // namespace talvo
