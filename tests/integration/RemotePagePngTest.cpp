// The whole road of a page: the independent rendering peer replicates paths,
// fonts, gradients, images (a PNG, a JPEG and a snapshot of a second graphics
// context), an embedded object playing VP8 frames and a graphics context
// with a trace and a patch over a real session; the remote rendering context builds them; the graphics context is
// replayed through the render context into a bitmap and written as a PNG,
// which must match the same page drawn by pycairo from its own description.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/net/SockAddr.h"
#include "base/net/SocketStream.h"
#include "base/thread/WaitableEvent.h"
#include "platform/foundation/RunLoop.h"
#include "remote/GraphicsContextSnapshot.h"
#include "remote/RxContext.h"
#include "remote/RxEmbeddedObject.h"
#include "remote/RxGraphicsContextCG.h"
#include "remote/RxImageCG.h"
#include "testing/fakes/TempDir.h"
#include "testing/render/PngPixels.h"
#include "testing/servers/ProcessCertificates.h"
#include "tests/integration/IntegrationTestSupport.h"

namespace quorvex {
namespace {

using integration_test::Has;
using replication_test::Eventually;
using testing_support::RenderPeerProcess;

// The page's graphics context and its media row (demo_page.py).
constexpr uint32_t kPageContextId = 0x80000010u;
constexpr uint32_t kPngImageId = 0x80000016u;
constexpr uint32_t kJpegImageId = 0x80000017u;
constexpr uint32_t kSnapshotImageId = 0x80000019u;
constexpr uint32_t kVideoId = 0x8000001Au;
constexpr int kVideoFrames = 3;
const std::string kPageScript = std::string(TALVO_SOURCE_DIR) + "/testing/peers/demo_page.py";

using testing_support::ChannelDifference;
using Picture = testing_support::PngPicture;
using testing_support::LoadPngPicture;

class RemotePagePngTest : public integration_test::RemotePeerSessionTest {
 protected:
  RemotePagePngTest() : RemotePeerSessionTest("talvo-device") {}

  void TearDown() override {
    m_gc = nullptr;
    RemotePeerSessionTest::TearDown();
  }

  // Faces named by the page come from the DejaVu directory, as in the demo.
  void Connect() {
    RemotePeerSessionTest::Connect(FileSystem::PathString("/usr/share/fonts/truetype/dejavu"), 4u << 20);
  }

  // The trace and the patch have both been applied.
  bool PageApplied() {
    SmartPointer<RxGraphicsContextRemote> gc = RxContext::Instance()->GetObject<RxGraphicsContextRemote>(kPageContextId);
    if (!gc) return false;
    RxContext::AcquireSharedLock();
    const bool applied = gc->GetRenderTrace() && gc->GetAppliedRevisionCount() >= 2;
    RxContext::ReleaseSharedLock();
    if (applied) m_gc = static_cast<RxGraphicsContextCG*>(gc.get());
    return applied;
  }

  // Each image has its picture: the two server bitmaps decoded, the
  // snapshot taken.
  static bool ImagesReady() {
    for (uint32_t id : {kPngImageId, kJpegImageId, kSnapshotImageId}) {
      SmartPointer<RxImage> image = RxContext::Instance()->GetObject<RxImage>(id);
      auto* cg = dynamic_cast<RxImageCG*>(image.get());
      if (!cg || !cg->GetCGImage()) return false;
    }
    return true;
  }

  // The last of the embedded object's frames is the one shown: the device
  // acknowledged it (before decoding it), the decoder has queued it and its
  // completion has emptied the queue.
  bool LastVideoFrameShown() {
    char ack[32];
    snprintf(ack, sizeof ack, "\"data_hex\":\"07%02x000000", kVideoFrames);
    if (!m_peer.WaitFor([&](const std::string& l) { return Has(l, ack); })) return false;
    auto drained = std::make_shared<WaitableEvent>(true);
    RxEmbeddedObjectRemote::DecompressorRunner()->PostClosure(FROM_HERE, [drained] { drained->Set(); });
    if (!drained->WaitForTimeout(protocol_test::kTimeoutMs)) return false;
    SmartPointer<RxEmbeddedObject> object = RxContext::Instance()->GetObject<RxEmbeddedObject>(kVideoId);
    auto* remote = static_cast<RxEmbeddedObjectRemote*>(object.get());
    return remote && Eventually([&] { return remote->GetRgbQueueLength() == 0 && remote->GetCurrentContentBitmap(); });
  }

  SmartPointer<RxGraphicsContextCG> m_gc;
  testing_support::TempDir m_temp;
};

TEST_F(RemotePagePngTest, ThePagePictureMatchesAnIndependentDrawing) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  std::string commands;
  ASSERT_TRUE(testing_support::RunCommand({"/usr/bin/python3", kPageScript, "--commands"}, &commands)) << commands;
  size_t start = 0;
  while (start < commands.size()) {
    size_t end = commands.find('\n', start);
    if (end == std::string::npos) end = commands.size();
    const std::string line = commands.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    ASSERT_TRUE(Command(line)) << line;
  }
  ASSERT_TRUE(Eventually([&] { return PageApplied(); }));
  ASSERT_TRUE(Eventually([&] { return ImagesReady(); }));
  ASSERT_TRUE(LastVideoFrameShown());

  const std::string picture = m_temp.path() + "/page.png";
  const std::string reference = m_temp.path() + "/reference.png";
  quorvex::GraphicsContextSnapshot snapshot;
  std::string error;
  ASSERT_TRUE(quorvex::WriteGraphicsContextPng(m_gc.get(), picture, &snapshot, &error)) << error;
  std::string output;
  ASSERT_TRUE(testing_support::RunCommand({"/usr/bin/python3", kPageScript, "--reference", reference}, &output))
      << output;

  Picture ours, theirs;
  ASSERT_TRUE(LoadPngPicture(picture, ours));
  ASSERT_TRUE(LoadPngPicture(reference, theirs));
  ASSERT_EQ(theirs.width, ours.width);
  ASSERT_EQ(theirs.height, ours.height);
  // The face's glyphs are rasterised by the font engine here and by cairo's
  // FreeType backend in the reference, with their own hinting and coverage
  // rounding: inside the run's box (demo_page.py FACE_TEXT_PEN, 18-pixel
  // glyphs) edge pixels may differ freely, while the mean difference stays
  // below 24 and the ink (darkening against the background) within 15%.
  const auto inFaceBox = [](int x, int y) { return x >= 258 && x < 440 && y >= 294 && y < 318; };
  // Tolerance elsewhere: the two rasterisers may round edge coverage and
  // sampled gradient colours differently, so a pixel may differ by up to 4 in
  // a channel; beyond that only anti-aliased edge pixels may differ, at most
  // 1% of the page, and the mean difference stays below 1.
  size_t far = 0, counted = 0, boxPixels = 0;
  double total = 0, boxTotal = 0, inkOurs = 0, inkTheirs = 0;
  const auto luma = [](uint32_t p) { return ((p >> 16) & 255) * 0.2126 + ((p >> 8) & 255) * 0.7152 + (p & 255) * 0.0722; };
  const double paper = luma(0xFFF4F1EAu);
  for (int y = 0; y < ours.height; ++y) {
    for (int x = 0; x < ours.width; ++x) {
      const size_t i = static_cast<size_t>(y) * ours.width + x;
      const int difference = ChannelDifference(ours.pixels[i], theirs.pixels[i]);
      if (inFaceBox(x, y)) {
        ++boxPixels;
        boxTotal += difference;
        inkOurs += paper - luma(ours.pixels[i]);
        inkTheirs += paper - luma(theirs.pixels[i]);
        continue;
      }
      ++counted;
      total += difference;
      if (difference > 4) ++far;
    }
  }
  EXPECT_LT(far, ours.pixels.size() / 100) << "pixels differing by more than 4 (see " << picture << ")";
  EXPECT_LT(total / static_cast<double>(counted), 1.0);
  EXPECT_LT(boxTotal / static_cast<double>(boxPixels), 24.0) << picture;
  EXPECT_GT(inkTheirs, 0);
  EXPECT_NEAR(inkOurs, inkTheirs, 0.15 * inkTheirs) << picture;
  // Points well inside the shapes are exact, upright and in place.
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{
           {5, 32}, {470, 32}, {430, 32}, {40, 100}, {124, 188}, {270, 200}, {360, 190}, {10, 310},
           // PNG sky, sun and hill; JPEG bands; snapshot squares; the video's
           // background and its square in the last frame.
           {30, 340}, {76, 352}, {40, 386}, {120, 340}, {170, 385}, {216, 352}, {250, 370}, {205, 386},
           {300, 390}, {368, 368},
           // Stems of the outline letters T, L and O, and the O's counter.
           {32, 36}, {66, 34}, {106, 34}, {112, 34}}) {
    EXPECT_LE(ChannelDifference(ours.At(x, y), theirs.At(x, y)), 4) << "at " << x << ", " << y;
  }
  EXPECT_EQ(ours.At(32, 36), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace quorvex
