#pragma once

#include <atomic>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/SmartPointer.h"
#include "platform/foundation/Closure.h"

namespace quorvex {

// The one unit of posted work: a move-only `void()` callable accepted by
// every runner (TaskRunner::PostClosure, SocketThread::PostClosure, the main
// run loop). Bind receivers with BindSmart (keeps it alive) or BindWeak (runs
// nothing once it is gone); cancel with CancelableClosure.
using Closure = platform::Closure;

namespace internal {

template <class Method>
struct BoundMethod;
template <class R, class C, class... Ps>
struct BoundMethod<R (C::*)(Ps...)> {
  using Class = C;
  using Stored = std::tuple<std::decay_t<Ps>...>;
  static constexpr size_t kArity = sizeof...(Ps);
};
template <class R, class C, class... Ps>
struct BoundMethod<R (C::*)(Ps...) const> : BoundMethod<R (C::*)(Ps...)> {};
template <class R, class C, class... Ps>
struct BoundMethod<R (C::*)(Ps...) noexcept> : BoundMethod<R (C::*)(Ps...)> {};
template <class R, class C, class... Ps>
struct BoundMethod<R (C::*)(Ps...) const noexcept> : BoundMethod<R (C::*)(Ps...)> {};

// Arguments are converted to the method's parameter types and stored by value
// when bound, then passed as lvalues: nothing the caller handed in is
// referenced later.
template <class T, class Method, class... Args>
void CallBound(T* object, Method method, std::tuple<Args...>& args) {
  std::apply([&](auto&... a) { (object->*method)(a...); }, args);
}

template <class Method, class... Args>
typename BoundMethod<Method>::Stored StoreArgs(Args&&... args) {
  static_assert(BoundMethod<Method>::kArity == sizeof...(Args),
                "argument count must match the method");
  return typename BoundMethod<Method>::Stored(std::forward<Args>(args)...);
}

}  // namespace internal

// Binds a method of a reference-counted object. The closure holds a strong
// reference until it is destroyed (after running, or unrun when its runner
// drops it).
template <class T, class Method, class... Args>
Closure BindSmart(SmartPointer<T> object, Method method, Args&&... args) {
  auto stored = internal::StoreArgs<Method>(std::forward<Args>(args)...);
  return [object = std::move(object), method, stored = std::move(stored)]() mutable {
    internal::CallBound(object.get(), method, stored);
  };
}
template <class T, class Method, class... Args>
Closure BindSmart(T* object, Method method, Args&&... args) {
  return BindSmart(SmartPointer<T>(object), method, std::forward<Args>(args)...);
}

// A shared "still alive" bit: closures bound weakly hold a reference to it,
// the receiver's WeakFlagOwner clears it. Reading and clearing are atomic, so
// a closure may be checked on any thread; the receiver itself must die (or
// invalidate) on the thread that runs its weak closures, as with any object
// a closure calls into.
class WeakFlag : public SmartObjectBase {
 public:
  bool IsValid() const { return m_valid.load(std::memory_order_acquire); }
  void Invalidate() { m_valid.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> m_valid{true};
};

// Owns the flag of one receiver: hands out references to it, and clears it on
// Invalidate (after which a fresh flag is handed out) and on destruction.
// Any thread may call GetFlag; a short spin lock guards the swap.
class WeakFlagOwner {
 public:
  WeakFlagOwner() = default;
  WeakFlagOwner(const WeakFlagOwner&) = delete;
  WeakFlagOwner& operator=(const WeakFlagOwner&) = delete;
  ~WeakFlagOwner() { Invalidate(); }

  SmartPointer<WeakFlag> GetFlag() const {
    Guard guard(m_busy);
    if (!m_flag) m_flag = new WeakFlag;
    return m_flag;
  }
  // Every closure bound so far runs nothing.
  void Invalidate() {
    SmartPointer<WeakFlag> old;
    {
      Guard guard(m_busy);
      old.swap(m_flag);
    }
    if (old) old->Invalidate();
  }
  bool HasBindings() const {
    Guard guard(m_busy);
    return m_flag && m_flag->GetRefCountForTesting() > 1;
  }

 private:
  struct Guard {
    explicit Guard(std::atomic<bool>& busy) : busy(busy) {
      while (busy.exchange(true, std::memory_order_acquire)) {
      }
    }
    ~Guard() { busy.store(false, std::memory_order_release); }
    std::atomic<bool>& busy;
  };

  mutable std::atomic<bool> m_busy{false};
  mutable SmartPointer<WeakFlag> m_flag;
};

// Base of receivers that opt in to BindWeak. Its destructor runs after the
// derived class's: a class whose destruction may run its own weak closures
// (it pumps a loop, or dies off the thread running them) calls
// InvalidateWeakBindings first.
class WeakReceiver {
 public:
  const WeakFlagOwner& GetWeakFlagOwner() const { return m_weakFlags; }

 protected:
  WeakReceiver() = default;
  ~WeakReceiver() = default;
  void InvalidateWeakBindings() { m_weakFlags.Invalidate(); }

 private:
  WeakFlagOwner m_weakFlags;
};

// Binds a method without keeping the receiver alive: the closure runs nothing
// once the flag owner was invalidated or destroyed.
template <class T, class Method, class... Args>
Closure BindWeak(const WeakFlagOwner& owner, T* object, Method method, Args&&... args) {
  auto stored = internal::StoreArgs<Method>(std::forward<Args>(args)...);
  return [flag = owner.GetFlag(), object, method, stored = std::move(stored)]() mutable {
    if (flag->IsValid()) internal::CallBound(object, method, stored);
  };
}
template <class T, class Method, class... Args>
Closure BindWeak(T* object, Method method, Args&&... args) {
  static_assert(std::is_base_of_v<WeakReceiver, T>,
                "BindWeak(object, ...) needs a WeakReceiver; else pass a WeakFlagOwner");
  return BindWeak(object->GetWeakFlagOwner(), object, method, std::forward<Args>(args)...);
}

// Cancels closures it wrapped: Cancel (or destroying this object) turns every
// closure wrapped so far into nothing; closures wrapped afterwards are live.
// This replaces a generation counter compared when a task runs. Owned by the
// object that posts; Cancel and Wrap on its thread, the wrapped closures run
// on whichever runner they were posted to (the flag is atomic).
class CancelableClosure {
 public:
  CancelableClosure() = default;
  CancelableClosure(const CancelableClosure&) = delete;
  CancelableClosure& operator=(const CancelableClosure&) = delete;

  Closure Wrap(Closure closure) {
    return [flag = m_flags.GetFlag(), closure = std::move(closure)]() mutable {
      if (flag->IsValid()) closure();
    };
  }
  void Cancel() { m_flags.Invalidate(); }
  // True while a wrapped closure has not been cancelled and still exists
  // (queued, or running).
  bool IsPending() const { return m_flags.HasBindings(); }

 private:
  WeakFlagOwner m_flags;
};

}  // namespace quorvex
