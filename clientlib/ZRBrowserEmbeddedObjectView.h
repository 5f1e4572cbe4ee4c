#pragma once

#include <cstdint>
#include <memory>

#include "base/memory/SmartPointer.h"
#include "clientlib/ZRBrowserHTMLElementView.h"
#include "clientlib/ZRPageVisibility.h"
#include "clientlib/ZRRxEmbeddedObjectBridge.h"
#include "graphics/GxYuvBitmap.h"
#include "platform/graphics/Image.h"

namespace quorvex {
class RxEmbeddedObjectRemote;
}

namespace talvo {

class ZRBrowserElementContainerView;
class ZRBrowserFrameView;
class ZRTransparentObjectBackgroundView;
class ZRYuvBitmapView;

// The view of a windowed embedded object (a plug-in or video surface of a
// page): placed in its frame view as an element through a container that
// clips it, following the object's rectangle, clip, z-index, visibility,
// transparency and opacity; it draws the object's latest RGB frame itself,
// or — when the object is large (10,000 square points or more), visible and
// can deliver YUV frames — hands its frames to a YUV bitmap view. At most
// 16 views are accelerated at once; a larger view takes the place of the
// set's last member when they are all taken. A transparent object shows the
// page behind it through a background view below it; while the stream is
// slow a "Network Slow" badge fades in over it. Touches pass through.
// Threads: main thread only (checked; the bridge calls there).
// Ownership: made by the application object's view factories and held by
// the object's bridge until will-delete; while it counts as active (from
// its object's creation to will-delete, unless its page is hidden) the
// process-wide active set holds it too, and while accelerated the accelerated set. The
// views in the sets are ordered by creation.
class ZRBrowserEmbeddedObjectView : public ZRBrowserHTMLElementView,
                                    public quorvex::ZRRxEmbeddedObjectBridgeDelegate,
                                    public ZRPageActivityAware {
 public:
  static constexpr double kMinAcceleratedArea = 10000;
  static constexpr size_t kMaxAcceleratedViews = 16;
  static constexpr double kBadgeFadeSeconds = 0.5;

  static std::shared_ptr<ZRBrowserEmbeddedObjectView> Create();
  ~ZRBrowserEmbeddedObjectView() override;

  // Bridge messages: all answered.
  uint32_t AnsweredMessages() const override { return kAllMessages; }
  void OnRxEmbeddedObjectDidCreate(quorvex::RxEmbeddedObjectRemote* object) override;
  void OnRxEmbeddedObjectDidSetParentFrame(quorvex::RxEmbeddedObjectRemote* object, quorvex::RepFrame* frame) override;
  void OnRxEmbeddedObjectDidSetFrameRect(quorvex::RxEmbeddedObjectRemote* object, const platform::Rect& r) override;
  void OnRxEmbeddedObjectDidSetVisible(quorvex::RxEmbeddedObjectRemote* object, bool visible) override;
  void OnRxEmbeddedObjectDidSetZIndex(quorvex::RxEmbeddedObjectRemote* object, uint32_t z) override;
  void OnRxEmbeddedObjectDidSetClipRect(quorvex::RxEmbeddedObjectRemote* object, const platform::Rect& clip) override;
  void OnRxEmbeddedObjectDidSetTransparent(quorvex::RxEmbeddedObjectRemote* object, bool transparent) override;
  void OnRxEmbeddedObjectDidSetOpacity(quorvex::RxEmbeddedObjectRemote* object, float opacity) override;
  void OnRxEmbeddedObjectNeedUpdateInRect(quorvex::RxEmbeddedObjectRemote* object, const platform::Rect& r) override;
  void OnRxEmbeddedObjectWillDelete(quorvex::RxEmbeddedObjectRemote* object) override;
  void OnRxEmbeddedObjectDidUpdateContent(quorvex::RxEmbeddedObjectRemote* object,
                                          const quorvex::SmartPointer<quorvex::GxYuvBitmap>& frame,
                                          const quorvex::SmartPointer<quorvex::GxYuvBitmap>& alphaMask) override;
  void OnRxEmbeddedObjectBeginNetworkSlow(quorvex::RxEmbeddedObjectRemote* object) override;
  void OnRxEmbeddedObjectEndNetworkSlow(quorvex::RxEmbeddedObjectRemote* object) override;

  // Shown page (true) or hidden page (false).
  void SetInActive(bool active) override;
  bool InActive() const { return m_inActive; }

  // Element answers, for the frame view's placement.
  uint32_t ObjectId() const override;
  bool IsInSeparatedView() const override;
  uint32_t RxRenderLayerId() const override;
  platform::Point PositionBasedOnRenderLayer() const override;
  uint32_t ZIndex() const { return m_zIndex; }

  void Draw(platform::GraphicsContext& ctx, const platform::Rect& dirty) override;
  // Never the view: touches reach the page below.
  std::shared_ptr<platform::ui::View> HitTest(platform::Point p, const platform::ui::Event* event) override;

  const std::shared_ptr<ZRBrowserElementContainerView>& ElementView() const { return m_elementView; }
  const std::shared_ptr<ZRTransparentObjectBackgroundView>& BackgroundView() const { return m_backgroundView; }
  const std::shared_ptr<ZRYuvBitmapView>& YuvBitmapView() const { return m_yuvBitmapView; }
  const std::shared_ptr<platform::ui::View>& NetworkSlowBadge() const { return m_networkSlowWarningView; }
  bool ReceivedYuvBitmap() const { return m_receivedYuvBitmap; }
  std::shared_ptr<ZRBrowserFrameView> FrameView() const { return m_frameView.lock(); }

  static size_t ActiveViewCount();
  static size_t AcceleratedViewCount();

 protected:
  ZRBrowserEmbeddedObjectView();
  friend struct platform::ObjectAccess;

 private:
  void DoInit();
  double Area() const;
  void AllocYuvBitmapView();
  void ReleaseYuvBitmapView();
  static void RearrangeYuvBitmapView();
  void MakeNetworkSlowBadge();

  const uint64_t m_serial;
  bool m_inActive = true;
  quorvex::SmartPointer<quorvex::RxEmbeddedObjectRemote> m_embeddedObject;
  std::shared_ptr<ZRYuvBitmapView> m_yuvBitmapView;
  bool m_receivedYuvBitmap = false;
  quorvex::SmartPointer<quorvex::GxYuvBitmap> m_lastYuvBitmap;
  quorvex::SmartPointer<quorvex::GxYuvBitmap> m_lastAlphaMask;
  platform::RefPtr<platform::Image> m_lastContentImage;
  uint32_t m_zIndex = 0;
  std::weak_ptr<ZRBrowserFrameView> m_frameView;
  std::shared_ptr<ZRBrowserElementContainerView> m_elementView;
  std::shared_ptr<platform::ui::View> m_networkSlowWarningView;
  std::shared_ptr<ZRTransparentObjectBackgroundView> m_backgroundView;
  bool m_frameRectChanged = false;
};

}  // namespace talvo
