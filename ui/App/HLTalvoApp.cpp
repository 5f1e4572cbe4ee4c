#include "ui/App/HLTalvoApp.h"

#include "clientlib/ZRAppEventTracker.h"
#include "platform/foundation/MainThread.h"

namespace talvo {

void HLTalvoApp::Install() {
  PLATFORM_MAIN_ONLY();
  platform::ui::Application::SetFactory([] { return platform::Make<HLTalvoApp>(); });
}

void HLTalvoApp::SendEvent(platform::ui::Event& event) {
  PLATFORM_MAIN_ONLY();
  auto self = shared_from_this();
  platform::ui::Application::SendEvent(event);
  ZRAppEventTracker::SharedInstance()->SendEvent(event);
}

}  // namespace talvo
