// ZRBrowserMainFrameView: the header above the page and its slide, the top
// margin view with the pull-to-reload indicator, the page background, the
// page size, and the frame events, insets, layout and scroll callbacks the
// main frame view adds to its base.
#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

#include "app/RepFrame.h"
#include "clientlib/TalvoClientConfig.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "clientlib/ZRBrowserPageView.h"
#include "clientlib/ZRPullReloadView.h"
#include "clientlib/ZRSelectionMarkerView.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"

namespace talvo {

namespace {

constexpr double kHiddenDepthOfSlidingHeader = 400;
// The pull indicator: its size, its left edge and its bottom edge above the
// top margin view's bottom.
constexpr double kPullIndicatorSize = 44;
constexpr double kPullIndicatorX = 20;
constexpr double kPullIndicatorBottom = 64;

bool SizeIsZero(platform::Size size) { return size.width == 0 && size.height == 0; }

}  // namespace

double ZRBrowserMainFrameView::PullProgressAt(double offsetY) {
  if (!std::isfinite(offsetY) || offsetY >= 0) return 0;
  return std::clamp((-offsetY - kPullStart) / kPullLength, 0.0, 1.0);
}

void ZRBrowserMainFrameView::SetHeaderView(std::shared_ptr<platform::ui::View> header) {
  PLATFORM_MAIN_ONLY();
  const bool hadHeader = m_headerView != nullptr;
  m_headerView = std::move(header);
  const double height = m_headerView ? m_headerView->Frame().height : 0;
  // A short header slides out of sight (with slack); a tall one stays.
  m_headerViewHiddenDepth =
      static_cast<float>(m_headerView && height > kPinnedHeaderHeight ? -height : kHiddenDepthOfSlidingHeader);
  m_insetGUI.top = m_headerView ? height : kDefaultTopInset;
  InsetUpdated();
  if (!m_headerView) return;
  platform::Rect frame = m_headerView->Frame();
  frame.y = 0;
  m_headerView->SetFrame(frame);
  quorvex::RepFrame* repFrame = m_browserFrame ? m_browserFrame->GetRepFrame() : nullptr;
  const quorvex::RxIntPoint origin = repFrame ? repFrame->GetClientViewportOrigin() : quorvex::RxIntPoint(0, 0);
  // A page at its top shows the new header above it.
  if (origin.y <= 0 && !hadHeader && origin.x == 0) SetContentOffset({0, -m_insetGUI.top});
}

float ZRBrowserMainFrameView::TopMargin() const {
  if (m_headerView) return static_cast<float>(std::max(0.0, m_headerView->Frame().MaxY()));
  return static_cast<float>(m_insetGUI.top);
}

void ZRBrowserMainFrameView::InsetUpdated() {
  PLATFORM_MAIN_ONLY();
  if (m_headerView && m_noVScroll) {
    auto pageView = PageView();
    if (pageView && pageView->IsActivated()) {
      platform::Rect frame = m_headerView->Frame();
      frame.y = 0;
      m_headerView->SetFrame(frame);
    }
  }
  ZRBrowserFrameView::InsetUpdated();
}

void ZRBrowserMainFrameView::ScrollRectToVisible(const platform::Rect& rect, bool animated) {
  PLATFORM_MAIN_ONLY();
  auto self = shared_from_this();
  platform::ui::Insets inset;
  inset.top = TopMargin();
  inset.bottom = m_insetGUI.bottom;
  SetContentInset(inset);
  ZRBrowserFrameView::ScrollRectToVisible(rect, animated);
  InsetUpdated();
}

void ZRBrowserMainFrameView::FinishScrolling() {
  PLATFORM_MAIN_ONLY();
  if (SizeIsZero(Bounds().GetSize()) || SizeIsZero(ContentSize())) return;
  auto self = shared_from_this();
  UpdatePageSize();
  ZRBrowserFrameView::FinishScrolling();
}

void ZRBrowserMainFrameView::UpdatePageSize() {
  PLATFORM_MAIN_ONLY();
  if (IsKeyboardShowed() || InTheaterMode() || !m_ownerPage) return;
  // The page's area on screen: the page view's, which this view fills. The
  // server's rectangle for the main frame may size this view otherwise
  // meanwhile, and the page size must not follow it (the page view sends
  // its own bounds too, and the two would take turns).
  auto pageView = PageView();
  const platform::Rect bounds = pageView ? pageView->Bounds() : Bounds();
  const double width = std::trunc(bounds.width);
  const double height = std::trunc(bounds.height - TopMargin());
  // A size the engine cannot take (a header taller than the view, a
  // runaway frame) is not sent.
  const auto usable = [](double v) { return std::isfinite(v) && v >= 1 && v <= INT_MAX; };
  if (!usable(width) || !usable(height)) {
    platform::LogWrite("ZRBrowserMainFrameView: page size " + std::to_string(width) + " x " +
                       std::to_string(height) + " not sent");
    return;
  }
  m_ownerPage->SetPageSize(quorvex::RxIntSize(static_cast<int>(width), static_cast<int>(height)));
}

void ZRBrowserMainFrameView::Layout() {
  PLATFORM_MAIN_ONLY();
  ZRBrowserFrameView::Layout();
  if (m_topMarginView) {
    const platform::Rect frame = m_topMarginView->Frame();
    m_topMarginView->SetFrame(platform::Rect(ContentOffset().x, frame.y, Bounds().width, frame.height));
  }
}

void ZRBrowserMainFrameView::SetUserInteractionEnabled(bool enabled) {
  PLATFORM_MAIN_ONLY();
  SetInteractive(enabled);
  if (!enabled) {
    m_previousScrollEnabled = ScrollEnabled();
    SetScrollEnabled(false);
  } else {
    SetScrollEnabled(m_previousScrollEnabled);
  }
}

std::shared_ptr<platform::ui::View> ZRBrowserMainFrameView::HitTest(platform::Point p,
                                                                    const platform::ui::Event* event) {
  PLATFORM_MAIN_ONLY();
  std::shared_ptr<platform::ui::View> hit = ZRBrowserFrameView::HitTest(p, event);
  if (!InTheaterMode()) {
    // A finger on a selection handle drags the handle, not the page. Only
    // what the handles turned off is turned on again: a touch the page keeps
    // from scrolling, or a page taking no input, stays as it is.
    const bool onHandle = hit && (hit == m_selectionMarkerBegin || hit == m_selectionMarkerEnd);
    if (onHandle) {
      m_scrollOffForHandle = true;
      SetScrollEnabled(false);
    } else if (m_scrollOffForHandle) {
      m_scrollOffForHandle = false;
      SetScrollEnabled(true);
    }
  }
  return hit;
}

// ---- Frame events.

void ZRBrowserMainFrameView::OnBrowserFrameDidCreate(quorvex::BrowserFrame* frame) {
  PLATFORM_MAIN_ONLY();
  auto self = shared_from_this();
  ZRBrowserFrameView::OnBrowserFrameDidCreate(frame);
  if (!m_containerView) return;
  // The long-press flash: grey, shown only by its animation.
  m_highlightLayer = platform::ui::Layer::Create();
  m_highlightLayer->SetOpacity(0);
  m_highlightLayer->SetBackground(platform::Color(0.5, 0.5, 0.5, 1));
  m_containerView->Layer()->AddSublayer(m_highlightLayer);
  // White under the drawing, below every element (whatever its z-index).
  m_pageBackground = platform::ui::View::Create(m_containerView->Bounds());
  m_pageBackground->SetResizing(platform::ui::kFlexibleWidth | platform::ui::kFlexibleHeight);
  m_pageBackground->SetBackground(platform::Color::White());
  m_pageBackground->SetOpaque(true);
  m_pageBackground->SetAttached(ZRBrowserViewUtils::kZIndexKey, INT32_MIN);
  m_containerView->InsertChild(m_pageBackground, 0);
  // Above the content: what a pull down shows.
  m_topMarginView =
      platform::ui::View::Create(platform::Rect(0, -kTopMarginViewHeight, Bounds().width, kTopMarginViewHeight));
  m_topMarginView->SetOpaque(false);
  m_topMarginView->SetBackground(platform::Color::Clear());
  m_topMarginView->SetClipsChildren(true);
  AddChild(m_topMarginView);
  auto config = TalvoClientConfig::IfExists();
  if (config && config->enablePullReload) {
    m_pullReloadView = ZRPullReloadView::Create(
        platform::Rect(kPullIndicatorX, m_topMarginView->Bounds().height - kPullIndicatorBottom, kPullIndicatorSize,
                       kPullIndicatorSize));
    m_pullReloadView->SetResizing(platform::ui::kFlexibleRight);
    m_topMarginView->AddChild(m_pullReloadView);
  }
}

void ZRBrowserMainFrameView::OnBrowserFrameWillDelete(quorvex::BrowserFrame* frame) {
  PLATFORM_MAIN_ONLY();
  auto self = shared_from_this();
  if (m_highlightLayer) m_highlightLayer->RemoveFromSuperlayer();
  m_highlightLayer = nullptr;
  if (m_pageBackground) m_pageBackground->RemoveFromParent();
  m_pageBackground = nullptr;
  DropHighlightMenu();
  ReleaseSelectionMarkers();
  m_pageView.Reset();
  m_duringLongPress = false;
  ZRBrowserFrameView::OnBrowserFrameWillDelete(frame);
}

void ZRBrowserMainFrameView::OnBrowserFrameNeedFlushContent(quorvex::BrowserFrame* frame) {
  PLATFORM_MAIN_ONLY();
  auto self = shared_from_this();
  DropHighlightMenu();
  HideSelectionMarker();
  LeaveTheaterMode();
  ZRBrowserFrameView::OnBrowserFrameNeedFlushContent(frame);
  // A new document starts at its top, with the header shown.
  SetContentOffset({0, -m_insetGUI.top});
}

void ZRBrowserMainFrameView::OnBrowserFrameDidReportFindInPageMatchCount(quorvex::BrowserFrame* /*frame*/,
                                                                         uint32_t count) {
  PLATFORM_MAIN_ONLY();
  if (auto pageView = PageView()) pageView->ReportFindInPageMatchCount(count);
}

void ZRBrowserMainFrameView::OnBrowserFrameDidReportFindInPage(quorvex::BrowserFrame* /*frame*/, uint32_t index,
                                                               const platform::Rect& /*selection*/) {
  PLATFORM_MAIN_ONLY();
  if (auto pageView = PageView()) pageView->ReportFindInPageSelection(index);
}

// ---- Scroll callbacks.

void ZRBrowserMainFrameView::DidScroll(platform::ui::ScrollView& view) {
  PLATFORM_MAIN_ONLY();
  auto self = shared_from_this();
  const platform::Point offset = ContentOffset();
  if (m_headerView) {
    const platform::Rect f = m_headerView->Frame();
    const double y = std::max(offset.y, -ContentInset().top);
    double n = 0;
    if (!m_noVScroll) {
      // The header moves with the page, never below its place and never
      // further up than its height and hidden depth.
      n = f.y - (y - m_lastScrollOffset);
      n = std::max(n, -f.height - m_headerViewHiddenDepth);
      n = std::min(n, 0.0);
    }
    auto pageView = PageView();
    if (pageView && pageView->IsActivated()) m_headerView->SetFrame(platform::Rect(f.x, n, f.width, f.height));
    m_lastScrollOffset = static_cast<float>(y);
  }
  if (m_topMarginView) {
    const platform::Rect frame = m_topMarginView->Frame();
    m_topMarginView->SetFrame(platform::Rect(offset.x, frame.y, frame.width, frame.height));
    if (m_pullReloadView) m_pullReloadView->PullAtProgress(PullProgressAt(offset.y));
  }
  ZRBrowserFrameView::DidScroll(view);
}

void ZRBrowserMainFrameView::DidEndDragging(platform::ui::ScrollView& view, bool willDecelerate) {
  PLATFORM_MAIN_ONLY();
  auto self = shared_from_this();
  if (m_pullReloadView) {
    if (m_pullReloadView->Progress() == 1.0 && m_ownerPage) m_ownerPage->Reload();
    m_pullReloadView->PullRelease();
  }
  ZRBrowserFrameView::DidEndDragging(view, willDecelerate);
}

}  // namespace talvo
