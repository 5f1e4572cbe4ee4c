/*
 * Ties an sd-bus connection to the main run loop in a cycle. Arm watches the descriptor for the
 * events sd-bus wants and posts a task for its next time-out; both lead to Dispatch, which
 * processes all pending work and arms again.
 */
#include "platform/services/Bus.h"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <cstring>

#include "platform/foundation/MainThread.h"

namespace platform::services {

std::shared_ptr<Bus> Bus::Open(Kind kind, std::string* error) {
  PLATFORM_MAIN_ONLY();
  sd_bus* bus = nullptr;
  int r = kind == Kind::kSession ? sd_bus_open_user(&bus) : sd_bus_open_system(&bus);
  if (r < 0) {
    if (error) *error = std::string("cannot reach the ") + (kind == Kind::kSession ? "session" : "system") +
                        " bus: " + strerror(-r);
    return nullptr;
  }
  std::shared_ptr<Bus> made(new Bus(bus));
  // Arm needs weak_from_this, which works only once a shared_ptr owns the object, so the
  // constructor cannot call it.
  made->Arm();
  return made;
}

Bus::Bus(sd_bus* bus) : m_bus(bus) {}

Bus::~Bus() {
  PLATFORM_MAIN_ONLY();
  if (m_watch >= 0) RunLoop::Main().UnwatchFd(m_watch);
  sd_bus_flush_close_unref(m_bus);
}

void Bus::Dispatch() {
  PLATFORM_MAIN_ONLY();
  // Holds the bus while handlers run: one may drop the last other reference.
  std::shared_ptr<Bus> self = shared_from_this();
  while (sd_bus_process(m_bus, nullptr) > 0) {
  }
  Arm();
}

void Bus::Arm() {
  int fd = sd_bus_get_fd(m_bus);
  int events = sd_bus_get_events(m_bus);
  if (fd < 0 || events < 0) return;
  if (m_watch < 0 || events != m_events) {
    if (m_watch >= 0) RunLoop::Main().UnwatchFd(m_watch);
    m_events = short(events);
    std::weak_ptr<Bus> weak = weak_from_this();
    // The weak pointer keeps the watch from holding the bus alive, which would stop the destructor
    // from ever running.
    m_watch = RunLoop::Main().WatchFd(fd, m_events, [weak](short) {
      if (auto bus = weak.lock()) bus->Dispatch();
    });
  }
  uint64_t due = 0;
  if (!m_timerPosted && sd_bus_get_timeout(m_bus, &due) > 0 && due != UINT64_MAX) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t nowMicros = uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
    // The due time is absolute on CLOCK_MONOTONIC. Adding 1 rounds up so the task does not run
    // early: 500 microseconds left give 0 + 1 = 1 ms.
    uint32_t delayMs = due > nowMicros ? uint32_t((due - nowMicros) / 1000 + 1) : 0;
    m_timerPosted = true;
    std::weak_ptr<Bus> weak = weak_from_this();
    RunLoop::Main().PostDelayed(
        [weak] {
          if (auto bus = weak.lock()) {
            bus->m_timerPosted = false;
            bus->Dispatch();
          }
        },
        delayMs);
  }
}

}  // namespace platform::services
