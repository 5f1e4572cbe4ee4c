/*
 * Keeps track of which clients wait for a resource, or for numbered items of one, and tells them
 * when its content changes or goes away. The outer objects forward to a reference-counted Impl,
 * whose operations move to the runner if called elsewhere. A registration adds a reference to the
 * owner, and an entry that leaves while the owner is linked is matched by one Release. m_lock
 * covers the owner link, while the client sets rely on the runner.
 */
#include "remote/context/RxDynamicResource.h"

#include <utility>
#include <vector>

#include "base/task/Closure.h"
#include "remote/context/RxContext.h"

namespace quorvex {

namespace {

// True when the caller may run the operation itself; otherwise the operation
// is posted to the runner with a reference to its bookkeeping.
template <class T, class Method, class... Args>
bool RunHereOrPost(T* impl, Method method, const Args&... args) {
  // The posted closure calls the same method again on the runner, where this check passes, so a
  // caller must return at once on false.
  if (RxContext::InSharedTaskRunner()) return true;
  RxContext::PostClosure(FROM_HERE, BindSmart(impl, method, args...));
  return false;
}

}  // namespace

// Whole resources.

void RxDynamicResourceImpl::Impl::RegisterResourceClient(RxResourceClient* client) {
  if (!RunHereOrPost(this, &Impl::RegisterResourceClient, client)) return;
  // A repeated registration stops here: a client added twice holds one reference, and a single
  // unregister gives it back.
  if (!m_clients.insert(client).second) return;
  // Mirrors the set's size in an atomic, so that HasClients can answer without touching the
  // runner's set.
  m_clientCount.store(m_clients.size(), std::memory_order_relaxed);
  ScopeLocker locker(m_lock);
  if (m_owner) m_owner->AddRef();
}

void RxDynamicResourceImpl::Impl::UnregisterResourceClient(RxResourceClient* client) {
  if (!RunHereOrPost(this, &Impl::UnregisterResourceClient, client)) return;
  // An unknown client, or one already dropped by a deleted notice, has no reference left to
  // release.
  if (m_clients.erase(client) == 0) return;
  m_clientCount.store(m_clients.size(), std::memory_order_relaxed);
  ScopeLocker locker(m_lock);
  if (m_owner) m_owner->Release();
}

void RxDynamicResourceImpl::Impl::NotifyResourceUpdate(bool needUpdate, bool deleted) {
  if (!RunHereOrPost(this, &Impl::NotifyResourceUpdate, needUpdate, deleted)) return;
  ScopeLocker locker(m_lock);
  SmartObjectBase* owner = m_owner;
  if (!owner) return;
  if (!deleted) {
    // Iterates over a copy, since a client may unregister itself from inside the callback and that
    // erases from m_clients.
    const std::set<RxResourceClient*> clients = m_clients;
    for (RxResourceClient* client : clients) client->OnResourceUpdate(m_resource, needUpdate, false);
    return;
  }
  std::set<RxResourceClient*> clients;
  // Empties the set before the callbacks, so that a client unregistering while it is told finds
  // nothing to erase and its reference is not released twice.
  clients.swap(m_clients);
  m_clientCount.store(0, std::memory_order_relaxed);
  RxDynamicResource* resource = m_resource;
  for (RxResourceClient* client : clients) {
    client->OnResourceUpdate(resource, needUpdate, true);
    owner->Release();
  }
}

void RxDynamicResourceImpl::Impl::Delete() {
  // Must come before the link is cut: with m_owner null the notification returns early and would
  // tell no one.
  ResetResourceClients();
  ScopeLocker locker(m_lock);
  m_owner = nullptr;
  m_resource = nullptr;
}

RxDynamicResourceImpl::RxDynamicResourceImpl(SmartObjectBase* owner) : m_impl(new Impl(owner, this)) {}

RxDynamicResourceImpl::~RxDynamicResourceImpl() { m_impl->Delete(); }

void RxDynamicResourceImpl::RegisterResourceClient(RxResourceClient* client) {
  m_impl->RegisterResourceClient(client);
}

void RxDynamicResourceImpl::UnregisterResourceClient(RxResourceClient* client) {
  m_impl->UnregisterResourceClient(client);
}

void RxDynamicResourceImpl::NotifyResourceUpdate(bool needUpdate, bool deleted) {
  m_impl->NotifyResourceUpdate(needUpdate, deleted);
}

void RxDynamicResourceImpl::ResetResourceClients() { m_impl->ResetResourceClients(); }

// Resources of numbered items.

void RxDynamicSubResourceImpl::Impl::RegisterResourceClient(RxResourceClient* client, uint32_t item) {
  if (!RunHereOrPost(this, &Impl::RegisterResourceClient, client, item)) return;
  // Indexing creates the item's set on first use. One client waiting for items 5 and 7 holds two
  // references.
  if (!m_items[item].insert(client).second) return;
  ScopeLocker locker(m_lock);
  if (m_owner) m_owner->AddRef();
}

void RxDynamicSubResourceImpl::Impl::UnregisterResourceClient(RxResourceClient* client, uint32_t item) {
  if (!RunHereOrPost(this, &Impl::UnregisterResourceClient, client, item)) return;
  auto it = m_items.find(item);
  if (it == m_items.end() || it->second.erase(client) == 0) return;
  // Drops an emptied set so that m_items lists just the items still waited for.
  if (it->second.empty()) m_items.erase(it);
  ScopeLocker locker(m_lock);
  if (m_owner) m_owner->Release();
}

void RxDynamicSubResourceImpl::Impl::UnregisterAllItems(RxResourceClient* client) {
  if (!RunHereOrPost(this, &Impl::UnregisterAllItems, client)) return;
  ScopeLocker locker(m_lock);
  size_t erased = 0;
  for (auto it = m_items.begin(); it != m_items.end();) {
    // Adds 0 or 1 per item. For a client on 5, 7 and 9, with another also on 7, erased ends at 3:
    // entries 5 and 9 go, 7 stays, and three references are released below.
    erased += it->second.erase(client);
    it = it->second.empty() ? m_items.erase(it) : std::next(it);
  }
  if (!m_owner) return;
  for (size_t i = 0; i < erased; ++i) m_owner->Release();
}

void RxDynamicSubResourceImpl::Impl::NotifyResourceUpdate(uint32_t item, bool needUpdate, bool deleted) {
  if (!RunHereOrPost(this, &Impl::NotifyResourceUpdate, item, needUpdate, deleted)) return;
  auto it = m_items.find(item);
  if (it == m_items.end()) return;
  ScopeLocker locker(m_lock);
  SmartObjectBase* owner = m_owner;
  if (!owner) return;
  if (!deleted) {
    // The copy also guards the iterator: when the last client unregisters in its callback, the map
    // entry itself is erased.
    const std::set<RxResourceClient*> clients = it->second;
    for (RxResourceClient* client : clients) client->OnSubResourceUpdate(m_resource, item, needUpdate, false);
    return;
  }
  std::set<RxResourceClient*> clients;
  clients.swap(it->second);
  // Removed before the callbacks, so a client that registers again for this item from its callback
  // starts a fresh entry that this loop doesn't touch.
  m_items.erase(it);
  RxDynamicSubResource* resource = m_resource;
  for (RxResourceClient* client : clients) {
    client->OnSubResourceUpdate(resource, item, needUpdate, true);
    owner->Release();
  }
}

void RxDynamicSubResourceImpl::Impl::ResetResourceClients() {
  if (!RunHereOrPost(this, &Impl::ResetResourceClients)) return;
  ScopeLocker locker(m_lock);
  SmartObjectBase* owner = m_owner;
  if (!owner) return;
  std::map<uint32_t, std::set<RxResourceClient*>> items;
  items.swap(m_items);
  RxDynamicSubResource* resource = m_resource;
  for (auto& [item, clients] : items) {
    for (RxResourceClient* client : clients) {
      client->OnSubResourceUpdate(resource, item, false, true);
      owner->Release();
    }
  }
}

void RxDynamicSubResourceImpl::Impl::Delete() {
  ResetResourceClients();
  ScopeLocker locker(m_lock);
  m_owner = nullptr;
  m_resource = nullptr;
}

size_t RxDynamicSubResourceImpl::Impl::GetItemCountForTesting() const {
  return m_items.size();
}

RxDynamicSubResourceImpl::RxDynamicSubResourceImpl(SmartObjectBase* owner) : m_impl(new Impl(owner, this)) {}

RxDynamicSubResourceImpl::~RxDynamicSubResourceImpl() { m_impl->Delete(); }

void RxDynamicSubResourceImpl::RegisterResourceClient(RxResourceClient* client, uint32_t item) {
  m_impl->RegisterResourceClient(client, item);
}

void RxDynamicSubResourceImpl::UnregisterResourceClient(RxResourceClient* client, uint32_t item) {
  m_impl->UnregisterResourceClient(client, item);
}

void RxDynamicSubResourceImpl::UnregisterResourceClient(RxResourceClient* client) {
  m_impl->UnregisterAllItems(client);
}

void RxDynamicSubResourceImpl::NotifyResourceUpdate(uint32_t item, bool needUpdate, bool deleted) {
  m_impl->NotifyResourceUpdate(item, needUpdate, deleted);
}

void RxDynamicSubResourceImpl::ResetResourceClients() { m_impl->ResetResourceClients(); }

}  // namespace quorvex
