#pragma once

#include <memory>

#include "platform/ui/View.h"

namespace talvo {

// The native view of a page's text control, made by the application object when the
// engine asks for one. Least form: a plain view whose caret is its focused
// child's (a text input's caret at its selection end); the text-control
// bridge, the native field and the keyboard come with text input.
// Threads: main thread only (kit object). Held by the element's bridge until
// the element goes.
class ZRBrowserTextControlView : public platform::ui::View {
 public:
  static std::shared_ptr<ZRBrowserTextControlView> Create() { return platform::Make<ZRBrowserTextControlView>(); }

  // The caret in this view's coordinates; empty without a focused text
  // input child.
  platform::Rect CaretRect() const;

 protected:
  ZRBrowserTextControlView() = default;
  friend struct platform::ObjectAccess;
};

}  // namespace talvo
