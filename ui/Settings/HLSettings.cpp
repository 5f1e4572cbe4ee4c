#include "ui/Settings/HLSettings.h"

#include "platform/foundation/Environment.h"
#include "platform/foundation/Preferences.h"

namespace talvo {

HLTextFieldSetting::HLTextFieldSetting(std::string key, std::string defaultText)
    : m_key(std::move(key)), m_default(std::move(defaultText)) {}

std::string HLTextFieldSetting::Text() const {
  auto prefs = platform::Preferences::Standard();
  if (!prefs->Contains(m_key)) return m_default;
  return prefs->GetString(m_key);
}

void HLTextFieldSetting::SetText(const std::string& text) { platform::Preferences::Standard()->Set(m_key, text); }

std::shared_ptr<HLSettings> HLSettings::DefaultSetting() { return platform::Singleton<HLSettings>::Shared(); }

}  // namespace talvo
