#pragma once

#include <atomic>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/memory/SmartPointer.h"
#include "base/thread/Lock.h"
#include "platform/foundation/Closure.h"

namespace quorvex {

// The one unit of posted work: a move-only `void()` callable accepted by
// every runner (TaskRunner::PostClosure, which SocketThread implements too,
// and the main run loop). Bind receivers with BindSmart (keeps it alive) or
// BindWeak (runs nothing once it is gone); cancel with CancelableClosure.
using Closure = platform::Closure;

// A typed, move-only completion: `Callback<void(SocketStream*, long)>`. The
// same storage as Closure (which is `Callback<void()>`); the bind helpers
// below make either, binding leading arguments and leaving the rest to the
// call.
template <class Signature>
using Callback = platform::Callback<Signature>;

namespace internal {

template <class... Ts>
struct TypeList {};

// The first N types of a list, and the rest.
template <size_t N, class List>
struct SplitAt;
template <size_t N, class... Ts>
struct SplitAt<N, TypeList<Ts...>> {
  using All = std::tuple<Ts...>;
  template <class Seq>
  struct Head;
  template <size_t... I>
  struct Head<std::index_sequence<I...>> {
    using Type = TypeList<std::tuple_element_t<I, All>...>;
  };
  template <class Seq>
  struct Tail;
  template <size_t... I>
  struct Tail<std::index_sequence<I...>> {
    using Type = TypeList<std::tuple_element_t<N + I, All>...>;
  };
  using Taken = typename Head<std::make_index_sequence<N>>::Type;
  using Rest = typename Tail<std::make_index_sequence<sizeof...(Ts) - N>>::Type;
};

template <class List>
struct StoredArgsOf;
template <class... Ts>
struct StoredArgsOf<TypeList<Ts...>> {
  using Type = std::tuple<std::decay_t<Ts>...>;
};

template <class List>
struct CallbackOf;
template <class... Ts>
struct CallbackOf<TypeList<Ts...>> {
  using Type = platform::Callback<void(Ts...)>;
};

template <class Method>
struct BoundMethod;
template <class R, class C, class... Ps>
struct BoundMethod<R (C::*)(Ps...)> {
  using Class = C;
  using Params = TypeList<Ps...>;
  static constexpr size_t kArity = sizeof...(Ps);
};
template <class R, class C, class... Ps>
struct BoundMethod<R (C::*)(Ps...) const> : BoundMethod<R (C::*)(Ps...)> {};
template <class R, class C, class... Ps>
struct BoundMethod<R (C::*)(Ps...) noexcept> : BoundMethod<R (C::*)(Ps...)> {};
template <class R, class C, class... Ps>
struct BoundMethod<R (C::*)(Ps...) const noexcept> : BoundMethod<R (C::*)(Ps...)> {};

// What binding N leading arguments of Method leaves: the stored arguments
// and the Callback taking the rest (Closure when all are bound).
template <class Method, size_t N>
struct Binding {
  static_assert(N <= BoundMethod<Method>::kArity, "more arguments than the method takes");
  using Params = typename BoundMethod<Method>::Params;
  using Stored = typename StoredArgsOf<typename SplitAt<N, Params>::Taken>::Type;
  using Result = typename CallbackOf<typename SplitAt<N, Params>::Rest>::Type;
};

// Bound arguments are converted to the method's parameter types and stored
// by value when bound, then passed as lvalues: nothing the caller handed in
// is referenced later. The call's own arguments are forwarded after them.
template <class T, class Method, class Stored, class... Rest>
void CallBound(T* object, Method method, Stored& stored, Rest&&... rest) {
  std::apply([&](auto&... a) { (object->*method)(a..., std::forward<Rest>(rest)...); }, stored);
}

template <class Method, class... Args>
typename Binding<Method, sizeof...(Args)>::Stored StoreArgs(Args&&... args) {
  return typename Binding<Method, sizeof...(Args)>::Stored(std::forward<Args>(args)...);
}

// Makes the Callback of a binding: Fn is called with the stored arguments'
// tuple and the call's own arguments.
template <class Result>
struct MakeBound;
template <class... Rest>
struct MakeBound<platform::Callback<void(Rest...)>> {
  template <class Fn>
  static platform::Callback<void(Rest...)> Make(Fn fn) {
    return [fn = std::move(fn)](Rest... rest) mutable { fn(std::forward<Rest>(rest)...); };
  }
};

// Holds a short spin lock for a scope: for a few moves or loads.
struct SpinGuard {
  explicit SpinGuard(std::atomic<bool>& busy) : busy(busy) {
    while (busy.exchange(true, std::memory_order_acquire)) {
    }
  }
  ~SpinGuard() { busy.store(false, std::memory_order_release); }
  std::atomic<bool>& busy;
};

}  // namespace internal

// Binds a method of a reference-counted object, with any number of its
// leading arguments; the result takes the rest (a Closure when all are
// bound). The callback holds a strong reference until it is destroyed
// (after running, or unrun when its runner drops it).
template <class T, class Method, class... Args>
typename internal::Binding<Method, sizeof...(Args)>::Result BindSmart(SmartPointer<T> object,
                                                                      Method method,
                                                                      Args&&... args) {
  using Result = typename internal::Binding<Method, sizeof...(Args)>::Result;
  auto stored = internal::StoreArgs<Method>(std::forward<Args>(args)...);
  return internal::MakeBound<Result>::Make(
      [object = std::move(object), method, stored = std::move(stored)](auto&&... rest) mutable {
        internal::CallBound(object.get(), method, stored, std::forward<decltype(rest)>(rest)...);
      });
}
template <class T, class Method, class... Args>
typename internal::Binding<Method, sizeof...(Args)>::Result BindSmart(T* object, Method method,
                                                                      Args&&... args) {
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
    internal::SpinGuard guard(m_busy);
    if (!m_flag) m_flag = new WeakFlag;
    return m_flag;
  }
  // Every closure bound so far runs nothing.
  void Invalidate() {
    SmartPointer<WeakFlag> old;
    {
      internal::SpinGuard guard(m_busy);
      old.swap(m_flag);
    }
    if (old) old->Invalidate();
  }
  bool HasBindings() const {
    internal::SpinGuard guard(m_busy);
    return m_flag && m_flag->HasOtherReferences();
  }

 private:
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

// Binds a method without keeping the receiver alive: the callback runs
// nothing once the flag owner was invalidated or destroyed. Leading
// arguments bind as with BindSmart.
template <class T, class Method, class... Args>
typename internal::Binding<Method, sizeof...(Args)>::Result BindWeak(const WeakFlagOwner& owner,
                                                                     T* object, Method method,
                                                                     Args&&... args) {
  using Result = typename internal::Binding<Method, sizeof...(Args)>::Result;
  auto stored = internal::StoreArgs<Method>(std::forward<Args>(args)...);
  return internal::MakeBound<Result>::Make(
      [flag = owner.GetFlag(), object, method, stored = std::move(stored)](auto&&... rest) mutable {
        if (flag->IsValid())
          internal::CallBound(object, method, stored, std::forward<decltype(rest)>(rest)...);
      });
}
template <class T, class Method, class... Args>
typename internal::Binding<Method, sizeof...(Args)>::Result BindWeak(T* object, Method method,
                                                                     Args&&... args) {
  static_assert(std::is_base_of_v<WeakReceiver, T>,
                "BindWeak(object, ...) needs a WeakReceiver; else pass a WeakFlagOwner");
  return BindWeak(object->GetWeakFlagOwner(), object, method, std::forward<Args>(args)...);
}

// Cancels closures it wrapped (platform/foundation/Closure.h): the run
// loop's timers and the engine's runners share it.
using CancelableClosure = platform::CancelableClosure;

// Holds at most one posted closure and can take it back: Cancel destroys
// what the pending closure captured at once, rather than when its runner
// gets to it. For a delayed closure that keeps its receiver alive (a time-out
// holding a SmartPointer), so that cancelling lets go immediately. Wrapping a
// new closure cancels the previous one; a wrapped closure its runner drops
// unrun releases its captures too. Owned by the object that posts, which
// calls Wrap, Cancel and IsPending on one thread at a time (its own thread or
// under its lock); the wrapped closure may run or be dropped on any thread.
// Captures are destroyed outside any lock of this class.
//
// Given the owner's lock, the posted closure takes it before it checks
// whether it is still pending, and runs under it: an owner that wraps and
// cancels with that lock held never sees a run that started before a cancel.
class PendingClosure {
 public:
  PendingClosure() = default;
  explicit PendingClosure(const Lock& ownerLock) : m_ownerLock(ownerLock.GetCore()) {}
  PendingClosure(const PendingClosure&) = delete;
  PendingClosure& operator=(const PendingClosure&) = delete;
  ~PendingClosure() { Cancel(); }

  Closure Wrap(Closure closure) {
    Cancel();
    m_cell = new Cell;
    m_cell->closure = std::move(closure);
    return [hold = Hold(m_cell), lock = m_ownerLock] {
      // Taken out first: while it runs, nothing is pending. Its captures go
      // after the owner's lock is left.
      Closure run;
      if (lock) lock->Enter();
      run = hold.cell->Take();
      if (run) run();
      if (lock) lock->Leave();
    };
  }
  void Cancel() {
    if (!m_cell) return;
    SmartPointer<Cell> cell;
    cell.swap(m_cell);
    // Destroyed here, after this object let go of the cell: a capture's
    // destructor may wrap again.
    Closure dropped = cell->Take();
  }
  // True from Wrap until the closure starts running, is cancelled or is
  // dropped unrun.
  bool IsPending() const { return m_cell && m_cell->Has(); }

 private:
  class Cell : public SmartObjectBase {
   public:
    Closure Take() {
      internal::SpinGuard guard(m_busy);
      return std::move(closure);
    }
    bool Has() {
      internal::SpinGuard guard(m_busy);
      return static_cast<bool>(closure);
    }
    Closure closure;

   private:
    std::atomic<bool> m_busy{false};
  };
  // Destroys the cell's closure when the posted closure goes unrun.
  struct Hold {
    explicit Hold(SmartPointer<Cell> cell) : cell(std::move(cell)) {}
    Hold(Hold&&) noexcept = default;
    ~Hold() {
      if (cell) Closure dropped = cell->Take();
    }
    SmartPointer<Cell> cell;
  };

  SmartPointer<Cell> m_cell;
  SmartPointer<LockCore> m_ownerLock;
};

}  // namespace quorvex
