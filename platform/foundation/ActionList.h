#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/foundation/Object.h"

namespace platform {

// Event bits of controls, by the numbers callers quote.
namespace control_event {
inline constexpr uint32_t kTouchDown = 1u << 0;
inline constexpr uint32_t kTouchDownRepeat = 1u << 1;
inline constexpr uint32_t kTouchDragInside = 1u << 2;
inline constexpr uint32_t kTouchDragOutside = 1u << 3;
inline constexpr uint32_t kTouchDragEnter = 1u << 4;
inline constexpr uint32_t kTouchDragExit = 1u << 5;
inline constexpr uint32_t kTouchUpInside = 1u << 6;
inline constexpr uint32_t kTouchUpOutside = 1u << 7;
inline constexpr uint32_t kTouchCancel = 1u << 8;
inline constexpr uint32_t kValueChanged = 1u << 12;
inline constexpr uint32_t kEditingDidBegin = 1u << 16;
inline constexpr uint32_t kEditingChanged = 1u << 17;
inline constexpr uint32_t kEditingDidEnd = 1u << 18;
inline constexpr uint32_t kEditingDidEndOnExit = 1u << 19;
inline constexpr uint32_t kAllTouchEvents = 0x0fffu;
inline constexpr uint32_t kAllEvents = 0xffffffffu;
}  // namespace control_event

// What a control passes with an action (the input event, when there is one).
class ActionEvent {
 public:
  virtual ~ActionEvent() = default;
};

// Actions registered for event bits. Owners are held weakly: a dead owner's
// actions are skipped and dropped. Send runs the matching actions in
// registration order over the list as it was when Send began (an action
// removed meanwhile is skipped).
// Main thread only; owned by its control.
class ActionList {
 public:
  using Action = std::function<void(const std::shared_ptr<Object>& sender, const ActionEvent* event)>;
  using ActionId = uint64_t;

  // A null owner keeps the action until removed by id.
  ActionId Add(uint32_t mask, Action action, const std::shared_ptr<const void>& owner);
  // Takes the bits of mask away from the owner's actions (all of them for
  // kAllEvents); an action left with no bits goes.
  void Remove(const std::shared_ptr<const void>& owner, uint32_t mask = control_event::kAllEvents);
  void Remove(ActionId id);
  void Send(uint32_t mask, const std::shared_ptr<Object>& sender, const ActionEvent* event = nullptr);

  // The bits any live action listens to.
  uint32_t Mask() const;
  size_t Count() const;

 private:
  struct Entry {
    ActionId id;
    uint32_t mask;
    bool hasOwner;
    Weak<const void> owner;
    Action action;
    bool removed = false;
  };
  void Prune();
  std::vector<std::shared_ptr<Entry>> m_entries;
  ActionId m_nextId = 1;
};

}  // namespace platform
