#pragma once

#include <memory>
#include <string>

#include "platform/foundation/RunLoop.h"

typedef struct sd_bus sd_bus;

namespace platform::services {

// A D-Bus connection (sd-bus) served by the main run loop: replies, signals
// and call time-outs are dispatched there. Callbacks registered on it run on
// the main thread; their slots, unreferenced by their owners, end them.
// Main thread only. Owned by the services that use it (shared); it detaches
// from the loop when the last one lets go.
class Bus : public std::enable_shared_from_this<Bus> {
 public:
  enum class Kind { kSession, kSystem };
  // Nothing, with error filled, when the bus cannot be reached. The
  // session bus is $DBUS_SESSION_BUS_ADDRESS, the system bus
  // $DBUS_SYSTEM_BUS_ADDRESS or the system's socket.
  static std::shared_ptr<Bus> Open(Kind kind, std::string* error);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  sd_bus* Get() const { return m_bus; }
  // Sends what is queued and handles what arrived; call after queuing a call.
  void Dispatch();

  // Time-out of calls made through the bus.
  static constexpr uint64_t kCallTimeoutMicros = 5'000'000;

 private:
  explicit Bus(sd_bus* bus);
  void Arm();

  sd_bus* m_bus;
  RunLoop::WatchId m_watch = -1;
  short m_events = 0;
  bool m_timerPosted = false;
};

}  // namespace platform::services
