#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/system/TickTimestamp.h"

namespace quorvex {

// One item of user input as the device reports it to the rendering server:
// presses, moves, clicks, taps, scrolling, typed text, focus moves, game-pad
// buttons and multi-touch. It travels in its packed form (form byte 0xF2
// written, 0xF1 also read) as a PackValue blob.
//
// Threads: a plain value, used by one thread at a time. The id counter and
// the repeat filter behind GetId and IsRedundant are process-wide and may be
// used from any thread at once.
struct BrowserInputEvent {
  // The numbers are fixed by the packed form; a decoded event may carry any
  // number from 0 to 255.
  enum EventType : int32_t {
    kNoEvent = 0,
    kTextEvent1 = 1,
    kTextEvent2 = 2,
    kTextEvent3 = 3,
    kMouseDown = 4,
    kMouseMove = 5,
    kMouseUp = 6,
    kPositionEvent7 = 7,
    kScroll = 8,
    kTapPreview = 9,
    kTextInput = 10,
    kFocusNext = 11,
    kFocusPrevious = 12,
    kClick = 13,
    kGamePadButtonDown = 14,
    kGamePadButtonUp = 15,
    kLongPressAction = 16,
    kTouchStart = 17,
    kTouchMove = 18,
    kTouchEnd = 19,
    kTouchEvent20 = 20,
  };

  // The kind of clipboard data in the device's clipboard packages; passed
  // through unchanged, never carried by an event.
  enum ClipboardDataType : int32_t { kClipboardPlainText = 0 };

  // Modifier bit asking the receiver to acknowledge the event.
  static constexpr uint32_t kAcknowledgeModifier = 0x2000;

  // Touch states the builders set.
  enum TouchState : uint8_t {
    kTouchBegan = 0,
    kTouchMoved = 1,
    kTouchStationary = 2,
    kTouchEnded = 3,
    kTouchCancelled = 4,
  };

  struct Touch {
    uint8_t state = 0;
    int32_t id = 0;
    int32_t screenX = 0;
    int32_t screenY = 0;
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const Touch&) const = default;
  };

  // Sizes of the packed form.
  static constexpr uint32_t kHeaderSize = 18;
  static constexpr uint32_t kTouchSize = 21;
  static constexpr uint8_t kFormWritten = 0xF2;
  static constexpr uint8_t kFormShortPosition = 0xF1;
  // The count of touches is one byte.
  static constexpr size_t kMaxTouches = 255;

  // Each stamps timeStamp with the wall clock and leaves id 0.
  BrowserInputEvent();
  explicit BrowserInputEvent(EventType type);
  BrowserInputEvent(EventType type, int32_t x, int32_t y, int32_t screenX, int32_t screenY, uint32_t modifiers);
  BrowserInputEvent(EventType type, int32_t x, int32_t y, int32_t screenX, int32_t screenY, float deltaX,
                    float deltaY, bool flag, uint32_t modifiers);
  BrowserInputEvent(EventType type, const std::string& text, uint32_t modifiers);
  BrowserInputEvent(EventType type, const std::vector<Touch>& touches, uint32_t modifiers);

  // The event's id, assigning the next process-wide one when it has none.
  // Ids are never 0; the first one handed out is 2.
  uint32_t GetId() const;

  // The packed form in memory from BucketMalloc, freed with BucketFree.
  // Assigns an id first when the event has none. False when the memory
  // cannot be had or the event cannot be packed (more than 255 touches, or
  // a text too long for a 32-bit size).
  bool SerializePackData(void*& data, uint32_t& size, void (*&freeFunction)(void*)) const;
  // Fills the event from a packed form. A payload that is not exactly one
  // packed event is refused with one log line: type becomes 0 (fields read
  // before the fault keep their values) and the answer is false.
  bool DeserializePackData(const uint8_t* data, uint32_t size);

  // Whether this id was seen by this process before; the first sight is
  // recorded. An id stays known for at least 1001 later events. When the id
  // was seen and firstSeen is not null, the time of the first sight goes
  // there. Id 0 is never a repeat.
  bool IsRedundant(TickTimestamp* firstSeen = nullptr) const;

  // The packed size of the event's type and content.
  uint64_t PackedSize() const;

  // The type as the packed form carries it: its low byte. Groups of types
  // are judged by this byte, whatever the upper bits hold.
  static int32_t WireType(int32_t type) { return static_cast<uint8_t>(type); }
  static bool IsTextType(int32_t type);
  static bool IsPositionType(int32_t type);
  static bool IsTouchType(int32_t type);

  // The last id handed out; the next one follows it (0 is skipped).
  static void SetLastIdForTesting(uint32_t id);
  // Empties the process's record of seen ids (IsRedundant), as at start.
  static void ForgetSeenIdsForTesting();

  // Assigned by GetId and by packing, which the const packing path may do.
  mutable uint32_t id = 0;
  EventType type = kNoEvent;
  uint32_t modifiers = 0;
  double timeStamp = 0;
  uint32_t textValue = 0;
  std::string text;
  int32_t x = 0;
  int32_t y = 0;
  int32_t screenX = 0;
  int32_t screenY = 0;
  float deltaX = 0;
  float deltaY = 0;
  bool flag = false;
  std::vector<Touch> touches;
};

}  // namespace quorvex
