/*
 * Announces a remote external object, feeds it packages and attributes, and compares the calls its
 * delegate recorded with the expected list. Work passes from the delivering side through the
 * shared runner to the main thread, so a test settles or drains the queues before it reads the
 * log. The delegate comes from a statically registered factory, which has to be in place before
 * the object is announced. The later tests need no object: they call the static functions that
 * clean a file name, create a document file and keep a directory within its bounds, using real
 * files in temporary directories.
 */
#include "remote/elements/RxExternalObject.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "remote/replay/RxRenderContextCG.h"
#include "testing/fakes/TempDir.h"
#include "testing/fixtures/MediaFixtures.h"
#include "tests/remote/RxElementTestSupport.h"

namespace quorvex {
namespace {

using testing_support::HexBytes;
using testing_support::RecordingExternalObjectFactory;
namespace packages = testing_support::element_packages;
using Names = std::vector<std::string>;

// The object id shared by the fixture's tests, each of which announces it afresh.
constexpr uint32_t kId = 80;

// Registers a recording factory for the length of one test, so that the delegate calls can be read
// back as short strings such as "data:9 report.pdf".
class RxExternalObjectTest : public RxElementFixture {
 protected:
  // The factory is set after the base set-up and before a test can announce an object. A test that
  // wants no delegate sets it back to null before calling Create().
  void SetUp() override {
    RxElementFixture::SetUp();
    RxExternalObjectRemote::SetDelegateFactory(&m_factory);
  }
  // The object goes first, while the replication set-up still stands. The static factory pointer
  // is cleared next, because it points into this fixture, which is about to be destroyed.
  void TearDown() override {
    m_object = nullptr;
    RxExternalObjectRemote::SetDelegateFactory(nullptr);
    RxElementFixture::TearDown();
  }

  // Announces the object with its first attributes and settles, so the log already starts with
  // "create" on return. Tests about what happens before the creation task runs call Announce()
  // themselves instead.
  void Create(const std::map<int32_t, PackValue>& attributes = {}) {
    ASSERT_TRUE(m_rep->Announce(kId, PackValue(1012), attributes));
    m_object = m_context->GetObject<RxExternalObjectRemote>(kId);
    ASSERT_TRUE(m_object);
    Settle();
  }
  // Gives an empty list when no delegate was made, so At(0) is not reached on an empty factory. It
  // reads the first delegate alone; a second one would show up in Count().
  Names Calls() const { return m_factory.Count() ? m_factory.At(0)->log.Names() : Names{}; }

  // Keeps the record of each delegate, so the log can still be read after the object has let its
  // delegate go.
  RecordingExternalObjectFactory m_factory;
  // A reference of the test's own, which lets it question the object after the remote side has
  // deleted it.
  SmartPointer<RxExternalObjectRemote> m_object;
};

TEST_F(RxExternalObjectTest, NameChunksAndCompletionReachTheDelegateInOrder) {
  Create();
  const std::string first = "%PDF-1.4\n";
  const std::string second(70000, 'x');  // more than one block
  ASSERT_TRUE(m_rep->DeliverPackage(kId, packages::FileName("report.pdf")));
  ASSERT_TRUE(m_rep->DeliverPackage(kId, packages::FileChunk(first)));
  ASSERT_TRUE(m_rep->DeliverPackage(kId, packages::FileChunk(second)));
  // The kind byte 01 with nothing after it marks the end of the file.
  ASSERT_TRUE(m_rep->DeliverPackage(kId, HexBytes("01")));
  Settle();
  // Each length is the package's size less its kind byte; the name is
  // readable during the first chunk.
  EXPECT_EQ((Names{"create", "data:9 report.pdf", "data:70000 report.pdf", "complete"}), Calls());
  // The contents are compared as well as the lengths: two packages must arrive as two chunks,
  // neither joined nor split.
  EXPECT_EQ((std::vector<std::string>{first, second}), m_factory.At(0)->Chunks());
  EXPECT_TRUE(m_factory.At(0)->log.AllOnMain());
  EXPECT_EQ("report.pdf", m_object->GetFilename());
}

// The steps run against one object, so the name carries over from row to row. The first byte picks
// the kind: 00 is a chunk, 01 the completion and 02 a name; 03, ff and an empty package make no
// call and leave the name alone. A name package holding another type clears the name, while one
// cut short keeps the old one.
TEST_F(RxExternalObjectTest, PackagesOfEveryKind) {
  Create();
  const struct Step {
    std::vector<uint8_t> package;
    Names calls;
    const char* name;  // the file name after the step
  } steps[] = {
      {HexBytes("00"), {"data:0 "}, ""},  // a one-byte chunk
      {packages::FileName("a.txt"), {}, "a.txt"},
      {HexBytes("02 0205000000"), {}, ""},  // not a string
      {packages::FileName("b.txt"), {}, "b.txt"},
      {HexBytes("02 0b05 6162"), {}, "b.txt"},  // cut short: unchanged
      {HexBytes("01"), {"complete"}, "b.txt"},
      {HexBytes("01 ff"), {"complete"}, "b.txt"},
      {HexBytes("03 00"), {}, "b.txt"},
      {HexBytes("ff"), {}, "b.txt"},
      {HexBytes(""), {}, "b.txt"},
      {HexBytes("00 41"), {"data:1 b.txt"}, "b.txt"},  // chunks after completion pass on
  };
  // Counts the log entries already checked. After the first row the log holds "create" and "data:0
  // ", so the second row compares from index 2 and must find nothing new.
  size_t seen = 1;  // create
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::PrintToString(step.package));
    Deliver(kId, step.package);
    // Calls() returns a new vector each time, so one copy is kept: both iterators of the
    // comparison below must come from the same vector.
    const Names all = Calls();
    EXPECT_EQ(step.calls, Names(all.begin() + static_cast<long>(seen), all.end()));
    seen = all.size();
    EXPECT_EQ(step.name, m_object->GetFilename());
  }
}

// Attribute 2 is the parent, 3 the frame, 4 the focus and 5 the visibility. Values given with the
// announcement must reach the delegate after "create"; later changes are then sent one at a time.
TEST_F(RxExternalObjectTest, AttributesConvertAndFollowCreate) {
  // Reports frame 99 as deleted and every other id as alive, which is what the first row of the
  // table relies on.
  struct Frames : RxRenderContextCG::FrameClipTarget {
    bool SetFrameClipRect(RepContext*, uint32_t, const RxFloatRect&) override { return false; }
    bool IsFrameDeleted(RepContext*, uint32_t id) override { return id == 99; }
  } frames;
  RxRenderContextCG::SetFrameClipTarget(&frames);
  Create({{2, PackValue(7)}, {3, PackValue(RxIntRect(1, 2, 30, 40))}, {4, PackValue(1)}, {5, PackValue(0.0)}});
  EXPECT_EQ((Names{"create", "parent:7", "frame:1,2,30,40", "focused:1", "visible:0"}), Calls());
  // Values of an unexpected type or size are converted rather than dropped. A parent of -1.0
  // becomes 0, and 0x100000005 keeps its low 32 bits, giving 5. Visibility is tested at full
  // width: 0x100000000 has 32 zero low bits and still counts as true. A frame that is not a whole
  // rectangle is reported as all zeros.
  const struct Step {
    int32_t key;
    PackValue value;
    const char* call;  // "" none
  } steps[] = {
      {2, PackValue(99), ""},  // a deleted frame: not told
      {2, PackValue(-1.0), "parent:0"},
      {2, PackValue(0x100000005ll), "parent:5"},
      {3, PackValue(RxIntSize(1, 2)), "frame:0,0,0,0"},  // a blob of 8 bytes
      {3, PackValue(std::vector<PackValue>{PackValue(1), PackValue(2), PackValue(3)}), "frame:0,0,0,0"},
      {3, PackValue("0,0,1,1"), "frame:0,0,0,0"},
      {4, PackValue(), "focused:0"},
      {5, PackValue(0x100000000ll), "visible:1"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.key);
    const size_t before = Calls().size();
    SetAttribute(kId, step.key, step.value);
    const Names all = Calls();
    // An empty string stands for no call, so the expected list is then empty and the log must not
    // have grown.
    EXPECT_EQ(*step.call ? Names{step.call} : Names{}, Names(all.begin() + static_cast<long>(before), all.end()));
  }
  // The target is a local object, so the static registration is cleared before it goes out of
  // scope.
  RxRenderContextCG::SetFrameClipTarget(nullptr);
}

TEST_F(RxExternalObjectTest, ATwelveByteRectangleBlobGivesAZeroRectangle) {
  // Twelve bytes: x, y and width, no height.
  PackValue twelve;
  // Allocated with malloc to match std::free, which is handed over with the buffer as its release
  // function.
  auto* bytes = static_cast<uint8_t*>(std::malloc(12));
  // The bytes run from 1 to 12, none of them zero, so a rectangle filled from part of the blob
  // would differ from the expected zeros.
  for (int i = 0; i < 12; ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  twelve.AssignVariantData(bytes, 12, std::free);
  Create({{3, twelve}});
  EXPECT_EQ((Names{"create", "frame:0,0,0,0"}), Calls());
}

// Under LeakSanitizer these also show that every queued chunk is freed,
// whether its delegate read it or not.
TEST_F(RxExternalObjectTest, DeletedWhileChunksAreQueuedNothingFollowsWillDelete) {
  Create();
  const std::string big(100000, 'z');
  // Nothing settles between these deliveries, so the chunks, the completion, the attribute and the
  // deletion are all waiting together.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(m_rep->DeliverPackage(kId, packages::FileChunk(big)));
  ASSERT_TRUE(m_rep->DeliverPackage(kId, HexBytes("01")));
  ASSERT_TRUE(m_rep->SetRemoteAttribute(kId, 5, PackValue(1)));
  ASSERT_TRUE(m_rep->DeleteRemote(kId));
  // Packages after the deletion are dropped by the replicated object.
  ASSERT_TRUE(m_rep->DeliverPackage(kId, packages::FileChunk("after")));
  // Everything reaches the main thread's queue before any of it runs.
  ASSERT_TRUE(DrainSharedRunner());
  // Now the queued tasks run in one go, with the deletion already known to the object.
  platform::RunLoop::Main().RunUntilIdle();
  // What was queued before the deletion still arrives, in order, and "delete" comes last. There is
  // no "data:5 " for the chunk sent afterwards. The blank after each size is followed by an empty
  // file name, as none was sent.
  EXPECT_EQ((Names{"create", "data:100000 ", "data:100000 ", "data:100000 ", "data:100000 ", "complete", "visible:1",
                   "delete"}),
            Calls());
  EXPECT_EQ(nullptr, m_object->GetDelegate());
  // With the test's reference gone, an empty task passes through the socket thread and the main
  // loop runs again before the lookup, which must then find no object under the id.
  m_object = nullptr;
  ASSERT_TRUE(m_rep->RunOnSocketThread([] {}));
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_FALSE(m_context->GetObject<RxExternalObjectRemote>(kId));
}

// Create() would settle and run the creation task, so the object is announced directly. Creation,
// chunk and deletion are all pending when the main loop first runs, and the delegate must still
// see them in that order.
TEST_F(RxExternalObjectTest, DeletedBeforeItsCreationTaskRanStillGetsCreateThenWillDeleteOnce) {
  ASSERT_TRUE(m_rep->Announce(kId, PackValue(1012)));
  ASSERT_TRUE(m_rep->DeliverPackage(kId, packages::FileChunk("abc")));
  ASSERT_TRUE(m_rep->DeleteRemote(kId));
  ASSERT_TRUE(DrainSharedRunner());
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_EQ((Names{"create", "data:3 ", "delete"}), Calls());
  // The deletion must not cause a second delegate to be made; Calls() alone would not show one.
  EXPECT_EQ(1u, m_factory.Count());
}

// The factory is removed before Create(), so the object lives without a delegate. Chunks then have
// no reader, yet the object must go on handling packages: the name sent after them is still
// stored.
TEST_F(RxExternalObjectTest, WithoutADelegateChunksAreFreedUnread) {
  RxExternalObjectRemote::SetDelegateFactory(nullptr);
  Create({{5, PackValue(1)}});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(m_rep->DeliverPackage(kId, packages::FileChunk(std::string(5000, 'q'))));
  Deliver(kId, packages::FileName("kept.txt"));
  EXPECT_EQ("kept.txt", m_object->GetFilename());
  EXPECT_EQ(nullptr, m_object->GetDelegate());
  EXPECT_EQ(0u, m_factory.Count());
}

// The last component after either kind of slash is kept, then control characters and surplus dots
// go. The order matters: "\x01.\x02.cfg" must first lose its control characters, becoming "..cfg",
// for the leading dots to be seen and removed, which leaves "cfg". A run of dots inside a name
// shrinks to one, and a name with nothing left becomes empty.
TEST(RxExternalObjectNameTest, TheSafeBasename) {
  // Names containing NUL are built with an explicit length, since a plain literal would end at the
  // first NUL.
  const struct Case {
    std::string name;
    std::string safe;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"Quarterly Report (final).pdf", "Quarterly Report (final).pdf"},
      {"r\xc3\xa9sum\xc3\xa9.doc", "r\xc3\xa9sum\xc3\xa9.doc"},
      // Traversal and absolute paths keep only the last component.
      {"../../etc/passwd", "passwd"},
      {"/etc/passwd", "passwd"},
      {"/var/mobile/", ""},
      {"a/../b.txt", "b.txt"},
      {"..", ""},
      {"../", ""},
      // Backslashes separate too.
      {"C:\\Users\\x\\doc.pdf", "doc.pdf"},
      {"..\\..\\boot.ini", "boot.ini"},
      {"dir\\", ""},
      // Dots.
      {".hidden", "hidden"},
      {"...", ""},
      {".", ""},
      {"a..b", "a.b"},
      {"name...pdf", "name.pdf"},
      {". .x", " .x"},
      // NUL and control characters.
      {std::string("evil\0.pdf", 9), "evil.pdf"},
      {"a\tb\r\n.txt\x7f", "ab.txt"},
      {std::string("\0\0", 2), ""},
      {"\x01.\x02.cfg", "cfg"},
      // Empty.
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.safe, RxExternalObjectRemote::SafeBasename(c.name)) << testing::PrintToString(c.name);
  }
  // At most 255 bytes, never cut inside a character.
  EXPECT_EQ(std::string(255, 'n'), RxExternalObjectRemote::SafeBasename(std::string(300, 'n')));
  // 200 two-byte characters make 400 bytes. The limit of 255 falls in the middle of the 128th, so
  // the cut moves back to 127 whole characters, or 254 bytes.
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "\xc3\xa9";
  const std::string cut = RxExternalObjectRemote::SafeBasename(accents);
  EXPECT_EQ(254u, cut.size());
  EXPECT_EQ(accents.substr(0, 254), cut);
}

// The cases share one directory and depend on their order: a name counts as taken because an
// earlier row created it. The client's own "password_forms" lies one level up, so the first
// document of that name needs no suffix.
TEST(RxDocumentFileTest, EachDocumentGetsANewFileOfItsOwnBesideNoneOfTheClients) {
  testing_support::TempDir root;
  // The caches with the client's own files; the documents go below them.
  const std::string caches = root.path();
  const std::string documents = caches + "/documents";
  const std::string logins = caches + "/password_forms";
  ASSERT_TRUE(testing_support::WriteTextFile(logins, "the user's saved logins"));
  const std::string target = caches + "/target";
  ASSERT_TRUE(testing_support::WriteTextFile(target, "elsewhere"));
  struct Case {
    const char* label;
    std::string safeName;
    std::string file;  // under documents
  };
  // A number goes before the extension. The longest name has 251 + 4 = 255 bytes; to fit "-1", the
  // stem gives up two bytes: 249 + 2 + 4 = 255. A document without a name is called after its id
  // in hex.
  const std::vector<Case> cases = {
      {"a name of the client's own", "password_forms", "password_forms"},
      {"the same name again", "password_forms", "password_forms-1"},
      {"and again", "password_forms", "password_forms-2"},
      {"an extension keeps its place", "notes.txt", "notes.txt"},
      {"a taken name with an extension", "notes.txt", "notes-1.txt"},
      {"a link planted at the name", "planted", "planted-1"},
      {"no name", "", "document-80000035"},
      {"a longest name taken", std::string(251, 'a') + ".txt", std::string(251, 'a') + ".txt"},
      {"its suffix takes from the stem", std::string(251, 'a') + ".txt", std::string(249, 'a') + "-1.txt"},
  };
  ASSERT_EQ(mkdir(documents.c_str(), 0700), 0);
  // The link occupies the name "planted" and points at a file outside the directory. Creation must
  // treat the name as taken and not open what the link leads to.
  ASSERT_EQ(symlink(target.c_str(), (documents + "/planted").c_str()), 0);
  for (const Case& c : cases) {
    std::string path;
    // A descriptor of zero or more means success, with the chosen path stored through the last
    // argument. The caller owns the descriptor and closes it.
    const int fd = RxExternalObjectRemote::CreateDocumentFile(documents, c.safeName, 0x80000035u, &path);
    ASSERT_GE(fd, 0) << c.label;
    EXPECT_EQ(path, documents + "/" + c.file) << c.label;
    ASSERT_EQ(write(fd, "doc", 3), 3) << c.label;
    close(fd);
    struct stat st;
    // lstat does not follow links, so a link at the returned path would be reported as a link and
    // fail the next check.
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << c.label;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.label;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.label;
  }
  // Nothing the documents named was replaced or written through.
  EXPECT_EQ(testing_support::ReadWholeFile(logins), "the user's saved logins");
  EXPECT_EQ(testing_support::ReadWholeFile(target), "elsewhere");
  EXPECT_EQ(RxExternalObjectRemote::DocumentDirectory().substr(RxExternalObjectRemote::DocumentDirectory().rfind('/')),
            "/documents");

  // A document directory that is a link, or a file, is not used.
  const std::string linked = caches + "/linked";
  // The link leads to the directory with the client's own files. Were it followed, a document
  // would be created right beside the saved logins, so creation has to return -1.
  ASSERT_EQ(symlink(caches.c_str(), linked.c_str()), 0);
  std::string path;
  EXPECT_EQ(RxExternalObjectRemote::CreateDocumentFile(linked, "password_forms", 1, &path), -1);
  EXPECT_EQ(RxExternalObjectRemote::CreateDocumentFile(logins, "x", 1, &path), -1);
  EXPECT_EQ(testing_support::ReadWholeFile(logins), "the user's saved logins");
}

// Documents written one after another under small bounds: each is made,
// given room as it grows (in the sizes listed) and then dated a second after
// the one before, as the writer of the client would.
TEST(RxDocumentFileTest, TheDocumentsTogetherStayWithinTheirBoundsOldestGoingFirst) {
  // The sizes in growth are totals, not additions: {20, 60} writes 20 bytes and then 40 more.
  struct Document {
    const char* name;
    std::vector<uint64_t> growth;  // sizes it asks room for, last the whole
  };
  struct Case {
    const char* label;
    DocumentBounds bounds;
    bool planted;  // a link, a directory, a FIFO and an older file of another's
    std::vector<Document> documents;
    std::vector<std::string> left;  // regular files left, sorted
  };
  // The bounds are a number of files, then a number of bytes. In the growing case, a and b hold 80
  // bytes and c takes 20, exactly 100. When c asks for 60, removing a leaves 40 + 60 = 100, so b
  // stays; counting c's first 20 as well would have cost b its place. A document of 101 bytes can
  // never fit within 100, so it is refused before a is touched.
  const std::vector<Case> cases = {
      {"many small documents: the newest three stay",
       {3, 1000},
       false,
       {{"a", {10}}, {"b", {10}}, {"c", {10}}, {"d", {10}}, {"e", {10}}},
       {"c", "d", "e"}},
      {"large documents: the bytes bound",
       {64, 100},
       false,
       {{"a", {40}}, {"b", {40}}, {"c", {40}}, {"d", {90}}},
       {"d"}},
      {"a growing document is not counted against itself",
       {64, 100},
       false,
       {{"a", {40}}, {"b", {40}}, {"c", {20, 60}}},
       {"b", "c"}},
      {"exactly the bounds", {2, 100}, false, {{"a", {50}}, {"b", {50}}}, {"a", "b"}},
      {"one alone too large is refused, nothing of it left, nothing removed for it",
       {64, 100},
       false,
       {{"a", {30}}, {"big", {60, 101}}},
       {"a"}},
      {"only regular files count; links, directories and FIFOs are left alone",
       {2, 100},
       true,
       {{"a", {10}}, {"b", {10}}, {"c", {10}}},
       {"b", "c"}},
  };
  for (const Case& c : cases) {
    testing_support::TempDir root;
    const std::string documents = root.path() + "/documents";
    const std::string target = root.path() + "/target";
    ASSERT_TRUE(testing_support::WriteTextFile(target, std::string(500, 't'))) << c.label;
    ASSERT_EQ(mkdir(documents.c_str(), 0700), 0) << c.label;
    // The link's target and the file in the subdirectory have 500 bytes each, far over this case's
    // 100, so counting either would push the documents out.
    if (c.planted) {
      ASSERT_EQ(symlink(target.c_str(), (documents + "/link").c_str()), 0) << c.label;
      ASSERT_EQ(mkdir((documents + "/sub").c_str(), 0700), 0) << c.label;
      ASSERT_TRUE(testing_support::WriteTextFile(documents + "/sub/inside", std::string(500, 's'))) << c.label;
      ASSERT_EQ(mkfifo((documents + "/fifo").c_str(), 0600), 0) << c.label;
      ASSERT_TRUE(testing_support::WriteTextFile(documents + "/other", "x")) << c.label;
      // Dated one second after the epoch, "other" is the oldest regular file and so the first to
      // go.
      const timespec oldest[2] = {{1, 0}, {1, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, (documents + "/other").c_str(), oldest, 0), 0) << c.label;
    }
    // Dates are set by hand, one second apart, because files made in quick succession could share
    // a timestamp and leave the oldest undecided.
    time_t second = 1000000;
    for (const Document& d : c.documents) {
      std::string path;
      const int fd = RxExternalObjectRemote::CreateDocumentFile(documents, d.name, 1, &path, c.bounds);
      ASSERT_GE(fd, 0) << c.label << " " << d.name;
      bool refused = false;
      uint64_t written = 0;
      for (uint64_t size : d.growth) {
        // Room is asked for the new total before the bytes are written, so the directory does not
        // exceed its bound in between.
        if (!RxExternalObjectRemote::MakeRoomForDocument(documents, path, size, c.bounds)) {
          refused = true;
          break;
        }
        // Writes just the difference to the previous total, which is why the sizes of a document
        // must not decrease.
        const std::string more(size - written, 'd');
        ASSERT_EQ(write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size())) << c.label;
        written = size;
      }
      close(fd);
      if (refused) {
        // A refusal leaves the partial file in place; removing it falls to the writer, a part the
        // test plays here.
        ASSERT_EQ(unlink(path.c_str()), 0) << c.label;
        continue;
      }
      const timespec when[2] = {{second, 0}, {second, 0}};
      ++second;
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), when, 0), 0) << c.label;
    }
    std::vector<std::string> left;
    uint64_t bytes = 0;
    DIR* dir = opendir(documents.c_str());
    ASSERT_NE(dir, nullptr) << c.label;
    while (const dirent* entry = readdir(dir)) {
      struct stat st;
      const std::string name = entry->d_name;
      // Links, FIFOs and directories are skipped, including the "." and ".." entries that readdir
      // returns.
      if (lstat((documents + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      left.push_back(name);
      bytes += static_cast<uint64_t>(st.st_size);
    }
    closedir(dir);
    // readdir promises no order, so the names are sorted to match the table.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left) << c.label;
    EXPECT_LE(left.size(), c.bounds.files) << c.label;
    EXPECT_LE(bytes, c.bounds.bytes) << c.label;
    EXPECT_EQ(testing_support::ReadWholeFile(target), std::string(500, 't')) << c.label;
    // The planted entries must still exist with their own types, not replaced by regular files of
    // the same name.
    if (c.planted) {
      struct stat st;
      EXPECT_EQ(lstat((documents + "/link").c_str(), &st), 0) << c.label;
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.label;
      EXPECT_EQ(lstat((documents + "/fifo").c_str(), &st), 0) << c.label;
      EXPECT_TRUE(S_ISFIFO(st.st_mode)) << c.label;
      EXPECT_EQ(testing_support::ReadWholeFile(documents + "/sub/inside"), std::string(500, 's')) << c.label;
    }
  }
}

// Documents still being written (their descriptor open) beside finished
// ones, then one more: making room for it takes finished files only, never
// one another stream is writing, however old.
TEST(RxDocumentFileTest, AFileBeingWrittenIsNeverRemovedForAnotherDocument) {
  // Whether the test keeps the descriptor open is the one difference between a document being
  // written and a finished one.
  struct Document {
    const char* name;
    uint64_t size;
    bool writing;  // its descriptor stays open
  };
  struct Case {
    const char* label;
    DocumentBounds bounds;
    std::vector<Document> before;  // oldest first
    Document newcomer;
    bool made;                      // the newcomer's file is made
    bool room;                      // and given room for its size
    std::vector<std::string> left;  // regular files left, sorted
  };
  // In the fourth case 30 + 30 + 30 bytes are present and d asks for 40, making 130. Removing the
  // finished b brings it to exactly 100, although a is older. In the third case 60 + 50 exceeds
  // 100 with nothing finished to remove, so the file is made but gets no room. The file count is
  // already enforced at creation, so in the second case there is no descriptor at all.
  const std::vector<Case> cases = {
      {"the oldest is being written: the finished one after it goes",
       {2, 1000},
       {{"a", 10, true}, {"b", 10, false}},
       {"c", 10, true},
       true,
       true,
       {"a", "c"}},
      {"only a file being written: no file for the newcomer",
       {1, 1000},
       {{"a", 10, true}},
       {"b", 10, true},
       false,
       false,
       {"a"}},
      {"a growing newcomer does not take the bytes of one being written",
       {64, 100},
       {{"a", 60, true}},
       {"b", 50, true},
       true,
       false,
       {"a"}},
      {"two being written and a finished one: only the finished one goes",
       {64, 100},
       {{"a", 30, true}, {"b", 30, false}, {"c", 30, true}},
       {"d", 40, true},
       true,
       true,
       {"a", "c", "d"}},
      {"finished, the oldest goes as before",
       {1, 1000},
       {{"a", 10, false}},
       {"b", 10, true},
       true,
       true,
       {"b"}},
  };
  for (const Case& c : cases) {
    testing_support::TempDir root;
    const std::string documents = root.path() + "/documents";
    ASSERT_EQ(mkdir(documents.c_str(), 0700), 0) << c.label;
    // Holds the descriptors of unfinished documents until the newcomer has been dealt with;
    // closing one earlier would turn it into a finished file.
    std::vector<int> open;
    time_t second = 1000000;
    for (const Document& d : c.before) {
      std::string path;
      const int fd = RxExternalObjectRemote::CreateDocumentFile(documents, d.name, 1, &path, c.bounds);
      ASSERT_GE(fd, 0) << c.label << " " << d.name;
      ASSERT_TRUE(RxExternalObjectRemote::MakeRoomForDocument(documents, path, d.size, c.bounds)) << c.label;
      const std::string bytes(d.size, 'd');
      ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << c.label;
      const timespec when[2] = {{second, 0}, {second, 0}};
      ++second;
      // Sets the date through the descriptor, after the write, since writing would update the
      // modification time again.
      ASSERT_EQ(futimens(fd, when), 0) << c.label;
      if (d.writing) {
        open.push_back(fd);
      } else {
        close(fd);
      }
    }
    std::string path;
    const int fd = RxExternalObjectRemote::CreateDocumentFile(documents, c.newcomer.name, 1, &path, c.bounds);
    EXPECT_EQ(fd >= 0, c.made) << c.label;
    if (fd >= 0) {
      // The newcomer asks for its room but writes nothing: the outcome rests on the size
      // requested.
      const bool room = RxExternalObjectRemote::MakeRoomForDocument(documents, path, c.newcomer.size, c.bounds);
      EXPECT_EQ(room, c.room) << c.label;
      close(fd);
      // A writer refused its room removes its own file.
      if (!room) {
        EXPECT_EQ(unlink(path.c_str()), 0) << c.label;
      }
    }
    // Every file still being written keeps its name.
    for (int written : open) {
      // An open file survives the removal of its name, so reading it would prove nothing. The link
      // count does: it would be 0 had the name been removed.
      struct stat st;
      ASSERT_EQ(fstat(written, &st), 0) << c.label;
      EXPECT_EQ(st.st_nlink, 1u) << c.label;
      close(written);
    }
    std::vector<std::string> left;
    DIR* dir = opendir(documents.c_str());
    ASSERT_NE(dir, nullptr) << c.label;
    while (const dirent* entry = readdir(dir)) {
      struct stat st;
      const std::string name = entry->d_name;
      if (lstat((documents + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) left.push_back(name);
    }
    closedir(dir);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left) << c.label;
  }
}

}  // namespace
}  // namespace quorvex
