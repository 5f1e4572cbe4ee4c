/*
 * Writes a tree of Shortcut objects to an archive and reads it back, then has Python's plistlib
 * act as an independent reader and writer of the same format. Encode puts fields under string
 * keys, and the decoder registered for a kind rebuilds the object from an ArchiveReader. The later
 * tests feed in archives with wrong types, unknown kinds and missing keys, and values that make
 * archiving or reading fail.
 */
#include "platform/foundation/Archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/PropertyList.h"
#include "testing/peers/PythonOracle.h"

namespace platform {
namespace {

// A small archivable tree: a folder of shortcuts, each with a visit count.
class Shortcut : public Archivable {
 public:
  std::string title;
  int64_t visits = 0;
  Date added;
  std::vector<std::shared_ptr<const Archivable>> children;

  std::string ArchiveKind() const override { return "Shortcut"; }
  void Encode(ArchiveWriter& writer) const override {
    writer.Put("title", title);
    writer.Put("visits", visits);
    writer.Put("added", added);
    writer.Put("children", children);
  }
  // The fallbacks for visits and added are -1, unlike the 0 a new Shortcut has for visits, so a
  // test can tell an absent key from a stored default. Children that are not Shortcuts have
  // already been left out by GetObjects.
  static std::shared_ptr<Archivable> Decode(const ArchiveReader& reader) {
    auto s = std::make_shared<Shortcut>();
    s->title = reader.GetString("title").value_or("");
    s->visits = reader.GetInt("visits").value_or(-1);
    s->added = reader.GetDate("added").value_or(Date{-1});
    for (auto& child : reader.GetObjects<Shortcut>("children")) s->children.push_back(child);
    return s;
  }
};

class ArchiveTest : public ::testing::Test {
 protected:
  // Decoding looks up the kind string here, so this must match ArchiveKind() and run before
  // anything is decoded.
  void SetUp() override { ArchiveDecoders::Register("Shortcut", &Shortcut::Decode); }

  // The leaf hangs under both the root and the middle node, which tests an object reached twice
  // and at two depths. Its visit count, 2^40 + 7 = 1099511627783, does not fit in 32 bits, and the
  // root holds the largest int64_t.
  static std::shared_ptr<Shortcut> Tree() {
    auto leaf = std::make_shared<Shortcut>();
    leaf->title = "leaf";
    leaf->visits = (1LL << 40) + 7;
    leaf->added = Date{3600};
    auto middle = std::make_shared<Shortcut>();
    middle->title = "middle";
    middle->visits = -3;
    middle->children = {leaf};
    auto root = std::make_shared<Shortcut>();
    root->title = "root \xE2\x9C\x93";
    root->visits = INT64_MAX;
    root->children = {middle, leaf};
    return root;
  }
};

TEST_F(ArchiveTest, NestedObjectsRoundTrip) {
  std::string path = AppDataRoot() + "/shortcuts.archive";
  std::string error;
  ASSERT_TRUE(ArchiveWriter::WriteFile(path, *Tree(), &error)) << error;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The file can be read and written by its owner and by nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::optional<ArchiveReader> reader = ArchiveReader::FromFile(path, &error);
  ASSERT_TRUE(reader) << error;
  auto root = std::dynamic_pointer_cast<Shortcut>(reader->Decode());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->title, "root \xE2\x9C\x93");
  EXPECT_EQ(root->visits, INT64_MAX);
  ASSERT_EQ(root->children.size(), 2u);
  auto middle = std::dynamic_pointer_cast<const Shortcut>(root->children[0]);
  ASSERT_EQ(middle->children.size(), 1u);
  auto leaf = std::dynamic_pointer_cast<const Shortcut>(middle->children[0]);
  EXPECT_EQ(leaf->visits, (1LL << 40) + 7);
  EXPECT_EQ(leaf->added, Date{3600});
}

TEST_F(ArchiveTest, PythonPlistlibReadsTheArchive) {
  std::optional<std::string> bytes = ArchiveWriter::Archive(*Tree());
  ASSERT_TRUE(bytes);
  // A match at position 0 makes this a prefix test: the bytes must start with the binary property
  // list header.
  ASSERT_EQ(bytes->rfind("bplist00", 0), 0u);
  // Prints one line per node, indented two spaces per level, so the expected text shows nesting
  // and order as well as values.
  const char* script = R"PY(
import plistlib, sys
root = plistlib.loads(sys.stdin.buffer.read(), fmt=plistlib.FMT_BINARY)
def walk(node, depth):
    print("%s%s %s %d %s" % ("  " * depth, node["$kind"], node["title"], node["visits"], node["added"].isoformat()))
    for child in node["children"]:
        walk(child, depth + 1)
walk(root, 0)
)PY";
  std::string out;
  ASSERT_TRUE(testing_support::RunPython(script, *bytes, out));
  // The shared leaf appears twice, written out in full at both places. Dates count from the start
  // of 2001, so an untouched date prints as that midnight and Date{3600} as one hour later.
  EXPECT_EQ(out,
            "Shortcut root \xE2\x9C\x93 9223372036854775807 2001-01-01T00:00:00\n"
            "  Shortcut middle -3 2001-01-01T00:00:00\n"
            "    Shortcut leaf 1099511627783 2001-01-01T01:00:00\n"
            "  Shortcut leaf 1099511627783 2001-01-01T01:00:00\n");
}

TEST_F(ArchiveTest, UnknownKindsMissingKeysAndOtherTypesReadAsAbsent) {
  // Built in Python because Shortcut's own Encode could not produce these mismatched fields.
  const char* script = R"PY(
import plistlib, sys
doc = {"$kind": "Shortcut", "title": 12, "visits": 5,
       "children": [{"$kind": "Gadget", "title": "x"},
                    {"$kind": "Shortcut", "title": "kept", "visits": 1},
                    "not a dictionary",
                    {"title": "no kind"}],
       "extra": {"$kind": "Gadget"}}
sys.stdout.buffer.write(plistlib.dumps(doc, fmt=plistlib.FMT_BINARY))
)PY";
  std::string out;
  ASSERT_TRUE(testing_support::RunPython(script, "", out));
  std::optional<ArchiveReader> reader = ArchiveReader::FromBytes(out);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->Kind(), "Shortcut");
  EXPECT_FALSE(reader->GetString("title"));  // an integer there
  EXPECT_FALSE(reader->GetInt("missing"));
  EXPECT_EQ(reader->GetDouble("visits"), 5.0);  // integers read as doubles
  // No decoder is registered for "Gadget", so the lookup gives null instead of failing the whole
  // archive.
  EXPECT_EQ(reader->GetObject<Shortcut>("extra"), nullptr);
  auto children = reader->GetObjects<Shortcut>("children");
  // Of the four entries one remains: the unknown kind, the string and the dictionary without a
  // kind are dropped, and the good one among them is still read.
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0]->title, "kept");
  auto root = ArchiveReader::Unarchive<Shortcut>(out);
  ASSERT_NE(root, nullptr);
  // The stored title is the integer 12, which GetString treats as absent, so Decode falls back to
  // "".
  EXPECT_EQ(root->title, "");
  EXPECT_EQ(root->added, Date{-1});  // absent
}

TEST_F(ArchiveTest, ValuesAnArchiveCannotHoldFailTheArchive) {
  class Holder : public Archivable {
   public:
    std::string ArchiveKind() const override { return "Holder"; }
    void Encode(ArchiveWriter& writer) const override { writer.Put("nothing", Value()); }
  };
  std::string error;
  // One null value is enough to fail the archive, and the error names the key it was put under.
  EXPECT_FALSE(ArchiveWriter::Archive(Holder(), &error));
  EXPECT_NE(error.find("nothing"), std::string::npos);
  EXPECT_FALSE(ArchiveReader::FromBytes("garbage"));
  // A well-formed property list is still refused when its top level is an array, not a dictionary.
  EXPECT_FALSE(ArchiveReader::FromBytes(*PropertyList::Serialize(Value(Array{1}), PropertyList::Format::kBinary)));
}

}  // namespace
}  // namespace platform
