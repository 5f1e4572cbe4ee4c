#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace platform {

// A move-only `void()` callable: the unit of work every run loop, queue and
// task runner accepts. Unlike std::function it holds move-only captures
// (unique_ptr, another Closure). Callables up to four pointers wide that move
// without throwing are stored inline; larger ones live on the heap.
//
// Not thread-safe by itself: one thread owns a Closure at a time, and moving
// it hands it over. Destroying a Closure destroys its captures without
// running it.
class Closure {
 public:
  Closure() noexcept = default;
  Closure(std::nullptr_t) noexcept {}

  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, Closure> && std::is_invocable_v<D&>>>
  Closure(F&& f) {
    if constexpr (kFitsInline<D>) {
      ::new (static_cast<void*>(m_storage)) D(std::forward<F>(f));
      m_ops = &kInlineOps<D>;
    } else {
      *reinterpret_cast<D**>(m_storage) = new D(std::forward<F>(f));
      m_ops = &kHeapOps<D>;
    }
  }

  Closure(Closure&& other) noexcept { TakeFrom(other); }
  Closure& operator=(Closure&& other) noexcept {
    if (this != &other) {
      Reset();
      TakeFrom(other);
    }
    return *this;
  }
  Closure& operator=(std::nullptr_t) noexcept {
    Reset();
    return *this;
  }
  Closure(const Closure&) = delete;
  Closure& operator=(const Closure&) = delete;

  ~Closure() { Reset(); }

  explicit operator bool() const noexcept { return m_ops != nullptr; }

  // Calls the held callable; it stays held (call it again or destroy it).
  // Calling an empty Closure is a programming error.
  void operator()() { m_ops->invoke(m_storage); }

  void Reset() noexcept {
    if (m_ops) {
      const Ops* ops = m_ops;
      m_ops = nullptr;
      ops->destroy(m_storage);
    }
  }

 private:
  static constexpr size_t kInlineSize = 4 * sizeof(void*);

  struct Ops {
    void (*invoke)(void* storage);
    // Moves the callable from src to dst and ends it in src; null when a
    // byte copy does that.
    void (*relocate)(void* dst, void* src);
    void (*destroy)(void* storage);
  };

  template <class D>
  static constexpr bool kFitsInline = sizeof(D) <= kInlineSize &&
                                      alignof(D) <= alignof(void*) &&
                                      std::is_nothrow_move_constructible_v<D>;

  template <class D>
  static void InvokeInline(void* s) {
    (*static_cast<D*>(s))();
  }
  template <class D>
  static void RelocateInline(void* dst, void* src) {
    D* from = static_cast<D*>(src);
    ::new (dst) D(std::move(*from));
    from->~D();
  }
  template <class D>
  static void DestroyInline(void* s) {
    static_cast<D*>(s)->~D();
  }
  template <class D>
  static void InvokeHeap(void* s) {
    (**static_cast<D**>(s))();
  }
  template <class D>
  static void DestroyHeap(void* s) {
    delete *static_cast<D**>(s);
  }

  template <class D>
  static constexpr Ops kInlineOps{
      &InvokeInline<D>, std::is_trivially_copyable_v<D> ? nullptr : &RelocateInline<D>,
      &DestroyInline<D>};
  template <class D>
  static constexpr Ops kHeapOps{&InvokeHeap<D>, nullptr, &DestroyHeap<D>};

  void TakeFrom(Closure& other) noexcept {
    if (!other.m_ops) return;
    if (other.m_ops->relocate) {
      other.m_ops->relocate(m_storage, other.m_storage);
    } else {
      __builtin_memcpy(m_storage, other.m_storage, kInlineSize);
    }
    m_ops = other.m_ops;
    other.m_ops = nullptr;
  }

  alignas(void*) unsigned char m_storage[kInlineSize];
  const Ops* m_ops = nullptr;
};

}  // namespace platform
