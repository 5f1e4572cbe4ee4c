#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/thread/Lock.h"
#include "clientlib/ZRGraphicsContextSlot.h"
#include "clientlib/ZRUIView.h"
#include "platform/graphics/Geometry.h"
#include "remote/replay/RxGraphicsContextCG.h"

namespace talvo {

// Draws, under a transparent object that the page puts over its own content
// (a transparent embedded object or sub-frame, shown in a view of its own),
// the page content that lies behind that object: the enclosing frame's
// graphics context replayed with the object-background filter, cut into
// grid tiles painted on the tile-drawing thread. Placed directly under the
// object's view by its owner, which forwards the context's dirty rectangles.
//
// Threads: main thread (checked), except DrawElementFrame and
// ObjectBoundingBox, which the tile-drawing thread calls: the graphics
// context is held in its slot, the object id, bounds and transform are
// guarded by m_lock.
// Ownership: a kit view held by its owner (the embedded-object view or the
// frame view) and its parent; holds the graphics context until it dies.
class ZRTransparentObjectBackgroundView : public ZRUIView {
 public:
  static std::shared_ptr<ZRTransparentObjectBackgroundView> Create(const platform::Rect& frame = {});

  // Each setter stores its value and repaints the whole view.
  quorvex::SmartPointer<quorvex::RxGraphicsContextCG> RxGraphicsContext() const;
  void SetRxGraphicsContext(quorvex::SmartPointer<quorvex::RxGraphicsContextCG> context);
  uint32_t ObjectId() const;
  void SetObjectId(uint32_t objectId);
  platform::Rect ObjectBounds() const;
  void SetObjectBounds(const platform::Rect& bounds);
  platform::AffineTransform ObjectTransform() const;
  void SetObjectTransform(const platform::AffineTransform& transform);

  // The area of the page behind the object: the context's clear-background
  // position of the object with the bounds' size, through the transform;
  // zero without a context.
  platform::Rect ObjectBoundingBox() const;

  void OnGraphicsContextNeedUpdate();
  // r in page coordinates: its part inside the bounding box is marked, moved
  // into the view; the view is redisplayed either way.
  void OnGraphicsContextNeedUpdateInRect(const platform::Rect& r);
  void OnGraphicsContextWillDetachClient() {}

  void DrawElementFrame(const platform::Rect& frame, platform::GraphicsContext& ctx,
                        const std::atomic<bool>* cancel) override;

 protected:
  ZRTransparentObjectBackgroundView() = default;
  friend struct platform::ObjectAccess;
  void DidInit() override;
  void WillDestroy() override;

 private:
  ZRGraphicsContextSlot m_rxGraphicsContext;
  mutable quorvex::Lock m_lock;
  uint32_t m_objectId GUARDED_BY(m_lock) = 0;
  platform::Rect m_objectBounds GUARDED_BY(m_lock);
  platform::AffineTransform m_objectTransform GUARDED_BY(m_lock);
};

}  // namespace talvo
