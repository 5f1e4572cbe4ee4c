#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clientlib/ZRBrowserFrameView.h"
#include "platform/ui/ModalViews.h"

namespace talvo {

class ZRBrowserPageView;
class ZRPullReloadView;
class ZRSelectionMarkerView;

// The view of a page's top frame: the root of the page's frame views, the
// one that zooms and the one through which user input reaches the page.
// Input operations and tap tracking live in ZRBrowserMainFrameViewInput.cpp;
// the header, top margin and pull to reload in
// ZRBrowserMainFrameViewHeader.cpp. The long-press highlight with its link
// and image menu lives in ZRBrowserFrameViewLongPress.cpp, the text
// selection handles in ZRBrowserFrameViewSelection.cpp.
// Threads, ownership and death as ZRBrowserFrameView; the page view is
// held weakly. It is the delegate of its own long-press menu (held while
// open) and the edit target of its page's copy and search.
class ZRBrowserMainFrameView : public ZRBrowserFrameView,
                               public platform::ui::ChoiceSheetDelegate,
                               public platform::ui::EditTarget {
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
  // What became of a tap's press the page is asked to acknowledge: tracked
  // when sent with a response time-out, answered in time, answered after a
  // check found it overdue, or an answer to an event nobody waits for (which
  // changes nothing). waited: seconds since the press was sent (0 for the
  // last kind); awaiting: the taps still unanswered afterwards, overdue ones
  // included.
  enum class TapAck { kTracked, kAnswered, kAnsweredLate, kUntracked };
  struct TapAckReport {
    TapAck what = TapAck::kUntracked;
    uint32_t eventId = 0;
    double waited = 0;
    size_t awaiting = 0;
  };
  // One observer for the process (the app's, e.g. to tell the user how fast
  // taps are answered), called on the main thread after each change; empty
  // to remove. The tracking's test reset removes it too.
  static void SetTapAckObserver(std::function<void(const TapAckReport&)> observer);
  static size_t TrackedTapCountForTesting();
  static size_t DelayedTapCountForTesting();
  static bool EventTimeoutedForTesting();
  static void ResetTapTrackingForTesting();

  // ---- Long-press highlight and its link and image menu
  // (ZRBrowserFrameViewLongPress.cpp).
  // The menu's entries; each slot holds the sheet's index of its button,
  // kNoMenuButton when absent.
  enum MenuSlot : int {
    kSlotOpen = 0,
    kSlotOpenInNewPage = 1,
    kSlotOpenInBackground = 2,
    kSlotOpenInViewer = 3,
    kSlotCopyUrl = 4,
    kSlotSaveLink = 5,
    kSlotSaveImage = 6,
    kSlotSelectText = 7,
  };
  static constexpr int32_t kNoMenuButton = 0x7FFFFFFF;
  static constexpr const char* kHighlightAnimationKey = "animateHighlight";
  // Elements above this share of the view's area are not flashed.
  static constexpr double kMaxFlashAreaFraction = 0.2;
  // A long press with no link or image answered falls back after this.
  static constexpr double kLongPressFallbackSeconds = 1.0;
  static constexpr double kToastSeconds = 2.0;
  // The engine's answer to a long press (rect in page coordinates): flashes
  // the element and, during the press, opens the menu for its link or image.
  void ShowHighlightRect(const platform::Rect& rect, const std::string& linkUrl, uint32_t imageId,
                         const std::string& imageUrl);
  void HideHighlightRect() {}
  // The image URL is one to download (it begins with "http").
  bool HasImageURL() const;
  const std::string& LinkUrl() const { return m_linkUrl; }
  const std::string& ImageUrl() const { return m_imageUrl; }
  uint32_t ImageObjectId() const { return m_imageObjectId; }
  const std::shared_ptr<platform::ui::ChoiceSheet>& HighlightMenu() const { return m_highlightMenu; }
  int32_t MenuButtonIndex(int slot) const { return m_menuButtonIndex.at(static_cast<size_t>(slot)); }
  // The menu's choices (ChoiceSheetDelegate).
  void Clicked(platform::ui::ChoiceSheet& sheet, int buttonIndex) override;
  void DidDismiss(platform::ui::ChoiceSheet& sheet, int buttonIndex) override;
  // The pressed image to the pictures folder, or to cloud storage (provider
  // as the download answer: 2 or 3); each ends with a toast or an alert.
  void SaveImageToLocal();
  void SaveImageToCloud(int32_t provider);
  // The end of a save to the pictures folder: 0, or the error's code.
  void ImageDidFinishSaving(int errorCode);
  void ShowToast(const std::string& text);
  // The fallback of a long press that got no menu, one second after it
  // began at p: the selection handles, or the page address's menu.
  void LongPressFallback(const quorvex::RxIntPoint& p);
  // Closes the open menu without telling this view (the frame goes, the
  // content is flushed).
  void DropHighlightMenu();

  // ---- Text selection handles (ZRBrowserFrameViewSelection.cpp). Positions
  // are page positions; the handles' centres are those times the zoom.
  static constexpr double kMarkerFadeSeconds = 0.3;
  // The handles around a pressed point, within the frame's content.
  void ShowSelectionMarkerAround(const quorvex::RxIntPoint& p);
  void ShowSelectionMarker(platform::Point mouse, platform::Point begin, platform::Point end);
  void HideSelectionMarker();
  bool SelectionMarkerShowed() const { return m_selectionMarkerShowed; }
  platform::Point SelectionPositionBegin() const { return m_selectionPositionBegin; }
  platform::Point SelectionPositionEnd() const { return m_selectionPositionEnd; }
  const std::shared_ptr<ZRSelectionMarkerView>& SelectionMarkerBegin() const { return m_selectionMarkerBegin; }
  const std::shared_ptr<ZRSelectionMarkerView>& SelectionMarkerEnd() const { return m_selectionMarkerEnd; }
  // The handles follow the zoom (DidZoom).
  void UpdateSelectionMarkerView();
  void DidZoom(platform::ui::ScrollView& view) override;
  void UpdateSelectionInBrowser();
  // Takes the handles away for good (the frame goes).
  void ReleaseSelectionMarkers();
  // A finger on a handle drags it; other touches go the base way.
  void OnTouchesBegan(const platform::ui::TouchList& touches, const platform::ui::Event& event) override;
  void OnTouchesMoved(const platform::ui::TouchList& touches, const platform::ui::Event& event) override;
  void OnTouchesEnded(const platform::ui::TouchList& touches, const platform::ui::Event& event) override;
  void OnTouchesCancelled(const platform::ui::TouchList& touches, const platform::ui::Event& event) override;
  // Copy and search from the edit menu (EditTarget).
  bool AllowsEdit(const std::string& action) const override { return CanPerformAction(action); }
  void PerformEdit(const std::string& action) override;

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
  // Whether the hit test turned scrolling off for a finger on a selection
  // handle (it turns back on only that).
  bool m_scrollOffForHandle = false;
  uint32_t m_imageObjectId = 0;
  std::string m_imageUrl;
  std::string m_linkUrl;
  float m_lastScrollOffset = 0;
  std::array<int32_t, 8> m_menuButtonIndex{};
  platform::Rect m_lastSmartZoomRect;

  // Long-press menu and selection handles.
  std::shared_ptr<platform::ui::ChoiceSheet> m_highlightMenu;
  std::shared_ptr<ZRSelectionMarkerView> m_selectionMarkerBegin;
  std::shared_ptr<ZRSelectionMarkerView> m_selectionMarkerEnd;
  // Replaces the open menu with a new one titled after link.
  std::shared_ptr<platform::ui::ChoiceSheet> NewHighlightMenu(const std::string& link);
  void AddMenuButton(platform::ui::ChoiceSheet& sheet, int slot, const char* key);
  void ShowHighlightMenu();
  void OpenLinkInNewPage(const std::string& url);
  void SaveImage();
  std::shared_ptr<ZRBrowserMainFrameView> SelfMain() {
    return std::static_pointer_cast<ZRBrowserMainFrameView>(shared_from_this());
  }
};

}  // namespace talvo
