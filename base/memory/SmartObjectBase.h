#pragma once

#include <cstdint>

namespace quorvex {

class MemoryBucketManager;

// Empty root of the engine's interface classes. Its statics reach the
// process-wide memory managers, created on first use.
class CommonBase {
 public:
  static MemoryBucketManager* ProtocolMemoryManager();
  static MemoryBucketManager* ProtocolZlibMemoryManager();
  static MemoryBucketManager* MediaMemoryManager();
};

// Full-barrier atomic +1 / -1 on a 32-bit word. AtomicIncrease returns the
// value before the change, AtomicDecrease the value after it: callers detect
// a first entry as an increase that returned 0 and a last exit as a decrease
// that returned 0.
int AtomicIncrease(int& value);
unsigned int AtomicIncrease(unsigned int& value);
int AtomicDecrease(int& value);

// Root of every shared engine object: an intrusive 32-bit reference count.
// A new object has count 0 and no owner until the first AddRef.
class SmartObjectBase : public CommonBase {
 public:
  SmartObjectBase() = default;
  SmartObjectBase(const SmartObjectBase&) : m_refCount(0) {}
  SmartObjectBase& operator=(const SmartObjectBase&) { return *this; }
  virtual ~SmartObjectBase() = default;

  void AddRef() const;
  // On the last release the count is parked at INT32_MIN so references taken
  // and dropped during destruction never bring it back to zero.
  void Release() const;
  // Adds a reference only while the count is above zero: an object whose last
  // reference is gone (its destruction may be pending) is never revived.
  bool TryAddRef() const;

  // True while more than the caller's own reference exists (a racy
  // snapshot on shared objects: for "is anything else still holding it").
  bool HasOtherReferences() const;

  int GetRefCountForTesting() const;

 protected:
  // Destroys the object; subclasses may move destruction to another thread.
  virtual void DeleteThis() const;

 private:
  mutable int m_refCount = 0;
};

}  // namespace quorvex
