#pragma once

#include <memory>

#include "platform/foundation/Object.h"
#include "platform/ui/View.h"

namespace talvo {

class ZRMousePadView;

// What the virtual mouse pad reports to its owner. Least form: no
// messages yet; the pad's buttons, moves and scrolls come with the
// virtual mouse.
class ZRMousePadViewDelegate {
 protected:
  ~ZRMousePadViewDelegate() = default;
};

// The virtual mouse pad over a page: a small panel the user drags within
// its moving bounds. Least form: the moving bounds and the weak delegate;
// drawing, dragging and the buttons come with the virtual mouse.
// Threads: main thread only (checked). Held by the page view.
class ZRMousePadView : public platform::ui::View {
 public:
  static std::shared_ptr<ZRMousePadView> Create(const platform::Rect& frame);

  const platform::Rect& MovingBounds() const { return m_movingBounds; }
  void SetMovingBounds(const platform::Rect& bounds);
  std::shared_ptr<ZRMousePadViewDelegate> Delegate() const { return m_delegate.Lock(); }
  void SetDelegate(platform::Weak<ZRMousePadViewDelegate> delegate) { m_delegate = std::move(delegate); }

 protected:
  ZRMousePadView() = default;
  friend struct platform::ObjectAccess;

 private:
  platform::Rect m_movingBounds;
  platform::Weak<ZRMousePadViewDelegate> m_delegate;
};

// The pointer the virtual mouse moves over a page. Least form: an empty
// view; its picture and movement come with the page's mouse input.
// Threads: main thread only. Held by the page view.
class ZRMousePointerView : public platform::ui::View {
 public:
  static std::shared_ptr<ZRMousePointerView> Create();

 protected:
  ZRMousePointerView() = default;
  friend struct platform::ObjectAccess;
};

}  // namespace talvo
