#pragma once

#include <cstdint>

#include "base/Lock.h"
#include "base/RetainPtr.h"
#include "base/SmartPointer.h"
#include "graphics/GxBitmap.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/Image.h"
#include "remote/RxImageRemote.h"
#include "remote/RxValueTypes.h"

namespace quorvex {

class RxImageDecoderCG;
class RxGraphicsContextRemote;

// The platform side of a remote image: its platform image and size by kind,
// and graphics-context snapshots drawn into a canvas made once per image.
//
// Threads: snapshots on the "RxContext" runner; GetCGImage, GetSize and
// drawing on drawing threads (while the runner is parked). The snapshot is
// read and replaced under the bitmap lock. Ownership and death as
// RxImageRemote.
class RxImageCG : public RxImageRemote {
 public:
  // Draws the graphics context's content of the rectangle into the canvas,
  // whose user space is in points with the origin at the top-left corner.
  using GraphicsContextPainter = void (*)(RxGraphicsContextRemote* context, platform::GraphicsContext& canvas,
                                          const RxFloatRect& rect);

  explicit RxImageCG(SmartPointer<RepObject> repObject);

  // A retained platform image, null when there is none: the decoder's
  // current frame (kind 1), a new image of the bitmap (kind 2), the last
  // snapshot (kind 3).
  RetainPtr<platform::Image> GetCGImage();
  // Points: the size attribute (kinds 2 and 3), the decoder's size (kind 1).
  RxIntSize GetSize() const override;
  RxImageDecoderCG* GetImageDecoderCG() const { return m_decoderCG; }

  void PlatformSyncGraphicsContext() override;

  // Installs the painter snapshots use; process-wide, set once at start-up.
  static void SetGraphicsContextPainter(GraphicsContextPainter painter);
  // The canvas's pixel size, 0 x 0 before the first snapshot.
  RxIntSize GetCanvasSizeForTesting() const;

 protected:
  ~RxImageCG() override;

 private:
  RxImageDecoderCG* m_decoderCG = nullptr;
  platform::RefPtr<platform::GraphicsContext> m_canvas;
  RetainPtr<platform::Image> m_snapshot;
};

}  // namespace quorvex
