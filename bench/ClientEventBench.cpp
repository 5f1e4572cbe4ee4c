// An engine event through the client bridge and the application object to a
// notification observer, against posting the same notification on the hub
// alone; and one settings write (copy the engine's configuration, change one
// field, hand it back to a recording client) against copying the
// configuration record alone.

#include <benchmark/benchmark.h>

#include <memory>

#include "bench/BenchRatio.h"
#include "client/LogManager.h"
#include "clientlib/TalvoClientConfig.h"
#include "clientlib/ZRBrowserClientApp.h"
#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/foundation/RunLoop.h"
#include "testing/clientlib/RecordingBrowserClient.h"
#include "testing/fakes/TempDir.h"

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

}  // namespace

int main(int argc, char** argv) {
  platform::RunLoop::Main().BindToCurrentThread();
  testing_support::TempDir root;
  platform::SetAppDataRootForTesting(root.path());
  talvo::ZRBrowserClientApp::SetClientFactory(
      [](const quorvex::BrowserClientConfig& config, quorvex::BrowserClientDelegate* delegate) {
        return quorvex::SmartPointer<quorvex::BrowserClient>(
            new testing_support::RecordingBrowserClient(config, delegate));
      });
  benchmark::Initialize(&argc, argv);
  bench_support::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_EventThroughBridgeAndApp", "BM_HubPostAlone");
  reporter.PrintRatio("BM_SettingsWrite", "BM_ConfigCopyAlone");
  benchmark::Shutdown();
  platform::Environment::Current().Reset();
  quorvex::LogManager::ResetForTesting();
  return 0;
}
