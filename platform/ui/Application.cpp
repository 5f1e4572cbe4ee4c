/*
 * Holds the application's lifecycle state and its shown windows, and routes events to them. Moves
 * between active, inactive and background go through Transition, while launching and terminating
 * run their own sequence around those moves. The window list is kept sorted bottom to top, which
 * hit testing relies on when it walks from the back. Opening URLs and idle changes are passed on
 * to installed callbacks.
 */
#include "platform/ui/Application.h"

#include <algorithm>

#include "platform/foundation/MainThread.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/foundation/Preferences.h"
#include "platform/ui/Notify.h"
#include "platform/ui/Window.h"

namespace platform::ui {

std::shared_ptr<Application> Application::Shared() { return Singleton<Application>::Shared(); }

void Application::SetDelegate(Weak<AppDelegate> delegate) {
  PLATFORM_MAIN_ONLY();
  m_delegate = std::move(delegate);
}

template <class Call>
void Application::Transition(ApplicationState state, const char* notification, Call call) {
  // Set before anyone is told, so State() already gives the new state inside the delegate call and
  // the observers, even for the "will" notices.
  m_state = state;
  // Both keep the application alive for the duration.
  std::shared_ptr<Application> self = Self<Application>();
  if (std::shared_ptr<AppDelegate> delegate = m_delegate.Lock()) call(*delegate);
  NotificationHub::Default()->Post(notification, self);
}

void Application::Launch(const Dictionary& options) {
  PLATFORM_MAIN_ONLY();
  if (m_launched || m_terminated) return;
  // Set before the delegate runs, so a Launch from inside DidFinishLaunching returns at the check
  // above.
  m_launched = true;
  std::shared_ptr<Application> self = Self<Application>();
  if (std::shared_ptr<AppDelegate> delegate = m_delegate.Lock()) delegate->DidFinishLaunching(*this, options);
  NotificationHub::Default()->Post(notify::kApplicationDidFinishLaunching, self, options);
  BecomeActive();
}

void Application::ResignActive() {
  PLATFORM_MAIN_ONLY();
  if (!m_launched || m_terminated || m_state != ApplicationState::kActive) return;
  Transition(ApplicationState::kInactive, notify::kApplicationWillResignActive,
             [this](AppDelegate& d) { d.WillResignActive(*this); });
}

void Application::EnterBackground() {
  PLATFORM_MAIN_ONLY();
  if (!m_launched || m_terminated || m_state == ApplicationState::kBackground) return;
  // From active this passes through inactive first; from inactive it returns at its own check, and
  // no second resign notice goes out.
  ResignActive();
  Transition(ApplicationState::kBackground, notify::kApplicationDidEnterBackground,
             [this](AppDelegate& d) { d.DidEnterBackground(*this); });
  // Comes after the delegate and the observers, so preferences they write while being told are
  // flushed too.
  FlushPreferences();
}

void Application::EnterForeground() {
  PLATFORM_MAIN_ONLY();
  if (!m_launched || m_terminated || m_state != ApplicationState::kBackground) return;
  Transition(ApplicationState::kInactive, notify::kApplicationWillEnterForeground,
             [this](AppDelegate& d) { d.WillEnterForeground(*this); });
}

void Application::BecomeActive() {
  PLATFORM_MAIN_ONLY();
  if (!m_launched || m_terminated || m_state == ApplicationState::kActive) return;
  // Moves to inactive first when in the background, and does nothing when already inactive, as on
  // launch.
  EnterForeground();
  Transition(ApplicationState::kActive, notify::kApplicationDidBecomeActive,
             [this](AppDelegate& d) { d.DidBecomeActive(*this); });
}

void Application::Terminate() {
  PLATFORM_MAIN_ONLY();
  if (m_terminated) return;
  // Must come before m_terminated is set, because ResignActive refuses once it is.
  ResignActive();
  // From here the lifecycle methods do nothing, so a delegate that calls Terminate again from
  // WillTerminate does not start a second round.
  m_terminated = true;
  std::shared_ptr<Application> self = Self<Application>();
  if (std::shared_ptr<AppDelegate> delegate = m_delegate.Lock()) delegate->WillTerminate(*this);
  NotificationHub::Default()->Post(notify::kApplicationWillTerminate, self);
  FlushPreferences();
}

void Application::ReceiveMemoryWarning() {
  PLATFORM_MAIN_ONLY();
  if (m_terminated) return;
  std::shared_ptr<Application> self = Self<Application>();
  if (std::shared_ptr<AppDelegate> delegate = m_delegate.Lock()) delegate->DidReceiveMemoryWarning(*this);
  NotificationHub::Default()->Post(notify::kApplicationDidReceiveMemoryWarning, self);
}

bool Application::HandleOpenRequest(const std::string& url) {
  PLATFORM_MAIN_ONLY();
  std::shared_ptr<AppDelegate> delegate = m_delegate.Lock();
  if (!delegate) return false;
  return delegate->OpenRequested(*this, url).value_or(false);
}

bool Application::OpenUrl(const std::string& url) {
  PLATFORM_MAIN_ONLY();
  // The second argument is checkOnly: false asks the opener to open, and CanOpenUrl passes true to
  // ask only.
  return m_opener ? m_opener(url, false) : false;
}

bool Application::CanOpenUrl(const std::string& url) {
  PLATFORM_MAIN_ONLY();
  return m_opener ? m_opener(url, true) : false;
}

void Application::SetIdleTimerDisabled(bool disabled) {
  PLATFORM_MAIN_ONLY();
  // Setting the same value again stops here, so the handler hears changes only.
  if (m_idleTimerDisabled == disabled) return;
  m_idleTimerDisabled = disabled;
  if (m_idleHandler) m_idleHandler(disabled);
}

void Application::FlushPreferences() {
  if (auto preferences = Singleton<Preferences>::IfExists()) preferences->Flush();
}

void Application::AddWindow(const std::shared_ptr<Window>& window) {
  PLATFORM_MAIN_ONLY();
  // A window already in the list keeps its order number and its place; showing it again does not
  // raise it.
  if (std::find(m_windows.begin(), m_windows.end(), window) == m_windows.end()) {
    window->m_shownOrder = ++m_showCount;
    m_windows.push_back(window);
    StackWindows();
  }
  // The first window becomes the main one; a later one does so only when there is no main window
  // at that moment.
  if (!MainWindow()) m_mainWindow = window;
}

void Application::StackWindows() {
  PLATFORM_MAIN_ONLY();
  // Order numbers differ between listed windows, so ties within a level are settled. Windows shown
  // 1st, 2nd and 3rd at levels 0, 1 and 0 end up as 1st, 3rd, 2nd.
  std::sort(m_windows.begin(), m_windows.end(), [](const auto& a, const auto& b) {
    if (a->Level() != b->Level()) return a->Level() < b->Level();
    return a->m_shownOrder < b->m_shownOrder;
  });
}

std::shared_ptr<Window> Application::WindowAt(Point p, const Event* event) const {
  PLATFORM_MAIN_ONLY();
  for (auto it = m_windows.rbegin(); it != m_windows.rend(); ++it)
    if ((*it)->HitTest((*it)->FromDisplay(p), event)) return *it;
  return nullptr;
}

void Application::RemoveWindow(const Window* window) {
  PLATFORM_MAIN_ONLY();
  // Holds the window past the erase. If the list had the last reference, the weak main window
  // would already be empty below, would not match, and no successor would be chosen.
  std::shared_ptr<Window> keep;
  for (auto it = m_windows.begin(); it != m_windows.end(); ++it)
    if (it->get() == window) {
      keep = *it;
      m_windows.erase(it);
      break;
    }
  if (MainWindow().get() == window) m_mainWindow = m_windows.empty() ? nullptr : m_windows.back();
}

void Application::SendEvent(Event& event) {
  PLATFORM_MAIN_ONLY();
  std::shared_ptr<Application> self = Self<Application>();
  if (event.Type() == EventType::kMotion || event.Type() == EventType::kPress) {
    if (std::shared_ptr<Window> main = MainWindow()) main->SendEvent(event);
    return;
  }
  // A bound touch skips the hit test, so a finger that slides over another window stays with the
  // one it began in.
  auto ownerOf = [&](const Touch& t) {
    std::shared_ptr<Window> w = t.m_bound ? t.BoundWindow() : WindowAt(t.DisplayPosition(), &event);
    if (!w) w = t.BoundWindow();
    if (!w) w = MainWindow();
    return w;
  };
  // One finger (most events): its window gets the event, no lists.
  if (event.AllTouches().size() == 1) {
    if (std::shared_ptr<Window> w = ownerOf(*event.AllTouches().front())) w->SendEvent(event);
    return;
  }
  // Each window gets the event once, with its own touches.
  std::vector<std::shared_ptr<Window>> owners;
  // Owners are settled for every touch before any window is called, so a handler that shows or
  // closes windows does not redirect the rest. The list also keeps each window alive until its
  // turn.
  std::vector<std::shared_ptr<Window>> targets;
  for (const auto& t : event.AllTouches()) {
    std::shared_ptr<Window> w = ownerOf(*t);
    // Kept in step with AllTouches, null included; a touch without an owner is in no part.
    owners.push_back(w);
    if (w && std::find(targets.begin(), targets.end(), w) == targets.end()) targets.push_back(w);
  }
  if (targets.size() == 1) {
    targets[0]->SendEvent(event);
    return;
  }
  for (const auto& w : targets) {
    // With touches owned by A, B and A, window A gets a part with the first and third touch, and B
    // one with the second.
    Event part(event.Type(), event.Time());
    for (size_t i = 0; i < owners.size(); ++i)
      if (owners[i] == w) part.AddTouch(event.AllTouches()[i]);
    w->SendEvent(part);
  }
}

void Application::WillDestroy() {
  m_windows.clear();
}

}  // namespace platform::ui
