#pragma once

#include <memory>
#include <string>

#include "platform/foundation/Object.h"

namespace talvo {

// One browser tab. For now the address it was opened with and whether it
// is private; still to come with the tabs: its page view, title and
// history.
// Main thread only (checked). Held by the tab manager.
class HLTab : public platform::Object {
 public:
  static std::shared_ptr<HLTab> Create(std::string url, bool incognito);

  const std::string& Url() const { return m_url; }
  bool IsIncognito() const { return m_incognito; }

 protected:
  HLTab(std::string url, bool incognito) : m_url(std::move(url)), m_incognito(incognito) {}
  friend struct platform::ObjectAccess;

 private:
  const std::string m_url;
  const bool m_incognito;
};

}  // namespace talvo
