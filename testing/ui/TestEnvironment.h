#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Device.h"
#include "testing/fakes/FakeClock.h"

namespace testing_support::ui {

// A fresh view-kit world for one test: a new Environment (no singletons),
// the fake clock, an empty data root (so preferences start empty), a
// device preset (Phone2x unless told otherwise) and the fake services
// (FakeServices.h); tiles are painted at once, on the main thread. TearDown
// cancels the kit's timers, advances the clock until nothing is pending (bounded), destroys the
// singletons and runs the object census: every kit object made during the
// test must be gone. When the failure probe names a failed test, TearDown
// first writes the main window as "<test>.png" and the view tree as
// "<test>.tree.txt" into $TALVO_UI_ARTIFACTS (else the working directory).
// Main thread only; one at a time.
class TestEnvironment {
 public:
  explicit TestEnvironment(const platform::DeviceProfile& profile = platform::DeviceProfile::Phone2x());
  // Tears down when the test did not; leaks then go to the leak reporter.
  ~TestEnvironment();
  TestEnvironment(const TestEnvironment&) = delete;
  TestEnvironment& operator=(const TestEnvironment&) = delete;

  testing_support::FakeClock& Clock() { return *m_clock; }
  const std::string& DataRoot() const { return m_root; }

  // Moves the clock forward by seconds, running each timer and delayed
  // closure when its time comes, in order, as a live loop would; nothing
  // sleeps.
  void Advance(double seconds);
  // Runs what is ready now.
  void RunUntilIdle();

  // The census's findings: "Kind +n" lines, empty when nothing leaked.
  std::string TearDown();

  // Where the destructor sends leaks (default: log and abort).
  static void SetLeakReporter(std::function<void(const std::string& leaks)> reporter);
  // Answers the name of the running test when it failed, else empty.
  static void SetFailureProbe(std::function<std::string()> probe);
  // Writes the main window's picture and the view tree under name; the
  // paths written, empty when there is no main window.
  std::vector<std::string> WriteArtifacts(const std::string& name);

 private:
  std::optional<testing_support::FakeClock> m_clock;
  std::string m_root;
  std::string m_previousRoot;
  std::map<std::string, int64_t> m_census;
  bool m_tornDown = false;
};

}  // namespace testing_support::ui
