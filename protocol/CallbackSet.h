#pragma once

#include <cstddef>
#include <set>

namespace quorvex {

// Observer set that stays consistent while its observers register,
// unregister, or destroy the set from inside a notification. It has no lock:
// the owner calls every operation under its own lock.
//
// During a notification, changes go to a shadow copy that replaces the live
// set when the notification ends: an observer removed during a pass is not
// called for the rest of it, one added during a pass is first called by the
// next pass.
template <class T>
class CallbackSet {
 public:
  CallbackSet() = default;
  CallbackSet(const CallbackSet&) = delete;
  CallbackSet& operator=(const CallbackSet&) = delete;

  ~CallbackSet() {
    if (m_destroyed) *m_destroyed = true;
  }

  void Register(T* observer) {
    if (!observer) return;
    if (m_depth > 0) {
      BeginChange();
      m_shadow.insert(observer);
    } else {
      m_live.insert(observer);
    }
  }

  void Unregister(T* observer) {
    if (m_depth > 0) {
      BeginChange();
      m_shadow.erase(observer);
    } else {
      m_live.erase(observer);
    }
  }

  // Calls method on every observer, in pointer order, with args. Returns at
  // once, without touching the set again, when an observer destroyed it.
  template <class... MethodArgs, class... Args>
  void Invoke(void (T::*method)(MethodArgs...), const Args&... args) {
    bool destroyed = false;
    bool* outerDestroyed = m_destroyed;
    m_destroyed = &destroyed;
    ++m_depth;
    for (T* observer : m_live) {
      if (m_changed && m_shadow.find(observer) == m_shadow.end()) continue;
      (observer->*method)(args...);
      if (destroyed) {
        // A notification nested in this one must hear of it too.
        if (outerDestroyed) *outerDestroyed = true;
        return;
      }
    }
    --m_depth;
    m_destroyed = outerDestroyed;
    // Only the outermost pass may replace the set it is walking.
    if (m_depth == 0 && m_changed) {
      m_live.swap(m_shadow);
      m_shadow.clear();
      m_changed = false;
    }
  }

  bool Contains(T* observer) const {
    const std::set<T*>& current = m_changed ? m_shadow : m_live;
    return current.find(observer) != current.end();
  }
  size_t Size() const { return m_changed ? m_shadow.size() : m_live.size(); }
  bool IsEmpty() const { return Size() == 0; }

 private:
  void BeginChange() {
    if (m_changed) return;
    m_shadow = m_live;
    m_changed = true;
  }

  std::set<T*> m_live;
  // Nesting depth of running notifications; a nested pass is not part of
  // the contract, but must not invalidate the outer walk.
  int m_depth = 0;
  bool m_changed = false;
  std::set<T*> m_shadow;
  bool* m_destroyed = nullptr;
};

}  // namespace quorvex
