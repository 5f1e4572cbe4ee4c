#pragma once

#include "base/memory/RetainPtr.h"
#include "platform/graphics/GraphicsContext.h"
#include "remote/elements/RxEmbeddedObject.h"

namespace quorvex {

class RxRenderContextCG;

// The platform class of embedded objects: keeps a platform image of the
// current RGB frame and draws it upright, replacing what is below (copy
// blend), scaled into the rectangle it is given.
//
// Threads: the image is made on the session's socket thread when a frame
// completes, freed wherever image memory is freed and drawn on drawing
// threads or the main thread, always under the object's lock. Ownership and
// death as RxEmbeddedObjectRemote; the destructor releases the image.
class RxEmbeddedObjectCG : public RxEmbeddedObjectRemote {
 public:
  explicit RxEmbeddedObjectCG(SmartPointer<RepObject> repObject) : RxEmbeddedObjectRemote(std::move(repObject)) {}

  // For a page's render trace: draws into the render context's platform
  // context, nothing when the object has a platform view (a delegate) or no
  // image.
  void Draw(RxRenderContextCG* context, const RxFloatRect& rect);
  void DrawInRenderContext(platform::GraphicsContext& context, const RxFloatRect& rect);
  // For the object's own view: false (nothing drawn) without an image.
  bool Draw(platform::GraphicsContext& context, const RxFloatRect& rect);
  bool HasPlatformImage() const;

 protected:
  ~RxEmbeddedObjectCG() override = default;
  void PostProcessUpdatedContent() override;
  void FreePlatformResource() override;

 private:
  void DrawImage(platform::GraphicsContext& context, const RxFloatRect& rect);

  RetainPtr<platform::Image> m_image;
};

}  // namespace quorvex
