/*
 * Keeps the screen from idling by calling the desktop's screen saver over the session bus, without
 * waiting for its answers. SetInhibited stores the wish, and Update compares it with the cookie
 * held and sends at most one call at a time. The reply handlers record the outcome and run Update
 * again, so a wish that changed meanwhile is caught up with. All of this state is unlocked and
 * belongs to the main thread.
 */
#include "platform/services/IdleInhibitor.h"

#include <systemd/sd-bus.h>

#include <cstring>

#include "platform/foundation/Environment.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/services/Bus.h"
#include "platform/ui/Application.h"

namespace platform::services {

namespace {
constexpr const char* kService = "org.freedesktop.ScreenSaver";
constexpr const char* kPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kInterface = "org.freedesktop.ScreenSaver";
}  // namespace

std::shared_ptr<IdleInhibitor> IdleInhibitor::Shared() {
  PLATFORM_MAIN_ONLY();
  return std::static_pointer_cast<IdleInhibitor>(Environment::Current().GetOrCreate(
      typeid(IdleInhibitor), [] { return std::static_pointer_cast<void>(std::make_shared<ScreenSaverInhibitor>()); }));
}

ScreenSaverInhibitor::ScreenSaverInhibitor() { PLATFORM_MAIN_ONLY(); }

ScreenSaverInhibitor::~ScreenSaverInhibitor() {
  PLATFORM_MAIN_ONLY();
  // Cancels the reply callback, which holds a raw pointer to this object and must not run after it
  // is gone.
  sd_bus_slot_unref(m_pending);
  if (m_haveCookie && m_bus) {
    // Best effort: the screen saver also drops a dead client's inhibitions.
    sd_bus_call_method_async(m_bus->Get(), nullptr, kService, kPath, kInterface, "UnInhibit", nullptr, nullptr,
                             "u", m_cookie);
    // The call above is only queued, so it is written out before the bus is let go.
    sd_bus_flush(m_bus->Get());
  }
}

bool ScreenSaverInhibitor::EnsureBus() {
  if (m_bus) return true;
  // A failed opening is remembered, so later changes neither retry nor log again.
  if (m_busFailed) return false;
  std::string error;
  m_bus = Bus::Open(Bus::Kind::kSession, &error);
  if (!m_bus) {
    m_busFailed = true;
    LogWrite("Idle inhibitor: " + error + "; the screen may dim while idle");
  }
  return m_bus != nullptr;
}

void ScreenSaverInhibitor::SetInhibited(bool inhibited) {
  PLATFORM_MAIN_ONLY();
  m_wanted = inhibited;
  Update();
}

void ScreenSaverInhibitor::Update() {
  if (m_pending) return;  // its reply calls Update again
  // Wishes that cancel out cost nothing: on, off, on during one Inhibit call ends with both true.
  if (m_wanted == m_haveCookie) return;
  if (!EnsureBus()) return;
  sd_bus_message* call = nullptr;
  const char* method = m_wanted ? "Inhibit" : "UnInhibit";
  int r = sd_bus_message_new_method_call(m_bus->Get(), &call, kService, kPath, kInterface, method);
  if (r >= 0) r = m_wanted ? sd_bus_message_append(call, "ss", kApplicationName, kReason)
                           : sd_bus_message_append(call, "u", m_cookie);
  if (r >= 0) {
    r = sd_bus_call_async(m_bus->Get(), &m_pending, call,
                          m_wanted ? &OnInhibitReply : &OnUnInhibitReply,
                          this, Bus::kCallTimeoutMicros);
  }
  sd_bus_message_unref(call);
  if (r < 0) {
    LogWrite(std::string("Idle inhibitor: cannot call ") + method + ": " + strerror(-r));
    return;
  }
  m_bus->Dispatch();
}

int ScreenSaverInhibitor::OnInhibitReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* self = static_cast<ScreenSaverInhibitor*>(userdata);
  // Cleared first, because Update returns early while a slot is set.
  self->m_pending = sd_bus_slot_unref(self->m_pending);
  uint32_t cookie = 0;
  bool ok = !sd_bus_message_is_method_error(reply, nullptr) && sd_bus_message_read(reply, "u", &cookie) >= 0;
  if (ok) {
    self->m_haveCookie = true;
    self->m_cookie = cookie;
  } else {
    const sd_bus_error* e = sd_bus_message_get_error(reply);
    LogWrite(std::string("Idle inhibitor: Inhibit failed: ") + (e && e->message ? e->message : "no answer"));
    // With the wish dropped, Update finds both flags false instead of resending at once; the next
    // SetInhibited(true) tries again.
    self->m_wanted = false;
  }
  // A copy, so the callable survives if m_observer is replaced while it runs.
  auto observer = self->m_observer;
  self->Update();
  if (observer) observer("Inhibit", ok);
  return 0;
}

int ScreenSaverInhibitor::OnUnInhibitReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* self = static_cast<ScreenSaverInhibitor*>(userdata);
  self->m_pending = sd_bus_slot_unref(self->m_pending);
  bool ok = !sd_bus_message_is_method_error(reply, nullptr);
  if (!ok) LogWrite("Idle inhibitor: UnInhibit failed");
  // Cleared even after an error, or Update would send the same cookie again and again.
  self->m_haveCookie = false;
  auto observer = self->m_observer;
  self->Update();
  if (observer) observer("UnInhibit", ok);
  return 0;
}

void InstallIdleInhibitor(std::shared_ptr<IdleInhibitor> inhibitor) {
  PLATFORM_MAIN_ONLY();
  // The handler shares ownership, so the inhibitor lives at least as long as it does.
  ui::Application::Shared()->SetIdleHandler(
      [inhibitor = std::move(inhibitor)](bool disabled) { inhibitor->SetInhibited(disabled); });
}

}  // namespace platform::services
