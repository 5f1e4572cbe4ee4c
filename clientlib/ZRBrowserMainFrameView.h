#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "clientlib/ZRBrowserFrameView.h"

namespace talvo {

class ZRBrowserPageView;

// The view of a page's top frame: the root of the page's frame views, the
// one that zooms and the one through which user input reaches the page.
// Least form: construction and the page view link; the input operations,
// tap tracking, header and pull to reload, the long-press menu and the
// selection markers come with their own work (their fields are declared).
// Threads, ownership and death as ZRBrowserFrameView; the page view is
// held weakly.
class ZRBrowserMainFrameView : public ZRBrowserFrameView {
 public:
  static std::shared_ptr<ZRBrowserMainFrameView> Create(quorvex::BrowserPage* page);

  std::shared_ptr<ZRBrowserPageView> PageView() const { return m_pageView.Lock(); }

 protected:
  ZRBrowserMainFrameView() = default;
  friend struct platform::ObjectAccess;

  platform::Weak<ZRBrowserPageView> m_pageView;
  std::shared_ptr<platform::ui::View> m_pageBackground;
  std::shared_ptr<platform::ui::Layer> m_highlightLayer;
  bool m_duringLongPress = false;
  bool m_longPressExecuted = false;
  quorvex::RxIntPoint m_highlightPos;
  quorvex::RxIntPoint m_highlightScreen;
  bool m_selectionMarkerShowed = false;
  platform::Point m_selectionPositionBegin;
  platform::Point m_selectionPositionEnd;
  int32_t m_selectionDragMode = 0;
  platform::Point m_selectionDragOffset;
  bool m_previousScrollEnabled = false;
  bool m_gestureMove = false;
  quorvex::RxIntPoint m_dragBeginPos;
  quorvex::RxIntPoint m_dragBeginScreen;
  platform::Weak<ZRBrowserFrameView> m_trackingTouchFrame;
  std::shared_ptr<platform::ui::View> m_headerView;
  float m_headerViewHiddenDepth = 0;
  std::shared_ptr<platform::ui::View> m_topMarginView;
  uint32_t m_imageObjectId = 0;
  std::string m_imageUrl;
  std::string m_linkUrl;
  float m_lastScrollOffset = 0;
  std::array<int32_t, 8> m_menuButtonIndex{};
};

}  // namespace talvo
