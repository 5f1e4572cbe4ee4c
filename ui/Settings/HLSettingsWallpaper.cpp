// The settings model's colour themes and wallpapers: the 21 swatches, the
// wallpaper choices (shipped, the user's own, the old cached one moved
// once), path repair, thumbnails made in the background, adding through
// the photo picker, removing through a sheet, and the reset's rebuild.

#include <cairo.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>

#include "base/memory/BlockStream.h"
#include "graphics/GxDecoderJpeg.h"
#include "graphics/GxEncoderJpeg.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Preferences.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Localized.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Uuid.h"
#include "platform/ui/DrawingContext.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "ui/Settings/HLSettings.h"
#include "ui/Utility/DirectoryLocations.h"
#include "ui/Utility/HLBackgroundJobs.h"
#include "ui/Utility/HLImageUtils.h"

namespace talvo {

using platform::Value;
using platform::ui::Picture;

// The background picture work: one job at a time per pass, counted so the
// model can wait for it when it dies.
struct HLSettings::Thumbnails {
  // Fed by StartThumbnails and asked by ThumbnailsIdle. The struct is made on the first pass that
  // runs, so a model without it counts as idle.
  HLBackgroundJobs jobs;
};

namespace {

constexpr const char* kVennorBundle = "talvo_vennor.bundle";
constexpr const char* kVennorBackground = "TalvoVennorBackground.jpg";
// Tells the user's pictures from the shipped ones by path alone. With a slash on both sides it
// does not match a shipped "/wallpaper-3.jpg". WallpaperFolder must keep giving paths that contain
// it, or the user's pictures lose their remove button.
constexpr const char* kUserMark = "/wallpapers/";
// A wallpaper file larger than this is not decoded (nor moved).
constexpr uint64_t kMaxWallpaperBytes = HLImageUtils::kMaxBytes;
// A picture with a larger width to height ratio than this is limited by its height and loses its
// right side; the others are limited by their width and lose the bottom.
constexpr double kThumbAspect = HLSettings::kThumbWidth / HLSettings::kThumbHeight;

double Seconds() { return platform::Clock::NowMicros() / 1e6; }

// Uses lstat, so a link is judged as a link and refused even when it points at a picture. The size
// is written only on success.
bool IsRegularFile(const std::string& path, int64_t* size = nullptr) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size) *size = static_cast<int64_t>(st.st_size);
  return true;
}

// The length test must come first: the sizes are unsigned, and a tail longer than the text would
// wrap the start position. For "a.jpg" and ".jpg" the comparison starts at 5 - 4 = 1.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string NewUuid() {
  unsigned char uuid[16];
  platform::GenerateUuid(uuid);
  return platform::UuidToText(uuid);
}

double ScreenScale() { return platform::CurrentDeviceProfile().screenScale; }

}  // namespace

namespace {

// A JPEG is decoded at the smallest DCT scale that still fills the
// thumbnail's pixels; other pictures whole.
Picture DecodeForThumbnail(const std::string& bytes, int pixelsWide, int pixelsHigh) {
  quorvex::BlockStream stream;
  stream.PushBack(bytes.data(), static_cast<uint32_t>(bytes.size()));
  // The bytes decide, not the file's name: a picture of another format stored under a .jpg name is
  // still decoded, only at its full size.
  if (!quorvex::GxDecoderJpeg::Verify(stream.GetIterator())) return HLImageUtils::PictureFromBytes(bytes);
  const quorvex::GxSize size = quorvex::GxDecoderJpeg::DecodeImageSize(stream.GetIterator());
  // Both sides are divided by below, so a header without a usable size ends here with an empty
  // picture.
  if (size.width <= 0 || size.height <= 0) return {};
  const double w = size.width, h = size.height;
  // The picture's size once drawn into the thumbnail (one side fits).
  const double fit = w / h > kThumbAspect ? pixelsHigh / h : pixelsWide / w;
  // Rounded up so that the decoded picture is not a pixel short of the thumbnail. For a thumbnail
  // of 200 by 300 pixels and a picture of 4000 by 3000, the ratio 1.33 is above 0.67, so fit is
  // 300 / 3000 = 0.1 and the minimum is 400 by 300.
  const quorvex::GxSize minimum{static_cast<int32_t>(std::ceil(w * fit)), static_cast<int32_t>(std::ceil(h * fit))};
  quorvex::SmartPointer<quorvex::GxBitmap> bitmap = quorvex::GxDecoderJpeg::DecodeAtLeast(stream.GetIterator(), minimum);
  if (!bitmap) return {};
  auto image = bitmap->GetCGImage();
  return image ? Picture(platform::RefPtr<platform::Image>(image.get()), 1) : Picture();
}

}  // namespace

// Uses nothing of the model, so it can run in the background job as well as on the main thread. A
// file that can't be read or decoded still gives a thumbnail, a fully transparent one, so its row
// no longer counts as waiting and isn't tried again on the next pass.
Picture HLSettings::ThumbImageForWallpaper(const std::string& path, double scale) {
  // Adding 0.5 before the cut rounds to the nearest pixel: 33.3 points at scale 3 are 99.9 and
  // become 100, not 99.
  const int pixelsWide = static_cast<int>(kThumbWidth * scale + 0.5);
  const int pixelsHigh = static_cast<int>(kThumbHeight * scale + 0.5);
  std::optional<std::string> bytes = platform::ReadWholeFile(path, kMaxWallpaperBytes, false);
  Picture picture = bytes ? DecodeForThumbnail(*bytes, pixelsWide, pixelsHigh) : Picture();
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixelsWide, pixelsHigh);
  // Cairo reports failure through the surface's status and not by a null pointer, and the failed
  // surface may still be destroyed.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return {};
  }
  if (picture) {
    const platform::Image& source = *picture.Image();
    const double w = source.Width(), h = source.Height();
    // Fill the thumbnail: scale by the side that runs out first, cut the
    // other at the right or the bottom.
    const double s = w / h > kThumbAspect ? h / kThumbHeight : w / kThumbWidth;
    cairo_t* cr = cairo_create(surface);
    // Goes from picture pixels to thumbnail pixels in one step. With a thumbnail of 100 by 150
    // points at scale 2 and a decoded picture of 400 by 300, s is 300 / 150 = 2 and the factor is
    // 1: the height fits exactly and the right 200 pixels fall outside the surface.
    cairo_scale(cr, scale / s, scale / s);
    cairo_set_source_surface(cr, source.CairoSurface(), 0, 0);
    // The filter belongs to the source pattern, so it must be set after the source; setting the
    // source again would drop it.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_destroy(cr);
  }
  // Pending drawing has to reach the pixels before they are read as an image. The surface then
  // goes to the image, which is why it isn't destroyed here.
  cairo_surface_flush(surface);
  return Picture(platform::Image::AdoptSurface(surface), scale);
}

std::string HLSettings::WallpaperFolder() const {
  const std::string documents =
      m_options.documents.empty() ? DirectoryLocations::DocumentDirectory() : m_options.documents;
  return documents + "/" + kWallpaperFolder;
}

bool HLSettings::ThumbnailsIdle() const { return !m_thumbnails || m_thumbnails->jobs.Idle(); }

void HLSettings::MakeColorTheme() {
  const double scale = ScreenScale();
  auto images = std::make_shared<std::vector<HLImageOption>>();
  auto values = std::make_shared<std::vector<Value>>();
  for (int i = 0; i < kColorCount; ++i) {
    auto context = platform::ui::DrawingContext::Begin({kSwatchSide, kSwatchSide}, false, scale);
    // Stopping, rather than skipping one, keeps both lists equally long and each stored number
    // equal to its row.
    if (!context) break;
    const uint32_t rgb = ColorThemeRgb(i);
    platform::GraphicsContext& gc = context->Context();
    gc.SetFillColor(platform::Color::Black());
    gc.FillRect(platform::Rect(0, 0, kSwatchSide, kSwatchSide));
    gc.SetFillColor(
        platform::Color(((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, 1));
    // Inset by 4 points on each side, so the black fill below stays visible as a frame.
    gc.FillRect(platform::Rect(4, 4, kSwatchSide - 8, kSwatchSide - 8));
    images->push_back(Picture(context->TakeImage(), scale));
    // The preference stores the swatch's number and not its colour, so changing the order of the
    // colours changes what a stored choice means.
    values->push_back(Value(i));
  }
  m_colorTheme = HLImageValueSetting::Create(kColorThemeKey, Value(0));
  m_colorTheme->SetTitle(platform::Localized("Color Theme"));
  m_colorTheme->SetLabelForGA("Color Theme");
  m_colorTheme->SetImages(std::move(images));
  m_colorTheme->SetValues(std::move(values));
  m_colorTheme->SetRowHeight(kSwatchSide);
  m_colorTheme->SetUpdateOnSelect(true);
  // Held weakly because the model owns the setting; a strong reference back would keep both alive
  // for good.
  m_colorTheme->SetDelegate(platform::WeakFrom<HLImageValueSettingDelegate>(Self<HLSettings>()));
  m_all.push_back(m_colorTheme);
}

std::vector<std::string> HLSettings::ShippedWallpapers() const {
  const std::string bundle = m_options.bundle.empty() ? platform::Bundle::Main().Root() : m_options.bundle;
  std::vector<std::string> paths;
  if (ClientType() == kVennorClientType) {
    // Added without looking for the file, so this client's list has its one picture in any case,
    // while the numbered pictures below are listed only when present.
    paths.push_back(bundle + "/" + kVennorBundle + "/" + kVennorBackground);
    return paths;
  }
  for (int i = 0; i < 10; ++i) {
    std::string path = bundle + "/wallpaper-" + std::to_string(i) + ".jpg";
    // A missing number is skipped and does not end the search, so gaps in the set are allowed.
    if (IsRegularFile(path)) paths.push_back(std::move(path));
  }
  return paths;
}

std::vector<std::string> HLSettings::UserWallpapers() const {
  std::vector<std::string> paths;
  const std::string folder = WallpaperFolder();
  DIR* dir = opendir(folder.c_str());
  // A folder that can't be opened simply means no pictures of the user's own.
  if (!dir) return paths;
  // The rows come in the order the directory gives them, which is not sorted by name or age.
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    // Only whole pictures: not links, folders or an interrupted write's
    // temporary file.
    if (name.empty() || name[0] == '.' || !EndsWith(name, ".jpg")) continue;
    std::string path = folder + "/" + name;
    if (IsRegularFile(path)) paths.push_back(std::move(path));
  }
  closedir(dir);
  return paths;
}

// Returns the new path only when a picture was really moved, so that MakeWallpaper can select it;
// an empty result leaves the stored choice alone.
std::string HLSettings::MoveOldWallpaper() const {
  const std::string caches = m_options.caches.empty() ? DirectoryLocations::CachesDirectory() : m_options.caches;
  const std::string old = caches + "/" + kOldWallpaperFile;
  struct stat st {};
  if (lstat(old.c_str(), &st) != 0) return {};
  const int64_t size = static_cast<int64_t>(st.st_size);
  platform::LogWrite("INFO: HLSetting found old wallpaper file size " + std::to_string(size));
  std::string moved;
  bool remove = true;
  // An empty file, or one with exactly the old default's size, is no choice of the user's: it is
  // deleted without a copy.
  if (size != 0 && size != kOldDefaultWallpaperBytes) {
    const std::string target = WallpaperFolder() + "/" + kUpgradeWallpaperFile;
    // Copied whole into a temporary file and renamed into place; the old
    // file goes only once the copy is whole.
    std::optional<std::string> bytes =
        S_ISREG(st.st_mode) ? platform::ReadWholeFile(old, kMaxWallpaperBytes, false) : std::nullopt;
    std::string error = bytes ? "" : "cannot read " + old;
    if (bytes && platform::WriteFileAtomically(target, *bytes, &error)) {
      platform::LogWrite("INFO: Migrate old wallpaper file to new path successfully.");
      moved = target;
    } else {
      platform::LogWrite("INFO: Migrate old wallpaper file to new path failed, error: " + error);
      // Keeps the old file after a failed copy, so the move is tried again the next time the
      // settings are made.
      remove = false;
    }
  }
  if (remove) unlink(old.c_str());
  return moved;
}

// The order matters. The folder is made before the old wallpaper is moved into it, the move comes
// before the folder is listed so that the moved picture gets a row, and the lists are set before
// the path is repaired against them. Thumbnails come last, since they fill the rows made here.
void HLSettings::MakeWallpaper() {
  const double started = Seconds();
  std::vector<HLImageOption> images;
  std::vector<Value> values;
  for (const std::string& path : ShippedWallpapers()) {
    values.push_back(Value(path));
    // An empty option marks a row whose picture is still to be made; StartThumbnails looks for
    // exactly these.
    images.emplace_back();
  }
  const std::string folder = WallpaperFolder();
  if (!platform::MakeDirectories(folder)) {
    platform::LogWrite(std::string("WARNING! HLSettings can not create folder for custom wallpapers. ") + std::strerror(errno));
  }
  const std::string moved = MoveOldWallpaper();
  for (const std::string& path : UserWallpapers()) {
    values.push_back(Value(path));
    images.emplace_back();
  }
  images.emplace_back(platform::Localized(kCustomWallpaperTitle));
  // The row for adding a picture must stay last and keep the empty value: adding inserts just
  // before the last row, and the empty value is what opens the picker. It also means that values
  // is never empty, so front() below is valid.
  values.push_back(Value(""));
  platform::LogWrite("INFO: HLSettings init wallpaper options use " + std::to_string(Seconds() - started));

  m_wallpaper = HLImageValueSetting::Create(kWallpaperKey, values.front());
  if (ClientType() == kVennorClientType && values.size() > 1) m_wallpaper->SetObject(values.front());
  m_wallpaper->SetTitle(platform::Localized("Wallpaper"));
  m_wallpaper->SetLabelForGA("Wallpaper");
  m_wallpaper->SetRowHeight(kWallpaperRowHeight);
  SetWallpaperLists(std::move(images), std::move(values));
  m_wallpaper->SetUpdateOnSelect(true);
  m_wallpaper->SetDelegate(platform::WeakFrom<HLImageValueSettingDelegate>(Self<HLSettings>()));
  // Comes after any earlier choice and before the repair, so the moved wallpaper wins and is then
  // found among the values.
  if (!moved.empty()) m_wallpaper->SetObject(Value(moved));
  m_all.push_back(m_wallpaper);
  RepairWallpaperPath();
  StartThumbnails();
}

// Both lists describe the same rows by index and must be changed together. They are replaced whole
// because the setting shares them as constant vectors; callers copy, edit and set them again.
void HLSettings::SetWallpaperLists(std::vector<HLImageOption> images, std::vector<Value> values) {
  m_wallpaper->SetImages(std::make_shared<const std::vector<HLImageOption>>(std::move(images)));
  m_wallpaper->SetValues(std::make_shared<const std::vector<Value>>(std::move(values)));
}

void HLSettings::RepairWallpaperPath() {
  const auto& values = *m_wallpaper->GetValues();
  // A stored path that is still one of the choices needs no repair.
  if (m_wallpaper->IndexOfValue() >= 0) return;
  const std::string stored = platform::Preferences::CoerceString(m_wallpaper->GetValue());
  const size_t slash = stored.rfind('/');
  if (slash != std::string::npos) {
    // The slash stays in the tail so that only whole file names match. A stored
    // "/old/wallpapers/a.jpg" gives "/a.jpg", which finds "/new/wallpapers/a.jpg" but not
    // "/new/wallpapers/ba.jpg".
    const std::string tail = stored.substr(slash);
    for (const Value& value : values) {
      const std::string path = platform::Preferences::CoerceString(value);
      if (EndsWith(path, tail)) {
        m_wallpaper->SetObject(value);
        return;
      }
    }
  }
  // No choice has that file name. The first one takes over, which is the empty value when there
  // are no pictures at all.
  m_wallpaper->SetObject(values.front());
}

void HLSettings::StartThumbnails() {
  if (!m_thumbnails) m_thumbnails = std::make_shared<Thumbnails>();
  // The paths still waiting for a picture; the job holds no reference to
  // the model and hands its pictures back by path.
  std::vector<std::string> paths;
  const auto& images = *m_wallpaper->GetImages();
  const auto& values = *m_wallpaper->GetValues();
  for (size_t i = 0; i < images.size() && i < values.size(); ++i) {
    // Rows with a picture, and the last row with its title, are passed over, so calling this again
    // asks only for what is still lacking.
    if (std::holds_alternative<std::monostate>(images[i])) paths.push_back(platform::Preferences::CoerceString(values[i]));
  }
  if (paths.empty()) return;
  const double scale = ScreenScale();
  platform::Weak<HLSettings> weak = WeakSelf<HLSettings>();
  m_thumbnails->jobs.Post([paths = std::move(paths), scale, weak] {
    const double started = Seconds();
    std::vector<std::pair<std::string, Picture>> made;
    for (const std::string& path : paths) made.emplace_back(path, ThumbImageForWallpaper(path, scale));
    platform::LogWrite("INFO: HLSettings load wallpaper thumbnails use " + std::to_string(Seconds() - started));
    // The setting's lists belong to the main thread, so the finished pictures are posted there. If
    // the model has gone by then, they are dropped.
    platform::RunLoop::Main().Post([weak, made = std::move(made)] {
      if (auto model = weak.Lock()) model->MergeThumbnails(made);
    });
  });
}

void HLSettings::MergeThumbnails(const std::vector<std::pair<std::string, Picture>>& made) {
  PLATFORM_MAIN_ONLY();
  // By path: choices added or removed meanwhile keep their places.
  std::map<std::string, const Picture*> byPath;
  // Points into made, which outlives the map; the pictures are copied only into the rows that need
  // them.
  for (const auto& [path, picture] : made) byPath[path] = &picture;
  std::vector<HLImageOption> images = *m_wallpaper->GetImages();
  const auto& values = *m_wallpaper->GetValues();
  bool changed = false;
  for (size_t i = 0; i < images.size() && i < values.size(); ++i) {
    // A row filled in the meantime keeps its picture, so two overlapping passes over the same path
    // do no harm.
    if (!std::holds_alternative<std::monostate>(images[i])) continue;
    auto found = byPath.find(platform::Preferences::CoerceString(values[i]));
    if (found == byPath.end()) continue;
    images[i] = *found->second;
    changed = true;
  }
  if (changed) m_wallpaper->SetImages(std::make_shared<const std::vector<HLImageOption>>(std::move(images)));
}

// Choosing, adding and removing.

platform::Answer<bool> HLSettings::OnImageValueSettingWillChangeValueTo(HLImageValueSetting& setting,
                                                                        const Value& value) {
  PLATFORM_MAIN_ONLY();
  // The colour theme shares this delegate and may change freely, as may any wallpaper with a path.
  // Only the empty value is stopped, by the false below.
  if (&setting != m_wallpaper.get() || platform::Preferences::CoerceString(value) != "") return true;
  // In the browser screen's view; the stored wallpaper stays until a
  // picture comes.
  auto picker = HLImagePicker::Create();
  platform::Weak<HLSettings> weak = WeakSelf<HLSettings>();
  picker->ShowInView(BrowserView(), [weak](HLImagePicker& done) {
    if (auto model = weak.Lock()) model->OnAddWallpaperDone(done);
  });
  return false;
}

// Serves the colour theme and the wallpaper alike, so one notice goes out whichever of them
// changed.
platform::AnswerFlag HLSettings::OnImageValueSettingDidChangeValue(HLImageValueSetting&) {
  PostChanged();
  return platform::AnswerFlag::Answered();
}

platform::Answer<bool> HLSettings::OnImageValueSettingHasButtonAtIndex(HLImageValueSetting& setting, int index) {
  if (&setting != m_wallpaper.get()) return false;
  const auto& values = *setting.GetValues();
  if (index < 0 || static_cast<size_t>(index) >= values.size()) return false;
  return platform::Preferences::CoerceString(values[index]).find(kUserMark) != std::string::npos;
}

void HLSettings::OnAddWallpaperDone(HLImagePicker& picker) {
  PLATFORM_MAIN_ONLY();
  const Picture& image = picker.Image();
  // No picture came back, so nothing is written and the stored wallpaper stays.
  if (!image) return;
  // A new name for each picture, so adding the same photo twice gives two files and two rows.
  const std::string path = WallpaperFolder() + "/" + NewUuid() + ".jpg";
  const platform::Image& pixels = *image.Image();
  std::unique_ptr<quorvex::BlockStream> jpeg =
      quorvex::GxEncoderJpeg::Encode(reinterpret_cast<const uint32_t*>(pixels.Data()), pixels.Width(),
                                     pixels.Height(), pixels.BytesPerRow(), kJpegQuality);
  if (!jpeg) {
    platform::LogWrite("HLSettings cannot encode the picked wallpaper");
    return;
  }
  std::string bytes;
  bytes.resize(jpeg->GetSize());
  uint32_t copied = 0;
  jpeg->GetIterator().PeekData(bytes.data(), static_cast<uint32_t>(bytes.size()), &copied);
  bytes.resize(copied);
  std::string error;
  // The file has to be whole on disk before the row exists, because the thumbnail below is read
  // back from it and the stored choice will name it.
  if (!platform::WriteFileAtomically(path, bytes, &error)) {
    platform::LogWrite("HLSettings cannot write wallpaper " + path + ": " + error);
    return;
  }
  std::vector<HLImageOption> images = *m_wallpaper->GetImages();
  std::vector<Value> values = *m_wallpaper->GetValues();
  // The position of the last row. With 10 pictures and the adding row there are 11 values, so the
  // new one goes in at 10 and the adding row moves to 11.
  const size_t at = values.empty() ? 0 : values.size() - 1;
  images.insert(images.begin() + static_cast<std::ptrdiff_t>(std::min(at, images.size())),
                ThumbImageForWallpaper(path, ScreenScale()));
  values.insert(values.begin() + static_cast<std::ptrdiff_t>(at), Value(path));
  SetWallpaperLists(std::move(images), std::move(values));
  // Set after the lists, so the path is already one of the choices when it is stored. It isn't
  // empty, so the delegate lets it through.
  m_wallpaper->SetValue(Value(path));
}

platform::AnswerFlag HLSettings::OnImageValueSettingDidTouchButtonAtIndex(HLImageValueSetting& setting, int index) {
  PLATFORM_MAIN_ONLY();
  if (&setting != m_wallpaper.get()) return {};
  const auto& values = *setting.GetValues();
  if (index < 0 || static_cast<size_t>(index) >= values.size()) return {};
  const std::string path = platform::Preferences::CoerceString(values[index]);
  if (path.find(kUserMark) == std::string::npos) return {};
  auto sheet = HLActionSheet::Create();
  sheet->SetDestructiveIndex(sheet->AddButton(platform::Localized("Remove Wallpaper")));
  sheet->SetCancelIndex(sheet->AddButton(platform::Localized("Cancel")));
  platform::Weak<HLSettings> weak = WeakSelf<HLSettings>();
  const int remove = sheet->DestructiveIndex();
  // The path is kept rather than the index, since rows may be added or removed while the sheet is
  // open.
  sheet->SetClickedButtonAtIndex([weak, path, remove](int index) {
    auto model = weak.Lock();
    if (!model) return;
    model->m_removalSheet.reset();
    if (index == remove) model->RemoveWallpaper(path);
  });
  m_removalSheet = sheet;
  // In the root view of the application's window.
  std::shared_ptr<platform::ui::View> view;
  if (auto window = platform::ui::Application::Shared()->MainWindow()) {
    auto root = window->RootController();
    // Without a root controller the window itself serves as the view.
    view = root ? root->GetView() : std::static_pointer_cast<platform::ui::View>(window);
  }
  sheet->ShowInView(view);
  return platform::AnswerFlag::Answered();
}

void HLSettings::RemoveWallpaper(const std::string& path) {
  PLATFORM_MAIN_ONLY();
  // The choice is moved away first, while the lists still hold every row, and the file is deleted
  // last.
  if (platform::Preferences::CoerceString(m_wallpaper->GetValue()) == path) {
    // The first choice, or when that is the one going, the first left: the
    // stored wallpaper never names a deleted file. The last row's empty
    // value (which would open the picker) is stored directly.
    for (const Value& value : *m_wallpaper->GetValues()) {
      const std::string text = platform::Preferences::CoerceString(value);
      if (text == path) continue;
      if (text.empty()) {
        m_wallpaper->SetObject(value);
        PostChanged();
      } else {
        m_wallpaper->SetValue(value);
      }
      break;
    }
  }
  std::vector<HLImageOption> images = *m_wallpaper->GetImages();
  std::vector<Value> values = *m_wallpaper->GetValues();
  for (size_t i = 0; i < values.size(); ++i) {
    if (platform::Preferences::CoerceString(values[i]) != path) continue;
    values.erase(values.begin() + static_cast<std::ptrdiff_t>(i));
    // Erased at the same index as the value, or every later row would show its neighbour's
    // picture.
    if (i < images.size()) images.erase(images.begin() + static_cast<std::ptrdiff_t>(i));
    break;
  }
  SetWallpaperLists(std::move(images), std::move(values));
  if (unlink(path.c_str()) != 0) {
    // A failed delete is only logged. The row is gone for now, but the file is listed again the
    // next time UserWallpapers reads the folder.
    platform::LogWrite("WARNING! HLSettings remove wallpaper '" + path + "' failed. Error " + std::strerror(errno));
  }
}

void HLSettings::ResetWallpapers() {
  PLATFORM_MAIN_ONLY();
  const std::string folder = WallpaperFolder();
  if (DIR* dir = opendir(folder.c_str())) {
    while (struct dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      // Hidden names are included here, unlike in UserWallpapers, so temporary files left by
      // interrupted writes go too.
      if (name == "." || name == "..") continue;
      // Items only (a link is removed, never followed).
      unlinkat(dirfd(dir), name.c_str(), 0);
    }
    closedir(dir);
  }
  std::vector<HLImageOption> images;
  std::vector<Value> values;
  for (const std::string& path : ShippedWallpapers()) {
    values.push_back(Value(path));
    images.emplace_back();
  }
  images.emplace_back(platform::Localized(kCustomWallpaperTitle));
  values.push_back(Value(""));
  // Copied out before the list is moved away on the next line.
  Value first = values.front();
  SetWallpaperLists(std::move(images), std::move(values));
  m_wallpaper->SetObject(first);
  // The rebuilt rows are all empty again. A pass still running from before the reset can only fill
  // paths that are listed now.
  StartThumbnails();
}

}  // namespace talvo
