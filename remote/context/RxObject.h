#pragma once

#include <cstdint>

#include "base/encoding/PackValue.h"
#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "protocol/RepObject.h"
#include "remote/context/RxContextType.h"

namespace quorvex {

// The type number carried by a replicated object's type attribute: an
// integer, a 64-bit integer by its low 32 bits or a double truncated toward
// zero (a double outside the int32 range names no type). False for any other
// kind of value.
bool RxTypeNumberOf(const PackValue& value, int32_t& type);

// Root of every remote rendering object: the device-side mirror of one
// replicated object, listed in RxContext's object table under that object's
// id while it lives.
//
// Threads: created on the replication context's socket thread (or the main
// thread while a context is bound); changed on the "RxContext" runner; read
// by drawing threads while the runner is parked. Ownership: reference
// counted; the object holds one reference on itself from construction until
// its subclass drops it when the server deletes the replicated object. Death:
// the last release, on any thread, defers destruction to the current
// session's socket thread (the main thread without a session); the
// destructor leaves the table and deletes the replicated object.
class RxObject : public SmartObjectBase {
 public:
  explicit RxObject(SmartPointer<RepObject> repObject);

  // The replicated object's id, or 0 without one.
  virtual uint32_t ObjectId() const;
  virtual void Flush() {}
  // Replaces the replicated object and lists this object under the new id
  // (an entry under an earlier id stays).
  virtual void SetRepObject(SmartPointer<RepObject> repObject);

  const SmartPointer<RepObject>& GetRepObject() const { return m_repObject; }

  // Whether the replicated object's type is T's object type; logs a
  // mismatch. False without a replicated object.
  template <class T>
  bool IsBaseOf() const {
    return IsOfType(T::kObjectType);
  }
  bool IsOfType(int32_t objectType) const;

  static void Suicide(const RxObject* object);

 protected:
  ~RxObject() override;
  void DeleteThis() const override;

 private:
  SmartPointer<RepObject> m_repObject;
};

// Binds a remote class to its object type, which IsBaseOf compares.
template <RxContextType::ObjectType kType>
class RxObjectImpl : public RxObject {
 public:
  static constexpr int32_t kObjectType = kType;
  using RxObject::RxObject;
};

}  // namespace quorvex
