/*
 * Delivers named notifications to observers, filtered by name and optionally by sender. Add files
 * an Entry under its name, where an empty name means every notification. Post collects the
 * matching entries under the mutex and hands them to Deliver after releasing it, which runs each
 * handler inline or through its executor. Owners and senders are held weakly, and Post drops the
 * entries it meets whose owner or sender is gone. Observation removes its observer when reset, and
 * ReplySlot is a locked value that can travel in a notification's info to carry an answer back.
 */
#include "platform/foundation/NotificationHub.h"

#include <algorithm>

#include "platform/foundation/Environment.h"

namespace platform {

std::shared_ptr<NotificationHub> NotificationHub::Default() {
  return Singleton<NotificationHub>::Shared();
}

NotificationHub::ObserverId NotificationHub::Observe(const std::shared_ptr<const void>& owner,
                                                     std::string_view name, const ObjectRef& sender,
                                                     Handler handler) {
  // A default Executor is not valid, which makes Deliver run the handler directly on the posting
  // thread.
  return Add(Executor(), owner, name, sender, std::move(handler));
}

NotificationHub::ObserverId NotificationHub::ObserveOn(Executor executor,
                                                       const std::shared_ptr<const void>& owner,
                                                       std::string_view name, const ObjectRef& sender,
                                                       Handler handler) {
  return Add(std::move(executor), owner, name, sender, std::move(handler));
}

NotificationHub::ObserverId NotificationHub::Add(Executor executor,
                                                 const std::shared_ptr<const void>& owner,
                                                 std::string_view name, const ObjectRef& sender,
                                                 Handler handler) {
  auto entry = std::make_shared<Entry>();
  entry->name = std::string(name);
  // Recorded separately because an expired weak sender must not be mistaken for "any sender".
  entry->anySender = sender == nullptr;
  entry->sender = Weak<Object>(sender);
  entry->hasOwner = owner != nullptr;
  entry->owner = Weak<const void>(owner);
  entry->handler = std::move(handler);
  entry->executor = std::move(executor);
  std::lock_guard<std::mutex> lock(m_mutex);
  // Taken under the same lock as the push_back, so each list stays sorted by id; the merge in Post
  // relies on that.
  entry->id = m_nextId++;
  m_byName[entry->name].push_back(entry);
  ++m_count;
  return entry->id;
}

// Removes the matching entries under every name. match runs with the mutex held, so it must not
// call the hub. Destroying a handler can run the destructors of what it captured, and these may
// call the hub again, which would deadlock under the lock.
void NotificationHub::RemoveWhere(const std::function<bool(const Entry&)>& match) {
  std::vector<EntryPtr> dropped;  // destroyed (with their handlers) after the lock
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_byName.begin(); it != m_byName.end();) {
      auto& list = it->second;
      for (auto e = list.begin(); e != list.end();) {
        if (match(**e)) {
          (*e)->removed.store(true);
          dropped.push_back(std::move(*e));
          e = list.erase(e);
          --m_count;
        } else {
          ++e;
        }
      }
      it = list.empty() ? m_byName.erase(it) : std::next(it);
    }
  }
}

void NotificationHub::Remove(const std::shared_ptr<const void>& owner) {
  // Observers added without an owner are not matched here; they are removed by id.
  if (!owner) return;
  RemoveWhere([&](const Entry& e) { return e.hasOwner && e.owner.Is(owner); });
}

void NotificationHub::Remove(const std::shared_ptr<const void>& owner, std::string_view name) {
  if (name.empty()) return Remove(owner);
  if (!owner) return;
  RemoveWhere([&](const Entry& e) { return e.hasOwner && e.owner.Is(owner) && e.name == name; });
}

void NotificationHub::Remove(const std::shared_ptr<const void>& owner, std::string_view name,
                             const ObjectRef& sender) {
  // A null sender or an empty name widens the removal to the less specific overload.
  if (!sender) return Remove(owner, name);
  if (!owner) return;
  // Observers of any sender stay, even when the owner and name match. An empty name covers this
  // sender under all names.
  RemoveWhere([&](const Entry& e) {
    return e.hasOwner && e.owner.Is(owner) && (name.empty() || e.name == name) && !e.anySender &&
           e.sender.Is(sender);
  });
}

void NotificationHub::Remove(ObserverId id) {
  RemoveWhere([id](const Entry& e) { return e.id == id; });
}

// Includes entries whose owner or sender is already gone until Post or a removal drops them.
size_t NotificationHub::ObserverCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_count;
}

void NotificationHub::Post(std::string_view name, const ObjectRef& sender, Dictionary info) {
  std::vector<EntryPtr> snapshot;
  std::vector<EntryPtr> dead;  // released after the lock
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto collect = [&](const std::string& key) {
      auto it = m_byName.find(key);
      if (it == m_byName.end()) return;
      auto& list = it->second;
      for (auto e = list.begin(); e != list.end();) {
        Entry& entry = **e;
        bool ownerGone = entry.hasOwner && entry.owner.Expired();
        bool senderGone = !entry.anySender && entry.sender.Expired();
        if (ownerGone || senderGone) {
          // Neither can come back: an identity is never reused.
          entry.removed.store(true);
          dead.push_back(std::move(*e));
          e = list.erase(e);
          --m_count;
          continue;
        }
        // An observer of one sender does not get notifications posted with a null sender.
        if (entry.anySender || (sender && entry.sender.Is(sender))) snapshot.push_back(*e);
        ++e;
      }
      if (list.empty()) m_byName.erase(it);
    };
    collect(std::string(name));
    // An empty posted name has already collected the nameless observers, and a second pass would
    // deliver to them twice.
    if (!name.empty()) {
      size_t named = snapshot.size();
      collect(std::string());
      if (named != snapshot.size() && named != 0) {
        // Both runs are sorted by id, so merging restores registration order: named 1, 4 and
        // nameless 2 become 1, 2, 4.
        std::inplace_merge(snapshot.begin(), snapshot.begin() + static_cast<ptrdiff_t>(named),
                           snapshot.end(), [](const EntryPtr& a, const EntryPtr& b) { return a->id < b->id; });
      }
    }
  }
  dead.clear();
  if (snapshot.empty()) return;
  // Shared so that deliveries posted to other threads keep the info (and
  // the objects it holds) alive until they ran.
  auto note = std::make_shared<const Notification>(Notification{std::string(name), sender, std::move(info)});
  // The mutex is free here, so handlers may observe, remove or post. An observer added by a
  // handler is not in this snapshot and waits for the next post.
  for (const EntryPtr& entry : snapshot) Deliver(entry, note);
}

namespace {
void RunEntry(const NotificationHub::Handler& handler, const std::atomic<bool>& removed, bool hasOwner,
              const Weak<const void>& owner, const Notification& note) {
  // An entry may be removed after the snapshot was taken or while its delivery was queued, so the
  // flag is checked again just before the call. A removal on another thread does not wait for a
  // handler already past this check.
  if (removed.load()) return;
  std::shared_ptr<const void> alive;
  if (hasOwner) {
    alive = owner.Lock();  // kept alive while its handler runs
    if (!alive) return;
  }
  handler(note);
}
}  // namespace

void NotificationHub::Deliver(const EntryPtr& entry, const std::shared_ptr<const Notification>& note) {
  // On the executor's own thread the handler finishes before Post returns; otherwise it is queued
  // and may run later.
  if (!entry->executor.IsValid() || entry->executor.IsCurrent()) {
    RunEntry(entry->handler, entry->removed, entry->hasOwner, entry->owner, *note);
  } else {
    entry->executor.Post([entry, note] {
      RunEntry(entry->handler, entry->removed, entry->hasOwner, entry->owner, *note);
    });
  }
}

Observation& Observation::operator=(Observation&& other) noexcept {
  if (this != &other) {
    // Ends the observation held so far before taking over the other one. The other's id is
    // cleared, so just one of the two removes the observer.
    Reset();
    m_hub = std::move(other.m_hub);
    m_id = other.m_id;
    other.m_id = 0;
  }
  return *this;
}

void Observation::Reset() {
  if (m_id == 0) return;
  // The hub is held weakly and may already be gone, in which case there is nothing to remove.
  if (auto hub = m_hub.lock()) hub->Remove(m_id);
  m_id = 0;
  m_hub.reset();
}

std::shared_ptr<ReplySlot> ReplySlot::From(const Dictionary& info, std::string_view key) {
  // Null when the object under key is not a ReplySlot.
  return std::dynamic_pointer_cast<ReplySlot>(info.Get(key).ObjectValue());
}

void ReplySlot::Set(Value value) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_value = std::move(value);
  // A string also becomes the text that AppendText extends: Set("ab") and then AppendText("c")
  // gives "abc".
  if (const std::string* s = m_value.StringPtr()) m_text = *s;
  m_filled = true;
}

Value ReplySlot::Get() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_value.IsNull() && !m_text.empty()) return Value(m_text);
  return m_value;
}

// Tells a slot that was set to null from one that was never set.
bool ReplySlot::Filled() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_filled;
}

void ReplySlot::AppendText(std::string_view text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_text.append(text);
  // Keeps the value in step, so Get returns all the text appended so far.
  m_value = Value(m_text);
  m_filled = true;
}

std::string ReplySlot::Text() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_text;
}

}  // namespace platform
