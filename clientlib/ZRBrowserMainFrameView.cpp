/*
 * Sets up a page's top frame view and passes the end of a drag and of its deceleration on to the
 * page view, after the base class has handled them.
 */
#include "clientlib/ZRBrowserMainFrameView.h"

#include "clientlib/ZRBrowserPageBridge.h"
#include "clientlib/ZRBrowserPageView.h"
#include "platform/foundation/MainThread.h"

namespace talvo {

std::shared_ptr<ZRBrowserMainFrameView> ZRBrowserMainFrameView::Create(quorvex::BrowserPage* page) {
  PLATFORM_MAIN_ONLY();
  auto view = platform::Make<ZRBrowserMainFrameView>();
  view->InitWithPage(page, nullptr);
  // The root frame view is its own main frame view.
  view->m_mainFrameView = view;
  view->m_previousScrollEnabled = true;
  // This is kNoMenuButton: a zero-filled array would read as real button indexes.
  view->m_menuButtonIndex.fill(0x7FFFFFFF);
  view->m_pageView = view->BrowserPageView();
  return view;
}

void ZRBrowserMainFrameView::WillEndDragging(platform::ui::ScrollView& view, platform::Point velocity,
                                             platform::Point* target) {
  PLATFORM_MAIN_ONLY();
  ZRBrowserFrameView::WillEndDragging(view, velocity, target);
  if (auto pageView = PageView()) pageView->OnUserEndDraggingWithVelocity(velocity);
}

void ZRBrowserMainFrameView::DidEndDecelerating(platform::ui::ScrollView& view) {
  PLATFORM_MAIN_ONLY();
  // Keeps this view alive through the base call, as PageView is read afterwards.
  auto self = shared_from_this();
  ZRBrowserFrameView::DidEndDecelerating(view);
  if (auto pageView = PageView()) pageView->OnUserEndDecelerating();
}

}  // namespace talvo
