#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace platform {

template <class Signature>
class Callback;

// A move-only callable of one signature: the completion type every
// asynchronous call takes, and (as Closure, its `void()` form) the unit of
// work every run loop, queue and task runner accepts. Unlike std::function
// it holds move-only captures (unique_ptr, another Callback). Callables up to
// four pointers wide that move without throwing are stored inline; larger
// ones live on the heap.
//
// Not thread-safe by itself: one thread owns a Callback at a time, and moving
// it hands it over. Destroying a Callback destroys its captures without
// running it. Calling does not consume it: a completion that must run once
// is moved out of its holder before the call.
template <class R, class... Args>
class Callback<R(Args...)> {
 public:
  Callback() noexcept = default;
  Callback(std::nullptr_t) noexcept {}

  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, Callback> &&
                                     std::is_invocable_r_v<R, D&, Args...>>>
  Callback(F&& f) {
    if constexpr (kFitsInline<D>) {
      ::new (static_cast<void*>(m_storage)) D(std::forward<F>(f));
      m_ops = &kInlineOps<D>;
    } else {
      *reinterpret_cast<D**>(m_storage) = new D(std::forward<F>(f));
      m_ops = &kHeapOps<D>;
    }
  }

  Callback(Callback&& other) noexcept { TakeFrom(other); }
  Callback& operator=(Callback&& other) noexcept {
    if (this != &other) {
      Reset();
      TakeFrom(other);
    }
    return *this;
  }
  Callback& operator=(std::nullptr_t) noexcept {
    Reset();
    return *this;
  }
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;

  ~Callback() { Reset(); }

  explicit operator bool() const noexcept { return m_ops != nullptr; }

  // Calls the held callable; it stays held (call it again or destroy it).
  // Calling an empty Callback is a programming error.
  R operator()(Args... args) { return m_ops->invoke(m_storage, std::forward<Args>(args)...); }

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
    R (*invoke)(void* storage, Args&&... args);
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
  static R InvokeInline(void* s, Args&&... args) {
    return (*static_cast<D*>(s))(std::forward<Args>(args)...);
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
  static R InvokeHeap(void* s, Args&&... args) {
    return (**static_cast<D**>(s))(std::forward<Args>(args)...);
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

  void TakeFrom(Callback& other) noexcept {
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

// The unit of posted work.
using Closure = Callback<void()>;

}  // namespace platform
