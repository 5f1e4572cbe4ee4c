#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace quorvex {

// Observer list that stays consistent while its observers register,
// unregister, or destroy the set from inside a notification. Observers are
// called in the order they registered; registering one already present
// changes nothing. It has no lock: the owner calls every operation on its
// one thread or under its own lock, and copies what it needs before calling
// out when that lock must not be held.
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
      Insert(m_shadow, observer);
    } else {
      Insert(m_live, observer);
    }
  }

  void Unregister(T* observer) {
    if (m_depth > 0) {
      BeginChange();
      Erase(m_shadow, observer);
    } else {
      Erase(m_live, observer);
    }
  }

  // Calls method on every observer, in registration order, with args.
  // Returns at once, without touching the set again, when an observer destroyed it.
  template <class... MethodArgs, class... Args>
  void Invoke(void (T::*method)(MethodArgs...), const Args&... args) {
    bool destroyed = false;
    bool* outerDestroyed = m_destroyed;
    m_destroyed = &destroyed;
    ++m_depth;
    // The live list is not changed while any pass runs.
    for (T* observer : m_live) {
      if (m_changed && !Has(m_shadow, observer)) continue;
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

  // Forgets every observer; during a pass, none is called after this.
  void Clear() {
    if (m_depth > 0) {
      BeginChange();
      m_shadow.clear();
    } else {
      m_live.clear();
    }
  }

  bool Contains(T* observer) const {
    return Has(m_changed ? m_shadow : m_live, observer);
  }
  size_t Size() const { return m_changed ? m_shadow.size() : m_live.size(); }
  bool IsEmpty() const { return Size() == 0; }

 private:
  void BeginChange() {
    if (m_changed) return;
    m_shadow = m_live;
    m_changed = true;
  }

  static bool Has(const std::vector<T*>& list, T* observer) {
    return std::find(list.begin(), list.end(), observer) != list.end();
  }
  static void Insert(std::vector<T*>& list, T* observer) {
    if (!Has(list, observer)) list.push_back(observer);
  }
  static void Erase(std::vector<T*>& list, T* observer) {
    auto it = std::find(list.begin(), list.end(), observer);
    if (it != list.end()) list.erase(it);
  }

  std::vector<T*> m_live;
  // Nesting depth of running notifications; a nested pass is not part of
  // the contract, but must not invalidate the outer walk.
  int m_depth = 0;
  bool m_changed = false;
  std::vector<T*> m_shadow;
  bool* m_destroyed = nullptr;
};

}  // namespace quorvex
