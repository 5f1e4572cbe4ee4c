/*
 * Lets the user choose how strongly Flash and images are compressed, passes the outcome to the
 * client's configuration, and draws the month's savings in a settings row. The preferences hold
 * the mode and four custom values; the effective getters combine them, with fixed figures for the
 * preset modes and the stored ones for "customize". Control handlers write a preference and
 * refresh what depends on it, and UpdateServerSettings later copies the effective values to
 * TalvoClientConfig, at the latest when the page disappears. The preview re-encodes one bundled
 * picture at the chosen level. The row works apart from the page and takes its figures from
 * HLDataSavingsLogger.
 */
#include "ui/Settings/HLDataSavingsDetailViewController.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "base/memory/BlockStream.h"
#include "clientlib/TalvoClientConfig.h"
#include "graphics/GxBitmap.h"
#include "graphics/GxDecoderJpeg.h"
#include "graphics/GxDecoderWebP.h"
#include "graphics/GxEncoderJpeg.h"
#include "graphics/GxEncoderWebP.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Localized.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/foundation/Preferences.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/TextLayout.h"
#include "ui/Settings/HLDataSavingsLogger.h"
#include "ui/Settings/HLSetting.h"
#include "ui/Settings/HLSettings.h"

namespace talvo {

using platform::Color;
using platform::Rect;

namespace {

// The index is the mode number used by Mode, SetMode and the switches below, while the string is
// what gets stored. Reordering the entries changes what the numbers mean; renaming one makes saved
// choices read as mode 0.
constexpr const char* kModes[] = {"default", "optimized", "customize", "no"};
const Color kHintColor(75 / 255.0, 215 / 255.0, 100 / 255.0, 1);
const Color kDarkGreen(75 / 255.0, 125 / 255.0, 75 / 255.0, 1);
const Color kLightGrey(2 / 3.0, 2 / 3.0, 2 / 3.0, 1);

// Returns the raw value so that callers can tell a key that was not stored (null) from a stored
// false or 0.
platform::Value Stored(const char* key) { return platform::Preferences::Standard()->Get(key); }

platform::ui::TextFont Italic(double size) {
  platform::ui::TextFont font = platform::ui::SystemFont(size);
  font.italic = true;
  return font;
}

// The preview picture and its JPEG size at quality 95, made once.
struct PreviewSource {
  std::once_flag once;
  quorvex::SmartPointer<quorvex::GxBitmap> bitmap;
  platform::ui::Picture picture;
  // Stays 0 when the picture cannot be read, decoded or encoded; EncodePreview then returns an
  // empty preview.
  int64_t baseSize = 0;
};

// The first caller does the reading, decoding and encoding and blocks until it is done. A failed
// load also counts as done, so it is not tried again in this process.
PreviewSource& Source() {
  static PreviewSource* source = new PreviewSource;  // kept for the process
  std::call_once(source->once, [] {
    const std::string path = platform::Bundle::Main().Path(HLDataSavingsDetailViewController::kPreviewName, "jpg");
    auto bytes = platform::ReadWholeFile(path, 8u << 20, false);
    if (!bytes) return;
    quorvex::BlockStream stream;
    stream.PushBack(bytes->data(), static_cast<uint32_t>(bytes->size()));
    source->bitmap = quorvex::GxDecoderJpeg::Decode(stream.GetIterator());
    if (!source->bitmap) return;
    // The base is the picture encoded again at quality 95, not the size of the bundled file, so
    // the saving compares two encodings of the same pixels.
    if (auto jpeg = quorvex::GxEncoderJpeg::Encode(*source->bitmap, 95)) source->baseSize = jpeg->GetSize();
    auto image = source->bitmap->GetCGImage();
    if (image) source->picture = platform::ui::Picture(platform::RefPtr<platform::Image>(image.get()), 1);
  });
  return *source;
}

// The page's view: lays its controls out in one centred column.
class PageView : public platform::ui::View {
 public:
  // Runs after the base class's pass on every layout. ViewDidLoad sets it, and until then the view
  // places nothing itself.
  std::function<void(PageView&)> layout;
  void Layout() override {
    View::Layout();
    if (layout) layout(*this);
  }

 protected:
  PageView() = default;
  friend struct platform::ObjectAccess;
};

// Draws the saving of the row it sits in.
class SavingsInfoView : public platform::ui::View {
 public:
  // The cell owns this view through m_info, so a strong reference back would form a cycle.
  platform::Weak<HLDataSavingsSettingCell> cell;
  void Draw(platform::GraphicsContext& ctx, const Rect&) override {
    if (auto owner = cell.Lock()) owner->DrawDataSavingsInfo(ctx, Bounds());
  }

 protected:
  SavingsInfoView() = default;
  friend struct platform::ObjectAccess;
};

}  // namespace

// Values.

std::shared_ptr<HLDataSavingsDetailViewController> HLDataSavingsDetailViewController::Create() {
  PLATFORM_MAIN_ONLY();
  return platform::Make<HLDataSavingsDetailViewController>();
}

// A throwaway controller is enough, because the values live in the preferences and neither this
// call nor the next one touches the view.
void HLDataSavingsDetailViewController::UpdateServerSettingsOnce() { Create()->UpdateServerSettings(); }

void HLDataSavingsDetailViewController::ApplyUserFlashQualityOnce(int level) { Create()->ApplyUserFlashQuality(level); }

// A missing or unknown string falls back to 0, "default".
int HLDataSavingsDetailViewController::Mode() const {
  const std::string mode = platform::Preferences::Standard()->GetString(kModeKey);
  for (int i = 0; i < 4; ++i) {
    if (mode == kModes[i]) return i;
  }
  return 0;
}

// Any other number is ignored; it would index outside kModes.
void HLDataSavingsDetailViewController::SetMode(int mode) {
  if (mode < 0 || mode > 3) return;
  platform::Preferences::Standard()->Set(kModeKey, kModes[mode]);
}

// This getter and the next three supply the custom values used until the user stores some: on
// demand on, Flash quality 3, compression occasion 0 and image quality 0.5.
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
void HLDataSavingsDetailViewController::SetUserFlashOnDemand(bool on) {
  platform::Preferences::Standard()->Set(kFlashOnDemandKey, on);
}
void HLDataSavingsDetailViewController::SetUserFlashQuality(int level) {
  platform::Preferences::Standard()->Set(kFlashQualityKey, level);
}
void HLDataSavingsDetailViewController::SetUserImageCompression(int occasion) {
  platform::Preferences::Standard()->Set(kImageCompressionKey, occasion);
}
void HLDataSavingsDetailViewController::SetUserImageQuality(float quality) {
  // Stored as a double and narrowed again by the getter; a float survives that round trip
  // unchanged.
  platform::Preferences::Standard()->Set(kImageQualityKey, static_cast<double>(quality));
}

// This getter and the next three give the effective values. They read the mode on every call, so
// the result can change as soon as SetMode has run.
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
// The numbers match the page's segments through index = 3 - occasion: 3 is "Always", 2 "Cellular",
// 1 "WiFi" and 0 "Never". The default mode therefore compresses on cellular, the optimized one in
// all cases, and "no" not at all.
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
    // Mode 3 lands here too. Its occasion is 0, so the page shows the uncompressed sample whatever
    // this returns.
    default: return UserImageQuality();
  }
}

// Maps 0 to 1 onto 5 to 90 and drops the fraction: 0.66 gives 61.1 and so 61, 0.15 gives 17.75 and
// so 17, and 0.5 gives 47.
int HLDataSavingsDetailViewController::CompressionLevel(float quality) { return static_cast<int>(quality * 85 + 5); }

// Sends the effective values, so custom choices stored earlier do not reach the client while a
// preset mode is on.
void HLDataSavingsDetailViewController::UpdateServerSettings() {
  PLATFORM_MAIN_ONLY();
  auto config = TalvoClientConfig::SharedInstance();
  config->SetFlashSupportMode(FlashOnDemand() ? 1 : 0);
  config->SetFlashQuality(FlashQuality());
  config->SetImageCompressionOccasion(ImageCompression());
  config->SetImageCompressionLevel(CompressionLevel(ImageQuality()));
}

// Sets a Flash level by switching to "customize". Coming from another mode, the effective values
// are first copied into the custom ones, so the other three settings behave as before; older
// custom values are overwritten. From "optimized" with level 3 the result is on demand on,
// occasion 3, image quality 0.15 and Flash quality 3.
void HLDataSavingsDetailViewController::ApplyUserFlashQuality(int level) {
  PLATFORM_MAIN_ONLY();
  if (Mode() != 2) {
    SetUserFlashOnDemand(FlashOnDemand());
    SetUserFlashQuality(FlashQuality());
    SetUserImageCompression(ImageCompression());
    SetUserImageQuality(ImageQuality());
  }
  // Must follow the copy above, which also writes the Flash quality, and the mode must change
  // after the copy, because the effective getters depend on it.
  SetUserFlashQuality(level);
  SetMode(2);
  UpdateServerSettings();
}

// The preview.

int64_t HLDataSavingsDetailViewController::PreviewBaseSize() { return Source().baseSize; }

// Encodes and decodes on the calling thread. Without a usable source or encoder result, the
// preview keeps its initial values.
HLDataSavingsDetailViewController::Preview HLDataSavingsDetailViewController::EncodePreview(int level) {
  Preview preview;
  PreviewSource& source = Source();
  if (!source.bitmap || source.baseSize <= 0) return preview;
  auto webp = quorvex::GxEncoderWebP::Encode(*source.bitmap, level);
  if (!webp) return preview;
  preview.bytes = webp->GetSize();
  // The share saved against the quality-95 JPEG, with the fraction dropped: a base of 40000 bytes
  // and a WebP of 10000 give (1 - 0.25) * 100 = 75.
  preview.percent = static_cast<int>((1.0f - static_cast<float>(preview.bytes) / static_cast<float>(source.baseSize)) *
                                     100.0f);
  // The result is decoded again so that the sample shows the real loss at this level. If that
  // fails, the byte count and percentage still stand.
  auto decoded = quorvex::GxDecoderWebP::Decode(webp->GetIterator());
  if (decoded) {
    auto image = decoded->GetCGImage();
    if (image) preview.picture = platform::ui::Picture(platform::RefPtr<platform::Image>(image.get()), 1);
  }
  return preview;
}

// The page.

std::shared_ptr<platform::ui::Label> HLDataSavingsDetailViewController::Caption(const char* key, const Rect& frame) {
  std::string text = platform::Localized(key);
  // A key's "{...}" only tells its uses apart; without a table entry the
  // rest is shown.
  const size_t brace = text == key ? text.find('{') : std::string::npos;
  // Looking at back() is fine here, since a brace was found and the text cannot be empty.
  // "Save{Thrift}" becomes "Save".
  if (brace != std::string::npos && text.back() == '}') text.erase(brace);
  auto label = platform::ui::Label::Create(frame, text);
  label->SetFont(platform::ui::SystemFont(14));
  label->SetTextColor(Color::White());
  // Adding the label here means the page's view must already exist; the caller keeps the returned
  // pointer for layout and colour changes.
  GetView()->AddChild(label);
  return label;
}

void HLDataSavingsDetailViewController::LoadView() {
  // ViewDidLoad casts the view back to PageView without a check, so this type and that cast must
  // change together.
  auto view = platform::Make<PageView>();
  view->SetFrame(Rect(0, 0, 320, 480));
  SetView(view);
}

// Builds the controls, connects their actions, installs the layout function and finally fills in
// the values. The layout function uses the controls without null checks, so all of them must exist
// before it is installed.
void HLDataSavingsDetailViewController::ViewDidLoad() {
  PLATFORM_MAIN_ONLY();
  using platform::ui::Label;
  // 1. Title and background.
  SetTitle(platform::Localized("Data Savings"));
  auto view = GetView();
  view->SetBackground(HLSettings::ThemeColor());
  view->SetOpaque(true);
  // The page holds the controls, and they hold these handlers, so the handlers capture the page
  // weakly.
  auto weak = WeakSelf<HLDataSavingsDetailViewController>();
  auto owner = Self();
  // 2. The mode.
  m_mode = platform::ui::SegmentBar::Create(
      {platform::Localized("Default"), platform::Localized("Optimized"), platform::Localized("Customize")});
  m_mode->SetTestId("data-savings-mode");
  view->AddChild(m_mode);
  m_hint = Label::Create();
  view->AddChild(m_hint);
  // 3. Captions, 5. controls.
  m_flashOnDemandLabel = Caption("Flash on Demand", {});
  m_flashOnDemand = platform::ui::Switch::Create();
  // The layout function allows for this scale when it places the switch.
  m_flashOnDemand->SetTransform(platform::AffineTransform::MakeScale(0.8, 0.8));
  view->AddChild(m_flashOnDemand);
  m_flashQualityLabel = Caption("Flash Quality", {});
  m_flashQualityLowLabel = Caption("Low", {});
  m_flashQualityHighLabel = Caption("High", {});
  m_flashQuality = platform::ui::Slider::Create();
  m_flashQuality->SetRange(kFlashQualityMin, kFlashQualityMax);
  m_flashQuality->SetThumbPicture(platform::ui::Picture::Named("halden.bundle/setting-slider-adjuster.png"));
  m_flashQuality->SetTestId("data-savings-flash-quality");
  view->AddChild(m_flashQuality);
  m_flashSample = platform::ui::ImageView::Create();
  view->AddChild(m_flashSample);
  m_imageCompressionLabel = Caption("Use Image Compression", {});
  // 4. Segment index = 3 - occasion.
  m_compression = platform::ui::SegmentBar::Create({platform::Localized("Always"), platform::Localized("Cellular"),
                                                    platform::Localized("WiFi"), platform::Localized("Never")});
  m_compression->SetTestId("data-savings-compression");
  view->AddChild(m_compression);
  m_imageQualityLabel = Caption("Image Quality", {});
  m_imageQualityLowLabel = Caption("Low", {});
  m_imageQualityHighLabel = Caption("High", {});
  m_imageQuality = platform::ui::Slider::Create();
  m_imageQuality->SetRange(kImageQualityMin, kImageQualityMax);
  m_imageQuality->SetThumbPicture(platform::ui::Picture::Named("halden.bundle/setting-silder-adjuster.png"));
  m_imageQuality->SetTestId("data-savings-image-quality");
  view->AddChild(m_imageQuality);
  m_imageSample = platform::ui::ImageView::Create();
  m_imageSample->SetContentPlacement(platform::ui::ContentPlacement::kAspectFit);
  view->AddChild(m_imageSample);
  m_saveCaption = Caption("Save{Thrift}", {});
  m_saveFigure = Label::Create();
  m_saveFigure->SetFont(platform::ui::BoldSystemFont(32));
  m_saveFigure->SetTextColor(kHintColor);
  view->AddChild(m_saveFigure);
  for (const auto& label : {m_flashQualityLowLabel, m_imageQualityLowLabel}) label->SetFont(platform::ui::SystemFont(12));
  for (const auto& label : {m_flashQualityHighLabel, m_imageQualityHighLabel}) {
    label->SetFont(platform::ui::SystemFont(12));
    label->SetAlignment(platform::ui::TextAlignment::kRight);
  }

  // Actions.
  m_mode->AddAction(platform::control_event::kValueChanged, [weak](const std::shared_ptr<platform::Object>&, const platform::ActionEvent*) {
    if (auto self = weak.Lock()) self->ModeDidChange();
  }, owner);
  m_flashOnDemand->AddAction(platform::control_event::kValueChanged,
                             [weak](const std::shared_ptr<platform::Object>&, const platform::ActionEvent*) {
                               if (auto self = weak.Lock()) self->FlashOnDemandDidChange();
                             }, owner);
  m_flashQuality->AddAction(platform::control_event::kValueChanged,
                            [weak](const std::shared_ptr<platform::Object>&, const platform::ActionEvent*) {
                              if (auto self = weak.Lock()) self->FlashQualityDidChange();
                            }, owner);
  m_compression->AddAction(platform::control_event::kValueChanged,
                           [weak](const std::shared_ptr<platform::Object>&, const platform::ActionEvent*) {
                             if (auto self = weak.Lock()) self->ImageCompressionDidChange();
                           }, owner);
  m_imageQuality->AddAction(platform::control_event::kValueChanged,
                            [weak](const std::shared_ptr<platform::Object>&, const platform::ActionEvent*) {
                              if (auto self = weak.Lock()) self->ImageQualityDidChange();
                            }, owner);

  // The column: 300 points wide (up to 440 on wide screens), centred.
  std::static_pointer_cast<PageView>(view)->layout = [weak](PageView& page) {
    auto self = weak.Lock();
    if (!self) return;
    // For a page 320 points wide, width is 300 and x is 10.
    const double width = std::min(440.0, page.Bounds().width - 20);
    const double x = (page.Bounds().width - width) / 2;
    // Leaves 36 points at both ends for the "Low" and "High" labels and 52 for the 44-point sample
    // with a gap of 8. At width 300 the slider runs from 46 to 222, "High" ends at 258 and the
    // sample starts at 266.
    const double sliderX = x + 36, sliderW = width - 36 - 36 - 52;
    self->m_mode->SetFrame({x, 12, width, 30});
    self->m_hint->SetFrame({x, 46, width, 18});
    self->m_flashOnDemandLabel->SetFrame({x, 76, width - 80, 27});
    // Half of the switch's width at scale 0.8 is 0.4 of the full width, which puts its right edge
    // on the column's edge. 13.5 is half the height of the label beside it.
    self->m_flashOnDemand->SetCenter({x + width - platform::ui::Switch::kWidth * 0.4, 76 + 13.5});
    self->m_flashQualityLabel->SetFrame({x, 112, width - 60, 20});
    self->m_flashQualityLowLabel->SetFrame({x, 138, 34, 23});
    self->m_flashQuality->SetFrame({sliderX, 138, sliderW, platform::ui::Slider::kHeight});
    self->m_flashQualityHighLabel->SetFrame({sliderX + sliderW + 2, 138, 34, 23});
    self->m_flashSample->SetFrame({x + width - 44, 112, 44, 44});
    self->m_imageCompressionLabel->SetFrame({x, 174, width, 20});
    self->m_compression->SetFrame({x, 198, width, 30});
    self->m_imageQualityLabel->SetFrame({x, 240, width, 20});
    self->m_imageQualityLowLabel->SetFrame({x, 264, 34, 23});
    // No sample sits beside this slider, so it keeps the 52 points that the Flash slider gives up.
    self->m_imageQuality->SetFrame({sliderX, 264, width - 72, platform::ui::Slider::kHeight});
    self->m_imageQualityHighLabel->SetFrame({x + width - 34, 264, 34, 23});
    self->m_imageSample->SetFrame({x, 300, 180, 120});
    self->m_saveCaption->SetFrame({x + 192, 320, width - 192, 20});
    self->m_saveFigure->SetFrame({x + 192, 344, width - 192, 40});
  };
  view->InvalidateLayout();
  // Comes last because it sets values on the controls created above.
  UpdateUIState();
}

// Brings the whole page in line with the preferences. The steps are ordered: the compression check
// has to come after the loop that enables the controls, because it switches one of them off again.
void HLDataSavingsDetailViewController::UpdateUIState() {
  PLATFORM_MAIN_ONLY();
  // Before the view is loaded there are no controls to update.
  if (!m_mode) return;
  const int mode = Mode();
  // 1. The mode's segment ("no" has none).
  if (mode <= 2) m_mode->SetSelectedIndex(mode);
  // 2. Custom controls only while customizing.
  const bool custom = mode == 2;
  for (const auto& control : std::initializer_list<std::shared_ptr<platform::ui::Control>>{
           m_flashOnDemand, m_flashQuality, m_compression, m_imageQuality}) {
    control->SetEnabled(custom);
  }
  for (const auto& label : {m_flashOnDemandLabel, m_flashQualityLabel, m_imageCompressionLabel, m_imageQualityLabel}) {
    label->SetTextColor(custom ? Color::White() : kLightGrey);
  }
  // 3. The saving shows only while images are recompressed.
  const bool compressing = ImageCompression() != 0;
  m_saveCaption->SetHidden(!compressing);
  m_saveFigure->SetHidden(!compressing);
  // With "Never" chosen, the image quality has no visible effect, so its slider is off even while
  // customizing.
  if (!compressing) {
    m_imageQuality->SetEnabled(false);
    m_imageQualityLabel->SetTextColor(kLightGrey);
  }
  // 4. The hint.
  std::string hint, emphasis;
  if (mode == 0 || mode == 1) {
    emphasis = mode == 0 ? "40" : "60";
    hint = platform::Localized("Save to about {1}% bandwidth");
    // The placeholder is looked up in the translated text, since its position varies by language.
    // In English "{1}" is at 14, and the hint reads "Save to about 40% bandwidth".
    const size_t at = hint.find("{1}");
    if (at != std::string::npos) hint.replace(at, 3, emphasis);
  } else if (mode == 2) {
    hint = platform::Localized("Customize data savinging policy");
  }
  std::vector<platform::ui::TextSpan> spans;
  spans.push_back({0, hint.size(), Italic(12), kHintColor});
  // Searching for an empty string would succeed at 0, so modes without a figure are sorted out
  // first. For "40" in the English text the bold span is {14, 2}, laid over the span that covers
  // the whole hint.
  const size_t at = emphasis.empty() ? std::string::npos : hint.find(emphasis);
  if (at != std::string::npos) {
    platform::ui::TextSpan bold{at, emphasis.size(), platform::ui::FontNamed("HelveticaNeue-BoldItalic", 12), kHintColor};
    // Falls back to the plain italic when the named font cannot be had.
    if (!bold.font) bold.font = Italic(12);
    spans.push_back(bold);
  }
  m_hint->SetFont(Italic(12));
  m_hint->SetTextColor(kHintColor);
  m_hint->SetStyledText(hint, spans);
  // 5. The controls follow the effective values.
  m_flashOnDemand->SetOn(FlashOnDemand());
  m_flashQuality->SetValue(FlashQuality());
  // Occasion 2 selects segment 1, "Cellular". In the preset modes the disabled controls show the
  // preset's values, not the user's.
  m_compression->SetSelectedIndex(3 - ImageCompression());
  m_imageQuality->SetValue(ImageQuality());
  // 6. The samples.
  UpdateFlashQualitySample();
  UpdateImageQualitySample();
}

// The picture is chosen by the effective level, so the default mode shows the icon ending in 4.
void HLDataSavingsDetailViewController::UpdateFlashQualitySample() {
  if (!m_flashSample) return;
  char name[64];
  snprintf(name, sizeof name, "data-saving-flash-quality-icon-%d", FlashQuality());
  m_flashSample->SetPicture(platform::ui::Picture::Named(name));
}

// While compression is in use, each call encodes the picture anew on the calling thread. Otherwise
// the original is shown with a saving of 0%.
void HLDataSavingsDetailViewController::UpdateImageQualitySample() {
  if (!m_imageSample) return;
  if (ImageCompression() != 0) {
    Preview preview = EncodePreview(CompressionLevel(ImageQuality()));
    m_imageSample->SetPicture(preview.picture);
    m_saveFigure->SetText(std::to_string(preview.percent) + "%");
  } else {
    m_imageSample->SetPicture(Source().picture);
    m_saveFigure->SetText("0%");
  }
}

// The bar has three segments, so mode 3 cannot be chosen here. A mode change affects all effective
// values, hence the full refresh.
void HLDataSavingsDetailViewController::ModeDidChange() {
  const int index = m_mode->SelectedIndex();
  if (index < 0 || index > 2) return;
  SetMode(index);
  UpdateUIState();
}

// Only the preference changes here; the client receives the value when the page disappears.
void HLDataSavingsDetailViewController::FlashOnDemandDidChange() { SetUserFlashOnDemand(m_flashOnDemand->On()); }

void HLDataSavingsDetailViewController::FlashQualityDidChange() {
  const double value = m_flashQuality->Value();
  // Rounds to the nearest level, with an exact half going down: 2.6 becomes 3.099 and so 3, while
  // 2.5 becomes 2.999 and so 2.
  const int level = static_cast<int>(value + 0.499);
  SetUserFlashQuality(level);
  UpdateFlashQualitySample();
  if (value != level) {
    // The slider snaps to whole levels after the current event.
    auto weak = WeakSelf<HLDataSavingsDetailViewController>();
    // The page may be gone by the time the posted block runs, so it is captured weakly.
    platform::RunLoop::Main().Post([weak, level] {
      if (auto self = weak.Lock()) self->m_flashQuality->SetValue(level);
    });
  }
}

void HLDataSavingsDetailViewController::ImageCompressionDidChange() {
  const int index = m_compression->SelectedIndex();
  if (index < 0 || index > 3) return;
  // The reverse of the mapping in UpdateUIState: segment 0, "Always", is stored as 3. The full
  // refresh follows because "Never" hides the saving and disables the quality slider.
  SetUserImageCompression(3 - index);
  UpdateUIState();
}

void HLDataSavingsDetailViewController::ImageQualityDidChange() {
  // Stored first, because the sample reads the quality back through ImageQuality.
  SetUserImageQuality(static_cast<float>(m_imageQuality->Value()));
  UpdateImageQualitySample();
}

// The client is updated before the notification goes out, so observers that read its configuration
// find the new values. This happens on every disappearance, whether or not anything was changed.
void HLDataSavingsDetailViewController::ViewWillDisappear(bool animated) {
  ViewController::ViewWillDisappear(animated);
  UpdateServerSettings();
  platform::NotificationHub::Default()->Post(HLSettings::kSettingsChanged, Self());
}

// The row.

std::shared_ptr<HLDataSavingsSettingCell> HLDataSavingsSettingCell::Create(Style style, std::string reuseId) {
  PLATFORM_MAIN_ONLY();
  return platform::Make<HLDataSavingsSettingCell>(style, std::move(reuseId));
}

// The row is tall only when this month's traffic shows a saving; equal figures, including zero for
// both, give the short row. Being static, it can be asked before a cell exists.
double HLDataSavingsSettingCell::CellHeight() {
  auto logger = HLDataSavingsLogger::SharedInstance();
  return logger->DownloadBytesThisMonth() < logger->OriginalBytesThisMonth() ? kTallHeight : kShortHeight;
}

void HLDataSavingsSettingCell::DidInit() {
  HLLabelSettingCell::DidInit();
  DetailLabel()->SetFont(Italic(12));
  DetailLabel()->SetMinimumScale(2.0 / 3);
  DetailLabel()->SetTextColor(Color(0.5, 0.5, 0.5, 1));
  // Decided once, when the cell is made: if the feature has been tried, m_markNew stays null and
  // Layout skips it.
  if (!platform::Preferences::Standard()->GetBool(HLDataSavingsSetting::kTriedKey)) {
    m_markNew = platform::ui::ImageView::Create(platform::ui::Picture::Named("halden.bundle/icon_setting_new.png"));
    ContentView()->AddChild(m_markNew);
  }
  auto info = platform::Make<SavingsInfoView>();
  info->cell = WeakSelf<HLDataSavingsSettingCell>();
  // The drawing covers the upper part of the row and must not take its taps.
  info->SetInteractive(false);
  m_info = info;
  ContentView()->AddChild(m_info);
}

// The base class places everything first, and this then moves the parts towards the bottom edge.
// Widths from the base pass are kept, so it has to run first.
void HLDataSavingsSettingCell::Layout() {
  HLLabelSettingCell::Layout();
  const double h = Bounds().height;
  auto move = [](const std::shared_ptr<platform::ui::View>& view, double y) {
    if (!view) return;
    Rect f = view->Frame();
    f.y = y;
    view->SetFrame(f);
  };
  // The texts keep to the bottom 44 points: the caption over the detail.
  Rect caption = TextLabel()->Frame();
  // In a row 44 points high the caption starts at 3 and the detail at 23, ending at 40.
  caption.y = h - 44 + 3;
  caption.height = 20;
  TextLabel()->SetFrame(caption);
  Rect detail = DetailLabel()->Frame();
  detail.x = caption.x;
  detail.y = caption.y + 20;
  detail.height = 17;
  DetailLabel()->SetFrame(detail);
  // Centred within the bottom 46 points, and the accessory within the bottom 44: an accessory 20
  // high in a 44-point row starts at 12.
  move(ValueLabel(), h - 46 + (46 - ValueLabel()->Frame().height) / 2);
  if (AccessoryView()) move(AccessoryView(), h - 44 + (44 - AccessoryView()->Frame().height) / 2);
  if (m_markNew) {
    const platform::Size size = m_markNew->GetPicture().PointSize();
    // Placed 12 points after the measured caption text, not after the label's frame, which may be
    // wider.
    m_markNew->SetFrame({caption.x + HLCaptionWidth(*TextLabel()) + 12, caption.y - 4, size.width, size.height});
  }
  // Takes what is left above the texts; the maximum keeps the height from going negative in rows
  // under 44 points.
  m_info->SetFrame({0, 0, Bounds().width, std::max(0.0, h - 44)});
  m_info->SetHidden(h < kTallHeight);
  // The figures come from the logger at drawing time and may have changed although the frame has
  // not.
  m_info->InvalidateDrawing();
}

// Gives the number without a percent sign, rounded to a whole: 25 of 100 bytes downloaded gives
// "75". More downloaded than original counts as 0, and so does an original below 1, which also
// avoids dividing by zero.
std::string HLDataSavingsSettingCell::PercentText(int64_t download, int64_t original) {
  const float saved = std::max(0.0f, static_cast<float>(original) - static_cast<float>(download));
  const float percent = original >= 1 ? saved / static_cast<float>(original) * 100 : 0;
  char text[32];
  snprintf(text, sizeof text, "%.0f", percent);
  return text;
}

std::string HLDataSavingsSettingCell::MonthText(int64_t download, int64_t original) {
  const int64_t saved = std::max<int64_t>(0, original - download);
  return BytesString(saved) + "/" + BytesString(original) + " " + platform::Localized("this month");
}

// Bounds() is the cell's here, while rect belongs to the drawing view inside it. Positions are
// counted up from the bottom of rect, so extra height appears above the figures.
void HLDataSavingsSettingCell::DrawDataSavingsInfo(platform::GraphicsContext& ctx, const Rect& rect) {
  if (Bounds().height < kTallHeight) return;
  using platform::ui::TextLayout;
  using platform::ui::TextSpan;
  using platform::ui::TextStyle;
  auto logger = HLDataSavingsLogger::SharedInstance();
  const int64_t session = logger->DownloadBytesThisSession();
  const int64_t download = logger->DownloadBytesThisMonth();
  const int64_t original = logger->OriginalBytesThisMonth();
  const double w = rect.width, r = rect.height;
  const Color grey(170 / 255.0, 170 / 255.0, 170 / 255.0, 1);
  TextStyle style;
  style.font = platform::ui::SystemFont(12);
  style.lineBreak = platform::ui::LineBreak::kClip;
  // A: the percent.
  const std::string percent = PercentText(download, original);
  // Spans are an offset and a length: for "75%" the digits are {0, 2} in the large font and the
  // sign is {2, 1} in the small one.
  TextLayout a(percent + "%", style, 0,
               {TextSpan{0, percent.size(), platform::ui::SystemFont(40), kHintColor},
                TextSpan{percent.size(), 1, platform::ui::SystemFont(15), kHintColor}});
  // B: the caption.
  TextLayout b(platform::Localized("Data Savings"), style, 0);
  // C: saved / original this month.
  const std::string saved = BytesString(std::max<int64_t>(0, original - download));
  TextLayout c(MonthText(download, original), style, 0,
               {TextSpan{0, saved.size(), platform::ui::BoldSystemFont(12), kDarkGreen}});
  // E: this session's and this month's usage.
  const std::string head = platform::Localized("Data Usage") + ": ";
  const std::string s = BytesString(session), d = BytesString(download);
  const std::string middle = " " + platform::Localized("this session") + ", ";
  const std::string e = head + s + middle + d + " " + platform::Localized("this month");
  // The offsets add up the pieces before each figure. In English the head has 12 characters and
  // the middle 15, so a session figure of 4 characters lies at 12 and the month's at 31.
  TextLayout eLayout(e, style, 0,
                     {TextSpan{head.size(), s.size(), platform::ui::BoldSystemFont(12), std::nullopt},
                      TextSpan{head.size() + s.size() + middle.size(), d.size(), platform::ui::BoldSystemFont(12),
                               std::nullopt}});
  const double aw = a.Measure().width, cw = c.Measure().width;
  // Centres the percentage, a gap of 12 and the month's text as one block: with w 320, aw 80 and
  // cw 128 it starts at 50, and both right-hand texts at 142. The caption's own width is not
  // counted.
  const double x0 = (w - (aw + 12 + cw)) / 2;
  a.Draw(ctx, {x0, r - 108}, kHintColor);
  b.Draw(ctx, {x0 + aw + 12, r - 103}, kHintColor);
  c.Draw(ctx, {x0 + aw + 12, r - 83}, kDarkGreen);
  ctx.SetFillColor(Color(50 / 255.0, 50 / 255.0, 50 / 255.0, 1));
  // The strip goes down before the usage text, which is drawn on top of it, 2 points below its
  // upper edge.
  ctx.FillRect({20, r - 52, w - 40, 20});
  eLayout.Draw(ctx, {(w - eLayout.Measure().width) / 2, r - 50}, grey);
}

}  // namespace talvo
