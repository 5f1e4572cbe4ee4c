#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Environment.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"
#include "platform/ui/Event.h"
#include "platform/ui/Responder.h"

namespace platform::ui {

class Application;
class Window;
class ScreenPresenter;

enum class ApplicationState { kActive = 0, kInactive = 1, kBackground = 2 };

// The application's delegate: every method is optional.
class AppDelegate {
 public:
  virtual ~AppDelegate() = default;
  virtual void DidFinishLaunching(Application&, const Dictionary& /*options*/) {}
  virtual void DidBecomeActive(Application&) {}
  virtual void WillResignActive(Application&) {}
  virtual void DidEnterBackground(Application&) {}
  virtual void WillEnterForeground(Application&) {}
  virtual void WillTerminate(Application&) {}
  virtual void DidReceiveMemoryWarning(Application&) {}
  // A URL handed to the application from outside; unanswered means refused.
  virtual Answer<bool> OpenRequested(Application&, const std::string& /*url*/) { return {}; }
};

// The process's application object and its lifecycle. Each transition calls
// the delegate first, then posts its notification (ui::notify, sender the
// application); a transition that does not apply in the current state does
// nothing, and one that must pass through another does that first (entering
// the background resigns active first; becoming active from the background
// enters the foreground first). Preferences are flushed on entering the
// background and on termination.
// Shown windows belong to the application, stacked bottom to top by level
// and, within a level, by when they were shown; the main window gets motion
// events. SendEvent hands each event to its windows; the app shell overrides
// it to watch all input.
// Main thread only. A singleton of the Environment (Shared); SetFactory picks
// the class.
class Application : public Responder {
 public:
  static std::shared_ptr<Application> Shared();
  template <class F>
  static void SetFactory(F factory) {
    Singleton<Application>::SetFactory(std::move(factory));
  }

  void SetDelegate(Weak<AppDelegate> delegate);
  std::shared_ptr<AppDelegate> Delegate() const { return m_delegate.Lock(); }

  ApplicationState State() const { return m_state; }
  bool IsLaunched() const { return m_launched; }
  bool IsTerminated() const { return m_terminated; }

  // Finishes launching, then becomes active. Once.
  void Launch(const Dictionary& options = {});
  void ResignActive();
  void EnterBackground();
  void EnterForeground();
  void BecomeActive();
  void Terminate();
  void ReceiveMemoryWarning();

  // A URL handed to the application: the delegate's answer, false unanswered.
  bool HandleOpenRequest(const std::string& url);

  // Opening a URL in another program goes through the installed opener
  // (services install one); without one nothing opens.
  using UrlOpener = std::function<bool(const std::string& url, bool checkOnly)>;
  void SetUrlOpener(UrlOpener opener) { m_opener = std::move(opener); }
  bool OpenUrl(const std::string& url);
  bool CanOpenUrl(const std::string& url);

  // Whether the screen may dim and lock while idle. A change reaches the
  // installed idle handler (services install the session's inhibitor).
  void SetIdleTimerDisabled(bool disabled);
  using IdleHandler = std::function<void(bool idleTimerDisabled)>;
  void SetIdleHandler(IdleHandler handler) { m_idleHandler = std::move(handler); }
  bool IdleTimerDisabled() const { return m_idleTimerDisabled; }

  // Shown windows, bottom to top: by level, then by when shown.
  const std::vector<std::shared_ptr<Window>>& Windows() const { return m_windows; }
  std::shared_ptr<Window> MainWindow() const { return m_mainWindow.Lock(); }
  // The topmost shown window that would take a touch at a point of the
  // display (visible, interactive, containing it); null outside them all.
  std::shared_ptr<Window> WindowAt(Point p, const Event* event) const;
  // Touches go to the window they are bound to; a new one to WindowAt its
  // position, else to the window it was made for, else to the main window.
  // Motion and presses go to the main window.
  virtual void SendEvent(Event& event);

  // Runs the main loop on the real clock with a screen: launches when not
  // launched yet, refreshes the presenter at the display's rate while
  // anything runs or moves and sleeps otherwise, and returns 0 once the
  // application terminated (a closed window, SIGINT or SIGTERM, which go
  // through Terminate). 1 when a run is already going. The app shell grows
  // it (status bar, rotation from the device, push); this is its least form.
  int Run(ScreenPresenter& presenter);
  bool IsRunning() const { return m_running; }

 protected:
  Application() = default;
  void WillDestroy() override;
  friend struct platform::ObjectAccess;

 private:
  template <class Call>
  void Transition(ApplicationState state, const char* notification, Call call);
  void FlushPreferences();

  Weak<AppDelegate> m_delegate;
  ApplicationState m_state = ApplicationState::kInactive;
  bool m_launched = false;
  bool m_terminated = false;
  bool m_running = false;
  bool m_idleTimerDisabled = false;
  UrlOpener m_opener;
  IdleHandler m_idleHandler;
  std::vector<std::shared_ptr<Window>> m_windows;
  Weak<Window> m_mainWindow;
  uint64_t m_showCount = 0;

  friend class Window;
  void AddWindow(const std::shared_ptr<Window>& window);
  void RemoveWindow(const Window* window);
  // Restores the level order after a shown window's level changed.
  void StackWindows();
  void SetMainWindow(const std::shared_ptr<Window>& window) { m_mainWindow = window; }
};

}  // namespace platform::ui
