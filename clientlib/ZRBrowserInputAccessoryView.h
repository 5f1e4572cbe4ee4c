#pragma once

#include <memory>

#include "platform/foundation/Object.h"
#include "platform/ui/View.h"

namespace talvo {

// What the keyboard's accessory bar reports to the page view. Least form:
// no messages yet; Previous, Next, Done and the bar's other buttons come
// with the accessory bar.
class ZRBrowserInputAccessoryViewDelegate {
 protected:
  ~ZRBrowserInputAccessoryViewDelegate() = default;
};

// The bar above the soft keyboard while a page takes text. Least form: the
// view and its weak delegate; the buttons come with the accessory bar.
// Threads: main thread only (checked). Held by the page view.
class ZRBrowserInputAccessoryView : public platform::ui::View {
 public:
  static std::shared_ptr<ZRBrowserInputAccessoryView> Create(const platform::Rect& frame);

  std::shared_ptr<ZRBrowserInputAccessoryViewDelegate> InputAccessoryDelegate() const { return m_delegate.Lock(); }
  void SetInputAccessoryDelegate(platform::Weak<ZRBrowserInputAccessoryViewDelegate> delegate) {
    m_delegate = std::move(delegate);
  }

 protected:
  ZRBrowserInputAccessoryView() = default;
  friend struct platform::ObjectAccess;

 private:
  platform::Weak<ZRBrowserInputAccessoryViewDelegate> m_delegate;
};

}  // namespace talvo
