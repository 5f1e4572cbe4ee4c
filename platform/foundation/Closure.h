#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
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

// Cancels closures it wrapped: Cancel (or destroying this object) turns every
// closure wrapped so far into nothing; closures wrapped afterwards are live.
// This replaces a generation counter compared when a task runs. Owned by the
// object that posts; Cancel and Wrap on its thread, the wrapped closures run
// (or are dropped) on whichever runner they were posted to (the flag they
// share is atomic).
class CancelableClosure {
 public:
  CancelableClosure() = default;
  CancelableClosure(const CancelableClosure&) = delete;
  CancelableClosure& operator=(const CancelableClosure&) = delete;
  ~CancelableClosure() { Cancel(); }

  Closure Wrap(Closure closure) { return Wrap<>(std::move(closure)); }
  // A completion wrapped the same way: once cancelled, calling it does
  // nothing.
  template <class... Args>
  Callback<void(Args...)> Wrap(Callback<void(Args...)> callback) {
    return [flag = Flag(), callback = std::move(callback)](Args... args) mutable {
      if (flag->load(std::memory_order_acquire)) callback(std::forward<Args>(args)...);
    };
  }
  void Cancel() {
    if (!m_flag) return;
    m_flag->store(false, std::memory_order_release);
    m_flag.reset();
  }
  // True while a wrapped closure has not been cancelled and still exists
  // (queued, or running).
  bool IsPending() const { return m_flag && m_flag.use_count() > 1; }

 private:
  const std::shared_ptr<std::atomic<bool>>& Flag() {
    if (!m_flag) m_flag = std::make_shared<std::atomic<bool>>(true);
    return m_flag;
  }
  std::shared_ptr<std::atomic<bool>> m_flag;
};

}  // namespace platform
