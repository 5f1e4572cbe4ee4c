// A page's drop-down lists: a list in a popover on a tablet, a wheel with a
// Done toolbar in place of the keyboard on a phone; the choice goes back as
// the chosen items' 16-bit indices.
#include <memory>
#include <vector>

#include "app/RepView.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "clientlib/ZRBrowserPageView.h"
#include "clientlib/ZRWebPopupMenuController.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Executor.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/NavigationStack.h"
#include "platform/ui/Popover.h"

namespace talvo {

void ZRBrowserPageView::OnBrowserPageDidShowPopupMenu(quorvex::BrowserPage* /*page*/,
                                                      const quorvex::WebPopupMenuInfo& info,
                                                      const platform::Rect& bounds) {
  PLATFORM_MAIN_ONLY();
  if (!m_browserPage || !Window()) return;
  if (m_webPopupMenuController) {
    // The earlier menu goes unanswered.
    DismissWebPopupMenuController();
    m_webPopupMenuController = nullptr;
  }
  if (info.items.empty()) {
    // Nothing to choose from: the page is told the menu closed.
    if (quorvex::RepView* view = m_browserPage->GetRepView()) view->ClosePopupMenu();
    return;
  }
  const bool tablet = platform::CurrentDeviceProfile().idiom == platform::DeviceIdiom::kPad;
  auto controller = ZRWebPopupMenuController::Create(ZRWebPopupMenu::FromInfo(info), tablet);
  controller->SetDelegate(platform::WeakFrom<ZRWebPopupMenuControllerDelegate>(Self<ZRBrowserPageView>()));
  m_webPopupMenuController = controller;
  if (tablet) {
    auto stack = platform::ui::NavigationStack::Create(controller);
    stack->SetBarHidden(!controller->Menu()->multiple, false);
    auto popover = platform::ui::Popover::Create(stack);
    popover->SetDelegate(platform::WeakFrom<platform::ui::PopoverDelegate>(Self<ZRBrowserPageView>()));
    m_webPopupMenuPopover = popover;
    const double z = m_mainFrame ? m_mainFrame->ZoomScale() : 1.0;
    const platform::Point offset = m_mainFrame ? m_mainFrame->ContentOffset() : platform::Point{0, 0};
    const platform::Rect at(bounds.x * z - offset.x, bounds.y * z - offset.y, bounds.width * z, bounds.height * z);
    popover->PresentFromRect(at, Self<ZRBrowserPageView>(), 1 | 2, true);
    return;
  }
  // The wheel rises in place of the keyboard once the page view takes focus
  // again with its new input views.
  ReleaseFocus();
  m_inputView = controller->PickerView();
  m_inputAccessoryView = controller->PickerToolbar();
  platform::Executor::Main().Post([weak = WeakSelf<ZRBrowserPageView>()] {
    if (auto self = weak.Lock()) self->TakeFocus();
  });
}

void ZRBrowserPageView::WebPopupMenuControllerDidSelectItems(
    ZRWebPopupMenuController& controller, std::span<const ZRWebPopupMenuItem> items) {
  PLATFORM_MAIN_ONLY();
  if (!m_browserPage || m_webPopupMenuController.get() != &controller) return;
  std::vector<int16_t> indexes;
  for (const auto& item : items) {
    if (item.checked && item.index <= ZRWebPopupMenu::kMaxIndex) indexes.push_back(static_cast<int16_t>(item.index));
  }
  if (quorvex::RepView* view = m_browserPage->GetRepView()) view->SelectPopupMenu(indexes);
  auto keep = m_webPopupMenuController;
  DismissWebPopupMenuController();
  m_webPopupMenuController = nullptr;
}

void ZRBrowserPageView::DismissWebPopupMenuController() {
  PLATFORM_MAIN_ONLY();
  if (!m_webPopupMenuController) return;
  if (m_webPopupMenuController->Tablet()) {
    if (auto popover = std::move(m_webPopupMenuPopover)) popover->Dismiss(true);
    return;
  }
  TakeFocus();
  ReleaseFocus();
  m_inputView = nullptr;
  m_inputAccessoryView = nullptr;
}

void ZRBrowserPageView::DidDismissByTapOutside(platform::ui::Popover& popover) {
  PLATFORM_MAIN_ONLY();
  if (m_webPopupMenuPopover.get() != &popover) return;
  if (m_browserPage) {
    if (quorvex::RepView* view = m_browserPage->GetRepView()) view->ClosePopupMenu();
  }
  m_webPopupMenuPopover = nullptr;
  m_webPopupMenuController = nullptr;
}

}  // namespace talvo
