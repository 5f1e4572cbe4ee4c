#pragma once

#include <memory>
#include <string>

#include "platform/ui/Bars.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/Switch.h"
#include "platform/ui/ViewController.h"
#include "ui/Settings/HLSettingCells.h"

namespace talvo {

// The data-savings page: the mode (default, optimized, customize; "no" has
// no segment), the custom values it offers while customizing (plug-in
// content on demand, plug-in quality, when images are recompressed and at
// which quality) with a preview of each choice and the saving the chosen
// image quality gives on the preview picture. Controls only store; the
// values are pushed into the client configuration when the page goes away
// (and by the model at start-up and after a mode change). Every getter
// reads the preferences; the page keeps no values of its own.
// Main thread only (checked). Pages are held by their navigation stack; the
// preview picture is decoded once per process.
class HLDataSavingsDetailViewController : public platform::ui::ViewController {
 public:
  static constexpr const char* kModeKey = "HLDataSavingsSetting";
  static constexpr const char* kFlashOnDemandKey = "HLDataSavingsSetting|FlashOnDemand";
  static constexpr const char* kFlashQualityKey = "HLDataSavingsSetting|FlashQuality";
  static constexpr const char* kImageCompressionKey = "HLDataSavingsSetting|ImageCompression";
  static constexpr const char* kImageQualityKey = "HLDataSavingsSetting|ImageQuality";
  static constexpr const char* kPreviewName = "data-saving-preview-quality";
  // The slider ranges (they cover every mode's values).
  static constexpr double kFlashQualityMin = 1, kFlashQualityMax = 4;
  static constexpr double kImageQualityMin = 0.15, kImageQualityMax = 0.66;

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
  void SetUserFlashOnDemand(bool on);
  void SetUserFlashQuality(int level);
  void SetUserImageCompression(int occasion);
  void SetUserImageQuality(float quality);
  // (int)(quality x 85 + 5).
  static int CompressionLevel(float quality);

  // Flash support mode, flash quality, compression occasion and level, in
  // that order, into the client configuration.
  void UpdateServerSettings();
  // Keeps the effective values as custom ones (unless customizing already),
  // stores the level, switches to customize and pushes.
  void ApplyUserFlashQuality(int level);

  // The preview picture's JPEG size at quality 95 (0 when the picture is
  // missing), and the saving in percent of a WebP encoding at the level.
  static int64_t PreviewBaseSize();
  struct Preview {
    platform::ui::Picture picture;
    int64_t bytes = 0;
    int percent = 0;
  };
  // The preview encoded as WebP at the level and decoded again.
  static Preview EncodePreview(int level);

  // The controls, for tests and tools.
  const std::shared_ptr<platform::ui::SegmentBar>& ModeControl() const { return m_mode; }
  const std::shared_ptr<platform::ui::Label>& HintLabel() const { return m_hint; }
  const std::shared_ptr<platform::ui::Switch>& FlashOnDemandControl() const { return m_flashOnDemand; }
  const std::shared_ptr<platform::ui::Slider>& FlashQualityControl() const { return m_flashQuality; }
  const std::shared_ptr<platform::ui::ImageView>& FlashQualitySample() const { return m_flashSample; }
  const std::shared_ptr<platform::ui::SegmentBar>& ImageCompressionControl() const { return m_compression; }
  const std::shared_ptr<platform::ui::Slider>& ImageQualityControl() const { return m_imageQuality; }
  const std::shared_ptr<platform::ui::ImageView>& ImageQualitySample() const { return m_imageSample; }
  const std::shared_ptr<platform::ui::Label>& ImageQualitySaveLabel() const { return m_saveFigure; }
  const std::shared_ptr<platform::ui::Label>& ImageQualitySaveCaption() const { return m_saveCaption; }

  void ViewDidLoad() override;
  void ViewWillDisappear(bool animated) override;
  void UpdateUIState();
  void UpdateFlashQualitySample();
  void UpdateImageQualitySample();
  void ModeDidChange();
  void FlashOnDemandDidChange();
  void FlashQualityDidChange();
  void ImageCompressionDidChange();
  void ImageQualityDidChange();

 protected:
  HLDataSavingsDetailViewController() = default;
  friend struct platform::ObjectAccess;
  void LoadView() override;

 private:
  std::shared_ptr<platform::ui::Label> Caption(const char* key, const platform::Rect& frame);

  std::shared_ptr<platform::ui::SegmentBar> m_mode;
  std::shared_ptr<platform::ui::Label> m_hint;
  std::shared_ptr<platform::ui::Switch> m_flashOnDemand;
  std::shared_ptr<platform::ui::Slider> m_flashQuality;
  std::shared_ptr<platform::ui::ImageView> m_flashSample;
  std::shared_ptr<platform::ui::SegmentBar> m_compression;
  std::shared_ptr<platform::ui::Slider> m_imageQuality;
  std::shared_ptr<platform::ui::ImageView> m_imageSample;
  std::shared_ptr<platform::ui::Label> m_saveFigure;
  std::shared_ptr<platform::ui::Label> m_flashOnDemandLabel, m_flashQualityLabel, m_flashQualityLowLabel,
      m_flashQualityHighLabel, m_imageCompressionLabel, m_imageQualityLabel, m_saveCaption, m_imageQualityLowLabel,
      m_imageQualityHighLabel;
};

// The data-savings row: caption and description in its bottom 44 points
// and, when this month's traffic was smaller than the pages would have
// cost, the month's saving drawn above them (a 164-point row). A new-row
// mark shows until the page was opened once.
// Main thread only (checked). Held by its list.
class HLDataSavingsSettingCell : public HLLabelSettingCell {
 public:
  static constexpr double kTallHeight = 164;
  static constexpr double kShortHeight = 44;
  static std::shared_ptr<HLDataSavingsSettingCell> Create(Style style, std::string reuseId);
  // 164 when this month's downloaded bytes are fewer than the original
  // bytes, else 44.
  static double CellHeight();
  // The figure's texts: the percent, and "saved/original this month".
  static std::string PercentText(int64_t download, int64_t original);
  static std::string MonthText(int64_t download, int64_t original);
  const std::shared_ptr<platform::ui::ImageView>& MarkNewImageView() const { return m_markNew; }
  void Layout() override;
  // Draws the saving into the rectangle (nothing when the row is short).
  void DrawDataSavingsInfo(platform::GraphicsContext& ctx, const platform::Rect& rect);

 protected:
  HLDataSavingsSettingCell(Style, std::string reuseId) : HLLabelSettingCell(Style::kSubtitle, std::move(reuseId)) {}
  friend struct platform::ObjectAccess;
  void DidInit() override;

 private:
  std::shared_ptr<platform::ui::ImageView> m_markNew;
  std::shared_ptr<platform::ui::View> m_info;
};

}  // namespace talvo
