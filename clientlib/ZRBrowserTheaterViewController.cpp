/*
 * Lends a page's view to a black full-size view while this controller is shown and returns it
 * afterwards. ViewWillAppear records the view's parent, index and frame before taking it, and
 * ViewDidDisappear restores from that record. m_taken pairs the two calls, so a repeated
 * appearance cannot overwrite the record and a disappearance without a take does nothing.
 */
#include "clientlib/ZRBrowserTheaterViewController.h"

#include <algorithm>

#include "platform/foundation/MainThread.h"
#include "platform/foundation/NotificationHub.h"

namespace talvo {

std::shared_ptr<ZRBrowserTheaterViewController> ZRBrowserTheaterViewController::Create(
    std::shared_ptr<platform::ui::View> content) {
  PLATFORM_MAIN_ONLY();
  auto controller = platform::Make<ZRBrowserTheaterViewController>();
  controller->m_content = std::move(content);
  return controller;
}

// Only posts the notice; the content goes back when ViewDidDisappear runs.
void ZRBrowserTheaterViewController::Cancel() {
  PLATFORM_MAIN_ONLY();
  platform::NotificationHub::Default()->Post(notify::kCancelTheaterMode, shared_from_this());
}

void ZRBrowserTheaterViewController::LoadView() {
  PLATFORM_MAIN_ONLY();
  auto view = platform::ui::View::Create();
  view->SetBackground(platform::Color::Black());
  view->SetOpaque(true);
  view->SetResizing(platform::ui::kFlexibleWidth | platform::ui::kFlexibleHeight);
  SetView(view);
}

void ZRBrowserTheaterViewController::ViewWillAppear(bool /*animated*/) {
  PLATFORM_MAIN_ONLY();
  if (!m_content || m_taken) return;
  std::shared_ptr<platform::ui::View> view = GetView();
  if (std::shared_ptr<platform::ui::View> parent = m_content->Parent()) {
    const auto& siblings = parent->Children();
    // The index has to be read before AddChild below takes the content away from these siblings.
    m_homeIndex = static_cast<size_t>(std::find(siblings.begin(), siblings.end(), m_content) - siblings.begin());
    m_homeParent = parent;
  }
  m_homeFrame = m_content->Frame();
  m_taken = true;
  view->AddChild(m_content);
  m_content->SetFrame(view->Bounds());
}

void ZRBrowserTheaterViewController::ViewDidDisappear(bool /*animated*/) {
  PLATFORM_MAIN_ONLY();
  if (!m_content || !m_taken) return;
  m_taken = false;
  m_content->RemoveFromParent();
  m_content->SetFrame(m_homeFrame);
  if (std::shared_ptr<platform::ui::View> parent = m_homeParent.Lock()) {
    // The page may have lost children meanwhile, so the index is clamped: a home index of 3 with
    // two children left inserts at 2. If the parent itself is gone, the content stays without one.
    parent->InsertChild(m_content, std::min(m_homeIndex, parent->Children().size()));
  }
}

}  // namespace talvo
