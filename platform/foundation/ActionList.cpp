/*
 * Keeps callbacks registered for event bits and runs the ones whose bits meet a sent mask. Send
 * walks a copy of the list, so an action may add or remove entries while it runs. The copy shares
 * its entries with the list, so a removal made meanwhile shows in both through the entry's removed
 * flag and mask.
 */
#include "platform/foundation/ActionList.h"

#include <algorithm>

#include "platform/foundation/MainThread.h"

namespace platform {

ActionList::ActionId ActionList::Add(uint32_t mask, Action action, const std::shared_ptr<const void>& owner) {
  PLATFORM_MAIN_ONLY();
  auto entry = std::make_shared<Entry>();
  entry->id = m_nextId++;
  entry->mask = mask;
  // Tells an action that never had an owner from one whose owner has died; the weak reference
  // alone is empty in both cases.
  entry->hasOwner = owner != nullptr;
  entry->owner = Weak<const void>(owner);
  entry->action = std::move(action);
  m_entries.push_back(entry);
  return entry->id;
}

void ActionList::Prune() {
  m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                 [](const std::shared_ptr<Entry>& e) {
                                   return e->removed || e->mask == 0 || (e->hasOwner && e->owner.Expired());
                                 }),
                  m_entries.end());
}

void ActionList::Remove(const std::shared_ptr<const void>& owner, uint32_t mask) {
  PLATFORM_MAIN_ONLY();
  if (!owner) return;
  for (auto& e : m_entries) {
    if (!e->hasOwner || !e->owner.Is(owner)) continue;
    // With bits 0x41, taking away 0x40 leaves 0x01 and the action stays; taking away 0x41 leaves 0
    // and it goes.
    e->mask &= ~mask;
    // Prune only shortens the list; the flag is what a Send in progress sees in its copy.
    if (e->mask == 0) e->removed = true;
  }
  Prune();
}

void ActionList::Remove(ActionId id) {
  PLATFORM_MAIN_ONLY();
  for (auto& e : m_entries)
    if (e->id == id) e->removed = true;
  Prune();
}

void ActionList::Send(uint32_t mask, const std::shared_ptr<Object>& sender, const ActionEvent* event) {
  PLATFORM_MAIN_ONLY();
  Prune();
  std::vector<std::shared_ptr<Entry>> snapshot = m_entries;
  for (const auto& e : snapshot) {
    if (e->removed || !(e->mask & mask)) continue;
    std::shared_ptr<const void> owner;
    if (e->hasOwner) {
      owner = e->owner.Lock();  // alive while its action runs
      if (!owner) continue;
    }
    e->action(sender, event);
  }
}

uint32_t ActionList::Mask() const {
  uint32_t mask = 0;
  for (const auto& e : m_entries)
    if (!e->removed && !(e->hasOwner && e->owner.Expired())) mask |= e->mask;
  return mask;
}

size_t ActionList::Count() const {
  size_t n = 0;
  for (const auto& e : m_entries)
    if (!e->removed && e->mask != 0 && !(e->hasOwner && e->owner.Expired())) ++n;
  return n;
}

}  // namespace platform
