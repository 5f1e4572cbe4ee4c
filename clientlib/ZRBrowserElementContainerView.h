#pragma once

#include <memory>

#include "clientlib/ZRBrowserHTMLElementView.h"
#include "platform/ui/ScrollView.h"

namespace talvo {

// A scroll view that never takes a touch itself: a touch goes to the
// rearmost child that claims it, and passes through where none does.
// Threads: main thread only (kit view). Held by its parent.
class ZRStaticScrollView : public platform::ui::ScrollView {
 public:
  static std::shared_ptr<ZRStaticScrollView> Create(const platform::Rect& frame = {});
  std::shared_ptr<platform::ui::View> HitTest(platform::Point p, const platform::ui::Event* event) override;

 protected:
  ZRStaticScrollView() = default;
  friend struct platform::ObjectAccess;
};

// Clips one element (a sub-frame's view, an embedded or plug-in object) to
// the rectangle the engine gives, while the element keeps the coordinates it
// has in the parent frame's content: the container stands at the element's
// origin, and its static scroll view shows exactly the clipped part.
// Threads: main thread only (kit view). Ownership: made and held by the
// element's owner (a sub-frame's frame view), placed in the parent frame
// view's content; the owner adds the element (and its transparent
// background) to ContentView().
class ZRBrowserElementContainerView : public ZRBrowserHTMLElementView {
 public:
  static std::shared_ptr<ZRBrowserElementContainerView> Create(const platform::Rect& frame);

  const std::shared_ptr<ZRStaticScrollView>& ContentView() const { return m_contentView; }
  platform::Point FrameOrigin() const { return m_frameOrigin; }
  void SetFrameOrigin(platform::Point origin);
  // The clip in the superview's coordinates. A clip that is not finite
  // changes nothing.
  platform::Rect ClipRect() const;
  void SetClipRect(const platform::Rect& clip);
  // Places the layer at the rectangle's origin with its size; the frame
  // origin stays.
  void SetFrame(const platform::Rect& frame) override;
  // A transform that is not finite or not invertible counts as the identity.
  void SetTransform(const platform::AffineTransform& t) override;
  void Layout() override;

  // Forwarded to the contained frame view or object view.
  bool IsInSeparatedView() const override;
  uint32_t RxRenderLayerId() const override;
  platform::Point PositionBasedOnRenderLayer() const override;
  std::shared_ptr<platform::ui::View> ForegroundView() const;
  std::shared_ptr<platform::ui::View> BackgroundView() const;
  // Layouts that changed the shown part and told the contained views.
  int ContentChangesForTesting() const { return m_contentChanges; }

 protected:
  ZRBrowserElementContainerView() = default;
  friend struct platform::ObjectAccess;
  void WillDestroy() override;

 private:
  const ZRFixedPosition* ForegroundFixedPosition() const;

  std::shared_ptr<ZRStaticScrollView> m_contentView;
  platform::Rect m_clipRectInFrame;
  platform::Point m_frameOrigin;
  int m_contentChanges = 0;
};

}  // namespace talvo
