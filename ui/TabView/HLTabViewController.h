#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"
#include "ui/TabView/HLTab.h"

namespace talvo {

// The tab manager. For now the list of open tabs and the active one, which
// the menus open pages in; still to come with the tabs: the tab strip, the
// page views, the opening animation and the floating buttons.
// Main thread only (checked). Shared() belongs to the kit's Environment
// (the browser screen's until that screen is built); Create makes one the
// caller owns.
class HLTabViewController : public platform::Object {
 public:
  static std::shared_ptr<HLTabViewController> Shared();
  static std::shared_ptr<HLTabViewController> Create();

  // Opens a tab for the address, private as asked, makes it the active tab
  // and returns it.
  std::shared_ptr<HLTab> CreateNewTabWithUrl(const std::string& url, bool incognito);
  // The tab shown, or null.
  std::shared_ptr<HLTab> ActiveTab() const;
  const std::vector<std::shared_ptr<HLTab>>& Tabs() const { return m_tabs; }

 protected:
  HLTabViewController() = default;
  friend struct platform::ObjectAccess;

 private:
  std::vector<std::shared_ptr<HLTab>> m_tabs;
  std::shared_ptr<HLTab> m_active;
};

}  // namespace talvo
