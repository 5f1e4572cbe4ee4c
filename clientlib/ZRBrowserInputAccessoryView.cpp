/*
 * Builds the bar's buttons for the device's layout and turns each press into one call on the
 * weakly held delegate. Plain items call their OnTextInput method directly, while a segment bar's
 * value change first goes through a handler that maps the segment index to such a method. All of
 * these methods end in Tell, which does nothing once the delegate is gone. The items are built at
 * creation and again when the edit buttons are switched on or off.
 */
#include "clientlib/ZRBrowserInputAccessoryView.h"

#include <string>
#include <vector>

#include "platform/foundation/Device.h"
#include "platform/foundation/Localized.h"
#include "platform/foundation/MainThread.h"

namespace talvo {

namespace {

using platform::ui::BarItem;
using platform::ui::SegmentBar;

// Button titles are keys of the main string table; a missing entry shows
// the key.
std::string Title(const char* key) { return platform::Localized(key); }

// Any reported idiom other than phone gets the segment bars, not just the tablet one.
bool TabletLayout() {
  const platform::DeviceIdiom idiom = platform::CurrentDeviceProfile().idiom;
  return idiom != platform::DeviceIdiom::kUnspecified && idiom != platform::DeviceIdiom::kPhone;
}

}  // namespace

// The buttons are built here, after Make has returned, because their actions bind to the bar
// through Self.
std::shared_ptr<ZRBrowserInputAccessoryView> ZRBrowserInputAccessoryView::Create(const platform::Rect& frame) {
  PLATFORM_MAIN_ONLY();
  auto view = platform::Make<ZRBrowserInputAccessoryView>();
  view->SetFrame(frame);
  view->SetResizing(platform::ui::kFlexibleWidth);
  view->SetStyle(platform::ui::BarStyle::kBlack);
  view->SetTranslucent(true);
  view->SetOpaque(false);
  view->InitButtons();
  return view;
}

void ZRBrowserInputAccessoryView::SetShowEditButtons(bool show) {
  PLATFORM_MAIN_ONLY();
  if (show == m_showEditButtons) return;
  // Must be set before InitButtons, which reads it to choose the items.
  m_showEditButtons = show;
  InitButtons();
}

// Builds a complete new list and hands it over in one SetItems call, so nothing of the earlier
// items has to be patched.
void ZRBrowserInputAccessoryView::InitButtons() {
  ++m_builds;
  auto self = Self<ZRBrowserInputAccessoryView>();
  // Actions hold the bar weakly: the bar holds its items.
  auto action = [&self](void (ZRBrowserInputAccessoryView::*method)()) {
    // The method pointer is captured by value because the action outlives this call; self is only
    // borrowed by the outer lambda, which is used within InitButtons alone.
    return platform::BindWeak(self, [method](const std::shared_ptr<ZRBrowserInputAccessoryView>& bar,
                                             BarItem&) { ((*bar).*method)(); });
  };
  std::vector<std::shared_ptr<BarItem>> items;
  if (TabletLayout()) {
    auto segments = [&](std::vector<std::string> titles,
                        void (ZRBrowserInputAccessoryView::*handle)(SegmentBar&)) {
      auto control = SegmentBar::Create(std::move(titles));
      control->SetStyle(platform::ui::BarStyle::kBlack);
      // Momentary, so a segment acts as a push button and does not stay chosen after the press.
      control->SetMomentary(true);
      control->SetTitleColor(platform::Color::White(), platform::ui::kStateNormal);
      // The control takes its own preferred size, since its width depends on the localized titles.
      control->SetFrame(platform::Rect(platform::Point(), control->PreferredSize({})));
      control->AddAction(
          platform::control_event::kValueChanged,
          platform::BindWeak(self, [handle](const std::shared_ptr<ZRBrowserInputAccessoryView>& bar,
                                            const std::shared_ptr<platform::Object>& sender,
                                            const platform::ActionEvent*) {
            // The cast also holds the control during the handler, which still clears the selection
            // after the delegate has run; a delegate that changes the edit buttons there makes the
            // bar replace its items.
            if (auto bar_control = std::dynamic_pointer_cast<SegmentBar>(sender)) ((*bar).*handle)(*bar_control);
          }));
      return BarItem::Custom(control);
    };
    items.push_back(segments({Title("Previous"), Title("Next")}, &ZRBrowserInputAccessoryView::OnTextInputTabControl));
    if (m_showEditButtons) {
      // The order of these titles fixes the indexes that OnTextInputEditControl switches on, so
      // the two must change together.
      items.push_back(segments({Title("Select All"), Title("Copy"), Title("Cut"), Title("Paste")},
                               &ZRBrowserInputAccessoryView::OnTextInputEditControl));
    }
  } else {
    items.push_back(BarItem::Title(Title("Previous"), BarItem::Style::kBordered,
                                   action(&ZRBrowserInputAccessoryView::OnTextInputPrevious)));
    items.push_back(BarItem::Title(Title("Next"), BarItem::Style::kBordered,
                                   action(&ZRBrowserInputAccessoryView::OnTextInputNext)));
    if (m_showEditButtons) {
      items.push_back(BarItem::Title(Title("Paste"), BarItem::Style::kBordered,
                                     action(&ZRBrowserInputAccessoryView::OnTextInputPaste)));
    }
  }
  // Takes up the free width, which pushes Done to the far end of the bar.
  items.push_back(BarItem::FlexibleSpace());
  items.push_back(BarItem::System(BarItem::Kind::kDone, action(&ZRBrowserInputAccessoryView::OnTextInputDone)));
  SetItems(std::move(items), false);
}

// Index 0 is Previous and 1 is Next, as listed in InitButtons; any other index reports nothing.
void ZRBrowserInputAccessoryView::OnTextInputTabControl(SegmentBar& control) {
  PLATFORM_MAIN_ONLY();
  switch (control.SelectedIndex()) {
    case 0: OnTextInputPrevious(); break;
    case 1: OnTextInputNext(); break;
    default: break;
  }
  control.SetSelectedIndex(SegmentBar::kNoSegment);
}

// Follows the title order in InitButtons: a press on Cut gives index 2 and so calls
// OnTextInputCut.
void ZRBrowserInputAccessoryView::OnTextInputEditControl(SegmentBar& control) {
  PLATFORM_MAIN_ONLY();
  switch (control.SelectedIndex()) {
    case 0: OnTextInputSelectAll(); break;
    case 1: OnTextInputCopy(); break;
    case 2: OnTextInputCut(); break;
    case 3: OnTextInputPaste(); break;
    default: break;
  }
  control.SetSelectedIndex(SegmentBar::kNoSegment);
}

// Calls the given delegate method with this bar as its argument, so the seven button methods share
// one thread check and one lock of the weak delegate.
template <class Method>
void ZRBrowserInputAccessoryView::Tell(Method method) {
  PLATFORM_MAIN_ONLY();
  // Held for the call: the delegate may drop its last other hold on itself.
  if (auto delegate = m_delegate.Lock()) ((*delegate).*method)(*this);
}

void ZRBrowserInputAccessoryView::OnTextInputPrevious() {
  Tell(&ZRBrowserInputAccessoryViewDelegate::OnBrowserInputAccessoryViewHitPrevious);
}
void ZRBrowserInputAccessoryView::OnTextInputNext() {
  Tell(&ZRBrowserInputAccessoryViewDelegate::OnBrowserInputAccessoryViewHitNext);
}
void ZRBrowserInputAccessoryView::OnTextInputSelectAll() {
  Tell(&ZRBrowserInputAccessoryViewDelegate::OnBrowserInputAccessoryViewHitSelectAll);
}
void ZRBrowserInputAccessoryView::OnTextInputCopy() {
  Tell(&ZRBrowserInputAccessoryViewDelegate::OnBrowserInputAccessoryViewHitCopy);
}
void ZRBrowserInputAccessoryView::OnTextInputCut() {
  Tell(&ZRBrowserInputAccessoryViewDelegate::OnBrowserInputAccessoryViewHitCut);
}
void ZRBrowserInputAccessoryView::OnTextInputPaste() {
  Tell(&ZRBrowserInputAccessoryViewDelegate::OnBrowserInputAccessoryViewHitPaste);
}
void ZRBrowserInputAccessoryView::OnTextInputDone() {
  Tell(&ZRBrowserInputAccessoryViewDelegate::OnBrowserInputAccessoryViewHitDone);
}

}  // namespace talvo
