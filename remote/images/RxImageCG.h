#pragma once

#include <atomic>
#include <cstdint>

#include "base/memory/RetainPtr.h"
#include "base/memory/SmartPointer.h"
#include "base/thread/Lock.h"
#include "graphics/GxBitmap.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/Image.h"
#include "remote/images/RxImageRemote.h"
#include "remote/replay/RxRenderEnums.h"
#include "remote/context/RxValueTypes.h"

namespace quorvex {

class RxImageDecoderCG;
class RxGraphicsContextRemote;
class RxRenderContext;

// The platform side of a remote image: its platform image and size by kind,
// and graphics-context snapshots drawn into a canvas made once per image and
// charged (with the snapshot) to the session's image budget; a canvas the
// budget refuses leaves the placeholder.
//
// Threads: snapshots on the "RxContext" runner; GetCGImage, GetSize and
// drawing on drawing threads (while the runner is parked). The snapshot is
// read and replaced under the bitmap lock. Ownership and death as
// RxImageRemote; the canvas's charge is given back with the image.
class RxImageCG : public RxImageRemote {
 public:
  // Draws the graphics context's content of the rectangle into the canvas,
  // whose user space is in points with the origin at the top-left corner.
  using GraphicsContextPainter = void (*)(RxGraphicsContextRemote* context, platform::GraphicsContext& canvas,
                                          const RxFloatRect& rect);

  // How a source rectangle of the image reaches the destination: the part
  // of the platform image to draw (in pixels; the whole image when not cut)
  // and the rectangle it is drawn into (under a clip to the destination).
  struct DrawPlan {
    bool cut = false;
    platform::Rect subImage;
    platform::Rect drawRect;
  };
  // Destinations below this size in either direction get no placeholder.
  static constexpr float kPlaceholderMinSize = 64;

  explicit RxImageCG(SmartPointer<RepObject> repObject);

  // Draws the source rectangle (points of the image) into the destination;
  // without content a placeholder and a record that redraws the destination
  // when the content arrives. recordAnimations also records images that
  // change by themselves. The colour space is not used. Always true.
  bool DrawImage(RxRenderContext* context, platform::GraphicsContext& platformContext, const RxFloatRect& destination,
                 const RxFloatRect& source, RxColorSpace colorSpace, RxCompositeOperator op, bool recordAnimations);
  // Tiles the tile rectangle of the image over the destination, scaled by the
  // pattern transform's diagonal and anchored at the phase. Always true.
  bool DrawPattern(RxRenderContext* context, platform::GraphicsContext& platformContext,
                   const RxFloatRect& destination, const RxFloatRect& tile, const RxTransformationMatrix& transform,
                   const RxFloatPoint& phase);
  void AdjustSizeAndDraw(RxRenderContext* context, platform::GraphicsContext& platformContext,
                         const RxFloatRect& source, const RxFloatRect& destination, RxCompositeOperator op,
                         const RetainPtr<platform::Image>& image);
  static void DrawPlaceholder(platform::GraphicsContext& platformContext, const RxFloatRect& rect);
  // The cut and the drawing rectangle for a source of an image of imageSize
  // points and pixelWidth x pixelHeight pixels.
  static DrawPlan PlanDraw(const RxIntSize& imageSize, int pixelWidth, int pixelHeight, const RxFloatRect& source,
                           const RxFloatRect& destination, platform::InterpolationQuality quality);
  // Replaces how the loading icon is loaded (null: the "remote_cg" bundle).
  using IconLoader = RetainPtr<platform::Image> (*)();
  static void SetLoadingIconLoader(IconLoader loader);

  // A retained platform image, null when there is none: the decoder's
  // current frame (kind 1), a new image of the bitmap (kind 2), the last
  // snapshot (kind 3).
  RetainPtr<platform::Image> GetCGImage();
  // Points: the size attribute (kinds 2 and 3), the decoder's size (kind 1).
  RxIntSize GetSize() const override;
  RxImageDecoderCG* GetImageDecoderCG() const { return m_decoderCG; }
  // The resource whose update brings the missing content (the image's for a
  // server bitmap, the decoder's for decoded frames); null when the content
  // is there or nothing will bring it.
  RxDynamicResource* PendingResource();

  void PlatformSyncGraphicsContext() override;

  // Replaces how snapshots draw the graphics context (null: replaying its
  // render trace with PaintGraphicsContext); process-wide.
  static void SetGraphicsContextPainter(GraphicsContextPainter painter);
  // Replays the context's current render trace into the canvas, the
  // rectangle both as the content drawn and as its place.
  static void PaintGraphicsContext(RxGraphicsContextRemote* context, platform::GraphicsContext& canvas,
                                   const RxFloatRect& rect);
  // The canvas's pixel size, 0 x 0 before the first snapshot.
  RxIntSize GetCanvasSizeForTesting() const;

 protected:
  ~RxImageCG() override;

 private:
  // The platform image to draw by kind; false (after the placeholder, the
  // record or the log line) when there is none.
  bool TakeImageForDrawing(RxRenderContext* context, platform::GraphicsContext& platformContext,
                           const RxFloatRect& destination, RetainPtr<platform::Image>& image);
  void DrawCompressedMark(platform::GraphicsContext& platformContext, const RxFloatRect& destination);

  RxImageDecoderCG* m_decoderCG = nullptr;
  platform::RefPtr<platform::GraphicsContext> m_canvas;
  RetainPtr<platform::Image> m_snapshot;
  // "RxContext" runner.
  GxImageCharge m_canvasCharge;
  // The budget refused the canvas; read by drawing threads.
  std::atomic<bool> m_canvasRefused{false};
};

}  // namespace quorvex
