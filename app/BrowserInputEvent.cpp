/*
 * Turns input events into a little-endian byte form and back, gives them process-wide ids and
 * remembers which ids this process has met. Packing works out the size first and lets Writer fill
 * one buffer of exactly that size; decoding checks the length before Reader moves on, because
 * neither cursor knows where its buffer ends. PackedSize, SerializePackData and
 * DeserializePackData each spell out the same layout and must change together.
 */
#include "app/BrowserInputEvent.h"

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>

#include "base/memory/BlockStream.h"
#include "base/memory/MemoryBucketManager.h"
#include "base/system/PlatformUtil.h"
#include "base/thread/RecursiveLock.h"
#include "platform/foundation/Clock.h"

namespace quorvex {

namespace {

// The last id handed out; never 0.
std::atomic<uint32_t> g_lastId{1};

double WallSeconds() { return static_cast<double>(platform::Clock::WallMicros()) / 1e6; }

// The ids seen by this process in two generations, each an open-addressed
// table of id -> first-sight milliseconds (id 0 marks a free slot, as 0 is
// never recorded). A generation takes at most kGenerationLimit + 1 ids, so a
// table stays under half full.
class RepeatFilter {
 public:
  static constexpr uint32_t kGenerationLimit = 1000;

  // Answers true with the first sight when the id is known; otherwise
  // records it now.
  bool SeenBefore(uint32_t id, TickTimestamp* firstSeen) {
    // Lookup and insert share one lock, so of two threads asking about the same new id just one is
    // told false.
    RecursiveLocker locker(m_lock);
    Table& current = m_tables[m_current];
    Table& previous = m_tables[m_current ^ 1];
    uint32_t ms = 0;
    // A hit changes nothing: an id found in the older table is not copied to the newer one, so
    // repeats do not extend its life.
    if (current.Find(id, ms) || previous.Find(id, ms)) {
      if (firstSeen) *firstSeen = TickTimestamp(ms);
      return true;
    }
    // The first 1001 ids fill table 0; the 1002nd finds count at 1001, clears table 1 and goes
    // there; the 2003rd clears table 0. The 1001st id is thus still known 1001 new ids later.
    if (current.count > kGenerationLimit) {
      previous.Clear();
      m_current ^= 1;
    }
    // Indexed afresh, because current still refers to the table that was full before the switch.
    m_tables[m_current].Insert(id, GetTickTimestamp().GetMilliseconds());
    return false;
  }

  void Forget() {
    RecursiveLocker locker(m_lock);
    m_tables[0].Clear();
    m_tables[1].Clear();
    m_current = 0;
  }

 private:
  struct Table {
    static constexpr uint32_t kBits = 11;
    static constexpr uint32_t kSlots = 1u << kBits;
    static_assert(kSlots >= 2 * (kGenerationLimit + 1));

    uint32_t ids[kSlots] = {};
    uint32_t times[kSlots] = {};
    uint32_t count = 0;

    // Keeping the top 11 bits of the wrapped product scatters consecutive ids over slots 0 to
    // 2047: id 1 starts at 1265, id 2 at 483.
    static uint32_t Home(uint32_t id) { return (id * 2654435761u) >> (32 - kBits); }

    // The loop ends only because a table under half full has a free slot to run into. Id 0 would
    // match such a slot and count as found, so callers must keep it out.
    bool Find(uint32_t id, uint32_t& ms) const {
      for (uint32_t slot = Home(id);; slot = (slot + 1) & (kSlots - 1)) {
        if (ids[slot] == id) {
          ms = times[slot];
          return true;
        }
        if (ids[slot] == 0) return false;
      }
    }
    void Insert(uint32_t id, uint32_t ms) {
      uint32_t slot = Home(id);
      while (ids[slot] != 0) slot = (slot + 1) & (kSlots - 1);
      ids[slot] = id;
      times[slot] = ms;
      ++count;
    }
    void Clear() {
      // The times may stay, since one is read only when its id matches and Insert writes both.
      std::memset(ids, 0, sizeof ids);
      count = 0;
    }
  };

  RecursiveLock m_lock;
  Table m_tables[2] GUARDED_BY(m_lock);
  uint32_t m_current GUARDED_BY(m_lock) = 0;
};

RepeatFilter& Filter() {
  // Made on first use and never destroyed: events may be checked while the
  // process exits.
  static RepeatFilter* filter = new RepeatFilter;
  return *filter;
}

using Touch = BrowserInputEvent::Touch;

// A touch's five numbers after its state lie in the record as on the wire
// (little-endian hosts copy them at once).
constexpr size_t kTouchNumbers = 5 * sizeof(int32_t);
// A span of 20 bytes shows that no padding lies between the five numbers, but not that the middle
// three keep their wire order: id, screenX, screenY, x, y.
static_assert(offsetof(Touch, y) + sizeof(int32_t) - offsetof(Touch, id) == kTouchNumbers);
static_assert(1 + kTouchNumbers == BrowserInputEvent::kTouchSize);
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// A cursor over a payload whose size was checked before the reads.
class Reader {
 public:
  explicit Reader(const uint8_t* at) : m_at(at) {}
  template <class T>
  T Read() {
    T value = wire::LoadLE<T>(m_at);
    m_at += sizeof(T);
    return value;
  }
  void Read(Touch& touch) {
    touch.state = Read<uint8_t>();
    if constexpr (kLittleEndian) {
      std::memcpy(&touch.id, m_at, kTouchNumbers);
      m_at += kTouchNumbers;
    } else {
      touch.id = Read<int32_t>();
      touch.screenX = Read<int32_t>();
      touch.screenY = Read<int32_t>();
      touch.x = Read<int32_t>();
      touch.y = Read<int32_t>();
    }
  }
  const uint8_t* At() const { return m_at; }

 private:
  const uint8_t* m_at;
};

class Writer {
 public:
  explicit Writer(uint8_t* at) : m_at(at) {}
  template <class T>
  void Write(T value) {
    wire::StoreLE(m_at, value);
    m_at += sizeof(T);
  }
  void Write(const Touch& touch) {
    Write<uint8_t>(touch.state);
    if constexpr (kLittleEndian) {
      std::memcpy(m_at, &touch.id, kTouchNumbers);
      m_at += kTouchNumbers;
    } else {
      Write<int32_t>(touch.id);
      Write<int32_t>(touch.screenX);
      Write<int32_t>(touch.screenY);
      Write<int32_t>(touch.x);
      Write<int32_t>(touch.y);
    }
  }
  // No length is written: the text is the last field, so the decoder takes whatever remains.
  void Write(const std::string& bytes) {
    if (!bytes.empty()) std::memcpy(m_at, bytes.data(), bytes.size());
    m_at += bytes.size();
  }
  const uint8_t* At() const { return m_at; }

 private:
  uint8_t* m_at;
};

}  // namespace

BrowserInputEvent::BrowserInputEvent() : timeStamp(WallSeconds()) {}

BrowserInputEvent::BrowserInputEvent(EventType type) : type(type), timeStamp(WallSeconds()) {}

BrowserInputEvent::BrowserInputEvent(EventType type, int32_t x, int32_t y, int32_t screenX, int32_t screenY,
                                     uint32_t modifiers)
    : type(type), modifiers(modifiers), timeStamp(WallSeconds()), x(x), y(y), screenX(screenX), screenY(screenY) {}

BrowserInputEvent::BrowserInputEvent(EventType type, int32_t x, int32_t y, int32_t screenX, int32_t screenY,
                                     float deltaX, float deltaY, bool flag, uint32_t modifiers)
    : type(type),
      modifiers(modifiers),
      timeStamp(WallSeconds()),
      x(x),
      y(y),
      screenX(screenX),
      screenY(screenY),
      deltaX(deltaX),
      deltaY(deltaY),
      flag(flag) {}

BrowserInputEvent::BrowserInputEvent(EventType type, const std::string& text, uint32_t modifiers)
    : type(type), modifiers(modifiers), timeStamp(WallSeconds()), text(text) {}

BrowserInputEvent::BrowserInputEvent(EventType type, const std::vector<Touch>& touches, uint32_t modifiers)
    : type(type), modifiers(modifiers), timeStamp(WallSeconds()), touches(touches) {}

// The three groups do not overlap and decide what follows the header. Types 0, 11 and 12 and bytes
// above 20 belong to none and pack as the header alone.
bool BrowserInputEvent::IsTextType(int32_t type) {
  switch (type) {
    case kTextEvent1:
    case kTextEvent2:
    case kTextEvent3:
    case kTextInput:
    case kGamePadButtonDown:
    case kGamePadButtonUp:
      return true;
    default:
      return false;
  }
}

bool BrowserInputEvent::IsPositionType(int32_t type) {
  switch (type) {
    case kMouseDown:
    case kMouseMove:
    case kMouseUp:
    case kPositionEvent7:
    case kScroll:
    case kTapPreview:
    case kClick:
    case kLongPressAction:
      return true;
    default:
      return false;
  }
}

bool BrowserInputEvent::IsTouchType(int32_t type) { return type >= kTouchStart && type <= kTouchEvent20; }

// A failed exchange reloads last, so the next number is worked out again from the fresh value.
// Relaxed order is enough because no other data depends on the counter. After 4294967295 comes 1,
// which skips 0.
uint32_t BrowserInputEvent::GetId() const {
  if (id != 0) return id;
  uint32_t last = g_lastId.load(std::memory_order_relaxed);
  uint32_t next;
  do {
    next = last == std::numeric_limits<uint32_t>::max() ? 1u : last + 1u;
  } while (!g_lastId.compare_exchange_weak(last, next, std::memory_order_relaxed));
  id = next;
  return id;
}

void BrowserInputEvent::SetLastIdForTesting(uint32_t lastId) {
  g_lastId.store(lastId == 0 ? 1u : lastId, std::memory_order_relaxed);
}

void BrowserInputEvent::ForgetSeenIdsForTesting() { Filter().Forget(); }

// The sum is 64 bits wide so that a huge text shows up as too large instead of wrapping. The text
// "abc" gives 18 + 4 + 3 = 25, where the 4 bytes are textValue and not a length; a move gives 34,
// a scroll 43 and two touches 18 + 1 + 42 = 61.
uint64_t BrowserInputEvent::PackedSize() const {
  const int32_t wireType = WireType(type);
  uint64_t size = kHeaderSize;
  if (IsTextType(wireType)) {
    size += 4 + text.size();
  } else if (IsPositionType(wireType)) {
    size += 16;
    if (wireType == kScroll) size += 9;
  } else if (IsTouchType(wireType)) {
    size += 1 + uint64_t{kTouchSize} * touches.size();
  }
  return size;
}

bool BrowserInputEvent::SerializePackData(void*& data, uint32_t& size, void (*&freeFunction)(void*)) const {
  const int32_t wireType = WireType(type);
  // The refusals all come before GetId and the outputs, so a failed call assigns no id and leaves
  // the three arguments untouched.
  if (IsTouchType(wireType) && touches.size() > kMaxTouches) return false;
  const uint64_t packedSize = PackedSize();
  if (packedSize > std::numeric_limits<uint32_t>::max()) return false;
  auto* buffer = static_cast<uint8_t*>(BucketMalloc(static_cast<size_t>(packedSize)));
  if (!buffer) return false;
  Writer out(buffer);
  out.Write<uint8_t>(kFormWritten);
  out.Write<uint32_t>(GetId());
  out.Write<uint8_t>(static_cast<uint8_t>(wireType));
  out.Write<uint32_t>(modifiers);
  out.Write<double>(timeStamp);
  if (IsTextType(wireType)) {
    out.Write<uint32_t>(textValue);
    out.Write(text);
  } else if (IsPositionType(wireType)) {
    out.Write<int32_t>(x);
    out.Write<int32_t>(y);
    out.Write<int32_t>(screenX);
    out.Write<int32_t>(screenY);
    if (wireType == kScroll) {
      out.Write<float>(deltaX);
      out.Write<float>(deltaY);
      out.Write<uint8_t>(flag ? 1 : 0);
    }
  } else if (IsTouchType(wireType)) {
    out.Write<uint8_t>(static_cast<uint8_t>(touches.size()));
    for (const Touch& touch : touches) out.Write(touch);
  }
  data = buffer;
  size = static_cast<uint32_t>(packedSize);
  freeFunction = BucketFree;
  return true;
}

bool BrowserInputEvent::DeserializePackData(const uint8_t* data, uint32_t size) {
  auto refuse = [this] {
    DebugStringPrint("ERROR! Bad BrowserInputEvent format.");
    type = kNoEvent;
    return false;
  };
  if (!data || size < kHeaderSize || (data[0] != kFormWritten && data[0] != kFormShortPosition)) return refuse();
  const bool shortPosition = data[0] == kFormShortPosition;
  Reader in(data + 1);
  id = in.Read<uint32_t>();
  const uint8_t wireType = in.Read<uint8_t>();
  type = static_cast<EventType>(wireType);
  modifiers = in.Read<uint32_t>();
  timeStamp = in.Read<double>();

  // The smallest size the type allows, tested before the old content is cleared. A scroll is also
  // a position type, so it needs 18 + 16 + 9 = 43 bytes, or 35 in the short form.
  uint64_t least = kHeaderSize;
  if (IsTextType(wireType)) least += 4;
  if (IsPositionType(wireType)) least += shortPosition ? 8 : 16;
  if (wireType == kScroll) least += 9;
  if (IsTouchType(wireType)) least += 1;
  if (size < least) return refuse();

  // What the type does not carry is cleared; the text and the touch list
  // keep their memory for the next event decoded into this one.
  textValue = 0;
  x = y = screenX = screenY = 0;
  deltaX = deltaY = 0;
  flag = false;
  if (!IsTextType(wireType)) text.clear();
  if (!IsTouchType(wireType)) touches.clear();

  if (IsTextType(wireType)) {
    textValue = in.Read<uint32_t>();
    text.assign(reinterpret_cast<const char*>(in.At()), data + size - in.At());
    return true;
  }
  if (IsPositionType(wireType)) {
    x = in.Read<int32_t>();
    y = in.Read<int32_t>();
    if (shortPosition) {
      screenX = x;
      screenY = y;
    } else {
      screenX = in.Read<int32_t>();
      screenY = in.Read<int32_t>();
    }
    if (wireType == kScroll) {
      deltaX = in.Read<float>();
      deltaY = in.Read<float>();
      flag = in.Read<uint8_t>() != 0;
    }
  } else if (IsTouchType(wireType)) {
    const uint8_t count = in.Read<uint8_t>();
    // The count comes from the payload, so it is held against the size before the list grows: 2
    // touches need 19 + 42 = 61 bytes.
    if (size < least + uint64_t{kTouchSize} * count) return refuse();
    touches.resize(count);
    for (Touch& touch : touches) in.Read(touch);
  }
  // Left-over bytes are refused for every type but text. The fields are already overwritten by
  // now, so a caller must go by the answer and not by the content.
  if (in.At() != data + size) return refuse();
  return true;
}

// Asking is also recording: the first call for an id answers false, a second one soon after true.
// Id 0 is turned away here because it marks free slots in the filter, and asking does not assign
// an id.
bool BrowserInputEvent::IsRedundant(TickTimestamp* firstSeen) const {
  if (id == 0) return false;
  return Filter().SeenBefore(id, firstSeen);
}

}  // namespace quorvex
