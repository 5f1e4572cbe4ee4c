#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/cache/BucketStore.h"
#include "base/memory/SmartPointer.h"
#include "base/net/HostAddr.h"
#include "base/net/ProxySocketStream.h"
#include "base/net/SocketThread.h"
#include "base/system/FileSystem.h"
#include "base/task/Closure.h"
#include "base/task/TaskRunner.h"
#include "base/thread/Lock.h"
#include "graphics/GxImageBudget.h"
#include "protocol/RepContext.h"
#include "protocol/RepObject.h"
#include "remote/context/RxObject.h"

namespace quorvex {

class RxFontCache;
class RxFontEngineMultiThread;

// The process's single remote-rendering context. It turns the objects a
// rendering server replicates into remote objects by type number, keeps them
// in a table by object id, owns the serial "RxContext" runner on which every
// remote object handles its attributes, packages and deletion, and provides
// the two locks that let drawing threads read remote objects while the
// session updates them:
// - the draw lock, a process-wide reader/writer lock: drawing threads hold it
//   for reading around every draw; binding, rebinding and unbinding take it
//   for writing;
// - the shared lock, a handshake that parks the "RxContext" runner while one
//   drawing thread replays a render trace.
//
// Threads: InitRemote, Uninit and Reinit on the main thread; OnObjectCreated
// and OnContextDisconnected on the replication context's socket thread; the
// tables, lookups and locks from any thread. Ownership: created by Instance
// on first use, holds a reference on itself and lives for the whole process.
// Lock order: draw lock, then shared lock, then the object lock; no call into
// a replicated object or context is made with the object lock held, except
// the context's object lookup in PostClosureForObject.
class RxContext : public SmartObjectBase, public RepContextCallback {
 public:
  enum BindingState : int32_t {
    kUnbound = 0,
    kBound = 2,
  };

  enum ImageCompressionMethod : int32_t {
    kImageCompressionNone = 0,
    // Remote images are drawn without interpolation.
    kImageCompressionNoInterpolation = 1,
    // The parameter is the quality as a decimal integer.
    kImageCompressionQuality = 5,
  };

  // Integer attribute keys of the host object.
  static constexpr int32_t kHostCommandCountAttribute = 1;
  static constexpr int32_t kImageCompressionMethodAttribute = 4;
  static constexpr int32_t kImageCompressionParameterAttribute = 5;
  static constexpr int kHostObjectPriority = 16;

  static RxContext* Instance();

  // Lists the object under the id (replacing an earlier entry) and posts
  // every task waiting for the id to the shared runner, in posting order.
  void SetObject(uint32_t objectId, RxObject* object);
  // Erases the entry only when it holds this object; another object there is
  // kept and the mismatch logged.
  void RemoveObject(uint32_t objectId, RxObject* object);

  // A new reference to the object listed under the id when it is a T; null
  // when there is none, when it has no replicated object, when its type is
  // not T's, or when its last reference is already gone (its destruction is
  // pending: it is never handed out again).
  template <class T>
  SmartPointer<T> GetObject(uint32_t objectId) {
    return As<T>(TakeObject(objectId, false));
  }
  // The same, and once the session has ended also the objects it kept for a
  // resumption (until Reinit, InitRemote or Uninit): what a caller drawing
  // the page as it last stood still needs.
  template <class T>
  SmartPointer<T> GetObjectOrParked(uint32_t objectId) {
    return As<T>(TakeObject(objectId, true));
  }

  // Runs the closure at once (on this thread, holding the object lock) when
  // the id names a listed object or one the replication context knows; else
  // it waits until SetObject for the id, or the announcement of a "frame"
  // object with the id, posts it to the shared runner. A waiting closure is
  // destroyed unrun when the session ends (Uninit, ResetForTesting).
  void PostClosureForObject(uint32_t objectId, const CallerInfo& from, Closure closure);

  // The current replication context and its socket thread; null while
  // unbound or parked.
  SmartPointer<RepContext> GetRepContext() const;
  SmartPointer<SocketThread> GetRepSocketThread() const;
  // The rendering server's address and the proxy settings InitRemote was
  // given (empty before).
  HostAddr GetServerAddress() const;
  std::vector<ProxySocketStream::ProxySetting> GetProxySettings() const;
  // The session's glyph data cache (a new reference); null while unbound.
  SmartPointer<RxFontCache> GetFontCache() const;
  // Null when disabled or not created; deleted only under the draw lock
  // taken for writing, so a drawing thread may use it while drawing.
  RxFontEngineMultiThread* GetFontEngine() const { return m_fontEngine.load(std::memory_order_acquire); }
  BucketStore* GetImageCache() const;
  // The session's image memory budget, never null: decodes of the session's
  // images charge it (GxImageBudget::Scope). InitRemote sizes it for the new
  // session; images an earlier session left alive keep counting until they go.
  const SmartPointer<GxImageBudget>& GetImageBudget() const { return m_imageBudget; }
  // The budget for a machine of that much physical memory (0: unknown).
  static uint64_t ImageBudgetFor(uint64_t physicalBytes, uint64_t capBytes);
  // The image cache's id for an image signature. Ids are scoped by the
  // rendering server's address, so that blobs one service announced are never
  // served for another service's signatures. Never 0.
  uint64_t ImageCacheKey(uint64_t signature) const;

  // The "RxContext" runner, created on first use and never released.
  static ThreadTaskRunner* SharedTaskRunner();
  static bool PostClosure(const CallerInfo& from, Closure closure);
  static bool PostClosureAtFrontOfQueue(const CallerInfo& from, Closure closure);
  static bool PostDelayedClosure(const CallerInfo& from, Closure closure, int32_t delayMs);
  // True on the runner's thread and on a thread holding the shared lock
  // (which may touch remote objects directly: the runner is parked).
  static bool InSharedTaskRunner();

  // The draw lock: reading for drawing threads, writing for binding changes.
  // Recursive per thread.
  static void BeginDraw();
  static void EndDraw();
  static void LockDraw();
  static void UnlockDraw();

  // Parks the runner until the matching release: inside a blocker task that
  // runs after every task posted before, or, when the runner is idle, where
  // it waits. Tasks posted meanwhile wait. Nested holds on one thread cost
  // only a counter; both calls do nothing on the runner itself. A thread
  // holding the shared lock must not wait for anything only the runner can
  // deliver.
  static void AcquireSharedLock();
  static void ReleaseSharedLock();
  // Times the runner was parked for a hold since the process started.
  static uint64_t GetSharedLockBlockerCountForTesting();

  void SuspendAnimation();
  void ResumeAnimation();
  int32_t GetAnimationSuspendCount() const;

  // RepContextCallback.
  void OnObjectCreated(RepContext* context, SmartPointer<RepObject> object) override;
  void OnContextDisconnected(RepContext* context, int reason) override;
  void OnContextSuspended(RepContext*, bool) override {}
  void OnContextUpdateRoundTripDelay(RepContext*, int) override {}

  // Main thread only.
  // Resumes the parked session of the same replication context; another
  // context is refused with a warning.
  bool Reinit(RepContext* context);
  // Binds to the replication context of a new session, dropping everything
  // of an earlier one except the font engine. Always true.
  bool InitRemote(RepContext* context, const HostAddr& serverAddress,
                  const std::vector<ProxySocketStream::ProxySetting>& proxySettings,
                  const FileSystem::PathString& fontDirectory, unsigned long fontByteBudget);
  void Uninit();

  // A new replicated object made on the device with its type set; resumed
  // (announced) unless suspended. Null without a current replication context.
  SmartPointer<RepObject> NewHostObject(int32_t type, bool suspended);

  void SetImageCompressionMethod(ImageCompressionMethod method, const std::string& parameter);
  // The host object's value when there is one (the server may change it).
  ImageCompressionMethod GetImageCompressionMethod();
  bool IsImageCompressionEnabled() { return GetImageCompressionMethod() != kImageCompressionNone; }
  void SetDrawMarkOnCompressedImages(bool draw) { m_drawMark.store(draw, std::memory_order_relaxed); }
  bool DrawMarkOnCompressedImages() const { return m_drawMark.load(std::memory_order_relaxed); }

  int32_t GetBindingState() const;
  SmartPointer<RepObject> GetHostObject() const;
  int32_t GetHostCommandCount() const { return m_hostCommandCount.load(std::memory_order_relaxed); }

  size_t GetObjectCountForTesting() const;
  size_t GetWaitingClosureCountForTesting() const;
  // Unbinds, destroys waiting closures and restores every setting to its start
  // value (the image budget's capacity too), so that each test begins with a
  // fresh context.
  void ResetForTesting();

 private:
  using ObjectTable = std::map<uint32_t, RxObject*>;
  struct WaitingClosure {
    CallerInfo from;
    Closure closure;
  };
  using WaitingClosures = std::multimap<uint32_t, WaitingClosure>;

  RxContext();
  ~RxContext() override = default;

  // A new reference to the listed object (or, with parked, the parked one),
  // unless it has no replicated object or its count already reached zero.
  SmartPointer<RxObject> TakeObject(uint32_t objectId, bool parked);
  template <class T>
  static SmartPointer<T> As(SmartPointer<RxObject> object) {
    if (!object) return nullptr;
    if constexpr (!std::is_same_v<T, RxObject>) {
      if (!object->template IsBaseOf<T>()) return nullptr;
    }
    return SmartPointer<T>(static_cast<T*>(object.get()));
  }
  // The object is being built on another thread. Under m_objectLock.
  bool IsHiddenLocked(uint32_t objectId) const REQUIRES(m_objectLock);
  void PostWaitingClosuresLocked(uint32_t objectId) REQUIRES(m_objectLock);
  // Empties the waiting list; the caller destroys what it returns after
  // leaving the object lock.
  WaitingClosures TakeWaitingClosuresLocked() REQUIRES(m_objectLock);
  void OnHostCommandCount(SmartPointer<RepObject> object, const PackValue& value);
  void AdoptHostObject(SmartPointer<RepObject> object);
  void FindHostObject(RepContext* context);
  // Steps shared by InitRemote's rebind and Uninit: drops the host object,
  // the replication context and the session's caches.
  void DropSessionLocked(SmartPointer<RepObject>& hostObject, SmartPointer<RepContext>& repContext,
                         RxFontCache*& fontCache) REQUIRES(m_objectLock);

  int32_t m_bindingState GUARDED_BY(m_objectLock) = kUnbound;
  SmartPointer<RepContext> m_repContext GUARDED_BY(m_objectLock);
  SmartPointer<SocketThread> m_socketThread GUARDED_BY(m_objectLock);
  // Holds one reference while set.
  RxFontCache* m_fontCache GUARDED_BY(m_objectLock) = nullptr;
  std::atomic<RxFontEngineMultiThread*> m_fontEngine{nullptr};
  std::unique_ptr<BucketStore> m_imageCache GUARDED_BY(m_objectLock);
  // Set once; the budget itself is shared across threads.
  const SmartPointer<GxImageBudget> m_imageBudget{new GxImageBudget(0)};
  SmartPointer<RepObject> m_hostObject GUARDED_BY(m_objectLock);
  ObjectTable m_objects GUARDED_BY(m_objectLock);
  // Ids whose object is being built by the factory, with the building thread.
  // Other threads see such an object only once its constructors have all run.
  std::map<uint32_t, std::thread::id> m_constructing GUARDED_BY(m_objectLock);
  WaitingClosures m_waitingClosures GUARDED_BY(m_objectLock);
  // Recursive: a closure run under it by PostClosureForObject may look
  // objects up.
  // Also guards the session fields above and the compression settings.
  mutable Lock m_objectLock;
  SmartPointer<RepContext> m_parkedRepContext GUARDED_BY(m_objectLock);
  ObjectTable m_parkedObjects GUARDED_BY(m_objectLock);
  std::atomic<int32_t> m_animationSuspendCount{0};
  ImageCompressionMethod m_imageCompressionMethod GUARDED_BY(m_objectLock) = kImageCompressionNone;
  std::string m_imageCompressionParameter GUARDED_BY(m_objectLock);
  std::atomic<bool> m_drawMark{false};
  HostAddr m_serverAddress GUARDED_BY(m_objectLock);
  std::vector<ProxySocketStream::ProxySetting> m_proxySettings GUARDED_BY(m_objectLock);
  std::atomic<int32_t> m_hostCommandCount{0};
};

}  // namespace quorvex
