#include "clientlib/ZRBrowserMainFrameView.h"

#include "clientlib/ZRBrowserPageBridge.h"
#include "clientlib/ZRBrowserPageView.h"
#include "platform/foundation/MainThread.h"

namespace talvo {

std::shared_ptr<ZRBrowserMainFrameView> ZRBrowserMainFrameView::Create(quorvex::BrowserPage* page) {
  PLATFORM_MAIN_ONLY();
  auto view = platform::Make<ZRBrowserMainFrameView>();
  view->InitWithPage(page, nullptr);
  view->m_mainFrameView = view;
  view->m_previousScrollEnabled = true;
  view->m_menuButtonIndex.fill(0x7FFFFFFF);
  view->m_pageView = view->BrowserPageView();
  return view;
}

void ZRBrowserMainFrameView::SetInitialScale(float initial, float minimum, float maximum, bool userScalable) {
  PLATFORM_MAIN_ONLY();
  m_initialScale = initial;
  m_pageMinimumScale = minimum;
  m_pageMaximumScale = maximum;
  m_userScalable = userScalable;
}

void ZRBrowserMainFrameView::ShowHighlightRect(const platform::Rect& rect, const std::string& linkUrl,
                                               uint32_t imageId, const std::string& imageUrl) {
  PLATFORM_MAIN_ONLY();
  m_highlightShown = true;
  m_highlightRect = rect;
  m_linkUrl = linkUrl;
  m_imageObjectId = imageId;
  m_imageUrl = imageUrl;
}

void ZRBrowserMainFrameView::HideHighlightRect() {
  PLATFORM_MAIN_ONLY();
  m_highlightShown = false;
}

}  // namespace talvo
