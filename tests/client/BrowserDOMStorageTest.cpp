/*
 * Drives BrowserDOMStorage as a server would: an area is announced on a fake context, a keeper is
 * made for it on the socket thread, and hex packages are delivered to its object. The first byte
 * is the package kind: 00 asks for the values, which come back as kind 01, 02 commits changes and
 * 03 removes the area's file. The keeper holds the records in memory and writes them out on a
 * commit, so the tests compare both the packages sent and the bytes on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/system/FileSystem.h"
#include "client/browser/BrowserDOMStorage.h"
#include "testing/fakes/FakeRepContext.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fakes/TempDir.h"
#include "tests/client/PersistTestSupport.h"

namespace quorvex {
namespace {

using namespace persist_test;
using testing_support::FakeRepContext;

// The header "v1" as a short tagged string.
constexpr char kHeader[] = "0B 02 76 31 ";

// A list of records is a four-byte count, low byte first, then for each record the key, a byte
// that is 01 when there is no value, and otherwise the value. A commit has one more byte before
// the count: 01 drops the old records first, 00 applies the changes on top of them.
class DOMStorageFileTest : public ::testing::Test {
 protected:
  void SetUp() override { m_context = FakeRepContext::Create(); }
  void TearDown() override { m_context->Shutdown(); }

  // Announces a storage area of that name and makes its keeper on the socket
  // thread, as the browser client does; its object id.
  uint32_t Open(const PackValue& name, BrowserDOMStorageOptions options = {}) {
    // Each call takes a new id, so opening the same name again gives a second keeper that has to
    // read the file afresh.
    const uint32_t id = m_nextId++;
    std::map<int32_t, PackValue> attributes;
    // A null name leaves attribute 0 out altogether, which is what the "missing" case below relies
    // on.
    if (!name.IsNull()) attributes[0] = name;
    // EXPECT and not ASSERT: gtest's ASSERT macros need a function that returns void, and this one
    // returns the id.
    EXPECT_TRUE(m_context->Announce(id, PackValue("dom_storage"), attributes));
    EXPECT_TRUE(m_context->RunOnSocketThread([&] {
      m_keepers[id] = BrowserDOMStorage::CreateFromRemote(m_context->FindObject(id), m_storageDir, options);
    }));
    return id;
  }
  void Deliver(uint32_t id, const std::string& hex) {
    // Tests look at the file or the sent events right after this, without waiting, so it must not
    // return before the package is handled.
    ASSERT_TRUE(m_context->DeliverPackage(id, testing_support::HexBytes(hex)));
  }
  std::vector<std::string> PackagesOf(uint32_t id) const {
    std::vector<std::string> packages;
    for (const auto& sent : m_context->SentEvents()) {
      if (sent.kind == FakeRepContext::Sent::kPackage && sent.objectId == id) packages.push_back(Hex(sent.bytes));
    }
    return packages;
  }
  std::string PathOf(const std::string& name) const { return m_storageDir + "/" + name; }
  std::vector<std::string> Entries(const std::string& directory) const {
    std::vector<std::string> names;
    for (const auto& name : FileSystem::Instance()->GetFilesInDirectory(directory)) names.push_back(name.GetString());
    // Directory order is not fixed, so the names are sorted before tests compare them.
    std::sort(names.begin(), names.end());
    return names;
  }

  testing_support::TempDir m_dir;
  const std::string m_storageDir = m_dir.path() + "/dom_storage";
  SmartPointer<FakeRepContext> m_context;
  // Holds a reference besides the area's own, so tests can look at a keeper by its object id.
  std::map<uint32_t, SmartPointer<BrowserDOMStorage>> m_keepers;
  uint32_t m_nextId = 500;
};

// The directory does not exist yet, so the first commit has to create it. An empty list still
// makes a file: the header and a count of 0, eight bytes in all.
TEST_F(DOMStorageFileTest, CommitsWriteTheHandWrittenBytes) {
  const uint32_t empty = Open(PackValue("empty.db"));
  Deliver(empty, "02 01 00 00 00 00");  // clear first, no entries
  EXPECT_EQ(Hex(ReadBytes(PathOf("empty.db"))), std::string(kHeader) + "00 00 00 00 ");

  const uint32_t one = Open(PackValue("one.db"));
  Deliver(one, "02 00 01 00 00 00 0B 01 6B 00 0B 01 76");  // k = v
  EXPECT_EQ(Hex(ReadBytes(PathOf("one.db"))), std::string(kHeader) + "01 00 00 00 0B 01 6B 00 0B 01 76 ");
  EXPECT_EQ(ModeOf(PathOf("one.db")), 0600);
  EXPECT_EQ(ModeOf(m_storageDir), 0700);
}

TEST_F(DOMStorageFileTest, SetAndRemoveApplyOnTheStoredRecordsInKeyOrder) {
  ASSERT_EQ(mkdir(m_storageDir.c_str(), 0700), 0);
  // a = 1, c = 3 on disk.
  WriteBytes(PathOf("area"), Bytes(std::string(kHeader) + "02 00 00 00 0B 01 61 00 0B 01 31 0B 01 63 00 0B 01 33"));
  const uint32_t id = Open(PackValue("area"));
  // No clear, two entries: "a" is marked 01, so it has no value and is removed, and "b" gets 2.
  // "c" is not mentioned and was only on disk, so it survives only if the keeper reads the file
  // before applying the changes.
  Deliver(id, "02 00 02 00 00 00 0B 01 61 01 0B 01 62 00 0B 01 32");  // remove a, b = 2
  EXPECT_EQ(Hex(ReadBytes(PathOf("area"))),
            std::string(kHeader) + "02 00 00 00 0B 01 62 00 0B 01 32 0B 01 63 00 0B 01 33 ");
  // Removing the file keeps the values in memory.
  Deliver(id, "03");
  EXPECT_FALSE(Exists(PathOf("area")));
  // The answer has to come from memory, as the file is gone, and answering must not write it back.
  Deliver(id, "00");
  EXPECT_EQ(PackagesOf(id).back(), "01 02 00 00 00 0B 01 62 00 0B 01 32 0B 01 63 00 0B 01 33 ");
  EXPECT_FALSE(Exists(PathOf("area")));
}

// An area that is merely looked at must not leave a file behind; the answer is a list with a count
// of 0.
TEST_F(DOMStorageFileTest, ARequestWithoutAFileAnswersNothingAndMakesNoFile) {
  const uint32_t id = Open(PackValue("fresh"));
  Deliver(id, "00");
  EXPECT_EQ(PackagesOf(id), std::vector<std::string>{"01 00 00 00 00 "});
  EXPECT_EQ(Entries(m_storageDir), std::vector<std::string>{});
}

TEST_F(DOMStorageFileTest, AForeignOrShortFileLoadsAsEmptyWithALogLineAndIsOverwritten) {
  ASSERT_EQ(mkdir(m_storageDir.c_str(), 0700), 0);
  struct Case {
    const char* name;
    const char* bytes;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"another header", "0B 02 76 32 00 00 00 00", "no \"v1\" header"},
      {"cut in the header", "0B 02 76", "no \"v1\" header"},
      {"a count past the records", "0B 02 76 31 02 00 00 00 0B 01 61 00 0B 01 31", "cut short"},
  };
  for (const Case& c : cases) {
    WriteBytes(PathOf("area"), Bytes(c.bytes));
    testing_support::LogCapture log;
    const uint32_t id = Open(PackValue("area"));
    Deliver(id, "00");
    EXPECT_EQ(PackagesOf(id), std::vector<std::string>{"01 00 00 00 00 "}) << c.name;
    EXPECT_TRUE(Logged(log, c.logged)) << c.name;
    // This commit does not clear first, so the single record found afterwards shows that nothing
    // of the old file was kept, not even the whole record "a" of the third case.
    Deliver(id, "02 00 01 00 00 00 0B 01 6B 00 0B 01 76");
    EXPECT_EQ(Hex(ReadBytes(PathOf("area"))), std::string(kHeader) + "01 00 00 00 0B 01 6B 00 0B 01 76 ") << c.name;
  }
}

// Names with a slash or a blank, the dot names and those above 128 characters become 32 hex
// digits; 128 and 129 letters mark the limit. A missing name and a number are treated like the
// empty text, so three cases share one file name.
TEST_F(DOMStorageFileTest, EveryAreaNameBecomesOneSafeEntryOfTheDirectory) {
  ASSERT_EQ(mkdir(m_storageDir.c_str(), 0700), 0);
  // Where "../x" would lead if it were joined to the storage directory unchanged.
  const std::string outside = m_dir.path() + "/x";
  struct Case {
    const char* label;
    PackValue name;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"plain", PackValue("http_example.com_0.localstorage"), "http_example.com_0.localstorage"},
      {"traversal", PackValue("../x"), "c5af1e9093f9db20e7e0470c14295da4"},
      {"parent", PackValue(".."), "58b9e70b65a77700ba66e9c64d6b9f89"},
      {"dot", PackValue("."), "5058f1af8388633f609cadb75a75dc9d"},
      {"separator", PackValue("a/b"), "a7e86136543b019d72468ceebf71fb8e"},
      {"absolute", PackValue("/etc/passwd"), "c5bccd3f8557bacd2cf67fc1125b9245"},
      {"empty", PackValue(""), "d41d8cd98f00b204e9800998ecf8427e"},
      {"missing", PackValue(), "d41d8cd98f00b204e9800998ecf8427e"},
      {"not a text", PackValue(7), "d41d8cd98f00b204e9800998ecf8427e"},
      {"a space", PackValue("a b"), "0cc9cd4dd26c5137b675a0d819cb9ab0"},
      {"too long", PackValue(std::string(129, 'a')), "b325dc1c6f5e7a2b7cf465b9feab7948"},
      {"longest kept", PackValue(std::string(128, 'a')), std::string(128, 'a')},
  };
  for (const Case& c : cases) {
    const std::string& expected = c.file;
    EXPECT_EQ(BrowserDOMStorage::SafeFileName(c.name.IsString() ? c.name.GetString() : "", 128), expected) << c.label;
    const uint32_t id = Open(c.name);
    EXPECT_EQ(m_keepers[id]->GetFilePath().GetString(), PathOf(expected)) << c.label;
    Deliver(id, "02 01 01 00 00 00 0B 01 6B 00 0B 01 76");
    EXPECT_TRUE(Exists(PathOf(expected))) << c.label;
    // Removes the file again before the next case, which may use the same name.
    Deliver(id, "03");
    EXPECT_FALSE(Exists(PathOf(expected))) << c.label;
  }
  // Nothing was made or removed outside the directory.
  EXPECT_EQ(Entries(m_dir.path()), std::vector<std::string>{"dom_storage"});
  EXPECT_FALSE(Exists(outside));
}

TEST_F(DOMStorageFileTest, LinksAreNeitherReadNorWrittenThroughNorRemovedBeyond) {
  ASSERT_EQ(mkdir(m_storageDir.c_str(), 0700), 0);
  const std::string target = m_dir.path() + "/target";
  // A well-formed area with one record, "s": if the link were followed, the answer would carry
  // that record and not a count of 0.
  const std::string targetBytes = Bytes(std::string(kHeader) + "01 00 00 00 0B 01 73 00 0B 01 73");
  WriteBytes(target, targetBytes);
  ASSERT_EQ(symlink(target.c_str(), PathOf("area").c_str()), 0);

  testing_support::LogCapture log;
  const uint32_t id = Open(PackValue("area"));
  Deliver(id, "00");
  EXPECT_EQ(PackagesOf(id), std::vector<std::string>{"01 00 00 00 00 "});
  // The link is removed, not followed.
  Deliver(id, "03");
  EXPECT_FALSE(Exists(PathOf("area")));
  EXPECT_EQ(ReadBytes(target), targetBytes);
  // A commit over a link replaces the link with a file of its own.
  ASSERT_EQ(symlink(target.c_str(), PathOf("area").c_str()), 0);
  Deliver(id, "02 01 01 00 00 00 0B 01 6B 00 0B 01 76");
  EXPECT_EQ(ModeOf(PathOf("area")), 0600);  // a regular file now (lstat)
  EXPECT_EQ(Hex(ReadBytes(PathOf("area"))), std::string(kHeader) + "01 00 00 00 0B 01 6B 00 0B 01 76 ");
  EXPECT_EQ(ReadBytes(target), targetBytes);
}

TEST_F(DOMStorageFileTest, AStorageDirectoryThatIsALinkIsNotUsed) {
  const std::string elsewhere = m_dir.path() + "/elsewhere";
  // A plain directory with the mode the keeper itself uses, so it is the link and not the mode
  // that causes the refusal.
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), m_storageDir.c_str()), 0);
  testing_support::LogCapture log;
  const uint32_t id = Open(PackValue("area"));
  Deliver(id, "02 01 01 00 00 00 0B 01 6B 00 0B 01 76");
  EXPECT_EQ(Entries(elsewhere), std::vector<std::string>{});
  EXPECT_TRUE(Logged(log, "is not a plain directory"));
  // The values still live in memory.
  Deliver(id, "00");
  EXPECT_EQ(PackagesOf(id).back(), "01 01 00 00 00 0B 01 6B 00 0B 01 76 ");
}

TEST_F(DOMStorageFileTest, AnAreaIsBoundedInBytes) {
  BrowserDOMStorageOptions options;
  // Only key and value bytes count here: the two records take 14 bytes in the file but 4 against
  // the bound. A commit that would pass it is refused, and the file checked below still holds just
  // "a" and "b".
  options.maxAreaBytes = 4;
  ASSERT_EQ(mkdir(m_storageDir.c_str(), 0700), 0);
  testing_support::LogCapture log;
  const uint32_t id = Open(PackValue("area"), options);
  Deliver(id, "02 00 02 00 00 00 0B 01 61 00 0B 01 31 0B 01 62 00 0B 01 32");  // a=1, b=2: 4 bytes
  Deliver(id, "02 00 01 00 00 00 0B 01 63 00 0B 01 33");                       // c=3 would make 6
  EXPECT_TRUE(Logged(log, "refused a commit"));
  // Replacing a value by one of the same size fits.
  Deliver(id, "02 00 01 00 00 00 0B 01 61 00 0B 01 39");
  EXPECT_EQ(Hex(ReadBytes(PathOf("area"))),
            std::string(kHeader) + "02 00 00 00 0B 01 61 00 0B 01 39 0B 01 62 00 0B 01 32 ");
  // A file larger than the bound is not read.
  const uint32_t big = Open(PackValue("area"), options);
  Deliver(big, "00");
  EXPECT_EQ(PackagesOf(big), std::vector<std::string>{"01 00 00 00 00 "});
}

TEST_F(DOMStorageFileTest, TheKeeperLivesUntilTheServerDeletesTheArea) {
  const uint32_t id = Open(PackValue("area"));
  // Keeps the keeper within reach after the area is deleted. The count of 1 further down then
  // means that the area has let go of its own reference.
  SmartPointer<BrowserDOMStorage> keeper = m_keepers[id];
  m_keepers.clear();
  EXPECT_TRUE(keeper->HoldsArea());
  // Writes an empty area, so that there is a file whose survival can be checked after the delete.
  Deliver(id, "02 01 00 00 00 00");
  ASSERT_TRUE(m_context->DeleteRemote(id));
  EXPECT_FALSE(keeper->HoldsArea());
  EXPECT_EQ(keeper->GetRefCountForTesting(), 1);
  // The file stays.
  EXPECT_TRUE(Exists(PathOf("area")));

  // Any other object gets a keeper that holds nothing.
  ASSERT_TRUE(m_context->Announce(600, PackValue("cookie_store")));
  SmartPointer<BrowserDOMStorage> none =
      BrowserDOMStorage::CreateFromRemote(m_context->FindObject(600), m_storageDir, {});
  // An object of another type yields a keeper without an area and not a null pointer, so a null
  // check would not tell the two apart.
  EXPECT_FALSE(none->HoldsArea());
  EXPECT_TRUE(none->GetFilePath().empty());
  EXPECT_EQ(none->GetRefCountForTesting(), 1);
}

// Needs no fixture, as only two paths are compared.
TEST(DOMStorageDirectoryTest, AreasLiveInTheApplicationSupportDirectory) {
  const std::string support =
      FileSystem::Instance()->GetSystemDirectory(FileSystem::kApplicationSupportDirectory).GetString();
  EXPECT_EQ(BrowserDOMStorage::DefaultDirectory().GetString(), support + "/dom_storage");
}

// Clearing with the cookies: every area's file goes (a link as a link, its
// target untouched; a sub-directory stays), and a live keeper forgets what
// it held, so neither a request nor a later commit brings the old records
// back.
TEST_F(DOMStorageFileTest, ClearAllRemovesTheFilesAndWhatLiveKeepersHold) {
  ASSERT_EQ(mkdir(m_storageDir.c_str(), 0700), 0);
  WriteBytes(PathOf("area"), Bytes(std::string(kHeader) + "01 00 00 00 0B 01 61 00 0B 01 31"));  // a = 1
  WriteBytes(PathOf("other"), Bytes(std::string(kHeader) + "00 00 00 00"));
  const std::string outside = m_dir.path() + "/outside";
  WriteBytes(outside, "keep");
  ASSERT_EQ(symlink(outside.c_str(), PathOf("link").c_str()), 0);
  ASSERT_EQ(mkdir(PathOf("sub").c_str(), 0700), 0);
  const uint32_t id = Open(PackValue("area"));
  // Brings a = 1 into the keeper's memory before the clearing; otherwise the later request would
  // show only that the file is gone.
  Deliver(id, "00");
  EXPECT_EQ(PackagesOf(id).back(), "01 01 00 00 00 0B 01 61 00 0B 01 31 ");

  // The call gets just the directory, yet the keeper opened above must forget its records too, so
  // it has to reach live keepers by itself.
  EXPECT_TRUE(BrowserDOMStorage::ClearAll(m_storageDir));
  EXPECT_EQ(Entries(m_storageDir), std::vector<std::string>{"sub"});
  EXPECT_EQ(ReadBytes(outside), "keep");
  Deliver(id, "00");
  EXPECT_EQ(PackagesOf(id).back(), "01 00 00 00 00 ");
  // With the clear byte set, this commit would hide an "a" still held in memory; without it, a
  // leftover would turn up in the file.
  Deliver(id, "02 00 01 00 00 00 0B 01 62 00 0B 01 32");  // b = 2, not a clear
  EXPECT_EQ(Hex(ReadBytes(PathOf("area"))), std::string(kHeader) + "01 00 00 00 0B 01 62 00 0B 01 32 ");

  // A missing directory is nothing to clear; one that is a link is not
  // followed.
  EXPECT_TRUE(BrowserDOMStorage::ClearAll(m_dir.path() + "/absent"));
  const std::string linked = m_dir.path() + "/linked";
  ASSERT_EQ(symlink(m_storageDir.c_str(), linked.c_str()), 0);
  // The real directory holds the file with b = 2, so following the link would remove it; the next
  // check shows that it is still there.
  EXPECT_FALSE(BrowserDOMStorage::ClearAll(linked));
  EXPECT_TRUE(Exists(PathOf("area")));
}

}  // namespace
}  // namespace quorvex
