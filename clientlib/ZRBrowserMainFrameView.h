#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clientlib/ZRBrowserFrameView.h"

namespace talvo {

class ZRBrowserPageView;
class ZRPullReloadView;

// The view of a page's top frame: the root of the page's frame views, the
// one that zooms and the one through which user input reaches the page.
// Input operations and tap tracking live in ZRBrowserMainFrameViewInput.cpp;
// header and pull to reload, the long-press menu and the selection markers
// come with their own work (their fields are declared). The long-press menu
// (the engine's highlight answer) and the selection fallback after a second
// are its work too: a long press here sends its press and marks its state.
// Threads, ownership and death as ZRBrowserFrameView; the page view is
// held weakly.
class ZRBrowserMainFrameView : public ZRBrowserFrameView {
 public:
  static std::shared_ptr<ZRBrowserMainFrameView> Create(quorvex::BrowserPage* page);

  std::shared_ptr<ZRBrowserPageView> PageView() const { return m_pageView.Lock(); }

  // What the page view asks of its main frame view. The viewport's scales
  // go to the frame view's zoom policy (SetInitialScale), theater mode is
  // the frame view's (ZRBrowserFrameViewTheater.cpp), the tap highlight is
  // remembered (its picture comes with tap tracking); activation, scroll
  // prevention and input acknowledgements change nothing yet.
  void OnPageDidActivate();
  void OnPageWillDeactivate() {}
  // The engine asks that the current touch sequence does not scroll.
  void OnPreventScrollInThisTouch();
  void OnInputEventAck(uint32_t eventId) { AckInputEvent(eventId); }

  // ---- Page input (ZRBrowserMainFrameViewInput.cpp). Points are page and
  // screen positions; every operation is a no-op without the page.
  using TouchList = std::vector<quorvex::BrowserInputEvent::Touch>;
  void HandleTouchBeginAt(const TouchList& touches, const std::shared_ptr<ZRBrowserFrameView>& from);
  void HandleTouchMoveAt(const TouchList& touches);
  void HandleTouchEndAt(const TouchList& touches);
  void HandleSingleTapAt(const quorvex::RxIntPoint& page, const quorvex::RxIntPoint& screen, bool listens);
  void HandleSingleTapPreviewAt(const quorvex::RxIntPoint& page, const quorvex::RxIntPoint& screen, bool listens);
  void HandleSingleTapExecuteAt(const quorvex::RxIntPoint& page, const quorvex::RxIntPoint& screen, bool listens);
  void HandleDragBeginAt(const quorvex::RxIntPoint& page, const quorvex::RxIntPoint& screen,
                         bool visualEffect = true);
  void HandleDragMoveAt(const quorvex::RxIntPoint& page, const quorvex::RxIntPoint& screen);
  void HandleDragDropAt(const quorvex::RxIntPoint& page, const quorvex::RxIntPoint& screen);
  void HandleBeginLongPressAt(const quorvex::RxIntPoint& page, const quorvex::RxIntPoint& screen);
  void HandleEndLongPress() { m_duringLongPress = false; }
  bool LongPressExecuted() const { return m_longPressExecuted; }
  bool DuringLongPress() const { return m_duringLongPress; }
  void HandleSmartZoomAt(const quorvex::RxIntPoint& page, const quorvex::RxIntRect& box, uint32_t objectId);
  bool GestureMove() const { return m_gestureMove; }
  // The rectangle the last smart zoom zoomed to (page coordinates).
  const platform::Rect& LastSmartZoomRect() const { return m_lastSmartZoomRect; }
  std::shared_ptr<ZRBrowserFrameView> TrackingTouchFrame() const { return m_trackingTouchFrame.Lock(); }
  int32_t SelectionDragMode() const { return m_selectionDragMode; }
  void SetSelectionDragModeForTesting(int32_t mode) { m_selectionDragMode = mode; }
  // Page commands: copy and search while first responder.
  bool CanPerformAction(const std::string& action) const;
  void Copy();
  void Search();
  void SaveLinkAs(const std::string& url);
  void CopySelection() {}
  void CutSelection() {}
  // Selection markers come with their own work; hiding them is a no-op.
  void HideSelectionMarker() { m_selectionMarkerShowed = false; }
  // The end of a drag (its velocity) and of the deceleration reach the page
  // view (its scroll-to-edge buttons).
  void WillEndDragging(platform::ui::ScrollView& view, platform::Point velocity, platform::Point* target) override;
  void DidEndDecelerating(platform::ui::ScrollView& view) override;

  // ---- Header, top margin, pull to reload and page size
  // (ZRBrowserMainFrameViewHeader.cpp). An optional header of the app sits
  // above the page and slides away as the page scrolls up (one taller than
  // kPinnedHeaderHeight stays); a clear top margin view above the content
  // carries the pull-to-reload indicator; a white background lies under the
  // drawing; the page size sent leaves out what the header takes.
  static constexpr double kPinnedHeaderHeight = 60;
  static constexpr double kDefaultTopInset = 20;
  static constexpr double kTopMarginViewHeight = 600;
  static constexpr double kPullStart = 27;  // content offset -27: progress 0
  static constexpr double kPullLength = 27;  // -54: progress 1
  // The progress of a pull at a content offset's y.
  static double PullProgressAt(double offsetY);
  void SetHeaderView(std::shared_ptr<platform::ui::View> header);
  const std::shared_ptr<platform::ui::View>& HeaderView() const { return m_headerView; }
  float HeaderViewHiddenDepth() const { return m_headerViewHiddenDepth; }
  const std::shared_ptr<platform::ui::View>& TopMarginView() const { return m_topMarginView; }
  const std::shared_ptr<ZRPullReloadView>& PullReloadView() const { return m_pullReloadView; }
  const std::shared_ptr<platform::ui::View>& PageBackground() const { return m_pageBackground; }
  const std::shared_ptr<platform::ui::Layer>& HighlightLayer() const { return m_highlightLayer; }
  // The height the page loses at its top: the header's bottom edge (not
  // below 0), or the top inset without a header.
  float TopMargin() const override;
  void InsetUpdated() override;
  void ScrollRectToVisible(const platform::Rect& rect, bool animated) override;
  void FinishScrolling() override;
  // Sends the page size (bounds less the top margin) unless the keyboard is
  // up or in theater mode.
  void UpdatePageSize();
  void Layout() override;
  // Off keeps whether scrolling was on and turns it off; on restores it.
  void SetUserInteractionEnabled(bool enabled);
  std::shared_ptr<platform::ui::View> HitTest(platform::Point p, const platform::ui::Event* event) override;
  void OnBrowserFrameDidCreate(quorvex::BrowserFrame* frame) override;
  void OnBrowserFrameWillDelete(quorvex::BrowserFrame* frame) override;
  void OnBrowserFrameNeedFlushContent(quorvex::BrowserFrame* frame) override;
  void OnBrowserFrameDidReportFindInPageMatchCount(quorvex::BrowserFrame* frame, uint32_t count) override;
  void OnBrowserFrameDidReportFindInPage(quorvex::BrowserFrame* frame, uint32_t index,
                                         const platform::Rect& selection) override;
  void DidScroll(platform::ui::ScrollView& view) override;
  void DidEndDragging(platform::ui::ScrollView& view, bool willDecelerate) override;

  // ---- Tap acknowledgement tracking, process-wide (ZRBrowserMainFrameViewInput.cpp).
  static void TrackInputEvent(uint32_t eventId);
  static void AckInputEvent(uint32_t eventId);
  static void CheckInputEventTimeout();
  static size_t TrackedTapCountForTesting();
  static size_t DelayedTapCountForTesting();
  static bool EventTimeoutedForTesting();
  static void ResetTapTrackingForTesting();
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
  // A tap's press (type 9, acknowledged), with its ring and its tracking.
  void SendTapPress(const quorvex::RxIntPoint& page, const quorvex::RxIntPoint& screen);
  // A one-finger touch made up for a tap on a page listening to touches.
  void SendMadeUpTouch(const quorvex::RxIntPoint& page);
  void TellPageViewOfTap(const quorvex::RxIntPoint& page);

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
  float m_headerViewHiddenDepth = 400;
  std::shared_ptr<platform::ui::View> m_topMarginView;
  std::shared_ptr<ZRPullReloadView> m_pullReloadView;
  // The text-selection handles (made by the selection work; the hit test
  // keeps scrolling off on them).
  std::shared_ptr<platform::ui::View> m_selectionMarkerBegin;
  std::shared_ptr<platform::ui::View> m_selectionMarkerEnd;
  bool m_scrollOffForHandle = false;
  uint32_t m_imageObjectId = 0;
  std::string m_imageUrl;
  std::string m_linkUrl;
  float m_lastScrollOffset = 0;
  std::array<int32_t, 8> m_menuButtonIndex{};
  bool m_highlightShown = false;
  platform::Rect m_highlightRect;
  platform::Rect m_lastSmartZoomRect;
};

}  // namespace talvo
