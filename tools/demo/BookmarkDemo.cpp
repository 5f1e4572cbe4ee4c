/*
 * Runs a page bookmark through the app's own stores and prints what each one holds, and also makes
 * the favicon, pushed settings and portal answers that the bundled servers hand out. Two shared
 * paths, for documents and caches, tie it together: they are set early from a data root the user
 * named, or on first use, and the stores are built over them. The demo registers store factories
 * first, then looks up the icon, adds or finds the bookmark, applies pushes and records the visit.
 * Store work finishes on the main run loop, so each asynchronous step is followed by a bounded
 * wait on that loop.
 */
#include "tools/demo/BookmarkDemo.h"

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <functional>

#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/Preferences.h"
#include "platform/foundation/RunLoop.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/Image.h"
#include "tools/demo/Say.h"
#include "ui/Bookmark/HLAppBookmarkManager.h"
#include "ui/Bookmark/HLBookmarkLink.h"
#include "ui/Bookmark/HLBookmarkManager.h"
#include "ui/Data/HLData.h"
#include "ui/History/HLBrowsingHistoryManager.h"
#include "ui/Utility/HLTimeUtils.h"
#include "ui/Favicon/HLFaviconCacheManager.h"

namespace talvo_demo {

namespace {

using talvo::HLBookmarkFolder;
using talvo::HLBookmarkLink;

// The title doubles as the key by which a later run finds its own bookmark and by which PrintTree
// knows the one link it may ask for an icon. After a change here, a bookmark saved under the old
// title is no longer recognised and a second one is added.
constexpr const char* kPageTitle = "Talvo demo page";

// Empty means not chosen yet. The caches path is set whenever this one is, so
// AppDocumentsDirectory tests only this one for both.
std::string& Documents() {
  static std::string path;
  return path;
}
std::string& Caches() {
  static std::string path;
  return path;
}

// Keeps the main run loop turning while it waits, so tasks posted there can make the predicate
// true. A false result means that 15 seconds passed first.
bool Wait(const std::function<bool()>& predicate) {
  return platform::RunLoop::Main().RunUntil(predicate, std::chrono::seconds(15));
}

// Low byte first, whatever the host's byte order: 0x0102 becomes the bytes 02 01.
void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v & 0xFFFF));
  Put16(out, static_cast<uint16_t>(v >> 16));
}

// Builds the bitmap before the file header because the header states the bitmap's size. That is 40
// header bytes, 1024 of pixels and 64 of mask, 1128 in all, and the 22 bytes in front make a file
// of 1150.
std::string MakeFavicon() {
  constexpr int kEdge = 16;
  const uint32_t pixelBytes = kEdge * kEdge * 4;
  // A mask row needs 16 bits, 2 bytes, but rows are padded to 4 bytes, so 16 rows take 64 bytes.
  const uint32_t maskBytes = kEdge * 4;  // rows of 16 bits padded to 32
  std::string image;
  // The bitmap header gives its own length first; the fields from here through the four zeros add
  // up to these 40 bytes.
  Put32(image, 40);
  Put32(image, kEdge);
  Put32(image, kEdge * 2);  // colour rows and mask rows
  Put16(image, 1);
  Put16(image, 32);
  Put32(image, 0);
  Put32(image, pixelBytes + maskBytes);
  for (int i = 0; i < 4; ++i) Put32(image, 0);
  // Bottom-up rows, bytes blue, green, red, alpha: a blue disc on white.
  for (int y = kEdge - 1; y >= 0; --y) {
    for (int x = 0; x < kEdge; ++x) {
      // Coordinates are doubled so that the centre, 7.5, stays a whole number: x from 0 to 15
      // gives dx from -15 to 15. The radius of 13 is thus 6.5 pixels. Corner (0, 0) gives 225 +
      // 225 = 450, above 169, so it is white; (7, 7) gives 1 + 1 = 2, so it is blue.
      const int dx = 2 * x - 15, dy = 2 * y - 15;
      const bool disc = dx * dx + dy * dy <= 13 * 13;
      image += static_cast<char>(disc ? 0xDB : 0xFF);
      image += static_cast<char>(disc ? 0x73 : 0xFF);
      image += static_cast<char>(disc ? 0x29 : 0xFF);
      image += static_cast<char>(0xFF);
    }
  }
  // A zero mask bit means the pixel is drawn, so the mask hides nothing and agrees with the full
  // alpha above.
  image.append(maskBytes, '\0');
  std::string file;
  Put16(file, 0);
  Put16(file, 1);
  Put16(file, 1);
  // Width and height have one byte each in the directory entry, which holds edges up to 255
  // directly.
  file += static_cast<char>(kEdge);
  file += static_cast<char>(kEdge);
  file += '\0';
  file += '\0';
  Put16(file, 1);
  Put16(file, 32);
  Put32(file, static_cast<uint32_t>(image.size()));
  // Offset of the bitmap in the file: 6 bytes of file header plus one 16-byte directory entry.
  Put32(file, 22);
  return file + image;
}

// Asks the entry itself for its icon, which for a link can start a fetch; PictureText takes a
// picture the caller already has.
std::string IconText(const std::shared_ptr<talvo::HLBookmarkEntry>& entry) {
  platform::ui::Picture icon = entry->Icon();
  if (!icon) return "no icon";
  return "icon " + std::to_string(icon.Image()->Width()) + "x" + std::to_string(icon.Image()->Height()) + " px";
}

std::string PictureText(const platform::ui::Picture& icon) {
  if (!icon) return "no icon";
  return "icon " + std::to_string(icon.Image()->Width()) + "x" + std::to_string(icon.Image()->Height()) + " px";
}

// Prints depth first, each folder's line before its children, with two more spaces per level: 2 at
// depth 0, 4 at depth 1. An entry of none of the four kinds is left out.
void PrintTree(const std::shared_ptr<HLBookmarkFolder>& folder, int depth) {
  for (const auto& child : folder->Children()) {
    std::string indent(static_cast<size_t>(depth) * 2 + 2, ' ');
    // The special kinds are tested before the plain link, so an entry that also casts to
    // HLBookmarkLink still prints with its own details.
    if (auto app = std::dynamic_pointer_cast<talvo::HLAppBookmarkLink>(child)) {
      Say("%s%s <%s> (app \"%s\", %s)", indent.c_str(), app->Title().c_str(), app->Url().c_str(),
          app->ProductId().c_str(), PictureText(app->AppIcon()).c_str());
    } else if (auto ad = std::dynamic_pointer_cast<talvo::HLAdBookmarkLink>(child)) {
      Say("%s%s <%s> (ad, %s)", indent.c_str(), ad->Title().c_str(), ad->Url().c_str(),
          PictureText(ad->AdIcon()).c_str());
    } else if (auto inner = std::dynamic_pointer_cast<HLBookmarkFolder>(child)) {
      Say("%s[%s] (%s)", indent.c_str(), inner->Title().c_str(), IconText(inner).c_str());
      PrintTree(inner, depth + 1);
    } else if (auto link = std::dynamic_pointer_cast<HLBookmarkLink>(child)) {
      // Only the run's own loopback page is asked for its icon: asking for a
      // default bookmark's would fetch from the Internet.
      const bool own = link->Title() == kPageTitle;
      Say("%s%s <%s> (%s%s)", indent.c_str(), link->Title().c_str(), link->Url().c_str(),
          link->FromServer() ? "pushed, " : "", own ? IconText(link).c_str() : "icon not asked");
    }
  }
}

// The configuration server's pushed bookmarks, ad bookmarks and apps, as
// the app applies them once connected; a later run finds its versions in the
// push histories and applies nothing again.
bool ApplyPushes(talvo::HLBookmarkManager& manager) {
  // The bookmark version decides for all three kinds: without it, or without a corvelData
  // function, the ad and app checks are skipped too and the result is still true.
  const auto versions = manager.GetLocations().corvelData ? manager.GetLocations().corvelData("push_bookmark_version")
                                                          : std::vector<std::string>();
  if (versions.empty()) {
    Say("pushes: the configuration server pushed nothing");
    return true;
  }
  auto apps = talvo::HLAppBookmarkManager::AppManager();
  manager.CheckPushBookmark();
  manager.CheckPushAdBookmark();
  // The portal entry's icon comes first; the pushed apps follow.
  if (!Wait([&] { return apps->Idle(); })) Say("pushes: the portal entry's icon did not come in time");
  // Starts only after the wait above, but a timeout there is merely reported. Only the next wait
  // can make this function fail.
  apps->CheckPushApps();
  // An ad push places its links from a task it posts once its icons came.
  if (!Wait([&] { return manager.PushesIdle() && apps->Idle(); })) {
    Say("pushes: the pushed icons and app records did not come in time");
    return false;
  }
  // Runs what is still queued after the idle test, so that links placed by a posted task are in
  // the tree before it is printed.
  platform::RunLoop::Main().RunUntilIdle();
  // A kind the server pushes no version of is not pushed at all.
  const auto version = [&](const char* key) {
    // corvelData needs no test here: versions would have been empty without it and the function
    // would have returned.
    const std::vector<std::string> values = manager.GetLocations().corvelData(key);
    return values.empty() ? std::string("none") : values.front();
  };
  Say("pushes: bookmarks version %s, ad bookmarks version %s, apps version %s checked against the push "
      "histories in %s (a version found there is not applied again)",
      versions.front().c_str(), version("push_ad_bookmark_version").c_str(),
      version("push_apps_version").c_str(), Caches().c_str());
  Say("apps: the tree saved in %s/%s:", Documents().c_str(), talvo::HLAppBookmarkManager::kAppsFileName);
  PrintTree(apps->RootFolder(), 0);
  return true;
}

}  // namespace

void RememberAppDirectories() {
  // Only a data root the user named is kept between runs; otherwise the
  // bookmark and icon go into the run's own throw-away home with the rest,
  // so a run leaves the user's data home as it found it.
  const char* named = getenv("TALVO_HOME");
  // Unset and empty are treated alike: both paths stay empty and AppDocumentsDirectory resolves
  // them later.
  if (!named || !*named) return;
  Documents() = platform::StandardDirectoryPath(platform::StandardDirectory::kDocuments);
  Caches() = platform::StandardDirectoryPath(platform::StandardDirectory::kCaches);
  // The settings (--set of the settings' keys) are kept there too, so the
  // next run starts with them.
  const std::string preferences = platform::Preferences::StandardPath();
  // The path is worked out now and captured by value, so a store made after the run has moved its
  // home still uses the user's file.
  platform::Singleton<platform::Preferences>::SetFactory(
      [preferences] { return new platform::Preferences(preferences); });
}

const std::string& DemoFavicon() {
  static const std::string icon = MakeFavicon();
  return icon;
}

// The first call fixes both paths for the rest of the run. Calling it before the run has moved to
// its own directory would therefore pin the earlier location.
const std::string& AppDocumentsDirectory() {
  if (Documents().empty()) {
    Documents() = platform::StandardDirectoryPath(platform::StandardDirectory::kDocuments);
    Caches() = platform::StandardDirectoryPath(platform::StandardDirectory::kCaches);
  }
  return Documents();
}

namespace {

// Gives an empty string when the bitmap context or its image cannot be made; PortalFiles then
// lists that path with an empty body.
std::string SquarePng(int width, int height, const platform::Color& color) {
  platform::RefPtr<platform::GraphicsContext> context = platform::GraphicsContext::CreateBitmap(width, height);
  if (!context) return std::string();
  context->SetFillColor(color);
  context->FillRect(platform::Rect(0, 0, width, height));
  platform::RefPtr<platform::Image> image = context->CreateImage();
  return image ? image->EncodePng() : std::string();
}

}  // namespace

// Each line is a key followed by tab-separated fields, ended by a newline. A version already in a
// kept data root's push history is not applied again, so changed entries need a new version number
// to show up there. The ad's icon path must match one in PortalFiles.
std::string PushedSettings(const std::string& portal) {
  return "push_bookmark_version\t2\n"
         "push_bookmark\ttitle=Debian News\turl=https://www.debian.org/News/\n"
         "push_bookmark\ttitle=Caf&#233; &amp; Tea\turl=https://tea.talvo.test/\n"
         "push_ad_bookmark_version\t1\n"
         "push_ad_bookmark\ttitle=Talvo Deals\turl=https://deals.talvo.test/\ticon=https://" +
         portal +
         "/ads/deals.png\n"
         "push_apps_version\t1\n"
         "push_apps\tid=demo.notes\n";
}

std::vector<std::pair<std::string, std::string>> PortalFiles(const std::string& portal) {
  const std::string portalIcon = SquarePng(200, 200, platform::Color(0.16, 0.45, 0.86, 1));
  const std::string appIcon = SquarePng(120, 120, platform::Color(0.95, 0.62, 0.1, 1));
  std::vector<std::pair<std::string, std::string>> files;
  for (const char* name : {"portal-100x100.png", "portal-200x200.png", "portal-210x100.png", "portal-420x200.png"}) {
    // One 200 x 200 picture is served under all four names, so the sizes in the names do not tell
    // the size of the image.
    files.emplace_back(std::string("/APN/image/app_icon_cache/") + name, portalIcon);
  }
  files.emplace_back("/ads/deals.png", SquarePng(200, 200, platform::Color(0.85, 0.2, 0.3, 1)));
  files.emplace_back("/apps/notes.png", appIcon);
  const std::string icon = "https://" + portal + "/apps/notes.png";
  // All four icon fields point to the same file, so whichever size is chosen leads to the one path
  // added above.
  files.emplace_back("/tconnect/product_info.php",
                     "{\"name\": \"Notes\", \"url\": \"https://notes.talvo.test/\", \"icon_100x100\": \"" + icon +
                         "\", \"icon_200x200\": \"" + icon + "\", \"icon_210x100\": \"" + icon +
                         "\", \"icon_420x200\": \"" + icon + "\"}");
  return files;
}

bool RunBookmarkDemo(int pagePort, const std::atomic<int>& iconRequests) {
  // Called for its effect: it fills both paths, which the lines below read directly.
  AppDocumentsDirectory();
  platform::MakeDirectories(Documents());
  platform::MakeDirectories(Caches());
  // The configuration server's pushes (corvelData) and the portal's trust
  // file come from the defaults.
  talvo::HLBookmarkManager::Locations locations = talvo::HLBookmarkManager::DefaultLocations();
  locations.documents = Documents();
  locations.caches = Caches();
  locations.defaults = platform::ExecutableDirectory() + "/halden.bundle";
  // The app's shared stores are the ones over those directories.
  platform::Environment::Current().SetFactory(typeid(talvo::HLBookmarkManager), [locations] {
    return std::static_pointer_cast<void>(talvo::HLBookmarkManager::Create(locations));
  });
  platform::Environment::Current().SetFactory(typeid(talvo::HLFaviconCacheManager), [] {
    return std::static_pointer_cast<void>(talvo::HLFaviconCacheManager::Create(Caches() + "/favicon_cache"));
  });
  platform::Environment::Current().SetFactory(typeid(talvo::HLAppBookmarkManager), [locations] {
    return std::static_pointer_cast<void>(
        talvo::HLAppBookmarkManager::Create(locations, talvo::HLAppBookmarkManager::DefaultPortal()));
  });
  auto manager = talvo::HLBookmarkManager::DefaultManager();
  auto root = manager->RootFolder();
  std::shared_ptr<HLBookmarkLink> earlier;
  // Looks only at the top level, where the bookmark is added below. Folders fail the cast and are
  // skipped; with several matches the last one counts.
  for (const auto& child : root->Children()) {
    auto link = std::dynamic_pointer_cast<HLBookmarkLink>(child);
    if (link && link->Title() == kPageTitle) earlier = link;
  }
  // The saved address wins over the current port. If an earlier run bookmarked port 5000 and this
  // one serves on 5001, the lookup still uses 5000, the address the icon was cached under.
  const std::string url = earlier ? earlier->Url() : "http://127.0.0.1:" + std::to_string(pagePort) + "/page.html";

  auto cache = talvo::HLFaviconCacheManager::DefaultManager();
  if (!Wait([&] { return cache->IsCacheLoaded(); })) {
    Say("favicon: the cache did not finish reading %s", cache->CachePath().c_str());
    return false;
  }
  // A miss starts a fetch and returns no picture, so the cache is asked again once no fetch is
  // running. The wait's result is not needed: after a timeout the icon simply stays empty, which
  // the final return reports.
  platform::ui::Picture icon = cache->FaviconForUrl(url);
  if (!icon) {
    Wait([&] { return cache->RunningFetches() == 0; });
    icon = cache->FaviconForUrl(url);
  }
  Say("favicon: %s for %s after %d request(s) of /favicon.ico (cache %s)",
      icon ? (std::to_string(icon.Image()->Width()) + "x" + std::to_string(icon.Image()->Height()) + " px icon").c_str()
           : "no icon",
      url.c_str(), iconRequests.load(), cache->CachePath().c_str());

  if (earlier) {
    Say("bookmarks: \"%s\" was bookmarked by an earlier run", kPageTitle);
  } else {
    // Added only when no earlier bookmark was found, so repeated runs over one data root keep a
    // single entry.
    auto link = HLBookmarkLink::Create();
    link->SetTitle(kPageTitle);
    link->SetUrl(url);
    root->AddEntry(link);
    manager->Save();
    Say("bookmarks: added \"%s\" and saved %s", kPageTitle,
        (manager->GetLocations().documents + "/" + talvo::HLBookmarkManager::kFileName).c_str());
  }
  if (!ApplyPushes(*manager)) return false;
  Say("bookmarks: the tree \"%s\":", root->Title().c_str());
  PrintTree(root, 0);

  // The visit, recorded as the tab manager will record it.
  platform::Environment::Current().SetFactory(typeid(talvo::HLBrowsingHistoryManager), [] {
    return std::static_pointer_cast<void>(talvo::HLBrowsingHistoryManager::Create(
        {Documents() + "/history", Caches() + "/" + talvo::HLData::kFileName}));
  });
  auto history = talvo::HLBrowsingHistoryManager::DefaultManager();
  if (!Wait([&] { return history->IsReady(); })) {
    Say("history: %s/history did not finish loading", Documents().c_str());
    return false;
  }
  // Uses the bookmark's address, so a later run on another port records its visit under the same
  // URL.
  history->UpdateUrl(url, kPageTitle);
  history->DrainFileQueue();
  // Read once so that both ends of the day come from the same moment, even when the run passes
  // midnight.
  platform::Date now = talvo::HLTimeUtils::Now();
  auto today = history->GetItemsFromDate(talvo::HLTimeUtils::StartOfDate(now), talvo::HLTimeUtils::EndOfDate(now));
  Say("history: today, %zu page(s) in %s/history:", today.size(), Documents().c_str());
  for (const auto& item : today) Say("  %s  %s (%d visit(s))", item.Url().c_str(), item.Title().c_str(), item.count);
  auto top = history->MostVisitedItems(7, 8, 1);
  Say("history: most visited in the last 7 days:");
  for (const auto& item : top) Say("  %d  %s", item.count, item.Url().c_str());
  Say("history: %zu earlier day(s) on record", history->PastDays().size());
  // A missing icon fails the run only here, after the bookmark, pushes and history have been
  // handled; the other failures return at once.
  return static_cast<bool>(icon);
}

}  // namespace talvo_demo
