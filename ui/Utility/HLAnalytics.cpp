/*
 * Forwards a settings change synchronously to two optional sinks, web first. An unset sink is
 * tested for and skipped, as calling an empty std::function throws.
 */
#include "ui/Utility/HLAnalytics.h"

#include "platform/foundation/Environment.h"
#include "platform/foundation/MainThread.h"

namespace talvo {

std::shared_ptr<HLAnalytics> HLAnalytics::SharedInstance() {
  PLATFORM_MAIN_ONLY();
  return platform::Singleton<HLAnalytics>::Shared();
}

void HLAnalytics::LogSettingChange(const std::string& label, const std::string& screenName) {
  PLATFORM_MAIN_ONLY();
  if (m_web) m_web(label, screenName);
  if (m_usage) m_usage(label, {});
}

}  // namespace talvo
