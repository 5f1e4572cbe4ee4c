/*
 * Checks how the bookmark manager finds, loads, saves and replaces its tree, and how it imports,
 * exports and searches it. Most tests build a manager from Locations, which points it at documents
 * and caches directories under the test's data root and at the bundled defaults, then compare the
 * tree in memory with the files on disk. The root is loaded by the first RootFolder call, so a
 * test that needs a certain file must write it before that call. Python and xmllint read the
 * written files as independent parsers, and log and notification hooks record the order of events.
 */
#include "ui/Bookmark/HLBookmarkManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "testing/SourcePath.h"
#include "testing/fakes/TempDir.h"
#include "testing/peers/PythonOracle.h"
#include "testing/servers/ProcessCertificates.h"
#include "testing/ui/TestEnvironment.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/Favicon/HLFaviconCacheManager.h"

namespace talvo {
namespace {

using testing_ui::NoticeLog;
using testing_ui::WaitFor;

// Direct children only, in stored order; entries in nested folders do not show up.
std::vector<std::string> Titles(const HLBookmarkFolder& folder) {
  std::vector<std::string> titles;
  for (const auto& child : folder.Children()) titles.push_back(child->Title());
  return titles;
}

std::shared_ptr<HLBookmarkLink> Link(const std::string& title, const std::string& url) {
  auto link = HLBookmarkLink::Create();
  link->SetTitle(title);
  link->SetUrl(url);
  return link;
}

// The sync flag matters to export, which treats a synced folder differently from a plain one.
std::shared_ptr<HLBookmarkFolder> Folder(const std::string& title, bool sync = false) {
  auto folder = HLBookmarkFolder::Create();
  folder->SetTitle(title);
  folder->SetSync(sync);
  return folder;
}

class HLBookmarkManagerTest : public ::testing::Test {
 protected:
  // Both directories are made up front, so a test that wants a failing move has to name a
  // directory that does not exist.
  void SetUp() override {
    std::filesystem::create_directories(Documents());
    std::filesystem::create_directories(Caches());
  }
  // Runs before the fixture's environment member is destroyed, so the icon cache has to be settled
  // while the data root is still there.
  void TearDown() override {
    ASSERT_TRUE(testing_ui::SharedIconCacheSettled());
  }
  std::string Documents() const { return env.DataRoot() + "/docs"; }
  std::string Caches() const { return env.DataRoot() + "/caches"; }
  std::string DocumentsFile() const { return Documents() + "/userBookmarks.plist"; }
  std::string CachesFile() const { return Caches() + "/userBookmarks.plist"; }

  // The client type is captured by value and stays fixed for the manager built from these
  // locations.
  HLBookmarkManager::Locations Locations(int clientType = 0) const {
    HLBookmarkManager::Locations locations;
    locations.documents = Documents();
    locations.caches = Caches();
    locations.defaults = testing_support::SourcePath("/resources/halden.bundle");
    locations.clientType = [clientType] { return clientType; };
    return locations;
  }
  // A bookmark file holding one link titled title.
  void WriteTree(const std::string& path, const std::string& title) {
    // Only the child's title is compared later, so it tells which file a manager has read.
    auto root = Folder("saved");
    root->AddEntry(Link(title, "http://saved.example/"));
    ASSERT_TRUE(root->WriteToFile(path));
  }

  testing_support::ui::TestEnvironment env;
};

TEST_F(HLBookmarkManagerTest, FirstStartReadsTheDefaultsAndTheFirstSaveWritesThem) {
  auto manager = HLBookmarkManager::Create(Locations());
  auto root = manager->RootFolder();
  EXPECT_EQ(Titles(*root), (std::vector<std::string>{"Wikipedia", "Debian", "News"}));
  // Loading the defaults writes nothing; the file appears only with the explicit save.
  EXPECT_FALSE(std::filesystem::exists(DocumentsFile()));
  manager->Save();
  struct stat st;
  ASSERT_EQ(stat(DocumentsFile().c_str(), &st), 0);
  // The mask strips the file type bits from the mode. What remains must be read and write for the
  // owner and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string output;
  // The path goes in through standard input and plistlib parses the file, so the check does not
  // depend on the project's own reader. It also fixes the key names "child" and "label" in the
  // stored format.
  ASSERT_TRUE(testing_support::RunPython(
      "import plistlib, sys\nd = plistlib.load(open(sys.stdin.read().strip(), 'rb'))\n"
      "print([c['label'] for c in d['child']])\n",
      DocumentsFile(), output));
  EXPECT_EQ(output, "['Wikipedia', 'Debian', 'News']\n");
  // Saving keeps the same root object, so references held by callers stay current.
  EXPECT_EQ(manager->RootFolder(), root);
}

TEST_F(HLBookmarkManagerTest, WhichFileLoads) {
  struct Case {
    const char* name;
    bool documents;
    bool caches;
    int clientType;
    std::vector<std::string> titles;
    bool documentsAfter;
  };
  // Documents come before caches, and caches before the defaults. The client type picks between
  // sets of defaults only when neither file exists: 106 alone gives "Vennor" first, but with both
  // files present the same 106 still loads the documents copy.
  const Case cases[] = {
      {"defaults", false, false, 0, {"Wikipedia", "Debian", "News"}, false},
      {"vennor defaults", false, false, 106, {"Vennor", "Wikipedia"}, false},
      {"documents", true, false, 0, {"in documents"}, true},
      {"both: documents win", true, true, 106, {"in documents"}, true},
      {"caches moved", false, true, 0, {"in caches"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier rounds leave files behind, so both are removed before the case writes its own.
    std::filesystem::remove(DocumentsFile());
    std::filesystem::remove(CachesFile());
    if (c.documents) WriteTree(DocumentsFile(), "in documents");
    if (c.caches) WriteTree(CachesFile(), "in caches");
    auto manager = HLBookmarkManager::Create(Locations(c.clientType));
    auto root = manager->RootFolder();
    EXPECT_EQ(Titles(*root), c.titles);
    // Holds for every case: a caches copy is either moved to documents or, when documents already
    // has a file, deleted.
    EXPECT_FALSE(std::filesystem::exists(CachesFile()));
    EXPECT_EQ(std::filesystem::exists(DocumentsFile()), c.documentsAfter);
  }
}

// A caches copy that cannot reach the documents directory stays where it is.
TEST_F(HLBookmarkManagerTest, FailedMoveKeepsTheCachesFile) {
  WriteTree(CachesFile(), "in caches");
  HLBookmarkManager::Locations locations = Locations();
  // This directory is never created, so the move has no target. The manager then falls back to the
  // defaults and does not read the caches copy in place.
  locations.documents = Documents() + "/missing";
  auto manager = HLBookmarkManager::Create(locations);
  EXPECT_EQ(Titles(*manager->RootFolder()), (std::vector<std::string>{"Wikipedia", "Debian", "News"}));
  EXPECT_TRUE(std::filesystem::exists(CachesFile()));
}

TEST_F(HLBookmarkManagerTest, CorruptDocumentsFileIsKeptAside) {
  // The first text is no property list at all; the second is one, but its top level is an array
  // where a bookmark tree needs a dictionary. Both must be treated as unreadable.
  for (const char* bytes : {"garbage", "<plist><array/></plist>"}) {
    SCOPED_TRACE(bytes);
    // Drops the copy kept by the previous round, so the check below can only see this round's
    // bytes.
    std::filesystem::remove(DocumentsFile() + ".bad");
    ASSERT_TRUE(platform::WriteFileAtomically(DocumentsFile(), bytes));
    std::vector<std::string> log;
    auto previous = platform::SetLogHook([&log](std::string_view line) {
      // A match at position 0 is a prefix test, which keeps lines logged by other parts out of the
      // comparison.
      if (line.rfind("HLBookmarkManager ", 0) == 0) log.emplace_back(line);
    });
    auto manager = HLBookmarkManager::Create(Locations());
    auto root = manager->RootFolder();
    // The hook refers to the local log vector, so the previous hook is put back before the vector
    // goes out of scope.
    platform::SetLogHook(previous);
    EXPECT_EQ(Titles(*root), (std::vector<std::string>{"Wikipedia", "Debian", "News"}));
    EXPECT_EQ(log, (std::vector<std::string>{"HLBookmarkManager cannot read " + DocumentsFile() + "; kept as " +
                                             DocumentsFile() + ".bad"}));
    EXPECT_EQ(platform::ReadWholeFile(DocumentsFile() + ".bad"), std::string(bytes));
    // The save writes a new documents file and must leave the copy that was set aside unchanged.
    manager->Save();
    EXPECT_EQ(platform::ReadWholeFile(DocumentsFile() + ".bad"), std::string(bytes));
    EXPECT_TRUE(std::filesystem::exists(DocumentsFile()));
  }
}

// Counts loads and keeps the first one open while other threads arrive, so that a manager without
// proper locking would be caught loading twice. The override replaces file access entirely, and no
// bookmark file is read.
class CountingManager : public HLBookmarkManager {
 public:
  std::shared_ptr<HLBookmarkFolder> LoadRootFolder() override {
    ++loads;
    // Holds the load until every caller has asked (bounded).
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is checked under the mutex, so an arrival before the wait starts is not lost.
    // The ten second limit lets the test end with a failure or a late pass instead of hanging if a
    // caller never comes.
    arrived.wait_for(lock, std::chrono::seconds(10), [this] { return callers == 8; });
    return Folder("loaded");
  }
  // Called by each thread just before it asks for the root. The count changes under the same mutex
  // that the waiting load uses.
  void Arrive() {
    std::lock_guard<std::mutex> lock(mutex);
    ++callers;
    arrived.notify_all();
  }
  // Atomic because, if the manager did let two loads run, they would increment it from different
  // threads.
  std::atomic<int> loads{0};

 protected:
  using HLBookmarkManager::HLBookmarkManager;
  // Lets the platform's object factory reach the inherited protected constructor, which Make needs
  // below.
  friend struct platform::ObjectAccess;

 private:
  std::mutex mutex;
  std::condition_variable arrived;
  int callers = 0;
};

TEST_F(HLBookmarkManagerTest, ConcurrentFirstCallersShareOneLoad) {
  auto manager = platform::Make<CountingManager>(Locations());
  std::vector<std::shared_ptr<HLBookmarkFolder>> roots(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      manager->Arrive();
      // Each thread writes only its own slot of a vector sized beforehand, so the results need no
      // lock.
      roots[i] = manager->RootFolder();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(manager->loads, 1);
  // Compares pointers: all callers must get the same folder object, not equal copies.
  for (const auto& root : roots) EXPECT_EQ(root, roots[0]);
  EXPECT_EQ(roots[0]->Title(), "loaded");
}

// Import of a hand-written engine document, then export, checked with
// xmllint: titles, URLs and from-server marks stay, visits become 0.
TEST_F(HLBookmarkManagerTest, ImportThenExportThroughTheEngineXml) {
  std::optional<std::string> xml =
      platform::ReadWholeFile(testing_support::SourcePath("/tests/ui/fixtures/engine-bookmarks.xml"));
  ASSERT_TRUE(xml);
  auto root = HLBookmarkManager::ImportBookmarks(*xml);
  ASSERT_TRUE(root);
  // The ampersand and the accented letter show that escaped and non-ASCII text is decoded on
  // import.
  EXPECT_EQ(Titles(*root), (std::vector<std::string>{"News & more", "Work", "Caf\u00e9"}));
  auto work = std::dynamic_pointer_cast<HLBookmarkFolder>(root->EntryAtIndex(1));
  ASSERT_TRUE(work);
  auto wiki = std::dynamic_pointer_cast<HLBookmarkLink>(work->EntryAtIndex(0));
  ASSERT_TRUE(wiki);
  EXPECT_TRUE(wiki->FromServer());
  // Coming from the server does not by itself make a link read-only.
  EXPECT_FALSE(wiki->ReadOnly());
  EXPECT_EQ(wiki->Level(), 2u);

  const std::string out = env.DataRoot() + "/export.xml";
  ASSERT_TRUE(platform::WriteFileAtomically(out, HLBookmarkManager::ExportBookmarks(root)));
  struct Query {
    const char* xpath;
    const char* expected;
  };
  // The count of three folders includes the root: "Engine", "Work" and "Empty". XPath positions
  // start at 1 and count only elements of the same name, so entry[2] is the root's third child,
  // "Café", with the folder between the two links skipped.
  const Query queries[] = {
      {"string(/folder/@title)", "Engine"},
      {"count(//entry)", "3"},
      {"count(//folder)", "3"},
      {"string(/folder/entry[1]/@title)", "News & more"},
      {"string(/folder/entry[1]/@url)", "http://news.example/?a=1&b=2"},
      {"string(/folder/folder/entry/@url)", "https://wiki.example/"},
      {"string(/folder/folder/entry/@fromServer)", "1"},
      {"string(/folder/entry[2]/@fromServer)", "0"},
      {"string(/folder/folder/folder/@title)", "Empty"},
      {"count(//entry[@visit!='0'])", "0"},
      {"string(/folder/entry[2]/@title)", "Caf\u00e9"},
  };
  for (const Query& q : queries) {
    std::string text;
    ASSERT_TRUE(testing_support::RunCommand({"xmllint", "--xpath", q.xpath, out}, &text)) << text;
    // xmllint ends its output with a newline, which is removed before the comparison.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    EXPECT_EQ(text, q.expected) << q.xpath;
  }
}

TEST_F(HLBookmarkManagerTest, EngineRequests) {
  auto manager = HLBookmarkManager::Create(Locations());
  auto before = manager->RootFolder();
  // Covers empty input, a cut-off tag, well-formed XML with the wrong root element, and plain
  // text. Each must be refused without replacing the current root.
  for (const char* rejected : {"", "<folder", "<other/>", "not xml"}) {
    EXPECT_FALSE(manager->OnBrowserBookmarkImport(rejected)) << rejected;
    EXPECT_EQ(manager->RootFolder(), before);
  }
  EXPECT_EQ(before->EntryCount(), 3u);
  EXPECT_TRUE(manager->OnBrowserBookmarkImport(
      "<folder title=\"R\"><entry title=\"e\" url=\"http://e.example/\" visit=\"1\" fromServer=\"0\"/></folder>"));
  EXPECT_EQ(Titles(*manager->RootFolder()), (std::vector<std::string>{"e"}));
  // An accepted import also empties the replaced root, even though this test still holds a
  // reference to it.
  EXPECT_EQ(before->EntryCount(), 0u);
  std::string xml;
  EXPECT_TRUE(manager->OnBrowserBookmarkExport(xml));
  // The link was imported with a visit count of 1, yet the export writes 0.
  EXPECT_NE(xml.find("<entry title=\"e\" url=\"http://e.example/\" visit=\"0\" fromServer=\"0\""), std::string::npos)
      << xml;
}

TEST_F(HLBookmarkManagerTest, ExportDropsOnlyTheFirstSyncedFolder) {
  auto root = Folder("root");
  auto first = Folder("Chrome Bookmarks", true);
  first->AddEntry(Link("synced", "http://synced.example/"));
  root->AddEntry(first);
  root->AddEntry(Link("plain", "http://plain.example/"));
  auto third = Folder("third", true);
  third->AddEntry(Link("kept", "http://kept.example/"));
  root->AddEntry(third);
  // Importing the export again makes the result easy to compare. The first synced folder is gone
  // with its link, while "third" survives although it is synced too.
  auto back = HLBookmarkManager::ImportBookmarks(HLBookmarkManager::ExportBookmarks(root));
  ASSERT_TRUE(back);
  EXPECT_EQ(Titles(*back), (std::vector<std::string>{"plain", "third"}));
}

TEST_F(HLBookmarkManagerTest, SuggestionsMatchTitlesAndStrippedUrls) {
  auto manager = HLBookmarkManager::Create(Locations());
  auto root = Folder("root");
  root->AddEntry(Link("NEWS Daily", "http://daily.example/"));
  root->AddEntry(Link("Docs", "https://www.docs.example/guide/start"));
  auto folder = Folder("folder");
  folder->AddEntry(Link("Inner News", "http://inner.example/"));
  auto deeper = Folder("deeper");
  deeper->AddEntry(Link("Deep news", "http://deep.example/"));
  folder->AddEntry(deeper);
  root->AddEntry(folder);
  root->AddEntry(Link("Grüße", "http://gruesse.example/"));
  manager->SetRootFolder(root);
  struct Case {
    const char* query;
    std::vector<std::string> titles;
  };
  const Case cases[] = {
      {"news", {"NEWS Daily", "Inner News"}},
      {"wwwdocsexampleguidestart", {"Docs"}},
      {"HTTPS://www.docs.example/guide", {"Docs"}},
      {"docs.example/gu", {"Docs"}},
      {"", {}},
      {"http://", {}},
      {"./", {}},
      {"GRÜSSE", {}},
      {"GRÜßE", {"Grüße"}},
      {"deep", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> titles;
    for (const auto& link : manager->Suggest(c.query)) titles.push_back(link->Title());
    EXPECT_EQ(titles, c.titles) << c.query;
  }
}

TEST_F(HLBookmarkManagerTest, SyncedFolderAndSearches) {
  auto manager = HLBookmarkManager::Create(Locations());
  auto root = manager->RootFolder();
  auto synced = manager->GetSyncBookmarkRootFolder();
  // The first call creates the folder at the front of the root, and the second returns the same
  // one, so the three default entries become four, not five.
  EXPECT_EQ(manager->GetSyncBookmarkRootFolder(), synced);
  EXPECT_EQ(root->EntryAtIndex(0), synced);
  EXPECT_EQ(synced->Title(), "Chrome Bookmarks");
  EXPECT_TRUE(synced->Sync() && synced->IsSyncRoot());
  EXPECT_EQ(root->EntryCount(), 4u);
  manager->RemoveSyncBookmarkRootFolder();
  EXPECT_EQ(root->EntryCount(), 3u);
  // Neither adding nor removing the synced folder saves the tree.
  EXPECT_FALSE(std::filesystem::exists(DocumentsFile()));

  auto tree = Folder("t");
  auto sub = Folder("sub");
  auto pushedInner = Link("inner", "http://same.example/");
  pushedInner->SetFromServer(true);
  sub->AddEntry(pushedInner);
  tree->AddEntry(sub);
  auto top = Link("top", "http://same.example/");
  tree->AddEntry(top);
  auto ad = HLAdBookmarkLink::Create();
  ad->SetUrl("http://ad.example/");
  ad->SetFromServer(true);
  tree->AddEntry(ad);
  // The search goes depth first in stored order, so the link inside "sub" is found before "top",
  // which has the same URL but comes later. The comparison is case-sensitive, even for the host
  // name.
  EXPECT_EQ(HLBookmarkManager::FindBookmark("http://same.example/", tree), pushedInner);
  EXPECT_EQ(HLBookmarkManager::FindBookmark("http://SAME.example/", tree), nullptr);
  std::vector<std::shared_ptr<HLBookmarkLink>> pushed;
  HLBookmarkManager::FindServerPushedBookmarks(pushed, tree);
  // Marked links are collected from all levels in tree order, and ad links count as well. "top" is
  // left out because it lacks the mark.
  EXPECT_EQ(pushed, (std::vector<std::shared_ptr<HLBookmarkLink>>{pushedInner, ad}));
}

// The default manager announces a new root before it saves it and before
// the old root's entries go; the current root again changes nothing.
TEST_F(HLBookmarkManagerTest, SetRootFolderOrder) {
  platform::Environment::Current().SetFactory(typeid(HLBookmarkManager), [this] {
    return std::static_pointer_cast<void>(HLBookmarkManager::Create(Locations()));
  });
  auto manager = HLBookmarkManager::DefaultManager();
  // Loads the three defaults now, so the old root has entries whose removal can be observed.
  auto old = manager->RootFolder();
  std::vector<std::string> events;
  auto hub = platform::NotificationHub::Default();
  platform::Observation update(hub, hub->Observe(nullptr, HLBookmarkManager::kRootUpdate, nullptr,
                                                 [&](const platform::Notification& note) {
                                                   events.push_back(std::string("root update, file ") +
                                                                    (std::filesystem::exists(DocumentsFile()) ? "yes" : "no"));
                                                   EXPECT_EQ(note.sender, manager);
                                                 }));
  platform::Observation removal(hub, hub->Observe(nullptr, HLBookmarkEntry::kRemove, nullptr,
                                                  [&](const platform::Notification& note) {
                                                    events.push_back("remove " +
                                                                     std::to_string(note.info.Get("index").AsInt()));
                                                  }));
  auto replacement = Folder("new");
  replacement->AddEntry(Link("one", "http://one.example/"));
  manager->SetRootFolder(replacement);
  // "file no" proves that the update is posted before the save. The old root is then emptied from
  // the back, so each removal reports the index the entry still had: 2, 1, 0.
  EXPECT_EQ(events, (std::vector<std::string>{"root update, file no", "remove 2", "remove 1", "remove 0"}));
  EXPECT_TRUE(std::filesystem::exists(DocumentsFile()));
  EXPECT_EQ(old->EntryCount(), 0u);
  events.clear();
  // Setting the current root again must do nothing, since emptying the "old" root would here empty
  // the live one.
  manager->SetRootFolder(replacement);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(replacement->EntryCount(), 1u);
  // Another manager posts nothing.
  auto other = HLBookmarkManager::Create(Locations());
  other->SetRootFolder(Folder("x"));
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace talvo
