#pragma once

#include <memory>
#include <string>

#include "platform/foundation/Object.h"
#include "platform/graphics/Color.h"

namespace talvo {

// A setting whose value is a text under one user-defaults key; the value is
// never cached, it is read and written through the standard preferences at
// each access. Still to come with the settings: the row cell, the delegate
// and the text-input traits.
// Threads: any (the preferences' own lock). Owner: the settings model.
class HLTextFieldSetting {
 public:
  HLTextFieldSetting(std::string key, std::string defaultText);
  const std::string& Key() const { return m_key; }
  // The stored text, or the default when the key is missing.
  std::string Text() const;
  void SetText(const std::string& text);

 private:
  const std::string m_key;
  const std::string m_default;
};

// The settings model in its least form: the settings the browsing data
// reads. Still to come with the settings: groups, pages, the rest of the
// settings, the theme's choice page and "HLSettingsChanged".
// Threads: any. Owner: the kit's Environment (DefaultSetting).
class HLSettings : public platform::Object {
 public:
  static constexpr const char* kMostVisitedBlackListKey = "HLMostVisitedBlackListUrlsSetting";
  static constexpr const char* kColorThemeKey = "HLColorTheme3";

  static std::shared_ptr<HLSettings> DefaultSetting();

  HLTextFieldSetting& MostVisitedBlackListUrlsSetting() { return m_mostVisitedBlackList; }
  // The theme colour stored under "HLColorTheme3" (one of 21; outside
  // 0 to 20 the first).
  platform::Color ColorTheme() const;

 protected:
  HLSettings() = default;
  friend struct platform::ObjectAccess;

 private:
  HLTextFieldSetting m_mostVisitedBlackList{kMostVisitedBlackListKey, ""};
};

}  // namespace talvo
