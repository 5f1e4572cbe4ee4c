/*
 * Answers what time it is, from the system's steady and wall clocks or, while fake time is on,
 * from atomics that any thread may read without a lock. Setting, advancing or clearing the fake
 * time changes those atomics first and then runs the registered listeners, so a woken sleeper
 * reads the new time. The time zone name is a separate matter with its own lock: a test override
 * comes before the environment and the system's files, and is mirrored into TZ for the C library.
 */
#include "platform/foundation/Clock.h"

#include <atomic>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <map>
#include <mutex>
#include <thread>

namespace platform {
namespace {
std::atomic<bool> g_fake{false};
std::atomic<int64_t> g_fakeNow{0};
std::atomic<int64_t> g_fakeWallOffset{0};  // fake wall minus fake monotonic
std::atomic<int64_t> g_fakeStepPerRead{0};
// The thread whose reads step the fake clock; 0 for every thread.
std::atomic<uint64_t> g_fakeStepThread{0};
// The low bit is forced on so that a key is never 0, which in g_fakeStepThread stands for every
// thread.
uint64_t CurrentThreadKey() { return std::hash<std::thread::id>()(std::this_thread::get_id()) | 1; }
std::mutex g_zoneMutex;
std::string& ZoneOverride() {
  static auto* zone = new std::string;
  return *zone;
}
// TZ as it was before the first override; g_hadTz tells an unset TZ from an empty one, since both
// are saved as an empty string.
std::string* g_savedTz = nullptr;
bool g_hadTz = false;
// Listeners run under this lock so that removal waits for a running notice.
std::recursive_mutex& ListenerMutex() {
  static auto* mutex = new std::recursive_mutex;
  return *mutex;
}
// Never destroyed: detached threads may remove listeners while the process exits.
std::map<int, std::function<void()>>& Listeners() {
  static auto* listeners = new std::map<int, std::function<void()>>;
  return *listeners;
}
int g_nextListener = 1;
}  // namespace

int64_t Clock::NowMicros() {
  if (g_fake.load(std::memory_order_acquire)) {
    const int64_t step = g_fakeStepPerRead.load(std::memory_order_acquire);
    if (step) {
      const uint64_t only = g_fakeStepThread.load(std::memory_order_acquire);
      // fetch_add returns the value before the addition, so step is added again: at 100 with step
      // 5 this read returns 105, and concurrent readers each get their own value.
      if (!only || only == CurrentThreadKey()) return g_fakeNow.fetch_add(step, std::memory_order_acq_rel) + step;
    }
    return g_fakeNow.load(std::memory_order_acquire);
  }
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t Clock::WallMicros() {
  if (g_fake.load(std::memory_order_acquire))
    return g_fakeNow.load(std::memory_order_acquire) + g_fakeWallOffset.load(std::memory_order_acquire);
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double Clock::ReferenceSeconds() {
  return static_cast<double>(WallMicros()) / 1e6 - static_cast<double>(kReferenceDateUnixSeconds);
}

std::string Clock::TimeZoneName() {
  {
    std::lock_guard<std::mutex> lock(g_zoneMutex);
    if (!ZoneOverride().empty()) return ZoneOverride();
  }
  // An empty TZ counts as unset here. The leading colon POSIX allows is dropped, so
  // ":Europe/Lisbon" gives "Europe/Lisbon".
  if (const char* tz = getenv("TZ"); tz && *tz) return *tz == ':' ? std::string(tz + 1) : std::string(tz);
  if (FILE* f = fopen("/etc/timezone", "r")) {
    char buf[256] = {};
    bool ok = fgets(buf, sizeof buf, f) != nullptr;
    fclose(f);
    std::string name = ok ? std::string(buf) : std::string();
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    if (!name.empty()) return name;
  }
  char link[512];
  ssize_t n = readlink("/etc/localtime", link, sizeof link - 1);
  if (n > 0) {
    // readlink writes no terminating zero, so the length must come from n.
    std::string target(link, static_cast<size_t>(n));
    size_t at = target.find("zoneinfo/");
    // 9 is the length of "zoneinfo/": a link to "/usr/share/zoneinfo/Europe/Lisbon" yields
    // "Europe/Lisbon".
    if (at != std::string::npos) return target.substr(at + 9);
  }
  return "UTC";
}

void SetTimeZoneForTesting(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_zoneMutex);
  // Saved only on the step from no override to one; a second override in a row would otherwise
  // save the first one's TZ as the system's.
  if (!name.empty() && ZoneOverride().empty()) {
    const char* tz = getenv("TZ");
    g_hadTz = tz != nullptr;
    delete g_savedTz;
    g_savedTz = new std::string(tz ? tz : "");
  }
  ZoneOverride() = name;
  if (!name.empty()) {
    setenv("TZ", name.c_str(), 1);
  } else if (g_savedTz) {
    if (g_hadTz)
      setenv("TZ", g_savedTz->c_str(), 1);
    else
      unsetenv("TZ");
  }
  // The C library caches the zone, so it has to be told that TZ changed.
  tzset();
}

bool Clock::IsFake() { return g_fake.load(std::memory_order_acquire); }

int Clock::AddAdvanceListener(std::function<void()> listener) {
  std::lock_guard<std::recursive_mutex> lock(ListenerMutex());
  int id = g_nextListener++;
  Listeners()[id] = std::move(listener);
  return id;
}

void Clock::RemoveAdvanceListener(int id) {
  std::lock_guard<std::recursive_mutex> lock(ListenerMutex());
  Listeners().erase(id);
}

void Clock::NotifyAdvanced() {
  std::lock_guard<std::recursive_mutex> lock(ListenerMutex());
  // Ids only grow and the map is ordered by them, so listeners run in the order they were added.
  for (auto& entry : Listeners()) entry.second();
}

void Clock::SetFakeTimeForTesting(int64_t nowMicros, int64_t wallOffsetMicros) {
  g_fakeNow.store(nowMicros, std::memory_order_release);
  g_fakeWallOffset.store(wallOffsetMicros, std::memory_order_release);
  // Stored last, with release: a reader that sees the flag turn on also sees the time and offset
  // written before it.
  g_fake.store(true, std::memory_order_release);
  NotifyAdvanced();
}

void Clock::AdvanceFakeTimeForTesting(int64_t micros) {
  g_fakeNow.fetch_add(micros, std::memory_order_acq_rel);
  NotifyAdvanced();
}

void Clock::SetFakeTimeStepPerReadForTesting(int64_t micros, bool onlyThisThread) {
  g_fakeStepThread.store(onlyThisThread ? CurrentThreadKey() : 0, std::memory_order_release);
  g_fakeStepPerRead.store(micros, std::memory_order_release);
}

void Clock::ClearFakeTimeForTesting() {
  g_fake.store(false, std::memory_order_release);
  g_fakeStepPerRead.store(0, std::memory_order_release);
  g_fakeStepThread.store(0, std::memory_order_release);
  NotifyAdvanced();
}

}  // namespace platform
