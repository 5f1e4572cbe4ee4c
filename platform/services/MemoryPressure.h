#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Timer.h"

namespace platform::services {

// Turns the system's memory pressure into Application::ReceiveMemoryWarning,
// once per episode. The kernel's pressure-stall trigger is used when it can
// be armed (a stall of kStallMicros within each kWindowMicros); otherwise
// MemAvailable is read every kPollSeconds on the loop clock and an episode
// begins below the threshold. An episode ends once the trigger stayed quiet
// for kQuietSeconds, or once available memory is back above the threshold by
// a tenth. Trigger() stands for one stall report (tests, the presenter's key).
// Main thread only. Owned by whoever made it; Stop (or the destructor) ends
// the watch.
class MemoryPressure {
 public:
  static constexpr int64_t kStallMicros = 150000;
  static constexpr int64_t kWindowMicros = 1000000;
  static constexpr double kPollSeconds = 5.0;
  static constexpr double kQuietSeconds = 10.0;
  // Default threshold: 5% of physical memory, at least 64 MiB.
  static uint64_t DefaultThreshold(uint64_t physical);

  struct Options {
    uint64_t thresholdBytes = 0;  // 0: DefaultThreshold of the device's memory
    std::string stallPath = "/proc/pressure/memory";  // empty: never arm the trigger
    // Reads the available bytes (default: DeviceFacts::AvailableMemory).
    std::function<uint64_t()> readAvailable;
    // Called for each episode (default: the application's memory warning).
    std::function<void()> warn;
  };

  explicit MemoryPressure(Options options);
  ~MemoryPressure();
  MemoryPressure(const MemoryPressure&) = delete;
  MemoryPressure& operator=(const MemoryPressure&) = delete;

  void Start();
  void Stop();
  // One stall report.
  void Trigger();

  bool UsesStallTrigger() const { return m_stallFd >= 0; }
  bool InEpisode() const { return m_inEpisode; }
  uint64_t Threshold() const { return m_threshold; }
  int Episodes() const { return m_episodes; }

 private:
  void Poll();
  void BeginEpisode();

  Options m_options;
  uint64_t m_threshold = 0;
  bool m_started = false;
  bool m_inEpisode = false;
  int m_episodes = 0;
  int m_stallFd = -1;
  RunLoop::WatchId m_watch = -1;
  TimerHandle m_pollTimer;
  TimerHandle m_quietTimer;
};

}  // namespace platform::services
