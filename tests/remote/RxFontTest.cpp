/*
 * Feeds hand-built bytes to the remote font and checks the outlines, attributes and notifications
 * that result. The first tests call the outline decoder directly; the others announce a font on a
 * simulated server connection, deliver packages and look at the font object. Packages are handled
 * on a shared runner, so results may be read only after it has been drained. An outline is a run
 * of kind bytes, each followed by the little-endian floats its kind needs: 0 move, 1 line, 2
 * quadratic curve, 3 cubic curve, 4 close.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "remote/text/RxFontCG.h"
#include "remote/text/RxFontCache.h"
#include "testing/Hex.h"
#include "tests/remote/RxTestSupport.h"

namespace quorvex {
namespace {

using platform::Path;
using ElementType = platform::Path::ElementType;

// Goes through a string of decoded bytes, which may contain zeros, so the copy uses its length and
// not a terminator.
std::vector<uint8_t> Bytes(const std::string& hex) {
  const std::string b = testing_support::FromHex(hex);
  return std::vector<uint8_t>(b.begin(), b.end());
}

// Move to (10, 20), line to (30, 20), close: 19 bytes.
const char kClosedLine[] = "00" "00002041" "0000a041" "01" "0000f041" "0000a041" "04";

// Decodes from an exact-size heap copy so that a read past the end is caught.
platform::RefPtr<Path> Decode(const std::vector<uint8_t>& bytes) {
  // Empty input still gets a real allocation, so the decoder sees a valid pointer with size 0. The
  // copy is skipped then, because an empty vector may have a null data pointer.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() ? bytes.size() : 1]);
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  return RxFontCG::DecodeOutline(copy.get(), bytes.size());
}

TEST(RxGlyphOutlineTest, ClosedLineVector) {
  platform::RefPtr<Path> path = Decode(Bytes(kClosedLine));
  ASSERT_EQ(path->Elements().size(), 3u);
  EXPECT_EQ(path->Elements()[0].type, ElementType::kMoveTo);
  // The bytes 00 00 20 41 read as 0x41200000, which is the float 10; 00 00 a0 41 is 20.
  EXPECT_EQ(path->Elements()[0].points[0], (platform::Point{10, 20}));
  EXPECT_EQ(path->Elements()[1].type, ElementType::kLineTo);
  EXPECT_EQ(path->Elements()[1].points[0], (platform::Point{30, 20}));
  EXPECT_EQ(path->Elements()[2].type, ElementType::kCloseSubpath);
}

TEST(RxGlyphOutlineTest, CurvesAndUnknownKindsSkipped) {
  // Move (1, 2), unknown 7, quad (3, 4)(5, 6), unknown 9 and 255, cubic
  // (1, 1)(2, 2)(3, 3).
  const std::string hex = std::string("00") + "0000803f" + "00000040" + "07" + "02" + "00004040" + "00008040" +
                          "0000a040" + "0000c040" + "09ff" + "03" + "0000803f" + "0000803f" + "00000040" +
                          "00000040" + "00004040" + "00004040";
  platform::RefPtr<Path> path = Decode(Bytes(hex));
  // An unknown kind costs exactly one byte. If its length were guessed instead, the curves after
  // it would be read out of step.
  ASSERT_EQ(path->Elements().size(), 3u);
  EXPECT_EQ(path->Elements()[1].type, ElementType::kQuadCurveTo);
  EXPECT_EQ(path->Elements()[1].points[0], (platform::Point{3, 4}));
  EXPECT_EQ(path->Elements()[1].points[1], (platform::Point{5, 6}));
  EXPECT_EQ(path->Elements()[2].type, ElementType::kCurveTo);
  EXPECT_EQ(path->Elements()[2].points[2], (platform::Point{3, 3}));
}

TEST(RxGlyphOutlineTest, TruncatedElementsAreDroppedWithoutOverRead) {
  // Every cut of a move followed by a cubic: the cubic appears only whole.
  const std::vector<uint8_t> full = Bytes(std::string("00") + "00000000" + "00000000" + "03" +
                                          std::string(48, '1'));
  for (size_t cut = 0; cut <= full.size(); ++cut) {
    SCOPED_TRACE(cut);
    platform::RefPtr<Path> path = Decode(std::vector<uint8_t>(full.begin(), full.begin() + cut));
    // The move takes 9 bytes, and the cubic one kind byte plus 24 for its points (48 hex digits),
    // 34 in all. Cuts 0 to 8 give nothing, 9 to 33 give the move, and 34 gives both.
    const size_t expected = cut < 9 ? 0 : (cut < full.size() ? 1 : 2);
    EXPECT_EQ(path->Elements().size(), expected);
  }
}

// Records what a font tells a waiting client.
class RecordingClient : public RxResourceClient {
 public:
  void OnResourceUpdate(RxDynamicResource*, bool, bool) override {}
  void OnSubResourceUpdate(RxDynamicSubResource*, uint32_t item, bool needUpdate, bool deleted) override {
    calls.push_back({item, needUpdate, deleted});
  }
  struct Call {
    uint32_t item;
    bool needUpdate;
    bool deleted;
  };
  // Filled without a lock, so tests read it after draining the runner.
  std::vector<Call> calls;
};

class RxFontTest : public RxContextFixture {
 protected:
  static constexpr uint32_t kId = 40;

  SmartPointer<RxFontCG> Announce(const std::map<int32_t, PackValue>& attributes, uint32_t id = kId) {
    // A non-fatal check, because a fatal one cannot be used in a function that returns a value.
    EXPECT_TRUE(m_rep->Announce(id, PackValue(static_cast<int>(RxContextType::kFont)), attributes));
    SmartPointer<RxFont> font = m_context->GetObject<RxFont>(id);
    // The cast is unchecked and relies on the context creating this class for the font type. A
    // missing object stays null through it.
    return SmartPointer<RxFontCG>(static_cast<RxFontCG*>(font.get()));
  }

  void Deliver(const std::string& hex, uint32_t id = kId) {
    ASSERT_TRUE(m_rep->DeliverPackage(id, Bytes(hex)));
    // Waits until the package has been applied, so callers can look at the font immediately. A
    // fatal failure here leaves this helper, not the calling test.
    ASSERT_TRUE(DrainSharedRunner());
  }

  // Builds one record: glyph id and outline length as two little-endian bytes each, the outline,
  // then the cache flag. Glyph 5 with the 19-byte closed line starts 0500 1300 and is 24 bytes
  // long. Two length bytes limit an outline to 65535 bytes.
  static std::string Record(uint16_t glyph, const std::string& outlineHex, bool cache) {
    const std::string outline = testing_support::FromHex(outlineHex);
    std::string r;
    r.push_back(static_cast<char>(glyph & 0xFF));
    r.push_back(static_cast<char>(glyph >> 8));
    r.push_back(static_cast<char>(outline.size() & 0xFF));
    r.push_back(static_cast<char>(outline.size() >> 8));
    r += outline;
    r.push_back(cache ? 1 : 0);
    return testing_support::ToHex(r);
  }
};

TEST_F(RxFontTest, AttributesAreReadOnceAndConverted) {
  struct Case {
    const char* name;
    std::map<int32_t, PackValue> attributes;
    float size;
    int32_t flags;
    std::string face;
    std::string keyHex;
  };
  // Has 19 characters, three more than a key holds, so the expected key ends before XYZ.
  const std::string key16 = "0123456789abcdefXYZ";
  // Attribute 0 is the size, 1 the key, 3 the face name and 4 the style flags. A value of the
  // wrong kind counts as absent and gives the default. The 64-bit flags 0x100000002 keep their low
  // 32 bits, which is 2. An empty keyHex means that the key is not compared.
  const Case cases[] = {
      {"none", {}, 0, 0, "", "00000000000000000000000000000000"},
      {"ints", {{0, PackValue(12)}, {4, PackValue(3)}, {3, PackValue("DejaVuSans.ttf")}}, 12, 3, "DejaVuSans.ttf", ""},
      {"double and int64", {{0, PackValue(13.5)}, {4, PackValue(static_cast<long long>(0x100000002LL))}}, 13.5f, 2,
       "", ""},
      {"wrong kinds", {{0, PackValue("12")}, {4, PackValue("1")}, {3, PackValue(7)}, {1, PackValue(5)}}, 0, 0, "",
       "00000000000000000000000000000000"},
      {"long key", {{1, PackValue(key16)}}, 0, 0, "", testing_support::ToHex(key16.substr(0, 16))},
      {"short key padded", {{1, PackValue("abc")}}, 0, 0, "", "61626300000000000000000000000000"},
  };
  uint32_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id for each case gives a new font object, as attributes are read once per object.
    SmartPointer<RxFontCG> font = Announce(c.attributes, ++id);
    ASSERT_TRUE(font);
    EXPECT_EQ(font->GetFontSize(), c.size);
    EXPECT_EQ(font->GetStyleFlags(), c.flags);
    EXPECT_EQ(font->GetFaceFileName(), c.face);
    if (!c.keyHex.empty()) {
      // The length is given because a key may contain zero bytes.
      EXPECT_EQ(testing_support::ToHex(std::string(reinterpret_cast<const char*>(font->GetFontKey().bytes), 16)),
                c.keyHex);
    }
  }
}

TEST_F(RxFontTest, StyleFlags) {
  SmartPointer<RxFontCG> both = Announce({{4, PackValue(3)}}, 1);
  EXPECT_TRUE(both->FakeBold());
  EXPECT_TRUE(both->FakeItalic());
  // The value 4 sets a bit outside the two style bits and must not turn on either style.
  SmartPointer<RxFontCG> neither = Announce({{4, PackValue(4)}}, 2);
  EXPECT_FALSE(neither->FakeBold());
  EXPECT_FALSE(neither->FakeItalic());
}

TEST_F(RxFontTest, PackagesSetRemoveAndClearOutlines) {
  SmartPointer<RxFontCG> font = Announce({});
  ASSERT_TRUE(font);
  // A leading 00 means that records to store follow. The zero-length outline of glyph 6 is stored
  // as an empty path, which differs from the null returned for glyph 8, never sent.
  Deliver("00" + Record(5, kClosedLine, true) + Record(6, "", false) + Record(7, kClosedLine, false));
  ASSERT_TRUE(font->GetGlyphOutline(5));
  EXPECT_EQ(font->GetGlyphOutline(5)->Elements().size(), 3u);
  ASSERT_TRUE(font->GetGlyphOutline(6));
  EXPECT_TRUE(font->GetGlyphOutline(6)->IsEmpty());
  EXPECT_FALSE(font->GetGlyphOutline(8));
  // Only the record with the cache flag reaches the glyph data cache.
  EXPECT_EQ(m_context->GetFontCache()->GetGlyphCountForTesting(kId), 1u);

  // A leading 01 removes the listed glyph ids, here 5 and 9. Glyph 9 was never stored and is
  // passed over, and glyph 5 also leaves the glyph data cache.
  Deliver("01" "0500" "0900");
  EXPECT_FALSE(font->GetGlyphOutline(5));
  EXPECT_TRUE(font->GetGlyphOutline(7));
  EXPECT_EQ(m_context->GetFontCache()->GetGlyphCountForTesting(kId), 0u);

  // A leading 02 carries no data and drops what is left, here glyphs 6 and 7.
  Deliver("02");
  EXPECT_EQ(font->GetGlyphOutlineCount(), 0u);
  Deliver("09" + Record(5, kClosedLine, true));  // unknown kind
  EXPECT_EQ(font->GetGlyphOutlineCount(), 0u);
}

TEST_F(RxFontTest, CutRecordsStopWithEarlierRecordsApplied) {
  SmartPointer<RxFontCG> font = Announce({});
  const std::string second = Record(2, kClosedLine, false);
  for (size_t keep : {2u, 4u, 10u, 42u}) {  // glyph id, length, part of the outline, all but the flag
    SCOPED_TRACE(keep);
    // Clearing first makes sure that glyph 1 comes from this round's package.
    Deliver("02");
    Deliver("00" + Record(1, kClosedLine, false) + second.substr(0, keep));
    EXPECT_TRUE(font->GetGlyphOutline(1));
    EXPECT_FALSE(font->GetGlyphOutline(2));
  }
  // The last byte is half a glyph id and is ignored, while the complete id before it still takes
  // effect.
  Deliver("01" "0100" "02");
  EXPECT_FALSE(font->GetGlyphOutline(1));
}

TEST_F(RxFontTest, LongRecordGrowsTheScratchBuffer) {
  SmartPointer<RxFontCG> font = Announce({});
  std::string outline;
  // Each line is 9 bytes, so with the opening move the outline has 63009 bytes, just within the
  // two-byte length. The result is 7000 lines plus one move.
  for (int i = 0; i < 7000; ++i) outline += "01" "0000803f" "00000040";  // 63000 bytes of lines
  Deliver("00" + Record(3, "00" "00000000" "00000000" + outline, true));
  ASSERT_TRUE(font->GetGlyphOutline(3));
  EXPECT_EQ(font->GetGlyphOutline(3)->Elements().size(), 7001u);
}

TEST_F(RxFontTest, WaitingClientsAreToldOncePerGlyph) {
  SmartPointer<RxFontCG> font = Announce({});
  RecordingClient client;
  // Registration runs on the same runner that handles packages, so the two cannot overlap. The
  // closure holds references to locals and has to finish before they go away, which the drain
  // ensures.
  ASSERT_TRUE(RxContext::PostClosure(FROM_HERE, [&] {
    font->RegisterResourceClient(&client, 5);
    font->RegisterResourceClient(&client, 6);
  }));
  ASSERT_TRUE(DrainSharedRunner());
  // Two records for glyph 5: the second finds nobody waiting.
  Deliver("00" + Record(5, kClosedLine, false) + Record(5, "00" "00000000" "00000000", false));
  ASSERT_EQ(client.calls.size(), 1u);
  EXPECT_EQ(client.calls[0].item, 5u);
  EXPECT_TRUE(client.calls[0].needUpdate);
  // The deleted flag here ends the wait for this glyph; the font itself lives on.
  EXPECT_TRUE(client.calls[0].deleted);
  // One element instead of three shows that the second record replaced the outline although nobody
  // was notified.
  EXPECT_EQ(font->GetGlyphOutline(5)->Elements().size(), 1u);

  // The server deleting the font releases the remaining waiter.
  ASSERT_TRUE(m_rep->DeleteRemote(kId));
  ASSERT_TRUE(DrainSharedRunner());
  ASSERT_EQ(client.calls.size(), 2u);
  EXPECT_EQ(client.calls[1].item, 6u);
  // Without an update flag the client learns that the glyph will not come, and its wait ends all
  // the same.
  EXPECT_FALSE(client.calls[1].needUpdate);
  EXPECT_TRUE(client.calls[1].deleted);
}

}  // namespace
}  // namespace quorvex
