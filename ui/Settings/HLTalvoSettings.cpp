/*
 * Builds the rows of the settings page and finds or makes the one settings model. DidInit appends
 * the groups in page order, each put together by its own method from settings that the model's
 * accessors supply. DefaultSetting gives the existing model on any thread, but making it is left
 * to the main thread, and other threads wait for that.
 */
#include "ui/Settings/HLTalvoSettings.h"

#include <condition_variable>
#include <mutex>

#include "platform/foundation/Device.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/Localized.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/RunLoop.h"

namespace talvo {

// The base runs first, so these groups come after whatever it has put in the list.
void HLTalvoSettings::DidInit() {
  HLRemoteSettings::DidInit();
  auto& groups = MutableSettingGroups();
  groups.push_back(DataSavingsSettingGroup());
  groups.push_back(HomepageSettingGroup());
  groups.push_back(PushToTalvoGroup());
  groups.push_back(TalvoSyncGroup());
  groups.push_back(TabContentSettingGroup());
  groups.push_back(ClearActionSettingGroup());
  groups.push_back(AboutSettingGroup());
}

std::shared_ptr<HLSettingGroup> HLTalvoSettings::DataSavingsSettingGroup() {
  auto group = HLSettingGroup::Create();
  group->AddSetting(DataSavingsSetting());
  return group;
}

std::shared_ptr<HLSettingGroup> HLTalvoSettings::HomepageSettingGroup() {
  auto group = HLSettingGroup::Create();
  group->AddSetting(CreateNewTabSetting());
  group->AddSetting(HomepageUrlSetting());
  group->AddSetting(ColorThemeSetting());
  group->AddSetting(WallpaperSetting());
  return group;
}

std::shared_ptr<HLSettingGroup> HLTalvoSettings::PushToTalvoGroup() {
  auto group = HLSettingGroup::Create();
  group->AddSetting(PushToTalvo());
  return group;
}

std::shared_ptr<HLSettingGroup> HLTalvoSettings::TalvoSyncGroup() {
  auto group = HLSettingGroup::Create();
  group->AddSetting(TalvoSync());
  return group;
}

std::shared_ptr<HLSettingGroup> HLTalvoSettings::TabContentSettingGroup() {
  auto group = HLSettingGroup::Create();
  group->AddSetting(RestoreTabsEnabledSetting());
  group->AddSetting(BlockPopupEnabledSetting());
  group->AddSetting(RequestDesktopEnabledSetting());
  // Only phones get the default zoom row; elsewhere the rows below it move up by one.
  if (platform::CurrentDeviceProfile().idiom == platform::DeviceIdiom::kPhone) {
    group->AddSetting(DefaultZoomScaleSetting());
  }
  group->AddSetting(PlayAudioWhenMuteSwitchOnSetting());
  group->AddSetting(SmartZoomEnabledSetting());
  group->AddSetting(DownloadResponseSetting());
  group->AddSetting(SavePasswordEnabledSetting());
  group->AddSetting(SearchEngineSetting());
  group->AddSetting(TextReflowSetting());
  group->AddSetting(ViewSetting());
  return group;
}

std::shared_ptr<HLSettingGroup> HLTalvoSettings::ClearActionSettingGroup() {
  auto group = HLSettingGroup::Create();
  // The groups have no names, so a plain text row serves as the heading and must be added first.
  group->AddSetting(HLDisplaySetting::DisplaySettingWithText(platform::Localized("Clear Data")));
  group->AddSetting(ClearBrowserData());
  group->AddSetting(RemoveAllDownloads());
  group->AddSetting(ResetButtonSetting());
  return group;
}

std::shared_ptr<HLSettingGroup> HLTalvoSettings::AboutSettingGroup() {
  auto group = HLSettingGroup::Create();
  group->AddSetting(HLDisplaySetting::DisplaySettingWithText(platform::Localized("About")));
  group->AddSetting(VersionSetting());
  return group;
}

std::shared_ptr<HLTalvoFreeSettings> HLTalvoFreeSettings::DefaultSetting() {
  auto existing = [] {
    // Gives null both when there is no model yet and when the model is of another class.
    return std::dynamic_pointer_cast<HLTalvoFreeSettings>(platform::Singleton<HLSettings>::IfExists());
  };
  if (auto model = existing()) return model;
  if (platform::RunLoop::IsMainThread()) {
    // A class name that was set earlier is kept; this one only fills the gap, and it must be in
    // place before Shared makes the model.
    if (HLSettings::DefaultSettingClassName().empty()) HLSettings::SetDefaultSettingClassName("HLTalvoFreeSettings");
    // Only the main thread makes the model; the Environment's lock keeps a
    // second maker out.
    return std::dynamic_pointer_cast<HLTalvoFreeSettings>(platform::Singleton<HLSettings>::Shared());
  }
  struct Wait {
    std::mutex mutex;
    std::condition_variable done;
    bool made = false;
  };
  // Shared by the waiting thread and the posted task, so it lives until the later of the two is
  // done with it.
  auto wait = std::make_shared<Wait>();
  platform::RunLoop::Main().Post([wait] {
    // Runs before the lock is taken, so the mutex isn't held while the model is being made.
    HLTalvoFreeSettings::DefaultSetting();
    std::lock_guard<std::mutex> lock(wait->mutex);
    wait->made = true;
    wait->done.notify_all();
  });
  std::unique_lock<std::mutex> lock(wait->mutex);
  // The flag covers a task that finished before the wait began, as well as false wake-ups. The
  // main run loop must be running, and the caller must hold no lock that the main thread needs, or
  // this never returns.
  wait->done.wait(lock, [&] { return wait->made; });
  return existing();
}

}  // namespace talvo
