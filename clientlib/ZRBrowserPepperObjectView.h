#pragma once

#include <cstdint>
#include <memory>

#include "base/memory/SmartPointer.h"
#include "clientlib/ZRBrowserHTMLElementView.h"
#include "pepper/RxPepperObjectRemote.h"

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
  // The plug-in object's error state (2: it failed; such an object is never
  // shown in theater mode) and the object itself, null until the plug-in's
  // bridge names it; both set by that bridge.
  int32_t Error() const { return m_error; }
  void SetError(int32_t error) { m_error = error; }
  const quorvex::SmartPointer<quorvex::RxPepperObjectRemote>& RxPepperObject() const { return m_rxPepperObject; }
  void SetRxPepperObject(quorvex::SmartPointer<quorvex::RxPepperObjectRemote> object) {
    m_rxPepperObject = std::move(object);
  }

 protected:
  ZRBrowserPepperObjectView() = default;
  friend struct platform::ObjectAccess;

 private:
  int32_t m_error = 0;
  quorvex::SmartPointer<quorvex::RxPepperObjectRemote> m_rxPepperObject;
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
