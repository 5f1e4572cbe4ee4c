#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Timer.h"
#include "platform/net/ProxyService.h"
#include "platform/services/DeviceFacts.h"
#include "platform/services/IdleInhibitor.h"
#include "platform/services/Location.h"

namespace testing_support::ui {

// Stand-ins for the kit's services, made by TestEnvironment (InstallFakeServices)
// so that each test gets fresh ones; reach them through the services' Shared()
// and FakeServices::... below. Main thread only, like the test.

// Device facts with set values.
class FakeDeviceFacts final : public platform::services::DeviceFacts {
 public:
  std::string hardwareId = "x86_64";
  uint64_t physicalMemory = uint64_t(8) << 30;
  uint64_t availableMemory = uint64_t(6) << 30;
  uint64_t residentSize = uint64_t(200) << 20;
  uint64_t diskSize = uint64_t(256) << 30;
  uint64_t diskAvailable = uint64_t(128) << 30;
  std::string osName = "Linux";
  std::string osVersion = "6.1.0";
  std::string wifiMac = "A45E600BCC0D";

  std::string HardwareId() override { return hardwareId; }
  uint64_t PhysicalMemory() override { return physicalMemory; }
  uint64_t AvailableMemory() override { return availableMemory; }
  uint64_t ResidentSize() override { return residentSize; }
  uint64_t DiskSize() override { return diskSize; }
  uint64_t DiskAvailable() override { return diskAvailable; }
  std::string OsName() override { return osName; }
  std::string OsVersion() override { return osVersion; }
  std::string WifiMac() override { return wifiMac; }
};

// Replays a script of fixes and errors on the loop clock after each Start
// (each step its delay after the one before); keeps consent like the real one.
class FakeLocation final : public platform::services::Location {
 public:
  struct Step {
    double delaySeconds = 0;
    std::optional<platform::services::LocationFix> fix;  // else an error
    std::string error;
  };
  void Script(std::vector<Step> steps) { m_script = std::move(steps); }

  bool Start(UpdateHandler onUpdate, ErrorHandler onError) override;
  void Stop() override;
  bool IsRunning() const override { return m_running; }
  int Starts() const { return m_starts; }
  int Stops() const { return m_stops; }

 private:
  void Play(size_t index);

  std::vector<Step> m_script;
  UpdateHandler m_onUpdate;
  ErrorHandler m_onError;
  bool m_running = false;
  int m_starts = 0;
  int m_stops = 0;
  platform::TimerHandle m_timer;
};

// Records what it was asked.
class FakeIdleInhibitor final : public platform::services::IdleInhibitor {
 public:
  void SetInhibited(bool inhibited) override {
    m_calls.push_back(inhibited);
    m_inhibited = inhibited;
  }
  bool IsInhibited() const override { return m_inhibited; }
  const std::vector<bool>& Calls() const { return m_calls; }

 private:
  bool m_inhibited = false;
  std::vector<bool> m_calls;
};

// Answers set per URL (direct otherwise) and per PAC script or URL.
class FakeProxyService final : public platform::ProxyService {
 public:
  void SetAnswer(const std::string& url, std::optional<std::vector<platform::ProxyEntry>> entries) {
    m_answers[url] = std::move(entries);
  }
  void SetPacAnswer(const std::string& pac, std::optional<std::vector<platform::ProxyEntry>> entries) {
    m_pacAnswers[pac] = std::move(entries);
  }
  std::optional<std::vector<platform::ProxyEntry>> ProxiesForUrl(std::string_view url) override;
  std::optional<std::vector<platform::ProxyEntry>> RunPac(const platform::ProxyEntry& entry,
                                                         std::string_view url) override;

 private:
  std::map<std::string, std::optional<std::vector<platform::ProxyEntry>>, std::less<>> m_answers;
  std::map<std::string, std::optional<std::vector<platform::ProxyEntry>>, std::less<>> m_pacAnswers;
};

// Makes the fakes the services' shared instances in the current Environment.
void InstallFakeServices();

struct FakeServices {
  static std::shared_ptr<FakeDeviceFacts> DeviceFacts();
  static std::shared_ptr<FakeLocation> Location();
  static std::shared_ptr<FakeIdleInhibitor> IdleInhibitor();
  static std::shared_ptr<FakeProxyService> Proxies();
};

}  // namespace testing_support::ui
