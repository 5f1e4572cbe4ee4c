/*
 * Renders a fixed series of the app's screens off one window and writes each as a PNG into a
 * folder. The run goes from the bookmark form and folder picker through the lists, history and
 * add-ons to the settings pages, replacing the window's root controller between groups. It drives
 * the real controllers and managers on the main run loop, so each step lets the loop finish
 * pending work before the next. A failed screen is remembered in the exit code and does not stop
 * the ones after it.
 */
#include "tools/demo/AppScreens.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "platform/foundation/Device.h"
#include "platform/foundation/Localized.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/NavigationStack.h"
#include "platform/ui/Window.h"
#include "ui/Bookmark/HLBookmarkFolderSelectViewController.h"
#include "ui/Bookmark/HLBookmarkFolderViewController.h"
#include "ui/History/HLBrowsingHistoryManager.h"
#include "ui/History/HLHistoryBookmarkFolder.h"
#include "ui/Bookmark/HLBookmarkLinkEditViewController.h"
#include "ui/Bookmark/HLBookmarkManager.h"
#include "ui/Settings/HLSettings.h"
#include "ui/Settings/HLClearDataViewController.h"
#include "ui/Settings/HLDataSavingsLogger.h"
#include "ui/Settings/HLRemoteSettings.h"
#include "ui/Action/HLActionViewController.h"

namespace talvo_demo {

namespace {

// Used both as the new link's title and to find an existing bookmark whose URL is taken over.
constexpr const char* kPageTitle = "Talvo demo page";

bool WriteScreen(const std::string& path) {
  // Pending main loop work has to run first, or the picture could show a half-updated screen.
  platform::RunLoop::Main().RunUntilIdle();
  platform::RefPtr<platform::Image> image = platform::ui::Compositor::RenderScreen({});
  // Covers both a missing image and a failed write; the caller turns false into exit code 1.
  if (!image || !image->WritePng(path)) {
    printf("talvo: could not write %s\n", path.c_str());
    return false;
  }
  printf("talvo: wrote %s (%d x %d pixels)\n", path.c_str(), image->Width(), image->Height());
  return true;
}

}  // namespace

int RunAppScreens(const std::string& dir) {
  std::error_code error;
  // The error_code form does not throw. Its result is not examined, as a missing folder shows up
  // in the failing writes.
  std::filesystem::create_directories(dir, error);
  int code = 0;
  {
    auto root = talvo::HLBookmarkManager::DefaultManager()->RootFolder();
    std::string title = kPageTitle;
    std::string url = "http://127.0.0.1/page.html";
    for (const auto& child : root->Children()) {
      // The cast gives null for children that are no links, such as folders. If several links
      // carry the title, the last one's URL wins; with none, the default above stays.
      auto link = std::dynamic_pointer_cast<talvo::HLBookmarkLink>(child);
      if (link && link->Title() == kPageTitle) url = link->Url();
    }
    auto window = platform::ui::Window::Create();
    window->MakeMain();
    auto host = platform::ui::ViewController::Create();
    window->SetRootController(host);
    auto form = talvo::HLBookmarkLinkEditViewController::CreateWithNewLinkInFolder(root);
    // The link is filled in before the form is presented, so the first picture already shows both
    // values.
    form->Link()->SetTitle(title);
    form->Link()->SetUrl(url);
    auto stack = platform::ui::NavigationStack::Create(form);
    host->Present(stack, false);
    // Only the printed line depends on this.
    const bool pad = platform::CurrentDeviceProfile().idiom == platform::DeviceIdiom::kPad;
    printf("talvo: the app's screens on a %s, from the bookmarks of %s\n", pad ? "tablet" : "phone",
           talvo::HLBookmarkManager::DefaultManager()->GetLocations().documents.c_str());
    if (!WriteScreen(dir + "/add-bookmark.png")) code = 1;
    auto picker = talvo::HLBookmarkFolderSelectViewController::Create();
    // The picker starts from the form's own parent folder, and is pushed on the form's stack.
    picker->SetSelectedFolder(form->ParentFolder());
    stack->Push(picker, false);
    if (!WriteScreen(dir + "/folder-picker.png")) code = 1;
    // The presented stack has to be gone before the root controller is replaced below.
    host->Dismiss(false);
    platform::RunLoop::Main().RunUntilIdle();

    // The bookmark list of the root (with its three extra rows), then the
    // History folder.
    auto list = talvo::HLBookmarkFolderViewController::Create(root);
    auto listStack = platform::ui::NavigationStack::Create(list);
    window->SetRootController(listStack);
    if (!WriteScreen(dir + "/bookmark-list.png")) code = 1;
    auto history = talvo::HLBrowsingHistoryManager::DefaultManager();
    // At most 600 waits of 50 ms, about 30 seconds; a history that is still not ready then is
    // drawn as it stands.
    for (int i = 0; i < 600 && !history->IsReady(); ++i) {
      platform::RunLoop::Main().RunUntil([&] { return history->IsReady(); }, std::chrono::milliseconds(50));
    }
    auto historyList = talvo::HLBookmarkFolderViewController::Create(talvo::HLHistoryBookmarkFolder::HistoryFolder());
    listStack->Push(historyList, false);
    if (!WriteScreen(dir + "/history.png")) code = 1;

    // The add-on list, as the main menu shows it.
    auto actions = talvo::HLActionViewController::Create();
    actions->SetTitle(platform::Localized("Add-ons"));
    window->SetRootController(platform::ui::NavigationStack::Create(actions));
    if (!WriteScreen(dir + "/add-ons.png")) code = 1;
    // Detaching the root and draining the loop lets the old screen's leftover work end before the
    // settings are made.
    window->SetRootController(nullptr);
    platform::RunLoop::Main().RunUntilIdle();

    // The settings: the "View" page, the colour themes and the wallpapers
    // (once their thumbnails are made).
    talvo::HLSettings::SetDefaultSettingClassName("HLTalvoFreeSettings");
    auto settings = talvo::HLSettings::DefaultSetting();
    // The same limit of about 30 seconds applies to the thumbnails.
    for (int i = 0; i < 600 && !settings->ThumbnailsIdle(); ++i) {
      platform::RunLoop::Main().RunUntil([&] { return settings->ThumbnailsIdle(); }, std::chrono::milliseconds(50));
    }
    platform::RunLoop::Main().RunUntilIdle();
    // All three pages are made before the first is shown. The last two come from the action that
    // selecting their row returns.
    const std::pair<const char*, std::shared_ptr<platform::ui::ViewController>> pages[] = {
        {"settings-view.png", settings->ViewSettingMenuController()},
        {"settings-color-theme.png", settings->ColorThemeSetting()->DidSelectAction().page},
        {"settings-wallpaper.png", settings->WallpaperSetting()->DidSelectAction().page},
    };
    for (const auto& [file, page] : pages) {
      auto settingsStack = platform::ui::NavigationStack::Create(page);
      window->SetRootController(settingsStack);
      if (!WriteScreen(dir + "/" + file)) code = 1;
      // Each page is detached before the next one gets the window.
      window->SetRootController(nullptr);
      platform::RunLoop::Main().RunUntilIdle();
    }
    // The edition's main settings page (its data-savings row draws this
    // month's saving from the run's data-usage log), the data-savings page
    // and the clear-data page as its button opens it.
    if (auto edition = std::dynamic_pointer_cast<talvo::HLRemoteSettings>(settings)) {
      auto logger = talvo::HLDataSavingsLogger::SharedInstance();
      printf("talvo: this month's data usage from the log: %s of %s\n",
             talvo::BytesString(logger->DownloadBytesThisMonth()).c_str(),
             talvo::BytesString(logger->OriginalBytesThisMonth()).c_str());
      auto main = talvo::HLSettingMenuController::Create(edition->SettingGroups());
      main->SetTitle(platform::Localized("Settings"));
      auto mainStack = platform::ui::NavigationStack::Create(main);
      window->SetRootController(mainStack);
      if (!WriteScreen(dir + "/settings-main.png")) code = 1;
      // Pushed over the main page and popped after its picture, so the clear-data page opens from
      // the main page again.
      mainStack->Push(edition->DataSavingsSetting()->DidSelectAction().page, false);
      if (!WriteScreen(dir + "/settings-data-savings.png")) code = 1;
      mainStack->Pop(false);
      platform::RunLoop::Main().RunUntilIdle();
      // Takes the route of the button itself, with the clear-data setting as its argument.
      edition->OnButtonSettingConfirmAction(*edition->ClearBrowserData());
      // The condition is never true, so each call uses up its 10 ms: about 0.6 seconds in all, for
      // a timed transition to end before the picture.
      for (int i = 0; i < 60; ++i) platform::RunLoop::Main().RunUntil([] { return false; }, std::chrono::milliseconds(10));
      if (!WriteScreen(dir + "/settings-clear-data.png")) code = 1;
      // Leaves the page through its cancel path, if one is shown at all.
      if (auto page = edition->ShownClearDataPage()) page->OnCancel();
      // The closing gets the same 0.6 seconds before the window loses its root.
      for (int i = 0; i < 60; ++i) platform::RunLoop::Main().RunUntil([] { return false; }, std::chrono::milliseconds(10));
      window->SetRootController(nullptr);
      platform::RunLoop::Main().RunUntilIdle();
    }
  }
  // The window and controllers were released with the block above; this runs what they left on the
  // loop.
  platform::RunLoop::Main().RunUntilIdle();
  // 0 if every attempted screen was written, 1 if at least one failed.
  return code;
}

}  // namespace talvo_demo
