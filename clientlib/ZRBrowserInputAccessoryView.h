#pragma once

#include <memory>

#include "platform/foundation/Object.h"
#include "platform/ui/Bars.h"

namespace talvo {

class ZRBrowserInputAccessoryView;

// What the keyboard's accessory bar reports: one method per button, each
// with the bar. Every method is optional (does nothing unless overridden).
class ZRBrowserInputAccessoryViewDelegate {
 public:
  virtual void OnBrowserInputAccessoryViewHitPrevious(ZRBrowserInputAccessoryView&) {}
  virtual void OnBrowserInputAccessoryViewHitNext(ZRBrowserInputAccessoryView&) {}
  virtual void OnBrowserInputAccessoryViewHitSelectAll(ZRBrowserInputAccessoryView&) {}
  virtual void OnBrowserInputAccessoryViewHitCut(ZRBrowserInputAccessoryView&) {}
  virtual void OnBrowserInputAccessoryViewHitCopy(ZRBrowserInputAccessoryView&) {}
  virtual void OnBrowserInputAccessoryViewHitPaste(ZRBrowserInputAccessoryView&) {}
  virtual void OnBrowserInputAccessoryViewHitDone(ZRBrowserInputAccessoryView&) {}

 protected:
  ~ZRBrowserInputAccessoryViewDelegate() = default;
};

// The bar above the soft keyboard while a page takes text: moving to the
// previous or next form field, the edit commands and Done, each press
// passed to a weak delegate. On a tablet Previous/Next and Select All,
// Copy, Cut, Paste are two momentary segment bars; on a phone (or a device
// that reports no idiom) they are plain items Previous, Next and Paste.
// The edit buttons (shown after creation) can be left out. The bar knows
// nothing of pages or the engine.
// Threads: main thread only (checked). Held by whoever shows it (the page
// view, a native text control).
class ZRBrowserInputAccessoryView : public platform::ui::Toolbar {
 public:
  static std::shared_ptr<ZRBrowserInputAccessoryView> Create(const platform::Rect& frame);

  std::shared_ptr<ZRBrowserInputAccessoryViewDelegate> InputAccessoryDelegate() const { return m_delegate.Lock(); }
  void SetInputAccessoryDelegate(platform::Weak<ZRBrowserInputAccessoryViewDelegate> delegate) {
    m_delegate = std::move(delegate);
  }
  bool ShowEditButtons() const { return m_showEditButtons; }
  // Rebuilds the items only when the value changes.
  void SetShowEditButtons(bool show);
  // How many times the items were built (for tests of the rebuild rule).
  int BuildCount() const { return m_builds; }

  // The buttons' actions, as a press does.
  void OnTextInputPrevious();
  void OnTextInputNext();
  void OnTextInputSelectAll();
  void OnTextInputCopy();
  void OnTextInputCut();
  void OnTextInputPaste();
  void OnTextInputDone();

 protected:
  ZRBrowserInputAccessoryView() = default;
  friend struct platform::ObjectAccess;

 private:
  void InitButtons();
  // The segment bars' value-changed: the chosen segment's action, then no
  // segment selected.
  void OnTextInputTabControl(platform::ui::SegmentBar& control);
  void OnTextInputEditControl(platform::ui::SegmentBar& control);
  template <class Method>
  void Tell(Method method);

  platform::Weak<ZRBrowserInputAccessoryViewDelegate> m_delegate;
  bool m_showEditButtons = true;
  int m_builds = 0;
};

}  // namespace talvo
