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

  // What the page view asks of its main frame view. Least forms: the header
  // and the top margin view are kept (their placement above the content
  // comes with the header work), the viewport's scales are kept (the zoom
  // policy that applies them comes with zooming), theater mode is only a flag (the theater view comes with the
  // plug-in presentation), the tap highlight is remembered (its picture
  // comes with tap tracking); activation, scroll prevention and input
  // acknowledgements change nothing yet.
  void SetHeaderView(std::shared_ptr<platform::ui::View> header) { m_headerView = std::move(header); }
  const std::shared_ptr<platform::ui::View>& HeaderView() const { return m_headerView; }
  const std::shared_ptr<platform::ui::View>& TopMarginView() const { return m_topMarginView; }
  void SetInitialScale(float initial, float minimum, float maximum, bool userScalable);
  float InitialScale() const { return m_initialScale; }
  float PageMinimumScale() const { return m_pageMinimumScale; }
  float PageMaximumScale() const { return m_pageMaximumScale; }
  bool UserScalable() const { return m_userScalable; }
  platform::Size TheaterModeObjectSize() const { return {}; }
  bool SupportTheaterMode() const { return false; }
  void EnterTheaterMode() { m_inTheaterMode = true; }
  void LeaveTheaterMode() { m_inTheaterMode = false; }
  bool InTheaterMode() const { return m_inTheaterMode; }
  void OnPageDidActivate() {}
  void OnPageWillDeactivate() {}
  void OnPreventScrollInThisTouch() {}
  void OnInputEventAck(uint32_t /*eventId*/) {}
  void ShowHighlightRect(const platform::Rect& rect, const std::string& linkUrl, uint32_t imageId,
                         const std::string& imageUrl);
  void HideHighlightRect();
  bool HighlightShown() const { return m_highlightShown; }
  const platform::Rect& HighlightRect() const { return m_highlightRect; }
  const std::string& LinkUrl() const { return m_linkUrl; }
  const std::string& ImageUrl() const { return m_imageUrl; }
  uint32_t ImageObjectId() const { return m_imageObjectId; }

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
  float m_initialScale = 1;
  float m_pageMinimumScale = 0;
  float m_pageMaximumScale = 0;
  bool m_userScalable = true;
  bool m_inTheaterMode = false;
  bool m_highlightShown = false;
  platform::Rect m_highlightRect;
};

}  // namespace talvo
