#pragma once

#include <cstddef>
#include <string>

namespace quorvex {

// A named allocator. Every manager serves straight from the process heap;
// the name routes and labels requests ("default", "protocol",
// "protocolZlib", "media").
class MemoryBucketManager {
 public:
  // Makes a manager and registers it under name (a later one replaces the
  // registry entry). Managers live for the whole process.
  static MemoryBucketManager* CreateManager(const char* name);
  static MemoryBucketManager* DefaultManager();
  // The registered manager of that name, or null.
  static MemoryBucketManager* FindManager(const std::string& name);

  const std::string& GetName() const { return m_name; }

  void* Allocate(size_t size);
  void* Reallocate(void* p, size_t size);
  void Free(void* p);
  // count * size zero bytes; null when the product overflows or memory is out.
  void* Callocate(size_t count, size_t size);

 private:
  explicit MemoryBucketManager(const char* name) : m_name(name ? name : "") {}
  std::string m_name;
};

void* BucketMalloc(size_t size);
void* BucketCalloc(size_t count, size_t size);
void* BucketRealloc(void* p, size_t size);
void BucketFree(void* p);

}  // namespace quorvex

// The media manager's entry points, unqualified: the JPEG library calls them
// as its allocation hooks.
extern "C" {
void* MediaBucketMalloc(size_t size);
void* MediaBucketCalloc(size_t count, size_t size);
void* MediaBucketRealloc(void* p, size_t size);
void MediaBucketFree(void* p);
}
