/*
 * Turns a call to a method or free function, or the deletion of an object, into a task that a
 * runner can run later or cancel. The New functions work out the parameter types from the
 * callable, copy the arguments into a matching holder and build the task around it. Run unpacks
 * the holder through Apply. The tasks keep their target in an atomic pointer that Cancel clears,
 * so a later Run finds null and calls nothing; they differ in whether they hold a reference on the
 * target.
 */
#pragma once

#include <atomic>
#include <type_traits>

#include "base/SmartObjectBase.h"
#include "base/TaskRunner.h"

namespace quorvex {

// Argument holders: one member per parameter of the bound method, stored by
// value.
struct Tuple0 {};

template <class A>
struct Tuple1 {
  // Copies its argument, as the larger holders do, so a move-only type such as std::unique_ptr
  // cannot be a bound parameter.
  explicit Tuple1(const A& a) : a(a) {}
  A a;
};

template <class A, class B>
struct Tuple2 {
  Tuple2(const A& a, const B& b) : a(a), b(b) {}
  A a;
  B b;
};

template <class A, class B, class C>
struct Tuple3 {
  Tuple3(const A& a, const B& b, const C& c) : a(a), b(b), c(c) {}
  A a;
  B b;
  C c;
};

template <class A, class B, class C, class D>
struct Tuple4 {
  Tuple4(const A& a, const B& b, const C& c, const D& d) : a(a), b(b), c(c), d(d) {}
  A a;
  B b;
  C c;
  D d;
};

template <class A, class B, class C, class D, class E>
struct Tuple5 {
  Tuple5(const A& a, const B& b, const C& c, const D& d, const E& e)
      : a(a), b(b), c(c), d(d), e(e) {}
  A a;
  B b;
  C c;
  D d;
  E e;
};

template <class A, class B, class C, class D, class E, class F>
struct Tuple6 {
  Tuple6(const A& a, const B& b, const C& c, const D& d, const E& e, const F& f)
      : a(a), b(b), c(c), d(d), e(e), f(f) {}
  A a;
  B b;
  C c;
  D d;
  E e;
  F f;
};

template <class A, class B, class C, class D, class E, class F, class G>
struct Tuple7 {
  Tuple7(const A& a, const B& b, const C& c, const D& d, const E& e, const F& f, const G& g)
      : a(a), b(b), c(c), d(d), e(e), f(f), g(g) {}
  A a;
  B b;
  C c;
  D d;
  E e;
  F f;
  G g;
};

// The largest holder, which sets the limit of eight arguments. Raising it takes a new holder, a
// TupleFor case, an Apply overload and a change to the asserts in the New functions.
template <class A, class B, class C, class D, class E, class F, class G, class H>
struct Tuple8 {
  Tuple8(const A& a, const B& b, const C& c, const D& d, const E& e, const F& f, const G& g,
         const H& h)
      : a(a), b(b), c(c), d(d), e(e), f(f), g(g), h(h) {}
  A a;
  B b;
  C c;
  D d;
  E e;
  F f;
  G g;
  H h;
};

namespace internal {

// Picks the holder by the number of types. The general form has no definition, so a longer list
// does not compile.
template <class... Ts>
struct TupleFor;
template <>
struct TupleFor<> {
  using type = Tuple0;
};
template <class A>
struct TupleFor<A> {
  using type = Tuple1<A>;
};
template <class A, class B>
struct TupleFor<A, B> {
  using type = Tuple2<A, B>;
};
template <class A, class B, class C>
struct TupleFor<A, B, C> {
  using type = Tuple3<A, B, C>;
};
template <class A, class B, class C, class D>
struct TupleFor<A, B, C, D> {
  using type = Tuple4<A, B, C, D>;
};
template <class A, class B, class C, class D, class E>
struct TupleFor<A, B, C, D, E> {
  using type = Tuple5<A, B, C, D, E>;
};
template <class A, class B, class C, class D, class E, class F>
struct TupleFor<A, B, C, D, E, F> {
  using type = Tuple6<A, B, C, D, E, F>;
};
template <class A, class B, class C, class D, class E, class F, class G>
struct TupleFor<A, B, C, D, E, F, G> {
  using type = Tuple7<A, B, C, D, E, F, G>;
};
template <class A, class B, class C, class D, class E, class F, class G, class H>
struct TupleFor<A, B, C, D, E, F, G, H> {
  using type = Tuple8<A, B, C, D, E, F, G, H>;
};

// The holder of a callable's parameters, each stored as its plain value type:
// an argument given as a temporary or a pointer into a caller's buffer is
// converted at posting time, never referenced later.
template <class... Params>
using StoredTuple = typename TupleFor<std::decay_t<Params>...>::type;

// Left undefined, so that a callable which is not a member function pointer is refused at compile
// time.
template <class Method>
struct MethodTraits;
// Splits a method type into its parts: for void (C::*)(const std::string&, int) the holder is
// Tuple2<std::string, int> and kArity is 2. The return type plays no part.
template <class R, class C, class... Ps>
struct MethodTraits<R (C::*)(Ps...)> {
  using Tuple = StoredTuple<Ps...>;
  static constexpr size_t kArity = sizeof...(Ps);
};
// A const or noexcept method has a type of its own that the plain pattern does not match, so these
// forms inherit the plain one's results.
template <class R, class C, class... Ps>
struct MethodTraits<R (C::*)(Ps...) const> : MethodTraits<R (C::*)(Ps...)> {};
template <class R, class C, class... Ps>
struct MethodTraits<R (C::*)(Ps...) noexcept> : MethodTraits<R (C::*)(Ps...)> {};
template <class R, class C, class... Ps>
struct MethodTraits<R (C::*)(Ps...) const noexcept> : MethodTraits<R (C::*)(Ps...)> {};

// The same for free functions. Only function pointers match; a lambda object has to be converted
// to one first.
template <class Function>
struct FunctionTraits;
template <class R, class... Ps>
struct FunctionTraits<R (*)(Ps...)> {
  using Tuple = StoredTuple<Ps...>;
  static constexpr size_t kArity = sizeof...(Ps);
};
template <class R, class... Ps>
struct FunctionTraits<R (*)(Ps...) noexcept> : FunctionTraits<R (*)(Ps...)> {};

// Calls f with the stored members as lvalues: a by-value parameter receives a
// fresh copy, a const-reference parameter binds to the stored member.
template <class F>
void Apply(F&& f, Tuple0&) {
  f();
}
template <class F, class A>
void Apply(F&& f, Tuple1<A>& t) {
  f(t.a);
}
template <class F, class A, class B>
void Apply(F&& f, Tuple2<A, B>& t) {
  f(t.a, t.b);
}
template <class F, class A, class B, class C>
void Apply(F&& f, Tuple3<A, B, C>& t) {
  f(t.a, t.b, t.c);
}
template <class F, class A, class B, class C, class D>
void Apply(F&& f, Tuple4<A, B, C, D>& t) {
  f(t.a, t.b, t.c, t.d);
}
template <class F, class A, class B, class C, class D, class E>
void Apply(F&& f, Tuple5<A, B, C, D, E>& t) {
  f(t.a, t.b, t.c, t.d, t.e);
}
// F already names the callable here, so the sixth stored type is called G, though its member is
// still f.
template <class F, class A, class B, class C, class D, class E, class G>
void Apply(F&& f, Tuple6<A, B, C, D, E, G>& t) {
  f(t.a, t.b, t.c, t.d, t.e, t.f);
}
template <class F, class A, class B, class C, class D, class E, class G, class H>
void Apply(F&& f, Tuple7<A, B, C, D, E, G, H>& t) {
  f(t.a, t.b, t.c, t.d, t.e, t.f, t.g);
}
template <class F, class A, class B, class C, class D, class E, class G, class H, class I>
void Apply(F&& f, Tuple8<A, B, C, D, E, G, H, I>& t) {
  f(t.a, t.b, t.c, t.d, t.e, t.f, t.g, t.h);
}

template <class T, class Method, class Params>
void DispatchToMethod(T* object, Method method, Params& params) {
  // The holder's type selects the Apply overload, and the method's result is dropped. A parameter
  // that is a non-const reference binds to the task's stored copy, so what the method writes there
  // does not reach the caller's variable.
  Apply([&](auto&... args) { (object->*method)(args...); }, params);
}

}  // namespace internal

// Calls a member function on a reference-counted object, holding one
// reference on it until the task has run or was cancelled.
template <class T, class Method, class Params>
class RunnableMethod : public TaskRunner::Task {
 public:
  RunnableMethod(T* object, Method method, const Params& params)
      : m_object(object), m_method(method), m_params(params) {
    // The reference is taken when the task is built, not when it runs, so the caller may drop its
    // own as soon as it has the task. A null object is accepted and makes a task that does
    // nothing.
    if (object) static_cast<const SmartObjectBase*>(object)->AddRef();
  }
  // Covers a task dropped without being run or cancelled; after either of those the pointer is
  // already null and nothing is released twice.
  ~RunnableMethod() override { ReleaseObject(); }

  void Run() override {
    // Whoever takes the pointer first (Run or Cancel) owns its reference.
    T* object = m_object.exchange(nullptr, std::memory_order_acq_rel);
    // Null when the task was cancelled, has already run or was built without an object.
    if (!object) return;
    // The reference now belongs to this call, so a Cancel made from inside the method finds null
    // and cannot release the object under it.
    internal::DispatchToMethod(object, m_method, m_params);
    // This may be the last reference and destroy the object, so nothing may touch it afterwards.
    static_cast<const SmartObjectBase*>(object)->Release();
  }
  void Cancel() override { ReleaseObject(); }

 private:
  void ReleaseObject() {
    // The exchange hands the pointer to one caller only: with Cancel followed by the destructor,
    // the first releases and the second sees null.
    if (T* object = m_object.exchange(nullptr, std::memory_order_acq_rel)) {
      static_cast<const SmartObjectBase*>(object)->Release();
    }
  }

  std::atomic<T*> m_object;
  Method m_method;
  // Stays until the task itself is destroyed: Cancel releases the object but not the stored
  // arguments.
  Params m_params;
};

// Calls a member function on an object it does not keep alive (delegates,
// interfaces); whoever destroys the object cancels the task first.
template <class T, class Method, class Params>
class CallbackMethod : public TaskRunner::Task {
 public:
  CallbackMethod(T* object, Method method, const Params& params)
      : m_object(object), m_method(method), m_params(params) {}

  void Run() override {
    // The pointer is read but not taken, as there is no reference to give back; the task can be
    // run again until it is cancelled.
    if (T* object = m_object.load(std::memory_order_acquire)) {
      internal::DispatchToMethod(object, m_method, m_params);
    }
  }
  // Stops a Run that has not yet loaded the pointer; it does not wait for a call already under
  // way.
  void Cancel() override { m_object.store(nullptr, std::memory_order_release); }

 private:
  std::atomic<T*> m_object;
  Method m_method;
  Params m_params;
};

// Calls a free function.
template <class Function, class Params>
class RunnableFunction : public TaskRunner::Task {
 public:
  RunnableFunction(Function function, const Params& params)
      : m_function(function), m_params(params) {}

  void Run() override {
    // The function is loaded once into a local, so a Cancel during the call cannot turn it null
    // between the test and its use.
    if (Function function = m_function.load(std::memory_order_acquire)) {
      internal::Apply([&](auto&... args) { function(args...); }, m_params);
    }
  }
  void Cancel() override { m_function.store(nullptr, std::memory_order_release); }

 private:
  std::atomic<Function> m_function;
  Params m_params;
};

// Deletes an object on the runner it is posted to.
template <class T>
class DeleteObjectTask : public TaskRunner::Task {
 public:
  explicit DeleteObjectTask(T* object) : m_object(object) {}

  void Run() override {
    // Taking the pointer out means a second Run deletes null, which does nothing.
    T* object = m_object.exchange(nullptr, std::memory_order_acq_rel);
    delete object;
  }
  // Gives up the deletion: the object is left as it is, and the task no longer refers to it.
  void Cancel() override { m_object.store(nullptr, std::memory_order_release); }

 private:
  std::atomic<T*> m_object;
};

// Each takes the object (or function), the callable and exactly as many
// arguments as it has parameters; the arguments are converted to the
// parameter types and copied into the task.
template <class T, class Method, class... Args>
TaskRunner::Task* NewRunnableMethod(T* object, Method method, const Args&... args) {
  using Traits = internal::MethodTraits<Method>;
  static_assert(Traits::kArity == sizeof...(Args), "argument count must match the method");
  static_assert(Traits::kArity <= 8, "at most 8 arguments");
  using Params = typename Traits::Tuple;
  // The conversion happens here, in the caller's thread: a char pointer given for a std::string
  // parameter is copied into a string before the task exists.
  return new RunnableMethod<T, Method, Params>(object, method, Params(args...));
}

template <class T, class Method, class... Args>
TaskRunner::Task* NewCallbackMethod(T* object, Method method, const Args&... args) {
  using Traits = internal::MethodTraits<Method>;
  static_assert(Traits::kArity == sizeof...(Args), "argument count must match the method");
  static_assert(Traits::kArity <= 8, "at most 8 arguments");
  using Params = typename Traits::Tuple;
  // Unlike NewRunnableMethod this adds no reference, so T need not be reference-counted.
  return new CallbackMethod<T, Method, Params>(object, method, Params(args...));
}

template <class Function, class... Args>
TaskRunner::Task* NewRunnableFunction(Function function, const Args&... args) {
  using Traits = internal::FunctionTraits<Function>;
  static_assert(Traits::kArity == sizeof...(Args), "argument count must match the function");
  static_assert(Traits::kArity <= 8, "at most 8 arguments");
  using Params = typename Traits::Tuple;
  return new RunnableFunction<Function, Params>(function, Params(args...));
}

}  // namespace quorvex
