/*
 * Follows one video of the page from its view's placement to its last drawn frame. It polls the
 * view tree until a placed video has something to show, tells where it sits, and then either
 * explains why it is not accelerated or has the video replayed and waits for the YUV view to
 * settle. The waiting goes through the caller's hook, which keeps the main loop running so that
 * frames can arrive meanwhile.
 */
#include "tools/demo/VideoNarration.h"

#include <chrono>
#include <cstdio>

#include "app/RepFrame.h"
#include "base/thread/ThreadCheck.h"
#include "client/public/BrowserFrame.h"
#include "clientlib/ZRBrowserElementContainerView.h"
#include "clientlib/ZRBrowserEmbeddedObjectView.h"
#include "clientlib/ZRBrowserFrameView.h"
#include "clientlib/ZRYuvBitmapView.h"
#include "remote/context/RxContext.h"
#include "remote/elements/RxEmbeddedObject.h"
#include "tools/demo/Say.h"

namespace talvo_demo {

namespace {

using talvo::ZRBrowserEmbeddedObjectView;
using talvo::ZRYuvBitmapView;

// How long the YUV view's picture must stay the same to count as the
// video's last frame.
constexpr auto kStill = std::chrono::milliseconds(300);

// Drops trailing zeros: 320.0 reads "320" and 0.5 stays "0.5".
std::string Number(double value) {
  char text[32];
  snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string RectText(const platform::Rect& r) {
  return Number(r.width) + " x " + Number(r.height) + " at (" + Number(r.x) + ", " + Number(r.y) + ")";
}

// The first embedded object's view under view that sits in a frame view.
std::shared_ptr<ZRBrowserEmbeddedObjectView> PlacedVideo(const std::shared_ptr<platform::ui::View>& view) {
  // Searches depth first, a view before its children. A video that is not placed yet, having no
  // frame view, no parented container or no width, does not end the search: its children and later
  // siblings are still tried.
  if (!view) return nullptr;
  if (auto video = std::dynamic_pointer_cast<ZRBrowserEmbeddedObjectView>(view)) {
    const auto& container = video->ElementView();
    if (video->FrameView() && container && container->Parent() && video->Bounds().width > 0) return video;
  }
  for (const auto& child : view->Children()) {
    if (auto video = PlacedVideo(child)) return video;
  }
  return nullptr;
}

const char* PathName(ZRYuvBitmapView::DrawPath path) {
  switch (path) {
    case ZRYuvBitmapView::DrawPath::kGl:
      return "the GL path (GLES2 shader on the EGL display)";
    case ZRYuvBitmapView::DrawPath::kCpu:
      return "the CPU path (libyuv)";
    case ZRYuvBitmapView::DrawPath::kNone:
      break;
  }
  return "no path yet";
}

}  // namespace

// Needs waitUntil to be set; window and sendPageCommands may be empty. True means the video's
// state could be told, so an unaccelerated video is a success too.
bool NarrateVideo(const VideoNarrationHooks& hooks) {
  QV_ASSERT_MAIN_THREAD();
  // Placed, and accelerated or showing a frame of its own: a codec learned
  // after the rectangle accelerates the video at its next frame.
  std::shared_ptr<ZRBrowserEmbeddedObjectView> video;
  // The tree is searched afresh at each poll, so video holds the view found by the last one. Once
  // the wait succeeds it is not null, which the code below relies on.
  if (!hooks.waitUntil([&] {
        video = PlacedVideo(hooks.window ? hooks.window() : nullptr);
        if (!video) return false;
        quorvex::SmartPointer<quorvex::RxEmbeddedObjectRemote> object =
            quorvex::RxContext::Instance()->GetObject<quorvex::RxEmbeddedObjectRemote>(video->ObjectId());
        return video->YuvBitmapView() || (object && object->GetCurrentContentBitmap());
      })) {
    Say("page: the page's video got no view in its frame, or no frame, in time");
    return false;
  }
  // A missing link in this chain is no failure; the frame is then said as 0x00000000.
  std::shared_ptr<talvo::ZRBrowserFrameView> frameView = video->FrameView();
  quorvex::BrowserFrame* frame = frameView ? frameView->GetBrowserFrame() : nullptr;
  quorvex::RepFrame* repFrame = frame ? frame->GetRepFrame() : nullptr;
  Say("page: video 0x%08x is an element of frame 0x%08x: its view, %s, sits in an element container under the "
      "page's drawing, which leaves the video's rectangle clear (clip %s)",
      video->ObjectId(), repFrame ? repFrame->GetObjectId() : 0u, RectText(video->Frame()).c_str(),
      RectText(video->ElementView()->ClipRect()).c_str());
  const double area = video->Bounds().width * video->Bounds().height;
  std::shared_ptr<ZRYuvBitmapView> yuv = video->YuvBitmapView();
  if (!yuv) {
    quorvex::SmartPointer<quorvex::RxEmbeddedObjectRemote> object =
        quorvex::RxContext::Instance()->GetObject<quorvex::RxEmbeddedObjectRemote>(video->ObjectId());
    // The first reason that applies is said, so the order matters: a hidden video that is also too
    // small is called hidden. The last text covers whatever the tests before it do not explain.
    const char* why = video->Hidden()                              ? "it is hidden"
                      : !object || !object->IsSupportYuvBitmap()   ? "its codec gives no YUV frames"
                      : area < ZRBrowserEmbeddedObjectView::kMinAcceleratedArea ? "it is too small"
                      : ZRBrowserEmbeddedObjectView::AcceleratedViewCount() >=
                              ZRBrowserEmbeddedObjectView::kMaxAcceleratedViews
                          ? "larger videos hold every place"
                          : "no YUV bitmap view could be made";
    Say("page: video 0x%08x is not accelerated (%s square points; %s): its view draws its RGB frames",
        video->ObjectId(), Number(area).c_str(), why);
    return true;
  }
  Say("page: video 0x%08x is accelerated (%s square points, at least %s): a YUV bitmap view over its view shows "
      "its VP8 frames as the decoder leaves them (%zu of at most %zu accelerated views)",
      video->ObjectId(), Number(area).c_str(), Number(ZRBrowserEmbeddedObjectView::kMinAcceleratedArea).c_str(),
      ZRBrowserEmbeddedObjectView::AcceleratedViewCount(), ZRBrowserEmbeddedObjectView::kMaxAcceleratedViews);
  if (!hooks.sendPageCommands) return true;

  // Frames decoded before the view was accelerated came as RGB: the server
  // plays the video once more, now into the YUV bitmap view.
  const uint64_t drawnBefore = yuv->FramesDrawn();
  // The count of drawn frames is taken before this call, so that frames of the replay cannot slip
  // into the old total.
  if (hooks.sendPageCommands({"--video-replay"}) < 0) return false;
  Say("server: plays video 0x%08x once more (its VP8 frames under new frame ids)", video->ObjectId());
  quorvex::SmartPointer<quorvex::RxEmbeddedObjectRemote> object =
      quorvex::RxContext::Instance()->GetObject<quorvex::RxEmbeddedObjectRemote>(video->ObjectId());
  // Kept only to notice that the bitmap changed; it is compared, never dereferenced.
  const quorvex::GxYuvBitmap* seen = nullptr;
  auto since = std::chrono::steady_clock::now();
  const bool drawn = hooks.waitUntil([&] {
    // The view may have been released meanwhile (the page hidden).
    if (video->YuvBitmapView() != yuv) return true;
    const auto now = std::chrono::steady_clock::now();
    if (yuv->YuvBitmap().get() != seen) {
      seen = yuv->YuvBitmap().get();
      since = now;
    }
    // An empty queue and no pending redraw can also occur between two frames, so the picture must
    // have stayed the same for kStill as well. If the last bitmap is first seen 80 ms into the
    // wait, this holds from 380 ms on at the earliest. Without a remote object there is no queue
    // to wait for.
    return yuv->FramesDrawn() > drawnBefore && !yuv->NeedsUpdate() && (!object || object->GetYuvQueueLength() == 0) &&
           now - since >= kStill;
  });
  if (!drawn || video->YuvBitmapView() != yuv) {
    Say("page: the YUV bitmap view of video 0x%08x drew no frame of the replay in time", video->ObjectId());
    return false;
  }
  // The layer may hold no picture, in which case the size is said as 0 x 0.
  const platform::RefPtr<platform::Image>& picture = yuv->PixelLayer()->Frame();
  Say("page: the YUV bitmap view drew the video's frames (the last %d x %d) on %s", picture ? picture->Width() : 0,
      picture ? picture->Height() : 0, PathName(yuv->LastDrawPath()));
  return true;
}

}  // namespace talvo_demo
