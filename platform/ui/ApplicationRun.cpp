// Application::Run: the main loop with a screen, on the real clock.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Timer.h"
#include "platform/ui/Application.h"
#include "platform/ui/ScreenPresenter.h"

namespace platform::ui {

double FramePacer::Woken(double now) const {
  if (m_last < 0) return 0;
  double due = m_last + m_period - now;
  return due > 0 ? due : 0;
}

double FramePacer::Refreshed(double now, bool busy) {
  // The next boundary counts from the refresh that ran; a late one starts
  // the count anew instead of catching up.
  m_last = now;
  return busy ? m_period : -1;
}

namespace {

// SIGINT and SIGTERM while a run goes: the handler only writes a byte to a
// pipe the loop watches, so termination runs on the main thread.
int g_signalPipe[2] = {-1, -1};

extern "C" void OnTerminateSignal(int) {
  const int saved = errno;
  if (g_signalPipe[1] >= 0) {
    char byte = 1;
    ssize_t ignored = write(g_signalPipe[1], &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

class SignalWatch {
 public:
  explicit SignalWatch(std::function<void()> onSignal) {
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      LogWrite(std::string("run: no pipe for signals (") + strerror(errno) + "); SIGINT and SIGTERM keep their handlers");
      return;
    }
    struct sigaction action {};
    action.sa_handler = OnTerminateSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &m_oldInt);
    sigaction(SIGTERM, &action, &m_oldTerm);
    m_watch = RunLoop::Main().WatchFd(g_signalPipe[0], POLLIN, [onSignal = std::move(onSignal)](short) {
      char buffer[64];
      while (read(g_signalPipe[0], buffer, sizeof buffer) > 0) {
      }
      onSignal();
    });
  }
  ~SignalWatch() {
    if (g_signalPipe[0] < 0) return;
    sigaction(SIGINT, &m_oldInt, nullptr);
    sigaction(SIGTERM, &m_oldTerm, nullptr);
    RunLoop::Main().UnwatchFd(m_watch);
    close(g_signalPipe[0]);
    close(g_signalPipe[1]);
    g_signalPipe[0] = g_signalPipe[1] = -1;
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  struct sigaction m_oldInt {};
  struct sigaction m_oldTerm {};
  RunLoop::WatchId m_watch = 0;
};

double NowSeconds() { return static_cast<double>(Clock::NowMicros()) / 1e6; }

}  // namespace

int Application::Run(ScreenPresenter& presenter) {
  PLATFORM_MAIN_ONLY();
  if (m_running) return 1;
  m_running = true;
  // Keeps the application alive until the run has unwound.
  std::shared_ptr<Application> self = Self<Application>();
  RunLoop& loop = RunLoop::Main();
  Launch();

  FramePacer pacer(presenter.RefreshRate());
  TimerHandle refresh;
  bool refreshRan = false;
  bool quitting = false;
  const bool watchesInput = presenter.InputFd() >= 0;

  auto quitIfTerminated = [&] {
    if (!m_terminated || quitting) return;
    quitting = true;
    refresh.Cancel();
    loop.Quit();
  };
  std::function<void(double)> arm = [&](double delay) {
    refresh = Timer::Once(delay, [&] {
      refreshRan = true;
      bool busy = presenter.Pump();
      quitIfTerminated();
      if (quitting) return;
      busy = presenter.Present() || busy;
      // Input the frame's own round trips queued is taken now, so that
      // sleeping never strands it.
      busy = presenter.Pump() || busy || presenter.WantsFrames();
      quitIfTerminated();
      if (quitting) return;
      double next = pacer.Refreshed(NowSeconds(), busy);
      if (next >= 0) {
        arm(next);
      } else if (!watchesInput) {
        arm(ScreenPresenter::kIdlePumpSeconds);
      }
    });
  };

  // Anything else that ran may have changed the screen: refresh soon.
  loop.SetPassObserver([&](size_t dispatched) {
    size_t others = dispatched - (refreshRan && dispatched > 0 ? 1 : 0);
    refreshRan = false;
    quitIfTerminated();
    if (!quitting && others > 0 && !refresh.IsActive()) arm(pacer.Woken(NowSeconds()));
  });
  SignalWatch signals([this] { Terminate(); });
  RunLoop::WatchId inputWatch = 0;
  if (watchesInput) {
    // Pumping empties the descriptor, so a readable one never spins the loop.
    inputWatch = loop.WatchFd(presenter.InputFd(), POLLIN, [&presenter](short) { presenter.Pump(); });
  }

  arm(0);
  quitIfTerminated();
  if (!quitting) loop.Run();

  if (watchesInput) loop.UnwatchFd(inputWatch);
  loop.SetPassObserver(nullptr);
  refresh.Cancel();
  m_running = false;
  return 0;
}

}  // namespace platform::ui
