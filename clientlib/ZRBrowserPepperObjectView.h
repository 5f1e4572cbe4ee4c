#pragma once

#include <memory>

#include "clientlib/ZRBrowserHTMLElementView.h"

namespace talvo {

// The view of a remote plug-in object, made by the application object when the
// engine asks for one. Least form: an element view answering the base's defaults; the plug-in bridge, its content, sound and capture come with plug-in presentation.
// Threads: main thread only (kit object). Held by the element's bridge until
// the element goes.
class ZRBrowserPepperObjectView : public ZRBrowserHTMLElementView {
 public:
  static std::shared_ptr<ZRBrowserPepperObjectView> Create() { return platform::Make<ZRBrowserPepperObjectView>(); }
  // Whether the plug-in has the page's focus (typed text then reaches it);
  // false until plug-in presentation tracks it.
  virtual bool Focused() const { return false; }

 protected:
  ZRBrowserPepperObjectView() = default;
  friend struct platform::ObjectAccess;
};

// The buttons a plug-in view shows over its content to enter theater mode
// and to play its video. A single touch on one leaves the frame view's
// gestures out of it. Least form: plain views; their pictures and actions
// come with plug-in presentation.
// Threads: main thread only (kit objects). Held by the plug-in view.
class ZRBrowserPepperTheaterButton : public platform::ui::View {
 public:
  static std::shared_ptr<ZRBrowserPepperTheaterButton> Create() {
    return platform::Make<ZRBrowserPepperTheaterButton>();
  }

 protected:
  ZRBrowserPepperTheaterButton() = default;
  friend struct platform::ObjectAccess;
};

class ZRBrowserPepperVideoButton : public platform::ui::View {
 public:
  static std::shared_ptr<ZRBrowserPepperVideoButton> Create() { return platform::Make<ZRBrowserPepperVideoButton>(); }

 protected:
  ZRBrowserPepperVideoButton() = default;
  friend struct platform::ObjectAccess;
};

}  // namespace talvo
