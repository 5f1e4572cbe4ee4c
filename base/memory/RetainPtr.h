#pragma once

#include <cstddef>

namespace quorvex {

// Traits for a platform reference-counted type: specialise with static
// Retain(T*) and Release(T*) (for example over cairo_surface_reference).
template <class T>
struct RetainTraits;

// Holds one platform retain on a reference-counted platform object.
template <class T, class Traits = RetainTraits<T>>
class RetainPtr {
 public:
  RetainPtr() = default;
  RetainPtr(std::nullptr_t) {}
  // Adopts a reference the caller already owns.
  static RetainPtr Adopt(T* p) {
    RetainPtr r;
    r.m_ptr = p;
    return r;
  }
  RetainPtr(const RetainPtr& other) : m_ptr(other.m_ptr) {
    if (m_ptr) Traits::Retain(m_ptr);
  }
  RetainPtr(RetainPtr&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }
  ~RetainPtr() {
    if (m_ptr) Traits::Release(m_ptr);
  }

  // Retain first, then release: self-assignment keeps the object.
  RetainPtr& operator=(T* p) {
    if (p) Traits::Retain(p);
    T* old = m_ptr;
    m_ptr = p;
    if (old) Traits::Release(old);
    return *this;
  }
  RetainPtr& operator=(const RetainPtr& other) { return *this = other.m_ptr; }
  RetainPtr& operator=(RetainPtr&& other) noexcept {
    if (this != &other) {
      T* old = m_ptr;
      m_ptr = other.m_ptr;
      other.m_ptr = nullptr;
      if (old) Traits::Release(old);
    }
    return *this;
  }
  RetainPtr& operator=(std::nullptr_t) { return *this = static_cast<T*>(nullptr); }

  T* get() const { return m_ptr; }
  T* operator->() const { return m_ptr; }
  operator T*() const { return m_ptr; }
  explicit operator bool() const { return m_ptr != nullptr; }

 private:
  T* m_ptr = nullptr;
};

}  // namespace quorvex
