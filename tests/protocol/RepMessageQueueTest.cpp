#include "protocol/RepMessageQueue.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <deque>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/peers/PythonOracle.h"
#include "tests/protocol/ProtocolTestSupport.h"

namespace quorvex {
namespace {

using protocol_test::Bytes;
using protocol_test::Concat;
using protocol_test::GetU32;
using protocol_test::Hex;
using protocol_test::PeerDeflater;
using protocol_test::PutU32;
using protocol_test::StreamBytes;

Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(random());
  return out;
}

// A record's first four bytes: the object id the look-ahead tests give it.
uint32_t RecordId(RepRecvMessage& record) {
  uint32_t id = 0;
  record.DataStream().GetIterator().PeekData(&id, 4);
  return id;
}

SmartPointer<RepSendMessage> Package(int priority, uint32_t objectId, const Bytes& body) {
  BlockStream stream;
  stream.PushBack(body.data(), static_cast<uint32_t>(body.size()));
  return new RepSendPackageMessage(priority, objectId, &stream);
}

// Inflates the concatenated jumbo bodies with Python's zlib and returns the
// records it finds (uint32 length, then the bytes), one hex line each.
std::vector<std::string> OracleRecords(const std::vector<Bytes>& bodies) {
  std::string input;
  for (const Bytes& body : bodies) input += Hex(body) + "\n";
  const char* script = R"(
import sys, zlib, struct
d = zlib.decompressobj()
data = b''
for line in sys.stdin:
    line = line.strip()
    if line:
        data += d.decompress(bytes.fromhex(line))
at = 0
while at + 4 <= len(data):
    (n,) = struct.unpack_from('<I', data, at)
    if at + 4 + n > len(data):
        break
    print(data[at + 4:at + 4 + n].hex())
    at += 4 + n
print('rest', len(data) - at)
)";
  std::string output;
  EXPECT_TRUE(testing_support::RunPython(script, input, output));
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What a channel's deflate stream holds after pushing these messages and one
// sync flush, computed with zlib directly.
size_t ReferenceCompressedSize(const std::vector<Bytes>& messages) {
  z_stream z{};
  deflateInit(&z, Z_DEFAULT_COMPRESSION);
  std::vector<uint8_t> out(1 << 20);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  auto feed = [&](const uint8_t* data, size_t n, int flush) {
    z.next_in = const_cast<uint8_t*>(data);
    z.avail_in = static_cast<uInt>(n);
    deflate(&z, flush);
  };
  for (const Bytes& m : messages) {
    uint8_t length[4] = {uint8_t(m.size()), uint8_t(m.size() >> 8), uint8_t(m.size() >> 16), uint8_t(m.size() >> 24)};
    feed(length, 4, Z_NO_FLUSH);
    feed(m.data(), m.size(), Z_NO_FLUSH);
  }
  feed(nullptr, 0, Z_SYNC_FLUSH);
  size_t size = out.size() - z.avail_out;
  deflateEnd(&z);
  return size;
}

// A package body whose single message compresses to exactly target bytes.
bool FindBodyForCompressedSize(size_t target, Bytes& body) {
  for (size_t n = target > 200 ? target - 200 : 1; n < target + 200; ++n) {
    Bytes candidate = RandomBytes(n, 7);
    Bytes message = Concat({Bytes{1, 0, 0, 0, 2}, candidate});
    if (ReferenceCompressedSize({message}) == target) {
      body = candidate;
      return true;
    }
  }
  return false;
}

Bytes MessageBytes(const SmartPointer<RepSendMessage>& message) { return StreamBytes(message->DataStream()); }

Bytes Body(const SmartPointer<RepSendMessage>& jumbo) {
  Bytes all = MessageBytes(jumbo);
  return Bytes(all.begin() + 5, all.end());
}

// The index after a sequence of steps, as the cancellation of every object
// shows it: which messages a CancelAbove(object, 0) marks.
TEST(RepMessageIndexTest, StepsLeaveTheRightMessagesToCancel) {
  auto addRef = [](int priority, uint32_t objectId) {
    return SmartPointer<RepSendMessage>(new RepSendAddRefMessage(priority, objectId));
  };
  // Object 7 has many messages, as a media object's packages would.
  std::vector<SmartPointer<RepSendMessage>> seven;
  for (int i = 0; i < 50; ++i) seven.push_back(addRef(10 + i % 3, 7));
  SmartPointer<RepSendMessage> eight = addRef(20, 8);
  SmartPointer<RepSendMessage> urgent = addRef(2, 7);

  RepMessageIndex index;
  for (const auto& m : seven) index.Add(m);
  index.Add(seven[0]);  // present already: not twice
  index.Add(eight);
  index.Add(urgent);
  EXPECT_EQ(52u, index.Size());
  // Removed from the front, the middle and the back of object 7's entries.
  index.Remove(seven[0]);
  index.Remove(seven[25]);
  index.Remove(seven[49]);
  index.Remove(addRef(10, 7));  // never added: nothing happens
  EXPECT_EQ(49u, index.Size());

  // Only above priority 10, only object 7.
  index.CancelAbove(7, 10);
  for (int i = 0; i < 50; ++i) {
    const bool kept = i == 0 || i == 25 || i == 49;
    EXPECT_EQ(!kept && i % 3 != 0, seven[i]->IsCancelled()) << i;
  }
  EXPECT_FALSE(eight->IsCancelled());
  EXPECT_FALSE(urgent->IsCancelled());
  // The cancelled ones are forgotten: 16 of priority 10 left, and the urgent.
  EXPECT_EQ(16u + 1u + 1u, index.Size());

  // Absorbed into a non-empty index: entries join, duplicates do not.
  RepMessageIndex other;
  SmartPointer<RepSendMessage> late = addRef(30, 8);
  other.Add(late);
  other.Add(eight);
  index.Absorb(other);
  EXPECT_EQ(0u, other.Size());
  EXPECT_EQ(19u, index.Size());
  index.CancelAbove(8, 25);
  EXPECT_TRUE(late->IsCancelled());
  EXPECT_FALSE(eight->IsCancelled());
  index.CancelAbove(7, 0);
  EXPECT_TRUE(urgent->IsCancelled());
  EXPECT_TRUE(seven[3]->IsCancelled());
  EXPECT_FALSE(seven[0]->IsCancelled());
  EXPECT_EQ(1u, index.Size());

  // Absorbed into an empty index, then cleared.
  RepMessageIndex empty;
  empty.Absorb(index);
  EXPECT_EQ(1u, empty.Size());
  empty.Clear();
  empty.CancelAbove(8, 0);
  EXPECT_FALSE(eight->IsCancelled());
}

struct IdPattern {
  const char* name;
  // The object id of the n-th of 400 objects.
  uint32_t (*id)(uint32_t n);
};

// Random adds (new messages and ones present already), removes,
// cancellations one by one and in lists, absorptions and clears over many
// objects, enough for the index's tables to grow and be rebuilt and for
// removals to leave markers that later keys reuse, leave it as a plain model
// says: the same count after every step, the same messages marked
// cancelled, and the rest cancellable at the end. A second index holds some
// of the same messages meanwhile, so that a message passes from being noted
// by one index to the other. The object ids run in order, in strides that
// share or avoid lines of slots, or in strides that land on one slot.
TEST(RepMessageIndexTest, RandomStepsMatchAPlainModel) {
  const IdPattern patterns[] = {
      {"dense", [](uint32_t n) { return n + 1; }},
      {"stride of a line", [](uint32_t n) { return 8 * n + 3; }},
      {"stride of 65536", [](uint32_t n) { return (n << 16) | 5; }},
      {"near the top", [](uint32_t n) { return 0xFFFFFFF0u - 3 * n; }},
  };
  for (const IdPattern& pattern : patterns) {
    SCOPED_TRACE(pattern.name);
    std::mt19937 random(5);
    auto below = [&](uint32_t n) { return random() % n; };
    auto objectIdOf = [&](uint32_t n) { return pattern.id(n); };
    std::vector<SmartPointer<RepSendMessage>> made;
    auto newMessage = [&] {
      made.push_back(new RepSendAddRefMessage(static_cast<int>(below(32)), objectIdOf(below(400))));
      return made.back();
    };
    auto cancelInModel = [&](std::set<RepSendMessage*>& indexed, std::set<RepSendMessage*>& cancelled,
                             uint32_t objectId, int priority) {
      for (auto it = indexed.begin(); it != indexed.end();) {
        if ((*it)->GetObjectId() == objectId && (*it)->GetPriority() > priority) {
          cancelled.insert(*it);
          it = indexed.erase(it);
        } else {
          ++it;
        }
      }
    };
    RepMessageIndex index;
    std::set<RepSendMessage*> indexed;
    std::set<RepSendMessage*> cancelled;
    RepMessageIndex second;
    std::set<RepSendMessage*> inSecond;
    for (int step = 0; step < 12000; ++step) {
      if (!made.empty() && below(3) == 0) {
        SmartPointer<RepSendMessage> message = made[below(made.size())];
        if (below(2)) {
          second.Add(message);
          inSecond.insert(message.get());
        } else {
          second.Remove(message);
          inSecond.erase(message.get());
        }
        ASSERT_EQ(inSecond.size(), second.Size()) << step;
      }
      switch (below(10)) {
        case 0:
        case 1:
        case 2:
        case 3: {
          SmartPointer<RepSendMessage> message = made.empty() || below(4) ? newMessage() : made[below(made.size())];
          index.Add(message);
          indexed.insert(message.get());
          break;
        }
        case 4:
        case 5: {
          if (made.empty()) break;
          SmartPointer<RepSendMessage> message = made[below(made.size())];
          index.Remove(message);
          indexed.erase(message.get());
          break;
        }
        case 6: {
          const uint32_t objectId = objectIdOf(below(400));
          const int priority = static_cast<int>(below(33)) - 1;
          index.CancelAbove(objectId, priority);
          cancelInModel(indexed, cancelled, objectId, priority);
          break;
        }
        case 7: {
          // A list, some objects twice, longer than the look-ahead now and
          // then.
          std::vector<std::pair<uint32_t, int>> cancels(below(24));
          for (auto& [objectId, priority] : cancels) {
            objectId = objectIdOf(below(400));
            priority = static_cast<int>(below(33)) - 1;
          }
          index.CancelAbove(cancels.data(), cancels.size());
          for (const auto& [objectId, priority] : cancels) cancelInModel(indexed, cancelled, objectId, priority);
          break;
        }
        case 8: {
          RepMessageIndex other;
          for (uint32_t n = below(20); n > 0; --n) {
            SmartPointer<RepSendMessage> message = below(2) && !made.empty() ? made[below(made.size())] : newMessage();
            other.Add(message);
            indexed.insert(message.get());
          }
          index.Absorb(other);
          ASSERT_EQ(0u, other.Size());
          break;
        }
        default:
          if (below(200) == 0) {
            index.Clear();
            indexed.clear();
          }
      }
      ASSERT_EQ(indexed.size(), index.Size()) << step;
    }
    for (const SmartPointer<RepSendMessage>& message : made) {
      ASSERT_EQ(cancelled.count(message.get()) != 0, message->IsCancelled());
    }
    for (uint32_t n = 0; n < 400; ++n) index.CancelAbove(objectIdOf(n), -1);
    EXPECT_EQ(0u, index.Size());
    for (RepSendMessage* message : indexed) EXPECT_TRUE(message->IsCancelled());
    // The second index still finds each of its messages.
    for (RepSendMessage* message : inSecond) {
      second.Remove(SmartPointer<RepSendMessage>(message));
    }
    EXPECT_EQ(0u, second.Size());
  }
}

// Objects cancelled in order, as a context's deletes hand them over: each
// list cancels exactly its objects' messages above the priority, whatever
// the look-ahead loaded, and an object's messages added again after their
// cancellation (its closing delete) are found and cancelled in turn.
TEST(RepMessageIndexTest, ListsOfCancellationsInOrderCancelExactlyTheirObjects) {
  constexpr uint32_t kObjects = 5000;
  RepMessageIndex index;
  std::vector<SmartPointer<RepSendMessage>> low;
  std::vector<SmartPointer<RepSendMessage>> high;
  for (uint32_t id = 1; id <= kObjects; ++id) {
    low.push_back(new RepSendAddRefMessage(2, id));
    high.push_back(new RepSendAddRefMessage(20, id));
    index.Add(low.back());
    index.Add(high.back());
  }
  std::vector<std::pair<uint32_t, int>> cancels;
  for (uint32_t id = 1; id <= kObjects; id += 2) cancels.emplace_back(id, 10);
  index.CancelAbove(cancels.data(), cancels.size());
  for (uint32_t id = 1; id <= kObjects; ++id) {
    EXPECT_FALSE(low[id - 1]->IsCancelled()) << id;
    ASSERT_EQ(id % 2 == 1, high[id - 1]->IsCancelled()) << id;
  }
  EXPECT_EQ(kObjects + kObjects / 2, index.Size());
  // The cancelled objects' closing messages, then a list that takes every
  // message of every object.
  std::vector<SmartPointer<RepSendMessage>> closing;
  for (uint32_t id = 1; id <= kObjects; id += 2) {
    closing.push_back(new RepSendDeleteMessage(20, id, false));
    index.Add(closing.back());
  }
  cancels.clear();
  for (uint32_t id = 1; id <= kObjects; ++id) cancels.emplace_back(id, -1);
  index.CancelAbove(cancels.data(), cancels.size());
  EXPECT_EQ(0u, index.Size());
  for (const auto& message : low) EXPECT_TRUE(message->IsCancelled());
  for (const auto& message : closing) EXPECT_TRUE(message->IsCancelled());
}

// Steps on a ring against a deque: 'b' pushes at the back, 'f' at the
// front, 'p' pops, 'c' clears; runs of them cross the ring's edge, its
// doublings and the let-go of a large ring that empties.
TEST(RepMessageRingTest, StepsKeepTheOrderOfAPlainDeque) {
  struct Case {
    const char* name;
    std::string steps;
  };
  const std::string wrap = std::string(12, 'b') + std::string(10, 'p') + std::string(12, 'b');
  const std::vector<Case> cases = {
      {"back then pop", std::string(5, 'b') + std::string(5, 'p')},
      {"front only", std::string(20, 'f') + std::string(20, 'p')},
      {"wraps, then grows while wrapped", wrap + std::string(30, 'b') + std::string(44, 'p')},
      {"front after wrap", wrap + "ffff" + std::string(18, 'p')},
      {"mixed", "bfbfbfppbbffpbfpfbbbbbbbbbbbbbbbbbbpppffffffffffffpppppppppp"},
      {"large, emptied, used again", std::string(600, 'b') + std::string(600, 'p') + "bbfp"},
      {"large, cleared, used again", std::string(300, 'f') + "c" + "bfbfpp"},
  };
  for (const Case& c : cases) {
    RepMessageRing ring;
    std::deque<SmartPointer<RepSendMessage>> model;
    std::vector<SmartPointer<RepSendMessage>> gone;
    uint32_t next = 1;
    for (char step : c.steps) {
      if (step == 'b' || step == 'f') {
        SmartPointer<RepSendMessage> message = new RepSendReleaseMessage(27, next++);
        if (step == 'b') {
          ring.push_back(message);
          model.push_back(message);
        } else {
          ring.push_front(message);
          model.push_front(message);
        }
      } else if (step == 'p') {
        ASSERT_FALSE(model.empty()) << c.name;
        ASSERT_EQ(model.front().get(), ring.front().get()) << c.name;
        ring.pop_front();
        gone.push_back(model.front());
        model.pop_front();
      } else {
        ring.clear();
        gone.insert(gone.end(), model.begin(), model.end());
        model.clear();
      }
      ASSERT_EQ(model.size(), ring.size()) << c.name;
      std::vector<RepSendMessage*> seen;
      ring.ForEach([&](const SmartPointer<RepSendMessage>& message) { seen.push_back(message.get()); });
      std::vector<RepSendMessage*> expected;
      for (const SmartPointer<RepSendMessage>& message : model) expected.push_back(message.get());
      ASSERT_EQ(expected, seen) << c.name;
    }
    // The ring holds one reference to each message it has, none to those it
    // let go.
    for (const SmartPointer<RepSendMessage>& message : model) {
      EXPECT_EQ(2, message->GetRefCountForTesting()) << c.name;
    }
    for (const SmartPointer<RepSendMessage>& message : gone) {
      EXPECT_EQ(1, message->GetRefCountForTesting()) << c.name;
    }
  }
}

TEST(RepSendMessagePriorityQueueTest, MostUrgentQueueFirstAndCurrentFollowsIt) {
  RepSendMessagePriorityQueue queue(32, 0);
  EXPECT_EQ(-1, queue.GetCurrent());
  EXPECT_FALSE(queue.Front());
  SmartPointer<RepSendMessage> low1 = new RepSendAddRefMessage(30, 1);
  SmartPointer<RepSendMessage> low2 = new RepSendAddRefMessage(30, 2);
  SmartPointer<RepSendMessage> mid = new RepSendAddRefMessage(12, 3);
  SmartPointer<RepSendMessage> top = new RepSendAddRefMessage(0, 4);
  ASSERT_TRUE(queue.PushBack(low1));
  ASSERT_TRUE(queue.PushBack(mid));
  ASSERT_TRUE(queue.PushBack(low2));
  EXPECT_EQ(12, queue.GetCurrent());
  ASSERT_TRUE(queue.PushBack(top));
  EXPECT_EQ(0, queue.GetCurrent());
  std::vector<RepSendMessage*> order;
  while (SmartPointer<RepSendMessage> front = queue.Front()) {
    order.push_back(front.get());
    queue.PopFront();
  }
  EXPECT_EQ((std::vector<RepSendMessage*>{top.get(), mid.get(), low1.get(), low2.get()}), order);
  EXPECT_EQ(-1, queue.GetCurrent());
}

TEST(RepSendMessagePriorityQueueTest, PrioritiesWithoutAQueueAreRefused) {
  RepSendMessagePriorityQueue queue(32, 24);
  EXPECT_FALSE(queue.PushBack(new RepSendAddRefMessage(32, 1)));
  EXPECT_FALSE(queue.PushBack(new RepSendAddRefMessage(-1, 1)));
  EXPECT_FALSE(queue.PushBack(nullptr));
  EXPECT_EQ(-1, queue.GetCurrent());
}

TEST(RepSendMessagePriorityQueueTest, RemoveCancelsPlainMessagesAboveThePriorityOnly) {
  RepSendMessagePriorityQueue plain(32, 0);
  std::vector<SmartPointer<RepSendMessage>> messages;
  for (int priority = 0; priority < 32; ++priority) {
    messages.push_back(new RepSendAddRefMessage(priority, 7));
    messages.push_back(new RepSendAddRefMessage(priority, 8));
  }
  for (auto& m : messages) plain.PushBack(m);
  plain.RemoveByObjectIdAndPriority(7, 3);
  for (auto& m : messages) {
    bool expected = m->GetObjectId() == 7 && m->GetPriority() > 3;
    EXPECT_EQ(expected, m->IsCancelled()) << m->GetPriority() << "/" << m->GetObjectId();
  }
  // Cancelled messages stay queued: the controller drops them at the front.
  int count = 0;
  while (plain.Front()) {
    plain.PopFront();
    ++count;
  }
  EXPECT_EQ(64, count);
}

TEST(RepSendMessagePriorityQueueTest, CompressionBoundSplitsPlainAndDeflatedChannels) {
  RepSendMessagePriorityQueue queue(32, 24);
  for (int priority : {0, 24, 31}) {
    SmartPointer<RepSendMessage> message = new RepSendAddRefMessage(priority, 9);
    queue.PushBack(message);
    EXPECT_EQ(message.get(), queue.Front().get()) << priority;
    queue.PopFront();
  }
  for (int priority : {1, 12, 23}) {
    SmartPointer<RepSendMessage> message = new RepSendAddRefMessage(priority, 9);
    queue.PushBack(message);
    SmartPointer<RepSendMessage> front = queue.Front();
    ASSERT_TRUE(front);
    Bytes bytes = MessageBytes(front);
    EXPECT_EQ((Bytes{uint8_t(priority), 0, 0, 0, 5}), Bytes(bytes.begin(), bytes.begin() + 5)) << priority;
    EXPECT_EQ(0u, front->GetObjectId());
    queue.PopFront();
    EXPECT_EQ(-1, queue.GetCurrent());
  }
  // Messages of compressed channels can no longer be cancelled.
  SmartPointer<RepSendMessage> compressed = new RepSendAddRefMessage(5, 7);
  queue.PushBack(compressed);
  queue.RemoveByObjectIdAndPriority(7, 3);
  EXPECT_FALSE(compressed->IsCancelled());
}

// The queued bytes follow what waits: plain messages by their size until
// they are popped, a deflated channel by its output until its jumbo
// messages are popped; random bytes do not deflate, so a channel holds
// about what it was given.
TEST(RepSendMessagePriorityQueueTest, QueuedBytesFollowWhatWaits) {
  RepSendMessagePriorityQueue queue(32, 24);
  EXPECT_EQ(0u, queue.QueuedBytes());
  const Bytes big = RandomBytes(200000, 7);
  SmartPointer<RepSendMessage> plain = Package(30, 3, big);
  const uint64_t plainSize = plain->GetSendRemaining();
  EXPECT_GE(plainSize, big.size());
  queue.PushBack(plain);
  EXPECT_EQ(plainSize, queue.QueuedBytes());
  queue.PushBack(Package(16, 4, big));
  queue.PushBack(Package(16, 5, big));
  // Looking at the front flushes the deflated channel and cuts it.
  ASSERT_TRUE(queue.Front());
  const uint64_t both = queue.QueuedBytes() - plainSize;
  EXPECT_GE(both, 2 * big.size() * 99 / 100);
  EXPECT_LE(both, 2 * big.size() * 101 / 100);
  // Priority 16 is more urgent: the deflated channel drains first.
  uint64_t last = queue.QueuedBytes();
  while (queue.GetCurrent() == 16) {
    ASSERT_TRUE(queue.Front());
    queue.PopFront();
    EXPECT_LE(queue.QueuedBytes(), last);
    last = queue.QueuedBytes();
  }
  EXPECT_EQ(plainSize, queue.QueuedBytes());
  ASSERT_EQ(plain.get(), queue.Front().get());
  queue.PopFront();
  EXPECT_EQ(0u, queue.QueuedBytes());
}

TEST(RepMessageCompressQueueTest, SmallMessagesShareOneJumboOfLengthPrefixedRecords) {
  RepSendMessagePriorityQueue queue(32, 24);
  std::vector<SmartPointer<RepSendMessage>> pushed = {new RepSendDeleteMessage(5, 1), new RepSendAddRefMessage(5, 2),
                                                      Package(5, 3, {'p', 'k', 'g'})};
  for (auto& m : pushed) queue.PushBack(m);
  EXPECT_EQ(5, queue.GetCurrent());
  SmartPointer<RepSendMessage> jumbo = queue.Front();
  ASSERT_TRUE(jumbo);
  queue.PopFront();
  EXPECT_FALSE(queue.Front());
  EXPECT_EQ(-1, queue.GetCurrent());
  Bytes body = Body(jumbo);
  ASSERT_GE(body.size(), 2u);
  EXPECT_EQ(0x78, body[0]);  // zlib header: deflate, 32K window
  EXPECT_EQ(0, (body[0] * 256 + body[1]) % 31);
  std::vector<std::string> records = OracleRecords({body});
  EXPECT_EQ((std::vector<std::string>{"0100000004", "0200000006", "030000000270" "6b67", "rest 0"}), records);
}

TEST(RepMessageCompressQueueTest, LargeBatchesAreCutIn1380BytePiecesWithTheRemainderLater) {
  Bytes body;
  ASSERT_TRUE(FindBodyForCompressedSize(3000, body));
  RepMessageCompressQueue queue(9, Z_DEFAULT_COMPRESSION);
  SmartPointer<RepSendMessage> message = Package(9, 1, body);
  Bytes messageBytes = MessageBytes(message);
  queue.PushBack(message);
  EXPECT_FALSE(queue.IsEmpty());
  std::vector<Bytes> pieces;
  SmartPointer<RepSendMessage> first = queue.Front();
  ASSERT_TRUE(first);
  pieces.push_back(Body(first));
  queue.PopFront();
  // A message pushed while jumbo messages wait is compressed now and
  // flushed once they have gone.
  SmartPointer<RepSendMessage> later = new RepSendReleaseMessage(9, 2);
  queue.PushBack(later);
  SmartPointer<RepSendMessage> second = queue.Front();
  ASSERT_TRUE(second);
  pieces.push_back(Body(second));
  queue.PopFront();
  SmartPointer<RepSendMessage> third = queue.Front();
  ASSERT_TRUE(third);
  pieces.push_back(Body(third));
  queue.PopFront();
  EXPECT_TRUE(queue.IsEmpty());
  ASSERT_EQ(3u, pieces.size());
  EXPECT_EQ(1380u, pieces[0].size());
  EXPECT_EQ(1380u, pieces[1].size());
  // 240 bytes of the first batch plus the second batch's flush.
  EXPECT_GT(pieces[2].size(), 240u);
  EXPECT_EQ((std::vector<std::string>{Hex(messageBytes), "0200000007", "rest 0"}), OracleRecords(pieces));
}

TEST(RepMessageCompressQueueTest, ExactlyOneJumboAt1380BytesTwoAt1381) {
  for (size_t target : {1380u, 1381u}) {
    SCOPED_TRACE(target);
    Bytes body;
    ASSERT_TRUE(FindBodyForCompressedSize(target, body));
    RepMessageCompressQueue queue(2, Z_DEFAULT_COMPRESSION);
    queue.PushBack(Package(2, 1, body));
    std::vector<size_t> sizes;
    while (SmartPointer<RepSendMessage> jumbo = queue.Front()) {
      sizes.push_back(Body(jumbo).size());
      queue.PopFront();
    }
    std::vector<size_t> expected = {1380};
    if (target == 1381) expected.push_back(1);
    EXPECT_EQ(expected, sizes);
    EXPECT_TRUE(queue.IsEmpty());
  }
}

TEST(RepMessageCompressQueueTest, PushFrontPutsAPlainMessageAheadOfTheJumbos) {
  RepMessageCompressQueue queue(4, Z_DEFAULT_COMPRESSION);
  queue.PushBack(new RepSendAddRefMessage(4, 1));
  SmartPointer<RepSendMessage> plain = new RepSendReleaseMessage(4, 2);
  queue.PushFront(plain);
  EXPECT_EQ(plain.get(), queue.Front().get());
  queue.PopFront();
  SmartPointer<RepSendMessage> jumbo = queue.Front();
  ASSERT_TRUE(jumbo);
  EXPECT_EQ(5, MessageBytes(jumbo)[4]);
}

bool Push(RepMessageDecompressQueue& queue, const Bytes& compressed) {
  BlockStream stream;
  stream.PushBack(compressed.data(), static_cast<uint32_t>(compressed.size()));
  BlockStream::Iterator it = stream.GetIterator();
  return queue.PushData(it, RepMessageProfileData());
}

std::vector<Bytes> Pop(RepMessageDecompressQueue& queue) {
  std::list<SmartPointer<RepRecvMessage>> messages;
  queue.PopMessages(messages);
  std::vector<Bytes> out;
  for (auto& m : messages) out.push_back(StreamBytes(m->DataStream()));
  return out;
}

TEST(RepMessageDecompressQueueTest, RecordsComeOutWhenCompleteEvenAcrossJumbos) {
  PeerDeflater peer;
  Bytes a = {1, 0, 0, 0, 6}, b = {2, 0, 0, 0, 7}, c = Concat({Bytes{3, 0, 0, 0, 2}, RandomBytes(5000, 3)});
  peer.Record(a);
  peer.Record(b);
  peer.Record(c);
  Bytes compressed = peer.Flush();
  ASSERT_GT(compressed.size(), 2000u);
  RepMessageDecompressQueue queue;
  // Two and a half records in the first piece.
  ASSERT_TRUE(Push(queue, Bytes(compressed.begin(), compressed.begin() + 1000)));
  EXPECT_EQ((std::vector<Bytes>{a, b}), Pop(queue));
  ASSERT_TRUE(Push(queue, Bytes(compressed.begin() + 1000, compressed.end())));
  EXPECT_EQ((std::vector<Bytes>{c}), Pop(queue));
  EXPECT_EQ(0u, queue.GetPendingSize());
}

// The sink borrows each record: what it takes (the stream's blocks), pops or
// leaves behind never leaks into the records after it.
TEST(RepMessageDecompressQueueTest, EachLentRecordHoldsOnlyItsOwnBytes) {
  PeerDeflater peer;
  std::vector<Bytes> records;
  for (uint32_t i = 0; i < 40; ++i) {
    const uint32_t size = i % 5 == 4 ? 700 + i * 13 : 1 + i * 7 % 60;
    records.push_back(RandomBytes(size, i));
    if (i == 20) records.push_back(Bytes{});
  }
  for (const Bytes& record : records) peer.Record(record);
  RepMessageDecompressQueue queue;
  BlockStream stream;
  const Bytes compressed = peer.Flush();
  stream.PushBack(compressed.data(), static_cast<uint32_t>(compressed.size()));
  BlockStream::Iterator it = stream.GetIterator();
  std::vector<Bytes> seen;
  std::vector<BlockStream> taken(records.size());
  ASSERT_TRUE(queue.PushData(it, RepMessageProfileData(), [&](RepRecvMessage& record) {
    const size_t n = seen.size();
    seen.push_back(StreamBytes(record.DataStream()));
    if (n % 3 == 0) taken[n].Swap(record.DataStream());  // kept by the sink
    if (n % 3 == 1) record.DataStream().PopFront(1);     // partly consumed
    return true;
  }));
  EXPECT_EQ(records, seen);
  for (size_t n = 0; n < records.size(); n += 3) EXPECT_EQ(records[n], StreamBytes(taken[n])) << n;
  EXPECT_EQ(0u, queue.GetPendingSize());
}

// Runs of records lying whole in one inflate step are offered where they
// lie; what the reader leaves, and records cut between steps or pieces,
// reach the sink; together they come in stream order, each once. A reader's
// stop leaves the rest of the piece unread.
TEST(RepMessageDecompressQueueTest, WholeRecordsAreOfferedInPlaceTheRestReachTheSink) {
  using InPlaceRead = RepMessageDecompressQueue::InPlaceRead;
  struct Case {
    const char* name;
    size_t pieceSize;  // 0: the whole stream in one piece
    size_t stopAt;     // the record the reader stops at; SIZE_MAX: none
  };
  const Case cases[] = {{"one piece", 0, SIZE_MAX},
                        {"pieces of 997 bytes", 997, SIZE_MAX},
                        {"pieces of 61 bytes", 61, SIZE_MAX},
                        {"stopped at record 30", 0, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerDeflater peer;
    std::vector<Bytes> records;
    for (uint32_t i = 0; i < 300; ++i) {
      // Mostly short records, an empty one, and some longer than a step.
      const size_t size = i == 7 ? 0 : i % 100 == 99 ? RepMessageDecompressQueue::kInflateChunkSize + 500 : 1 + i % 50;
      records.push_back(RandomBytes(size, i));
      peer.Record(records.back());
    }
    const Bytes compressed = peer.Flush();
    RepMessageDecompressQueue queue;
    std::vector<Bytes> seen;
    size_t inPlace = 0;
    uint32_t longestRun = 0;
    size_t stoppedAt = SIZE_MAX;
    bool runsWhole = true;
    const RepMessageDecompressQueue::InPlaceReader reader = [&](const uint8_t* run, uint32_t size, uint32_t count) {
      longestRun = std::max(longestRun, count);
      InPlaceRead read;
      // The run is count whole records, no more.
      uint32_t at = 0;
      for (uint32_t i = 0; i < count; ++i) at += 4 + GetU32(run + at);
      if (at != size) runsWhole = false;
      for (; read.records < count; ++read.records) {
        const uint32_t length = GetU32(run + read.bytes);
        const uint8_t* record = run + read.bytes + 4;
        // Records with an odd first byte are left to the sink.
        if (length > 0 && record[0] % 2 == 1) break;
        seen.emplace_back(record, record + length);
        ++inPlace;
        read.bytes += 4 + length;
        if (seen.size() > c.stopAt) {
          stoppedAt = std::min(stoppedAt, seen.size());
          ++read.records;
          read.stop = true;
          break;
        }
      }
      return read;
    };
    const size_t pieceSize = c.pieceSize ? c.pieceSize : compressed.size();
    for (size_t at = 0; at < compressed.size(); at += pieceSize) {
      BlockStream stream;
      stream.PushBack(compressed.data() + at, static_cast<uint32_t>(std::min(pieceSize, compressed.size() - at)));
      BlockStream::Iterator it = stream.GetIterator();
      ASSERT_TRUE(queue.PushData(
          it, RepMessageProfileData(),
          [&](RepRecvMessage& record) {
            seen.push_back(StreamBytes(record.DataStream()));
            return true;
          },
          &reader));
    }
    if (c.stopAt != SIZE_MAX) {
      ASSERT_EQ(stoppedAt, seen.size());
      EXPECT_TRUE(std::vector<Bytes>(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(stoppedAt)) == seen);
    } else {
      ASSERT_EQ(records.size(), seen.size());
      EXPECT_TRUE(records == seen);
      // Most records lie whole in a step, even in the smallest pieces; half
      // of those are left to the sink.
      EXPECT_GT(inPlace, c.pieceSize == 61 ? 20u : 100u);
      EXPECT_TRUE(runsWhole);
      EXPECT_GE(longestRun, 2u);
    }
  }
}

// Records as a peer sends them: object id first, then the rest.
Bytes RecordFor(uint32_t objectId, size_t size, uint32_t seed) {
  Bytes record = RandomBytes(size, seed);
  std::memcpy(record.data(), &objectId, 4);
  return record;
}

// Every object id is told ahead of its record, never after it and never more
// than two windows before it, in record order; cutting the stream anywhere
// (even inside a record's length) only leaves some out.
TEST(RepMessageDecompressQueueTest, ObjectIdsAreToldAWindowAheadOfTheirRecords) {
  struct Case {
    const char* name;
    size_t pieceSize;  // 0: the whole stream in one piece
    // Records told at least: only a record whose length or id is cut
    // between two inflate steps is left out.
    size_t toldPercent;
    // Records lying whole in a step are read in place: all of them, or
    // (in pieces) every other one.
    bool inPlace = false;
  };
  const Case cases[] = {{"one piece", 0, 99},
                        {"pieces of 997 bytes", 997, 90},
                        {"pieces of 61 bytes", 61, 10},
                        {"one piece, read in place", 0, 99, true},
                        {"pieces of 997 bytes, read in place", 997, 90, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerDeflater peer;
    std::mt19937 random(5);
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < 2000; ++i) {
      ids.push_back(static_cast<uint32_t>(random()));
      // Mostly short records, some longer than an inflate step.
      const size_t size = i % 400 == 399 ? RepMessageDecompressQueue::kInflateChunkSize + 3000 : 4 + random() % 40;
      peer.Record(RecordFor(ids.back(), size, i));
    }
    const Bytes compressed = peer.Flush();
    RepMessageDecompressQueue queue;
    std::vector<uint32_t> told;
    size_t delivered = 0;
    bool tooEarly = false;
    // For each told id, how many records had been delivered by then.
    std::vector<size_t> toldAt;
    queue.SetLookahead([&](const uint32_t* objectIds, size_t count) {
      for (size_t i = 0; i < count; ++i) {
        told.push_back(objectIds[i]);
        toldAt.push_back(delivered);
      }
    });
    std::vector<uint32_t> seen;
    const RepMessageDecompressQueue::InPlaceReader reader = [&](const uint8_t* run, uint32_t, uint32_t count) {
      RepMessageDecompressQueue::InPlaceRead read;
      for (; read.records < count; ++read.records) {
        if (c.pieceSize && seen.size() % 2 == 1) break;
        seen.push_back(GetU32(run + read.bytes + 4));
        ++delivered;
        read.bytes += 4 + GetU32(run + read.bytes);
      }
      return read;
    };
    const size_t pieceSize = c.pieceSize ? c.pieceSize : compressed.size();
    for (size_t at = 0; at < compressed.size(); at += pieceSize) {
      BlockStream stream;
      const size_t n = std::min(pieceSize, compressed.size() - at);
      stream.PushBack(compressed.data() + at, static_cast<uint32_t>(n));
      BlockStream::Iterator it = stream.GetIterator();
      ASSERT_TRUE(queue.PushData(
          it, RepMessageProfileData(),
          [&](RepRecvMessage& record) {
            seen.push_back(RecordId(record));
            ++delivered;
            return true;
          },
          c.inPlace ? &reader : nullptr));
    }
    ASSERT_EQ(ids, seen);
    // Told ids are the records' ids in order, each told before its record.
    size_t record = 0;
    for (size_t i = 0; i < told.size(); ++i) {
      while (record < ids.size() && ids[record] != told[i]) ++record;
      ASSERT_LT(record, ids.size()) << "told out of order at " << i;
      EXPECT_LE(toldAt[i], record) << "told after its record at " << i;
      if (record > toldAt[i] + 2 * RepMessageDecompressQueue::kLookaheadWindow) tooEarly = true;
      ++record;
    }
    EXPECT_FALSE(tooEarly);
    EXPECT_GE(told.size(), ids.size() * c.toldPercent / 100) << told.size();
  }
}

// The ids told are exactly those of the records whose length and id lie in
// the inflate step they start in, unless a length is cut at the step's start:
// whether a record's head is cut at each of its bytes, a record spans steps
// or starts at a step's first byte, read in place or not. Each piece is
// flushed by the peer, smaller than a step and in one block, so a piece is
// one step.
TEST(RepMessageDecompressQueueTest, ObjectIdsToldAtEachCutOfARecordHead) {
  struct Case {
    uint32_t cut;  // bytes of the probe record's head in the piece before it
    bool inPlace;
  };
  std::vector<Case> cases;
  for (bool inPlace : {false, true}) {
    for (uint32_t cut = 0; cut <= 9; ++cut) cases.push_back({cut, inPlace});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cut " << c.cut << (c.inPlace ? ", in place" : ""));
    std::vector<uint32_t> ids;
    std::vector<uint64_t> starts;
    Bytes wire;
    auto add = [&](uint32_t size) {
      ids.push_back(static_cast<uint32_t>(ids.size() * 2654435761u + 1));
      starts.push_back(wire.size());
      PutU32(wire, size);
      const Bytes record = RecordFor(ids.back(), size, static_cast<uint32_t>(ids.size()));
      wire.insert(wire.end(), record.begin(), record.end());
    };
    // Pieces end cut bytes into the probe record, then inside a long record.
    for (uint32_t i = 0; i < 900; ++i) add(4 + i % 40);
    const size_t probe = ids.size();
    add(20);
    std::vector<uint64_t> ends = {starts[probe] + c.cut};
    for (uint32_t i = 0; i < 900; ++i) add(i == 700 ? 5000 : 4 + i % 37);
    ends.push_back(starts[probe + 701] + 2500);
    for (uint32_t i = 0; i < 900; ++i) add(4 + i % 23);
    ends.push_back(wire.size());
    std::vector<uint32_t> expected;
    // Every record lying whole in a step is offered in place.
    size_t whole = 0;
    uint64_t step = 0;
    for (uint64_t end : ends) {
      ASSERT_LT(end - step, RepMessageDecompressQueue::kInflateChunkSize);
      bool lengthCut = false;
      for (uint64_t start : starts) lengthCut |= start < step && step < start + 4;
      for (size_t r = 0; r < ids.size(); ++r) {
        const uint64_t recordEnd = r + 1 < ids.size() ? starts[r + 1] : wire.size();
        if (starts[r] >= step && recordEnd <= end) ++whole;
        if (!lengthCut && starts[r] >= step && starts[r] + 8 <= end) expected.push_back(ids[r]);
      }
      step = end;
    }
    RepMessageDecompressQueue queue;
    std::vector<uint32_t> told;
    std::vector<size_t> toldAt;
    std::vector<uint32_t> seen;
    queue.SetLookahead([&](const uint32_t* objectIds, size_t count) {
      for (size_t i = 0; i < count; ++i) {
        told.push_back(objectIds[i]);
        toldAt.push_back(seen.size());
      }
    });
    size_t inPlace = 0;
    bool runsWhole = true;
    const RepMessageDecompressQueue::InPlaceReader reader = [&](const uint8_t* run, uint32_t size, uint32_t count) {
      RepMessageDecompressQueue::InPlaceRead read;
      for (; read.records < count; ++read.records) {
        seen.push_back(GetU32(run + read.bytes + 4));
        read.bytes += 4 + GetU32(run + read.bytes);
      }
      runsWhole &= read.bytes == size;
      inPlace += count;
      return read;
    };
    PeerDeflater peer;
    const uint8_t* block = nullptr;
    uint32_t blockSize = 0;
    step = 0;
    for (uint64_t end : ends) {
      peer.Raw(Bytes(wire.begin() + static_cast<std::ptrdiff_t>(step), wire.begin() + static_cast<std::ptrdiff_t>(end)));
      const Bytes compressed = peer.Flush();
      step = end;
      BlockStream stream(static_cast<uint32_t>(compressed.size()));
      stream.PushBack(compressed.data(), static_cast<uint32_t>(compressed.size()));
      ASSERT_TRUE(stream.GetIterator().GetCurrentBlock(&block, &blockSize));
      ASSERT_EQ(compressed.size(), blockSize);
      BlockStream::Iterator it = stream.GetIterator();
      ASSERT_TRUE(queue.PushData(
          it, RepMessageProfileData(),
          [&](RepRecvMessage& record) {
            seen.push_back(RecordId(record));
            return true;
          },
          c.inPlace ? &reader : nullptr));
    }
    ASSERT_EQ(ids, seen);
    EXPECT_TRUE(runsWhole);
    EXPECT_EQ(c.inPlace ? whole : 0, inPlace);
    // Told and expected, as record numbers.
    auto numbers = [&](const std::vector<uint32_t>& list) {
      std::vector<size_t> out;
      for (uint32_t id : list) out.push_back(static_cast<size_t>(std::find(ids.begin(), ids.end(), id) - ids.begin()));
      return out;
    };
    ASSERT_EQ(numbers(expected), numbers(told));
    size_t record = 0;
    for (size_t i = 0; i < told.size(); ++i) {
      while (ids[record] != told[i]) ++record;
      EXPECT_LE(toldAt[i], record) << "told after its record at " << i;
    }
  }
}

TEST(RepMessageDecompressQueueTest, LargeRecordInflatesAcrossManyOutputBlocks) {
  PeerDeflater peer;
  Bytes big(100000, 'z');
  peer.Record(big);
  RepMessageDecompressQueue queue;
  ASSERT_TRUE(Push(queue, peer.Flush()));
  EXPECT_EQ((std::vector<Bytes>{big}), Pop(queue));
}

// A record's deflate stream under the given two header bytes.
Bytes WithHeader(uint8_t cmf, uint8_t flg) {
  PeerDeflater peer;
  peer.Record({1, 0, 0, 0, 6});
  Bytes bytes = peer.Flush();
  bytes[0] = cmf;
  bytes[1] = flg;
  return bytes;
}

// The stream's header may come a byte at a time, in pieces of its own; any
// header inflate accepts will do.
TEST(RepMessageDecompressQueueTest, TheStreamHeaderMayArriveInPiecesOfItsOwn) {
  const Bytes a = {1, 0, 0, 0, 6}, b = RandomBytes(3000, 9);
  for (int level : {Z_DEFAULT_COMPRESSION, 1, 9}) {
    SCOPED_TRACE(level);
    z_stream z{};
    ASSERT_EQ(Z_OK, deflateInit2(&z, level, Z_DEFLATED, level == 1 ? 9 : MAX_WBITS, 8, Z_DEFAULT_STRATEGY));
    Bytes records;
    for (const Bytes* record : {&a, &b}) {
      PutU32(records, static_cast<uint32_t>(record->size()));
      records.insert(records.end(), record->begin(), record->end());
    }
    Bytes compressed(deflateBound(&z, static_cast<uLong>(records.size())) + 64);
    z.next_in = records.data();
    z.avail_in = static_cast<uInt>(records.size());
    z.next_out = compressed.data();
    z.avail_out = static_cast<uInt>(compressed.size());
    ASSERT_EQ(Z_OK, deflate(&z, Z_SYNC_FLUSH));
    compressed.resize(compressed.size() - z.avail_out);
    deflateEnd(&z);
    RepMessageDecompressQueue queue;
    ASSERT_TRUE(Push(queue, Bytes(compressed.begin(), compressed.begin() + 1)));
    ASSERT_TRUE(Push(queue, Bytes(compressed.begin() + 1, compressed.begin() + 2)));
    EXPECT_TRUE(Pop(queue).empty());
    ASSERT_TRUE(Push(queue, Bytes(compressed.begin() + 2, compressed.end())));
    EXPECT_EQ((std::vector<Bytes>{a, b}), Pop(queue));
  }
}

TEST(RepMessageDecompressQueueTest, BadInputFailsAndTheChannelStaysFailed) {
  struct Case {
    const char* name;
    std::function<Bytes()> make;
  };
  const Case cases[] = {
      {"no compressed bytes", [] { return Bytes{}; }},
      {"not a zlib stream", [] { return Bytes{0x12, 0x34, 0x56, 0x78, 0x9A}; }},
      {"damaged block", [] {
         PeerDeflater peer;
         peer.Record(RandomBytes(300, 1));
         Bytes bytes = peer.Flush();
         bytes[2] = 0xFF;  // reserved block type
         return bytes;
       }},
      {"stream ended", [] {
         PeerDeflater peer;
         peer.Record({1, 0, 0, 0, 6});
         Bytes bytes = peer.Flush(Z_FINISH);
         bytes.push_back(0x00);
         return bytes;
       }},
      {"record beyond the bound", [] {
         PeerDeflater peer;
         peer.Raw({0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3});
         return peer.Flush();
       }},
      // Zlib headers that inflate refuses, before a good deflate body.
      {"header check bits wrong", [] { return WithHeader(0x78, 0x9D); }},
      {"header with a preset dictionary", [] { return WithHeader(0x78, 0xBB); }},
      {"header of another method", [] { return WithHeader(0x79, 0x18); }},
      {"header with a 64 KB window", [] { return WithHeader(0x88, 0x1C); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RepMessageDecompressQueue queue;
    queue.SetMaxRecordSize(1 << 20);
    EXPECT_FALSE(Push(queue, c.make()));
    PeerDeflater fresh;
    fresh.Record({1, 0, 0, 0, 6});
    EXPECT_FALSE(Push(queue, fresh.Flush()));
  }
}

}  // namespace
}  // namespace quorvex
