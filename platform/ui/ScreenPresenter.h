#pragma once

namespace platform::ui {

// A screen the application's run shows its windows on and takes input from
// (the desktop window of platform/presenter). It owns no loop: the run calls
// Pump and Present from its refresh timer on the main loop, and Pump also
// when InputFd becomes readable.
// Main thread only. Owned by whoever starts the run; it must outlive the
// run and die before the application.
class ScreenPresenter {
 public:
  virtual ~ScreenPresenter() = default;

  // Turns the input that waits into events sent through
  // Application::SendEvent (and the keyboard's, clipboard's and
  // application's calls); true when any arrived.
  virtual bool Pump() = 0;
  // Shows the screen's newest composited frame when it differs from the
  // one shown; true when something was shown.
  virtual bool Present() = 0;
  // Readable while input waits; -1 when there is none to watch (the run
  // then pumps on every refresh while it runs, and at most every
  // kIdlePumpSeconds while nothing moves).
  virtual int InputFd() const { return -1; }
  // Frames per second of the display; 0 when unknown (60 is used).
  virtual double RefreshRate() const { return 0; }
  // Whether frames must keep coming although nothing ran (a finger down
  // that the presenter moves, a frame it could not show yet).
  virtual bool WantsFrames() const { return false; }

  static constexpr double kIdlePumpSeconds = 0.1;
};

// When the next refresh runs: at the display's rate while something moves,
// never catching up after a stall, and not at all once a refresh found
// nothing to show and nothing ran since.
// Main thread only; a value owned by the run.
class FramePacer {
 public:
  explicit FramePacer(double rate) : m_period(1.0 / (rate > 0 ? rate : 60.0)) {}
  double Period() const { return m_period; }
  // Something ran or input arrived at now: seconds until the refresh that
  // shows it (the next frame boundary after the last refresh, else at once).
  double Woken(double now) const;
  // A refresh ran at now; busy when it showed a frame, took input or
  // frames must keep coming. Seconds until the next refresh, or a negative
  // number to sleep until something wakes the run.
  double Refreshed(double now, bool busy);

 private:
  double m_period;
  double m_last = -1;
};

}  // namespace platform::ui
