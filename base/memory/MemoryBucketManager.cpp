/*
 * Hands out named allocators that forward to malloc, realloc and free, and records each one in a
 * name-to-manager map. CreateManager does the recording under the registry mutex; the accessors on
 * CommonBase build their manager on first call and reuse it afterwards, so FindManager sees a name
 * only once something has created it. The free functions and the extern "C" hooks pick the default
 * or the media manager and pass the request on.
 */
#include "base/memory/MemoryBucketManager.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <atomic>

#include "base/memory/SmartObjectBase.h"
#include "base/thread/Lock.h"

namespace quorvex {
namespace {
std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}
// Call with RegistryMutex held. The map is allocated once and never deleted, so it outlives the
// destruction of static objects.
std::map<std::string, MemoryBucketManager*>& Registry() {
  static auto* registry = new std::map<std::string, MemoryBucketManager*>;
  return *registry;
}

// Double-checked creation under the function's own lock.
MemoryBucketManager* GetOrCreate(MemoryBucketManager*& slot, Lock& lock, const char* name) {
  // The acquire load pairs with the release store below, so a thread that sees the pointer without
  // taking the lock also sees the finished manager.
  MemoryBucketManager* m = std::atomic_ref<MemoryBucketManager*>(slot).load(std::memory_order_acquire);
  if (m) return m;
  ScopeLocker locker(lock);
  m = std::atomic_ref<MemoryBucketManager*>(slot).load(std::memory_order_acquire);
  if (!m) {
    m = MemoryBucketManager::CreateManager(name);
    std::atomic_ref<MemoryBucketManager*>(slot).store(m, std::memory_order_release);
  }
  return m;
}
}  // namespace

MemoryBucketManager* MemoryBucketManager::CreateManager(const char* name) {
  auto* manager = new MemoryBucketManager(name);
  std::lock_guard<std::mutex> lock(RegistryMutex());
  // Keyed by m_name rather than name, since the constructor turns a null name into an empty
  // string.
  Registry()[manager->m_name] = manager;
  return manager;
}

MemoryBucketManager* MemoryBucketManager::DefaultManager() {
  static MemoryBucketManager* manager = CreateManager("default");
  return manager;
}

MemoryBucketManager* MemoryBucketManager::FindManager(const std::string& name) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  auto it = Registry().find(name);
  return it == Registry().end() ? nullptr : it->second;
}

void* MemoryBucketManager::Allocate(size_t size) { return malloc(size); }
void* MemoryBucketManager::Reallocate(void* p, size_t size) { return realloc(p, size); }
void MemoryBucketManager::Free(void* p) { free(p); }

void* MemoryBucketManager::Callocate(size_t count, size_t size) {
  // Compares by division so that a wrapped product is never used: with a 64-bit size_t and size 16
  // the limit is 2^60 - 1, and a count of 2^60 would wrap to 0. The size test avoids dividing by
  // zero.
  if (size != 0 && count > static_cast<size_t>(-1) / size) return nullptr;
  void* p = Allocate(count * size);
  if (p) memset(p, 0, count * size);
  return p;
}

MemoryBucketManager* CommonBase::ProtocolMemoryManager() {
  static MemoryBucketManager* slot = nullptr;
  static Lock lock;
  return GetOrCreate(slot, lock, "protocol");
}

MemoryBucketManager* CommonBase::ProtocolZlibMemoryManager() {
  static MemoryBucketManager* slot = nullptr;
  static Lock lock;
  return GetOrCreate(slot, lock, "protocolZlib");
}

MemoryBucketManager* CommonBase::MediaMemoryManager() {
  static MemoryBucketManager* slot = nullptr;
  static Lock lock;
  return GetOrCreate(slot, lock, "media");
}

void* BucketMalloc(size_t size) { return MemoryBucketManager::DefaultManager()->Allocate(size); }
void* BucketCalloc(size_t count, size_t size) {
  return MemoryBucketManager::DefaultManager()->Callocate(count, size);
}
void* BucketRealloc(void* p, size_t size) {
  return MemoryBucketManager::DefaultManager()->Reallocate(p, size);
}
void BucketFree(void* p) { MemoryBucketManager::DefaultManager()->Free(p); }

}  // namespace quorvex

extern "C" {
void* MediaBucketMalloc(size_t size) { return quorvex::CommonBase::MediaMemoryManager()->Allocate(size); }
void* MediaBucketCalloc(size_t count, size_t size) {
  return quorvex::CommonBase::MediaMemoryManager()->Callocate(count, size);
}
void* MediaBucketRealloc(void* p, size_t size) {
  return quorvex::CommonBase::MediaMemoryManager()->Reallocate(p, size);
}
void MediaBucketFree(void* p) { quorvex::CommonBase::MediaMemoryManager()->Free(p); }
}
