/*
 * Sets up one test's world, moves its fake time, and takes it down again with a leak check. The
 * constructor puts in the fake clock, a temporary data root and the fake services, then takes the
 * census baseline. TearDown undoes this in an order that leaves each step what it still needs, and
 * the destructor calls it when the test did not. The failure probe and leak reporter are shared by
 * the whole process; clock, root and census belong to one environment.
 */
#include "testing/ui/TestEnvironment.h"

#include <ftw.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Timer.h"
#include "platform/ui/AlertDialog.h"
#include "platform/ui/Application.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/TiledLayer.h"
#include "platform/ui/Window.h"
#include "testing/ui/Driver.h"
#include "testing/ui/FakeServices.h"

namespace testing_support::ui {
namespace {

// Guards both functions below. Callers copy one under the lock and call the copy after releasing
// it, so a callback may itself set a new one without deadlock.
std::mutex g_reporterMutex;
std::function<std::string()>& FailureProbe() {
  static auto* probe = new std::function<std::string()>;
  return *probe;
}
std::function<void(const std::string&)>& Reporter() {
  static auto* reporter = new std::function<void(const std::string&)>;
  return *reporter;
}

// Anything further away is a periodic timer nobody cancelled, not work
// that is still to finish.
constexpr int64_t kSettleHorizonMicros = 60'000'000;
constexpr int kSettleSteps = 10'000;

// FTW_DEPTH visits a directory's contents before the directory, which must be empty for remove to
// work; FTW_PHYS removes a symbolic link itself instead of walking its target.
void RemoveTree(const std::string& path) {
  nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

}  // namespace

TestEnvironment::TestEnvironment(const platform::DeviceProfile& profile) {
  PLATFORM_MAIN_ONLY();
  platform::Environment::Current().Reset();
  platform::RunLoop::Main().RunUntilIdle();
  m_clock.emplace();
  std::string base = getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
  std::string pattern = base + "/talvo-ui-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkdtemp rewrites the X's in place, hence the writable, NUL-terminated copy. If it fails,
  // m_root stays empty and TearDown removes no tree.
  if (mkdtemp(name.data())) m_root = name.data();
  m_previousRoot = platform::AppDataRoot();
  platform::SetAppDataRootForTesting(m_root);
  platform::SetDeviceProfileForTesting(&profile);
  InstallFakeServices();
  platform::ui::TiledLayer::SetSynchronousForTesting(true);
  testing_support::FakeClock* clock = &*m_clock;
  platform::ui::AlertDialog::SetModalFakeClockAdvance([clock](int64_t micros) { clock->AdvanceMicros(micros); });
  // Taken last, so kit objects made by the setup belong to the baseline and are not reported as
  // leaks.
  m_census = platform::ObjectCensus::Snapshot();
}

TestEnvironment::~TestEnvironment() {
  if (m_tornDown) return;
  std::string leaks = TearDown();
  if (leaks.empty()) return;
  std::function<void(const std::string&)> reporter;
  {
    std::lock_guard<std::mutex> lock(g_reporterMutex);
    reporter = Reporter();
  }
  if (reporter) {
    reporter(leaks);
  } else {
    platform::LogWrite("TestEnvironment: kit objects outlived the test:\n" + leaks);
    abort();
  }
}

void TestEnvironment::SetLeakReporter(std::function<void(const std::string&)> reporter) {
  std::lock_guard<std::mutex> lock(g_reporterMutex);
  Reporter() = std::move(reporter);
}

void TestEnvironment::SetFailureProbe(std::function<std::string()> probe) {
  std::lock_guard<std::mutex> lock(g_reporterMutex);
  FailureProbe() = std::move(probe);
}

std::vector<std::string> TestEnvironment::WriteArtifacts(const std::string& name) {
  PLATFORM_MAIN_ONLY();
  std::vector<std::string> written;
  auto app = platform::Singleton<platform::ui::Application>::IfExists();
  std::shared_ptr<platform::ui::Window> window = app ? app->MainWindow() : nullptr;
  if (!window) return written;
  const char* dir = getenv("TALVO_UI_ARTIFACTS");
  std::string file = name;
  for (char& c : file)
    if (c == ' ') c = '_';
  std::string base = (dir && *dir ? std::string(dir) + "/" : std::string()) + file;
  if (platform::ui::Compositor::RenderToPng(*window, base + ".png")) written.push_back(base + ".png");
  std::ofstream tree(base + ".tree.txt");
  tree << DescribeViewTree();
  if (tree) written.push_back(base + ".tree.txt");
  return written;
}

void TestEnvironment::RunUntilIdle() { platform::RunLoop::Main().RunUntilIdle(); }

// Hops from one due time to the next instead of jumping to the target, so closures see the time
// they were due. If one due in 0.3 s schedules another 0.2 s later, Advance(1) stops the clock at
// 0.3, 0.5 and 1 s. A closure due exactly at the target still runs.
void TestEnvironment::Advance(double seconds) {
  PLATFORM_MAIN_ONLY();
  platform::RunLoop& loop = platform::RunLoop::Main();
  int64_t target = m_clock->NowMicros() + static_cast<int64_t>(seconds * 1e6);
  loop.RunUntilIdle();
  while (true) {
    int64_t next = loop.NextDelayedDueMicros();
    if (next < 0 || next > target) break;
    if (next > m_clock->NowMicros()) m_clock->AdvanceMicros(next - m_clock->NowMicros());
    loop.RunUntilIdle();
  }
  if (target > m_clock->NowMicros()) m_clock->AdvanceMicros(target - m_clock->NowMicros());
  loop.RunUntilIdle();
}

std::string TestEnvironment::TearDown() {
  PLATFORM_MAIN_ONLY();
  if (m_tornDown) return std::string();
  m_tornDown = true;
  platform::RunLoop& loop = platform::RunLoop::Main();
  std::function<std::string()> probe;
  {
    std::lock_guard<std::mutex> lock(g_reporterMutex);
    probe = FailureProbe();
  }
  // Comes before the Reset below, while the main window and view tree still exist to be written.
  if (probe) {
    std::string failed = probe();
    if (!failed.empty()) {
      for (const std::string& path : WriteArtifacts(failed)) platform::LogWrite("TestEnvironment: wrote " + path);
    }
  }
  platform::Timer::CancelAll();
  for (int step = 0; step < kSettleSteps; ++step) {
    loop.RunUntilIdle();
    int64_t next = loop.NextDelayedDueMicros();
    int64_t now = m_clock->NowMicros();
    // A closure due in exactly 60 s is still run; one due later ends the loop.
    if (next < 0 || next - now > kSettleHorizonMicros) break;
    if (next > now) m_clock->AdvanceMicros(next - now);
  }
  platform::Environment::Current().Reset();
  // Runs what the destruction queued, so objects held by those closures are released before the
  // census counts.
  loop.RunUntilIdle();
  std::string leaks = platform::ObjectCensus::Growth(m_census);
  platform::SetDeviceProfileForTesting(nullptr);
  platform::SetAppDataRootForTesting(m_previousRoot);
  if (!m_root.empty()) RemoveTree(m_root);
  platform::ui::AlertDialog::SetModalFakeClockAdvance(nullptr);
  // Follows the clearing of the alert hook, because that hook holds a raw pointer to this clock.
  m_clock.reset();
  return leaks;
}

}  // namespace testing_support::ui
