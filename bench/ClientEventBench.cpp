// An engine event through the client bridge and the application object to a
// notification observer, against posting the same notification on the hub
// alone; and one settings write (copy the engine's configuration, change one
// field, hand it back to a recording client) against copying the
// configuration record alone; the engine's proxy query answered by the
// application object (the kit's proxy service for an HTTPS URL behind
// https_proxy, the URL's scheme, the secret store asked for the proxy's
// credential, the engine's setting filled in) against asking the same
// service and store directly and filling the setting by hand; one event
// through the application event tracker to ten observers against a plain
// list of the same ten observers walked over a copy (the copy keeps an
// observer that leaves during the walk alive, as the tracker's does).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/AppBenchSupport.h"
#include "bench/BenchRatio.h"
#include "client/session/LogManager.h"
#include "clientlib/TalvoClientConfig.h"
#include "clientlib/ZRAppEventTracker.h"
#include "clientlib/ZRBrowserClientApp.h"
#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/foundation/RunLoop.h"
#include "platform/net/ProxyService.h"
#include "platform/security/SecretStore.h"
#include "platform/ui/Event.h"
#include "testing/clientlib/RecordingBrowserClient.h"

namespace {

int s_seen = 0;

void BM_EventThroughBridgeAndApp(benchmark::State& state) {
  auto app = talvo::ZRBrowserClientApp::SharedInstance();
  auto token = std::make_shared<int>(0);
  platform::NotificationHub::Default()->Observe(token, talvo::notify::kReportConnectionProgress, nullptr,
                                                [](const platform::Notification&) { ++s_seen; });
  quorvex::BrowserClientDelegate& engine = app->ClientBridge();
  for (auto _ : state) engine.OnBrowserClientReportConnectionProgress(app->GetBrowserClient(), 0.5f);
  platform::NotificationHub::Default()->Remove(token);
}

void BM_HubPostAlone(benchmark::State& state) {
  auto app = talvo::ZRBrowserClientApp::SharedInstance();
  auto token = std::make_shared<int>(0);
  auto hub = platform::NotificationHub::Default();
  hub->Observe(token, talvo::notify::kReportConnectionProgress, nullptr,
               [](const platform::Notification&) { ++s_seen; });
  platform::ObjectRef sender = app;
  for (auto _ : state) hub->Post(talvo::notify::kReportConnectionProgress, sender, {{"progress", 0.5f}});
  hub->Remove(token);
}

void BM_SettingsWrite(benchmark::State& state) {
  auto settings = talvo::TalvoClientConfig::SharedInstance();
  static_cast<testing_support::RecordingBrowserClient*>(talvo::ZRBrowserClientApp::SharedInstance()->GetBrowserClient())
      ->recordSetConfig = false;
  int level = 0;
  for (auto _ : state) settings->SetImageCompressionLevel(++level & 127);
}

void BM_ConfigCopyAlone(benchmark::State& state) {
  auto app = talvo::ZRBrowserClientApp::SharedInstance();
  auto* client = static_cast<testing_support::RecordingBrowserClient*>(app->GetBrowserClient());
  int level = 0;
  for (auto _ : state) {
    quorvex::BrowserClientConfig copy = client->config;
    copy.imageCompressionLevel = ++level & 127;
    benchmark::DoNotOptimize(copy);
  }
}

BENCHMARK(BM_EventThroughBridgeAndApp);
BENCHMARK(BM_SettingsWrite);
BENCHMARK(BM_ConfigCopyAlone);
BENCHMARK(BM_HubPostAlone);

using Setting = quorvex::ProxySocketStream::ProxySetting;

constexpr const char* kUrl = "https://render.example:443/";
constexpr int kObservers = 10;

void InstallProxyService() {
  platform::ProxySettings settings;
  settings.httpsProxy = "http://127.0.0.1:3128";
  platform::ProxyService::SetShared(std::make_shared<platform::SystemProxyService>(settings));
}

void BM_ProxyQueryThroughApp(benchmark::State& state) {
  InstallProxyService();
  auto app = talvo::ZRBrowserClientApp::SharedInstance();
  std::vector<Setting> settings;
  for (auto _ : state) {
    app->QueryProxySettingsForTargetUrl(kUrl, settings);
    benchmark::DoNotOptimize(settings.data());
  }
  if (settings.size() != 1 || settings[0].kind != quorvex::ProxySocketStream::KIND_HTTPS_PROXY) {
    state.SkipWithError("the application object did not answer with the HTTPS proxy");
  }
}

void BM_ProxyQueryByHand(benchmark::State& state) {
  InstallProxyService();
  auto service = platform::ProxyService::Shared();
  auto secrets = platform::SecretStore::Shared();
  std::vector<Setting> settings;
  for (auto _ : state) {
    settings.clear();
    std::optional<std::vector<platform::ProxyEntry>> entries = service->ProxiesForUrl(kUrl);
    const std::optional<platform::UrlParts> target = platform::ParseUrlParts(kUrl);
    const bool secure = target && target->scheme == "https";
    for (const platform::ProxyEntry& entry : *entries) {
      Setting setting;
      setting.kind = secure ? quorvex::ProxySocketStream::KIND_HTTPS_PROXY : quorvex::ProxySocketStream::KIND_HTTP_PROXY;
      setting.host = entry.host;
      setting.port = entry.port;
      platform::ProxySecret stored;
      if (secrets->FindProxy(entry.host, entry.port, platform::ProxyProtocol::kHttpsProxy, &stored) ==
          platform::SecretStatus::kOk) {
        setting.userName = stored.account;
        setting.password = stored.data;
      }
      settings.push_back(setting);
    }
    benchmark::DoNotOptimize(settings.data());
  }
  if (settings.size() != 1) state.SkipWithError("the service did not answer with one proxy");
}

class Counter final : public platform::Object, public talvo::ZRAppEventTrackerObserver {
 public:
  void AppEventTrackerDidSendEvent(platform::ui::Event& event) override {
    seen += event.Time() > 0 ? 1 : 0;
    benchmark::DoNotOptimize(seen);
  }
  long seen = 0;
};

std::vector<std::shared_ptr<Counter>> MakeCounters() {
  std::vector<std::shared_ptr<Counter>> counters;
  for (int i = 0; i < kObservers; ++i) counters.push_back(platform::Make<Counter>());
  return counters;
}

void BM_TrackerTenObservers(benchmark::State& state) {
  auto tracker = talvo::ZRAppEventTracker::SharedInstance();
  const std::vector<std::shared_ptr<Counter>> counters = MakeCounters();
  for (const auto& counter : counters) tracker->AddObserver(counter);
  platform::ui::Event event(platform::ui::EventType::kTouches, 1.0);
  for (auto _ : state) tracker->SendEvent(event);
  for (const auto& counter : counters) tracker->RemoveObserver(counter.get());
  if (counters.back()->seen != static_cast<long>(state.iterations())) {
    state.SkipWithError("an observer missed events");
  }
}

void BM_PlainListTenObservers(benchmark::State& state) {
  const std::vector<std::shared_ptr<Counter>> counters = MakeCounters();
  std::vector<std::shared_ptr<Counter>> list(counters.begin(), counters.end());
  platform::ui::Event event(platform::ui::EventType::kTouches, 1.0);
  for (auto _ : state) {
    const std::vector<std::shared_ptr<Counter>> walk = list;
    for (const auto& counter : walk) counter->AppEventTrackerDidSendEvent(event);
  }
  if (counters.back()->seen != static_cast<long>(state.iterations())) {
    state.SkipWithError("an observer missed events");
  }
}

// Five repetitions each (main shuffles their order): the median stands for
// each, the spread is printed beside it.
BENCHMARK(BM_ProxyQueryThroughApp)->Repetitions(5);
BENCHMARK(BM_ProxyQueryByHand)->Repetitions(5);
BENCHMARK(BM_TrackerTenObservers)->Repetitions(5);
BENCHMARK(BM_PlainListTenObservers)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  bench_support::AppBenchEnvironment app;
  // Repetitions run in a shuffled order: ours and its reference meet the
  // machine in the same states.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  bench_support::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_EventThroughBridgeAndApp", "BM_HubPostAlone");
  reporter.PrintRatio("BM_SettingsWrite", "BM_ConfigCopyAlone");
  reporter.PrintRatio("BM_ProxyQueryThroughApp", "BM_ProxyQueryByHand");
  reporter.PrintRatio("BM_TrackerTenObservers", "BM_PlainListTenObservers");
  benchmark::Shutdown();
  platform::Environment::Current().Reset();
  quorvex::LogManager::ResetForTesting();
  return 0;
}
