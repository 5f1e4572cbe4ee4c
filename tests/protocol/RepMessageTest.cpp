/*
 * Builds outgoing messages and compares the bytes they hold with bytes written out by hand. A
 * message is a four-byte id, a kind byte and a body, with integers in little-endian order;
 * attributes, a package's blocks or profile data join it after or during construction. The tests
 * read the finished stream through BytesOf, and look separately at the message's own send
 * iterator, which adding an attribute resets. The last test follows a completion from
 * SetCompletion through OnSendComplete to the protocol thread.
 */
#include "protocol/RepMessage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/protocol/ProtocolTestSupport.h"

namespace quorvex {
namespace {

using protocol_test::Bytes;

// Copies the whole stream through an iterator of its own, so the message's send position stays
// where it was and a test can go on to check or read the same message.
Bytes BytesOf(RepSendMessage& message) {
  BlockStream& stream = message.DataStream();
  Bytes out(stream.GetSize());
  BlockStream::Iterator it = stream.GetIterator();
  it.PeekData(out.data(), static_cast<uint32_t>(out.size()));
  return out;
}

// The smart pointer keeps the message alive for as long as its row, so rows can be built straight
// from new. The name appears only in the failure trace.
struct GoldenCase {
  const char* name;
  SmartPointer<RepSendMessage> message;
  Bytes expected;
};

TEST(RepMessageTest, FixedKindsMatchTheirHandWrittenBytes) {
  // The id 0x01020304 has four different bytes, so a wrong byte order shows: it must come out as
  // 04 03 02 01. The priority 4 has no place in the expected bytes.
  auto attributes = SmartPointer<RepSendAttributeMessage>(new RepSendAttributeMessage(4, 0x01020304));
  attributes->SetAttribute(-1, PackValue(1001));
  attributes->SetAttribute(std::string("abc"), PackValue(std::string("x")));
  auto create = SmartPointer<RepSendCreateMessage>(new RepSendCreateMessage(7, 9));
  create->SetAttribute(0, PackValue());
  // The id has bit 31 set and must survive as 01 00 00 80. A create does carry its priority, as
  // four bytes after the kind: 31 becomes 1F 00 00 00. The value 2.0 is a tag and the eight bytes
  // of the double, of which only the last, 0x40, is not zero.
  auto createNamed = SmartPointer<RepSendCreateMessage>(new RepSendCreateMessage(31, 0x80000001u));
  createNamed->SetAttribute(std::string("t"), PackValue(2.0));

  // The delete rows show that leaving out the third argument differs from passing false: without
  // it the message ends after the kind, while true and false each add one byte. In the disconnect
  // row -1100 is 0xFFFFFBB4, hence B4 FB FF FF.
  std::vector<GoldenCase> cases = {
      {"empty attributes", new RepSendAttributeMessage(3, 7), {0x07, 0, 0, 0, 0x01}},
      {"attribute records", attributes.get(),
       {0x04, 0x03, 0x02, 0x01, 0x01,                 // id, kind 1
        0x00, 0xFF, 0xFF, 0xFF, 0xFF,                 // key record: length 0, key -1
        0x02, 0xE9, 0x03, 0x00, 0x00,                 // int32 1001
        0x03, 'a', 'b', 'c', 0x0B, 0x01, 'x'}},        // named record, short string
      {"create", create.get(), {0x09, 0, 0, 0, 0x03, 0x07, 0, 0, 0, 0x00, 0, 0, 0, 0, 0x00}},
      {"create named", createNamed.get(),
       {0x01, 0, 0, 0x80, 0x03, 0x1F, 0, 0, 0, 0x01, 't', 0x03, 0, 0, 0, 0, 0, 0, 0, 0x40}},
      {"delete", new RepSendDeleteMessage(2, 5), {0x05, 0, 0, 0, 0x04}},
      {"delete flag 1", new RepSendDeleteMessage(2, 5, true), {0x05, 0, 0, 0, 0x04, 0x01}},
      {"delete flag 0", new RepSendDeleteMessage(9, 5, false), {0x05, 0, 0, 0, 0x04, 0x00}},
      {"addref", new RepSendAddRefMessage(1, 0x100), {0x00, 0x01, 0, 0, 0x06}},
      {"release", new RepSendReleaseMessage(1, 0x100), {0x00, 0x01, 0, 0, 0x07}},
      {"alive", new RepSendAliveMessage(0x11223344u), {0, 0, 0, 0, 0xF1, 0x44, 0x33, 0x22, 0x11}},
      {"suspend", new RepSendSuspendMessage(true), {0, 0, 0, 0, 0xFE, 0x01}},
      {"resume", new RepSendSuspendMessage(false), {0, 0, 0, 0, 0xFE, 0x00}},
      {"orderly disconnect", new RepSendDisconnectMessage(-1100), {0, 0, 0, 0, 0xFF, 0xB4, 0xFB, 0xFF, 0xFF}},
      {"disconnect 5", new RepSendDisconnectMessage(5), {0, 0, 0, 0, 0xFF, 0x05, 0, 0, 0}},
  };
  for (GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, BytesOf(*c.message));
  }
}

// These messages concern the connection and no object, so both the priority and the object id must
// be zero whatever argument the constructor takes.
TEST(RepMessageTest, ControlMessagesUsePriorityZeroAndObjectZero) {
  std::vector<SmartPointer<RepSendMessage>> control = {new RepSendHeartBeatMessage, new RepSendAliveMessage(1),
                                                       new RepSendSuspendMessage(true),
                                                       new RepSendDisconnectMessage(-1100)};
  for (auto& message : control) {
    EXPECT_EQ(0, message->GetPriority());
    EXPECT_EQ(0u, message->GetObjectId());
  }
}

TEST(RepMessageTest, HeartbeatCarriesTheCurrentClockAndAliveEchoesIt) {
  // The clock is read on both sides of the construction, because the exact value in the message
  // can't be known; it must lie between the two readings.
  uint32_t before = GetTickTimestamp().GetMilliseconds();
  SmartPointer<RepSendHeartBeatMessage> heartbeat(new RepSendHeartBeatMessage);
  uint32_t after = GetTickTimestamp().GetMilliseconds();
  Bytes bytes = BytesOf(*heartbeat);
  // Has to stop the test on a wrong size, since the lines below index and slice nine bytes: four
  // of id, one of kind, four of clock.
  ASSERT_EQ(9u, bytes.size());
  EXPECT_EQ((Bytes{0, 0, 0, 0, 0xF0}), Bytes(bytes.begin(), bytes.begin() + 5));
  uint32_t clock = protocol_test::GetU32(bytes.data() + 5);
  // The differences are taken unsigned and then read as signed, so a clock that wraps in between
  // still compares correctly: from 0xFFFFFFFE to 1 is a distance of 3, not a step backwards.
  EXPECT_LE(static_cast<int32_t>(clock - before), static_cast<int32_t>(after - before));
  EXPECT_GE(static_cast<int32_t>(clock - before), 0);

  SmartPointer<RepSendAliveMessage> alive(new RepSendAliveMessage(clock));
  Bytes echoed = BytesOf(*alive);
  // Skips the five header bytes, whose kinds differ, and compares the clock alone: the alive
  // message has to return the four bytes exactly as the heartbeat sent them.
  EXPECT_EQ(Bytes(bytes.begin() + 5, bytes.end()), Bytes(echoed.begin() + 5, echoed.end()));
}

// A name's length is written in one byte and length 0 marks a key record, so 1 to 255 is the whole
// range a name can have on the wire.
TEST(RepMessageTest, NamesOf1To255BytesAreWrittenOthersAreRefused) {
  SmartPointer<RepSendAttributeMessage> message(new RepSendAttributeMessage(1, 1));
  std::string name255(255, 'n');
  ASSERT_TRUE(message->SetAttribute(name255, PackValue()));
  Bytes bytes = BytesOf(*message);
  // Header 5, length byte 1, name 255 and one byte for the null value: 262 in all.
  ASSERT_EQ(5u + 1 + 255 + 1, bytes.size());
  EXPECT_EQ(0xFF, bytes[5]);
  EXPECT_EQ('n', bytes[6]);
  EXPECT_EQ(0x00, bytes.back());

  SmartPointer<RepSendCreateMessage> create(new RepSendCreateMessage(1, 1));
  EXPECT_FALSE(create->SetAttribute(std::string(256, 'n'), PackValue(1)));
  // An empty name would read back as a key record.
  EXPECT_FALSE(create->SetAttribute(std::string(), PackValue(1)));
  // A refused attribute must leave nothing behind, not even part of a record: only the header with
  // kind 3 and the priority 1 remain.
  EXPECT_EQ((Bytes{1, 0, 0, 0, 3, 1, 0, 0, 0}), BytesOf(*create));
}

// Profile data changes the kind from 2 to 18 and puts a list of events between the header and the
// package bytes. The events are set here as 7 and then 5, but are written in ascending order.
TEST(RepMessageTest, PackageWithProfileEventsAndTagUsesKind18) {
  BlockStream package;
  package.PushBack("\x09pkg", 4);
  // The constructor takes the blocks out of the caller's stream, which is left empty but still
  // belongs to the caller.
  SmartPointer<RepSendPackageMessage> message(new RepSendPackageMessage(6, 0x2A, &package));
  EXPECT_TRUE(package.IsEmpty());
  RepMessageProfileData profile;
  profile.SetTimestamp(RepMessage::PROFILE_EVENT_FIRST_PACKET_RECEIVED, TickTimestamp(2000));
  profile.SetTimestamp(RepMessage::PROFILE_EVENT_FIRST_PACKET, TickTimestamp(1000));
  profile.SetTag(RepMessageProfileData::StringToTag("FVDO"));
  message->SetProfileData(profile);
  Bytes expected = {0x2A, 0, 0, 0, 18,              // id, kind 18
                    5,    0xE8, 0x03, 0x00, 0x00,   // event 5 = 1000
                    7,    0xD0, 0x07, 0x00, 0x00,   // event 7 = 2000
                    0x80, 'F',  'V',  'D',  'O',    // tag pair
                    0x00,                           // end of list
                    0x09, 'p',  'k',  'g'};
  // The profile data goes in after construction, so the remaining count must have grown with it: 5
  // for the header, 5 for each of two events, 5 for the tag pair, 1 for the end and 4 of package
  // make 25.
  EXPECT_EQ(expected.size(), message->GetSendRemaining());
  EXPECT_EQ(expected, BytesOf(*message));
}

TEST(RepMessageTest, PackageWithoutProfileDataUsesKind2AndTakesTheBlocks) {
  BlockStream package;
  package.PushBack("abc", 3);
  SmartPointer<RepSendPackageMessage> message(new RepSendPackageMessage(0, 77, &package));
  EXPECT_TRUE(message->IsSendBOD());
  EXPECT_EQ((Bytes{77, 0, 0, 0, 2, 'a', 'b', 'c'}), BytesOf(*message));
  // A null package is allowed and yields a message that is only its header.
  SmartPointer<RepSendPackageMessage> empty(new RepSendPackageMessage(0, 1, nullptr));
  EXPECT_EQ((Bytes{1, 0, 0, 0, 2}), BytesOf(*empty));
}

// A package's blocks are taken as they are, save a small package in a block
// much larger than itself, which moves into a block of its size with room in
// front: either way the header lands in front of the body without a block of
// its own, and the bytes are the same.
TEST(RepMessageTest, SmallPackagesMoveIntoBlocksOfTheirSize) {
  struct Case {
    const char* name;
    std::vector<uint32_t> pushes;  // into a default stream; empty: a tight block
    bool moved;
  };
  // The limit lies at 256 content bytes, counted over all pushes: 200 and 56 still move, 257 stay.
  // The last row is small too, but its block is already tight, so moving it would gain nothing.
  const Case cases[] = {
      {"1 byte", {1}, true},
      {"256 bytes", {200, 56}, true},
      {"257 bytes", {257}, false},
      {"a full first block", {1008}, false},
      {"a small package in two blocks", {1008, 10}, false},
      {"a small package in a block near its size", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockStream package;
    Bytes content;
    for (uint32_t n : c.pushes) {
      // The pattern steps by 7 modulo 256 and so repeats only after 256 bytes, which makes lost or
      // swapped bytes visible. The content runs on over the pushes, and the push that follows
      // takes just the last n bytes.
      for (uint32_t i = 0; i < n; ++i) content.push_back(static_cast<uint8_t>(content.size() * 7));
      package.PushBack(content.data() + content.size() - n, n);
    }
    if (c.pushes.empty()) {
      content = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
      // Asks for a block of 30 instead of letting the stream allocate one of default size. The
      // bytes are copied in directly, so SetSize must follow before the stream sees them as
      // content.
      AutoBlock* block = BlockStream::NewBlock(30, BlockStream::kFirstBlockFrontRoom);
      ASSERT_NE(nullptr, block);
      std::memcpy(block->GetMutableData(), content.data(), content.size());
      block->SetSize(static_cast<uint32_t>(content.size()));
      package.PushBack(block);
    }
    const uint8_t* data;
    uint32_t length;
    BlockStream::Block* original;
    // The block has to be noted before the message is built, because the constructor empties the
    // package. The pointer serves only for the comparison with the message's first block.
    ASSERT_TRUE(package.GetIterator().GetCurrentBlock(&data, &length, &original));
    SmartPointer<RepSendPackageMessage> message(new RepSendPackageMessage(0, 77, &package));
    Bytes expected = {77, 0, 0, 0, 2};
    expected.insert(expected.end(), content.begin(), content.end());
    // Counted as the stream holds it.
    EXPECT_EQ(expected.size(), message->GetSendRemaining());
    EXPECT_EQ(expected, BytesOf(*message));
    BlockStream::Block* first;
    ASSERT_TRUE(message->DataStream().GetIterator().GetCurrentBlock(&data, &length, &first));
    EXPECT_EQ(c.moved, first != original);
    ASSERT_TRUE(first->IsBlockBuffer());
    const auto* buffer = static_cast<BlockStream::BlockBuffer*>(first);
    // The header shares the first block with the content. With 1008 and 10 bytes the whole message
    // has 1023, but the first block ends after 1013, the 5 of the header and the 1008 that filled
    // it.
    EXPECT_EQ(std::min<size_t>(expected.size(), 5 + BlockStream::kDefaultBlockSize - 16), length);
    if (c.moved) {
      // A moved package lies in a buffer of its content size plus the front room, so 1 byte no
      // longer holds on to a block of default size.
      EXPECT_EQ(content.size() + BlockStream::kFirstBlockFrontRoom, buffer->GetPrefixCapacity() + buffer->GetCapacity());
    }
  }
}

// A jumbo message writes its channel where others write the object id, while GetObjectId stays 0
// and GetPriority returns the channel. Profile data raises the kind by 16, here from 5 to 21, as
// it does from 2 to 18 for a package.
TEST(RepMessageTest, JumboCarriesTheChannelAndNeverTheTagPair) {
  BlockStream body;
  body.PushBack("\x78\x9c", 2);
  SmartPointer<RepSendJumboMessage> jumbo(new RepSendJumboMessage(17, &body));
  EXPECT_EQ(0u, jumbo->GetObjectId());
  EXPECT_EQ(17, jumbo->GetPriority());
  EXPECT_EQ((Bytes{17, 0, 0, 0, 5, 0x78, 0x9C}), BytesOf(*jumbo));

  BlockStream body2;
  body2.PushBack("Z", 1);
  SmartPointer<RepSendJumboMessage> tagged(new RepSendJumboMessage(3, &body2));
  RepMessageProfileData profile;
  profile.SetTimestamp(RepMessage::PROFILE_EVENT_JUMBO_PRODUCED, TickTimestamp(0x01020304));
  profile.SetTag(RepMessageProfileData::StringToTag("FVDO"));
  tagged->SetProfileData(profile);
  // The tag is set but left out: after event 4 and its time the list ends at once, with no 0x80
  // pair before the 0.
  EXPECT_EQ((Bytes{3, 0, 0, 0, 21, 4, 0x04, 0x03, 0x02, 0x01, 0, 'Z'}), BytesOf(*tagged));
}

TEST(RepMessageTest, SendIteratorTracksBeginningAndEnd) {
  SmartPointer<RepSendAttributeMessage> message(new RepSendAttributeMessage(1, 1));
  EXPECT_TRUE(message->IsSendBOD());
  EXPECT_FALSE(message->IsSendEOD());
  // This is a reference to the message's own iterator, not a copy, so reading two bytes through it
  // moves the message off its beginning.
  BlockStream::Iterator& it = message->GetSendIterator();
  EXPECT_EQ(5u, it.GetRemainSize());
  uint8_t two[2];
  ASSERT_TRUE(it.GetData(two, 2));
  EXPECT_FALSE(message->IsSendBOD());
  // Adding an attribute puts the iterator back on the first byte.
  message->SetAttribute(1, PackValue(1));
  EXPECT_TRUE(message->IsSendBOD());
  // Five bytes of header, five for the key record and five for the int32 value: reading all 15
  // must bring the iterator exactly to the end.
  uint8_t all[15];
  ASSERT_TRUE(message->GetSendIterator().GetData(all, sizeof(all)));
  EXPECT_TRUE(message->IsSendEOD());
}

// The first character goes into the lowest byte, so a little-endian write puts the letters out in
// reading order. Shorter strings are filled with zero bytes, which TagToString leaves off;
// characters after the fourth are ignored.
TEST(RepMessageTest, ProfileTagsConvertInMemoryOrder) {
  uint32_t tag = RepMessageProfileData::StringToTag("FVDO");
  EXPECT_EQ(uint32_t('F') | uint32_t('V') << 8 | uint32_t('D') << 16 | uint32_t('O') << 24, tag);
  EXPECT_EQ("FVDO", RepMessageProfileData::TagToString(tag));
  EXPECT_EQ(uint32_t('A') | uint32_t('B') << 8, RepMessageProfileData::StringToTag("AB"));
  EXPECT_EQ("AB", RepMessageProfileData::TagToString(RepMessageProfileData::StringToTag("AB")));
  EXPECT_EQ(RepMessageProfileData::StringToTag("ABCD"), RepMessageProfileData::StringToTag("ABCDEF"));
  EXPECT_EQ("", RepMessageProfileData::TagToString(0));
  RepMessageProfileData empty;
  EXPECT_TRUE(empty.GetTimestamp(RepMessage::PROFILE_EVENT_SEND_TO_CONTEXT).IsNull());
  EXPECT_FALSE(empty.HasEvents());
}

TEST(RepMessageTest, CompletionIsPostedOnceToTheProtocolThread) {
  // The state is shared and captured by value, so the completion, which runs on another thread,
  // doesn't depend on this function's locals if an assertion ends the test early.
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto event = std::make_shared<WaitableEvent>(true);
  auto onThread = std::make_shared<std::atomic<bool>>(false);
  SmartPointer<RepSendDisconnectMessage> message(new RepSendDisconnectMessage(-1100));
  message->SetCompletion([=] {
    onThread->store(RepSession::GetDefaultThread()->IsCurrentThread());
    ran->fetch_add(1);
    event->Set();
  });
  message->OnSendComplete();
  // The first call uses the completion up, so the second must find nothing to post.
  message->OnSendComplete();
  ASSERT_TRUE(event->WaitForTimeout(protocol_test::kTimeoutMs));
  // A second run, had one been posted, gets its chance before the count is read; the event alone
  // would only prove the first.
  ASSERT_TRUE(protocol_test::Drain(RepSession::GetDefaultThread()));
  EXPECT_EQ(1, ran->load());
  EXPECT_TRUE(onThread->load());

  // A completion still held when the message goes is destroyed, not run.
  auto heldRan = std::make_shared<std::atomic<bool>>(false);
  {
    SmartPointer<RepSendSuspendMessage> held(new RepSendSuspendMessage(true));
    held->SetCompletion([heldRan] { heldRan->store(true); });
    // One reference is the local's and one the stored completion's. The count falling back to 1
    // after the scope proves that the closure was destroyed with its message.
    EXPECT_EQ(2, heldRan.use_count());
  }
  EXPECT_EQ(1, heldRan.use_count());
  EXPECT_FALSE(heldRan->load());
}

}  // namespace
}  // namespace quorvex
