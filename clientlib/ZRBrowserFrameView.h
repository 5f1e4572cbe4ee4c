#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "base/memory/SmartPointer.h"
#include "client/public/BrowserFrame.h"
#include "client/public/BrowserPage.h"
#include "clientlib/ZRBrowserFrameBridge.h"
#include "clientlib/ZRRemoteGraphicsView.h"
#include "clientlib/ZRRenderContextManager.h"
#include "platform/foundation/Timer.h"
#include "platform/foundation/Value.h"
#include "platform/ui/Insets.h"
#include "platform/ui/Layer.h"
#include "platform/ui/ScrollView.h"
#include "remote/replay/RxGraphicsContextCG.h"

namespace talvo {

class ZRBrowserMainFrameView;
class ZRBrowserPageView;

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
// ZRBrowserMainFrameView; a sub-frame's view is made, registered and
// follows its frame, but is not placed in its parent yet (element
// placement, gestures, touches, the grid view's content passes and theater
// mode come with their own work; the steps waiting for them say so where
// they are). Scrolling and the viewport, the zoom policy, and the keyboard
// and caret live in ZRBrowserFrameViewScrolling.cpp, ZRBrowserFrameViewZoom.cpp
// and ZRBrowserFrameViewKeyboard.cpp.
// Threads: main thread only (checked), except GetRenderContextManager,
// which the graphics view asks on its tile workers (it reads a field set
// once at construction), and UpdateRenderLayer, which the render-context
// manager calls there (it does nothing yet; render-layer views will post
// the request to the main thread).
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
                           public quorvex::ZRRenderContextManagerDelegate {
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
  void InsetUpdated();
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
  // Printing: filled when printing lands (nothing is printed yet).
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
  bool IsInSeparatedView() const;
  uint32_t RxRenderLayerId() const;
  platform::Point PositionBasedOnRenderLayer() const;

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
  // viewport.
  void SetInActive(bool active);
  // Content passes during and after scrolling; they draw only with the
  // grid view (the tiled view draws what its layer shows by itself).
  void UpdateContentInViewportWithScrollSpeed(platform::Point speed);
  void UpdateContentInViewport();
  // Asks the server for full images in the viewport; comes with the
  // element views (false until then).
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
  void ScrollRectToVisible(const platform::Rect& rect, bool animated);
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
  // Sub-frames: the background under the frame and the container placing
  // it in its parent come with element placement.
  std::shared_ptr<platform::ui::View> m_elementView;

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
};

}  // namespace talvo
