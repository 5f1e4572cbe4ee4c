/*
 * Drives the bookmark link and folder edit forms through taps and text input, then compares the
 * forms, the alerts and the bookmark tree with what each step should leave. SetUp installs a
 * manager factory, builds the tree and makes it the default manager's root before any form exists.
 * A test then creates a form, presents it with Show, edits its fields and taps Save or Cancel. The
 * tree, the host controller and the client type are shared fixture state, so a loop inside one
 * test sees what its earlier rounds saved. The driver has to settle after each tap before results
 * are read.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/foundation/Environment.h"
#include "platform/ui/AlertDialog.h"
#include "platform/ui/NavigationStack.h"
#include "testing/SourcePath.h"
#include "tests/platform/ui/DeviceUiTest.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/Bookmark/HLBookmarkFolderEditViewController.h"
#include "ui/Bookmark/HLBookmarkLinkEditViewController.h"
#include "ui/Bookmark/HLBookmarkManager.h"
#include "ui/Favicon/HLFaviconCacheManager.h"

namespace talvo {
namespace {

using platform::ui::AlertDialog;
using platform::ui::IndexPath;
using platform::ui::NavigationStack;
using platform::ui::ViewController;

// Lists direct children only, in stored order, so a comparison checks the position of entries as
// well as their presence.
std::vector<std::string> Titles(const HLBookmarkFolder& folder) {
  std::vector<std::string> titles;
  for (const auto& child : folder.Children()) titles.push_back(child->Title());
  return titles;
}

std::vector<std::string> Titles(const std::vector<std::shared_ptr<HLBookmarkFolder>>& folders) {
  std::vector<std::string> titles;
  for (const auto& folder : folders) titles.push_back(folder->Title());
  return titles;
}

// The forms over a small tree (root: link "Old" placed by the server,
// folders "Work" > "Deep", a synced and a system folder), presented
// modally from the main window, driven through the driver.
class HLBookmarkFormsTest : public platform::ui::DeviceUiTest {
 protected:
  // The factory must be in place before DefaultManager is first asked for, because that call is
  // what needs the manager with the test's own locations. The root is installed before the host
  // controller, so forms opened later work on a finished tree.
  void SetUp() override {
    DeviceUiTest::SetUp();
    platform::Environment::Current().SetFactory(typeid(HLBookmarkManager), [this] {
      HLBookmarkManager::Locations locations;
      locations.documents = env.DataRoot() + "/docs";
      locations.defaults = testing_support::SourcePath("/resources/halden.bundle");
      // Reads the fixture field when called, not when the manager is made, so a test can change
      // the client type after SetUp has run.
      locations.clientType = [this] { return clientType; };
      return std::static_pointer_cast<void>(HLBookmarkManager::Create(locations));
    });
    // The manager keeps its bookmark file in this directory, so it has to exist before the first
    // save.
    std::filesystem::create_directories(env.DataRoot() + "/docs");
    root = HLBookmarkFolder::Create();
    root->SetTitle("Bookmarks");
    old = HLBookmarkLink::Create();
    old->SetTitle("Old");
    old->SetUrl("http://old.example/");
    old->SetFromServer(true);
    root->AddEntry(old);
    work = HLBookmarkFolder::Create();
    work->SetTitle("Work");
    root->AddEntry(work);
    auto deep = HLBookmarkFolder::Create();
    deep->SetTitle("Deep");
    work->AddEntry(deep);
    auto inWork = HLBookmarkLink::Create();
    inWork->SetTitle("In work");
    work->AddEntry(inWork);
    auto synced = HLBookmarkFolder::Create();
    synced->SetTitle("Synced");
    synced->SetSync(true);
    root->AddEntry(synced);
    auto history = HLBookmarkFolder::Create();
    history->SetTitle("History");
    history->SetSystem(true);
    root->AddEntry(history);
    HLBookmarkManager::DefaultManager()->SetRootFolder(root);
    host = ViewController::Create();
    window->SetRootController(host);
    driver.Settle();
  }
  // Order matters: a form still on screen is dismissed and settled while the host is alive, then
  // the fixture drops its references, and the icon cache has to be settled before the base class
  // tears the environment down.
  void TearDown() override {
    if (host && host->Presented()) {
      host->Dismiss(false);
      driver.Settle();
    }
    host.reset();
    root.reset();
    old.reset();
    work.reset();
    ASSERT_TRUE(testing_ui::SharedIconCacheSettled());
    DeviceUiTest::TearDown();
  }

  // Wraps the form in a navigation stack, which is what later lets OpenPicker find the pushed
  // picker through the form's parent controller. The host must have nothing presented, so each
  // round of a loop has to close its form first.
  void Show(const std::shared_ptr<HLBookmarkEditViewController>& form) {
    ASSERT_TRUE(host->Present(NavigationStack::Create(form), false));
    driver.Settle();
  }
  // The message of the alert on screen (pressed away), empty without one.
  std::string TakeAlert() {
    // Pressing the button removes the alert, so a second call reports only a new one. An empty
    // result doubles as the check that a save was accepted.
    auto alert = AlertDialog::Topmost();
    if (!alert) return {};
    std::string message = alert->Message();
    EXPECT_EQ(alert->Title(), "Error");
    alert->PressButton(0);
    driver.Settle();
    return message;
  }
  // Opens the folder picker from the form's parent row.
  std::shared_ptr<HLBookmarkFolderSelectViewController> OpenPicker(HLBookmarkEditViewController& form) {
    // Section 1, row 1 is the parent row. If validation stops the picker from opening, the top of
    // the stack is still the form, the cast fails and the caller gets null, which is why callers
    // assert the result.
    EXPECT_TRUE(driver.TapRow(*form.List(), IndexPath{1, 1}));
    driver.Settle();
    auto stack = std::dynamic_pointer_cast<NavigationStack>(form.ParentController());
    return std::dynamic_pointer_cast<HLBookmarkFolderSelectViewController>(stack ? stack->Top() : nullptr);
  }
  // The picker shows its folders in one section, so the index in FolderList is also the row to
  // tap. The first folder with the title wins, and an unknown title fails the test instead of
  // tapping nothing unnoticed.
  void Choose(HLBookmarkFolderSelectViewController& picker, const std::string& title) {
    const auto& folders = picker.FolderList();
    for (size_t i = 0; i < folders.size(); ++i) {
      if (folders[i]->Title() == title) {
        EXPECT_TRUE(driver.TapRow(*picker.List(), IndexPath{0, static_cast<int>(i)}));
        driver.Settle();
        return;
      }
    }
    ADD_FAILURE() << "no folder " << title;
  }

  // Seen by the manager through the callback set in SetUp; 0 unless a test changes it.
  int clientType = 0;
  std::shared_ptr<HLBookmarkFolder> root;
  std::shared_ptr<HLBookmarkLink> old;
  std::shared_ptr<HLBookmarkFolder> work;
  std::shared_ptr<ViewController> host;
};
TALVO_ON_BOTH_DEVICES(HLBookmarkFormsTest);

// Each accepted case appends to the same root, which grows from four entries to eight, so the
// count is taken anew in every round.
TEST_P(HLBookmarkFormsTest, NewLinkValidationAndUrls) {
  struct Case {
    const char* title;
    const char* url;
    const char* alert;
    const char* saved;
  };
  const Case cases[] = {
      {"", "example.com", "BookmarkTitleEmptyAlertMessage", nullptr},
      {"T", "", "BookmarkUrlFormatErrorAlertMessage", nullptr},
      {"T", "exa mple.com", "BookmarkUrlFormatErrorAlertMessage", nullptr},
      {"T", "example.com/a", "", "http://example.com/a"},
      {"T", "mailto:me@example.com", "", "mailto:me@example.com"},
      {"T", "localhost:8080/x", "", "localhost:8080/x"},
      {"T", "https://secure.example/", "", "https://secure.example/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.title) + " | " + c.url);
    const size_t before = root->EntryCount();
    auto form = HLBookmarkLinkEditViewController::CreateWithNewLinkInFolder(root);
    Show(form);
    EXPECT_EQ(form->Title(), "Add Bookmark");
    form->TitleField()->SetText(c.title);
    form->UrlField()->SetText(c.url);
    ASSERT_TRUE(driver.TapBarItem("Save"));
    driver.Settle();
    // Has to come before the Cancel tap below, since it also clears the alert from the screen.
    EXPECT_EQ(TakeAlert(), c.alert);
    if (c.saved) {
      EXPECT_FALSE(host->Presented());
      ASSERT_EQ(root->EntryCount(), before + 1);
      auto link = std::dynamic_pointer_cast<HLBookmarkLink>(root->Children().back());
      ASSERT_TRUE(link);
      EXPECT_EQ(link->Url(), c.saved);
      EXPECT_TRUE(std::filesystem::exists(env.DataRoot() + "/docs/userBookmarks.plist"));
    } else {
      // A refused save leaves the form open with the tree untouched. Cancelling it frees the host
      // for the next round's Show.
      EXPECT_TRUE(host->Presented());
      EXPECT_EQ(root->EntryCount(), before);
      ASSERT_TRUE(driver.TapBarItem("Cancel"));
      driver.Settle();
    }
  }
}

TEST_P(HLBookmarkFormsTest, FromServerMarkStaysUnlessTheUrlChanges) {
  struct Case {
    const char* url;
    bool fromServer;
  };
  // The order of the cases counts. The first saves the URL the link already has, so the mark
  // stays; the second really changes it, so the mark goes. Reversed, the old address would itself
  // be a change.
  for (const Case& c : {Case{"http://old.example/", true}, Case{"http://new.example/", false}}) {
    SCOPED_TRACE(c.url);
    old->SetFromServer(true);
    auto form = HLBookmarkLinkEditViewController::CreateWithExistingLink(old, root);
    Show(form);
    EXPECT_EQ(form->Title(), "Edit Bookmark");
    form->TitleField()->SetText("Renamed");
    form->UrlField()->SetText(c.url);
    ASSERT_TRUE(driver.TapBarItem("Save"));
    driver.Settle();
    EXPECT_EQ(old->Title(), "Renamed");
    EXPECT_EQ(old->Url(), c.url);
    EXPECT_EQ(old->FromServer(), c.fromServer);
    // Kept in place: the folder did not change.
    EXPECT_EQ(root->IndexOfEntry(old), 0u);
  }
}

TEST_P(HLBookmarkFormsTest, MovedLinkLandsLastAndCancelKeepsEverything) {
  // Cancel runs first because saving moves the link out of the root, and the cancel checks need it
  // at index 0 with its first title.
  for (bool save : {false, true}) {
    SCOPED_TRACE(save ? "save" : "cancel");
    auto form = HLBookmarkLinkEditViewController::CreateWithExistingLink(old, root);
    Show(form);
    form->TitleField()->SetText("Moved");
    auto picker = OpenPicker(*form);
    ASSERT_TRUE(picker);
    // Folders come depth first, starting with the root itself. The synced and the system folder
    // are not offered as targets, and links do not appear.
    EXPECT_EQ(Titles(picker->FolderList()), (std::vector<std::string>{"Bookmarks", "Work", "Deep"}));
    Choose(*picker, "Work");
    // The choice shows in the form at once, but the tree changes only on Save, as the cancel
    // branch below confirms.
    EXPECT_EQ(form->ParentFolder(), work);
    EXPECT_EQ(form->ParentTitleLabel()->Text(), "Work");
    ASSERT_TRUE(driver.TapBarItem(save ? "Save" : "Cancel"));
    driver.Settle();
    EXPECT_FALSE(host->Presented());
    if (save) {
      // The moved link goes behind the entries already in "Work". Its level becomes 2, being two
      // steps below the root.
      EXPECT_EQ(Titles(*work), (std::vector<std::string>{"Deep", "In work", "Moved"}));
      EXPECT_EQ(root->IndexOfEntry(old), HLBookmarkFolder::kNotFound);
      EXPECT_EQ(old->Level(), 2u);
    } else {
      EXPECT_EQ(old->Title(), "Old");
      EXPECT_EQ(old->Url(), "http://old.example/");
      EXPECT_TRUE(old->FromServer());
      EXPECT_EQ(root->IndexOfEntry(old), 0u);
      EXPECT_EQ(Titles(*work), (std::vector<std::string>{"Deep", "In work"}));
    }
  }
}

TEST_P(HLBookmarkFormsTest, PickerRefusesAnInvalidLinkFirst) {
  auto form = HLBookmarkLinkEditViewController::CreateWithExistingLink(old, root);
  Show(form);
  form->UrlField()->SetText("has space");
  // Taps the row directly because no picker is expected. The title is still valid, so the alert
  // can only come from the space in the URL.
  EXPECT_TRUE(driver.TapRow(*form->List(), IndexPath{1, 1}));
  driver.Settle();
  EXPECT_EQ(TakeAlert(), "BookmarkUrlFormatErrorAlertMessage");
  auto stack = std::dynamic_pointer_cast<NavigationStack>(form->ParentController());
  EXPECT_EQ(stack->Top(), form);
}

TEST_P(HLBookmarkFormsTest, FolderFormPickerAndNames) {
  // The picker of an existing folder leaves out its own sub-tree.
  auto edit = HLBookmarkFolderEditViewController::CreateWithExistingFolder(work, root);
  Show(edit);
  EXPECT_EQ(edit->Title(), "Edit Folder");
  auto picker = OpenPicker(*edit);
  ASSERT_TRUE(picker);
  // "Work" and "Deep" are gone because a folder must not be moved into itself or below itself,
  // which leaves the root as the one target. It carries the checkmark as the current parent.
  EXPECT_EQ(Titles(picker->FolderList()), (std::vector<std::string>{"Bookmarks"}));
  EXPECT_EQ(picker->List()->CellAt(IndexPath{0, 0})->GetAccessory(), platform::ui::ListCell::Accessory::kCheckmark);
  // Leaves the picker without choosing, so that the Save tap reaches the form.
  ASSERT_TRUE(driver.TapBack());
  driver.Settle();
  // Its own unchanged name passes.
  ASSERT_TRUE(driver.TapBarItem("Save"));
  driver.Settle();
  EXPECT_EQ(TakeAlert(), "");
  EXPECT_FALSE(host->Presented());

  struct Case {
    const char* name;
    const char* alert;
  };
  // Only folders count as duplicates: "Work" clashes with a sibling folder, whereas "Old" exists
  // just as a link.
  const Case cases[] = {
      {"", "BookmarkTitleEmptyAlertMessage"},
      {"Work", "BookmarkTitleDuplicatedAlertMessage"},
      {"Old", ""},  // a sibling link of that title does not matter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto form = HLBookmarkFolderEditViewController::CreateWithNewFolderInFolder(root);
    Show(form);
    EXPECT_EQ(form->Title(), "New Folder");
    form->NameField()->SetText(c.name);
    ASSERT_TRUE(driver.TapBarItem("Save"));
    driver.Settle();
    EXPECT_EQ(TakeAlert(), c.alert);
    // A non-empty alert text means the form is still open and needs cancelling; after an accepted
    // save it is already gone.
    if (*c.alert) {
      ASSERT_TRUE(driver.TapBarItem("Cancel"));
      driver.Settle();
    }
  }
  // Of the three names only the last was stored, so the root has five entries. The cast below
  // tells the new folder "Old" from the link of the same title.
  EXPECT_EQ(Titles(*root), (std::vector<std::string>{"Old", "Work", "Synced", "History", "Old"}));
  EXPECT_TRUE(std::dynamic_pointer_cast<HLBookmarkFolder>(root->Children().back()));
}

TEST_P(HLBookmarkFormsTest, ClientType103DisablesTheUrlField) {
  for (int type : {0, 103}) {
    SCOPED_TRACE(type);
    // Set before the form is created, so the form is built under the type being tested.
    clientType = type;
    auto form = HLBookmarkLinkEditViewController::CreateWithExistingLink(old, root);
    Show(form);
    EXPECT_EQ(form->UrlField()->Enabled(), type != 103);
    EXPECT_TRUE(form->TitleField()->Enabled());
    // The title differs per round, "Title 0" then "Title 103", so the check after Save cannot pass
    // on the previous round's value. It also shows that saving works with the URL field disabled.
    form->TitleField()->SetText("Title " + std::to_string(type));
    ASSERT_TRUE(driver.TapBarItem("Save"));
    driver.Settle();
    EXPECT_EQ(old->Title(), "Title " + std::to_string(type));
  }
}

}  // namespace
}  // namespace talvo
