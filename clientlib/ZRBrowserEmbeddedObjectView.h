#pragma once

#include <memory>

#include "platform/ui/View.h"

namespace talvo {

// The view of a windowed embedded object, made by the application object when the
// engine asks for one. Least form: a plain view; the embedded-object bridge, its placement and its YUV drawing come with embedded objects.
// Threads: main thread only (kit object). Held by the element's bridge until
// the element goes.
class ZRBrowserEmbeddedObjectView : public platform::ui::View {
 public:
  static std::shared_ptr<ZRBrowserEmbeddedObjectView> Create() { return platform::Make<ZRBrowserEmbeddedObjectView>(); }

 protected:
  ZRBrowserEmbeddedObjectView() = default;
  friend struct platform::ObjectAccess;
};

}  // namespace talvo
