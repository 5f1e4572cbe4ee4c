#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>

#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/thread/Lock.h"

namespace quorvex {

class RxDynamicResource;
class RxDynamicSubResource;

// What waits for a resource whose content was not final when it was drawn.
// needUpdate: the places it was drawn must be redrawn; deleted: the client is
// no longer registered and hears nothing more of this resource (or item).
// Called on the "RxContext" runner with the resource's lock held: a client
// must not register or unregister with the same resource from another thread
// while it is being told.
class RxResourceClient {
 public:
  virtual void OnResourceUpdate(RxDynamicResource* resource, bool needUpdate, bool deleted) = 0;
  virtual void OnSubResourceUpdate(RxDynamicSubResource* resource, uint32_t item, bool needUpdate, bool deleted) = 0;

 protected:
  ~RxResourceClient() = default;
};

// A resource as a whole (remote images, image decoders, embedded objects).
class RxDynamicResource {
 public:
  virtual void RegisterResourceClient(RxResourceClient* client) = 0;
  virtual void UnregisterResourceClient(RxResourceClient* client) = 0;

 protected:
  ~RxDynamicResource() = default;
};

// A resource made of numbered items (a font's glyphs).
class RxDynamicSubResource {
 public:
  virtual void RegisterResourceClient(RxResourceClient* client, uint32_t item) = 0;
  virtual void UnregisterResourceClient(RxResourceClient* client, uint32_t item) = 0;
  virtual void UnregisterResourceClient(RxResourceClient* client) = 0;

 protected:
  ~RxDynamicSubResource() = default;
};

// The client bookkeeping a remote object embeds to be a dynamic resource.
// Every registration holds one reference on the owner, so a resource that is
// waited for lives until its clients unregister or are told it is deleted.
//
// Threads: every operation runs on the "RxContext" runner (or on a thread
// holding the shared lock); called elsewhere it posts itself there, after
// every task posted before it, and returns. Ownership: embedded in its owner;
// the bookkeeping itself (Impl) is reference counted so that posted
// operations outlive the owner and then find no owner and do nothing. Death:
// with the owner, after telling every remaining client it is unregistered.
class RxDynamicResourceImpl : public RxDynamicResource {
 public:
  class Impl : public SmartObjectBase {
   public:
    Impl(SmartObjectBase* owner, RxDynamicResource* resource) : m_owner(owner), m_resource(resource) {}

    void RegisterResourceClient(RxResourceClient* client);
    void UnregisterResourceClient(RxResourceClient* client);
    void NotifyResourceUpdate(bool needUpdate, bool deleted);
    void ResetResourceClients() { NotifyResourceUpdate(false, true); }
    // Tells the clients, then forgets the owner.
    void Delete();
    bool HasClients() const { return m_clientCount.load(std::memory_order_relaxed) > 0; }

   private:
    // The runner's (see Threads above): no lock.
    std::set<RxResourceClient*> m_clients;
    std::atomic<size_t> m_clientCount{0};
    // Guards the owner link, which Delete cuts from the owner's thread.
    Lock m_lock;
    SmartObjectBase* m_owner GUARDED_BY(m_lock);
    RxDynamicResource* m_resource GUARDED_BY(m_lock);
  };

  explicit RxDynamicResourceImpl(SmartObjectBase* owner);
  ~RxDynamicResourceImpl();
  RxDynamicResourceImpl(const RxDynamicResourceImpl&) = delete;
  RxDynamicResourceImpl& operator=(const RxDynamicResourceImpl&) = delete;

  void RegisterResourceClient(RxResourceClient* client) override;
  void UnregisterResourceClient(RxResourceClient* client) override;
  void NotifyResourceUpdate(bool needUpdate, bool deleted);
  void ResetResourceClients();
  bool IsWaitedByResourceClient() const { return m_impl->HasClients(); }

 private:
  SmartPointer<Impl> m_impl;
};

// The same for a resource of numbered items; each (item, client) pair is one
// registration holding one owner reference. Threads, ownership and death as
// RxDynamicResourceImpl.
class RxDynamicSubResourceImpl : public RxDynamicSubResource {
 public:
  class Impl : public SmartObjectBase {
   public:
    Impl(SmartObjectBase* owner, RxDynamicSubResource* resource) : m_owner(owner), m_resource(resource) {}

    void RegisterResourceClient(RxResourceClient* client, uint32_t item);
    void UnregisterResourceClient(RxResourceClient* client, uint32_t item);
    void UnregisterAllItems(RxResourceClient* client);
    void NotifyResourceUpdate(uint32_t item, bool needUpdate, bool deleted);
    void ResetResourceClients();
    void Delete();
    // On the runner.
    size_t GetItemCountForTesting() const;

   private:
    // The runner's (see Threads above): no lock.
    std::map<uint32_t, std::set<RxResourceClient*>> m_items;
    // Guards the owner link, which Delete cuts from the owner's thread.
    Lock m_lock;
    SmartObjectBase* m_owner GUARDED_BY(m_lock);
    RxDynamicSubResource* m_resource GUARDED_BY(m_lock);
  };

  explicit RxDynamicSubResourceImpl(SmartObjectBase* owner);
  ~RxDynamicSubResourceImpl();
  RxDynamicSubResourceImpl(const RxDynamicSubResourceImpl&) = delete;
  RxDynamicSubResourceImpl& operator=(const RxDynamicSubResourceImpl&) = delete;

  void RegisterResourceClient(RxResourceClient* client, uint32_t item) override;
  void UnregisterResourceClient(RxResourceClient* client, uint32_t item) override;
  void UnregisterResourceClient(RxResourceClient* client) override;
  void NotifyResourceUpdate(uint32_t item, bool needUpdate, bool deleted);
  void ResetResourceClients();
  // On the runner.
  size_t GetItemCountForTesting() const { return m_impl->GetItemCountForTesting(); }

 private:
  SmartPointer<Impl> m_impl;
};

}  // namespace quorvex
