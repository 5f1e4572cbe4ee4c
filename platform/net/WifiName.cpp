/*
 * Reads NetworkManager's D-Bus properties in a chain: the manager's active connections, each one's
 * type, then the access point of a wireless one and its SSID. The two helpers wrap the generic
 * property call and turn a failure into null or an empty string, so the loop skips to the next
 * connection and the result may stay empty. The replies are owned here, and each is released once
 * its value has been copied out.
 */
#include "platform/net/WifiName.h"

#include <systemd/sd-bus.h>

#include <vector>

namespace platform {

namespace {

constexpr const char* kService = "org.freedesktop.NetworkManager";

// One property's reply, entered into its variant; null on failure.
sd_bus_message* GetProperty(sd_bus* bus, const char* path, const char* interface, const char* name,
                            const char* type) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, kService, path, "org.freedesktop.DBus.Properties", "Get", &error, &reply, "ss",
                             interface, name);
  sd_bus_error_free(&error);
  if (r < 0) return nullptr;
  // The value arrives inside a variant, which must be entered before it can be read; one holding a
  // different type counts as failure. On success the caller must unref the reply.
  if (sd_bus_message_enter_container(reply, 'v', type) <= 0) {
    sd_bus_message_unref(reply);
    return nullptr;
  }
  return reply;
}

std::string StringProperty(sd_bus* bus, const char* path, const char* interface, const char* name, const char* type) {
  sd_bus_message* reply = GetProperty(bus, path, interface, name, type);
  if (!reply) return {};
  const char* value = nullptr;
  std::string out;
  // The string belongs to the reply, so it is copied before the unref. Types "s" and "o" both read
  // as a C string.
  if (sd_bus_message_read_basic(reply, type[0], &value) > 0 && value) out = value;
  sd_bus_message_unref(reply);
  return out;
}

}  // namespace

std::string CurrentWifiName(int timeoutMs) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return {};
  // sd-bus counts in microseconds: 1000 ms becomes 1000000.
  sd_bus_set_method_call_timeout(bus, uint64_t(timeoutMs) * 1000);
  std::vector<std::string> active;
  if (sd_bus_message* reply =
          GetProperty(bus, "/org/freedesktop/NetworkManager", kService, "ActiveConnections", "ao")) {
    if (sd_bus_message_enter_container(reply, 'a', "o") > 0) {
      const char* path = nullptr;
      while (sd_bus_message_read_basic(reply, 'o', &path) > 0) active.push_back(path);
    }
    sd_bus_message_unref(reply);
  }
  std::string name;
  for (const std::string& connection : active) {
    const char* activeInterface = "org.freedesktop.NetworkManager.Connection.Active";
    if (StringProperty(bus, connection.c_str(), activeInterface, "Type", "s") != "802-11-wireless") continue;
    std::string ap = StringProperty(bus, connection.c_str(), activeInterface, "SpecificObject", "o");
    // An object path cannot be empty, so "/" stands for no access point.
    if (ap.empty() || ap == "/") continue;
    sd_bus_message* reply = GetProperty(bus, ap.c_str(), "org.freedesktop.NetworkManager.AccessPoint", "Ssid", "ay");
    if (!reply) continue;
    const void* bytes = nullptr;
    size_t size = 0;
    if (sd_bus_message_read_array(reply, 'y', &bytes, &size) >= 0 && size > 0) {
      // An SSID is raw bytes without a terminator, so its length comes from the array.
      name.assign(static_cast<const char*>(bytes), size);
    }
    sd_bus_message_unref(reply);
    if (!name.empty()) break;
  }
  sd_bus_flush_close_unref(bus);
  return name;
}

}  // namespace platform
