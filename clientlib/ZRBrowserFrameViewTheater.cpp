// ZRBrowserFrameView: theater mode. The main frame view finds the page's
// largest plug-in or media element inside its content through all nested
// frames, shows it alone and tells the application; sub-frame views pass
// every call to it.
#include "clientlib/ZRBrowserFrameView.h"

#include <vector>

#include "clientlib/ZRBrowserElementContainerView.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "clientlib/ZRBrowserMediaPlayerView.h"
#include "clientlib/ZRBrowserPepperObjectView.h"
#include "clientlib/ZRBrowserTheaterViewController.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/ui/Application.h"
#include "platform/ui/Notify.h"
#include "platform/ui/Window.h"

namespace talvo {

namespace {

// The kit has no status bar; its frame-change notice stands for the one a
// full-screen presentation's end brings.
constexpr const char* kStatusBarFrameWillChange = platform::ui::notify::kStatusBarFrameWillChange;

// A plug-in is judged by its error code alone, whatever else it derives from: error 2 rules it
// out, and other values leave it in the running. A media player has no such test.
bool IsCandidate(const platform::ui::View& view) {
  if (auto* plugin = dynamic_cast<const ZRBrowserPepperObjectView*>(&view)) return plugin->Error() != 2;
  return dynamic_cast<const ZRBrowserMediaPlayerView*>(&view) != nullptr;
}

double AreaOf(platform::Size size) { return size.width * size.height; }

// The element views placed in a frame's content as the search meets them:
// element views, media players (not element views themselves) and sub-frame
// views, depth first in subview order, without looking inside them.
void CollectTheaterViews(const platform::ui::View& view, std::vector<std::shared_ptr<platform::ui::View>>& out) {
  for (const std::shared_ptr<platform::ui::View>& child : view.Children()) {
    // A container view is excluded even though it may be an element view itself, so the walk goes
    // down into it and collects the elements it holds.
    const bool element = (dynamic_cast<ZRBrowserHTMLElementView*>(child.get()) &&
                          !dynamic_cast<ZRBrowserElementContainerView*>(child.get())) ||
                         dynamic_cast<ZRBrowserMediaPlayerView*>(child.get()) ||
                         dynamic_cast<ZRBrowserFrameView*>(child.get());
    if (element) {
      out.push_back(child);
    } else {
      CollectTheaterViews(*child, out);
    }
  }
}

}  // namespace

// Each frame walks its own container, then recurses into its sub-frames with the same root and
// best. Every area is thus measured in the root's coordinates, and elements from different frames
// can be compared directly.
void ZRBrowserFrameView::SearchTheaterCandidate(const ZRBrowserFrameView& root, TheaterCandidate& best) const {
  const platform::Size content = root.ContentSize();
  // A zoom of zero or less counts as 1, which keeps the divisions below valid. Content of 800 x
  // 1200 at zoom 2 gives a rectangle of 400 x 600.
  const double zoom = root.ZoomScale() > 0 ? root.ZoomScale() : 1;
  // The root's content in its container's coordinates (page points).
  const platform::Rect contentRect(0, 0, content.width / zoom, content.height / zoom);
  std::vector<std::shared_ptr<platform::ui::View>> views;
  if (m_containerView) CollectTheaterViews(*m_containerView, views);
  for (const std::shared_ptr<platform::ui::View>& view : views) {
    // A hidden sub-frame view is dropped here with everything inside it.
    if (view->Hidden()) continue;
    if (IsCandidate(*view)) {
      if (!root.m_containerView) continue;
      // Only the part inside the root's content counts: a 300 x 200 element starting at x = -100
      // scores 200 x 200 = 40000, not 60000.
      const platform::Rect r = view->Convert(view->Bounds(), root.m_containerView.get()).Intersection(contentRect);
      const double area = r.IsEmpty() ? 0 : r.width * r.height;
      // On equal areas the first found stays.
      if (area > best.area) {
        best.view = view;
        best.area = area;
      }
    } else if (auto* frameView = dynamic_cast<ZRBrowserFrameView*>(view.get())) {
      frameView->SearchTheaterCandidate(root, best);
    }
  }
}

// The search starts at this view, so a sub-frame view considers only its own content and the
// frames below it. Nothing is cached; each call walks the views again.
std::shared_ptr<platform::ui::View> ZRBrowserFrameView::TheaterModeCandidate() const {
  TheaterCandidate best;
  SearchTheaterCandidate(*this, best);
  // The threshold applies to the winner alone.
  if (!best.view || AreaOf(best.view->Bounds().GetSize()) < kTheaterMinimumArea) return nullptr;
  return best.view;
}

platform::Size ZRBrowserFrameView::TheaterModeObjectSize() const {
  PLATFORM_MAIN_ONLY();
  std::shared_ptr<platform::ui::View> view = TheaterModeCandidate();
  return view ? view->Bounds().GetSize() : platform::Size{};
}

bool ZRBrowserFrameView::SupportTheaterMode() const {
  PLATFORM_MAIN_ONLY();
  return TheaterModeCandidate() != nullptr;
}

void ZRBrowserFrameView::EnterTheaterMode() {
  PLATFORM_MAIN_ONLY();
  // Unlike the entry for a given view, this one is not forwarded: called on a sub-frame view it
  // does nothing.
  if (IsSubFrame() || InTheaterMode()) return;
  if (std::shared_ptr<platform::ui::View> view = TheaterModeCandidate()) EnterTheaterModeForView(view);
}

// The caller's choice is taken as it is: neither the candidate test nor the minimum area is
// applied here.
void ZRBrowserFrameView::EnterTheaterModeForView(const std::shared_ptr<platform::ui::View>& view) {
  PLATFORM_MAIN_ONLY();
  std::shared_ptr<ZRBrowserMainFrameView> main = BrowserMainFrameView();
  // Without a main frame view, this view holds the theater state itself.
  if (main && main.get() != this) {
    main->EnterTheaterModeForView(view);
    return;
  }
  if (!view || InTheaterMode()) return;
  auto self = shared_from_this();
  // The nearest enclosing frame is noted before anything is presented, while the parent chain
  // still leads to it. HoldsTheaterElement relies on it once a plug-in's view has left the page.
  m_theaterHomeFrame.Reset();
  for (auto v = view->Parent(); v; v = v->Parent()) {
    if (auto frameView = std::dynamic_pointer_cast<ZRBrowserFrameView>(v)) {
      m_theaterHomeFrame = frameView;
      break;
    }
  }
  if (auto plugin = std::dynamic_pointer_cast<ZRBrowserPepperObjectView>(view)) {
    // It keeps playing while its view is out of the page.
    if (plugin->RxPepperObject()) plugin->RxPepperObject()->SetInViewport(true);
    // Set before presenting and posting, so code run by either already finds InTheaterMode true.
    m_theaterViewContent = view;
    m_theaterViewController = ZRBrowserTheaterViewController::Create(view);
    std::shared_ptr<platform::ui::Application> app = platform::ui::Application::Shared();
    std::shared_ptr<platform::ui::Window> window = app ? app->MainWindow() : nullptr;
    // The search goes to the end of the presentation chain, because a controller that already
    // presents another cannot present a second one.
    std::shared_ptr<platform::ui::ViewController> top = window ? window->RootController() : nullptr;
    while (top && top->Presented()) top = top->Presented();
    if (top) top->Present(m_theaterViewController, false);
    platform::Dictionary info;
    info.Set("theaterView", platform::Value(m_theaterViewController->GetView()));
    platform::NotificationHub::Default()->Post(notify::kEnterTheaterMode, nullptr, std::move(info));
  } else if (auto player = std::dynamic_pointer_cast<ZRBrowserMediaPlayerView>(view)) {
    // For a player no controller is made, so TheaterViewController stays null, and the enter
    // notification is not posted here.
    m_theaterViewContent = view;
    player->EnterTheaterMode();
  }
}

void ZRBrowserFrameView::LeaveTheaterMode() {
  PLATFORM_MAIN_ONLY();
  std::shared_ptr<ZRBrowserMainFrameView> main = BrowserMainFrameView();
  if (main && main.get() != this) {
    main->LeaveTheaterMode();
    return;
  }
  // A repeated call stops here, so one entry brings at most one leave notification.
  if (!m_theaterViewContent) return;
  auto self = shared_from_this();
  if (std::dynamic_pointer_cast<ZRBrowserPepperObjectView>(m_theaterViewContent)) {
    // The fields are emptied before the dismissal; the local pointer keeps the controller alive
    // for it. A nested LeaveTheaterMode call then finds nothing to leave.
    std::shared_ptr<ZRBrowserTheaterViewController> controller = std::move(m_theaterViewController);
    m_theaterViewController = nullptr;
    m_theaterViewContent = nullptr;
    if (controller && controller->Presenting()) {
      controller->Dismiss(false, [] { platform::NotificationHub::Default()->Post(kStatusBarFrameWillChange); });
    }
    // Comes after the fields are cleared, so layout code that asks sees theater mode as over.
    Layout();
    OnGraphicsContextNeedUpdate();
  } else if (auto player = std::dynamic_pointer_cast<ZRBrowserMediaPlayerView>(m_theaterViewContent)) {
    m_theaterViewContent = nullptr;
    player->LeaveTheaterMode();
  } else {
    m_theaterViewContent = nullptr;
  }
  platform::NotificationHub::Default()->Post(notify::kLeaveTheaterMode);
}

bool ZRBrowserFrameView::HoldsTheaterElement() const {
  std::shared_ptr<ZRBrowserMainFrameView> main = BrowserMainFrameView();
  const ZRBrowserFrameView* holder = main ? static_cast<const ZRBrowserFrameView*>(main.get()) : this;
  // This test must come first: leaving does not clear m_theaterHomeFrame, so it may still name the
  // frame of an earlier element.
  if (!holder->m_theaterViewContent) return false;
  if (holder->m_theaterViewContent->HasAncestor(this)) return true;
  std::shared_ptr<ZRBrowserFrameView> home = holder->m_theaterHomeFrame.Lock();
  // Covers an element moved out of the page. With its home in frame B, nested in A, both A and B
  // answer true, and a sibling of A answers false.
  return home && (home.get() == this || home->HasAncestor(this));
}

bool ZRBrowserFrameView::InTheaterMode() const {
  std::shared_ptr<ZRBrowserMainFrameView> main = BrowserMainFrameView();
  // The comparison with this ends the forwarding: the main frame view reads its own field instead
  // of calling itself.
  if (main && main.get() != this) return main->InTheaterMode();
  return m_theaterViewContent != nullptr;
}

std::shared_ptr<platform::ui::View> ZRBrowserFrameView::ViewInTheaterMode() const {
  std::shared_ptr<ZRBrowserMainFrameView> main = BrowserMainFrameView();
  if (main && main.get() != this) return main->ViewInTheaterMode();
  return m_theaterViewContent;
}

std::shared_ptr<ZRBrowserTheaterViewController> ZRBrowserFrameView::TheaterViewController() const {
  std::shared_ptr<ZRBrowserMainFrameView> main = BrowserMainFrameView();
  if (main && main.get() != this) return main->TheaterViewController();
  return m_theaterViewController;
}

void ZRBrowserFrameView::ObserveCancelTheaterMode() {
  PLATFORM_MAIN_ONLY();
  // A weak reference, so that the registered handler does not keep the view alive.
  auto weak = platform::Weak<ZRBrowserFrameView>(std::static_pointer_cast<ZRBrowserFrameView>(shared_from_this()));
  platform::NotificationHub::Default()->Observe(
      shared_from_this(), notify::kCancelTheaterMode, nullptr, [weak](const platform::Notification& note) {
        std::shared_ptr<ZRBrowserFrameView> view = weak.Lock();
        // A notice without a sender is ignored. With a player in theater mode the controller is
        // null, and a null sender would otherwise match it below.
        if (!view || !note.sender) return;
        // Only the holder of theater mode answers, for its own screen or element.
        if (view->m_theaterViewContent == nullptr) return;
        const void* sender = note.sender.get();
        if (sender == view->m_theaterViewController.get() || sender == view->m_theaterViewContent.get()) {
          view->LeaveTheaterMode();
        }
      });
}

}  // namespace talvo
