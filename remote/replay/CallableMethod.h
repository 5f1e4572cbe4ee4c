#pragma once

#include <cstdint>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "remote/replay/RxRenderCommandArena.h"

namespace quorvex {

// A call deferred until a target object is at hand: an operation of W plus
// copies of its arguments, made once and run any number of times. The count
// is plain (not atomic): it changes only while the owner builds the call and
// when the owner is destroyed.
//
// Threads: built on one thread; Call may then run on any thread, also on
// several at once, since it changes nothing. Ownership: held through
// CallableMethod handles; the last handle deletes it. Made beside its
// command in the parse's arena when there is one.
template <class W>
class CallableMethodBase {
 public:
  CallableMethodBase() = default;
  CallableMethodBase(const CallableMethodBase&) = delete;
  CallableMethodBase& operator=(const CallableMethodBase&) = delete;

  static void* operator new(size_t size) { return RxRenderCommandArena::Allocate(size); }
  static void operator delete(void* block) noexcept { RxRenderCommandArena::Free(block); }

  // Does nothing when target is null.
  virtual void Call(W* target) const = 0;
  virtual ~CallableMethodBase() = default;

  void AddRef() { ++m_refCount; }
  void Release() {
    if (--m_refCount == 0) delete this;
  }

 private:
  int32_t m_refCount = 0;
};

// F is a pointer to a member operation of W, or a plain function taking a
// W* first; Args are the stored argument types.
template <class W, class F, class... Args>
class CallableMethodTemplate final : public CallableMethodBase<W> {
 public:
  template <class... A>
  explicit CallableMethodTemplate(F function, A&&... args)
      : m_function(function), m_args(std::forward<A>(args)...) {}

  void Call(W* target) const override {
    if (!target) return;
    std::apply([&](const Args&... args) { std::invoke(m_function, target, args...); }, m_args);
  }

  const std::tuple<Args...>& GetArgs() const { return m_args; }

 private:
  F m_function;
  std::tuple<Args...> m_args;
};

// Handle to one call object.
template <class W>
class CallableMethod {
 public:
  CallableMethod() = default;
  explicit CallableMethod(CallableMethodBase<W>* method) { Assign(method); }
  CallableMethod(const CallableMethod& other) { Assign(other.m_method); }
  CallableMethod(CallableMethod&& other) noexcept : m_method(other.m_method) { other.m_method = nullptr; }
  CallableMethod& operator=(const CallableMethod& other) {
    Assign(other.m_method);
    return *this;
  }
  CallableMethod& operator=(CallableMethod&& other) noexcept {
    if (this != &other) {
      CallableMethodBase<W>* old = m_method;
      m_method = other.m_method;
      other.m_method = nullptr;
      if (old) old->Release();
    }
    return *this;
  }
  ~CallableMethod() { Assign(nullptr); }

  explicit operator bool() const { return m_method != nullptr; }
  CallableMethodBase<W>* get() const { return m_method; }
  void Call(W* target) const {
    if (m_method) m_method->Call(target);
  }

 private:
  void Assign(CallableMethodBase<W>* method) {
    if (method) method->AddRef();
    CallableMethodBase<W>* old = m_method;
    m_method = method;
    if (old) old->Release();
  }

  CallableMethodBase<W>* m_method = nullptr;
};

// A call of the member operation with copies of args, stored as the
// operation's parameter types without references.
template <class W, class... P, class... A>
CallableMethod<W> NewCallableMethod(void (W::*method)(P...), A&&... args) {
  static_assert(sizeof...(P) == sizeof...(A));
  using Method = CallableMethodTemplate<W, void (W::*)(P...), std::remove_cvref_t<P>...>;
  return CallableMethod<W>(new Method(method, std::forward<A>(args)...));
}

// The same for a plain function whose first parameter is the target.
template <class W, class... P, class... A>
CallableMethod<W> NewCallableMethod(void (*function)(W*, P...), A&&... args) {
  static_assert(sizeof...(P) == sizeof...(A));
  using Method = CallableMethodTemplate<W, void (*)(W*, P...), std::remove_cvref_t<P>...>;
  return CallableMethod<W>(new Method(function, std::forward<A>(args)...));
}

}  // namespace quorvex
