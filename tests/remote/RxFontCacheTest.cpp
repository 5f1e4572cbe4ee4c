/*
 * Checks the font cache file byte by byte, in both directions. Fonts are announced and given glyph
 * outlines, Save() writes them, and the result is compared as hex; Load() reads such a file back,
 * recreates the fonts and announces each through the replication context, where the tests look for
 * the creation events. Glyph changes and most saves and loads run on the shared runner through
 * OnRunner(). Called from the main thread, Save() just posts the work, so the runner must be
 * drained before the file is read.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/system/FileSystem.h"
#include "remote/text/RxFontCG.h"
#include "remote/text/RxFontCache.h"
#include "testing/Hex.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fakes/TempDir.h"
#include "tests/remote/RxTestSupport.h"

namespace quorvex {
namespace {

using testing_support::FromHex;
using testing_support::ToHex;

// Two 16-byte font keys in hex, with no byte in common, so mixed-up records would show.
const char kKey[] = "000102030405060708090a0b0c0d0e0f";
const char kKey2[] = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
// Glyph 2: a 9-byte move to (0, 0); glyph 7: three unknown kind bytes.
const char kGlyph2[] = "00" "00000000" "00000000";
const char kGlyph7[] = "070809";

// Gives each test a temporary directory, fonts to fill and a count of the announcements sent.
class RxFontCacheTest : public RxContextFixture {
 protected:
  std::string PathOf(const char* name) const { return m_dir.path() + "/" + name; }

  std::string ReadFile(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  void WriteFile(const std::string& path, const std::string& bytes) const {
    ASSERT_TRUE(FileSystem::Instance()->SaveToFile(path, bytes));
  }

  // Announces a font with its key as raw bytes and fetches the object made for it. The cast relies
  // on the context creating its fonts as RxFontCG.
  SmartPointer<RxFontCG> AnnounceFont(uint32_t id, const char* keyHex) {
    EXPECT_TRUE(m_rep->Announce(id, PackValue(static_cast<int>(RxContextType::kFont)),
                                {{RxFont::kFontKeyAttribute, PackValue(FromHex(keyHex))}}));
    SmartPointer<RxFont> font = m_context->GetObject<RxFont>(id);
    return SmartPointer<RxFontCG>(static_cast<RxFontCG*>(font.get()));
  }

  // Runs on the "RxContext" runner and waits.
  template <class F>
  auto OnRunner(F f) {
    // The closure writes to this local by reference, so the drain below has to finish before the
    // function returns. The result type must be default-constructible and not void, which is why
    // callers with nothing to report return true.
    decltype(f()) result{};
    EXPECT_TRUE(RxContext::PostClosure(FROM_HERE, [&] { result = f(); }));
    EXPECT_TRUE(DrainSharedRunner());
    return result;
  }

  void SetGlyph(const SmartPointer<RxFontCG>& font, uint16_t glyph, const char* hex) {
    // The decoded bytes live in this frame and the closure takes a pointer to them; that holds
    // because OnRunner() waits.
    const std::string bytes = FromHex(hex);
    OnRunner([&] {
      font->OnSetGlyphOutline(glyph, reinterpret_cast<const uint8_t*>(bytes.data()),
                              static_cast<int32_t>(bytes.size()), true);
      return true;
    });
  }

  // Gives a 32-bit number as hex with its lowest byte first, the way the file stores its length:
  // 10 + 8 = 18 becomes "12000000".
  static std::string U32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return ToHex(s);
  }

  // Counts creation events whose type is a font announcement, passing over other kinds and events
  // without an integer type. The events add up over a test, so a count covers all loads so far.
  size_t AnnouncementCount() const {
    size_t count = 0;
    for (const auto& e : m_rep->SentEvents()) {
      if (e.kind != testing_support::FakeRepContext::Sent::kCreate) continue;
      auto type = e.attributes.find(RepObject::kTypeAttribute);
      if (type != e.attributes.end() && type->second.IsInt32() &&
          type->second.GetInt32() == RxContextType::kFontAnnouncement) {
        ++count;
      }
    }
    return count;
  }

  testing_support::TempDir m_dir;
};

TEST_F(RxFontCacheTest, EmptyCacheSavesTheHeaderOnly) {
  const std::string path = PathOf("font_cache");
  EXPECT_TRUE(OnRunner([&] { return m_context->GetFontCache()->Save(path); }));
  // Six bytes of magic and a four-byte length that counts the header itself: 10, or 0a. Loading
  // such a file succeeds and announces nothing.
  EXPECT_EQ(ToHex(ReadFile(path)), "524246433032" "0a000000");
  EXPECT_TRUE(OnRunner([&] { return m_context->GetFontCache()->Load(path); }));
  EXPECT_EQ(AnnouncementCount(), 0u);
}

TEST_F(RxFontCacheTest, TwoGlyphFileIsByteExact) {
  SmartPointer<RxFontCG> font = AnnounceFont(40, kKey);
  // Glyph 7 is set before glyph 2, yet the file must list 2 first: records are written in order of
  // glyph number, not of arrival.
  SetGlyph(font, 7, kGlyph7);
  SetGlyph(font, 2, kGlyph2);
  // A second font whose only glyph was removed writes no record.
  SmartPointer<RxFontCG> emptied = AnnounceFont(41, kKey2);
  SetGlyph(emptied, 1, kGlyph7);
  OnRunner([&] {
    emptied->OnRemoveGlyph(1);
    return true;
  });
  const std::string path = PathOf("font_cache");
  EXPECT_TRUE(OnRunner([&] { return m_context->GetFontCache()->Save(path); }));
  // After the header come the key, a two-byte glyph count, and for each glyph its number, outline
  // length and outline. The length covers the whole file: 10 + 16 + 2 + (4 + 9) + (4 + 3) = 48, or
  // 0x30.
  const std::string expected = std::string("524246433032") + "30000000" + kKey + "0200" + "0200" + "0900" + kGlyph2 +
                               "0700" + "0300" + kGlyph7;
  EXPECT_EQ(ToHex(ReadFile(path)), expected);
  EXPECT_EQ(ReadFile(path).size(), 48u);
}

TEST_F(RxFontCacheTest, SaveOnTheMainThreadIsPosted) {
  SmartPointer<RxFontCG> font = AnnounceFont(40, kKey);
  SetGlyph(font, 7, kGlyph7);
  const std::string path = PathOf("posted");
  EXPECT_TRUE(m_context->GetFontCache()->Save(path));
  ASSERT_TRUE(DrainSharedRunner());
  // Header, key, glyph count, glyph header and a three-byte outline: 35 bytes in all.
  EXPECT_EQ(ReadFile(path).size(), 10u + 16 + 2 + 4 + 3);
  // An unwritable place: the posted save fails, but the caller only learns
  // that it was posted; on the runner the real outcome is reported.
  EXPECT_FALSE(OnRunner([&] { return m_context->GetFontCache()->Save(m_dir.path() + "/missing/dir/file"); }));
  EXPECT_FALSE(OnRunner([&] { return m_context->GetFontCache()->Save(std::string()); }));
}

// The first font takes the file to 48 bytes and the second adds 16 + 2 + 4 + 3 = 25, giving 73, or
// 0x49. One announcement per font is expected, in file order.
TEST_F(RxFontCacheTest, LoadRestoresFontsAndAnnouncesThem) {
  const std::string file = std::string("524246433032") + "49000000" + kKey + "0200" + "0200" + "0900" + kGlyph2 +
                           "0700" + "0300" + kGlyph7 + kKey2 + "0100" + "0500" + "0300" + kGlyph7;
  ASSERT_EQ(FromHex(file).size(), 0x49u);
  const std::string path = PathOf("font_cache");
  WriteFile(path, FromHex(file));
  EXPECT_TRUE(OnRunner([&] { return m_context->GetFontCache()->Load(path); }));

  std::vector<testing_support::FakeRepContext::Sent> creates;
  for (const auto& e : m_rep->SentEvents()) {
    if (e.kind == testing_support::FakeRepContext::Sent::kCreate) creates.push_back(e);
  }
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0].attributes.at(RepObject::kTypeAttribute).GetInt32(), RxContextType::kFontAnnouncement);
  EXPECT_EQ(ToHex(creates[0].attributes.at(1).GetString()), kKey);
  // The announcement carries glyph numbers and outline lengths but no outlines: glyph 2 with 9
  // bytes, glyph 7 with 3, each number in two bytes, low byte first.
  EXPECT_EQ(ToHex(creates[0].attributes.at(2).GetString()), "0200" "0900" "0700" "0300");
  EXPECT_EQ(ToHex(creates[1].attributes.at(1).GetString()), kKey2);
  EXPECT_EQ(ToHex(creates[1].attributes.at(2).GetString()), "0500" "0300");

  // The restored fonts hold the outlines and are cached under their new ids.
  SmartPointer<RxObject> restored = m_context->GetObject<RxObject>(creates[0].objectId);
  ASSERT_TRUE(restored);
  auto* font = static_cast<RxFontCG*>(restored.get());
  ASSERT_TRUE(font->GetGlyphOutline(2));
  EXPECT_EQ(font->GetGlyphOutline(2)->Elements().size(), 1u);
  EXPECT_EQ(m_context->GetFontCache()->GetGlyphCountForTesting(creates[0].objectId), 2u);

  // Saved again, the same records come back.
  const std::string again = PathOf("again");
  EXPECT_TRUE(OnRunner([&] { return m_context->GetFontCache()->Save(again); }));
  // Equality with the input shows that the fonts keep their order as well as their contents.
  EXPECT_EQ(ToHex(ReadFile(again)), file);
}

TEST_F(RxFontCacheTest, MalformedFilesAreRejectedWhole) {
  const std::string good = std::string("524246433032") + "23000000" + kKey + "0100" + "0700" + "0300" + kGlyph7;
  ASSERT_EQ(FromHex(good).size(), 0x23u);
  struct Case {
    const char* name;
    std::string hex;
  };
  // Offsets count hex digits: 12 is the end of the magic, 20 the end of the length, and the 36
  // digits after that are the key and glyph count. The rows about cut or overlong records state
  // the true file size, so they get past the length check and must fail on the record itself.
  const Case cases[] = {
      {"bad magic", "524246433031" + good.substr(12)},
      {"length one short", good.substr(0, 12) + "22000000" + good.substr(20)},
      {"length one long", good.substr(0, 12) + "24000000" + good.substr(20)},
      {"short magic", "5242"},
      {"no length", "524246433032" "0a00"},
      {"outline longer than the file", good.substr(0, 12) + "23000000" + good.substr(20, 36) + "0700" + "0400" + kGlyph7},
      {"more glyphs than the file", good.substr(0, 12) + "23000000" + kKey + "0200" + good.substr(56)},
      {"key cut short", "524246433032" + U32(10 + 8) + "0001020304050607"},
      {"glyph header cut short", "524246433032" + U32(10 + 16 + 2 + 2) + kKey + "0100" + "0700"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = PathOf("bad");
    const std::string bytes = FromHex(c.hex);
    WriteFile(path, bytes);
    EXPECT_FALSE(OnRunner([&] { return m_context->GetFontCache()->Load(path); }));
    // The count must stay at zero even where the first glyph was readable, as in the row that
    // claims two glyphs and holds one.
    EXPECT_EQ(AnnouncementCount(), 0u);
  }
  EXPECT_FALSE(OnRunner([&] { return m_context->GetFontCache()->Load(PathOf("absent")); }));
  EXPECT_FALSE(OnRunner([&] { return m_context->GetFontCache()->Load(std::string()); }));
  // The well-formed file itself loads.
  WriteFile(PathOf("good"), FromHex(good));
  EXPECT_TRUE(OnRunner([&] { return m_context->GetFontCache()->Load(PathOf("good")); }));
  EXPECT_EQ(AnnouncementCount(), 1u);
}

TEST_F(RxFontCacheTest, LoadWithoutReplicationContextWarns) {
  m_context->ResetForTesting();
  // Starts a session with a null replication context. The file is well formed, so the load can
  // fail only at the announcing stage.
  m_context->InitRemote(nullptr, HostAddr(), {}, FileSystem::PathString(), 0);
  const std::string file = std::string("524246433032") + "23000000" + kKey + "0100" + "0700" + "0300" + kGlyph7;
  WriteFile(PathOf("font_cache"), FromHex(file));
  // Set up before the load, so that the warning is captured.
  testing_support::LogCapture log;
  EXPECT_FALSE(OnRunner([&] { return m_context->GetFontCache()->Load(PathOf("font_cache")); }));
  EXPECT_TRUE(log.Contains("WARNING! RxFontCache::Load() failed on creating RepObject."));
}

TEST_F(RxFontCacheTest, EachSessionGetsAnEmptyCache) {
  SmartPointer<RxFontCG> font = AnnounceFont(40, kKey);
  SetGlyph(font, 7, kGlyph7);
  SmartPointer<RxFontCache> first = m_context->GetFontCache();
  EXPECT_EQ(first->GetFontCountForTesting(), 1u);
  m_context->InitRemote(m_rep.get(), HostAddr(), {}, FileSystem::PathString(), 0);
  ASSERT_TRUE(m_context->GetFontCache());
  // The old cache is still held by first, so its memory cannot be reused and different addresses
  // do mean different caches.
  EXPECT_NE(m_context->GetFontCache().get(), first.get());
  EXPECT_EQ(m_context->GetFontCache()->GetFontCountForTesting(), 0u);
  m_context->Uninit();
  EXPECT_FALSE(m_context->GetFontCache());
  // A save posted from the main thread keeps its cache alive past Uninit.
  EXPECT_TRUE(first->Save(PathOf("late")));
  // Drops the test's reference before the drain, leaving the posted save to keep the cache alive.
  // The full 35 bytes then show that its glyph was still there when the save ran.
  first = nullptr;
  ASSERT_TRUE(DrainSharedRunner());
  EXPECT_EQ(ReadFile(PathOf("late")).size(), 10u + 16 + 2 + 4 + 3);
}

}  // namespace
}  // namespace quorvex
