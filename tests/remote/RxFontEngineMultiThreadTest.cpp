/*
 * Exercises the font engine from directory listing to rendered glyphs, using a directory that
 * mixes one good font with names and files that must be refused. Callers look up a face by name,
 * open it with a size and style, fetch bitmaps or outlines, and close it again. The results are
 * records kept per thread, so the tests copy what they need or rely on no further request from the
 * same thread. The last fixture ties the engine's lifetime to the remote context and its
 * configuration switch.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "remote/context/RxConfig.h"
#include "remote/text/RxFontEngineMultiThread.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fakes/TempDir.h"
#include "tests/remote/RxTestSupport.h"

namespace quorvex {
namespace {

const char kSans[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
// Glyph indices of DejaVu Sans.
constexpr uint32_t kGlyphH = 43;
constexpr uint32_t kGlyphSpace = 3;

// Errors are not reported: a missing source leaves an empty target. The streams close on return,
// so the data is on disk for the next step.
void CopyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
}

// Creates the file or truncates an existing one; without content it has zero length.
void Touch(const std::string& path, const std::string& content = "") {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// A font directory with one real face, names the engine must ignore, a link
// to a real face and a file that is no font.
class FontDirectory {
 public:
  FontDirectory() {
    CopyFile(kSans, Path("Sans.ttf"));
    // These files are empty, which separates the two checks: b.otf and c.ttc pass the name filter
    // and can fail only when opened.
    for (const char* name : {"A.TTF", "b.otf", "c.ttc", "d.woff", "x"}) Touch(Path(name));
    Touch(Path("garbage.ttf"), std::string(4096, 'g'));
    // The target is a good font, so a failure to open this name comes from its being a link and
    // not from the content.
    EXPECT_EQ(symlink(kSans, Path("link.ttf").c_str()), 0);
  }
  std::string Path(const std::string& name) const { return m_dir.path() + "/" + name; }
  const std::string& path() const { return m_dir.path(); }

 private:
  testing_support::TempDir m_dir;
};

TEST(RxFontEngineNamesTest, DirectoryListingKeepsFontSuffixesOnly) {
  const std::vector<FileSystem::PathString> listing = {"A.TTF", "b.otf", "c.ttc", "d.woff", "x", ".ttf", "ttf"};
  // The match is on the ending and is case sensitive: A.TTF is dropped, the bare suffix .ttf is
  // kept, and ttf without its dot is not. The order of the listing is preserved.
  EXPECT_EQ(RxFontEngineMultiThread::FilterFontFileNames(listing), (std::vector<std::string>{"b.otf", "c.ttc", ".ttf"}));
}

TEST(RxFontEngineNamesTest, FaceNamesOutsideTheListingHaveNoFace) {
  FontDirectory dir;
  RxFontEngineMultiThread engine(dir.path(), RxFontEngineMultiThread::kDefaultByteBudget);
  struct Case {
    std::string name;
    bool face;
  };
  // A name has to equal a listed one exactly, so path forms fail even where they would lead to the
  // same file. The explicit length 11 (8 + 1 + 2) keeps the null byte inside the string; a
  // comparison that stopped there would wrongly match Sans.ttf.
  const Case cases[] = {
      {"Sans.ttf", true},
      {"b.otf", true},
      {"c.ttc", true},
      {"link.ttf", true},  // listed; opening it fails later
      {"A.TTF", false},
      {"d.woff", false},
      {"x", false},
      {"missing.ttf", false},
      {"", false},
      {"../Sans.ttf", false},
      {"./Sans.ttf", false},
      {"sub/Sans.ttf", false},
      {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", false},
      {std::string("Sans.ttf\0.x", 11), false},
      {std::string("Sans.ttf") + '\0', false},
      {"..", false},
      {"..ttf", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine.GetFaceInfo(c.name) != nullptr, c.face);
  }
}

TEST(RxFontEngineNamesTest, FaceInfosAreKeptAndNumbered) {
  FontDirectory dir;
  RxFontEngineMultiThread engine(dir.path(), RxFontEngineMultiThread::kDefaultByteBudget);
  RxFaceInfo* first = engine.GetFaceInfo("Sans.ttf");
  ASSERT_TRUE(first);
  // The repeated request returns the same object and uses up no number, which is why the next face
  // gets the id directly after the first.
  EXPECT_EQ(engine.GetFaceInfo("Sans.ttf"), first);
  RxFaceInfo* second = engine.GetFaceInfo("b.otf");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->faceId, first->faceId + 1);
  EXPECT_EQ(first->path.GetString(), dir.Path("Sans.ttf"));
}

TEST(RxFontEngineNamesTest, EmptyDirectoryWarns) {
  testing_support::TempDir empty;
  // The capture has to exist before the engine, because the warning is logged during construction.
  testing_support::LogCapture log;
  RxFontEngineMultiThread engine(empty.path(), RxFontEngineMultiThread::kDefaultByteBudget);
  EXPECT_TRUE(log.Contains("RxFontEngineMultiThread: WARNING! No font files were found in '" + empty.path() + "'."));
  EXPECT_TRUE(engine.GetFontFileNames().empty());
}

class RxFontEngineTest : public ::testing::Test {
 protected:
  RxFontEngineTest() : m_engine(m_dir.path(), RxFontEngineMultiThread::kDefaultByteBudget) {}

  struct Metrics {
    int width, rows, left, top;
  };

  // Renders one glyph in its own selection; false when the face does not open.
  bool Render(const char* name, uint32_t glyph, uint32_t size, bool bold, bool italic, Metrics& m) {
    RxFaceInfo* face = m_engine.GetFaceInfo(name);
    if (!face || !m_engine.OpenFace(face, size, bold, italic)) return false;
    const RxFontEngineRemote::FontBitmap* bitmap = m_engine.GetFontBitmap(glyph);
    // The numbers are copied out while the face is still selected. Without a bitmap, m keeps the
    // caller's values.
    if (bitmap) m = {bitmap->width, bitmap->rows, bitmap->left, bitmap->top};
    m_engine.CloseFace();
    return bitmap != nullptr;
  }

  // One glyph's outline in its own selection; null when the face does not
  // open or the glyph has none.
  platform::RefPtr<platform::MutablePath> Outline(RxFaceInfo* face, uint32_t glyph, uint32_t size, bool bold) {
    if (!face || !m_engine.OpenFace(face, size, bold, false)) return nullptr;
    const RxFontEngineRemote::FontOutline* outline = m_engine.GetFontOutline(glyph);
    // Taking a reference keeps the path usable after the selection ends and after the thread's
    // outline record is reused.
    platform::RefPtr<platform::MutablePath> path = outline ? outline->path : nullptr;
    m_engine.CloseFace();
    return path;
  }

  // Declared before the engine, since members are constructed in this order and the engine lists
  // the directory in its constructor.
  FontDirectory m_dir;
  RxFontEngineMultiThread m_engine;
};

TEST_F(RxFontEngineTest, FacesThatCannotBeOpenedFailTheSelection) {
  testing_support::LogCapture log;
  Metrics m{};
  // The name is listed, so the lookup succeeds and it is the opening that fails. A failed opening
  // is not followed by CloseFace, so it must leave no selection behind.
  EXPECT_FALSE(Render("link.ttf", kGlyphH, 20, false, false, m));
  EXPECT_TRUE(log.Contains("RxFontEngineMultiThread: unable to open font file '" + m_dir.Path("link.ttf") + "'"));
  EXPECT_FALSE(Render("garbage.ttf", kGlyphH, 20, false, false, m));
  EXPECT_TRUE(log.Contains("RxFontEngineMultiThread: unknown file format '" + m_dir.Path("garbage.ttf") + "'"));
  EXPECT_FALSE(Render("b.otf", kGlyphH, 20, true, false, m));  // empty file
  // The engine is still usable afterwards.
  EXPECT_TRUE(Render("Sans.ttf", kGlyphH, 20, false, false, m));
}

TEST_F(RxFontEngineTest, FakeBoldWidensByStrength) {
  struct Case {
    uint32_t size;
    int extraWidth;
    int extraTop;
  };
  // 20 px: s = 35, one pixel wider, same top; 72 px: s = 128, two pixels
  // both ways.
  for (const Case& c : {Case{20, 1, 0}, Case{72, 2, 2}}) {
    SCOPED_TRACE(c.size);
    Metrics plain{}, bold{};
    ASSERT_TRUE(Render("Sans.ttf", kGlyphH, c.size, false, false, plain));
    ASSERT_TRUE(Render("Sans.ttf", kGlyphH, c.size, true, false, bold));
    EXPECT_EQ(bold.width, plain.width + c.extraWidth);
    EXPECT_EQ(bold.top, plain.top + c.extraTop);
    // An unchanged left edge means that the added columns lie on the right.
    EXPECT_EQ(bold.left, plain.left);
    // Emboldening works on a copy: the cached glyph stays plain.
    Metrics again{};
    ASSERT_TRUE(Render("Sans.ttf", kGlyphH, c.size, false, false, again));
    EXPECT_EQ(again.width, plain.width);
  }
}

TEST_F(RxFontEngineTest, FakeItalicShearsAndLeavesLaterSelectionsUpright) {
  Metrics plain{}, italic{}, after{};
  ASSERT_TRUE(Render("Sans.ttf", kGlyphH, 40, false, false, plain));
  ASSERT_TRUE(Render("Sans.ttf", kGlyphH, 40, false, true, italic));
  // A shear of 0.25 over the glyph's height widens it by about a quarter of it.
  EXPECT_GE(italic.width, plain.width + plain.rows / 4 - 2);
  // Rendering upright again at the same size shows that the shear does not stay on the shared
  // face.
  ASSERT_TRUE(Render("Sans.ttf", kGlyphH, 40, false, false, after));
  EXPECT_EQ(after.width, plain.width);
}

TEST_F(RxFontEngineTest, SpaceHasAnEmptyBitmap) {
  // The -1 values make sure that the zeros below were written by Render. A glyph without pixels
  // still yields a bitmap record, unlike a failed one.
  Metrics m{-1, -1, 0, 0};
  ASSERT_TRUE(Render("Sans.ttf", kGlyphSpace, 20, false, false, m));
  EXPECT_EQ(m.width, 0);
  EXPECT_EQ(m.rows, 0);
}

TEST_F(RxFontEngineTest, OutlinesAreWholePixelsWithYDown) {
  RxFaceInfo* face = m_engine.GetFaceInfo("Sans.ttf");
  platform::RefPtr<platform::MutablePath> plain = Outline(face, kGlyphH, 40, false);
  ASSERT_TRUE(plain);
  const platform::Rect box = plain->BoundingBox();
  // An upright H stands above the baseline: y grows downward, so it is negative.
  EXPECT_LT(box.y, -20);
  // The H rests on the baseline at y = 0, with half a pixel of tolerance.
  EXPECT_LE(box.y + box.height, 0.5);
  for (const auto& e : plain->Elements()) {
    // An element fills only as many points as its type needs, so the remaining ones must not be
    // read.
    for (int i = 0; i < platform::PathElementPointCount(e.type); ++i) {
      EXPECT_EQ(e.points[i].x, std::floor(e.points[i].x));
      EXPECT_EQ(e.points[i].y, std::floor(e.points[i].y));
    }
  }
  platform::RefPtr<platform::MutablePath> bold = Outline(face, kGlyphH, 40, true);
  ASSERT_TRUE(bold);
  EXPECT_GT(bold->BoundingBox().width, box.width);
}

TEST_F(RxFontEngineTest, ResultsBelongToTheirThread) {
  // Each thread keeps its own bitmap record: another thread's request does
  // not change it, and a thread's exit frees its data.
  RxFaceInfo* face = m_engine.GetFaceInfo("Sans.ttf");
  ASSERT_TRUE(face);
  const RxFontEngineRemote::FontBitmap* mine = nullptr;
  if (m_engine.OpenFace(face, 30, false, false)) {
    // The record stays valid after CloseFace until this thread's next bitmap request, so the main
    // thread makes none before the final comparison.
    mine = m_engine.GetFontBitmap(kGlyphH);
    m_engine.CloseFace();
  }
  ASSERT_TRUE(mine);
  const int width = mine->width;
  // A copy of the bytes, because comparing the record with itself would miss a change.
  std::vector<uint8_t> pixels(mine->buffer, mine->buffer + mine->byteCount);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The loop variable is captured by value, as it changes while the threads run. Sizes go from
    // 30 to 33, bold for threads 0 and 2, and the glyph range includes the H, so thread 0 works on
    // the main thread's glyph and size.
    threads.emplace_back([this, face, t] {
      for (uint32_t glyph = 36; glyph < 60; ++glyph) {
        if (!m_engine.OpenFace(face, 30 + t, t % 2 == 0, false)) continue;
        const RxFontEngineRemote::FontBitmap* b = m_engine.GetFontBitmap(glyph);
        if (b && b->byteCount) {
          // Touches the last byte to show that the whole buffer is readable; volatile keeps the
          // compiler from removing the read.
          volatile uint8_t sink = b->buffer[b->byteCount - 1];
          (void)sink;
        }
        m_engine.GetFontOutline(glyph);
        m_engine.CloseFace();
      }
    });
  }
  // Joining waits for each thread's exit cleanup as well, so the count below covers just the main
  // thread's data.
  for (auto& t : threads) t.join();
  EXPECT_EQ(mine->width, width);
  EXPECT_EQ(std::vector<uint8_t>(mine->buffer, mine->buffer + mine->byteCount), pixels);
  EXPECT_EQ(m_engine.GetThreadDataCountForTesting(), 1u);
}

class RxFontEngineContextTest : public RxContextFixture {
 protected:
  void TearDown() override {
    // The configuration is shared by the process, so the switch is restored even when the test
    // stops early.
    RxConfig::Instance()->fontEngineEnabled = true;
    RxContextFixture::TearDown();
  }
  FontDirectory m_dir;
};

TEST_F(RxFontEngineContextTest, EngineLivesFromInitToUninit) {
  EXPECT_FALSE(m_context->GetFontEngine());  // no directory
  m_context->InitRemote(m_rep.get(), HostAddr(), {}, m_dir.path(), RxFontEngineMultiThread::kDefaultByteBudget);
  RxFontEngineMultiThread* engine = m_context->GetFontEngine();
  ASSERT_TRUE(engine);
  EXPECT_TRUE(engine->GetFaceInfo("Sans.ttf"));
  // A second initialization with the same directory keeps the running engine, and with it the face
  // pointers already handed out.
  m_context->InitRemote(m_rep.get(), HostAddr(), {}, m_dir.path(), RxFontEngineMultiThread::kDefaultByteBudget);
  EXPECT_EQ(m_context->GetFontEngine(), engine);
  m_context->Uninit();
  EXPECT_FALSE(m_context->GetFontEngine());

  RxConfig::Instance()->fontEngineEnabled = false;
  // The switch is consulted during initialization: the same arguments that made an engine before
  // now make none.
  m_context->InitRemote(m_rep.get(), HostAddr(), {}, m_dir.path(), RxFontEngineMultiThread::kDefaultByteBudget);
  EXPECT_FALSE(m_context->GetFontEngine());
}

}  // namespace
}  // namespace quorvex
