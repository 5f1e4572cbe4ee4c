#include "testing/ui/FakeServices.h"

#include "platform/foundation/Environment.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"

namespace testing_support::ui {

using platform::Singleton;

bool FakeLocation::Start(UpdateHandler onUpdate, ErrorHandler onError) {
  PLATFORM_MAIN_ONLY();
  if (!HasConsent()) return false;
  ++m_starts;
  m_onUpdate = std::move(onUpdate);
  m_onError = std::move(onError);
  m_running = true;
  Play(0);
  return true;
}

void FakeLocation::Stop() {
  PLATFORM_MAIN_ONLY();
  if (!m_running) return;
  ++m_stops;
  m_running = false;
  m_timer.Cancel();
}

void FakeLocation::Play(size_t index) {
  // Past the last step nothing more is armed, but m_running stays true until Stop.
  if (index >= m_script.size()) return;
  m_timer = platform::Timer::Once(m_script[index].delaySeconds, [this, index] {
    // Copied, since a handler may call Script and replace the steps while this one is in use.
    const Step step = m_script[index];
    // Armed before the handler runs, so a handler that calls Stop also cancels the next step.
    // Delays of 1 and 2 s fire at 1 and 3 s.
    Play(index + 1);
    if (step.fix) {
      if (auto onUpdate = m_onUpdate) onUpdate(*step.fix);
    } else if (auto onError = m_onError) {
      onError(step.error);
    }
  });
}

std::optional<std::vector<platform::ProxyEntry>> FakeProxyService::ProxiesForUrl(std::string_view url) {
  auto it = m_answers.find(url);
  if (it != m_answers.end()) return it->second;
  // A URL set to nullopt has already returned that above; one without an entry gets a single
  // default entry.
  return std::vector<platform::ProxyEntry>{platform::ProxyEntry{}};
}

std::optional<std::vector<platform::ProxyEntry>> FakeProxyService::RunPac(const platform::ProxyEntry& entry,
                                                                         std::string_view) {
  auto it = m_pacAnswers.find(entry.pac);
  if (it != m_pacAnswers.end()) return it->second;
  return std::nullopt;
}

void InstallFakeServices() {
  Singleton<platform::services::DeviceFacts>::SetFactory([] { return new FakeDeviceFacts(); });
  Singleton<platform::services::Location>::SetFactory([] { return new FakeLocation(); });
  Singleton<platform::services::IdleInhibitor>::SetFactory([] { return new FakeIdleInhibitor(); });
  platform::ProxyService::SetShared(std::make_shared<FakeProxyService>());
}

std::shared_ptr<FakeDeviceFacts> FakeServices::DeviceFacts() {
  return std::dynamic_pointer_cast<FakeDeviceFacts>(platform::services::DeviceFacts::Shared());
}
std::shared_ptr<FakeLocation> FakeServices::Location() {
  return std::dynamic_pointer_cast<FakeLocation>(platform::services::Location::Shared());
}
std::shared_ptr<FakeIdleInhibitor> FakeServices::IdleInhibitor() {
  return std::dynamic_pointer_cast<FakeIdleInhibitor>(platform::services::IdleInhibitor::Shared());
}
std::shared_ptr<FakeProxyService> FakeServices::Proxies() {
  return std::dynamic_pointer_cast<FakeProxyService>(platform::ProxyService::Shared());
}

}  // namespace testing_support::ui
