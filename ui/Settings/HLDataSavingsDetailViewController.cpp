#include "ui/Settings/HLDataSavingsDetailViewController.h"

#include "clientlib/TalvoClientConfig.h"
#include "platform/foundation/Localized.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/Preferences.h"

namespace talvo {

namespace {

constexpr const char* kModes[] = {"default", "optimized", "customize", "no"};

platform::Value Stored(const char* key) { return platform::Preferences::Standard()->Get(key); }

}  // namespace

std::shared_ptr<HLDataSavingsDetailViewController> HLDataSavingsDetailViewController::Create() {
  PLATFORM_MAIN_ONLY();
  auto page = platform::Make<HLDataSavingsDetailViewController>();
  page->SetTitle(platform::Localized("Data Savings"));
  return page;
}

void HLDataSavingsDetailViewController::UpdateServerSettingsOnce() { Create()->UpdateServerSettings(); }

void HLDataSavingsDetailViewController::ApplyUserFlashQualityOnce(int level) { Create()->ApplyUserFlashQuality(level); }

int HLDataSavingsDetailViewController::Mode() const {
  const std::string mode = platform::Preferences::Standard()->GetString(kModeKey);
  for (int i = 0; i < 4; ++i) {
    if (mode == kModes[i]) return i;
  }
  return 0;
}

void HLDataSavingsDetailViewController::SetMode(int mode) {
  if (mode < 0 || mode > 3) return;
  platform::Preferences::Standard()->Set(kModeKey, kModes[mode]);
}

bool HLDataSavingsDetailViewController::UserFlashOnDemand() const {
  platform::Value v = Stored(kFlashOnDemandKey);
  return v.IsNull() ? true : platform::Preferences::CoerceBool(v);
}
int HLDataSavingsDetailViewController::UserFlashQuality() const {
  platform::Value v = Stored(kFlashQualityKey);
  return v.IsNull() ? 3 : static_cast<int>(platform::Preferences::CoerceInt(v));
}
int HLDataSavingsDetailViewController::UserImageCompression() const {
  platform::Value v = Stored(kImageCompressionKey);
  return v.IsNull() ? 0 : static_cast<int>(platform::Preferences::CoerceInt(v));
}
float HLDataSavingsDetailViewController::UserImageQuality() const {
  platform::Value v = Stored(kImageQualityKey);
  return v.IsNull() ? 0.5f : static_cast<float>(platform::Preferences::CoerceDouble(v));
}

bool HLDataSavingsDetailViewController::FlashOnDemand() const {
  switch (Mode()) {
    case 1: return true;
    case 2: return UserFlashOnDemand();
    default: return false;
  }
}
int HLDataSavingsDetailViewController::FlashQuality() const {
  switch (Mode()) {
    case 1: return 1;
    case 2: return UserFlashQuality();
    default: return 4;
  }
}
int HLDataSavingsDetailViewController::ImageCompression() const {
  switch (Mode()) {
    case 0: return 2;
    case 1: return 3;
    case 2: return UserImageCompression();
    default: return 0;
  }
}
float HLDataSavingsDetailViewController::ImageQuality() const {
  switch (Mode()) {
    case 0: return 0.66f;
    case 1: return 0.15f;
    default: return UserImageQuality();
  }
}

int HLDataSavingsDetailViewController::CompressionLevel(float quality) { return static_cast<int>(quality * 85 + 5); }

void HLDataSavingsDetailViewController::UpdateServerSettings() {
  PLATFORM_MAIN_ONLY();
  auto config = TalvoClientConfig::SharedInstance();
  config->SetFlashSupportMode(FlashOnDemand() ? 1 : 0);
  config->SetFlashQuality(FlashQuality());
  config->SetImageCompressionOccasion(ImageCompression());
  config->SetImageCompressionLevel(CompressionLevel(ImageQuality()));
}

void HLDataSavingsDetailViewController::ApplyUserFlashQuality(int level) {
  PLATFORM_MAIN_ONLY();
  auto prefs = platform::Preferences::Standard();
  if (Mode() != 2) {
    prefs->Set(kFlashOnDemandKey, FlashOnDemand());
    prefs->Set(kFlashQualityKey, FlashQuality());
    prefs->Set(kImageCompressionKey, ImageCompression());
    prefs->Set(kImageQualityKey, static_cast<double>(ImageQuality()));
  }
  prefs->Set(kFlashQualityKey, level);
  SetMode(2);
  UpdateServerSettings();
}

std::shared_ptr<HLDataSavingsSettingCell> HLDataSavingsSettingCell::Create(Style style, std::string reuseId) {
  PLATFORM_MAIN_ONLY();
  return platform::Make<HLDataSavingsSettingCell>(style, std::move(reuseId));
}

}  // namespace talvo
