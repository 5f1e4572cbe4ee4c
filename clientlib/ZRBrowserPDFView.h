#pragma once

#include <memory>

#include "platform/ui/View.h"

namespace talvo {

// The document view of an external object, made by the application object when the
// engine asks for one. Least form: a plain view; the external-object bridge and the document's drawing come with remote documents.
// Threads: main thread only (kit object). Held by the element's bridge until
// the element goes.
class ZRBrowserPDFView : public platform::ui::View {
 public:
  static std::shared_ptr<ZRBrowserPDFView> Create() { return platform::Make<ZRBrowserPDFView>(); }

 protected:
  ZRBrowserPDFView() = default;
  friend struct platform::ObjectAccess;
};

}  // namespace talvo
