#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace platform {

class Object;

namespace detail {
// Deleter of every kit object: WillDestroy on the complete object, then
// delete, both on the main thread (a last release elsewhere posts them).
struct ObjectDeleter {
  void operator()(Object* object) const;
};
void RegisterWithCensus(Object* object, const std::type_info& type);
}  // namespace detail

// A weak reference that compares by the identity of its object, not by its
// address: two references are equal when they were taken from the same
// object, so an object that died never equals one born later at its address.
// Any thread; reading (Lock) is as thread-safe as std::weak_ptr.
template <class T>
class Weak {
 public:
  Weak() = default;
  Weak(std::nullptr_t) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Weak(const std::shared_ptr<U>& strong) : m_ref(strong) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Weak(const Weak<U>& other) : m_ref(other.Raw()) {}

  std::shared_ptr<T> Lock() const { return m_ref.lock(); }
  bool Expired() const { return m_ref.expired(); }
  // True when this reference was never bound (as opposed to bound and dead).
  bool IsNull() const {
    return !m_ref.owner_before(std::weak_ptr<T>{}) && !std::weak_ptr<T>{}.owner_before(m_ref);
  }
  void Reset() { m_ref.reset(); }

  template <class U>
  bool operator==(const Weak<U>& other) const {
    return !m_ref.owner_before(other.Raw()) && !other.Raw().owner_before(m_ref);
  }
  template <class U>
  bool Is(const std::shared_ptr<U>& strong) const {
    return !m_ref.owner_before(strong) && !strong.owner_before(m_ref);
  }
  // Identity order, for maps keyed by object.
  template <class U>
  bool operator<(const Weak<U>& other) const {
    return m_ref.owner_before(other.Raw());
  }
  const std::weak_ptr<T>& Raw() const { return m_ref; }

 private:
  std::weak_ptr<T> m_ref;
};

// The base of kit objects. Made only through Make<T>, which runs DidInit once
// the object is owned; from then on Self and WeakSelf work. The last release
// runs WillDestroy on the complete object and deletes it on the main thread.
// Thread: an object states its own; ownership and death work from any thread.
class Object : public std::enable_shared_from_this<Object> {
 public:
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object() = default;

  // The census kind: the class name Make<T> was called with.
  const std::string& Kind() const;

  template <class T = Object>
  std::shared_ptr<T> Self() {
    return std::static_pointer_cast<T>(shared_from_this());
  }
  template <class T = Object>
  Weak<T> WeakSelf() {
    return Weak<T>(std::static_pointer_cast<T>(shared_from_this()));
  }

 protected:
  Object() = default;
  // Called once, right after Make<T> took ownership.
  virtual void DidInit() {}
  // Called once on the main thread before deletion; the object is complete
  // but no longer owned (Self and weak references are already empty).
  virtual void WillDestroy() {}

 private:
  friend struct detail::ObjectDeleter;
  friend void detail::RegisterWithCensus(Object*, const std::type_info&);
  template <class T, class... Args>
  friend std::shared_ptr<T> Make(Args&&... args);
  const std::string* m_kind = nullptr;
};

// Gives Make access to non-public constructors: `friend struct platform::ObjectAccess;`.
struct ObjectAccess {
  template <class T, class... Args>
  static T* New(Args&&... args) {
    return new T(std::forward<Args>(args)...);
  }
};

template <class T, class... Args>
std::shared_ptr<T> Make(Args&&... args) {
  static_assert(std::is_base_of_v<Object, T>, "Make<T> makes kit objects");
  T* raw = ObjectAccess::New<T>(std::forward<Args>(args)...);
  std::shared_ptr<T> strong(raw, detail::ObjectDeleter{});
  detail::RegisterWithCensus(raw, typeid(*raw));
  static_cast<Object*>(raw)->DidInit();
  return strong;
}

// A weak reference to an interface the object implements (null when it
// does not), keeping the object's identity.
template <class I, class T>
Weak<I> WeakFrom(const std::shared_ptr<T>& strong) {
  if constexpr (std::is_convertible_v<T*, I*>) {
    return Weak<I>(std::shared_ptr<I>(strong));
  } else {
    return Weak<I>(std::dynamic_pointer_cast<I>(strong));
  }
}

// A closure that calls fn(self, args...) while self lives and does nothing
// once it is gone.
template <class T, class F>
auto BindWeak(const std::shared_ptr<T>& self, F fn) {
  return [weak = std::weak_ptr<T>(self), fn = std::move(fn)](auto&&... args) {
    if (auto strong = weak.lock()) fn(strong, std::forward<decltype(args)>(args)...);
  };
}
template <class T, class F>
auto BindWeak(T* self, F fn) {
  return BindWeak(std::static_pointer_cast<T>(self->shared_from_this()), std::move(fn));
}

// Live kit objects by kind. Any thread.
class ObjectCensus {
 public:
  static std::map<std::string, int64_t> Snapshot();
  static int64_t LiveCount();
  // Kinds whose count grew from `before` to now, as "Kind +n" lines.
  static std::string Growth(const std::map<std::string, int64_t>& before);
};

// Answer<void>: bool-like, answered or not.
class AnswerFlag {
 public:
  constexpr AnswerFlag() = default;
  static constexpr AnswerFlag Answered() {
    AnswerFlag a;
    a.m_answered = true;
    return a;
  }
  constexpr explicit operator bool() const { return m_answered; }
  constexpr bool has_value() const { return m_answered; }

 private:
  bool m_answered = false;
};

template <class T>
struct AnswerOf {
  using type = std::optional<T>;
};
template <>
struct AnswerOf<void> {
  using type = AnswerFlag;
};

// The answer of an optional delegate method: empty means "not answered", so
// the caller does what it does when nobody answers.
template <class T>
using Answer = typename AnswerOf<T>::type;

}  // namespace platform
