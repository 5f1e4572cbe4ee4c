/*
 * Checks the packed byte form of BrowserInputEvent, its id counter and its filter for repeated
 * ids. The form tests spell out expected bytes as hex with Fixed and Header, compare them with
 * what Pack takes from a PackValue blob, and decode them again. The id counter and the filter are
 * shared by the whole process, so tests that depend on their state set it first, and the two
 * filter tests use separate id ranges.
 */
#include "app/BrowserInputEvent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding/PackValue.h"
#include "testing/Hex.h"
#include "testing/fakes/LogCapture.h"

namespace quorvex {
namespace {

using Event = BrowserInputEvent;
using testing_support::HexBytes;

constexpr char kBadFormat[] = "ERROR! Bad BrowserInputEvent format.";

// The packed bytes of an event, as a PackValue blob carries them.
std::vector<uint8_t> Pack(const Event& event) {
  const PackValue value(event);
  EXPECT_TRUE(value.IsBlob());
  return std::vector<uint8_t>(value.GetBlobData(), value.GetBlobData() + value.GetBlobSize());
}

// Fixed id and time stamp (1.5 s: 00 00 00 00 00 00 F8 3F) so the bytes are
// known.
Event Fixed(Event event) {
  event.id = 0x01020304;
  event.timeStamp = 1.5;
  return event;
}

// Header bytes after the form byte: id 04 03 02 01, the type byte, the
// modifiers, the time stamp 1.5.
std::string Header(const std::string& typeByte, const std::string& modifiers = "00 00 00 00") {
  // 17 bytes, or 18 with the form byte: 4 for the id, 1 for the type, 4 for the modifiers and 8
  // for the time stamp. The trailing space lets callers append the payload directly.
  return "04 03 02 01 " + typeByte + " " + modifiers + " 00 00 00 00 00 00 F8 3F ";
}

std::string Zeros(int count) {
  std::string hex;
  for (int i = 0; i < count; ++i) hex += "00 ";
  return hex;
}

// Each touch packs to 21 bytes: one byte, then five 4-byte little-endian numbers. The -2 covers a
// negative number, which travels as FE FF FF FF.
std::vector<Event::Touch> TwoTouches() {
  return {{0, 7, 100, 200, 10, 20}, {3, -2, 1, 2, 3, 4}};
}

TEST(BrowserInputEventTest, PackedFormOfEveryTypeGroup) {
  struct Case {
    const char* name;
    Event event;
    std::string hex;
  } cases[] = {
      {"text 10 \"abc\" is 25 bytes",
       Fixed(Event(Event::kTextInput, std::string("abc"), 0x2000)),
       "F2 " + Header("0A", "00 20 00 00") + "00 00 00 00 61 62 63"},
      {"game-pad button names travel as text", Fixed(Event(Event::kGamePadButtonDown, std::string("A"), 0)),
       "F2 " + Header("0E") + "00 00 00 00 41"},
      {"empty text", Fixed(Event(Event::kTextEvent2, std::string(), 0)), "F2 " + Header("02") + "00 00 00 00"},
      {"type 11 is the 18-byte header", Fixed(Event(Event::kFocusNext)), "F2 " + Header("0B")},
      {"type 0 is the header", Fixed(Event()), "F2 " + Header("00")},
      {"unlisted type 21 is the header", Fixed(Event(static_cast<Event::EventType>(21))), "F2 " + Header("15")},
      {"type 9 is 34 bytes", Fixed(Event(Event::kTapPreview, 1, -2, 300, 400, 0x2000)),
       "F2 " + Header("09", "00 20 00 00") + "01 00 00 00 FE FF FF FF 2C 01 00 00 90 01 00 00"},
      {"type 13 click", Fixed(Event(Event::kClick, 5, 6, 7, 8, 0x40)),
       "F2 " + Header("0D", "40 00 00 00") + "05 00 00 00 06 00 00 00 07 00 00 00 08 00 00 00"},
      {"type 8 is 43 bytes", Fixed(Event(Event::kScroll, 1, 2, 3, 4, -1.0f, 1.0f, true, 0)),
       "F2 " + Header("08") + "01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 00 00 80 BF 00 00 80 3F 01"},
      {"type 17 with two touches is 61 bytes", Fixed(Event(Event::kTouchStart, TwoTouches(), 0)),
       "F2 " + Header("11") + "02 " + "00 07 00 00 00 64 00 00 00 C8 00 00 00 0A 00 00 00 14 00 00 00 " +
           "03 FE FF FF FF 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00"},
      {"type 19 without touches", Fixed(Event(Event::kTouchEnd, std::vector<Event::Touch>(), 0)),
       "F2 " + Header("13") + "00"},
  };
  // One size per case, in the same order, as a second check on the hand-written hex. Text takes 18
  // + 4 + its length, a position adds 16 to the header, and two touches give 18 + 1 + 2 * 21 = 61.
  const size_t sizes[] = {25, 23, 22, 18, 18, 18, 34, 34, 43, 61, 19};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> expected = HexBytes(c.hex);
    EXPECT_EQ(expected.size(), sizes[i]);
    EXPECT_EQ(c.event.PackedSize(), sizes[i]);
    EXPECT_EQ(Pack(c.event), expected);

    Event decoded;
    // Decodes the written-out bytes, not Pack's output, so a mistake shared by encoder and decoder
    // still shows. Fields the type does not carry are compared too.
    ASSERT_TRUE(decoded.DeserializePackData(expected.data(), static_cast<uint32_t>(expected.size())));
    EXPECT_EQ(decoded.id, c.event.id);
    EXPECT_EQ(decoded.type, c.event.type);
    EXPECT_EQ(decoded.modifiers, c.event.modifiers);
    EXPECT_EQ(decoded.timeStamp, c.event.timeStamp);
    EXPECT_EQ(decoded.text, c.event.text);
    EXPECT_EQ(decoded.x, c.event.x);
    EXPECT_EQ(decoded.y, c.event.y);
    EXPECT_EQ(decoded.screenX, c.event.screenX);
    EXPECT_EQ(decoded.screenY, c.event.screenY);
    EXPECT_EQ(decoded.deltaX, c.event.deltaX);
    EXPECT_EQ(decoded.deltaY, c.event.deltaY);
    EXPECT_EQ(decoded.flag, c.event.flag);
    EXPECT_EQ(decoded.touches, c.event.touches);
  }
}

// The 0xF1 form holds one x and y where 0xF2 holds four numbers, and the decoder uses that pair
// for the screen position as well. FD FF FF FF is -3 in two's complement.
TEST(BrowserInputEventTest, ShortPositionFormCopiesThePositionToTheScreen) {
  // Form 0xF1, type 4 at (-3, 9): 26 bytes.
  const std::vector<uint8_t> bytes = HexBytes("F1 " + Header("04") + "FD FF FF FF 09 00 00 00");
  ASSERT_EQ(bytes.size(), 26u);
  Event event;
  ASSERT_TRUE(event.DeserializePackData(bytes.data(), 26));
  EXPECT_EQ(event.type, Event::kMouseDown);
  EXPECT_EQ(event.id, 0x01020304u);
  EXPECT_EQ(event.x, -3);
  EXPECT_EQ(event.y, 9);
  EXPECT_EQ(event.screenX, -3);
  EXPECT_EQ(event.screenY, 9);

  // A short-form scroll: 18 + 8 + 9 bytes.
  const std::vector<uint8_t> scroll =
      HexBytes("F1 " + Header("08") + "01 00 00 00 02 00 00 00 00 00 80 3F 00 00 00 00 00");
  ASSERT_EQ(scroll.size(), 35u);
  ASSERT_TRUE(event.DeserializePackData(scroll.data(), 35));
  EXPECT_EQ(event.screenX, 1);
  EXPECT_EQ(event.screenY, 2);
  EXPECT_EQ(event.deltaX, 1.0f);
  EXPECT_FALSE(event.flag);
}

// A payload needs a known form byte and exactly the length its type and touch count call for.
// Three announced touches need 1 + 63 bytes after the header, but two supply only 1 + 42. The
// first case keeps 16 header bytes at three characters each, which with F2 makes 17, one short of
// a header.
TEST(BrowserInputEventTest, MalformedPayloadsAreRefusedWithOneLineEach) {
  const std::string touchHead = "F2 " + Header("11");
  const std::string touch = "00 07 00 00 00 64 00 00 00 C8 00 00 00 0A 00 00 00 14 00 00 00 ";
  struct Case {
    const char* name;
    std::string hex;
  } cases[] = {
      {"17 bytes", "F2 " + Header("0B").substr(0, 16 * 3)},
      {"nothing", ""},
      {"another form byte", "F3 " + Header("0B")},
      {"form byte 0", "00 " + Header("0B")},
      {"a trailing byte after type 11", "F2 " + Header("0B") + "00"},
      {"a trailing byte after a position", "F2 " + Header("04") + Zeros(16) + "00"},
      {"a position cut short", "F2 " + Header("04") + "01 00 00 00 02 00 00 00"},
      {"a text type without its number", "F2 " + Header("0A") + "00 00"},
      {"a scroll without its flag", "F2 " + Header("08") + "01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 "
                                                           "00 00 80 BF 00 00 80 3F"},
      {"three touches announced, two held", touchHead + "03 " + touch + touch},
      {"one touch announced, two held", touchHead + "01 " + touch + touch},
      {"a touch type without its count", touchHead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = HexBytes(c.hex);
    testing_support::LogCapture log;
    // Starts as a click, so kNoEvent below shows that the failed decode reset the type.
    Event event(Event::kClick, 1, 2, 3, 4, 0);
    EXPECT_FALSE(event.DeserializePackData(bytes.data(), static_cast<uint32_t>(bytes.size())));
    EXPECT_EQ(event.type, Event::kNoEvent);
    const std::vector<std::string> lines = log.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kBadFormat), 1);
  }
}

TEST(BrowserInputEventTest, AValueThatIsNoBlobUnpacksAsNoEvent) {
  EXPECT_EQ(PackValue(std::string("text")).As<Event>().type, Event::kNoEvent);
  EXPECT_EQ(PackValue(7).As<Event>().type, Event::kNoEvent);
  const Event typed(Event::kTextInput, std::string("hello"), 0);
  const Event back = PackValue(typed).As<Event>();
  EXPECT_EQ(back.type, Event::kTextInput);
  EXPECT_EQ(back.text, "hello");
  EXPECT_EQ(back.id, typed.id);
}

// The touch count travels in one byte, so 256 touches give a null value and 255 is the most that
// packs: 18 + 1 + 5355 = 5374 bytes, with the count at offset 18, right after the header.
TEST(BrowserInputEventTest, EventsThatCannotBePackedGiveNoValue) {
  Event crowded(Event::kTouchMove, std::vector<Event::Touch>(256), 0);
  EXPECT_TRUE(PackValue(crowded).IsNull());
  crowded.touches.resize(255);
  const PackValue full(crowded);
  ASSERT_TRUE(full.IsBlob());
  EXPECT_EQ(full.GetBlobSize(), 18u + 1u + 21u * 255u);
  EXPECT_EQ(full.GetBlobData()[18], 255);
  // Packing reads the type's low byte, as the decoder will.
  Event wide(static_cast<Event::EventType>(0x10A), std::string("x"), 0);
  const std::vector<uint8_t> bytes = Pack(wide);
  ASSERT_EQ(bytes.size(), 23u);
  // Offset 5 is the type byte, after the form byte and four id bytes. 0x10A is cut to 0x0A, which
  // also selects the text layout: 18 + 4 + 1 = 23 bytes.
  EXPECT_EQ(bytes[5], 0x0A);
}

// GetId hands out the last id plus one and passes over 0, which marks an event without an id. From
// 0xFFFFFFFE the sequence is 0xFFFFFFFF, 1, 2.
TEST(BrowserInputEventTest, IdsStartAtTwoSkipZeroAndStay) {
  BrowserInputEvent::SetLastIdForTesting(1);
  EXPECT_EQ(Event().GetId(), 2u);
  EXPECT_EQ(Event().GetId(), 3u);

  BrowserInputEvent::SetLastIdForTesting(0xFFFFFFFEu);
  EXPECT_EQ(Event().GetId(), 0xFFFFFFFFu);
  EXPECT_EQ(Event().GetId(), 1u);
  EXPECT_EQ(Event().GetId(), 2u);

  // Packing gives an event without an id the next one, and keeps it.
  Event event(Event::kFocusPrevious);
  EXPECT_EQ(event.id, 0u);
  const std::vector<uint8_t> first = Pack(event);
  EXPECT_EQ(event.id, 3u);
  EXPECT_EQ(Pack(event), first);
  EXPECT_EQ(event.GetId(), 3u);
}

TEST(BrowserInputEventTest, IdsStayUniqueWhenThreadsPackAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  // Starts 10,000 ids before the wrap, so the 20,000 packs cross it while the threads run: half
  // the ids end at 0xFFFFFFFF, the other half run from 1 to 10,000.
  BrowserInputEvent::SetLastIdForTesting(0xFFFFFFFFu - kThreads * kEach / 2);
  std::vector<std::vector<uint32_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kEach; ++i) {
        Event event(Event::kTouchMove, std::vector<Event::Touch>(1), 0);
        const std::vector<uint8_t> bytes = Pack(event);
        uint32_t id = 0;
        std::memcpy(&id, bytes.data() + 1, 4);
        // Each thread appends to its own list and the outer vector is sized beforehand, so no lock
        // is needed.
        ids[t].push_back(id);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<uint32_t> all;
  for (const auto& list : ids) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(all.count(0u), 0u);
}

TEST(BrowserInputEventTest, RepeatFilterRemembersAGenerationAndForgetsAfterTwoSwaps) {
  // The process-wide filter as at start: an earlier run of this test offered
  // the same ids.
  BrowserInputEvent::ForgetSeenIdsForTesting();
  BrowserInputEvent::SetLastIdForTesting(0x50000000u);
  // An event without an id is not tracked, and IsRedundant does not assign one; otherwise the
  // second call would answer true.
  Event zero;
  EXPECT_FALSE(zero.IsRedundant());
  EXPECT_FALSE(zero.IsRedundant());

  Event watched;
  watched.GetId();
  TickTimestamp firstSeen;
  // The first sighting records the id and leaves firstSeen null; a repeat fills in the time of
  // that first record.
  EXPECT_FALSE(watched.IsRedundant(&firstSeen));
  EXPECT_TRUE(firstSeen.IsNull());
  EXPECT_TRUE(watched.IsRedundant(&firstSeen));
  EXPECT_FALSE(firstSeen.IsNull());
  const TickTimestamp recorded = firstSeen;

  // With the watched id these make 1001, too few to push it out. The equal time afterwards shows
  // that a repeat does not renew the record.
  for (int i = 0; i < 1000; ++i) {
    Event other;
    other.GetId();
    EXPECT_FALSE(other.IsRedundant());
  }
  TickTimestamp again;
  EXPECT_TRUE(watched.IsRedundant(&again));
  EXPECT_EQ(again, recorded);

  // Two generations of at most 1001 ids each later, it is gone.
  for (int i = 0; i < 2100; ++i) {
    // 2100 new ids exceed 2 * 1001 = 2002, so both swaps happen however full the current
    // generation was.
    Event other;
    other.GetId();
    other.IsRedundant();
  }
  EXPECT_FALSE(watched.IsRedundant());
  EXPECT_TRUE(watched.IsRedundant());
}

TEST(BrowserInputEventTest, RepeatFilterFromSeveralThreads) {
  // Each id is offered by two threads: exactly one of them sees it first.
  constexpr int kIds = 600;
  BrowserInputEvent::ForgetSeenIdsForTesting();
  BrowserInputEvent::SetLastIdForTesting(0x60000000u);
  std::vector<Event> events(kIds);
  // Ids are given before the threads start, because GetId writes to the event; the threads then
  // only read the shared events. 600 ids are too few for the filter to forget one between its two
  // offers.
  for (Event& event : events) event.GetId();
  std::vector<int> firsts(2, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes its own slot, so the counters need no lock. If both threads saw the
      // same id first, the sum would exceed 600.
      for (const Event& event : events) firsts[t] += event.IsRedundant() ? 0 : 1;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(firsts[0] + firsts[1], kIds);
}

}  // namespace
}  // namespace quorvex
