// The main frame view's text selection: the page's text is selected on the
// server, the view shows two handles (fading in and out), tells the engine
// page where the selection begins and ends, lets the user drag either handle
// at any zoom, and when a drag ends shows the edit menu over the selection
// with a search entry.

#include <algorithm>
#include <cmath>

#include "clientlib/TalvoClientConfig.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "clientlib/ZRSelectionMarkerView.h"
#include "platform/foundation/Localized.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/Event.h"

namespace talvo {

using quorvex::RxIntPoint;

namespace {

// Half the width and height of the first selection around a pressed point.
constexpr int32_t kAroundX = 60;
constexpr int32_t kAroundY = 30;

// Cuts toward zero: (12.9, 7.2) becomes (12, 7).
RxIntPoint Truncated(platform::Point p) {
  return RxIntPoint(static_cast<int32_t>(std::trunc(p.x)), static_cast<int32_t>(std::trunc(p.y)));
}

// Client types whose edit menu keeps its own items.
bool KeepsMenuItems() {
  // With no config the type is 0, so the menu gets the search entry.
  std::shared_ptr<TalvoClientConfig> config = TalvoClientConfig::IfExists();
  const int type = config ? config->ClientType() : 0;
  return type == 103 || type == 104 || type == 106;
}

}  // namespace

// Builds a starting selection around the point, in page coordinates and kept within the content.
// In a large page, a press at (40, 100) gives a beginning of (0, 70), where the left edge cuts it
// off, and an end of (100, 130).
void ZRBrowserMainFrameView::ShowSelectionMarkerAround(const RxIntPoint& p) {
  PLATFORM_MAIN_ONLY();
  if (!m_browserFrame) return;
  quorvex::RxIntSize content;
  if (quorvex::RepFrame* frame = m_browserFrame->GetRepFrame()) content = frame->GetContentSize();
  const platform::Point begin{static_cast<double>(std::max(0, p.x - kAroundX)),
                              static_cast<double>(std::max(0, p.y - kAroundY))};
  const platform::Point end{static_cast<double>(std::min(p.x + kAroundX, content.width - 1)),
                            static_cast<double>(std::min(p.y + kAroundY, content.height - kAroundY))};
  ShowSelectionMarker(platform::Point{static_cast<double>(p.x), static_cast<double>(p.y)}, begin, end);
}

void ZRBrowserMainFrameView::ShowSelectionMarker(platform::Point mouse, platform::Point begin, platform::Point end) {
  PLATFORM_MAIN_ONLY();
  // The loop goes over pointers to the members so that a missing handle is created in place.
  // Handles are kept between selections and start hidden, so they do not appear before the fade.
  for (std::shared_ptr<ZRSelectionMarkerView>* marker : {&m_selectionMarkerBegin, &m_selectionMarkerEnd}) {
    if (*marker) continue;
    *marker = ZRSelectionMarkerView::Create();
    (*marker)->SetHidden(true);
    AddChild(*marker);
  }
  m_selectionPositionBegin = begin;
  m_selectionPositionEnd = end;
  if (m_selectionMarkerShowed) {
    UpdateSelectionMarkerView();
    return;
  }
  // Must be set before the next call, which does nothing while the flag is down and would leave
  // the handles at their old places.
  m_selectionMarkerShowed = true;
  UpdateSelectionMarkerView();
  for (const auto& marker : {m_selectionMarkerBegin, m_selectionMarkerEnd}) {
    // Made transparent before being unhidden, so the fade starts from nothing instead of from a
    // full-strength flash.
    marker->SetAlpha(0);
    marker->SetHidden(false);
  }
  platform::ui::AnimateOptions fade;
  fade.duration = kMarkerFadeSeconds;
  // Captured by the completion below, this keeps the view alive until the fade ends.
  auto self = SelfMain();
  platform::ui::View::Animate(
      fade,
      [&] {
        m_selectionMarkerBegin->SetAlpha(1);
        m_selectionMarkerEnd->SetAlpha(1);
      },
      [self, mouse](bool) {
        // Handles hidden again meanwhile have already collapsed the
        // selection: it is not opened behind them.
        if (!self->m_selectionMarkerShowed) return;
        // The selection is first started at the pressed point, then stretched to the two handles.
        // The engine hears of it only once the handles have faded in.
        if (self->m_ownerPage) self->m_ownerPage->BeginSelection(Truncated(mouse));
        self->UpdateSelectionInBrowser();
      });
}

void ZRBrowserMainFrameView::HideSelectionMarker() {
  PLATFORM_MAIN_ONLY();
  if (!m_selectionMarkerShowed) return;
  // Lowered first: a fade-in still running sees it at its end and leaves the selection alone, and
  // a second call to hide returns at once.
  m_selectionMarkerShowed = false;
  // Moving the end onto the beginning makes the selection empty. It is sent right away, without
  // waiting for the fade-out.
  m_selectionPositionEnd = m_selectionPositionBegin;
  UpdateSelectionInBrowser();
  platform::ui::AnimateOptions fade;
  fade.duration = kMarkerFadeSeconds;
  auto self = SelfMain();
  platform::ui::View::Animate(
      fade,
      [&] {
        for (const auto& marker : {m_selectionMarkerBegin, m_selectionMarkerEnd}) {
          if (marker) marker->SetAlpha(0);
        }
      },
      [self](bool) {
        // Hiding the handles now would take away those of the new selection.
        if (self->m_selectionMarkerShowed) return;  // shown again meanwhile
        // Read again through the view when the fade ends, because ReleaseSelectionMarkers may have
        // emptied both in the meantime.
        for (const auto& marker : {self->m_selectionMarkerBegin, self->m_selectionMarkerEnd}) {
          if (marker) marker->SetHidden(true);
        }
      });
  platform::ui::EditMenu::Shared()->SetVisible(false);
}

void ZRBrowserMainFrameView::UpdateSelectionMarkerView() {
  PLATFORM_MAIN_ONLY();
  if (!m_selectionMarkerShowed || !m_selectionMarkerBegin || !m_selectionMarkerEnd) return;
  // Positions are kept in page coordinates and the handles are placed in view coordinates: (50,
  // 80) at zoom 2 puts a centre at (100, 160).
  const double zoom = ZoomScale();
  m_selectionMarkerBegin->SetCenter(
      platform::Point{m_selectionPositionBegin.x * zoom, m_selectionPositionBegin.y * zoom});
  m_selectionMarkerEnd->SetCenter(platform::Point{m_selectionPositionEnd.x * zoom, m_selectionPositionEnd.y * zoom});
}

void ZRBrowserMainFrameView::DidZoom(platform::ui::ScrollView& /*view*/) {
  PLATFORM_MAIN_ONLY();
  // The handles are children of this view, not of the zoomed content, so they must be placed again
  // as the zoom changes to stay on their text.
  UpdateSelectionMarkerView();
}

void ZRBrowserMainFrameView::UpdateSelectionInBrowser() {
  PLATFORM_MAIN_ONLY();
  // Sent in page coordinates, so the zoom plays no part. The members keep their fractions; only
  // the values sent are cut to whole numbers.
  if (m_ownerPage) m_ownerPage->SetSelection(Truncated(m_selectionPositionBegin), Truncated(m_selectionPositionEnd));
}

void ZRBrowserMainFrameView::ReleaseSelectionMarkers() {
  PLATFORM_MAIN_ONLY();
  for (std::shared_ptr<ZRSelectionMarkerView>* marker : {&m_selectionMarkerBegin, &m_selectionMarkerEnd}) {
    // Taken out of the view tree before the pointer goes, since the parent may hold the handle
    // too. There is no fade and the engine is told nothing; the next ShowSelectionMarker creates
    // new handles.
    if (*marker) (*marker)->RemoveFromParent();
    marker->reset();
  }
  m_selectionMarkerShowed = false;
}

// ---- Dragging a handle.

void ZRBrowserMainFrameView::OnTouchesBegan(const platform::ui::TouchList& touches, const platform::ui::Event& event) {
  PLATFORM_MAIN_ONLY();
  // 0 means no handle is held, 1 the beginning, 2 the end. The end of a touch leaves the mode
  // standing, so it has to be cleared here.
  m_selectionDragMode = 0;
  if (m_selectionMarkerShowed && !touches.empty() && m_selectionMarkerBegin && m_selectionMarkerEnd) {
    const platform::ui::Touch& touch = *touches.front();
    std::shared_ptr<ZRSelectionMarkerView> chosen;
    // The touch is tested in each handle's own coordinates. Where the two overlap, the beginning
    // wins because it is tried first.
    if (m_selectionMarkerBegin->Bounds().Contains(touch.Position(m_selectionMarkerBegin.get()))) {
      m_selectionDragMode = 1;
      chosen = m_selectionMarkerBegin;
    } else if (m_selectionMarkerEnd->Bounds().Contains(touch.Position(m_selectionMarkerEnd.get()))) {
      m_selectionDragMode = 2;
      chosen = m_selectionMarkerEnd;
    }
    if (chosen) {
      const platform::Point at = touch.Position(this);
      // The distance from finger to centre is kept so the handle does not jump under the finger: a
      // touch at (105, 203) on a handle centred at (100, 200) stores (-5, -3).
      m_selectionDragOffset = platform::Point{chosen->Center().x - at.x, chosen->Center().y - at.y};
      // The page must not scroll along with the handle. Scrolling comes back when the touch ends
      // or is cancelled.
      SetScrollEnabled(false);
      platform::ui::EditMenu::Shared()->SetVisible(false);
      return;
    }
  }
  ZRBrowserFrameView::OnTouchesBegan(touches, event);
}

void ZRBrowserMainFrameView::OnTouchesMoved(const platform::ui::TouchList& touches, const platform::ui::Event& event) {
  PLATFORM_MAIN_ONLY();
  const bool dragging = m_selectionMarkerShowed && m_selectionDragMode != 0 && !touches.empty();
  if (dragging) {
    const platform::Point at = touches.front()->Position(this);
    const platform::Point q{at.x + m_selectionDragOffset.x, at.y + m_selectionDragOffset.y};
    // Guards the divisions below against a zoom of zero.
    const double zoom = ZoomScale() > 0 ? ZoomScale() : 1;
    // The reverse of UpdateSelectionMarkerView: a handle centre at (300, 150) at zoom 1.5 is the
    // page point (200, 100).
    const platform::Point page{q.x / zoom, q.y / zoom};
    if (m_selectionDragMode == 2) {
      m_selectionPositionEnd = page;
      m_selectionMarkerEnd->SetCenter(q);
    } else {
      m_selectionPositionBegin = page;
      m_selectionMarkerBegin->SetCenter(q);
    }
    // Sent at each step of the drag, so the page's highlight follows the handle.
    UpdateSelectionInBrowser();
  }
  m_smartZoomed = false;
  // The base class did not see this touch begin if a handle took it, so its moves are kept back
  // too.
  if (!dragging) ZRBrowserFrameView::OnTouchesMoved(touches, event);
}

void ZRBrowserMainFrameView::OnTouchesEnded(const platform::ui::TouchList& touches, const platform::ui::Event& event) {
  PLATFORM_MAIN_ONLY();
  if (!m_selectionMarkerShowed || m_selectionDragMode == 0) {
    ZRBrowserFrameView::OnTouchesEnded(touches, event);
    return;
  }
  std::shared_ptr<platform::ui::EditMenu> menu = platform::ui::EditMenu::Shared();
  // The "search" string is the action name that PerformEdit compares against; the two must stay
  // the same.
  if (!KeepsMenuItems()) menu->SetItems({{platform::Localized("Search"), "search"}});
  // With centres at (200, 100) and (120, 60) the raw size is -80 by -40; standardized, it is a
  // rectangle of 80 by 40 at (120, 60).
  const platform::Point b = m_selectionMarkerBegin->Center();
  const platform::Point e = m_selectionMarkerEnd->Center();
  // The kit places the menu by a rectangle of positive size: a reversed
  // selection points at the same area.
  menu->SetTarget(platform::Rect(b.x, b.y, e.x - b.x, e.y - b.y).Standardized(), SelfMain());
  menu->SetVisible(true);
  SetScrollEnabled(true);
}

void ZRBrowserMainFrameView::OnTouchesCancelled(const platform::ui::TouchList& touches,
                                                const platform::ui::Event& event) {
  PLATFORM_MAIN_ONLY();
  if (m_selectionMarkerShowed) SetScrollEnabled(true);
  // The mode is cleared after this test, which needs it to tell a handle drag from a touch the
  // base class knows. The selection stays where the last move put it, and no edit menu opens.
  if (m_selectionDragMode == 0) ZRBrowserFrameView::OnTouchesCancelled(touches, event);
  m_selectionDragMode = 0;
}

void ZRBrowserMainFrameView::PerformEdit(const std::string& action) {
  PLATFORM_MAIN_ONLY();
  // Names other than these two are ignored.
  if (action == "copy") {
    Copy();
  } else if (action == "search") {
    Search();
  }
}

}  // namespace talvo
