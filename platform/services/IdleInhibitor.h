#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <systemd/sd-bus.h>

namespace platform::services {

class Bus;

// Keeps the screen from dimming and locking while idle.
// Main thread only.
class IdleInhibitor {
 public:
  virtual ~IdleInhibitor() = default;
  // The session's screen saver unless a factory of Singleton<IdleInhibitor>
  // picks another (the test environment's fake). Owned by the Environment.
  static std::shared_ptr<IdleInhibitor> Shared();
  virtual void SetInhibited(bool inhibited) = 0;
  virtual bool IsInhibited() const = 0;
};

// The session's screen saver (org.freedesktop.ScreenSaver on the session
// bus): Inhibit on the first request, UnInhibit with its cookie when
// released. Without a session bus or screen saver it logs once and does
// nothing. Calls are asynchronous; a release while Inhibit is answering
// un-inhibits as soon as the cookie arrives.
// Main thread only. Owned by whoever made it; its pending calls end with it.
class ScreenSaverInhibitor final : public IdleInhibitor {
 public:
  static constexpr const char* kApplicationName = "talvo";
  static constexpr const char* kReason = "Keeping the screen on for the browser";

  ScreenSaverInhibitor();
  ~ScreenSaverInhibitor() override;

  void SetInhibited(bool inhibited) override;
  bool IsInhibited() const override { return m_wanted; }

  // Called after each answer from the screen saver: the method and whether
  // it succeeded (tests wait on it).
  void SetAnswerObserver(std::function<void(const std::string& method, bool ok)> observer) {
    m_observer = std::move(observer);
  }

 private:
  static int OnInhibitReply(sd_bus_message* reply, void* self, sd_bus_error* error);
  static int OnUnInhibitReply(sd_bus_message* reply, void* self, sd_bus_error* error);
  void Update();
  bool EnsureBus();

  std::shared_ptr<Bus> m_bus;
  bool m_busFailed = false;
  bool m_wanted = false;
  bool m_haveCookie = false;
  uint32_t m_cookie = 0;
  sd_bus_slot* m_pending = nullptr;  // the call in flight, if any
  std::function<void(const std::string&, bool)> m_observer;
};

// Routes Application::SetIdleTimerDisabled to inhibitor (held by the
// application's handler); by default the shared one.
void InstallIdleInhibitor(std::shared_ptr<IdleInhibitor> inhibitor = IdleInhibitor::Shared());

}  // namespace platform::services
