/*
 * Reports the device's position from geoclue through a chain of asynchronous D-Bus calls. Start
 * checks consent, opens the system bus and asks the manager for a client; OnClient configures that
 * client, subscribes to its signal and starts it. From then on each LocationUpdated signal makes
 * OnLocationUpdated fetch the new location's properties, which OnProperties turns into a
 * LocationFix for the update handler. The callbacks get the object as a raw pointer, so the slots
 * must be dropped before it dies. Errors on this path meet in Fail, which ends the run and tells
 * the error handler.
 */
#include "platform/services/Location.h"

#include <systemd/sd-bus.h>

#include <cstring>

#include "platform/foundation/Environment.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/Preferences.h"
#include "platform/services/Bus.h"

namespace platform::services {

namespace {
constexpr const char* kService = "org.freedesktop.GeoClue2";
constexpr const char* kManagerPath = "/org/freedesktop/GeoClue2/Manager";
constexpr const char* kManager = "org.freedesktop.GeoClue2.Manager";
constexpr const char* kClient = "org.freedesktop.GeoClue2.Client";
constexpr const char* kLocation = "org.freedesktop.GeoClue2.Location";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// Prefers the error's message, then its name. A null reply, or one that carries no error, gives
// "no answer".
std::string ErrorText(sd_bus_message* reply) {
  const sd_bus_error* e = reply ? sd_bus_message_get_error(reply) : nullptr;
  if (e && e->message) return e->message;
  if (e && e->name) return e->name;
  return "no answer";
}
}  // namespace

// Stored under the interface's type, so callers share one instance whichever implementation was
// made.
std::shared_ptr<Location> Location::Shared() {
  PLATFORM_MAIN_ONLY();
  return std::static_pointer_cast<Location>(Environment::Current().GetOrCreate(
      typeid(Location), [] { return std::static_pointer_cast<void>(std::make_shared<GeoclueLocation>()); }));
}

bool Location::HasConsent() { return Preferences::Standard()->GetBool(kConsentKey); }
void Location::SetConsent(bool allowed) { Preferences::Standard()->Set(kConsentKey, allowed); }

GeoclueLocation::GeoclueLocation() { PLATFORM_MAIN_ONLY(); }

GeoclueLocation::~GeoclueLocation() {
  PLATFORM_MAIN_ONLY();
  Stop();
}

// Dropping a slot cancels its call or match, so no callback reaches this object afterwards. Unref
// answers null, which leaves the members ready for the next Start and makes a second Release
// harmless.
void GeoclueLocation::Release() {
  m_call = sd_bus_slot_unref(m_call);
  m_signal = sd_bus_slot_unref(m_signal);
  m_read = sd_bus_slot_unref(m_read);
}

// False means that consent is missing. With consent the answer is true even when the bus or the
// first call fails; those failures go to onError, which can run before Start returns.
bool GeoclueLocation::Start(UpdateHandler onUpdate, ErrorHandler onError) {
  PLATFORM_MAIN_ONLY();
  if (!HasConsent()) {
    LogWrite("Location: not allowed by the user; not starting");
    return false;
  }
  // A second Start ends the earlier run first, so that its callbacks cannot report to the new
  // handlers.
  if (m_running) Stop();
  m_onUpdate = std::move(onUpdate);
  m_onError = std::move(onError);
  // The connection outlives Stop and Fail, so a later Start uses it again.
  if (!m_bus) {
    std::string error;
    m_bus = Bus::Open(Bus::Kind::kSystem, &error);
    if (!m_bus) {
      LogWrite("Location: " + error);
      if (m_onError) m_onError(error);
      return true;
    }
  }
  m_running = true;
  int r = sd_bus_call_method_async(m_bus->Get(), &m_call, kService, kManagerPath, kManager, "GetClient", &OnClient,
                                   this, nullptr);
  if (r < 0) {
    Fail(std::string("GetClient: ") + strerror(-r), nullptr);
    return true;
  }
  m_bus->Dispatch();
  return true;
}

// The slots go first, so no update arrives after Stop. Without a client path, as while GetClient
// is still unanswered, there is nothing to stop at the service. After Fail this returns early,
// because Fail has already released everything.
void GeoclueLocation::Stop() {
  PLATFORM_MAIN_ONLY();
  if (!m_running) return;
  m_running = false;
  Release();
  if (!m_client.empty() && m_bus) {
    // Neither slot nor callback: nobody waits for the answer, so this can be sent from the
    // destructor.
    sd_bus_call_method_async(m_bus->Get(), nullptr, kService, m_client.c_str(), kClient, "Stop", nullptr, nullptr,
                             nullptr);
    m_bus->Dispatch();
  }
  m_client.clear();
}

// Builds the text while the reply is at hand, then resets the state before calling the handler, so
// that the handler may call Start again.
void GeoclueLocation::Fail(const std::string& what, sd_bus_message* reply) {
  std::string error = what + (reply ? ": " + ErrorText(reply) : std::string());
  LogWrite("Location: " + error);
  m_running = false;
  Release();
  m_client.clear();
  // A copy, because a Start made inside the handler replaces m_onError while it is still running.
  ErrorHandler onError = m_onError;
  if (onError) onError(error);
}

int GeoclueLocation::OnClient(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* self = static_cast<GeoclueLocation*>(userdata);
  self->m_call = sd_bus_slot_unref(self->m_call);
  const char* path = nullptr;
  if (sd_bus_message_is_method_error(reply, nullptr) || sd_bus_message_read(reply, "o", &path) < 0) {
    self->Fail("GetClient failed", reply);
    return 0;
  }
  // The path points into the reply, so it is copied to outlast this callback.
  self->m_client = path;
  sd_bus* bus = self->m_bus->Get();
  const char* client = self->m_client.c_str();
  // Settings go first; the service handles a connection's calls in order.
  int r = sd_bus_call_method_async(bus, nullptr, kService, client, kProperties, "Set", nullptr, nullptr, "ssv",
                                   kClient, "DesktopId", "s", kDesktopId);
  // Each later call is made only if the one before could be queued, and r keeps the first failure.
  // The answers to the Set calls are not read, so a refused setting does not end the run.
  if (r >= 0)
    r = sd_bus_call_method_async(bus, nullptr, kService, client, kProperties, "Set", nullptr, nullptr, "ssv",
                                 kClient, "DistanceThreshold", "u", kDistanceThresholdMetres);
  if (r >= 0)
    r = sd_bus_call_method_async(bus, nullptr, kService, client, kProperties, "Set", nullptr, nullptr, "ssv",
                                 kClient, "RequestedAccuracyLevel", "u", kAccuracyCity);
  // The match is requested before Start, so that the first LocationUpdated is not missed.
  if (r >= 0)
    r = sd_bus_match_signal_async(bus, &self->m_signal, nullptr, client, kClient, "LocationUpdated",
                                  &OnLocationUpdated, nullptr, self);
  if (r >= 0)
    r = sd_bus_call_method_async(bus, &self->m_call, kService, client, kClient, "Start", &OnStarted, self, nullptr);
  if (r < 0) {
    self->Fail(std::string("setting up the client: ") + strerror(-r), nullptr);
    return 0;
  }
  return 0;
}

// Success needs no action here: positions arrive through the LocationUpdated match.
int GeoclueLocation::OnStarted(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* self = static_cast<GeoclueLocation*>(userdata);
  self->m_call = sd_bus_slot_unref(self->m_call);
  if (sd_bus_message_is_method_error(reply, nullptr)) self->Fail("Start failed", reply);
  return 0;
}

int GeoclueLocation::OnLocationUpdated(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* self = static_cast<GeoclueLocation*>(userdata);
  const char* oldPath = nullptr;
  const char* newPath = nullptr;
  if (sd_bus_message_read(message, "oo", &oldPath, &newPath) < 0) return 0;
  // A newer location replaces a read still in flight, so an old position cannot arrive after a new
  // one.
  self->m_read = sd_bus_slot_unref(self->m_read);
  int r = sd_bus_call_method_async(self->m_bus->Get(), &self->m_read, kService, newPath, kProperties, "GetAll",
                                   &OnProperties, self, "s", kLocation);
  if (r < 0) self->Fail(std::string("reading the location: ") + strerror(-r), nullptr);
  return 0;
}

int GeoclueLocation::OnProperties(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* self = static_cast<GeoclueLocation*>(userdata);
  self->m_read = sd_bus_slot_unref(self->m_read);
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    self->Fail("reading the location failed", reply);
    return 0;
  }
  LocationFix fix;
  // The reply is a dictionary from property name to variant. Properties that are absent leave the
  // defaults of LocationFix, and a known one with another type than expected fails the whole fix.
  bool ok = sd_bus_message_enter_container(reply, 'a', "{sv}") > 0;
  while (ok && sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
    const char* name = nullptr;
    if (sd_bus_message_read(reply, "s", &name) < 0) {
      ok = false;
      break;
    }
    double* target = nullptr;
    if (!strcmp(name, "Latitude")) target = &fix.latitude;
    else if (!strcmp(name, "Longitude")) target = &fix.longitude;
    else if (!strcmp(name, "Altitude")) target = &fix.altitude;
    else if (!strcmp(name, "Accuracy")) target = &fix.accuracy;
    else if (!strcmp(name, "Heading")) target = &fix.course;
    else if (!strcmp(name, "Speed")) target = &fix.speed;
    if (target) {
      ok = sd_bus_message_read(reply, "v", "d", target) >= 0;
    } else if (!strcmp(name, "Timestamp")) {
      uint64_t seconds = 0, micros = 0;
      ok = sd_bus_message_read(reply, "v", "(tt)", &seconds, &micros) >= 0;
      // Seconds and microseconds are joined: 1700000000 and 250000 give 1700000000.25.
      fix.timestamp = double(seconds) + double(micros) / 1e6;
    } else {
      // An unknown property must still be read past, or leaving the entry would fail.
      ok = sd_bus_message_skip(reply, "v") >= 0;
    }
    if (ok) ok = sd_bus_message_exit_container(reply) >= 0;
  }
  if (!ok) {
    self->Fail("the location could not be read", nullptr);
    return 0;
  }
  // Copied for the same reason as in Fail: the handler may call Start and so replace m_onUpdate.
  UpdateHandler onUpdate = self->m_onUpdate;
  if (onUpdate) onUpdate(fix);
  return 0;
}

}  // namespace platform::services
