#pragma once

// Waiting, with a time-out, for what other threads do in a test.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace testing_support {

// The bound on every wait of these helpers unless a caller gives its own:
// generous, because a sanitizer build on a loaded machine can leave a ready
// thread unscheduled for many seconds; only a hang reaches it.
inline constexpr int kDefaultWaitMs = 60000;

// A one-shot flag another thread sets.
class Event {
 public:
  void Signal() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set = true;
    m_changed.notify_all();
  }
  bool Wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(kDefaultWaitMs)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [this] { return m_set; });
  }
  bool IsSet() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_set;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_set = false;
};

// Values appended from any thread, in the order they came.
template <typename T>
class WaitableLog {
 public:
  void Add(T value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.push_back(std::move(value));
    m_changed.notify_all();
  }
  bool WaitForCount(size_t count, int timeoutMs = kDefaultWaitMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_entries.size() >= count; });
  }
  // Waits until holds(entries) is true, for outcomes whose order between
  // threads is not fixed.
  template <typename Predicate>
  bool WaitUntil(Predicate holds, int timeoutMs = kDefaultWaitMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return holds(m_entries); });
  }
  std::vector<T> Entries() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
  }

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<T> m_entries;
};

}  // namespace testing_support
