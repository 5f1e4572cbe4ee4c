#pragma once

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

#include "base/memory/SmartObjectBase.h"

namespace quorvex {

// Intrusive pointer to a SmartObjectBase-derived object; one pointer wide.
template <class T>
class SmartPointer {
 public:
  SmartPointer() = default;
  SmartPointer(std::nullptr_t) {}
  SmartPointer(T* p) : m_ptr(p) {
    if (m_ptr) Ref(m_ptr);
  }
  SmartPointer(const SmartPointer& other) : SmartPointer(other.m_ptr) {}
  SmartPointer(SmartPointer&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  SmartPointer(const SmartPointer<U>& other) : SmartPointer(static_cast<T*>(other.get())) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  SmartPointer(SmartPointer<U>&& other) noexcept : m_ptr(other.Detach()) {}
  ~SmartPointer() {
    if (m_ptr) Unref(m_ptr);
  }

  // The new object gains its reference before the old one is released, so
  // assigning an object to the pointer that holds its last reference is safe.
  SmartPointer& operator=(T* p) {
    if (p == m_ptr) return *this;
    if (p) Ref(p);
    T* old = m_ptr;
    m_ptr = p;
    if (old) Unref(old);
    return *this;
  }
  SmartPointer& operator=(const SmartPointer& other) { return *this = other.m_ptr; }
  SmartPointer& operator=(SmartPointer&& other) noexcept {
    if (this != &other) {
      T* old = m_ptr;
      m_ptr = other.m_ptr;
      other.m_ptr = nullptr;
      if (old) Unref(old);
    }
    return *this;
  }
  SmartPointer& operator=(std::nullptr_t) { return *this = static_cast<T*>(nullptr); }

  T* get() const { return m_ptr; }
  T* Get() const { return m_ptr; }
  T& operator*() const { return *m_ptr; }
  T* operator->() const { return m_ptr; }
  operator T*() const { return m_ptr; }
  explicit operator bool() const { return m_ptr != nullptr; }

  void swap(SmartPointer& other) noexcept { std::swap(m_ptr, other.m_ptr); }
  // A pointer to p only while p's count is above zero: an object whose last
  // reference is gone (its destruction may be pending) yields null.
  static SmartPointer TryTake(T* p) {
    SmartPointer result;
    if (p && static_cast<const SmartObjectBase*>(p)->TryAddRef()) result.m_ptr = p;
    return result;
  }
  // Hands the held reference to the caller.
  T* Detach() {
    T* p = m_ptr;
    m_ptr = nullptr;
    return p;
  }

 private:
  static void Ref(T* p) { static_cast<const SmartObjectBase*>(p)->AddRef(); }
  static void Unref(T* p) { static_cast<const SmartObjectBase*>(p)->Release(); }

  T* m_ptr = nullptr;
};

template <class T, class U>
bool operator==(const SmartPointer<T>& a, const SmartPointer<U>& b) {
  return a.get() == b.get();
}
template <class T>
bool operator==(const SmartPointer<T>& a, std::nullptr_t) {
  return a.get() == nullptr;
}
template <class T, class U>
bool operator<(const SmartPointer<T>& a, const SmartPointer<U>& b) {
  return std::less<const void*>()(a.get(), b.get());
}

// Sole owner of a plain heap object.
template <class T>
class ScopePointer {
 public:
  ScopePointer() = default;
  explicit ScopePointer(T* p) : m_ptr(p) {}
  ScopePointer(const ScopePointer&) = delete;
  ScopePointer& operator=(const ScopePointer&) = delete;
  ~ScopePointer() { delete m_ptr; }

  void Reset(T* p = nullptr) {
    T* old = m_ptr;
    m_ptr = p;
    delete old;
  }
  T* Release() {
    T* p = m_ptr;
    m_ptr = nullptr;
    return p;
  }
  T* get() const { return m_ptr; }
  T* Get() const { return m_ptr; }
  T& operator*() const { return *m_ptr; }
  T* operator->() const { return m_ptr; }
  explicit operator bool() const { return m_ptr != nullptr; }

 private:
  T* m_ptr = nullptr;
};

}  // namespace quorvex
