/*
 * Lets version pointers keep a snapshot of an object while the live object moves on. Pointers
 * register with the live object, and CreateCloneIfNeed moves them all to one shared clone, so it
 * must run before a change they should not see.
 */
#include "remote/context/RxVersionObject.h"

#include <algorithm>

namespace quorvex {

RxVersionObject::RxVersionObject(SmartPointer<RepObject> repObject) : RxObject(std::move(repObject)) {}

RxVersionObject::~RxVersionObject() = default;

uint32_t RxVersionObject::ObjectId() const { return m_isClone ? m_clonedObjectId : RxObject::ObjectId(); }

void RxVersionObject::RegisterVersionPointer(RxVersionPointer* pointer) {
  // Clones keep no list, since CreateCloneIfNeed never copies them again.
  if (m_isClone || !pointer) return;
  if (std::find(m_versionPointers.begin(), m_versionPointers.end(), pointer) != m_versionPointers.end()) return;
  m_versionPointers.push_front(pointer);
}

void RxVersionObject::UnregisterVersionPointer(RxVersionPointer* pointer) {
  if (m_isClone) return;
  m_versionPointers.remove(pointer);
}

void RxVersionObject::CreateCloneIfNeed() {
  if (m_isClone) return;
  ++m_version;
  // Without pointers no copy is made, though the version has still advanced.
  if (m_versionPointers.empty()) return;
  RxVersionObject* clone = CreateClone();
  // With no clone, the pointers stay registered and go on following the live object.
  if (!clone) return;
  clone->m_version = m_version;
  clone->m_isClone = true;
  clone->m_clonedObjectId = ObjectId();
  // UpdateVersionObject only swaps the reference; unregistering there would alter the list during
  // this loop.
  for (RxVersionPointer* pointer : m_versionPointers) pointer->UpdateVersionObject(clone);
  m_versionPointers.clear();
  // The clone's own creation reference; the pointers keep it alive now.
  clone->Release();
}

RxVersionPointer::RxVersionPointer(RxVersionObject* object) : m_object(object) {
  if (object) object->RegisterVersionPointer(this);
}

// Goes through the registering constructor, because the list holds the address of each single
// pointer.
RxVersionPointer::RxVersionPointer(const RxVersionPointer& other) : RxVersionPointer(other.Get()) {}

RxVersionPointer& RxVersionPointer::operator=(const RxVersionPointer& other) {
  Assign(other.Get());
  return *this;
}

RxVersionPointer::~RxVersionPointer() {
  if (m_object) m_object->UnregisterVersionPointer(this);
}

void RxVersionPointer::Assign(RxVersionObject* object) {
  if (object == m_object.get()) return;
  // Must come before the reference is replaced, while the old object is still held.
  if (m_object) m_object->UnregisterVersionPointer(this);
  m_object = object;
  if (object) object->RegisterVersionPointer(this);
}

void RxVersionPointer::UpdateVersionObject(RxVersionObject* object) { m_object = object; }

}  // namespace quorvex
