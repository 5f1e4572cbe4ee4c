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
#include "ui/Action/HLActionViewController.h"

namespace talvo_demo {

namespace {

constexpr const char* kPageTitle = "Talvo demo page";

bool WriteScreen(const std::string& path) {
  platform::RunLoop::Main().RunUntilIdle();
  platform::RefPtr<platform::Image> image = platform::ui::Compositor::RenderScreen({});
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
  std::filesystem::create_directories(dir, error);
  int code = 0;
  {
    auto root = talvo::HLBookmarkManager::DefaultManager()->RootFolder();
    std::string title = kPageTitle;
    std::string url = "http://127.0.0.1/page.html";
    for (const auto& child : root->Children()) {
      auto link = std::dynamic_pointer_cast<talvo::HLBookmarkLink>(child);
      if (link && link->Title() == kPageTitle) url = link->Url();
    }
    auto window = platform::ui::Window::Create();
    window->MakeMain();
    auto host = platform::ui::ViewController::Create();
    window->SetRootController(host);
    auto form = talvo::HLBookmarkLinkEditViewController::CreateWithNewLinkInFolder(root);
    form->Link()->SetTitle(title);
    form->Link()->SetUrl(url);
    auto stack = platform::ui::NavigationStack::Create(form);
    host->Present(stack, false);
    const bool pad = platform::CurrentDeviceProfile().idiom == platform::DeviceIdiom::kPad;
    printf("talvo: the app's screens on a %s, from the bookmarks of %s\n", pad ? "tablet" : "phone",
           talvo::HLBookmarkManager::DefaultManager()->GetLocations().documents.c_str());
    if (!WriteScreen(dir + "/add-bookmark.png")) code = 1;
    auto picker = talvo::HLBookmarkFolderSelectViewController::Create();
    picker->SetSelectedFolder(form->ParentFolder());
    stack->Push(picker, false);
    if (!WriteScreen(dir + "/folder-picker.png")) code = 1;
    host->Dismiss(false);
    platform::RunLoop::Main().RunUntilIdle();

    // The bookmark list of the root (with its three extra rows), then the
    // History folder.
    auto list = talvo::HLBookmarkFolderViewController::Create(root);
    auto listStack = platform::ui::NavigationStack::Create(list);
    window->SetRootController(listStack);
    if (!WriteScreen(dir + "/bookmark-list.png")) code = 1;
    auto history = talvo::HLBrowsingHistoryManager::DefaultManager();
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
    window->SetRootController(nullptr);
    platform::RunLoop::Main().RunUntilIdle();

    // The settings: the "View" page, the colour themes and the wallpapers
    // (once their thumbnails are made).
    talvo::HLSettings::SetDefaultSettingClassName("HLSettings");
    auto settings = talvo::HLSettings::DefaultSetting();
    for (int i = 0; i < 600 && !settings->ThumbnailsIdle(); ++i) {
      platform::RunLoop::Main().RunUntil([&] { return settings->ThumbnailsIdle(); }, std::chrono::milliseconds(50));
    }
    platform::RunLoop::Main().RunUntilIdle();
    const std::pair<const char*, std::shared_ptr<platform::ui::ViewController>> pages[] = {
        {"settings-view.png", settings->ViewSettingMenuController()},
        {"settings-color-theme.png", settings->ColorThemeSetting()->DidSelectAction().page},
        {"settings-wallpaper.png", settings->WallpaperSetting()->DidSelectAction().page},
    };
    for (const auto& [file, page] : pages) {
      auto settingsStack = platform::ui::NavigationStack::Create(page);
      window->SetRootController(settingsStack);
      if (!WriteScreen(dir + "/" + file)) code = 1;
      window->SetRootController(nullptr);
      platform::RunLoop::Main().RunUntilIdle();
    }
  }
  platform::RunLoop::Main().RunUntilIdle();
  return code;
}

}  // namespace talvo_demo
