/*
 * Watches for memory shortage and calls the warn function once per episode. Start arms the
 * kernel's stall trigger and falls back to a polling timer if that fails, at once or later. Stall
 * reports go through Trigger and timed readings through Poll; both share m_inEpisode, which holds
 * back further warnings until the episode ends.
 */
#include "platform/services/MemoryPressure.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/services/DeviceFacts.h"
#include "platform/ui/Application.h"

namespace platform::services {

// 8 GiB gives about 410 MiB; 1 GiB would give about 51 MiB and is raised to 64 MiB.
uint64_t MemoryPressure::DefaultThreshold(uint64_t physical) {
  return std::max<uint64_t>(physical / 20, uint64_t(64) << 20);
}

MemoryPressure::MemoryPressure(Options options) : m_options(std::move(options)) {
  PLATFORM_MAIN_ONLY();
  if (!m_options.readAvailable) {
    m_options.readAvailable = [] { return DeviceFacts::Shared()->AvailableMemory(); };
  }
  if (!m_options.warn) {
    m_options.warn = [] { ui::Application::Shared()->ReceiveMemoryWarning(); };
  }
  m_threshold = m_options.thresholdBytes ? m_options.thresholdBytes
                                         : DefaultThreshold(DeviceFacts::Shared()->PhysicalMemory());
}

MemoryPressure::~MemoryPressure() {
  PLATFORM_MAIN_ONLY();
  Stop();
}

void MemoryPressure::Start() {
  PLATFORM_MAIN_ONLY();
  if (m_started) return;
  m_started = true;
  if (!m_options.stallPath.empty()) {
    int fd = open(m_options.stallPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    std::string trigger = "some " + std::to_string(kStallMicros) + " " + std::to_string(kWindowMicros);
    // The kernel takes the trigger as text, here "some 150000 1000000", with its terminating zero.
    // The trigger lives as long as the descriptor, which therefore stays open.
    if (fd >= 0 && write(fd, trigger.c_str(), trigger.size() + 1) >= 0) {
      m_stallFd = fd;
      m_watch = RunLoop::Main().WatchFd(fd, POLLPRI, [this](short revents) {
        if (revents & POLLERR) {
          LogWrite("Memory pressure: the stall trigger failed; watching available memory instead");
          // The watch ends before the descriptor is closed, since the number may be reused at
          // once.
          RunLoop::Main().UnwatchFd(m_watch);
          m_watch = -1;
          close(m_stallFd);
          m_stallFd = -1;
          m_pollTimer = Timer::Repeating(kPollSeconds, [this] { Poll(); });
          return;
        }
        if (revents & POLLPRI) Trigger();
      });
      return;
    }
    if (fd >= 0) close(fd);
  }
  m_pollTimer = Timer::Repeating(kPollSeconds, [this] { Poll(); });
}

void MemoryPressure::Stop() {
  PLATFORM_MAIN_ONLY();
  if (!m_started) return;
  m_started = false;
  if (m_watch >= 0) RunLoop::Main().UnwatchFd(m_watch);
  m_watch = -1;
  if (m_stallFd >= 0) close(m_stallFd);
  m_stallFd = -1;
  m_pollTimer.Cancel();
  m_quietTimer.Cancel();
  // The count of episodes stays, but a later Start may warn again at once.
  m_inEpisode = false;
}

// The state is set before warn runs, so a report made from inside it cannot begin a second
// episode.
void MemoryPressure::BeginEpisode() {
  m_inEpisode = true;
  ++m_episodes;
  m_options.warn();
}

void MemoryPressure::Trigger() {
  PLATFORM_MAIN_ONLY();
  // Set before the warning, so that a Stop called from warn also cancels this timer.
  m_quietTimer = Timer::Once(kQuietSeconds, [this] { m_inEpisode = false; });
  if (!m_inEpisode) BeginEpisode();
}

void MemoryPressure::Poll() {
  uint64_t available = m_options.readAvailable();
  if (available == 0) return;  // unreadable
  if (!m_inEpisode && available < m_threshold) {
    // The gap keeps readings near the threshold from warning repeatedly: with 400 MiB an episode
    // begins below 400 and ends above 440. While the quiet timer runs, it alone decides the end.
    BeginEpisode();
  } else if (m_inEpisode && !m_quietTimer.IsActive() && available > m_threshold + m_threshold / 10) {
    m_inEpisode = false;
  }
}

}  // namespace platform::services
