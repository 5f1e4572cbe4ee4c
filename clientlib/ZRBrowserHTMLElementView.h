#pragma once

#include <cstdint>
#include <memory>

#include "base/memory/SmartPointer.h"
#include "platform/graphics/Geometry.h"
#include "platform/ui/View.h"
#include "remote/elements/RxRenderLayerRemote.h"

namespace talvo {

// Views positioned relative to a separately composited render layer: whether
// the element lies in such a layer, the layer's id (0 while the element does
// not know it yet) and the element's origin relative to the layer's origin.
class ZRFixedPosition {
 public:
  virtual bool IsInSeparatedView() const = 0;
  virtual uint32_t RxRenderLayerId() const = 0;
  virtual platform::Point PositionBasedOnRenderLayer() const = 0;

 protected:
  ~ZRFixedPosition() = default;
};

// The base of the views that stand for page elements inside a frame
// (element containers, embedded and plug-in objects, media players, text
// controls): answers which remote object the view shows and whether it lies
// in a render layer of its own. The base answers 0, no, 0 and the zero
// point; subclasses answer for their objects.
// Threads: main thread only (kit view; RxRenderLayerRemote looks the layer
// up under the rendering context's object lock and may be called anywhere).
// Ownership: held by its parent view and its owner.
class ZRBrowserHTMLElementView : public platform::ui::View, public ZRFixedPosition {
 public:
  static std::shared_ptr<ZRBrowserHTMLElementView> Create(const platform::Rect& frame = {});

  virtual uint32_t ObjectId() const { return 0; }
  bool IsInSeparatedView() const override { return false; }
  uint32_t RxRenderLayerId() const override { return 0; }
  platform::Point PositionBasedOnRenderLayer() const override { return {}; }
  // The render layer named by RxRenderLayerId; null for 0, for an id not
  // listed, or for an id naming another kind of object.
  quorvex::SmartPointer<quorvex::RxRenderLayerRemote> RxRenderLayerRemote() const;

 protected:
  ZRBrowserHTMLElementView() = default;
  friend struct platform::ObjectAccess;
};

// Stacks element views by z-index under an anchor view.
class ZRBrowserViewUtils {
 public:
  // The key under which a view's z-index is attached to it (no value: 0).
  static constexpr const char* kZIndexKey = "ZRZIndex";

  // Attaches z to view, then puts view directly above the nearest sibling
  // below anchor whose z-index is at most z (transparent backgrounds and
  // view itself skipped), or at the back of parent when there is none.
  // False when an argument is missing, anchor is not a child of parent, or
  // view already stands there (it is then left alone).
  static bool InsertSubviewByZIndex(const std::shared_ptr<platform::ui::View>& view,
                                    const std::shared_ptr<platform::ui::View>& parent,
                                    const std::shared_ptr<platform::ui::View>& anchor, int32_t z);
  static int32_t ZIndexOf(const platform::ui::View& view);
};

}  // namespace talvo
