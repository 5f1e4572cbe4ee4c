#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace platform {

// Intrusive, thread-safe reference count for the drawing objects of this
// library (images, paths, gradients, patterns, fonts, contexts). Objects start
// with one reference owned by their creator. Layers above hold them either in
// RefPtr or, through per-type traits, in their own retaining pointers
// (Retain/Release are the only two operations such traits need).
template <class T>
class RefCounted {
 public:
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

  void Retain() const { m_refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() const {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
      delete static_cast<const T*>(this);
  }
  int RetainCount() const { return m_refs.load(std::memory_order_relaxed); }

 protected:
  RefCounted() = default;
  ~RefCounted() = default;

 private:
  mutable std::atomic<int> m_refs{1};
};

// Owning pointer over a RefCounted object.
template <class T>
class RefPtr {
 public:
  RefPtr() = default;
  RefPtr(std::nullptr_t) {}
  // Shares p: adds a reference.
  explicit RefPtr(T* p) : m_ptr(p) {
    if (m_ptr) m_ptr->Retain();
  }
  // Takes over a reference the caller owns (fresh objects start with one).
  static RefPtr Adopt(T* p) {
    RefPtr r;
    r.m_ptr = p;
    return r;
  }
  RefPtr(const RefPtr& o) : m_ptr(o.m_ptr) {
    if (m_ptr) m_ptr->Retain();
  }
  template <class U>
  RefPtr(const RefPtr<U>& o) : m_ptr(o.get()) {
    if (m_ptr) m_ptr->Retain();
  }
  RefPtr(RefPtr&& o) noexcept : m_ptr(std::exchange(o.m_ptr, nullptr)) {}
  template <class U>
  RefPtr(RefPtr<U>&& o) noexcept : m_ptr(o.leak()) {}
  ~RefPtr() {
    if (m_ptr) m_ptr->Release();
  }
  RefPtr& operator=(RefPtr o) noexcept {
    std::swap(m_ptr, o.m_ptr);
    return *this;
  }

  T* get() const { return m_ptr; }
  T* operator->() const { return m_ptr; }
  T& operator*() const { return *m_ptr; }
  explicit operator bool() const { return m_ptr != nullptr; }
  // Gives up ownership without releasing.
  T* leak() { return std::exchange(m_ptr, nullptr); }

 private:
  T* m_ptr = nullptr;
};

template <class T, class U>
bool operator==(const RefPtr<T>& a, const RefPtr<U>& b) {
  return a.get() == b.get();
}

// Retain/Release traits for retaining pointers of the layers above, which
// take them as a template argument (for example a RetainPtr over Image).
template <class T>
struct RefCountedTraits {
  static void Retain(T* p) { p->Retain(); }
  static void Release(T* p) { p->Release(); }
};

}  // namespace platform
