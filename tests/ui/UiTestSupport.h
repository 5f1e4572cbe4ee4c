#pragma once

// What the app UI's tests share: the repository's resource bundles, bounded
// waits on the main loop, a notification recorder and Python-made images.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Clock.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/foundation/RunLoop.h"

namespace talvo::testing_ui {

// Runs the main loop until pred holds (30 s at most).
inline bool WaitFor(const std::function<bool()>& pred) {
  return platform::RunLoop::Main().RunUntil(pred, std::chrono::seconds(30));
}

// Notices of some names on the default hub, in delivery order: the name,
// the sender and the info.
class NoticeLog {
 public:
  struct Notice {
    std::string name;
    platform::ObjectRef sender;
    platform::Dictionary info;
  };
  explicit NoticeLog(const std::vector<std::string>& names) {
    auto hub = platform::NotificationHub::Default();
    for (const std::string& name : names) {
      m_observations.emplace_back(
          hub, hub->Observe(nullptr, name, nullptr, [this](const platform::Notification& note) {
            m_notices.push_back({note.name, note.sender, note.info});
          }));
    }
  }
  const std::vector<Notice>& Notices() const { return m_notices; }
  size_t Count(const std::string& name) const {
    size_t n = 0;
    for (const Notice& notice : m_notices) n += notice.name == name;
    return n;
  }
  void Clear() { m_notices.clear(); }

 private:
  std::vector<Notice> m_notices;
  std::vector<platform::Observation> m_observations;
};

// Links ask the shared site-icon cache: a test waits for its directory read
// and fetches to end before the environment goes. True when they did (or
// there is no shared cache).
bool SharedIconCacheSettled();

// Moves the fake wall clock to a date (seconds since 2001-01-01 UTC),
// leaving the monotonic clock where it is.
inline void SetFakeWallClock(double referenceSeconds) {
  int64_t wall = static_cast<int64_t>((referenceSeconds + platform::kReferenceDateUnixSeconds) * 1e6);
  int64_t now = platform::Clock::NowMicros();
  platform::Clock::SetFakeTimeForTesting(now, wall - now);
}

// Bytes as lower-case hex and back.
std::string ToHex(const std::string& bytes);
std::string FromHex(const std::string& hex);

// A 48 x 48 test pattern (every seventh diagonal transparent) saved by python3-pil as an icon file with
// 16, 32 and 48 pixel BMP images, and the same pattern as PNG (made once).
const std::string& PatternIco();
const std::string& PatternPng();

}  // namespace talvo::testing_ui
