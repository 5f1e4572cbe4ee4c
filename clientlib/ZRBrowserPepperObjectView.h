#pragma once

#include <memory>

#include "platform/ui/View.h"

namespace talvo {

// The view of a remote plug-in object, made by the application object when the
// engine asks for one. Least form: a plain view; the plug-in bridge, its content, sound and capture come with plug-in presentation.
// Threads: main thread only (kit object). Held by the element's bridge until
// the element goes.
class ZRBrowserPepperObjectView : public platform::ui::View {
 public:
  static std::shared_ptr<ZRBrowserPepperObjectView> Create() { return platform::Make<ZRBrowserPepperObjectView>(); }

 protected:
  ZRBrowserPepperObjectView() = default;
  friend struct platform::ObjectAccess;
};

}  // namespace talvo
