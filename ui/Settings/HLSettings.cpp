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

platform::Color HLSettings::ColorTheme() const {
  static constexpr uint32_t kColorThemes[21] = {
      0x252525, 0x311600, 0x550004, 0x4F023A, 0x2E0251, 0x1D0065, 0x00214F, 0x00485E, 0x004900, 0x17992C, 0xE66B1B,
      0xB91D1E, 0xB31A6A, 0x681CB4, 0x1957BA, 0x599BE5, 0x00A8A8, 0x82BA1B, 0xD39D09, 0xE165BB, 0x686868,
  };
  int64_t index = platform::Preferences::Standard()->GetInt(kColorThemeKey);
  uint32_t rgb = kColorThemes[index >= 0 && index < 21 ? index : 0];
  return platform::Color(((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, 1);
}

std::shared_ptr<HLSettings> HLSettings::DefaultSetting() { return platform::Singleton<HLSettings>::Shared(); }

}  // namespace talvo
