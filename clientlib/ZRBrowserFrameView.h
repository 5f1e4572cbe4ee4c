#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>
#include <string>

#include "base/memory/SmartPointer.h"
#include "client/public/BrowserFrame.h"
#include "client/public/BrowserPage.h"
#include "app/BrowserInputEvent.h"
#include "clientlib/ZRAppEventTracker.h"
#include "clientlib/ZRBrowserFrameBridge.h"
#include "clientlib/ZRBrowserHTMLElementView.h"
#include "clientlib/ZRPageVisibility.h"
#include "clientlib/ZRRemoteGraphicsView.h"
#include "clientlib/ZRRenderContextManager.h"
#include "platform/foundation/Timer.h"
#include "platform/foundation/Value.h"
#include "platform/ui/Insets.h"
#include "platform/ui/Layer.h"
#include "platform/ui/ScrollView.h"
#include "remote/replay/RxGraphicsContextCG.h"
#include "remote/replay/RxRenderTrace.h"

namespace talvo {

class ZRBrowserElementContainerView;
class ZRBrowserMainFrameView;
class ZRBrowserPageView;
class ZRBrowserRenderLayerView;
class ZRBrowserTheaterViewController;
class ZRTransparentObjectBackgroundView;

// Views that move with their frame's content answer this; the frame view
// tells them after its geometry changed.
class ZRRepositionable {
 public:
  virtual void Repositioned() = 0;

 protected:
  ~ZRRepositionable() = default;
};

// The view of one engine frame: a scroll view (its own delegate) whose
// zoomed content view holds the view drawing the frame's graphics context
// in tiles. It is the frame's bridge delegate and the graphics context's
// client; it keeps its size, offset, insets, visibility and caret in step
// with the engine frame. A page's main frame is shown by the subclass
// ZRBrowserMainFrameView; a sub-frame's view sits in an element container
// placed in its parent frame view by z-index, with a transparent background
// view below it. The frame view's content holds, back to front, element
// views by z-index, the graphics view, render-layer views by paint order and
// overlapping views (gestures, touches and theater mode come with their own
// work). Scrolling and the viewport, the zoom policy, the keyboard and
// caret, and element placement with the content passes live in
// ZRBrowserFrameViewScrolling.cpp, ZRBrowserFrameViewZoom.cpp,
// ZRBrowserFrameViewKeyboard.cpp and ZRBrowserFrameViewElements.cpp.
// Threads: main thread only (checked), except GetRenderContextManager,
// which the graphics view asks on its tile workers (it reads a field set
// once at construction), and UpdateRenderLayer, which the render-context
// manager calls there (it posts the request to the main thread, merged per
// layer under m_wrapperLock).
// Ownership: made by the application object's frame factory; the frame's
// bridge holds the view strongly until the frame's will-delete, and the
// tear-down one second later holds it until it ran. The engine page and
// the parent frame are held (counted) until will-delete; parent and main
// frame views are weak. The registry maps replicated frame ids to views
// weakly.
class ZRBrowserFrameView : public platform::ui::ScrollView,
                           public platform::ui::ScrollViewDelegate,
                           public quorvex::ZRBrowserFrameBridgeDelegate,
                           public quorvex::ZRRxGraphicsContextBridgeDelegate,
                           public ZRRemoteGraphicsViewDelegate,
                           public quorvex::ZRRenderContextManagerDelegate,
                           public ZRFixedPosition,
                           public ZRPageActivityAware,
                           public ZRAppEventTrackerObserver {
 public:
  // A frame view for a frame of page under parent (null: a main frame's
  // place, but see ZRBrowserMainFrameView).
  static std::shared_ptr<ZRBrowserFrameView> Create(quorvex::BrowserPage* page, quorvex::BrowserFrame* parent);

  // Which view draws the graphics contexts, chosen once per process.
  enum class GraphicsViewClass { kTiled, kGrid };
  static GraphicsViewClass ChosenGraphicsViewClass();
  // Forgets the choice and empties the registry (tests).
  static void ResetProcessStateForTesting();

  // Registry of views by replicated frame id.
  static void AddInstance(const std::shared_ptr<ZRBrowserFrameView>& view);
  static void RemoveInstance(ZRBrowserFrameView* view);
  static std::shared_ptr<ZRBrowserFrameView> FindByFrame(const quorvex::RepFrame* frame);
  static size_t InstanceCountForTesting();

  // The view of the frame behind an engine frame delegate (a frame
  // bridge), null for none.
  static std::shared_ptr<ZRBrowserFrameView> ViewOfFrame(quorvex::BrowserFrame* frame);

  // Accessors.
  quorvex::ZRBrowserFrameBridge* BrowserFrameBridge() const { return m_frameBridge; }
  quorvex::BrowserFrame* GetBrowserFrame() const { return m_browserFrame.get(); }
  quorvex::BrowserPage* GetBrowserPage() const { return m_ownerPage.get(); }
  std::shared_ptr<ZRBrowserPageView> BrowserPageView() const;
  std::shared_ptr<ZRBrowserFrameView> BrowserParentFrameView() const { return m_parentFrameView.Lock(); }
  std::shared_ptr<ZRBrowserMainFrameView> BrowserMainFrameView() const { return m_mainFrameView.Lock(); }
  const std::shared_ptr<platform::ui::View>& ContentView() const { return m_containerView; }
  const std::shared_ptr<ZRRemoteGraphicsViewInterface>& RemoteGraphicsView() const { return m_remoteGraphicsView; }
  const std::shared_ptr<platform::ui::Layer>& CaretLayer() const { return m_caretLayer; }
  quorvex::SmartPointer<quorvex::RxGraphicsContextCG> RxGraphicsContext() const;
  // Whether the frame's graphics context reports to this view.
  bool HasContextBridge() const { return m_contextBridge != nullptr; }
  std::string DocumentUrl() const;
  virtual float TopMargin() const { return 0; }
  platform::Size ViewportSize() const;
  void SetViewportSize(platform::Size size) { m_viewportSize = size; }
  platform::Point ScrollOffset() const { return m_scrollOffset; }
  bool IsDialogView() const;
  bool Active() const { return m_active; }
  const platform::ui::Insets& InsetGUI() const { return m_insetGUI; }
  void SetInsetGUI(const platform::ui::Insets& insets) { m_insetGUI = insets; }
  const platform::ui::Insets& InsetOverflow() const { return m_insetOverflow; }
  bool NoHScroll() const { return m_noHScroll; }
  bool NoVScroll() const { return m_noVScroll; }
  // The page's minimum zoom (the viewport's limits come with the zoom
  // policy).
  void SetMinScale(float scale) { m_minScale = scale; }

  // Geometry.
  platform::Point ConvertBrowserFramePoint(platform::Point p, const platform::ui::View* from) const;
  quorvex::RxIntPoint ConvertUILocationToPagePosition(platform::Point p) const;
  quorvex::RxIntPoint ConvertUILocationToScreenPosition(platform::Point p) const;
  // Applies the chrome and overflow insets as the content insets (the kit
  // draws no scroll indicators, so their insets have no counterpart).
  virtual void InsetUpdated();
  double VisibleContentWidth() const;
  bool IsPointVisible(platform::Point p) const;
  bool IsTransparentAtPoint(platform::Point p) const;
  bool IsScrollableTo(double dx, double dy) const;
  bool IsScrollableView() const;
  platform::Point CorrectContentOffset() const;
  void UpdateOpaque();
  void NotifyElementsPositionChanged();
  // The server's predicted viewport for the current offset (which becomes
  // the predictor's client viewport).
  platform::Rect ServerViewport();
  // The viewport shown at a content offset, in page coordinates.
  platform::Rect NewViewport(platform::Point offset) const;
  // The content offset that shows a viewport's origin (page coordinates):
  // NewViewport's inverse; the current offset where it already shows it.
  platform::Point ContentOffsetForViewport(double x, double y) const;
  // Tells the frame the viewport now shown (held back while the soft
  // keyboard is up; locked directions keep the frame's own position).
  void UpdateFrameScrollPos();
  void UpdateFrameScrollPosWithContentOffset(platform::Point offset);

  // Frame events (ZRBrowserFrameBridgeDelegate).
  void OnBrowserFrameDidCreate(quorvex::BrowserFrame* frame) override;
  void OnBrowserFrameWillDelete(quorvex::BrowserFrame* frame) override;
  void OnBrowserFrameNeedFlushContent(quorvex::BrowserFrame* frame) override;
  void OnBrowserFrameDidSetContentSize(quorvex::BrowserFrame* frame, const platform::Size& size) override;
  void OnBrowserFrameDidSetFrameRect(quorvex::BrowserFrame* frame, const platform::Rect& rect) override;
  void OnBrowserFrameDidSetZIndex(quorvex::BrowserFrame* frame, int32_t zIndex) override;
  void OnBrowserFrameDidSetClipRect(quorvex::BrowserFrame* frame, const platform::Rect& rect) override;
  void OnBrowserFrameDidSetScroll(quorvex::BrowserFrame* frame, const platform::Point& origin) override;
  void OnBrowserFrameDidSetServerViewport(quorvex::BrowserFrame* frame, const platform::Rect& rect) override;
  void OnBrowserFrameDidSetHidden(quorvex::BrowserFrame* frame, bool hidden) override;
  void OnBrowserFrameDidSetTransparent(quorvex::BrowserFrame* frame, bool transparent) override;
  void OnBrowserFrameDidShowCaret(quorvex::BrowserFrame* frame, const platform::Rect& rect) override;
  void OnBrowserFrameDidHideCaret(quorvex::BrowserFrame* frame) override;
  void OnBrowserFrameDidSetHScrollbarMode(quorvex::BrowserFrame* frame, int32_t horizontal, int32_t vertical) override;
  void OnBrowserFrameDidReportFindInPageMatchCount(quorvex::BrowserFrame* frame, uint32_t count) override;
  void OnBrowserFrameDidReportFindInPage(quorvex::BrowserFrame* frame, uint32_t index,
                                         const platform::Rect& selection) override;
  void OnBrowserFrameDidSaveFormData(quorvex::BrowserFrame* frame, const std::vector<std::string>& values) override;
  void OnBrowserFrameDidSetParentFrame(quorvex::BrowserFrame* frame, quorvex::BrowserFrame* parent) override;
  void OnBrowserFrameDidSetTransform(quorvex::BrowserFrame* frame, const platform::AffineTransform& transform) override;
  // Printing (ZRBrowserFrameViewPrint.cpp): the replay for print asks
  // these through the frame's bridge.
  quorvex::SmartPointer<quorvex::RxRenderContextCG> CreateRenderContext(platform::GraphicsContext* context) override;
  void RenderElement(uint32_t elementId, platform::GraphicsContext& context) override;
  platform::RefPtr<platform::FontFace> GetNativeFont(quorvex::RxFaceInfo* face) override;

  // Redraws (ZRRxGraphicsContextBridgeDelegate).
  void OnGraphicsContextNeedUpdateInRect(const platform::Rect& rect) override;
  void OnGraphicsContextWillDetachClient() override;
  void OnGraphicsContextNeedUpdate() override;

  // Any thread: the manager the graphics view draws with.
  quorvex::SmartPointer<quorvex::RxRenderContextManager> GetRenderContextManager() override;
  // Drawing threads: render-layer views redraw once they land.
  void UpdateRenderLayer(quorvex::SmartPointer<quorvex::RxRenderLayerRemote> layer,
                         const quorvex::RxIntRect& clip) override;

  // Where the frame lies in a separately composited layer.
  bool IsInSeparatedView() const override;
  uint32_t RxRenderLayerId() const override;
  platform::Point PositionBasedOnRenderLayer() const override;

  // ---- Element placement and content passes (ZRBrowserFrameViewElements.cpp).
  // At the very front of the content.
  void AddSubviewAsOverlappingView(const std::shared_ptr<platform::ui::View>& view);
  // Below the graphics view by z-index, or into its render-layer view; an
  // element whose layer view is not there yet waits for it (dropped when
  // the element leaves the content or goes).
  void AddSubviewAsHTMLElement(const std::shared_ptr<platform::ui::View>& view, int32_t z);
  bool AttachToRenderLayerViewIfNeed(const std::shared_ptr<platform::ui::View>& view, int32_t z, bool* retry);
  // Above the graphics view by paint order; replays waiting elements.
  void AddSubviewAsRenderLayer(const std::shared_ptr<ZRBrowserRenderLayerView>& view, int32_t paintOrder);
  size_t PendingPlacementCountForTesting() const { return m_pendingPlacements.size(); }
  std::vector<std::shared_ptr<platform::ui::View>> SubHTMLElements() const;
  std::vector<std::shared_ptr<platform::ui::View>> NestedHTMLElements() const;
  std::vector<std::shared_ptr<ZRTransparentObjectBackgroundView>> SubTransparentBackgrounds() const;
  std::shared_ptr<ZRBrowserRenderLayerView> FindRenderLayerViewByObjectId(uint32_t id) const;
  bool IsAnyRenderLayerFixedAtBottom() const;
  // Sub-frames: the container placing the view in its parent, and the
  // background under it.
  const std::shared_ptr<ZRBrowserElementContainerView>& ElementView() const { return m_elementView; }
  const std::shared_ptr<ZRTransparentObjectBackgroundView>& BackgroundView() const { return m_backgroundView; }
  // Drops drawn content outside the viewport, here and in sub-frames.
  void FlushContent();
  // mask: this view's frame coordinates; the null rectangle for none.
  void UpdateContentInViewportWithMask(const platform::Rect& mask);
  void UpdateContentInViewportWithScrollSpeedInMask(platform::Point speed, const platform::Rect& mask);
  bool HasCompressedImagesInViewport();
  // The memory warning: an inactive frame drops its picture (tiled view).
  void OnMemoryLow();
  // Main thread: redraws the part of a render layer a replay met.
  void UpdateRenderLayerInMainThread(quorvex::SmartPointer<quorvex::RxRenderLayerRemote> layer,
                                     const quorvex::RxIntRect& clip);
  // Wrappers waiting for the main thread (tests).
  size_t PendingRenderLayerUpdatesForTesting() const;
  // Content passes run here (with the grid view), the mask of the last, and
  // the full refreshes during scrolling (tests).
  int ContentPassesForTesting() const { return m_contentPasses; }
  platform::Rect LastContentMaskForTesting() const { return m_lastContentMask; }
  int FullScrollRefreshesForTesting() const { return m_fullScrollRefreshes; }

  // ---- Scrolling, zooming and the viewport (ZRBrowserFrameViewScrolling.cpp).
  // ScrollViewDelegate.
  std::shared_ptr<platform::ui::View> ViewForZooming(platform::ui::ScrollView& view) override;
  bool ShouldScrollToTop(platform::ui::ScrollView& view) override;
  void DidScroll(platform::ui::ScrollView& view) override;
  void WillBeginDragging(platform::ui::ScrollView& view) override;
  void DidEndDragging(platform::ui::ScrollView& view, bool willDecelerate) override;
  void DidEndDecelerating(platform::ui::ScrollView& view) override;
  void DidEndScrollingAnimation(platform::ui::ScrollView& view) override;
  void DidScrollToTop(platform::ui::ScrollView& view) override;
  void WillBeginZooming(platform::ui::ScrollView& view, platform::ui::View* zoomView) override;
  void DidEndZooming(platform::ui::ScrollView& view, platform::ui::View* zoomView, double scale) override;
  // The platform behaviour plus the frame's redraws and reports.
  void SetFrame(const platform::Rect& frame) override;
  void SetContentOffset(platform::Point offset, bool animated = false) override;
  void SetZoomScale(double scale, bool animated = false) override;
  // Main frame with an engine frame: the zoom limits and the load zoom.
  void Layout() override;
  // Sets the zoom when it differs (queued zoom changes).
  void DelaySetZoomScale(double scale);
  // Ends a scroll, drag, deceleration or zoom: corrects the offset,
  // reports the viewport, tells the elements they moved.
  virtual void FinishScrolling();
  // Whether the frame's page is on screen; becoming active reports the
  // viewport. TalvoView tells every frame view of its page when it is
  // shown or hidden.
  void SetInActive(bool active) override;
  // Content passes during and after scrolling; they draw only with the
  // grid view (the tiled view draws what its layer shows by itself).
  void UpdateContentInViewportWithScrollSpeed(platform::Point speed);
  void UpdateContentInViewport();
  // Asks the server for full images in and around the viewport, here and in
  // sub-frames; true when one answered yes.
  bool UpgradeCompressedImagesInViewport();
  // The last measured scroll speeds, oldest first, at most kMaxScrollSpeeds
  // (points per second).
  static constexpr size_t kMaxScrollSpeeds = 3;
  const std::deque<platform::Point>& ScrollSpeeds() const { return m_scrollSpeeds; }
  bool IsScrolling() const { return m_scrolling; }
  bool IsUserScrolling() const { return m_userScrolling; }
  bool IsDecelerating() const { return m_decelerating; }
  bool IsUserZooming() const { return m_userZooming; }
  bool IsUserZoomed() const { return m_userZoomed; }
  bool PostponedUpdateFrameScrollPos() const { return m_postponedUpdateFrameScrollPos; }

  // ---- Zoom policy (ZRBrowserFrameViewZoom.cpp). Only the main frame
  // zooms: sub-frames answer 1 and ignore limits.
  static constexpr double kMaximumZoomScale = 3.0;
  // The smallest zoom by device: 0.5 on a tablet, 0.25 on a phone.
  static double MinimumZoomScale();
  double FitToWidthScale() const;
  double AutoFitScale();
  void ResetContentWidthForAutoFit();
  void UpdateContentWidthForAutoFit();
  // The page's viewport settings; scales that are not finite or not above
  // 0 count as unset.
  void SetInitialScale(double initial, double minimum, double maximum, bool userScalable);
  void UpdateZoomScaleOnLoad();
  void SetPinchEnabled(bool enabled);
  bool PinchEnabled() const;
  double InitialScale() const { return m_initialScale; }
  double MaxScale() const { return m_maxScale; }
  bool DisableUserScale() const { return m_disableUserScale; }
  double ContentWidthForAutoFit() const { return m_contentWidthForAutoFit; }

  // ---- Keyboard, caret, first responder and simulated input
  // (ZRBrowserFrameViewKeyboard.cpp).
  void ShowKeyboard();
  void HideKeyboard();
  bool IsKeyboardShowed() const;
  bool KeyboardDidShow() const { return m_keyboardDidShow; }
  void ScrollCaretToVisible();
  // Scrolls rect (this view's content) into sight here and in every
  // parent frame; only the main frame animates.
  virtual void ScrollRectToVisible(const platform::Rect& rect, bool animated);
  // At touch-down: takes focus unless a view of this page holds it.
  void BecomeFirstResponderIfNotBelongToThisBrowserPage();
  // Before a tap or long press: takes focus unless the page's keyboard is up.
  void BecomeFirstResponderIfNotDoingRawTextInput();
  // Asks the server to fill the saved form values in again (only with
  // password saving on).
  void RefillAutocomplete();
  // Synthetic input to the page (nothing without a page).
  void SimulateMouseClick(platform::Point pointInContent);
  void SimulateKeyboardInput(const std::string& text);
  void SimulateMoveFocusNext();
  void SimulateMoveFocusPrevious();
  bool CanTakeFocus() const override { return true; }

  // ---- Touches and gestures (ZRBrowserFrameViewTouch.cpp). The view keeps
  // a table of the fingers on it (ids from one process-wide counter, never
  // reused), decides on the first real movement who owns a sequence
  // (scrolling, a drag the page follows, or the page's own touch events)
  // and hands every input for the page to the main frame view. After its
  // own handling it passes no touch to its parent responder.
  // Gesture states: 0 nothing recognised, 1 the scroll view owns the
  // sequence, 2 a finger came down right after a tap, 4 two fingers, 6 a
  // drag the main frame view follows, 7 the page owns the sequence.
  using TouchTable = std::map<int32_t, quorvex::BrowserInputEvent::Touch>;
  void OnTouchesBegan(const platform::ui::TouchList& touches, const platform::ui::Event& event) override;
  void OnTouchesMoved(const platform::ui::TouchList& touches, const platform::ui::Event& event) override;
  void OnTouchesEnded(const platform::ui::TouchList& touches, const platform::ui::Event& event) override;
  void OnTouchesCancelled(const platform::ui::TouchList& touches, const platform::ui::Event& event) override;
  void AppEventTrackerDidSendEvent(platform::ui::Event& event) override;
  bool ShouldDeliverTouchesToContent(const platform::ui::TouchList& touches, const platform::ui::Event& event,
                                     platform::ui::View& view) override;
  bool MayCancelContentTouches(platform::ui::View& view) override;
  bool MayRunWith(platform::ui::Gesture& gesture, platform::ui::Gesture& other) override;
  bool AcceptsTouch(platform::ui::Gesture& gesture, const platform::ui::Touch& touch) override;
  // The kit's focus; the device's clipboard is not sent (only a paste the
  // user asked for sends it).
  bool TakeFocus() override;
  int32_t GestureState() const { return m_gestureState; }
  void SetGestureState(int32_t state) { m_gestureState = state; }
  bool IgnoreGesture() const { return m_ignoreGesture; }
  bool IsTouchPointListeningTouchEvents() const { return m_isTouchPointListeningTouchEvents; }
  const TouchTable& CurrentTouches() const { return m_currentTouches; }
  const TouchTable& PreviousTouches() const { return m_previousTouches; }
  const std::shared_ptr<platform::ui::Gesture>& SingleTapGesture() const { return m_singleTapGesture; }
  const std::shared_ptr<platform::ui::Gesture>& DoubleTapGesture() const { return m_doubleTapGesture; }
  const std::shared_ptr<platform::ui::Gesture>& LongPressGesture() const { return m_longPressGesture; }
  void HandleSingleTapGesture(platform::ui::Gesture& gesture);
  void HandleDoubleTapGesture(platform::ui::Gesture& gesture);
  void HandleLongPressGesture(platform::ui::Gesture& gesture);
  // The first real movement of a sequence (point in the content view).
  void RecognizeTouchMoveGesture(platform::Point point, size_t touches);
  // A sequence ended or was cancelled.
  void EndTouchMoveGesture(const platform::ui::TouchList& touches);
  // Whether the page listens to touch events at a content-view point.
  bool IsListenTouchEventsAtPoint(platform::Point p);
  // The frame's graphics context hit-tested at a page point of this frame.
  bool HitTestContent(const quorvex::RxIntPoint& p, quorvex::RxRenderTrace::HitTestResult& result) const;
  using HitTester = std::function<bool(const ZRBrowserFrameView& view, const quorvex::RxIntPoint& p,
                                       quorvex::RxRenderTrace::HitTestResult& result)>;
  // Tests answer hit tests without a graphics context (reset with the
  // process state).
  static void SetHitTesterForTesting(HitTester tester);
  // The process state's reset drops a test's hit tester.
  static void ClearHitTester();
  // The id the next new finger gets.
  static int32_t NextTouchId();
  bool SmartZoomed() const { return m_smartZoomed; }
  uint32_t SmartZoomObjectId() const { return m_smartZoomObjectId; }

  // ---- Printing (ZRBrowserFrameViewPrint.cpp). The kit's print system
  // asks the view for its formatter; the formatter draws page slices
  // through DrawRectForPrint, which replays the frame's trace straight into
  // the print context (sub-frames and element views drawn where the trace
  // names them, text with native faces made once per face file).
  std::shared_ptr<platform::ui::PrintFormatter> MakePrintFormatter() override;
  // Replays rect (page coordinates, truncated to integers) into context
  // with rect's top-left corner at context's origin.
  void DrawRectForPrint(const platform::Rect& rect, platform::GraphicsContext& context);
  // The formatter went: the native faces made for it are let go.
  void EndPrintPage();
  size_t NativeFontCount() const { return m_fontMap.size(); }

  // ---- Theater mode (ZRBrowserFrameViewTheater.cpp). The main frame view
  // holds the state; a sub-frame view passes every call to it. The element
  // chosen is the plug-in or media view with the largest area inside the
  // content, through all nested frames; it qualifies when its own size is
  // at least kTheaterMinimumArea square points.
  static constexpr double kTheaterMinimumArea = 76800;
  platform::Size TheaterModeObjectSize() const;
  bool SupportTheaterMode() const;
  void EnterTheaterMode();
  void EnterTheaterModeForView(const std::shared_ptr<platform::ui::View>& view);
  void LeaveTheaterMode();
  bool InTheaterMode() const;
  std::shared_ptr<platform::ui::View> ViewInTheaterMode() const;
  std::shared_ptr<ZRBrowserTheaterViewController> TheaterViewController() const;

  // The caret's blink animation key.
  static constexpr const char* kCaretAnimationKey = "animateCaret";

 protected:
  ZRBrowserFrameView() = default;
  friend struct platform::ObjectAccess;

  // Construction after the platform scroll view's own.
  void InitWithPage(quorvex::BrowserPage* page, quorvex::BrowserFrame* parent);
  bool IsSubFrame() const { return m_parentFrame != nullptr; }
  void UpdateContentScrollPos();
  void UpdateOverflowInsets();
  void UpdateBackgroundView();
  void UpdateRenderLayerViewContentOffset();
  // Places the element container in the parent frame view by the frame's
  // z-index, the background directly below the frame view.
  void AttachToParentFrameView();
  void RunPendingRenderLayerUpdates();
  // The memory warning reaches frame views drawn by the tiled view.
  void ObserveMemoryLow();
  // Attaches the frame's graphics context when it arrived after the frame.
  void AttachGraphicsContext();
  // Makes the graphics view of the chosen class.
  std::shared_ptr<ZRRemoteGraphicsViewInterface> MakeGraphicsView(const platform::Rect& frame);
  platform::Rect FrameRectFor(const platform::Rect& r) const;
  platform::Rect ElementViewRectFor(const platform::Rect& r) const;
  // Keyboard notices (observed from construction).
  void ObserveKeyboard();
  void OnKeyboardDidShow(const platform::Dictionary& info);
  void OnKeyboardDidHide();
  void ScrollHTMLCaretToVisible();
  void ScrollRxTextInputCaretToVisible();
  // Touches and gestures.
  void SetUpGestures();
  void UpdateTouchesState(const platform::ui::TouchList& touches);
  void ReportTouchesEvent();
  void ResetTouchesState() { m_currentTouches.clear(); }
  void ForgetUnreportedTouches(const platform::ui::Event& event);
  platform::Point TouchPointInContent(const platform::ui::Touch& touch) const;

  quorvex::ZRBrowserFrameBridge* m_frameBridge = nullptr;
  quorvex::ZRRxGraphicsContextBridge* m_contextBridge = nullptr;
  quorvex::SmartPointer<quorvex::BrowserFrame> m_browserFrame;
  quorvex::SmartPointer<quorvex::ZRRenderContextManager> m_renderContextManager;
  // Released at will-delete.
  quorvex::SmartPointer<quorvex::BrowserPage> m_ownerPage;
  quorvex::SmartPointer<quorvex::BrowserFrame> m_parentFrame;
  platform::Weak<ZRBrowserFrameView> m_parentFrameView;
  platform::Weak<ZRBrowserMainFrameView> m_mainFrameView;
  std::shared_ptr<platform::ui::View> m_containerView;
  std::shared_ptr<ZRRemoteGraphicsViewInterface> m_remoteGraphicsView;
  std::shared_ptr<platform::ui::Layer> m_caretLayer;
  // Sub-frames.
  std::shared_ptr<ZRBrowserElementContainerView> m_elementView;
  std::shared_ptr<ZRTransparentObjectBackgroundView> m_backgroundView;
  // Elements waiting for their render-layer view, by element.
  struct PendingPlacement {
    platform::Weak<platform::ui::View> view;
    int32_t zIndex = 0;
  };
  std::map<const platform::ui::View*, PendingPlacement> m_pendingPlacements;
  double m_lastScrollFullUpdateTime = 0;
  int m_contentPasses = 0;
  platform::Rect m_lastContentMask = platform::Rect::Null();
  int m_fullScrollRefreshes = 0;
  // Render-layer redraws from the drawing threads, merged per layer until
  // the main thread takes them.
  mutable std::mutex m_wrapperLock;
  std::map<uint32_t, std::pair<quorvex::SmartPointer<quorvex::RxRenderLayerRemote>, quorvex::RxIntRect>>
      m_pendingLayerUpdates;  // guarded by m_wrapperLock
  bool m_layerUpdatePosted = false;  // guarded by m_wrapperLock

  bool m_noHScroll = false;
  bool m_noVScroll = false;
  bool m_userZoomed = false;
  float m_minScale = 0;
  platform::Size m_viewportSize;
  bool m_active = false;
  bool m_frameRectChanged = false;
  platform::ui::Insets m_insetGUI;
  platform::ui::Insets m_insetOverflow;
  platform::Point m_scrollOffset;
  bool m_keyboardDidShow = false;
  platform::Point m_contentOffsetWhenKeyboardDidShow;

  // Scrolling and zooming state.
  bool m_scrolling = false;
  bool m_userScrolling = false;
  bool m_decelerating = false;
  bool m_userZooming = false;
  bool m_smartZoomed = false;
  bool m_postponedUpdateFrameScrollPos = false;
  platform::Point m_lastScrollPosition;
  double m_lastScrollPositionTime = 0;
  std::deque<platform::Point> m_scrollSpeeds;
  // Zoom policy.
  double m_initialScale = 0;
  double m_maxScale = 0;
  bool m_disableUserScale = false;
  double m_contentWidthForAutoFit = 0;
  double m_contentWidthForAutoFitSetupTime = 0;
  // Touches and gestures.
  TouchTable m_currentTouches;
  TouchTable m_previousTouches;
  platform::Point m_touchBeganPoint;
  platform::Point m_touchMovePoint;
  bool m_isTouchPointListeningTouchEvents = false;
  bool m_filterTouchMovedEventForTrembles = false;
  int32_t m_gestureState = 0;
  double m_singleTapTime = 0;
  double m_doubleTapTimestamp = 0;
  bool m_ignoreGesture = false;
  uint32_t m_smartZoomObjectId = 0;
  // The scroll speeds when the single tap's finger came down while the view
  // decelerated (the kit stops the motion at touch-down), else empty.
  std::deque<platform::Point> m_tapFlickSpeeds;
  bool m_tapDuringDeceleration = false;
  std::shared_ptr<platform::ui::Gesture> m_singleTapGesture;
  std::shared_ptr<platform::ui::Gesture> m_doubleTapGesture;
  std::shared_ptr<platform::ui::Gesture> m_longPressGesture;

  // Printing: platform faces made for the formatter's replays, by the font
  // engine's face (not owned; the engine keeps its faces for the session).
  std::map<quorvex::RxFaceInfo*, platform::RefPtr<platform::FontFace>> m_fontMap;
  // Theater mode (the main frame view's only): the element shown alone and,
  // for a plug-in object, the controller presented for it.
  std::shared_ptr<platform::ui::View> m_theaterViewContent;
  std::shared_ptr<ZRBrowserTheaterViewController> m_theaterViewController;
  // The frame view that held the element when it entered (its view may be
  // out of the page meanwhile).
  platform::Weak<ZRBrowserFrameView> m_theaterHomeFrame;
  // Whether this frame holds the element in theater mode, here or below.
  bool HoldsTheaterElement() const;
  // Theater mode's search: the best candidate inside root's content.
  struct TheaterCandidate {
    std::shared_ptr<platform::ui::View> view;
    double area = 0;
  };
  void SearchTheaterCandidate(const ZRBrowserFrameView& root, TheaterCandidate& best) const;
  std::shared_ptr<platform::ui::View> TheaterModeCandidate() const;
  void ObserveCancelTheaterMode();
};

}  // namespace talvo
