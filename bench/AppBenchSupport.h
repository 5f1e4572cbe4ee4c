#pragma once

#include <functional>
#include <utility>

#include "clientlib/ZRBrowserClientApp.h"
#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/RunLoop.h"
#include "testing/clientlib/RecordingBrowserClient.h"
#include "testing/fakes/TempDir.h"

namespace bench_support {

// What a bench of the app's views stands on, for the life of main: the main
// loop bound to this thread, a throw-away data root, and the client
// library's application object building its engine client as a recording
// one (made, when given, hears of it). Main thread, before the application
// object is first made.
class AppBenchEnvironment {
 public:
  explicit AppBenchEnvironment(std::function<void(testing_support::RecordingBrowserClient*)> made = nullptr) {
    platform::RunLoop::Main().BindToCurrentThread();
    platform::SetAppDataRootForTesting(m_root.path());
    talvo::ZRBrowserClientApp::Hooks hooks;
    hooks.clientFactory = [made = std::move(made)](const quorvex::BrowserClientConfig& config,
                                                   quorvex::BrowserClientDelegate* delegate) {
      auto* client = new testing_support::RecordingBrowserClient(config, delegate);
      if (made) made(client);
      return quorvex::SmartPointer<quorvex::BrowserClient>(client);
    };
    talvo::ZRBrowserClientApp::UseHooks(std::move(hooks));
  }
  AppBenchEnvironment(const AppBenchEnvironment&) = delete;
  AppBenchEnvironment& operator=(const AppBenchEnvironment&) = delete;

 private:
  testing_support::TempDir m_root;
};

}  // namespace bench_support
