#pragma once

#include <memory>

#include "ui/Settings/HLRemoteSettings.h"

namespace talvo {

// The shipped edition's settings: five other defaults and the main settings
// page's seven unnamed groups (data savings; home page; push to browser;
// sync; tab content; the clear actions under a "Clear Data" row; "About"
// and the version).
// Main thread only (checked). Owned by the kit's Environment like the base.
class HLTalvoSettings : public HLRemoteSettings {
 public:
  std::string DefaultHomepageUrl() const override { return "about:blank"; }
  bool DefaultRestoreTabsEnabled() const override { return true; }
  int DefaultRenderingPolicy() const override { return 1; }
  std::vector<std::string> DefaultRenderingPolicyWhiteList() const override { return {}; }
  bool DefaultBlockPopupEnabledSetting() const override { return true; }

 protected:
  HLTalvoSettings() = default;
  friend struct platform::ObjectAccess;
  void DidInit() override;

 private:
  std::shared_ptr<HLSettingGroup> DataSavingsSettingGroup();
  std::shared_ptr<HLSettingGroup> HomepageSettingGroup();
  std::shared_ptr<HLSettingGroup> PushToTalvoGroup();
  std::shared_ptr<HLSettingGroup> TalvoSyncGroup();
  std::shared_ptr<HLSettingGroup> TabContentSettingGroup();
  std::shared_ptr<HLSettingGroup> ClearActionSettingGroup();
  std::shared_ptr<HLSettingGroup> AboutSettingGroup();
};

// The class the app names at start-up: the process's one settings model.
// DefaultSetting may be called on any thread: the model is made once, on
// the main thread (a caller on another thread waits until the main thread
// has made it).
class HLTalvoFreeSettings : public HLTalvoSettings {
 public:
  static std::shared_ptr<HLTalvoFreeSettings> DefaultSetting();

 protected:
  HLTalvoFreeSettings() = default;
  friend struct platform::ObjectAccess;
};

}  // namespace talvo
