#pragma once

#include <memory>

#include "platform/foundation/Object.h"
#include "platform/ui/View.h"

namespace talvo {

class ZRPopoverViewController;

// What a popover box tells its owner; every method is optional.
class ZRPopoverViewControllerDelegate {
 public:
  virtual void PopoverViewControllerWillAppear(ZRPopoverViewController& /*popover*/) {}
  virtual void PopoverViewControllerDidAppear(ZRPopoverViewController& /*popover*/) {}
  virtual void PopoverViewControllerWillDismiss(ZRPopoverViewController& /*popover*/) {}
  virtual void PopoverViewControllerDidDismiss(ZRPopoverViewController& /*popover*/) {}

 protected:
  ~ZRPopoverViewControllerDelegate() = default;
};

// A box with an arrow shown inside a host view: the content view sits in
// the box, the arrow's tip at a point of the host view, the arrow above
// the box (direction 1, box below the point) or below it (direction 2, box
// above the point). Show fades it in; Hide fades it out, takes it out of
// the host view and then tells the delegate.
// Least form: placement, the fades and the delegate; the box's own picture
// (rounded plate and shadow) is a plain white box with a grey border.
// Threads: main thread only (checked). Made and held by its owner; while
// shown, the host view holds the box (and through it the content), never
// the controller, so an owner dropping it mid-fade just ends the show.
class ZRPopoverViewController : public platform::Object {
 public:
  enum ArrowDirection : int32_t { kArrowUp = 1, kArrowDown = 2 };
  static constexpr double kArrowHeight = 10;
  static constexpr double kArrowHalfWidth = 10;
  static constexpr double kFadeSeconds = 0.2;

  static std::shared_ptr<ZRPopoverViewController> Create(std::shared_ptr<platform::ui::View> content,
                                                         std::shared_ptr<platform::ui::View> host,
                                                         platform::Point anchor, int32_t arrowDirection);

  void SetContentSize(platform::Size size);
  platform::Size ContentSize() const { return m_contentSize; }
  void SetDelegate(platform::Weak<ZRPopoverViewControllerDelegate> delegate) { m_delegate = std::move(delegate); }
  void Show();
  void Hide();
  bool IsShown() const { return m_shown; }
  // The box (arrow included) in the host view's space.
  const std::shared_ptr<platform::ui::View>& BoxView() const { return m_box; }

 protected:
  ZRPopoverViewController() = default;
  friend struct platform::ObjectAccess;

 private:
  void Place();

  std::shared_ptr<platform::ui::View> m_content;
  platform::Weak<platform::ui::View> m_host;
  std::shared_ptr<platform::ui::View> m_box;
  platform::Point m_anchor;
  int32_t m_arrowDirection = kArrowUp;
  platform::Size m_contentSize;
  bool m_shown = false;
  platform::Weak<ZRPopoverViewControllerDelegate> m_delegate;
};

}  // namespace talvo
