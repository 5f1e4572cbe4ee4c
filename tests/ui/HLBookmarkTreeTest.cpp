/*
 * Checks the bookmark tree by itself: how folders order their children, announce changes, write
 * themselves to a property list and come back from it. Tests build small trees through helpers,
 * change them, and compare either the child titles or the notices recorded by the fixture, turned
 * into short text lines. The round-trip test also lets Python read the file, so the format is
 * judged by a second reader. Icon tests go through the shared site-icon cache, whose results can
 * reach a link after it was first asked for its icon.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/Log.h"
#include "testing/peers/PythonOracle.h"
#include "testing/ui/TestEnvironment.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/Bookmark/HLBookmarkFolder.h"
#include "ui/Bookmark/HLBookmarkLink.h"
#include "ui/Favicon/HLFaviconCacheManager.h"
#include "ui/Utility/HLImageUtils.h"

namespace talvo {
namespace {

using testing_ui::NoticeLog;
using testing_ui::WaitFor;

std::shared_ptr<HLBookmarkLink> Link(const std::string& title, const std::string& url = "") {
  auto link = HLBookmarkLink::Create();
  link->SetTitle(title);
  link->SetUrl(url);
  return link;
}

std::shared_ptr<HLAdBookmarkLink> Ad(const std::string& title) {
  auto link = HLAdBookmarkLink::Create();
  link->SetTitle(title);
  return link;
}

std::vector<std::string> Titles(const HLBookmarkFolder& folder) {
  std::vector<std::string> titles;
  for (const auto& child : folder.Children()) titles.push_back(child->Title());
  return titles;
}

// One line per notice: name, sender's title, index when given.
std::vector<std::string> Lines(const NoticeLog& log) {
  std::vector<std::string> lines;
  for (const auto& notice : log.Notices()) {
    // The title is read when Lines runs, not when the notice was posted. An entry renamed after it
    // was added therefore shows its newer title in the earlier "Add" line, and several
    // expectations below depend on that.
    auto entry = std::dynamic_pointer_cast<HLBookmarkEntry>(notice.sender);
    std::string line = notice.name.substr(strlen("HLBookmarkEntry")) + " " + (entry ? entry->Title() : "?");
    if (notice.info.Contains("index")) line += " " + std::to_string(notice.info.Get("index").AsInt());
    lines.push_back(line);
  }
  return lines;
}

class HLBookmarkTreeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Links ask the shared site-icon cache; its reads and fetches end first.
    ASSERT_TRUE(testing_ui::SharedIconCacheSettled());
  }
  testing_support::ui::TestEnvironment env;
  // Recording starts with the fixture, so notices from building a tree are caught too; tests call
  // Clear() before the change they want to examine.
  NoticeLog notices{{HLBookmarkEntry::kAdd, HLBookmarkEntry::kRemove, HLBookmarkEntry::kUpdate}};
};

// Every kind written, read by python3's plistlib with the keys and types
// the file format names, and read back to the same dictionaries.
TEST_F(HLBookmarkTreeTest, EveryKindRoundTripsThroughTheFile) {
  platform::ui::Picture icon = HLImageUtils::PictureFromBytes(testing_ui::PatternPng());
  ASSERT_TRUE(icon);
  auto root = HLBookmarkFolder::Create();
  root->SetTitle("Root");
  auto link = Link("Plain", "http://plain.example/");
  link->SetFromServer(true);
  link->SetReadOnly(true);
  root->AddEntry(link);
  auto app = HLAppBookmarkLink::Create();
  app->SetTitle("App");
  app->SetUrl("http://app.example/");
  app->SetProductId("product-7");
  app->SetIsNew(true);
  app->SetAppIcon(icon);
  app->SetAppIconColor("#336699FF");
  root->AddEntry(app);
  auto ad = Ad("Ad");
  ad->SetUrl("http://ad.example/");
  ad->SetAdIconUrl("http://ad.example/icon.png");
  ad->SetAdIcon(icon);
  ad->SetReadOnly(true);
  ad->SetFromServer(true);
  // Added third but expected last in the file: entries added later go in front of an ad link.
  root->AddEntry(ad);
  auto synced = HLBookmarkFolder::Create();
  synced->SetTitle("Synced");
  synced->SetSync(true);
  auto syncedLink = Link("In sync", "http://sync.example/");
  syncedLink->SetSync(true);
  synced->AddEntry(syncedLink);
  root->AddEntry(synced);
  auto history = Link("History", "http://history.example/");
  // A system entry is left out of the file, so the root's six children become five when read back.
  history->SetSystem(true);
  root->AddEntry(history);
  auto button = HLBookmarkButton::Create();
  button->SetTitle("Button");
  root->InsertEntry(button, 0);

  const std::string path = env.DataRoot() + "/tree.plist";
  ASSERT_TRUE(root->WriteToFile(path));
  // Prints each dictionary's keys in file order with their Python types, indented by depth. The
  // expected text therefore fixes the order of the keys as well as their presence and type.
  const std::string script = R"(
import plistlib, sys
def walk(d, depth):
    print('  ' * depth + ' '.join('%s:%s' % (k, type(v).__name__) for k, v in d.items()))
    for c in d.get('child', []):
        walk(c, depth + 1)
with open(sys.stdin.read().strip(), 'rb') as f:
    walk(plistlib.load(f), 0)
)";
  std::string output;
  ASSERT_TRUE(testing_support::RunPython(script, path, output));
  EXPECT_EQ(output,
            "label:str readOnly:bool child:list sync:bool\n"
            "  label:str readOnly:bool\n"
            "  label:str readOnly:bool url:str fromServer:bool sync:bool\n"
            "  label:str readOnly:bool url:str fromServer:bool sync:bool productId:str isNew:bool "
            "appIcon:bytes appIconColor:str\n"
            "  label:str readOnly:bool child:list sync:bool\n"
            "    label:str readOnly:bool url:str fromServer:bool sync:bool\n"
            "  label:str readOnly:bool url:str fromServer:bool sync:bool isAdBookmark:bool "
            "adIconUrl:str adIcon:bytes\n");

  // The button comes back as a plain link (it has no kind of its own in the
  // file); every other entry as it was written.
  auto read = HLBookmarkFolder::FolderWithContentsOfFile(path);
  ASSERT_EQ(read->EntryCount(), 5u);
  EXPECT_TRUE(std::dynamic_pointer_cast<HLBookmarkLink>(read->EntryAtIndex(0)));
  const platform::Dictionary rootDict = root->DictionaryRepresentation();
  const platform::Dictionary readDict = read->DictionaryRepresentation();
  const platform::Array& written = *rootDict.Get("child").ArrayPtr();
  const platform::Array& back = *readDict.Get("child").ArrayPtr();
  ASSERT_EQ(back.Size(), written.Size());
  // The loop starts at 1 because entry 0 is the button, which changes kind on the way. The sizes
  // agree since the system entry is missing from the original's dictionary too.
  for (size_t i = 1; i < written.Size(); ++i) EXPECT_EQ(back[i], written[i]) << back[i].Describe();
  auto readApp = std::dynamic_pointer_cast<HLAppBookmarkLink>(read->EntryAtIndex(2));
  ASSERT_TRUE(readApp);
  EXPECT_EQ(readApp->AppIcon().Image()->Width(), 48);
  auto readSynced = std::dynamic_pointer_cast<HLBookmarkFolder>(read->EntryAtIndex(3));
  ASSERT_TRUE(readSynced);
  EXPECT_TRUE(readSynced->IsSyncRoot());
  EXPECT_TRUE(HLBookmarkEntry::SameImage(readSynced->Icon(), HLBookmarkEntry::SyncFolderIcon()));
  // Levels count from the root at 0: the synced folder is 1 and its link 2.
  EXPECT_EQ(readSynced->EntryAtIndex(0)->Level(), 2u);
  auto readAd = std::dynamic_pointer_cast<HLAdBookmarkLink>(read->EntryAtIndex(4));
  ASSERT_TRUE(readAd);
  EXPECT_TRUE(readAd->AdIcon());
  EXPECT_TRUE(read->IsDirty());
  // The count includes the folder it is called on, so root and "Synced" make 2.
  EXPECT_EQ(read->FolderCount(), 2u);
}

// The icon bytes an app or ad link writes: bytes read as PNG are written
// back as they were; a picture set, or read in another format, is encoded
// as PNG once and the same bytes written at every save; a new picture
// writes its own.
TEST_F(HLBookmarkTreeTest, LinkIconsKeepTheirPngBytesFromSaveToSave) {
  // Both samples hold binary data in a std::string, where the length and not a zero byte marks the
  // end; the GIF below passes its length of 43 for that reason. Its literal is broken before the D
  // because D is a hex digit and would be taken into the preceding \x02 escape.
  const std::string png = testing_ui::PatternPng();
  // A 1 x 1 GIF.
  const std::string gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
                        "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02" "D\x01\x00;",
                        43);
  auto bytesOf = [](const std::string& text) { return platform::Bytes(text.begin(), text.end()); };
  struct Row {
    const char* name;
    bool ad;
    std::string read;  // empty: the picture is set, not read
  };
  const Row rows[] = {{"app link, picture set", false, ""}, {"app link, PNG read", false, png},
                      {"app link, GIF read", false, gif},   {"ad link, picture set", true, ""},
                      {"ad link, PNG read", true, png},     {"ad link, GIF read", true, gif}};
  const char* key[] = {"appIcon", "adIcon"};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::shared_ptr<HLBookmarkLink> link;
    platform::Dictionary dict{{"label", "L"}, {"url", "http://l.example/"}};
    if (!row.read.empty()) dict.Set(key[row.ad], bytesOf(row.read));
    if (row.ad) {
      auto ad = HLAdBookmarkLink::LinkWithDictionary(dict);
      if (row.read.empty()) ad->SetAdIcon(HLImageUtils::PictureFromBytes(png));
      link = ad;
    } else {
      auto app = HLAppBookmarkLink::LinkWithDictionary(dict);
      if (row.read.empty()) app->SetAppIcon(HLImageUtils::PictureFromBytes(png));
      link = app;
    }
    // Builds the dictionary again at each call, as a save would. A missing icon gives empty bytes,
    // which the size check below turns into a failure.
    auto written = [&] {
      std::optional<platform::Bytes> bytes = link->DictionaryRepresentation().Get(key[row.ad]).Get<platform::Bytes>();
      return bytes ? *bytes : platform::Bytes();
    };
    const platform::Bytes first = written();
    ASSERT_GT(first.size(), 8u);
    EXPECT_EQ(std::string(first.begin(), first.begin() + 4), "\x89PNG");
    if (row.read == png) EXPECT_EQ(first, bytesOf(png));
    EXPECT_EQ(written(), first);
    const int width = row.read == gif ? 1 : 48;
    EXPECT_EQ(HLImageUtils::PictureFromBytes(std::string(first.begin(), first.end())).Image()->Width(), width);
    // A new picture: its own bytes.
    platform::ui::Picture other = HLImageUtils::PictureFromBytes(gif);
    ASSERT_TRUE(other);
    if (auto ad = std::dynamic_pointer_cast<HLAdBookmarkLink>(link)) ad->SetAdIcon(other);
    if (auto app = std::dynamic_pointer_cast<HLAppBookmarkLink>(link)) app->SetAppIcon(other);
    // In the rows that began with the 48-pixel picture the width drops to 1, which shows that
    // bytes kept from the earlier picture are not written for the new one.
    const platform::Bytes after = written();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(HLImageUtils::PictureFromBytes(std::string(after.begin(), after.end())).Image()->Width(), 1);
  }
}

TEST_F(HLBookmarkTreeTest, KindOfAChildComesFromItsKeys) {
  enum Kind { kFolder, kApp, kAd, kLink };
  struct Case {
    const char* name;
    platform::Dictionary dict;
    Kind kind;
  };
  // The first matching key wins, in the order child, productId, isAdBookmark. Presence counts and
  // not the value: isAdBookmark set to false still makes an ad link. Without any of the three the
  // child is a plain link, even when its dictionary is empty.
  const Case cases[] = {
      {"child and productId", {{"child", platform::Array{}}, {"productId", "p"}}, kFolder},
      {"productId and isAdBookmark", {{"productId", "p"}, {"isAdBookmark", true}}, kApp},
      {"isAdBookmark false", {{"isAdBookmark", false}, {"url", "http://x/"}}, kAd},
      {"url only", {{"url", "http://x/"}}, kLink},
      {"nothing", {}, kLink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Dictionary parent{{"label", "p"}, {"child", platform::Array{c.dict}}};
    auto folder = HLBookmarkFolder::FolderWithDictionary(parent, 0);
    ASSERT_EQ(folder->EntryCount(), 1u);
    auto child = folder->EntryAtIndex(0);
    // App and ad links are links as well, so the plain kind is what remains after the more
    // specific casts fail.
    Kind kind = std::dynamic_pointer_cast<HLBookmarkFolder>(child)     ? kFolder
                : std::dynamic_pointer_cast<HLAppBookmarkLink>(child) ? kApp
                : std::dynamic_pointer_cast<HLAdBookmarkLink>(child)  ? kAd
                                                                      : kLink;
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(child->Level(), 1u);
    EXPECT_EQ(child->Parent(), folder);
  }
  // An ad link is read-only and from the server whatever it says.
  auto ad = HLAdBookmarkLink::LinkWithDictionary({{"readOnly", false}, {"fromServer", false}, {"sync", true}});
  // Both false values are overridden, and the sync flag is dropped although the dictionary sets
  // it.
  EXPECT_TRUE(ad->ReadOnly());
  EXPECT_TRUE(ad->FromServer());
  EXPECT_FALSE(ad->Sync());
  // Missing files and non-dictionaries read as an empty folder.
  for (const char* bytes : {"", "not a plist", "<plist><array/></plist>"}) {
    const std::string path = env.DataRoot() + "/odd.plist";
    ASSERT_TRUE(platform::WriteFileAtomically(path, bytes));
    auto folder = HLBookmarkFolder::FolderWithContentsOfFile(path);
    // An empty file, plain text and a property list whose top level is an array all give a usable,
    // untitled folder, so callers get no null to handle in these cases.
    EXPECT_EQ(folder->EntryCount(), 0u);
    EXPECT_EQ(folder->Title(), "");
  }
  EXPECT_EQ(HLBookmarkFolder::FolderWithContentsOfFile(env.DataRoot() + "/missing.plist")->EntryCount(), 0u);
}

TEST_F(HLBookmarkTreeTest, AdLinksStayLast) {
  struct Case {
    const char* name;
    std::function<void(HLBookmarkFolder&)> change;
    std::vector<std::string> order;
  };
  // The folder starts as a, b, ad1, ad2, with the first ad at index 2. A plain link asked for at 4
  // or 99 is pulled back to 2, and an ad asked for at 0 is moved up to 2, in front of ad1. Index 0
  // stands for a plain link.
  const Case cases[] = {
      {"append", [](HLBookmarkFolder& f) { f.AddEntry(Link("new")); }, {"a", "b", "new", "ad1", "ad2"}},
      {"insert at the end", [](HLBookmarkFolder& f) { f.InsertEntry(Link("new"), 4); },
       {"a", "b", "new", "ad1", "ad2"}},
      {"insert past the end", [](HLBookmarkFolder& f) { f.InsertEntry(Link("new"), 99); },
       {"a", "b", "new", "ad1", "ad2"}},
      {"insert first", [](HLBookmarkFolder& f) { f.InsertEntry(Link("new"), 0); }, {"new", "a", "b", "ad1", "ad2"}},
      {"ad first", [](HLBookmarkFolder& f) { f.InsertEntry(Ad("ad3"), 0); }, {"a", "b", "ad3", "ad1", "ad2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto folder = HLBookmarkFolder::Create();
    folder->AddEntry(Ad("ad1"));
    folder->AddEntry(Link("a"));
    folder->AddEntry(Ad("ad2"));
    folder->AddEntry(Link("b"));
    c.change(*folder);
    EXPECT_EQ(Titles(*folder), c.order);
  }
}

TEST_F(HLBookmarkTreeTest, NoticesOfChanges) {
  auto folder = HLBookmarkFolder::Create();
  folder->SetTitle("F");
  for (const char* title : {"0", "1", "2", "3", "4"}) folder->AddEntry(Link(title));
  notices.Clear();
  auto third = folder->EntryAtIndex(2);
  folder->RemoveEntryAtIndex(2);
  // A single removal posts the folder's update first and then the removal, with the index the
  // entry had before it left.
  EXPECT_EQ(Lines(notices), (std::vector<std::string>{"Update F", "Remove 2 2"}));
  // A removed entry posts no more updates; adding it again is announced.
  notices.Clear();
  third->SetTitle("2b");
  EXPECT_TRUE(notices.Notices().empty());
  folder->AddEntry(third);
  third->SetTitle("2c");
  // The entry was still called "2b" when it was added; the line shows "2c" because titles are read
  // afterwards. The rename to "2c" itself brings no update line for the entry, even though it is
  // back in the folder.
  EXPECT_EQ(Lines(notices), (std::vector<std::string>{"Add 2c", "Update F"}));

  notices.Clear();
  folder->RemoveAllEntries();
  // The folder holds 0, 1, 3, 4, 2c at this point and is emptied from the end, so each index is
  // the entry's place at that moment. The folder's own update comes once, after all the removals.
  EXPECT_EQ(Lines(notices),
            (std::vector<std::string>{"Remove 2c 4", "Remove 4 3", "Remove 3 2", "Remove 1 1", "Remove 0 0", "Update F"}));

  // Bad removals change nothing.
  notices.Clear();
  std::vector<std::string> log;
  // The hook writes into the local log vector, so the previous hook has to be back in place before
  // that vector goes out of scope.
  auto previous = platform::SetLogHook([&log](std::string_view line) { log.emplace_back(line); });
  folder->RemoveEntry(Link("stranger"));
  folder->RemoveEntryAtIndex(0);
  platform::SetLogHook(previous);
  EXPECT_EQ(log, (std::vector<std::string>{"HLBookmarkFolder try to remove an non-child entry",
                                           "HLBookmarkFolder try to remove an invalid index"}));
  EXPECT_TRUE(notices.Notices().empty());
}

TEST_F(HLBookmarkTreeTest, UpdatesOfTitlesAndIcons) {
  auto folder = HLBookmarkFolder::Create();
  auto lone = Link("lone");
  lone->SetTitle("lone 2");
  lone->SetIcon({});
  EXPECT_TRUE(notices.Notices().empty());

  auto link = Link("x");
  folder->AddEntry(link);
  notices.Clear();
  link->SetTitle("same");
  link->SetTitle("same");
  EXPECT_EQ(notices.Count(HLBookmarkEntry::kUpdate), 1u);
  notices.Clear();
  platform::ui::Picture icon = HLImageUtils::PictureFromBytes(testing_ui::PatternPng());
  link->SetIcon(icon);
  link->SetIcon(icon);
  // Setting the same picture twice posts twice, unlike setting the same title, where the repeat is
  // silent.
  EXPECT_EQ(notices.Count(HLBookmarkEntry::kUpdate), 2u);

  // Entries of the synced folder are added and removed, never updated.
  auto synced = Link("s");
  synced->SetSync(true);
  notices.Clear();
  folder->AddEntry(synced);
  synced->SetTitle("s2");
  folder->RemoveEntry(synced);
  // Both "Update " lines come from the folder, whose title is empty; the rename to "s2" adds none.
  // The removal reports index 1 because link still sits at 0.
  EXPECT_EQ(Lines(notices), (std::vector<std::string>{"Add s2", "Update ", "Update ", "Remove s2 1"}));
}

// Changes made on a worker reach observers on the main thread, in order,
// each with the entry and index of its moment.
TEST_F(HLBookmarkTreeTest, WorkerChangesArriveOnTheMainQueueInOrder) {
  std::shared_ptr<HLBookmarkFolder> folder;
  std::thread worker([&] {
    folder = HLBookmarkFolder::Create();
    folder->SetTitle("W");
    for (const char* title : {"a", "b", "c"}) folder->AddEntry(Link(title));
    folder->RemoveEntryAtIndex(1);
    folder->EntryAtIndex(0)->SetTitle("a2");
    folder->RemoveEntryAtIndex(0);
  });
  worker.join();
  // The worker has finished, yet nothing has arrived: its notices wait for the main thread's loop,
  // which gets to run in the WaitFor below.
  EXPECT_TRUE(notices.Notices().empty());
  ASSERT_TRUE(WaitFor([&] { return notices.Notices().size() == 11; }));
  // Three adds give two notices apiece, which makes 6. Removing b gives 2 more, the rename of a
  // gives 1 and its removal gives 2, for 11 in all. The first line reads "Add a2" because the
  // title is looked up after the rename.
  EXPECT_EQ(Lines(notices), (std::vector<std::string>{"Add a2", "Update W", "Add b", "Update W", "Add c",
                                                      "Update W", "Update W", "Remove b 1", "Update a2",
                                                      "Update W", "Remove a2 0"}));
}

TEST_F(HLBookmarkTreeTest, SystemEntriesAreNotWritten) {
  auto folder = HLBookmarkFolder::Create();
  auto system = HLBookmarkFolder::Create();
  system->SetSystem(true);
  system->AddEntry(Link("inside"));
  folder->AddEntry(system);
  folder->AddEntry(Link("kept"));
  platform::Dictionary dict = folder->DictionaryRepresentation();
  // The system folder is dropped together with the link inside it, so "kept" is the one child
  // written.
  ASSERT_EQ(dict.Get("child").ArrayPtr()->Size(), 1u);
  auto read = HLBookmarkFolder::FolderWithDictionary(dict, 0);
  EXPECT_EQ(Titles(*read), (std::vector<std::string>{"kept"}));
}

TEST_F(HLBookmarkTreeTest, ShapeOfTheTree) {
  auto root = HLBookmarkFolder::Create();
  EXPECT_EQ(root->FolderCount(), 1u);
  auto a = HLBookmarkFolder::Create();
  auto b = HLBookmarkFolder::Create();
  root->AddEntry(a);
  a->AddEntry(b);
  auto link = Link("deep");
  b->AddEntry(link);
  EXPECT_EQ(root->FolderCount(), 3u);
  EXPECT_EQ(b->RootFolder(), root);
  EXPECT_EQ(link->Level(), 3u);
  EXPECT_TRUE(root->IsDirty());
  EXPECT_EQ(root->IndexOfEntry(a), 0u);
  // b sits inside a, not directly in root: the lookup covers a folder's own children and does not
  // descend.
  EXPECT_EQ(root->IndexOfEntry(b), HLBookmarkFolder::kNotFound);
  EXPECT_EQ(root->EntryAtIndex(1), nullptr);
  // A folder never goes inside itself.
  b->AddEntry(root);
  b->AddEntry(b);
  // The one entry is the link added earlier; both adds were refused. root holds a and a holds b,
  // so accepting root would close a loop, and a walk down the tree such as FolderCount would have
  // no end.
  EXPECT_EQ(b->EntryCount(), 1u);
  EXPECT_EQ(root->Parent(), nullptr);
}

TEST_F(HLBookmarkTreeTest, LinkIconsComeFromTheSiteIconCache) {
  auto cache = HLFaviconCacheManager::DefaultManager();
  ASSERT_TRUE(WaitFor([&] { return cache->IsCacheLoaded(); }));
  platform::ui::Picture site = HLImageUtils::PictureFromBytes(testing_ui::PatternPng());
  // Stored under the site's root address, while the link below points to a page on that site: the
  // lookup goes by site and not by full URL.
  cache->SetFavicon(site, "http://known.example/");
  auto folder = HLBookmarkFolder::Create();
  auto link = Link("known", "http://known.example/page");
  folder->AddEntry(link);
  notices.Clear();
  platform::ui::Picture icon = link->Icon();
  // The 48-pixel site picture is scaled to 40 pixels, which at scale 2 makes an icon of 20 points.
  EXPECT_EQ(icon.Scale(), 2);
  EXPECT_EQ(icon.Image()->Width(), 40);
  EXPECT_EQ(icon.PointSize().width, 20);
  // Asking for the icon is itself what brings it in, and this posts one update for the link.
  EXPECT_EQ(notices.Count(HLBookmarkEntry::kUpdate), 1u);
  EXPECT_TRUE(HLBookmarkEntry::SameImage(link->Icon(), icon));

  // A link's own icon stays.
  auto custom = Link("custom", "http://known.example/");
  platform::ui::Picture own = HLBookmarkEntry::FolderIcon();
  custom->SetIcon(own);
  EXPECT_TRUE(HLBookmarkEntry::SameImage(custom->Icon(), own));

  // A site's icon that arrives later updates the link once.
  auto waiting = Link("waiting", "http://late.invalid/a");
  folder->AddEntry(waiting);
  EXPECT_TRUE(HLBookmarkEntry::SameImage(waiting->Icon(), HLBookmarkEntry::LinkIcon()));
  // Names under .invalid never resolve, so the fetch started by asking for the icon brings no
  // picture. It has to end before the notices are cleared, so that what is counted next comes from
  // the SetFavicon calls alone.
  ASSERT_TRUE(WaitFor([&] { return cache->RunningFetches() == 0; }));
  notices.Clear();
  cache->SetFavicon(site, "http://other.invalid/");
  cache->SetFavicon(site, "http://late.invalid/");
  cache->SetFavicon(site, "http://late.invalid/");
  ASSERT_TRUE(WaitFor([&] { return notices.Count(HLBookmarkEntry::kUpdate) == 1; }));
  // Runs whatever is still queued, so that a second update caused by the repeated call, or one
  // caused by other.invalid, would show up in the comparison below.
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(Lines(notices), (std::vector<std::string>{"Update waiting"}));
  EXPECT_EQ(waiting->Icon().Image()->Width(), 40);
}

TEST_F(HLBookmarkTreeTest, DiscoverLinksDecodeCharacterReferences) {
  platform::Dictionary item{{"source_display_name", "Tom &amp; Jerry&#39;s"},
                            {"content", "caf&eacute; &#x263A; &bogus; &amp"},
                            {"url", "http://news.example/1"},
                            {"thumbnail", platform::Dictionary{{"url", "http://img.example/1.jpg"}}},
                            {"promoted", 1}};
  auto link = HLDiscoverBookmarkLink::LinkWithDictionary(item);
  EXPECT_EQ(link->Source(), "Tom & Jerry's");
  // Named and hexadecimal references are decoded. An unknown name stays as written, and so does
  // "&amp" without its semicolon.
  EXPECT_EQ(link->Content(), "caf\u00e9 \u263a &bogus; &amp");
  EXPECT_EQ(link->Url(), "http://news.example/1");
  EXPECT_EQ(link->Thumbnail(), "http://img.example/1.jpg");
  EXPECT_TRUE(link->Promoted());
  EXPECT_FALSE(link->Icon());
  // A thumbnail that is a plain string instead of a dictionary with a url is ignored and reads as
  // empty. promoted is a number here, and 0 means false.
  auto plain = HLDiscoverBookmarkLink::LinkWithDictionary({{"thumbnail", "x"}, {"promoted", 0}});
  EXPECT_EQ(plain->Thumbnail(), "");
  EXPECT_FALSE(plain->Promoted());
}

}  // namespace
}  // namespace talvo
