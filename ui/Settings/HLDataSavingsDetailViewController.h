#pragma once

#include <memory>
#include <string>

#include "platform/ui/ViewController.h"
#include "ui/Settings/HLSettingCells.h"

namespace talvo {

// The data-savings page: turns the stored mode into the four values pushed
// into the client configuration. Still to come with the data-savings page:
// its controls and previews, and pushing when it closes; here a bare page
// titled "Data Savings".
// Main thread only (checked). Pages are held by their navigation stack.
class HLDataSavingsDetailViewController : public platform::ui::ViewController {
 public:
  static constexpr const char* kModeKey = "HLDataSavingsSetting";
  static constexpr const char* kFlashOnDemandKey = "HLDataSavingsSetting|FlashOnDemand";
  static constexpr const char* kFlashQualityKey = "HLDataSavingsSetting|FlashQuality";
  static constexpr const char* kImageCompressionKey = "HLDataSavingsSetting|ImageCompression";
  static constexpr const char* kImageQualityKey = "HLDataSavingsSetting|ImageQuality";

  static std::shared_ptr<HLDataSavingsDetailViewController> Create();
  // Each on a new page object, as the model calls them.
  static void UpdateServerSettingsOnce();
  static void ApplyUserFlashQualityOnce(int level);

  // 0 "default", 1 "optimized", 2 "customize", 3 "no"; another text reads 0.
  int Mode() const;
  void SetMode(int mode);
  // The effective values of the mode.
  bool FlashOnDemand() const;
  int FlashQuality() const;
  int ImageCompression() const;
  float ImageQuality() const;
  // The custom values (their defaults when absent, not stored).
  bool UserFlashOnDemand() const;
  int UserFlashQuality() const;
  int UserImageCompression() const;
  float UserImageQuality() const;
  // (int)(quality x 85 + 5).
  static int CompressionLevel(float quality);

  // Flash support mode, flash quality, compression occasion and level, in
  // that order, into the client configuration.
  void UpdateServerSettings();
  // Keeps the effective values as custom ones (unless customizing already),
  // stores the level, switches to customize and pushes.
  void ApplyUserFlashQuality(int level);

 protected:
  HLDataSavingsDetailViewController() = default;
  friend struct platform::ObjectAccess;
};

// The data-savings row. Still to come with the data-usage log: this month's
// savings drawn in the row (and its 164-point height).
class HLDataSavingsSettingCell : public HLLabelSettingCell {
 public:
  static std::shared_ptr<HLDataSavingsSettingCell> Create(Style style, std::string reuseId);
  static double CellHeight() { return 44; }

 protected:
  using HLLabelSettingCell::HLLabelSettingCell;
  friend struct platform::ObjectAccess;
};

}  // namespace talvo
