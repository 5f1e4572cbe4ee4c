#pragma once

#include <memory>

#include "platform/ui/Popover.h"

namespace talvo {

// A popover whose content size is set once: the first SetPopoverContentSize
// becomes the content's preferred size, later calls are ignored. Least form:
// the browser screen's presenters add their placement rules later.
// Main thread only (checked). Owned like any popover: by itself while shown
// and by its presenter.
class HLPopoverController;

// Told when a form hosted in the popover closed it (Cancel or Save).
class HLPopoverControllerDelegate {
 public:
  virtual ~HLPopoverControllerDelegate() = default;
  virtual void PopoverControllerDidDismissPopover(HLPopoverController&) {}
};

class HLPopoverController : public platform::ui::Popover {
 public:
  static std::shared_ptr<HLPopoverController> Create(std::shared_ptr<platform::ui::ViewController> content);

  void SetPopoverContentSize(platform::Size size);
  // Weak.
  void SetControllerDelegate(platform::Weak<HLPopoverControllerDelegate> delegate) {
    m_controllerDelegate = std::move(delegate);
  }
  std::shared_ptr<HLPopoverControllerDelegate> ControllerDelegate() const { return m_controllerDelegate.Lock(); }

 protected:
  using Popover::Popover;
  friend struct platform::ObjectAccess;

 private:
  bool m_sizeSet = false;
  platform::Weak<HLPopoverControllerDelegate> m_controllerDelegate;
};

}  // namespace talvo
