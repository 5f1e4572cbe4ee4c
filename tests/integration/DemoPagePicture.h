#pragma once

// The bundled page of testing/peers/demo_page.py as the engine draws it: when
// its graphics context, images and video are ready, and how the drawn PNG is
// held against the page drawn independently by pycairo.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/thread/WaitableEvent.h"
#include "remote/context/RxContext.h"
#include "remote/elements/RxEmbeddedObject.h"
#include "remote/replay/RxGraphicsContextCG.h"
#include "remote/images/RxImageCG.h"
#include "testing/SourcePath.h"
#include "testing/peers/RenderPeerProcess.h"
#include "testing/render/PngPixels.h"
#include "testing/servers/ProcessCertificates.h"
#include "tests/protocol/ReplicationTestSupport.h"

namespace quorvex {
namespace demo_page {

// Object ids of demo_page.py.
constexpr uint32_t kPageContextId = 0x80000010u;
constexpr uint32_t kPngImageId = 0x80000016u;
constexpr uint32_t kJpegImageId = 0x80000017u;
constexpr uint32_t kSnapshotImageId = 0x80000019u;
constexpr uint32_t kVideoId = 0x8000001Au;
constexpr int kVideoFrames = 3;
// The video's rectangle in the page (points).
constexpr int kVideoX = 288;
constexpr int kVideoY = 336;
constexpr int kVideoWidth = 160;
constexpr int kVideoHeight = 64;
inline const std::string kPageScript = testing_support::SourcePath("/testing/peers/demo_page.py");

// The graphics context once its trace and patch have both been applied.
inline SmartPointer<RxGraphicsContextCG> AppliedPage(uint32_t contextId = kPageContextId) {
  SmartPointer<RxGraphicsContextRemote> gc = RxContext::Instance()->GetObject<RxGraphicsContextRemote>(contextId);
  if (!gc) return nullptr;
  RxContext::AcquireSharedLock();
  const bool applied = gc->GetRenderTrace() && gc->GetAppliedRevisionCount() >= 2;
  RxContext::ReleaseSharedLock();
  return applied ? SmartPointer<RxGraphicsContextCG>(static_cast<RxGraphicsContextCG*>(gc.get())) : nullptr;
}

// Each image has its picture: the two server bitmaps decoded, the snapshot
// taken.
inline bool ImagesReady() {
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
inline bool LastVideoFrameShown(testing_support::RenderPeerProcess& peer) {
  char ack[32];
  snprintf(ack, sizeof ack, "\"data_hex\":\"07%02x000000", kVideoFrames);
  if (!peer.WaitFor([&](const std::string& l) { return l.find(ack) != std::string::npos; })) return false;
  auto drained = std::make_shared<WaitableEvent>(true);
  RxEmbeddedObjectRemote::DecompressorRunner()->PostClosure(FROM_HERE, [drained] { drained->Set(); });
  if (!drained->WaitForTimeout(replication_test::kTimeoutMs)) return false;
  SmartPointer<RxEmbeddedObject> object = RxContext::Instance()->GetObject<RxEmbeddedObject>(kVideoId);
  auto* remote = static_cast<RxEmbeddedObjectRemote*>(object.get());
  return remote && replication_test::Eventually(
                       [&] { return remote->GetRgbQueueLength() == 0 && remote->GetCurrentContentBitmap(); });
}

// Holds the drawn picture against demo_page.py --reference, drawn into
// reference: the whole canvas, or its top rows for a shorter picture.
inline void ExpectMatchesReference(const std::string& picture, const std::string& reference) {
  using testing_support::ChannelDifference;
  std::string output;
  ASSERT_TRUE(testing_support::RunCommand({"/usr/bin/python3", kPageScript, "--reference", reference}, &output))
      << output;
  testing_support::PngPicture ours, theirs;
  ASSERT_TRUE(testing_support::LoadPngPicture(picture, ours));
  ASSERT_TRUE(testing_support::LoadPngPicture(reference, theirs));
  // The reference is the page's whole canvas; a window as large as the
  // page's drawn part holds its top.
  ASSERT_EQ(theirs.width, ours.width);
  ASSERT_LE(ours.height, theirs.height);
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

}  // namespace demo_page
}  // namespace quorvex
