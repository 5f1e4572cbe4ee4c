/*
 * Makes tabs and the controller that lists them; a new tab is appended and becomes the active one
 * in the same call.
 */
#include "ui/TabView/HLTabViewController.h"

#include "platform/foundation/Environment.h"
#include "platform/foundation/MainThread.h"

namespace talvo {

std::shared_ptr<HLTab> HLTab::Create(std::string url, bool incognito) {
  PLATFORM_MAIN_ONLY();
  return platform::Make<HLTab>(std::move(url), incognito);
}

std::shared_ptr<HLTabViewController> HLTabViewController::Shared() {
  PLATFORM_MAIN_ONLY();
  // Kept by the Environment under the class's type, so later calls get the same controller.
  auto made = platform::Environment::Current().GetOrCreate(typeid(HLTabViewController), [] {
    return std::static_pointer_cast<void>(platform::Make<HLTabViewController>());
  });
  return std::static_pointer_cast<HLTabViewController>(made);
}

std::shared_ptr<HLTabViewController> HLTabViewController::Create() {
  PLATFORM_MAIN_ONLY();
  // A separate controller on each call, which Shared does not know of.
  return platform::Make<HLTabViewController>();
}

std::shared_ptr<HLTab> HLTabViewController::CreateNewTabWithUrl(const std::string& url, bool incognito) {
  PLATFORM_MAIN_ONLY();
  std::shared_ptr<HLTab> tab = HLTab::Create(url, incognito);
  m_tabs.push_back(tab);
  m_active = tab;
  return tab;
}

std::shared_ptr<HLTab> HLTabViewController::ActiveTab() const {
  PLATFORM_MAIN_ONLY();
  return m_active;
}

}  // namespace talvo
