#include "platform/ui/Application.h"

#include "platform/foundation/MainThread.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/foundation/Preferences.h"
#include "platform/ui/Notify.h"

namespace platform::ui {

std::shared_ptr<Application> Application::Shared() { return Singleton<Application>::Shared(); }

void Application::SetDelegate(Weak<AppDelegate> delegate) {
  PLATFORM_MAIN_ONLY();
  m_delegate = std::move(delegate);
}

template <class Call>
void Application::Transition(ApplicationState state, const char* notification, Call call) {
  m_state = state;
  // Both keep the application alive for the duration.
  std::shared_ptr<Application> self = Self<Application>();
  if (std::shared_ptr<AppDelegate> delegate = m_delegate.Lock()) call(*delegate);
  NotificationHub::Default()->Post(notification, self);
}

void Application::Launch(const Dictionary& options) {
  PLATFORM_MAIN_ONLY();
  if (m_launched || m_terminated) return;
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
  ResignActive();
  Transition(ApplicationState::kBackground, notify::kApplicationDidEnterBackground,
             [this](AppDelegate& d) { d.DidEnterBackground(*this); });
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
  EnterForeground();
  Transition(ApplicationState::kActive, notify::kApplicationDidBecomeActive,
             [this](AppDelegate& d) { d.DidBecomeActive(*this); });
}

void Application::Terminate() {
  PLATFORM_MAIN_ONLY();
  if (m_terminated) return;
  ResignActive();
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
  return m_opener ? m_opener(url, false) : false;
}

bool Application::CanOpenUrl(const std::string& url) {
  PLATFORM_MAIN_ONLY();
  return m_opener ? m_opener(url, true) : false;
}

void Application::SetIdleTimerDisabled(bool disabled) {
  PLATFORM_MAIN_ONLY();
  m_idleTimerDisabled = disabled;
}

void Application::FlushPreferences() {
  if (auto preferences = Singleton<Preferences>::IfExists()) preferences->Flush();
}

}  // namespace platform::ui
