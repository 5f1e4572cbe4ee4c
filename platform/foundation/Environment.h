#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <typeindex>
#include <utility>
#include <vector>

#include "platform/foundation/Object.h"

namespace platform {

// Owns the process-wide instances (the notification hub, preferences, the
// application and every Singleton<T>) and the factories that pick their
// classes. Reset destroys the instances newest first and forgets the
// factories, so each test starts from fresh ones.
// Any thread; Reset on the main thread while nothing else uses the instances.
class Environment {
 public:
  using Factory = std::function<std::shared_ptr<void>()>;

  static Environment& Current();

  std::shared_ptr<void> GetOrCreate(std::type_index type, const Factory& fallback);
  std::shared_ptr<void> Find(std::type_index type) const;
  void SetFactory(std::type_index type, Factory factory);
  // Destroys every instance, newest first, then forgets factories.
  void Reset();
  size_t InstanceCount() const;

 private:
  Environment() = default;
  mutable std::recursive_mutex m_mutex;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> m_instances;
  std::vector<std::pair<std::type_index, Factory>> m_factories;
};

// The shared instance of T in the current Environment, created on first use
// by the factory set for T, else by Make<T> (kit objects) or make_shared.
template <class T>
class Singleton {
 public:
  static std::shared_ptr<T> Shared() {
    return std::static_pointer_cast<T>(Environment::Current().GetOrCreate(typeid(T), [] {
      return std::static_pointer_cast<void>(MakeDefault());
    }));
  }
  // Null when none was made yet.
  static std::shared_ptr<T> IfExists() {
    return std::static_pointer_cast<T>(Environment::Current().Find(typeid(T)));
  }
  // The factory picks the class (a subclass of T) made on first use.
  template <class F>
  static void SetFactory(F factory) {
    Environment::Current().SetFactory(typeid(T), [factory = std::move(factory)]() {
      return std::static_pointer_cast<void>(std::shared_ptr<T>(factory()));
    });
  }

 private:
  static std::shared_ptr<T> MakeDefault() {
    if constexpr (std::is_abstract_v<T>) {
      return nullptr;
    } else if constexpr (std::is_base_of_v<Object, T>) {
      return Make<T>();
    } else {
      return std::make_shared<T>();
    }
  }
};

}  // namespace platform
