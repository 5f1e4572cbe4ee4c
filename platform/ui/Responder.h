#pragma once

#include <memory>

#include "platform/foundation/Object.h"
#include "platform/ui/Event.h"

namespace platform::ui {

class View;
class Window;

// Receives touches, motion and focus, and passes what it does not handle to
// its parent responder (a view's parent, a window's application).
// Main thread only. A kit object (Make<T>); owned as its subclass says.
class Responder : public Object {
 public:
  virtual std::shared_ptr<Responder> ParentResponder() const { return nullptr; }

  virtual bool CanTakeFocus() const { return false; }
  // Makes this the focused responder of its window: the current one must
  // let go first. False when refused.
  virtual bool TakeFocus();
  // Gives up focus; false when refused.
  virtual bool ReleaseFocus();
  bool HasFocus() const;
  // Whether this responder takes typed text (the keyboard shows for it).
  virtual bool AcceptsText() const { return false; }
  // The views shown in place of (or above) the on-screen keyboard.
  virtual std::shared_ptr<View> InputPanel() const { return nullptr; }
  virtual std::shared_ptr<View> InputAccessory() const { return nullptr; }

  virtual void OnTouchesBegan(const TouchList& touches, const Event& event);
  virtual void OnTouchesMoved(const TouchList& touches, const Event& event);
  virtual void OnTouchesEnded(const TouchList& touches, const Event& event);
  virtual void OnTouchesCancelled(const TouchList& touches, const Event& event);
  virtual void OnMotion(const Event& event);

 protected:
  Responder() = default;
  // The window whose focus this responder takes (views: theirs).
  virtual std::shared_ptr<Window> FocusWindow() const { return nullptr; }
};

}  // namespace platform::ui
