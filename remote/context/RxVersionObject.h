#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "remote/context/RxObject.h"

namespace quorvex {

class RxVersionPointer;

// A remote object whose state render traces may refer to through version
// pointers. Before a change that a recorded trace must not see, the object's
// change handler calls CreateCloneIfNeed: when pointers refer to the object,
// they all move to one frozen clone carrying the current state, and the live
// object goes on changing without them.
//
// Threads: the pointer list, the clone step and pointer registration run on
// the "RxContext" runner or on a drawing thread holding the shared lock,
// never both at once, so the list has no lock of its own. Ownership and
// death as RxObject; a clone has no replicated object, is in no table, and
// lives as long as the pointers that hold it.
class RxVersionObject : public RxObject {
 public:
  explicit RxVersionObject(SmartPointer<RepObject> repObject);

  // On a clone, the id of the object it was taken from.
  uint32_t ObjectId() const override;
  virtual std::string GetStateSignature() const { return std::string(); }
  // A new object of the same class with a copy of the current state and no
  // replicated object, or null.
  virtual RxVersionObject* CreateClone() = 0;

  // Each pointer is listed once, newest first; a clone lists none.
  void RegisterVersionPointer(RxVersionPointer* pointer);
  void UnregisterVersionPointer(RxVersionPointer* pointer);
  void CreateCloneIfNeed();

  bool IsCloneObject() const { return m_isClone; }
  int32_t GetVersion() const { return m_version; }
  size_t GetVersionPointerCountForTesting() const { return m_versionPointers.size(); }

 protected:
  ~RxVersionObject() override;

 private:
  std::list<RxVersionPointer*> m_versionPointers;
  int32_t m_version = 0;
  bool m_isClone = false;
  uint32_t m_clonedObjectId = 0;
};

template <RxContextType::ObjectType kType>
class RxVersionObjectImpl : public RxVersionObject {
 public:
  static constexpr int32_t kObjectType = kType;
  using RxVersionObject::RxVersionObject;
};

// A counted reference to a version object that registers itself with the
// object, so that a later change moves it to a frozen clone. Same threads as
// the object's pointer list.
class RxVersionPointer {
 public:
  RxVersionPointer() = default;
  explicit RxVersionPointer(RxVersionObject* object);
  RxVersionPointer(const RxVersionPointer& other);
  RxVersionPointer& operator=(const RxVersionPointer& other);
  virtual ~RxVersionPointer();

  // Nothing when object is the current one.
  void Assign(RxVersionObject* object);
  explicit operator bool() const { return m_object.get() != nullptr; }
  RxVersionObject* Get() const { return m_object.get(); }
  // Switches to another object without registering with it; for the clone
  // step only.
  void UpdateVersionObject(RxVersionObject* object);

 private:
  SmartPointer<RxVersionObject> m_object;
};

// Typed access for a pointer to T.
template <class T>
class RxVersionPointerT : public RxVersionPointer {
 public:
  RxVersionPointerT() = default;
  explicit RxVersionPointerT(T* object) : RxVersionPointer(object) {}

  T* Get() const { return static_cast<T*>(RxVersionPointer::Get()); }
  T* operator->() const { return Get(); }
};

}  // namespace quorvex
