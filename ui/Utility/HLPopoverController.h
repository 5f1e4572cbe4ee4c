#pragma once

#include <memory>

#include "platform/ui/Popover.h"

namespace talvo {

// A popover whose content size is set once: the first SetPopoverContentSize
// becomes the content's preferred size, later calls are ignored. Least form:
// the browser screen's presenters add their placement rules later.
// Main thread only (checked). Owned like any popover: by itself while shown
// and by its presenter.
class HLPopoverController : public platform::ui::Popover {
 public:
  static std::shared_ptr<HLPopoverController> Create(std::shared_ptr<platform::ui::ViewController> content);

  void SetPopoverContentSize(platform::Size size);

 protected:
  using Popover::Popover;
  friend struct platform::ObjectAccess;

 private:
  bool m_sizeSet = false;
};

}  // namespace talvo
