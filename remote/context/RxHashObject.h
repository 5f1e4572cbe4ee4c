#pragma once

#include <string>

#include "remote/context/RxObject.h"

namespace quorvex {

// A remote object with a hash key (empty unless a subclass sets it).
// Threads, ownership and death as RxObject.
class RxHashObject : public RxObject {
 public:
  using RxObject::RxObject;

  virtual const std::string& GetHashKey() const { return m_hashKey; }

 protected:
  std::string m_hashKey;
};

template <RxContextType::ObjectType kType>
class RxHashObjectImpl : public RxHashObject {
 public:
  static constexpr int32_t kObjectType = kType;
  using RxHashObject::RxHashObject;
};

}  // namespace quorvex
