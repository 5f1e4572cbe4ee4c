#pragma once

#include <functional>
#include <memory>
#include <string>

#include <systemd/sd-bus.h>

namespace platform::services {

class Bus;

// One position fix. Unknown values are -1 (altitude -10000).
struct LocationFix {
  double latitude = 0;
  double longitude = 0;
  double altitude = -10000.0;
  double accuracy = -1;  // metres
  double course = -1;    // degrees from north
  double speed = -1;     // metres per second
  double timestamp = 0;  // seconds since 1970
};

// The device's position at city accuracy, reported when it moves by at least
// kDistanceThresholdMetres. Nothing starts without the user's consent, kept
// in the preferences under kConsentKey.
// Main thread only. Owned by whoever made it; its calls and updates end
// with it (or with Stop).
class Location {
 public:
  static constexpr const char* kConsentKey = "LocationConsent";
  static constexpr unsigned kDistanceThresholdMetres = 500;

  using UpdateHandler = std::function<void(const LocationFix& fix)>;
  using ErrorHandler = std::function<void(const std::string& error)>;

  virtual ~Location() = default;
  // The process's location service (geoclue unless a factory of
  // Singleton<Location> picks another, as the test environment does). Owned
  // by the Environment.
  static std::shared_ptr<Location> Shared();
  // Whether the user allowed location (the preference).
  static bool HasConsent();
  static void SetConsent(bool allowed);

  // Starts updates; false (nothing starts) without consent.
  virtual bool Start(UpdateHandler onUpdate, ErrorHandler onError) = 0;
  virtual void Stop() = 0;
  virtual bool IsRunning() const = 0;
};

// geoclue-2 on the system bus: a client with our desktop id, city accuracy
// and the 500 m threshold; each LocationUpdated signal reads the new
// location's properties.
class GeoclueLocation final : public Location {
 public:
  static constexpr const char* kDesktopId = "talvo";
  static constexpr unsigned kAccuracyCity = 4;

  GeoclueLocation();
  ~GeoclueLocation() override;

  bool Start(UpdateHandler onUpdate, ErrorHandler onError) override;
  void Stop() override;
  bool IsRunning() const override { return m_running; }

 private:
  static int OnClient(sd_bus_message* reply, void* self, sd_bus_error* error);
  static int OnStarted(sd_bus_message* reply, void* self, sd_bus_error* error);
  static int OnLocationUpdated(sd_bus_message* message, void* self, sd_bus_error* error);
  static int OnProperties(sd_bus_message* reply, void* self, sd_bus_error* error);
  void Fail(const std::string& what, sd_bus_message* reply);
  void Release();

  std::shared_ptr<Bus> m_bus;
  bool m_running = false;
  std::string m_client;
  UpdateHandler m_onUpdate;
  ErrorHandler m_onError;
  sd_bus_slot* m_call = nullptr;      // GetClient or Start in flight
  sd_bus_slot* m_signal = nullptr;    // LocationUpdated match
  sd_bus_slot* m_read = nullptr;      // the properties of a new location
};

}  // namespace platform::services
