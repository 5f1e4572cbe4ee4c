#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/foundation/Executor.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

namespace platform {

struct Notification {
  std::string name;
  ObjectRef sender;  // may be null
  Dictionary info;
};

// Named notifications delivered synchronously on the poster's thread, in
// registration order, over the observers registered when Post began: one
// removed meanwhile is skipped, one added meanwhile waits for the next post.
// Owners and senders are held weakly by identity: a dead owner's observers
// are dropped, and an observer of a sender that died never matches again,
// not even an object later made at the same address. No lock is held while
// handlers run, so handlers may post, observe and remove.
// Any thread. Owned by the Environment (Default); dies with it.
class NotificationHub {
 public:
  using Handler = std::function<void(const Notification&)>;
  using ObserverId = uint64_t;

  static std::shared_ptr<NotificationHub> Default();

  NotificationHub() = default;
  NotificationHub(const NotificationHub&) = delete;
  NotificationHub& operator=(const NotificationHub&) = delete;

  // An empty name observes every name; a null sender every sender. A null
  // owner keeps the observer until it is removed by id.
  ObserverId Observe(const std::shared_ptr<const void>& owner, std::string_view name,
                     const ObjectRef& sender, Handler handler);
  // The handler runs inline when the post happens on the executor's thread,
  // else it is posted there with a copy of the notification.
  ObserverId ObserveOn(Executor executor, const std::shared_ptr<const void>& owner,
                       std::string_view name, const ObjectRef& sender, Handler handler);

  // Removes the owner's observers; with a name, only those of that name
  // (an empty name: every name), with a sender, only those of that sender.
  void Remove(const std::shared_ptr<const void>& owner);
  void Remove(const std::shared_ptr<const void>& owner, std::string_view name);
  void Remove(const std::shared_ptr<const void>& owner, std::string_view name, const ObjectRef& sender);
  void Remove(ObserverId id);

  void Post(std::string_view name, const ObjectRef& sender = nullptr, Dictionary info = {});

  // Live registrations (for tests and leak checks).
  size_t ObserverCount() const;

 private:
  struct Entry {
    ObserverId id;
    std::string name;  // empty: any
    bool anySender;
    Weak<Object> sender;
    bool hasOwner;
    Weak<const void> owner;
    Handler handler;
    Executor executor;
    std::atomic<bool> removed{false};
  };
  using EntryPtr = std::shared_ptr<Entry>;

  ObserverId Add(Executor executor, const std::shared_ptr<const void>& owner, std::string_view name,
                 const ObjectRef& sender, Handler handler);
  void RemoveWhere(const std::function<bool(const Entry&)>& match);
  static void Deliver(const EntryPtr& entry, const std::shared_ptr<const Notification>& note);

  mutable std::mutex m_mutex;
  ObserverId m_nextId = 1;
  // By name; observers of every name under the empty key.
  std::unordered_map<std::string, std::vector<EntryPtr>> m_byName;
  size_t m_count = 0;
};

// Removes its observer when destroyed; for observers that are not objects.
class Observation {
 public:
  Observation() = default;
  Observation(std::shared_ptr<NotificationHub> hub, NotificationHub::ObserverId id)
      : m_hub(std::move(hub)), m_id(id) {}
  ~Observation() { Reset(); }
  Observation(Observation&& other) noexcept : m_hub(std::move(other.m_hub)), m_id(other.m_id) {
    other.m_id = 0;
  }
  Observation& operator=(Observation&& other) noexcept;
  Observation(const Observation&) = delete;
  Observation& operator=(const Observation&) = delete;

  void Reset();
  bool Active() const { return m_id != 0; }

 private:
  std::weak_ptr<NotificationHub> m_hub;
  NotificationHub::ObserverId m_id = 0;
};

// The answer to a request carried in a notification's info: observers fill
// it during delivery, the poster reads it once Post returns.
// Any thread (observers may run on other threads).
class ReplySlot : public Object {
 public:
  static std::shared_ptr<ReplySlot> Create() { return Make<ReplySlot>(); }
  // The slot inside a notification's info under key, if any.
  static std::shared_ptr<ReplySlot> From(const Dictionary& info, std::string_view key);

  void Set(Value value);
  Value Get() const;
  bool Filled() const;
  // The text form: observers append to it, as to a mutable string.
  void AppendText(std::string_view text);
  std::string Text() const;

 private:
  mutable std::mutex m_mutex;
  Value m_value;
  std::string m_text;
  bool m_filled = false;
};

}  // namespace platform
