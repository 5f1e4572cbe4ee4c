#include "platform/foundation/Environment.h"

namespace platform {

Environment& Environment::Current() {
  // Never destroyed: instances may be reached while the process exits.
  static Environment* environment = new Environment;
  return *environment;
}

std::shared_ptr<void> Environment::GetOrCreate(std::type_index type, const Factory& fallback) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  for (auto& [t, instance] : m_instances)
    if (t == type) return instance;
  std::shared_ptr<void> made;
  bool byFactory = false;
  for (auto& [t, factory] : m_factories) {
    if (t == type) {
      made = factory();
      byFactory = true;
      break;
    }
  }
  if (!byFactory) made = fallback();
  if (!made) return nullptr;
  // The constructor may itself have asked for this type.
  for (auto& [t, instance] : m_instances)
    if (t == type) return instance;
  m_instances.emplace_back(type, made);
  return made;
}

std::shared_ptr<void> Environment::Find(std::type_index type) const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  for (auto& [t, instance] : m_instances)
    if (t == type) return instance;
  return nullptr;
}

void Environment::SetFactory(std::type_index type, Factory factory) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  for (auto& [t, f] : m_factories) {
    if (t == type) {
      f = std::move(factory);
      return;
    }
  }
  m_factories.emplace_back(type, std::move(factory));
}

void Environment::Reset() {
  // One at a time, newest first, without the lock: a dying instance may reach
  // another singleton (still there when older, remade when already gone; the
  // remade ones are destroyed by the next rounds). Bounded against a loop of
  // instances remaking each other.
  for (int round = 0; round < 10000; ++round) {
    std::shared_ptr<void> victim;
    {
      std::lock_guard<std::recursive_mutex> lock(m_mutex);
      if (m_instances.empty()) break;
      victim = std::move(m_instances.back().second);
      m_instances.pop_back();
    }
    victim.reset();
  }
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_factories.clear();
}

size_t Environment::InstanceCount() const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_instances.size();
}

}  // namespace platform
