#include "protocol/RepMessageController.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "protocol/RepDebug.h"
#include "testing/fakes/LogCapture.h"
#include "tests/protocol/ProtocolTestSupport.h"

namespace quorvex {
namespace {

using namespace protocol_test;

std::string Describe(const PackValue& value) {
  switch (value.GetType()) {
    case PackValue::TYPE_NULL:
      return "null";
    case PackValue::TYPE_INT32:
      return "i:" + std::to_string(value.GetInt32());
    case PackValue::TYPE_STRING:
      return "s:" + value.GetString();
    case PackValue::TYPE_DOUBLE:
      return "d:" + std::to_string(value.GetDouble());
    case PackValue::TYPE_INT64:
      return "l:" + std::to_string(value.GetInt64());
    case PackValue::TYPE_BLOB:
      return "b:" + Hex(Bytes(value.GetBlobData(), value.GetBlobData() + value.GetBlobSize()));
    case PackValue::TYPE_ARRAY:
      return "a:" + std::to_string(value.GetArraySize());
  }
  return "?";
}

// Records every callback as one line of text.
class Recorder : public RepMessageControllerCallback {
 public:
  void OnMessageControllerHasError(int error) override { Add("error " + std::to_string(error)); }
  void OnMessageControllerSetAttribute(uint32_t id, const std::string& name, const PackValue& value) override {
    Add("attr " + std::to_string(id) + " '" + name + "' " + Describe(value));
  }
  void OnMessageControllerSetAttribute(uint32_t id, int32_t key, const PackValue& value) override {
    Add("attr " + std::to_string(id) + " #" + std::to_string(key) + " " + Describe(value));
  }
  void OnMessageControllerReceivePackage(uint32_t id, BlockStream& package, RepMessageProfileData* profile) override {
    std::string line = "package " + std::to_string(id) + " " + Hex(StreamBytes(package));
    if (profile) {
      line += " tag=" + RepMessageProfileData::TagToString(profile->GetTag());
      for (const auto& [event, stamp] : profile->Events()) {
        line += " ev" + std::to_string(event) + "=" + std::to_string(stamp.GetMilliseconds());
      }
    }
    // The package's bytes are taken during the call.
    BlockStream taken;
    taken.Swap(package);
    Add(line);
  }
  // Notes how many records each call hands over, then records them one by
  // one as the plain callbacks would.
  void OnMessageControllerSetAttributes(uint32_t id, const RepAttributeRecord* records, size_t count) override {
    waiter.Update([&] { batches.push_back(count); });
    RepMessageControllerCallback::OnMessageControllerSetAttributes(id, records, count);
  }
  void OnMessageControllerCreateObject(uint32_t id, int32_t priority) override {
    Add("create " + std::to_string(id) + " " + std::to_string(priority));
  }
  void OnMessageControllerDeleteObject(uint32_t id, bool flag) override {
    Add("delete " + std::to_string(id) + " " + std::to_string(flag));
  }
  void OnMessageControllerAddRefObject(uint32_t id) override { Add("addref " + std::to_string(id)); }
  void OnMessageControllerReleaseObject(uint32_t id) override { Add("release " + std::to_string(id)); }
  void OnMessageControllerCheckHeartbeat(uint32_t clock) override { Add("heartbeat " + std::to_string(clock)); }
  void OnMessageControllerDidSuspend(bool suspend) override { Add("suspend " + std::to_string(suspend)); }
  void OnMessageControllerReportRoundTripDelay(int ms) override {
    lastDelay = ms;
    Add("rtt");
  }
  void OnMessageControllerReportObjectDataUsage(uint32_t id, unsigned long bytes) override {
    if (recordUsage) Add("usage " + std::to_string(id) + " " + std::to_string(bytes));
  }
  void OnMessageControllerReportRawDataUsage(unsigned long bytes) override {
    if (recordUsage) Add("raw " + std::to_string(bytes));
  }

  void Add(const std::string& line) {
    waiter.Update([&] { lines.push_back(line); });
  }
  bool WaitForCount(size_t count, int timeoutMs = kTimeoutMs) {
    return waiter.WaitUntil([&] { return lines.size() >= count; }, timeoutMs);
  }
  bool WaitFor(const std::string& line) {
    return waiter.WaitUntil([&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(waiter.mutex());
    std::vector<std::string> out;
    out.swap(lines);
    return out;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(waiter.mutex());
    return lines;
  }

  Waiter waiter;
  std::vector<std::string> lines;
  std::vector<size_t> batches;
  std::atomic<int> lastDelay{0};
  std::atomic<bool> recordUsage{true};
};

Bytes Jumbo(uint32_t channel, const Bytes& compressed) { return Concat({Header(channel, 5), compressed}); }

Bytes DeflatedJumbo(uint32_t channel, std::function<void(PeerDeflater&)> fill) {
  PeerDeflater deflater;
  fill(deflater);
  return Jumbo(channel, deflater.Flush());
}

// Cuts a message into packets of at most 1343 bytes, as a peer would.
class PeerFramer {
 public:
  Bytes Frame(uint32_t channel, const Bytes& message) {
    Bytes out;
    size_t at = 0;
    do {
      size_t piece = std::min<size_t>(1335, message.size() - at);
      bool last = at + piece == message.size();
      Bytes packet = MakePacket(channel, last, m_sequence++, 0,
                                Bytes(message.begin() + at, message.begin() + at + piece));
      out.insert(out.end(), packet.begin(), packet.end());
      at += piece;
    } while (at < message.size());
    return out;
  }
  uint16_t m_sequence = 1;
};

class RepMessageControllerTest : public ::testing::Test {
 protected:
  // prepare sees the stream before it is attached.
  void Start(bool noCompression = false, const std::function<void(SocketStream&)>& prepare = {}) {
    m_thread = RepSession::GetDefaultThread();
    m_controller = new RepMessageController(&m_recorder, noCompression);
    SmartPointer<SocketStream> stream;
    ASSERT_TRUE(MakePair(m_thread, stream, m_peer));
    if (prepare) prepare(*stream);
    ASSERT_TRUE(m_controller->Attach(stream.get()));
  }
  void TearDown() override {
    if (m_controller) {
      m_controller->ResetCallback();
      m_controller->Detach();
    }
    if (!m_thread) return;
    ASSERT_TRUE(Drain(m_thread));
    m_controller = nullptr;
    ASSERT_TRUE(Drain(m_thread));
  }

  // A message from the peer, framed on channel.
  void PeerSends(const Bytes& message, uint32_t channel = 0) { ASSERT_TRUE(m_peer->Write(m_framer.Frame(channel, message))); }

  // A package of body on channel 25 handed over just ahead of an urgent
  // alive message, and what the peer must read: the alive message first,
  // then the whole package.
  void SendPackageThenAlive(const Bytes& body) {
    ASSERT_TRUE(RunOn(m_thread, [&] {
      BlockStream stream;
      stream.PushBack(body.data(), static_cast<uint32_t>(body.size()));
      EXPECT_TRUE(m_controller->SendMessage(new RepSendPackageMessage(25, 3, &stream)));
      EXPECT_TRUE(m_controller->SendMessage(new RepSendAliveMessage(0x01020304)));
    }));
  }
  void ExpectAliveThenPackage(const Bytes& body) {
    Bytes first, second;
    uint32_t channel = 99;
    ASSERT_TRUE(m_peer->ReadMessage(first, &channel));
    EXPECT_EQ(0u, channel);
    EXPECT_EQ((Bytes{0, 0, 0, 0, 0xF1, 4, 3, 2, 1}), first);
    ASSERT_TRUE(m_peer->ReadMessage(second, &channel));
    EXPECT_EQ(25u, channel);
    EXPECT_EQ(Concat({Header(3, 2), body}), second);
  }

  // Keeps the socket thread busy until the returned event is set, so that
  // messages handed over meanwhile are still on their way to it; null when
  // the thread never got to the hold.
  std::shared_ptr<WaitableEvent> HoldSocketThread() {
    auto release = std::make_shared<WaitableEvent>(true);
    auto blocked = std::make_shared<WaitableEvent>(true);
    m_thread->PostClosure(FROM_HERE, [=] {
      blocked->Set();
      release->WaitForTimeout(kTimeoutMs);
    });
    if (blocked->WaitForTimeout(kTimeoutMs)) return release;
    release->Set();
    return nullptr;
  }

  SocketThread* m_thread = nullptr;
  Recorder m_recorder;
  SmartPointer<RepMessageController> m_controller;
  std::unique_ptr<RawPeer> m_peer;
  PeerFramer m_framer;
};

struct ParseCase {
  const char* name;
  Bytes message;
  std::vector<std::string> expected;
};

TEST_F(RepMessageControllerTest, EveryKindBecomesItsCallbacks) {
  Start();
  Bytes threeAttributes = Concat({Header(40, 3), {3, 0, 0, 0},
                                  {0, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0xE9, 0x03, 0, 0},  // #-1 = 1001
                                  {4, 'n', 'a', 'm', 'e', 0x0B, 2, 'h', 'i'},            // 'name' = "hi"
                                  {0, 7, 0, 0, 0, 0x00}});                               // #7 = null
  Bytes tagged = Concat({Header(12, 18), {5, 0xE8, 3, 0, 0}, {0x80, 'F', 'V', 'D', 'O'}, {7, 0xD0, 7, 0, 0}, {0},
                         {0x21, 0x22}});
  const ParseCase cases[] = {
      {"empty attribute message", Header(9, 1), {"raw 5", "usage 9 5"}},
      {"attributes", Concat({Header(9, 1), {1, 'a', 0x02, 5, 0, 0, 0}, {0, 0xFE, 0xFF, 0xFF, 0xFF, 0x0B, 0}}),
       {"raw 19", "attr 9 'a' i:5", "attr 9 #-2 s:", "usage 9 19"}},
      {"create with three attributes", threeAttributes,
       {"raw 34", "attr 40 #-1 i:1001", "attr 40 'name' s:hi", "attr 40 #7 null", "create 40 3", "usage 40 34"}},
      {"create without attributes", Concat({Header(41, 3), {31, 0, 0, 0}}),
       {"raw 9", "create 41 31", "usage 41 9"}},
      {"package", Concat({Header(12, 2), {0x09, 'x'}}), {"raw 7", "package 12 0978", "usage 12 7"}},
      {"package with profile tags", tagged,
       {"raw 23", "package 12 2122 tag=FVDO ev5=1000 ev7=2000", "usage 12 23"}},
      {"delete of 5 bytes", Header(13, 4), {"raw 5", "delete 13 0", "usage 13 5"}},
      {"delete with flag", Concat({Header(13, 4), {1}}), {"raw 6", "delete 13 1", "usage 13 6"}},
      {"addref", Header(14, 6), {"raw 5", "addref 14", "usage 14 5"}},
      {"release", Header(14, 7), {"raw 5", "release 14", "usage 14 5"}},
      {"heartbeat without value", Header(0, 240), {"raw 5", "heartbeat 0", "usage 0 5"}},
      {"heartbeat", Concat({Header(0, 240), {0x78, 0x56, 0x34, 0x12}}),
       {"raw 9", "heartbeat 305419896", "usage 0 9"}},
      {"alive without value", Header(0, 241), {"raw 5", "usage 0 5"}},
      {"suspend", Concat({Header(0, 254), {1}}), {"raw 6", "suspend 1", "usage 0 6"}},
      {"resume", Concat({Header(0, 254), {0}}), {"raw 6", "suspend 0", "usage 0 6"}},
  };
  // Inside a jumbo message each kind is parsed alike: only the raw usage
  // line is the jumbo message's.
  PeerDeflater channel3;
  for (bool jumbo : {false, true}) {
    for (const ParseCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (jumbo ? " in a jumbo message" : ""));
      std::vector<std::string> expected = c.expected;
      if (jumbo) {
        channel3.Record(c.message);
        const Bytes message = Jumbo(3, channel3.Flush());
        expected[0] = "raw " + std::to_string(message.size());
        PeerSends(message, 3);
      } else {
        PeerSends(c.message, 4);
      }
      ASSERT_TRUE(m_recorder.WaitForCount(expected.size()));
      ASSERT_TRUE(Drain(m_thread));
      EXPECT_EQ(expected, m_recorder.Take());
    }
  }
}

// One attribute message of many records of every kind, long enough to span
// packets (so that records straddle the blocks it arrives in): every record
// arrives once, in order, in calls of at most 64 records, whether the message
// comes plain or inside a jumbo message.
TEST_F(RepMessageControllerTest, LongAttributeMessagesArriveWholeAndInOrder) {
  Start();
  m_recorder.recordUsage = false;
  constexpr int kRecords = 300;
  Bytes message = Header(50, 1);
  std::vector<std::string> expected;
  for (int i = 0; i < kRecords; ++i) {
    const int32_t key = i - 100;
    Bytes keyed = {0};
    PutU32(keyed, static_cast<uint32_t>(key));
    const std::string prefix = "attr 50 #" + std::to_string(key) + " ";
    switch (i % 6) {
      case 0:
        message = Concat({message, keyed, {0x02}});
        PutU32(message, static_cast<uint32_t>(i * 1000));
        expected.push_back(prefix + "i:" + std::to_string(i * 1000));
        break;
      case 1:  // 2.5
        message = Concat({message, keyed, {0x03, 0, 0, 0, 0, 0, 0, 0x04, 0x40}});
        expected.push_back(prefix + "d:2.500000");
        break;
      case 2:  // 2^32 + the low byte of i
        message = Concat({message, keyed, {0x06, static_cast<uint8_t>(i & 0xFF), 0, 0, 0, 0x01, 0, 0, 0}});
        expected.push_back(prefix + "l:" + std::to_string((1LL << 32) + (i & 0xFF)));
        break;
      case 3:
        message = Concat({message, keyed, {0x00}});
        expected.push_back(prefix + "null");
        break;
      case 4: {  // a named record with a long string value
        const std::string name = "n" + std::to_string(i);
        Bytes named = {static_cast<uint8_t>(name.size())};
        named.insert(named.end(), name.begin(), name.end());
        named.push_back(0x01);
        PutU32(named, 40);
        named.insert(named.end(), 40, static_cast<uint8_t>('a' + i % 26));
        message = Concat({message, named});
        expected.push_back("attr 50 '" + name + "' s:" + std::string(40, static_cast<char>('a' + i % 26)));
        break;
      }
      default:  // a short string under a key
        message = Concat({message, keyed, {0x0B, 2, 'o', 'k'}});
        expected.push_back(prefix + "s:ok");
        break;
    }
  }
  ASSERT_GT(message.size(), 3u * 1335u);
  for (bool jumbo : {false, true}) {
    SCOPED_TRACE(jumbo ? "in a jumbo message" : "plain");
    if (jumbo) {
      PeerSends(DeflatedJumbo(3, [&](PeerDeflater& d) { d.Record(message); }), 3);
    } else {
      PeerSends(message, 4);
    }
    ASSERT_TRUE(m_recorder.WaitForCount(expected.size()));
    ASSERT_TRUE(Drain(m_thread));
    EXPECT_EQ(expected, m_recorder.Take());
    std::lock_guard<std::mutex> guard(m_recorder.waiter.mutex());
    size_t total = 0;
    for (size_t batch : m_recorder.batches) {
      EXPECT_GE(batch, 1u);
      EXPECT_LE(batch, 64u);
      total += batch;
    }
    EXPECT_EQ(static_cast<size_t>(kRecords), total);
    m_recorder.batches.clear();
  }
}

// A malformed record is reported after the good records before it have been
// handed over, however many there are.
TEST_F(RepMessageControllerTest, RecordsBeforeAMalformedOneAreDeliveredFirst) {
  Start();
  m_recorder.recordUsage = false;
  Bytes message = Header(60, 1);
  std::vector<std::string> expected;
  for (int32_t key = 0; key < 70; ++key) {
    message = Concat({message, {0}});
    PutU32(message, static_cast<uint32_t>(key));
    message = Concat({message, {0x02, 7, 0, 0, 0}});
    expected.push_back("attr 60 #" + std::to_string(key) + " i:7");
  }
  message = Concat({message, {0, 1, 0, 0, 0, 0x07}});
  expected.push_back("error 8192");
  testing_support::LogCapture log;
  PeerSends(message, 4);
  ASSERT_TRUE(m_recorder.WaitForCount(expected.size()));
  ASSERT_TRUE(Drain(m_thread));
  EXPECT_EQ(expected, m_recorder.Take());
  EXPECT_TRUE(log.Contains("RepMessageController::DoParseMessage() msg format error. objectId=60, msgType=1"));
}

TEST_F(RepMessageControllerTest, AliveReportsTheRoundTripInWrappingMilliseconds) {
  Start();
  uint32_t sent = GetTickTimestamp().GetMilliseconds() - 250;
  Bytes alive = Header(0, 241);
  PutU32(alive, sent);
  PeerSends(alive);
  ASSERT_TRUE(m_recorder.WaitFor("usage 0 9"));
  EXPECT_EQ((std::vector<std::string>{"raw 9", "rtt", "usage 0 9"}), m_recorder.Take());
  EXPECT_GE(m_recorder.lastDelay.load(), 250);
  EXPECT_LT(m_recorder.lastDelay.load(), 250 + kTimeoutMs);
}

TEST_F(RepMessageControllerTest, JumboRecordsAreParsedWhenComplete) {
  Start();
  PeerDeflater deflater;
  Bytes a = Concat({Header(50, 3), {2, 0, 0, 0}});
  Bytes b = Concat({Header(50, 2), {'z'}});
  Bytes cBody(3000);
  std::mt19937 random(5);
  for (auto& byte : cBody) byte = static_cast<uint8_t>(random());
  Bytes c = Concat({Header(51, 2), cBody});
  deflater.Record(a);
  deflater.Record(b);
  deflater.Record(c);
  Bytes stream = deflater.Flush();
  size_t cut = stream.size() - 1000;
  m_recorder.recordUsage = false;
  PeerSends(Jumbo(2, Bytes(stream.begin(), stream.begin() + cut)), 2);
  ASSERT_TRUE(m_recorder.WaitForCount(2));
  ASSERT_TRUE(Drain(m_thread));
  EXPECT_EQ((std::vector<std::string>{"create 50 2", "package 50 7a"}), m_recorder.Take());
  PeerSends(Jumbo(2, Bytes(stream.begin() + cut, stream.end())), 2);
  ASSERT_TRUE(m_recorder.WaitForCount(1));
  ASSERT_TRUE(Drain(m_thread));
  EXPECT_TRUE((std::vector<std::string>{"package 51 " + Hex(cBody)}) == m_recorder.Take());
  // The stream goes on in the next jumbo message of the channel; another
  // channel has its own stream.
  PeerDeflater other;
  other.Record(Header(52, 6));
  deflater.Record(Header(53, 7));
  m_recorder.recordUsage = true;
  PeerSends(Jumbo(23, other.Flush()), 23);
  PeerSends(Jumbo(2, deflater.Flush()), 2);
  ASSERT_TRUE(m_recorder.WaitFor("usage 53 5"));
  ASSERT_TRUE(Drain(m_thread));
  std::vector<std::string> lines = m_recorder.Take();
  // Jumbo messages count as raw data only; the messages inside as object data.
  ASSERT_EQ(6u, lines.size());
  EXPECT_EQ("addref 52", lines[1]);
  EXPECT_EQ("usage 52 5", lines[2]);
  EXPECT_EQ("release 53", lines[4]);
  EXPECT_EQ("usage 53 5", lines[5]);
  EXPECT_EQ(0u, lines[0].rfind("raw ", 0));
  EXPECT_EQ(0u, lines[3].rfind("raw ", 0));
}

TEST_F(RepMessageControllerTest, JumboWithProfileTagsKeepsTheTagPairAsAnEvent) {
  Start();
  PeerDeflater deflater;
  deflater.Record(Concat({Header(60, 2), {0x01}}));
  Bytes message = Concat({Header(3, 21), {4, 0x10, 0, 0, 0}, {0x80, 1, 0, 0, 0}, {0}, deflater.Flush()});
  m_recorder.recordUsage = false;
  PeerSends(message, 3);
  ASSERT_TRUE(m_recorder.WaitForCount(1));
  // Kind 2 inside: the package callback gets no profiling record.
  EXPECT_EQ((std::vector<std::string>{"package 60 01"}), m_recorder.Take());
}

struct MalformedCase {
  const char* name;
  bool noCompression;
  std::function<Bytes(PeerFramer&)> wire;  // what the peer writes
  int error;
  const char* log;  // the format error line, or null
};

Bytes Framed(PeerFramer& f, const Bytes& message, uint32_t channel = 0) { return f.Frame(channel, message); }

// Each bad input is reported once, the stream is shut down, and nothing
// after it is delivered.
TEST_F(RepMessageControllerTest, MalformedTrafficIsReportedOnceAndClosesTheConnection) {
  const MalformedCase cases[] = {
      {"kind 19", false, [](PeerFramer& f) { return Framed(f, Header(77, 19)); }, 8192,
       "RepMessageController::DoParseMessage() msg format error. objectId=77, msgType=19"},
      {"kind 0", false, [](PeerFramer& f) { return Framed(f, Header(1, 0)); }, 8192,
       "RepMessageController::DoParseMessage() msg format error. objectId=1, msgType=0"},
      {"empty message", false, [](PeerFramer& f) { return Framed(f, {}); }, 8192,
       "RepMessageController::DoParseMessage() msg format error. objectId=0, msgType=0"},
      {"header cut short", false, [](PeerFramer& f) { return Framed(f, {5, 0, 0, 0}); }, 8192,
       "RepMessageController::DoParseMessage() msg format error. objectId=5, msgType=0"},
      {"attribute record cut short", false,
       [](PeerFramer& f) { return Framed(f, Concat({Header(8, 1), {5, 'a', 'b'}})); }, 8192,
       "RepMessageController::DoParseMessage() msg format error. objectId=8, msgType=1"},
      {"attribute value with a bad tag", false,
       [](PeerFramer& f) { return Framed(f, Concat({Header(8, 1), {0, 1, 0, 0, 0, 0x07}})); }, 8192, nullptr},
      {"create priority above 31", false,
       [](PeerFramer& f) { return Framed(f, Concat({Header(8, 3), {32, 0, 0, 0}})); }, 8192,
       "RepMessageController::DoParseMessage() msg format error. objectId=8, msgType=3"},
      {"create priority negative", false,
       [](PeerFramer& f) { return Framed(f, Concat({Header(8, 3), {0xFF, 0xFF, 0xFF, 0xFF}})); }, 8192, nullptr},
      {"create priority cut short", false, [](PeerFramer& f) { return Framed(f, Concat({Header(8, 3), {1, 0}})); },
       8192, nullptr},
      {"tag list without its end", false,
       [](PeerFramer& f) { return Framed(f, Concat({Header(8, 18), {5, 1, 0, 0, 0}})); }, 8192, nullptr},
      {"suspend without its byte", false, [](PeerFramer& f) { return Framed(f, Header(0, 254)); }, 8192, nullptr},
      {"disconnect without its reason", false, [](PeerFramer& f) { return Framed(f, Header(0, 255)); }, 8192,
       nullptr},
      {"heartbeat cut short", false, [](PeerFramer& f) { return Framed(f, Concat({Header(0, 240), {1, 2}})); },
       8192, nullptr},
      {"jumbo channel 0", false,
       [](PeerFramer& f) { return Framed(f, DeflatedJumbo(0, [](PeerDeflater& d) { d.Record(Header(1, 6)); })); },
       8192, "RepMessageController::DoParseMessage() msg format error. objectId=0, msgType=5"},
      {"jumbo channel 24", false,
       [](PeerFramer& f) { return Framed(f, DeflatedJumbo(24, [](PeerDeflater& d) { d.Record(Header(1, 6)); })); },
       8192, "RepMessageController::DoParseMessage() msg format error. objectId=24, msgType=5"},
      {"jumbo without compressed bytes", false, [](PeerFramer& f) { return Framed(f, Header(3, 5)); }, 8192,
       nullptr},
      {"jumbo while compression is off", true,
       [](PeerFramer& f) { return Framed(f, DeflatedJumbo(3, [](PeerDeflater& d) { d.Record(Header(1, 6)); })); },
       8192, "RepMessageController::DoParseMessage() msg format error. objectId=3, msgType=5"},
      {"damaged deflate stream", false,
       [](PeerFramer& f) {
         Bytes jumbo = DeflatedJumbo(3, [](PeerDeflater& d) { d.Record(Bytes(100, 1)); });
         jumbo[7] = 0xFF;
         return Framed(f, jumbo);
       },
       8192, nullptr},
      {"record length beyond the bound", false,
       [](PeerFramer& f) {
         return Framed(f, DeflatedJumbo(3, [](PeerDeflater& d) { d.Raw({0xFF, 0xFF, 0xFF, 0xFF, 1}); }));
       },
       8192, nullptr},
      {"jumbo inside a jumbo", false,
       [](PeerFramer& f) {
         Bytes inner = DeflatedJumbo(4, [](PeerDeflater& d) { d.Record(Header(1, 6)); });
         return Framed(f, DeflatedJumbo(3, [&](PeerDeflater& d) { d.Record(inner); }));
       },
       8192, "RepMessageController::DoParseMessage() msg format error. objectId=4, msgType=5"},
      {"reserved header bit", false,
       [](PeerFramer& f) {
         Bytes wire = Framed(f, Header(1, 6));
         wire[3] |= 0x80;
         return wire;
       },
       -1002, nullptr},
      {"packet length below its header", false,
       [](PeerFramer& f) {
         Bytes wire = Framed(f, Header(1, 6));
         wire[0] = 4;
         return wire;
       },
       -1002, nullptr},
      {"disconnect from the peer", false,
       [](PeerFramer& f) { return Framed(f, Concat({Header(0, 255), {5, 0, 0, 0}})); }, 5, nullptr},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    m_recorder.Take();
    m_framer = PeerFramer();
    Start(c.noCompression);
    m_recorder.recordUsage = false;
    testing_support::LogCapture log;
    // The bad input is followed, in the same write, by a second bad message
    // and a good one.
    Bytes wire = c.wire(m_framer);
    Bytes second = Framed(m_framer, Header(78, 19));
    Bytes good = Framed(m_framer, Header(79, 6));
    ASSERT_TRUE(m_peer->Write(Concat({wire, second, good})));
    ASSERT_TRUE(m_recorder.WaitForCount(1));
    EXPECT_TRUE(m_peer->WaitForEnd()) << "connection not closed";
    ASSERT_TRUE(Drain(m_thread));
    EXPECT_EQ(std::vector<std::string>{"error " + std::to_string(c.error)}, m_recorder.Lines());
    int formatLines = 0;
    for (const std::string& line : log.Lines()) {
      if (line.rfind("RepMessageController::DoParseMessage() msg format error.", 0) == 0) ++formatLines;
    }
    EXPECT_EQ(c.error == 8192 ? 1 : 0, formatLines);
    if (c.log) {
      EXPECT_TRUE(log.Contains(c.log));
    }
  }
}

// Hands messages to the parser as the packet layer would, on this thread.
class DirectFeed {
 public:
  explicit DirectFeed(Recorder& recorder, bool noCompression = false)
      : m_controller(new RepMessageController(&recorder, noCompression)) {
    recorder.recordUsage = false;
  }
  ~DirectFeed() { m_controller->ResetCallback(); }
  void Receive(const Bytes& message) {
    SmartPointer<RepRecvMessage> received(new RepRecvMessage);
    received->DataStream().PushBack(message.data(), static_cast<uint32_t>(message.size()));
    m_controller->OnPacketControllerDidReceiveMessage(received);
  }

 private:
  SmartPointer<RepMessageController> m_controller;
};

// A malformed message inside a jumbo message ends the connection once the
// messages before it have been parsed, whether it lies whole in one jumbo
// message or is cut between two; nothing after it is parsed.
TEST(RepMessageControllerJumboTest, AMalformedInflatedMessageStopsTheChannelAfterTheOnesBeforeIt) {
  Bytes plain = Header(9, 1);
  for (int32_t key = 1; key <= 3; ++key) {
    plain = Concat({plain, {0}});
    PutU32(plain, static_cast<uint32_t>(key));
    plain = Concat({plain, {0x02, 5, 0, 0, 0}});
  }
  const std::vector<std::string> before = {"attr 9 #1 i:5", "attr 9 #2 i:5", "attr 9 #3 i:5"};
  struct Case {
    const char* name;
    Bytes message;
    std::vector<std::string> delivered;  // after the messages before it
  };
  const Case cases[] = {
      {"value with a bad tag", Concat({Header(8, 1), {0, 1, 0, 0, 0, 0x02, 1, 0, 0, 0}, {0, 2, 0, 0, 0, 0x07}}),
       {"attr 8 #1 i:1"}},
      {"value cut short", Concat({Header(8, 1), {0, 1, 0, 0, 0, 0x03, 0, 0}}), {}},
      {"record cut short", Concat({Header(8, 1), {0, 1, 0}}), {}},
      {"named record cut short", Concat({Header(8, 1), {5, 'a', 'b'}}), {}},
      {"create priority above 31", Concat({Header(8, 3), {32, 0, 0, 0}}), {}},
      {"create priority cut short", Concat({Header(8, 3), {1, 0}}), {}},
      {"header cut short", {8, 0, 0}, {}},
      {"empty record", {}, {}},
      {"kind 19", Header(8, 19), {}},
  };
  for (const Case& c : cases) {
    for (bool cut : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (cut ? ", cut between two jumbo messages" : ""));
      Recorder recorder;
      DirectFeed feed(recorder);
      PeerDeflater deflater;
      deflater.Record(plain);
      Bytes record;
      PutU32(record, static_cast<uint32_t>(c.message.size()));
      record = Concat({record, c.message});
      const size_t first = cut ? 4 + c.message.size() / 2 : record.size();
      deflater.Raw(Bytes(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(first)));
      const Bytes jumbo1 = Jumbo(3, deflater.Flush());
      deflater.Raw(Bytes(record.begin() + static_cast<std::ptrdiff_t>(first), record.end()));
      deflater.Record(Header(10, 6));
      feed.Receive(jumbo1);
      feed.Receive(Jumbo(3, deflater.Flush()));
      feed.Receive(Header(11, 6));
      std::vector<std::string> expected = before;
      expected.insert(expected.end(), c.delivered.begin(), c.delivered.end());
      expected.push_back("error 8192");
      EXPECT_EQ(expected, recorder.Lines());
    }
  }
}

// A callback that leads back into the parser (another channel's jumbo
// message handed in from inside it) gets its records whole, and the records
// of the message being parsed around it stay intact.
TEST(RepMessageControllerJumboTest, AParseStartedFromACallbackLeavesTheOuterMessageIntact) {
  // More than one batch of named records, so that the outer message is
  // still being read when its first batch is handed over.
  auto named = [](uint32_t objectId, int count) {
    Bytes message = Header(objectId, 1);
    for (int i = 0; i < count; ++i) {
      const std::string name = "k" + std::to_string(i);
      message.push_back(static_cast<uint8_t>(name.size()));
      message.insert(message.end(), name.begin(), name.end());
      message = Concat({message, {0x02}});
      PutU32(message, static_cast<uint32_t>(objectId * 1000 + i));
    }
    return message;
  };
  class Reentrant : public Recorder {
   public:
    void OnMessageControllerSetAttributes(uint32_t id, const RepAttributeRecord* records, size_t count) override {
      if (inner.empty()) {
        Recorder::OnMessageControllerSetAttributes(id, records, count);
        return;
      }
      const size_t half = count / 2;
      Recorder::OnMessageControllerSetAttributes(id, records, half);
      Bytes message;
      message.swap(inner);
      feed->Receive(message);
      Recorder::OnMessageControllerSetAttributes(id, records + half, count - half);
    }
    Bytes inner;
    DirectFeed* feed = nullptr;
  };
  Reentrant recorder;
  DirectFeed feed(recorder);
  recorder.feed = &feed;
  PeerDeflater channel4;
  channel4.Record(named(2, 3));
  channel4.Record(Concat({Header(3, 1), {0, 1, 0, 0, 0, 0x02, 7, 0, 0, 0}}));
  recorder.inner = Jumbo(4, channel4.Flush());
  PeerDeflater channel3;
  channel3.Record(named(1, 70));
  feed.Receive(Jumbo(3, channel3.Flush()));
  std::vector<std::string> expected;
  for (int i = 0; i < 32; ++i) expected.push_back("attr 1 'k" + std::to_string(i) + "' i:" + std::to_string(1000 + i));
  for (int i = 0; i < 3; ++i) expected.push_back("attr 2 'k" + std::to_string(i) + "' i:" + std::to_string(2000 + i));
  expected.push_back("attr 3 #1 i:7");
  for (int i = 32; i < 70; ++i) expected.push_back("attr 1 'k" + std::to_string(i) + "' i:" + std::to_string(1000 + i));
  EXPECT_EQ(expected, recorder.Lines());
}

// Random traffic of every kind: creates, packages of up to 3000 bytes,
// addrefs and releases, and attribute messages of every value kind, now and
// then long ones.
std::vector<Bytes> RandomTraffic(uint32_t seed) {
  std::mt19937 random(seed);
  auto uniform = [&](uint32_t low, uint32_t high) { return low + random() % (high - low + 1); };
  auto bytes = [&](size_t n) {
    Bytes out(n);
    for (uint8_t& byte : out) byte = static_cast<uint8_t>(random());
    return out;
  };
  auto value = [&]() -> Bytes {
    switch (uniform(0, 7)) {
      case 0:
        return {0x00};
      case 1:
        return Concat({{0x02}, bytes(4)});
      case 2:
        return Concat({{0x06}, bytes(8)});
      case 3:
        return {0x03, 0, 0, 0, 0, 0, 0, 0x04, 0x40};
      case 4: {  // a string
        const uint8_t n = static_cast<uint8_t>(uniform(0, 40));
        return Concat({{0x0B, n}, Bytes(n, 'a')});
      }
      case 5: {  // a blob
        const uint8_t n = static_cast<uint8_t>(uniform(0, 200));
        return Concat({{0x0E, n}, bytes(n)});
      }
      case 6:  // an array of a number and null
        return {0x0F, 2, 0x02, 7, 0, 0, 0, 0x00};
      default:
        return {0x02, 1, 2, 3, 4};
    }
  };
  auto record = [&]() -> Bytes {
    if (uniform(0, 5) == 0) return Concat({{3, 'a', 'b', 'c'}, value()});
    Bytes keyed = {0};
    PutU32(keyed, uniform(0, 4));
    return Concat({keyed, value()});
  };
  std::vector<Bytes> messages;
  for (int i = 0; i < 3000; ++i) {
    const uint32_t id = uniform(1, 30);
    switch (uniform(0, 9)) {
      case 0:
        messages.push_back(Concat({Header(id, 3), {static_cast<uint8_t>(uniform(0, 31)), 0, 0, 0}}));
        break;
      case 1:
        messages.push_back(Concat({Header(id, 2), bytes(uniform(0, 3000))}));
        break;
      case 2:
        messages.push_back(Header(id, static_cast<uint8_t>(uniform(6, 7))));
        break;
      default: {
        Bytes message = Header(id, uniform(0, 3) == 0 ? 3 : 1);
        if (message[4] == 3) message = Concat({message, {static_cast<uint8_t>(uniform(0, 31)), 0, 0, 0}});
        for (uint32_t n = uniform(0, i % 50 == 0 ? 150 : 4); n > 0; --n) message = Concat({message, record()});
        messages.push_back(message);
      }
    }
  }
  return messages;
}

// Random traffic of every kind parses alike plain and inside jumbo messages
// cut anywhere: the same callbacks with the same values, in the same order.
TEST(RepMessageControllerJumboTest, RandomTrafficParsesAlikePlainAndDeflated) {
  const std::vector<Bytes> messages = RandomTraffic(11);
  Recorder plain;
  {
    DirectFeed feed(plain);
    for (const Bytes& message : messages) feed.Receive(message);
  }
  for (size_t pieceSize : {size_t{0}, size_t{700}, size_t{61}}) {
    SCOPED_TRACE(pieceSize);
    Recorder deflated;
    DirectFeed feed(deflated);
    PeerDeflater deflater;
    for (const Bytes& message : messages) deflater.Record(message);
    const Bytes stream = deflater.Flush();
    const size_t step = pieceSize ? pieceSize : stream.size();
    for (size_t at = 0; at < stream.size(); at += step) {
      feed.Receive(Jumbo(3, Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                  stream.begin() + static_cast<std::ptrdiff_t>(std::min(at + step, stream.size())))));
    }
    ASSERT_EQ(plain.Lines().size(), deflated.Lines().size());
    EXPECT_TRUE(plain.Lines() == deflated.Lines());
  }
}

// Keeps every package it is given (the bytes are its own from the call on),
// with what they were when they arrived.
class KeepingRecorder : public Recorder {
 public:
  void OnMessageControllerReceivePackage(uint32_t id, BlockStream& package, RepMessageProfileData* profile) override {
    kept.push_back(std::make_unique<BlockStream>());
    kept.back()->Swap(package);
    arrived.push_back(StreamBytes(*kept.back()));
    BlockStream copy;
    copy.PushBack(arrived.back().data(), static_cast<uint32_t>(arrived.back().size()));
    Recorder::OnMessageControllerReceivePackage(id, copy, profile);
  }

  std::vector<std::unique_ptr<BlockStream>> kept;
  std::vector<Bytes> arrived;
};

// Traffic without compression, framed into packets on two channels whose
// packets alternate, and read in pieces of any size: the messages that came
// whole in one packet are parsed where they lie in the receive buffer, the
// others from their gathered packets, and each parses as when handed over
// on its own: the same callbacks, usage reports included, in the order the
// messages completed. A package's bytes stay as they arrived once the
// buffer has taken the reads after it.
TEST(RepMessageControllerPacketTest, TrafficFromPacketsParsesAsMessageByMessage) {
  std::vector<Bytes> messages = RandomTraffic(12);
  for (size_t i = 0; i < messages.size(); i += 97) {
    const uint32_t id = static_cast<uint32_t>(i % 30);
    messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(i),
                    i % 2 ? Concat({Header(id, 4), {1}}) : Header(id, 4));
  }
  messages.push_back(Concat({Header(0, 240), {1, 2, 3, 4}}));
  messages.push_back(Concat({Header(0, 254), {1}}));
  messages.push_back(Header(0, 241));
  // One packet of each lane in turn; a message completes with its last.
  Bytes wire;
  std::vector<Bytes> completed;
  std::deque<Bytes> lanes[2];
  for (size_t i = 0; i < messages.size(); ++i) lanes[i % 2].push_back(messages[i]);
  size_t sent[2] = {0, 0};
  uint16_t sequence = 1;
  while (!lanes[0].empty() || !lanes[1].empty()) {
    for (int lane = 0; lane < 2; ++lane) {
      if (lanes[lane].empty()) continue;
      const Bytes& message = lanes[lane].front();
      const size_t piece = std::min<size_t>(1335, message.size() - sent[lane]);
      const bool last = sent[lane] + piece == message.size();
      const auto from = message.begin() + static_cast<std::ptrdiff_t>(sent[lane]);
      const Bytes packet =
          MakePacket(lane ? 26 : 24, last, sequence++, 0, Bytes(from, from + static_cast<std::ptrdiff_t>(piece)));
      wire.insert(wire.end(), packet.begin(), packet.end());
      sent[lane] += piece;
      if (last) {
        completed.push_back(message);
        lanes[lane].pop_front();
        sent[lane] = 0;
      }
    }
  }
  Recorder direct;
  {
    DirectFeed feed(direct);
    direct.recordUsage = true;
    for (const Bytes& message : completed) feed.Receive(message);
  }
  for (size_t readSize : {wire.size(), size_t{4000}, size_t{700}, size_t{61}}) {
    SCOPED_TRACE(readSize);
    KeepingRecorder fromPackets;
    SmartPointer<RepMessageController> controller(new RepMessageController(&fromPackets, true));
    for (size_t at = 0; at < wire.size(); at += readSize) {
      ASSERT_TRUE(controller->GetPacketController()->ReceiveBytesForTesting(wire.data() + at,
                                                                           std::min(readSize, wire.size() - at)));
    }
    controller->ResetCallback();
    ASSERT_EQ(direct.Lines().size(), fromPackets.Lines().size());
    EXPECT_TRUE(direct.Lines() == fromPackets.Lines());
    ASSERT_FALSE(fromPackets.kept.empty());
    for (size_t i = 0; i < fromPackets.kept.size(); ++i) {
      ASSERT_EQ(fromPackets.arrived[i], StreamBytes(*fromPackets.kept[i])) << i;
    }
  }
}

// Records the look-ahead hints as lines too.
class HintRecorder : public KeepingRecorder {
 public:
  void OnMessageControllerWillReceiveForObjects(const uint32_t* objectIds, size_t count) override {
    std::string line = "will";
    for (size_t i = 0; i < count; ++i) line += " " + std::to_string(objectIds[i]);
    Add(line);
  }
  void OnMessageControllerDidReceiveForObjects() override { Add("did"); }
};

// Frames messages as a peer would, one packet each unless cut, and notes
// where each message completes on the wire.
class RunWire {
 public:
  struct Completed {
    Bytes message;
    // Whole in one packet: lent from the receive buffer.
    bool whole;
    size_t end;
  };

  void Whole(const Bytes& message, uint32_t channel = 24, bool timestamp = false) {
    Packet(channel, true, message, timestamp);
    completed.push_back({message, true, wire.size()});
  }
  // Acknowledges one more packet from here on.
  void NewAcknowledgement() { ++m_acknowledge; }
  // Packets from here on carry an acknowledgement or not.
  void Acknowledging(bool acknowledging) { m_acknowledging = acknowledging; }
  // The first half of message; the rest comes with Finish(channel).
  void Begin(const Bytes& message, uint32_t channel) {
    m_open[channel] = message;
    Packet(channel, false, Bytes(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(message.size() / 2)));
  }
  void Finish(uint32_t channel) {
    const Bytes& message = m_open[channel];
    Packet(channel, true, Bytes(message.begin() + static_cast<std::ptrdiff_t>(message.size() / 2), message.end()));
    completed.push_back({message, false, wire.size()});
  }

  Bytes wire;
  std::vector<Completed> completed;

 private:
  void Packet(uint32_t channel, bool last, const Bytes& payload, bool timestamp = false) {
    const uint32_t header = timestamp ? 12 : 8;
    PutU32(wire,
           Word0(static_cast<uint32_t>(payload.size()) + header, channel, last, true, m_acknowledging, timestamp));
    PutU16(wire, m_sequence++);
    PutU16(wire, m_acknowledge);
    if (timestamp) PutU32(wire, 0x1234);
    wire.insert(wire.end(), payload.begin(), payload.end());
  }
  uint16_t m_sequence = 1;
  uint16_t m_acknowledge = 0;
  bool m_acknowledging = true;
  std::map<uint32_t, Bytes> m_open;
};

// What a controller fed the wire in reads of readSize bytes reports: each
// message's callbacks as when it is handed over on its own (lines), in the
// order the messages complete, and around those of each read the look-ahead
// of the ids of its whole messages that address an object: two windows
// before the first, one more when the messages of a window start to be
// applied, none for fewer than four; nothing after an error.
std::vector<std::string> ExpectedFromReads(const RunWire& wire, size_t readSize,
                                           const std::vector<std::vector<std::string>>& lines) {
  constexpr size_t kWindow = RepMessageDecompressQueue::kLookaheadWindow;
  auto addressesObject = [](const Bytes& message) {
    return message.size() >= 5 && message[4] != RepMessage::KIND_JUMBO && message[4] != RepMessage::KIND_JUMBO_PROFILE;
  };
  std::vector<std::string> out;
  auto tell = [&](const std::vector<uint32_t>& ids, size_t from, size_t count) {
    std::string line = "will";
    for (size_t i = from; i < from + count; ++i) line += " " + std::to_string(ids[i]);
    out.push_back(line);
  };
  bool broken = false;
  size_t next = 0;
  for (size_t readEnd = 0; readEnd < wire.wire.size() && !broken;) {
    readEnd = std::min(readEnd + readSize, wire.wire.size());
    const size_t first = next;
    while (next < wire.completed.size() && wire.completed[next].end <= readEnd) ++next;
    if (first == next) continue;
    std::vector<uint32_t> ids;
    for (size_t i = first; i < next; ++i) {
      const Bytes& message = wire.completed[i].message;
      if (wire.completed[i].whole && addressesObject(message)) ids.push_back(GetU32(message.data()));
    }
    const bool lookahead = ids.size() >= 4;
    size_t told = 0;
    size_t applied = 0;
    if (lookahead) {
      told = std::min(ids.size(), 2 * kWindow);
      tell(ids, 0, told);
    }
    for (size_t i = first; i < next && !broken; ++i) {
      out.insert(out.end(), lines[i].begin(), lines[i].end());
      for (const std::string& line : lines[i]) broken = broken || line.rfind("error", 0) == 0;
      if (lookahead && wire.completed[i].whole && addressesObject(wire.completed[i].message) &&
          ++applied + kWindow >= told && told < ids.size()) {
        const size_t more = std::min(ids.size() - told, kWindow);
        tell(ids, told, more);
        told += more;
      }
    }
    if (lookahead) out.push_back("did");
  }
  return out;
}

// Runs of whole messages lent from the receive buffer are applied in one
// pass with the ids read while the packets were walked: across a table of
// layouts and read sizes, every message is applied as when handed over on
// its own, in completion order, with the same errors and nothing after
// them, and the look-ahead tells exactly the ids of the whole messages of
// each read, a window ahead of the messages applied.
TEST(RepMessageControllerPacketTest, RunsApplyAsMessageByMessageWithTheirIdsToldAhead) {
  auto attributes = [](uint32_t id, int32_t value) {
    Bytes message = Concat({Header(id, 1), {0}});
    PutU32(message, 3);
    message.push_back(0x02);
    PutU32(message, static_cast<uint32_t>(value));
    return message;
  };
  auto create = [&](uint32_t id) {
    Bytes message = Concat({Header(id, 3), {2, 0, 0, 0, 0}});
    PutU32(message, 1);
    message.push_back(0x02);
    PutU32(message, id * 10);
    return message;
  };
  // Creates, changes, deletes, releases and re-creates of the same few
  // ids, and now and then a package, named attributes or a heartbeat.
  auto traffic = [&](RunWire& wire, uint32_t seed, int count, uint32_t channel = 24) {
    std::mt19937 random(seed);
    for (int i = 0; i < count; ++i) {
      const uint32_t id = 1 + random() % 12;
      switch (random() % 10) {
        case 0:
          wire.Whole(create(id), channel);
          break;
        case 1:
          wire.Whole(Concat({Header(id, 4), {static_cast<uint8_t>(random() % 2)}}), channel);
          break;
        case 2:
          wire.Whole(Header(id, static_cast<uint8_t>(6 + random() % 2)), channel);
          break;
        case 3:
          wire.Whole(Concat({Header(id, 2), Bytes(random() % 40, static_cast<uint8_t>(i))}), channel);
          break;
        case 4:
          wire.Whole(Concat({Header(id, 1), {2, 'a', 'b', 0x0B, 2, 'h', 'i'}}), channel);
          break;
        case 5:
          wire.Whole(Concat({Header(0, 240), {1, 2, 3, 4}}), channel);
          break;
        default:
          wire.Whole(attributes(id, i), channel);
      }
    }
  };
  struct Case {
    const char* name;
    bool noCompression;
    std::function<void(RunWire&)> build;
  };
  const std::vector<Case> cases = {
      {"one run over several windows", true, [&](RunWire& w) { traffic(w, 1, 300); }},
      {"deletes and creates of one id inside the run", true,
       [&](RunWire& w) {
         for (int i = 0; i < 40; ++i) {
           w.Whole(create(7));
           w.Whole(attributes(7, i));
           w.Whole(Concat({Header(7, 4), {static_cast<uint8_t>(i % 2)}}));
           w.Whole(attributes(7, -i));
         }
       }},
      {"a message in two packets between two runs", true,
       [&](RunWire& w) {
         traffic(w, 2, 70);
         w.Begin(Concat({Header(3, 2), Bytes(300, 9)}), 24);
         w.Finish(24);
         traffic(w, 3, 70);
       }},
      {"a message in two packets around whole ones on another channel", true,
       [&](RunWire& w) {
         traffic(w, 4, 20);
         w.Begin(Concat({Header(5, 1), {0, 1, 0, 0, 0, 0x02, 7, 0, 0, 0, 0, 2, 0, 0, 0, 0x00}}), 25);
         traffic(w, 5, 90);
         w.Finish(25);
         traffic(w, 6, 30);
       }},
      {"time-stamped packets inside the run", true,
       [&](RunWire& w) {
         for (int i = 0; i < 120; ++i) w.Whole(attributes(1 + i % 9, i), 24, i % 7 == 3);
       }},
      {"acknowledgement changes inside the run", true,
       [&](RunWire& w) {
         for (int i = 0; i < 120; ++i) {
           if (i % 11 == 5) w.NewAcknowledgement();
           w.Whole(attributes(1 + i % 9, i));
         }
       }},
      {"packets without an acknowledgement inside the run", true,
       [&](RunWire& w) {
         for (int i = 0; i < 120; ++i) {
           w.Acknowledging(i % 13 < 4);
           if (i % 29 == 0) w.NewAcknowledgement();
           w.Whole(attributes(1 + i % 9, i));
         }
       }},
      {"fewer than four messages that address an object", true,
       [&](RunWire& w) {
         w.Whole(create(1));
         w.Whole(attributes(1, 5));
         w.Whole(Header(1, 7));
       }},
      {"messages shorter than a header among them", true,
       [&](RunWire& w) {
         traffic(w, 7, 50);
         w.Whole({1, 2});
         traffic(w, 8, 50);
       }},
      {"a malformed message inside the run", true,
       [&](RunWire& w) {
         traffic(w, 9, 80);
         w.Whole(Concat({Header(4, 1), {0, 1, 0, 0, 0, 0x55}}));
         traffic(w, 10, 80);
       }},
      {"a jumbo message on plain channels", true,
       [&](RunWire& w) {
         traffic(w, 11, 40);
         w.Whole(DeflatedJumbo(3, [&](PeerDeflater& d) { d.Record(attributes(2, 1)); }));
         traffic(w, 12, 40);
       }},
      {"jumbo messages between plain ones", false,
       [&](RunWire& w) {
         PeerDeflater channel3;
         for (int i = 0; i < 4; ++i) {
           traffic(w, 13 + static_cast<uint32_t>(i), 30, 26);
           for (int r = 0; r < 50; ++r) channel3.Record(attributes(1 + static_cast<uint32_t>(r % 12), r));
           w.Whole(Jumbo(3, channel3.Flush()), 3);
         }
         traffic(w, 20, 30, 26);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunWire wire;
    c.build(wire);
    ASSERT_LT(wire.wire.size(), 30000u) << "one read takes it all";
    // Each message's callbacks on its own.
    std::vector<std::vector<std::string>> lines;
    {
      HintRecorder direct;
      DirectFeed feed(direct, c.noCompression);
      direct.recordUsage = true;
      for (const RunWire::Completed& completed : wire.completed) {
        feed.Receive(completed.message);
        lines.push_back(direct.Take());
      }
    }
    for (size_t readSize : {wire.wire.size(), size_t{4000}, size_t{700}, size_t{61}}) {
      SCOPED_TRACE(readSize);
      HintRecorder fromPackets;
      SmartPointer<RepMessageController> controller(new RepMessageController(&fromPackets, c.noCompression));
      for (size_t at = 0; at < wire.wire.size(); at += readSize) {
        controller->GetPacketController()->ReceiveBytesForTesting(wire.wire.data() + at,
                                                                  std::min(readSize, wire.wire.size() - at));
      }
      controller->ResetCallback();
      const std::vector<std::string> expected = ExpectedFromReads(wire, readSize, lines);
      ASSERT_EQ(expected.size(), fromPackets.Lines().size());
      EXPECT_TRUE(expected == fromPackets.Lines());
    }
  }
}

// Feeds n zero bytes to the deflater a mebibyte at a time.
void Zeros(PeerDeflater& deflater, uint32_t n) {
  const Bytes mebibyte(1u << 20, 0);
  for (; n >= mebibyte.size(); n -= static_cast<uint32_t>(mebibyte.size())) deflater.Raw(mebibyte);
  deflater.Raw(Bytes(n, 0));
}

// A jumbo message of a few kilobytes may unfold to one largest record and
// no more: the records before the bound are parsed as they come out, the
// overflow is a format error and nothing after it is parsed.
// Attribute and create messages of every layout give the same callbacks,
// batches and errors whether read from a message of their own, where they
// lie in the inflated bytes of a jumbo message, or where they lie in the
// receive buffer; a good message after each shows that nothing follows an
// error.
TEST(RepMessageControllerPacketTest, AttributeLayoutsParseAlikeOnEveryPath) {
  auto key = [](int32_t k) {
    Bytes record = {0};
    PutU32(record, static_cast<uint32_t>(k));
    return record;
  };
  auto int32 = [](uint32_t v) {
    Bytes value = {0x02};
    PutU32(value, v);
    return value;
  };
  const Bytes dbl = {0x03, 0, 0, 0, 0, 0, 0, 0x04, 0x40};
  const Bytes i64 = {0x06, 1, 2, 3, 4, 5, 6, 7, 8};
  auto records = [&](int n) {
    Bytes out;
    for (int i = 0; i < n; ++i) out = Concat({out, key(i), i % 3 == 0 ? int32(static_cast<uint32_t>(i)) : i % 3 == 1 ? dbl : i64});
    return out;
  };
  const Bytes priority = {7, 0, 0, 0};
  struct Case {
    const char* name;
    Bytes message;
  };
  const Case cases[] = {
      {"no records", Header(5, 1)},
      {"create without records", Concat({Header(5, 3), priority})},
      {"one null", Concat({Header(5, 1), key(1), {0x00}})},
      {"one int32", Concat({Header(5, 1), key(-2), int32(0xDEADBEEF)})},
      {"one double", Concat({Header(5, 1), key(3), dbl})},
      {"one int64", Concat({Header(5, 1), key(4), i64})},
      {"a null last", Concat({Header(5, 1), key(1), int32(1), key(2), {0x00}})},
      {"create with three", Concat({Header(5, 3), priority, records(3)})},
      {"one batch", Concat({Header(5, 1), records(64)})},
      {"one more than a batch", Concat({Header(5, 1), records(65)})},
      {"create of one batch", Concat({Header(5, 3), priority, records(64)})},
      {"create of two batches", Concat({Header(5, 3), priority, records(129)})},
      {"a string value", Concat({Header(5, 1), key(1), int32(1), key(2), {0x0B, 2, 'h', 'i'}})},
      {"a string first", Concat({Header(5, 1), key(1), {0x0B, 2, 'h', 'i'}, key(2), int32(1)})},
      {"a named record", Concat({Header(5, 1), key(1), int32(1), {2, 'a', 'b'}, int32(3)})},
      {"a record cut in its key", Concat({Header(5, 1), key(1), int32(1), {0, 1, 0}})},
      {"a lone name length", Concat({Header(5, 1), key(1), int32(1), {0}})},
      {"a key without its value", Concat({Header(5, 1), key(1), int32(1), key(2)})},
      {"an int32 cut short", Concat({Header(5, 1), key(1), {0x02, 1, 2}})},
      {"a double cut short", Concat({Header(5, 1), key(1), {0x03, 1, 2, 3, 4, 5, 6, 7}})},
      {"an int64 cut short", Concat({Header(5, 1), key(1), {0x06, 1}})},
      {"a bad tag", Concat({Header(5, 1), key(1), {0x07, 1, 2, 3, 4}})},
      {"create priority above 31", Concat({Header(5, 3), {32, 0, 0, 0}, key(1), int32(1)})},
      {"create priority negative", Concat({Header(5, 3), {0xFF, 0xFF, 0xFF, 0xFF}})},
      {"create priority cut short", Concat({Header(5, 3), {1, 0}})},
  };
  // After each case a number, then a string, in the first record: a record
  // read in place changes kind from message to message.
  const Bytes good = Concat({Header(9, 1), key(1), int32(2)});
  const Bytes text = Concat({Header(9, 1), key(1), {0x0B, 3, 's', 't', 'r'}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder own;
    {
      DirectFeed feed(own);
      feed.Receive(c.message);
      feed.Receive(good);
      feed.Receive(text);
    }
    Recorder inflated;
    {
      DirectFeed feed(inflated);
      feed.Receive(DeflatedJumbo(3, [&](PeerDeflater& d) {
        d.Record(c.message);
        d.Record(good);
        d.Record(text);
      }));
    }
    Recorder lent;
    {
      lent.recordUsage = false;
      SmartPointer<RepMessageController> controller(new RepMessageController(&lent, true));
      const Bytes wire = Concat({MakePacket(24, true, 1, 0, c.message), MakePacket(24, true, 2, 0, good),
                                 MakePacket(24, true, 3, 0, text)});
      controller->GetPacketController()->ReceiveBytesForTesting(wire.data(), wire.size());
      controller->ResetCallback();
    }
    ASSERT_FALSE(own.Lines().empty());
    EXPECT_EQ(own.Lines(), inflated.Lines());
    EXPECT_EQ(own.Lines(), lent.Lines());
    EXPECT_EQ(own.batches, inflated.batches);
    EXPECT_EQ(own.batches, lent.batches);
  }
}

TEST(RepMessageControllerBombTest, AJumboUnfoldingPastItsBoundIsMalformed) {
  Recorder recorder;
  DirectFeed feed(recorder);
  PeerDeflater deflater;
  const uint32_t body = RepMessageController::kMaxRecordSize - RepMessage::kHeaderSize;
  deflater.Raw(Concat({{0, 0, 0, 4}, Header(1, 4)}));
  Zeros(deflater, body);
  deflater.Record(Header(2, 6));
  Bytes bomb = Jumbo(3, deflater.Flush());
  ASSERT_LT(bomb.size(), 200u * 1024u);
  feed.Receive(bomb);
  feed.Receive(Concat({Header(3, 6)}));
  EXPECT_EQ((std::vector<std::string>{"delete 1 0", "error 8192"}), recorder.Lines());
}

// Unfinished records of all channels together stay under a bound per
// connection, far below a largest record per channel.
TEST(RepMessageControllerBombTest, UnfinishedInflatedRecordsAreBoundedPerConnection) {
  static_assert(RepMessageController::kMaxPendingInflated < 3ull * RepMessageController::kMaxRecordSize);
  Recorder recorder;
  DirectFeed feed(recorder);
  const uint32_t partial = RepMessageController::kMaxRecordSize - 1024;
  for (uint32_t channel = 1; channel <= 3; ++channel) {
    PeerDeflater deflater;
    Bytes length;
    PutU32(length, RepMessageController::kMaxRecordSize);
    deflater.Raw(Concat({length, Header(channel, 2)}));
    Zeros(deflater, partial);
    feed.Receive(Jumbo(channel, deflater.Flush()));
  }
  EXPECT_EQ((std::vector<std::string>{"error 8192"}), recorder.Lines());
}

TEST_F(RepMessageControllerTest, PeerClosingIsReportedAsShutdownOnce) {
  Start();
  m_peer->Close();
  ASSERT_TRUE(m_recorder.WaitForCount(1));
  ASSERT_TRUE(Drain(m_thread));
  EXPECT_EQ(std::vector<std::string>{"error -1008"}, m_recorder.Lines());
}

TEST_F(RepMessageControllerTest, ReleasingTheControllerEndsItsConnection) {
  Start();
  ASSERT_TRUE(Drain(m_thread));
  m_controller->ResetCallback();
  m_controller = nullptr;
  EXPECT_TRUE(m_peer->WaitForEnd());
}

TEST_F(RepMessageControllerTest, PriorityZeroOvertakesALargeLowPriorityPackage) {
  Start();
  Bytes body(100 * 1024, 'L');
  ASSERT_NO_FATAL_FAILURE(SendPackageThenAlive(body));
  ASSERT_NO_FATAL_FAILURE(ExpectAliveThenPackage(body));
  // What of the package went before the urgent message was framed before
  // it was handed over: one batch, no more; the rest of the package followed
  // it.
  size_t urgentAt = 0;
  while (urgentAt < m_peer->packets.size() && m_peer->packets[urgentAt].channel != 0) ++urgentAt;
  ASSERT_LT(urgentAt, m_peer->packets.size());
  ASSERT_GE(urgentAt, 1u);
  uint32_t before = 0;
  for (size_t i = 0; i < urgentAt; ++i) {
    EXPECT_EQ(25u, m_peer->packets[i].channel);
    before += m_peer->packets[i].length;
  }
  EXPECT_LE(before, RepPacketController::kBatchCapacity);
  EXPECT_LT(before, body.size());
}

// Counts the stream's send calls that moved bytes.
class SendCounter : public SocketStream::Profiler {
 public:
  void OnSocketStreamSend(SocketStream*, unsigned long bytes) override {
    ++sends;
    this->bytes += bytes;
  }
  void OnSocketStreamRecv(SocketStream*, unsigned long) override {}
  std::atomic<int> sends{0};
  std::atomic<unsigned long> bytes{0};
};

// Messages handed over together leave in one write of back-to-back packets,
// each still its own numbered packet.
TEST_F(RepMessageControllerTest, MessagesHandedOverTogetherLeaveInOneWrite) {
  // Outlives the stream whatever way the test ends.
  static SendCounter counter;
  counter.sends = 0;
  counter.bytes = 0;
  SocketStream* attached = nullptr;
  Start(true, [&](SocketStream& stream) {
    attached = &stream;
    stream.SetProfiler(&counter);
  });
  constexpr int kCount = 200;
  std::list<SmartPointer<RepSendMessage>> messages;
  for (int i = 0; i < kCount; ++i) messages.push_back(new RepSendAddRefMessage(i % 2 ? 0 : 31, 100 + i));
  ASSERT_TRUE(m_controller->SendMessages(messages));
  // Priority 0 first, then 31, each in the order handed over.
  std::vector<Bytes> expected;
  for (int i = 1; i < kCount; i += 2) expected.push_back(Header(100 + i, 6));
  for (int i = 0; i < kCount; i += 2) expected.push_back(Header(100 + i, 6));
  for (int i = 0; i < kCount; ++i) {
    RawPeer::Packet packet;
    ASSERT_TRUE(m_peer->ReadPacket(packet));
    EXPECT_EQ(i + 1, packet.sequence);
    EXPECT_TRUE(packet.last);
    EXPECT_EQ(expected[i], packet.payload) << i;
  }
  ASSERT_TRUE(Drain(m_thread));
  EXPECT_EQ(static_cast<unsigned long>(kCount * 13), counter.bytes.load());
  EXPECT_LE(counter.sends.load(), 2);
  ASSERT_TRUE(RunOn(m_thread, [&] { attached->SetProfiler(nullptr); }));
}

// Bulk data that the connection cannot take waits in the sender, not in
// framed packets: an urgent message handed over meanwhile goes out with the
// next batch, ahead of almost all of the bulk, which still arrives whole.
TEST_F(RepMessageControllerTest, UrgentMessageOvertakesBulkWaitingForRoom) {
  int peerFd = -1;
  Start(true, [&](SocketStream& stream) {
    const int small = 4096;
    setsockopt(stream.GetSocket().GetHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  });
  peerFd = m_peer->fd();
  const int small = 4096;
  ASSERT_EQ(0, setsockopt(peerFd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small));
  Bytes body(4 * 1024 * 1024);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
  BlockStream stream;
  stream.PushBack(body.data(), static_cast<uint32_t>(body.size()));
  ASSERT_TRUE(m_controller->SendMessage(new RepSendPackageMessage(25, 3, &stream)));
  // The first bytes arrive, then the sender has to wait for room.
  pollfd arrived = {peerFd, POLLIN, 0};
  ASSERT_EQ(1, poll(&arrived, 1, kTimeoutMs));
  ASSERT_TRUE(Drain(m_thread));
  ASSERT_TRUE(m_controller->SendMessage(new RepSendAliveMessage(0x0A0B0C0D)));
  Bytes first, second;
  uint32_t channel = 99;
  ASSERT_TRUE(m_peer->ReadMessage(first, &channel));
  EXPECT_EQ(0u, channel);
  EXPECT_EQ((Bytes{0, 0, 0, 0, 0xF1, 0x0D, 0x0C, 0x0B, 0x0A}), first);
  uint64_t bulkBefore = 0;
  for (const RawPeer::Packet& packet : m_peer->packets) {
    if (packet.channel == 25) bulkBefore += packet.payload.size();
  }
  EXPECT_LT(bulkBefore, uint64_t{1024 * 1024});
  ASSERT_TRUE(m_peer->ReadMessage(second, &channel));
  EXPECT_EQ(25u, channel);
  EXPECT_EQ(Concat({Header(3, 2), body}), second);
}

// Every byte the peer reads until the end of the stream; false on a time-out
// or an error.
bool ReadToEnd(int fd, Bytes& out) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  uint8_t chunk[65536];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got == 0) return true;
    if (got < 0) return false;
    out.insert(out.end(), chunk, chunk + got);
  }
}

// A disconnect message is the last thing on the wire: bulk data that still
// waits for room stays behind it instead of filling the rest of its batch or
// the batches after it, and the stream, closed once it is written, ends
// with it.
TEST_F(RepMessageControllerTest, NothingFollowsADisconnectMessageOnTheWire) {
  const int small = 4096;
  Start(true, [&](SocketStream& stream) {
    setsockopt(stream.GetSocket().GetHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  });
  const int peerFd = m_peer->fd();
  ASSERT_EQ(0, setsockopt(peerFd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small));
  Bytes body(4 * 1024 * 1024);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 13 + (i >> 10));
  BlockStream stream;
  stream.PushBack(body.data(), static_cast<uint32_t>(body.size()));
  ASSERT_TRUE(m_controller->SendMessage(new RepSendPackageMessage(25, 3, &stream)));
  pollfd arrived = {peerFd, POLLIN, 0};
  ASSERT_EQ(1, poll(&arrived, 1, kTimeoutMs));
  ASSERT_TRUE(Drain(m_thread));
  // The owner lets the stream go as soon as the message has been written,
  // as a session ending gracefully does.
  SmartPointer<RepSendMessage> last = new RepSendDisconnectMessage(-1100);
  SmartPointer<RepMessageController> controller = m_controller;
  last->SetCompletion([controller] { controller->Detach(); });
  ASSERT_TRUE(m_controller->SendMessage(last));
  Bytes wire;
  ASSERT_TRUE(ReadToEnd(peerFd, wire));
  // Walk the packets: word 0 holds the length (bits 0-15), the channel
  // (16-20), the last-fragment flag (21) and the time stamp flag (24).
  size_t offset = 0;
  size_t disconnectEnd = 0;
  uint64_t bulk = 0;
  while (offset + 8 <= wire.size()) {
    const uint32_t word0 = GetU32(wire.data() + offset);
    const uint32_t length = word0 & 0xFFFF;
    const uint32_t header = (word0 >> 24 & 1) ? 12 : 8;
    ASSERT_GE(length, header);
    ASSERT_LE(offset + length, wire.size());
    const uint32_t channel = word0 >> 16 & 0x1F;
    if (channel == 0) {
      EXPECT_TRUE(word0 >> 21 & 1);
      EXPECT_EQ((Bytes{0, 0, 0, 0, 0xFF, 0xB4, 0xFB, 0xFF, 0xFF}),
                Bytes(wire.begin() + offset + header, wire.begin() + offset + length));
      disconnectEnd = offset + length;
    } else {
      EXPECT_EQ(25u, channel);
      bulk += length - header;
    }
    offset += length;
  }
  EXPECT_EQ(wire.size(), offset);
  ASSERT_NE(0u, disconnectEnd);
  EXPECT_EQ(wire.size(), disconnectEnd);
  EXPECT_LT(bulk, body.size());
}

// Records the size of every send call that moved bytes.
class SendSizes : public SocketStream::Profiler {
 public:
  void OnSocketStreamSend(SocketStream*, unsigned long bytes) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_sizes.push_back(bytes);
  }
  void OnSocketStreamRecv(SocketStream*, unsigned long) override {}
  std::vector<unsigned long> Take() {
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<unsigned long> sizes;
    sizes.swap(m_sizes);
    return sizes;
  }

 private:
  std::mutex m_mutex;
  std::vector<unsigned long> m_sizes;
};

// An urgent message framed ahead of bulk data leaves in a write of its own:
// the bulk data after it is framed once that write is done, so the urgent
// packet never waits for a batch of bulk packets to be framed behind it.
TEST_F(RepMessageControllerTest, AnUrgentPacketLeavesWithoutBulkFramedBehindIt) {
  // Outlives the stream whatever way the test ends.
  static SendSizes sizes;
  sizes.Take();
  SocketStream* attached = nullptr;
  Start(true, [&](SocketStream& stream) {
    attached = &stream;
    stream.SetProfiler(&sizes);
  });
  Bytes body(256 * 1024);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
  ASSERT_NO_FATAL_FAILURE(SendPackageThenAlive(body));
  ASSERT_NO_FATAL_FAILURE(ExpectAliveThenPackage(body));
  ASSERT_TRUE(Drain(m_thread));
  ASSERT_TRUE(RunOn(m_thread, [&] { attached->SetProfiler(nullptr); }));
  // The urgent packet (8 bytes of header, 9 of message) went out alone.
  const std::vector<unsigned long> written = sizes.Take();
  EXPECT_NE(written.end(), std::find(written.begin(), written.end(), 17ul));
}

// Bytes that hand an urgent message over from another thread, once, when
// they are read for the given time: while a run of packets is being framed
// from them.
class HandOverBlock final : public BlockStream::Block {
 public:
  HandOverBlock(const Bytes& bytes, int atRead, std::function<void()> handOver)
      : m_bytes(bytes), m_atRead(atRead), m_handOver(std::move(handOver)) {
    m_data = m_bytes.data();
    m_size = static_cast<uint32_t>(m_bytes.size());
  }
  const uint8_t* GetData() const override {
    if (++m_reads == m_atRead) std::thread(m_handOver).join();
    return m_data;
  }

 private:
  Bytes m_bytes;
  const int m_atRead;
  const std::function<void()> m_handOver;
  mutable int m_reads = 0;
};

// An urgent message handed over from another thread while the packets of a
// bulk message are being framed ends their run: it goes out right behind
// the packet being framed, not after the rest of the batch.
TEST_F(RepMessageControllerTest, AnUrgentMessageHandedOverDuringARunEndsIt) {
  Start(true);
  ASSERT_TRUE(Drain(m_thread));
  Bytes body(256 * 1024);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 11 + (i >> 10));
  BlockStream stream;
  stream.PushBack(new HandOverBlock(body, 4, [this] {
    EXPECT_TRUE(m_controller->SendMessage(new RepSendAliveMessage(0x01020304)));
  }));
  ASSERT_TRUE(m_controller->SendMessage(new RepSendPackageMessage(25, 3, &stream)));
  Bytes first, second;
  uint32_t channel = 99;
  ASSERT_TRUE(m_peer->ReadMessage(first, &channel));
  EXPECT_EQ(0u, channel);
  EXPECT_EQ((Bytes{0, 0, 0, 0, 0xF1, 4, 3, 2, 1}), first);
  const size_t bulkBefore = m_peer->packets.size() - 1;
  EXPECT_GE(bulkBefore, 1u);
  EXPECT_LT(bulkBefore, size_t{RepPacketController::kBatchCapacity / RepPacketController::s_maxPacketSize / 2});
  ASSERT_TRUE(m_peer->ReadMessage(second, &channel));
  EXPECT_EQ(25u, channel);
  EXPECT_EQ(Concat({Header(3, 2), body}), second);
}

// An urgent message handed over from another thread keeps its place behind
// messages handed over before it that are still on their way to the socket
// thread: a disconnect message follows them instead of cutting them off.
TEST_F(RepMessageControllerTest, AnUrgentMessageFromAnotherThreadFollowsMessagesStillOnTheirWay) {
  Start(true);
  ASSERT_TRUE(Drain(m_thread));
  const std::shared_ptr<WaitableEvent> release = HoldSocketThread();
  ASSERT_TRUE(release);
  EXPECT_TRUE(m_controller->SendMessage(new RepSendAddRefMessage(31, 5)));
  EXPECT_TRUE(m_controller->SendMessage(new RepSendDisconnectMessage(-1100)));
  release->Set();
  Bytes first, second;
  uint32_t channel = 99;
  ASSERT_TRUE(m_peer->ReadMessage(first, &channel));
  EXPECT_EQ(31u, channel);
  EXPECT_EQ(Header(5, 6), first);
  ASSERT_TRUE(m_peer->ReadMessage(second, &channel));
  EXPECT_EQ(0u, channel);
  EXPECT_EQ((Bytes{0, 0, 0, 0, 0xFF, 0xB4, 0xFB, 0xFF, 0xFF}), second);
}

// Messages handed over from another thread count as queued while they are
// on their way to the socket thread, and the hand-over's counted hook runs
// once they do, under the controller's lock: the caller's own count, read
// with GetQueuedBytes in one step, never sees the batch twice or not at all.
TEST_F(RepMessageControllerTest, MessagesOnTheirWayCountAsQueuedAndTheCallerStopsCountingThem) {
  Start(true);
  ASSERT_TRUE(Drain(m_thread));
  const std::shared_ptr<WaitableEvent> release = HoldSocketThread();
  ASSERT_TRUE(release);
  BlockStream a;
  const Bytes body(1000, 7);
  a.PushBack(body.data(), static_cast<uint32_t>(body.size()));
  std::list<SmartPointer<RepSendMessage>> batch{new RepSendPackageMessage(25, 3, &a)};
  const uint64_t bytes = batch.front()->GetSizeSoFar();
  ASSERT_GE(bytes, body.size());
  uint64_t callerCount = bytes;  // The caller's pending list, before.
  EXPECT_EQ(bytes, m_controller->GetQueuedBytes([&] { return callerCount; }));
  EXPECT_TRUE(m_controller->SendMessages(batch, [&] { callerCount = 0; }));
  EXPECT_EQ(0u, callerCount);
  EXPECT_EQ(bytes, m_controller->GetQueuedBytes([&] { return callerCount; }));
  release->Set();
  Bytes received;
  uint32_t channel = 99;
  ASSERT_TRUE(m_peer->ReadMessage(received, &channel));
  EXPECT_EQ(25u, channel);
  ASSERT_TRUE(Drain(m_thread));
  EXPECT_EQ(0u, m_controller->GetQueuedBytes());
}

// Holds the socket thread in its second write until released.
class BlockingSendProfiler : public SocketStream::Profiler {
 public:
  void OnSocketStreamSend(SocketStream*, unsigned long) override {
    if (++m_sends != 2) return;
    blocked->Set();
    release->WaitForTimeout(kTimeoutMs);
  }
  void OnSocketStreamRecv(SocketStream*, unsigned long) override {}
  void Reset() {
    m_sends = 0;
    blocked = std::make_shared<WaitableEvent>(true);
    release = std::make_shared<WaitableEvent>(true);
  }

  std::shared_ptr<WaitableEvent> blocked;
  std::shared_ptr<WaitableEvent> release;

 private:
  std::atomic<int> m_sends{0};
};

// An owner may let its controller go from any thread while the packet layer
// is calling it back on the socket thread (here: framing the next batch of a
// large package, held in its write): the controller outlives that call and
// is destroyed once it returns.
TEST_F(RepMessageControllerTest, ReleasedDuringACallbackTheControllerOutlivesTheCall) {
  // Outlives the stream whatever way the test ends.
  static BlockingSendProfiler profiler;
  profiler.Reset();
  Start(true, [&](SocketStream& stream) { stream.SetProfiler(&profiler); });
  Bytes body(1024 * 1024, 'P');
  BlockStream stream;
  stream.PushBack(body.data(), static_cast<uint32_t>(body.size()));
  ASSERT_TRUE(m_controller->SendMessage(new RepSendPackageMessage(25, 3, &stream)));
  ASSERT_TRUE(profiler.blocked->WaitForTimeout(kTimeoutMs));
  // The second batch is framed and written inside the packet layer's call
  // telling the controller it can send again.
  m_controller->ResetCallback();
  m_controller->Detach();
  m_controller = nullptr;
  profiler.release->Set();
  ASSERT_TRUE(Drain(m_thread));
  ASSERT_TRUE(Drain(m_thread));
}

TEST_F(RepMessageControllerTest, CompressedChannelsTravelInJumbosOthersAsThemselves) {
  for (bool noCompression : {false, true}) {
    SCOPED_TRACE(noCompression ? "compression off" : "compression on");
    TearDown();
    Start(noCompression);
    for (int priority : {0, 1, 12, 23, 24, 31}) {
      SCOPED_TRACE(priority);
      EXPECT_TRUE(m_controller->SendMessage(new RepSendAddRefMessage(priority, 1000 + priority)));
      Bytes message;
      uint32_t channel = 99;
      ASSERT_TRUE(m_peer->ReadMessage(message, &channel));
      EXPECT_EQ(static_cast<uint32_t>(priority), channel);
      bool compressed = !noCompression && priority >= 1 && priority <= 23;
      if (compressed) {
        EXPECT_EQ(Header(priority, 5), Bytes(message.begin(), message.begin() + 5));
      } else {
        EXPECT_EQ(Header(1000 + priority, 6), message);
      }
    }
  }
  EXPECT_FALSE(m_controller->SendMessage(new RepSendAddRefMessage(32, 1)));
  EXPECT_FALSE(m_controller->SendMessage(nullptr));
  EXPECT_FALSE(m_controller->SendMessages({}));
}

TEST_F(RepMessageControllerTest, CancellingAStartedMessageFinishesItAndKeepsTheChannelApart) {
  Start();
  Bytes big(5000, 'B');
  ASSERT_TRUE(RunOn(m_thread, [&] {
    BlockStream stream;
    stream.PushBack(big.data(), static_cast<uint32_t>(big.size()));
    m_controller->SendMessage(new RepSendPackageMessage(26, 7, &stream));  // first packet goes at once
    m_controller->SendMessage(new RepSendAddRefMessage(26, 8));
    m_controller->SendMessage(new RepSendAddRefMessage(27, 7));  // not started: dropped
    m_controller->SendMessage(new RepSendAddRefMessage(3, 7));   // priority 3 and below stay
    m_controller->RemoveObjectLowPriorityMessages(7, 3);
  }));
  std::vector<Bytes> messages(3);
  for (auto& m : messages) ASSERT_TRUE(m_peer->ReadMessage(m));
  std::sort(messages.begin(), messages.end(), [](const Bytes& a, const Bytes& b) { return a.size() > b.size(); });
  EXPECT_EQ(Concat({Header(7, 2), big}), messages[0]);
  bool sawSeparateAddRef = false;
  bool sawJumbo = false;
  for (size_t i = 1; i < messages.size(); ++i) {
    if (messages[i] == Header(8, 6)) sawSeparateAddRef = true;
    if (messages[i].size() > 5 && messages[i][4] == 5) sawJumbo = true;
  }
  EXPECT_TRUE(sawSeparateAddRef);
  EXPECT_TRUE(sawJumbo);
  EXPECT_TRUE(m_peer->Quiet(100));
}

// A list of cancellations, longer than one hold of the lock, as a context's
// sync task hands it over: of each listed object exactly the queued
// messages above the priority stay off the wire; everything else goes out
// in order of priority, and in the order queued within one.
TEST_F(RepMessageControllerTest, AListOfCancellationsDropsExactlyItsObjectsMessagesAboveThePriority) {
  m_thread = RepSession::GetDefaultThread();
  m_controller = new RepMessageController(&m_recorder, true);
  constexpr uint32_t kObjects = 900;
  std::vector<std::pair<uint32_t, int>> cancels;
  for (uint32_t id = 1; id <= kObjects; id += 3) cancels.emplace_back(id, 10);
  ASSERT_GT(cancels.size(), RepMessageController::kCancelBatch);
  std::vector<Bytes> expected[3];
  ASSERT_TRUE(RunOn(m_thread, [&] {
    std::list<SmartPointer<RepSendMessage>> messages;
    for (uint32_t id = 1; id <= kObjects; ++id) {
      const bool cancelled = id % 3 == 1;
      messages.push_back(new RepSendAddRefMessage(2, id));
      expected[0].push_back(Header(id, 6));
      messages.push_back(new RepSendAddRefMessage(20, id));
      if (!cancelled) expected[1].push_back(Header(id, 6));
      if (id % 2 == 0) {
        messages.push_back(new RepSendReleaseMessage(25, id));
        if (!cancelled) expected[2].push_back(Header(id, 7));
      }
    }
    // Not attached: everything waits in the send queue.
    EXPECT_TRUE(m_controller->SendMessages(messages));
    m_controller->RemoveObjectLowPriorityMessages(cancels.data(), cancels.size());
  }));
  SmartPointer<SocketStream> stream;
  ASSERT_TRUE(MakePair(m_thread, stream, m_peer));
  ASSERT_TRUE(m_controller->Attach(stream.get()));
  for (const std::vector<Bytes>& priority : expected) {
    for (const Bytes& message : priority) {
      Bytes received;
      ASSERT_TRUE(m_peer->ReadMessage(received));
      ASSERT_EQ(message, received);
    }
  }
  EXPECT_TRUE(m_peer->Quiet(100));
}

// The cancellation acts when it is asked for, whatever the thread: a message
// handed over before it (still on its way to the socket thread) is dropped,
// the object's closing delete handed over after it is not.
TEST_F(RepMessageControllerTest, CancellationFromAnotherThreadSparesLaterMessages) {
  Start();
  ASSERT_TRUE(Drain(m_thread));
  const std::shared_ptr<WaitableEvent> release = HoldSocketThread();
  ASSERT_TRUE(release);
  EXPECT_TRUE(m_controller->SendMessage(new RepSendAddRefMessage(26, 7)));
  EXPECT_TRUE(m_controller->SendMessages({new RepSendReleaseMessage(27, 7), new RepSendAddRefMessage(27, 8)}));
  m_controller->RemoveObjectLowPriorityMessages(7, 3);
  EXPECT_TRUE(m_controller->SendMessages({new RepSendDeleteMessage(26, 7, false)}));
  release->Set();
  Bytes first, second;
  ASSERT_TRUE(m_peer->ReadMessage(first));
  ASSERT_TRUE(m_peer->ReadMessage(second));
  // The batches are queued in the order they were handed over.
  EXPECT_EQ(Header(8, 6), first);
  EXPECT_EQ(Concat({Header(7, 4), {0}}), second);
  EXPECT_TRUE(m_peer->Quiet(100));
}

TEST_F(RepMessageControllerTest, ReattachAfterAnErrorResendsWhatWasNotAcknowledged) {
  Start();
  std::list<SmartPointer<RepSendMessage>> batch = {new RepSendAddRefMessage(0, 1), new RepSendReleaseMessage(0, 2)};
  EXPECT_TRUE(m_controller->SendMessages(batch));
  RawPeer::Packet p1, p2;
  ASSERT_TRUE(m_peer->ReadPacket(p1));
  ASSERT_TRUE(m_peer->ReadPacket(p2));
  m_peer->Close();
  ASSERT_TRUE(m_recorder.WaitFor("error -1008"));
  ASSERT_TRUE(Drain(m_thread));
  SmartPointer<SocketStream> stream;
  std::unique_ptr<RawPeer> peer;
  ASSERT_TRUE(MakePair(m_thread, stream, peer));
  EXPECT_TRUE(m_controller->SendMessage(new RepSendAddRefMessage(0, 3)));
  ASSERT_TRUE(m_controller->Reattach(stream.get()));
  RawPeer::Packet r1, r2, fresh;
  ASSERT_TRUE(peer->ReadPacket(r1));
  ASSERT_TRUE(peer->ReadPacket(r2));
  ASSERT_TRUE(peer->ReadPacket(fresh));
  EXPECT_EQ(p1.raw, r1.raw);
  EXPECT_EQ(p2.raw, r2.raw);
  EXPECT_EQ(3, fresh.sequence);
  EXPECT_EQ(Header(3, 6), fresh.payload);
}

// Two engines on the two ends of one connection: everything sent arrives
// intact, in order within each priority.
TEST(RepMessageControllerPairTest, EngineToEngineKeepsContentAndOrderPerPriority) {
  for (bool noCompression : {false, true}) {
    SCOPED_TRACE(noCompression ? "compression off" : "compression on");
    SocketThread* thread = RepSession::GetDefaultThread();
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    SmartPointer<SocketStream> a = PairStream::Make(fds[0], thread);
    SmartPointer<SocketStream> b = PairStream::Make(fds[1], thread);
    Recorder sender, receiver;
    sender.recordUsage = false;
    receiver.recordUsage = false;
    SmartPointer<RepMessageController> left = new RepMessageController(&sender, noCompression);
    SmartPointer<RepMessageController> right = new RepMessageController(&receiver, noCompression);
    ASSERT_TRUE(left->Attach(a.get()));
    ASSERT_TRUE(right->Attach(b.get()));
    std::mt19937 random(42);
    std::map<int, std::vector<std::string>> expected;
    std::list<SmartPointer<RepSendMessage>> batch;
    const int count = 2000;
    for (int i = 0; i < count; ++i) {
      int priority = static_cast<int>(random() % 32);
      uint32_t id = static_cast<uint32_t>(priority * 100000 + i);
      Bytes body(random() % (i % 50 == 0 ? 20000 : 200));
      for (auto& byte : body) byte = static_cast<uint8_t>(random() % 7);
      BlockStream stream;
      stream.PushBack(body.data(), static_cast<uint32_t>(body.size()));
      batch.push_back(new RepSendPackageMessage(priority, id, &stream));
      expected[priority].push_back("package " + std::to_string(id) + " " + Hex(body));
      if (batch.size() == 37 || i == count - 1) {
        EXPECT_TRUE(left->SendMessages(batch));
        batch.clear();
      }
    }
    ASSERT_TRUE(receiver.WaitForCount(count, 60000));
    std::map<int, std::vector<std::string>> got;
    for (const std::string& line : receiver.Lines()) {
      uint32_t id = static_cast<uint32_t>(std::stoul(line.substr(8)));
      got[static_cast<int>(id / 100000)].push_back(line);
    }
    EXPECT_TRUE(got == expected);
    EXPECT_TRUE(sender.Lines().empty());
    left->ResetCallback();
    right->ResetCallback();
    left->Detach();
    right->Detach();
    ASSERT_TRUE(Drain(thread));
  }
}

// With the profiling switch on, packages travel as kind 18 with their
// events, jumbo messages as kind 21, and the receiver's package callback gets
// the record.
TEST(RepMessageControllerPairTest, ProfilingVariantsRoundTrip) {
  SocketThread* thread = RepSession::GetDefaultThread();
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  SmartPointer<SocketStream> a = PairStream::Make(fds[0], thread);
  SmartPointer<SocketStream> b = PairStream::Make(fds[1], thread);
  Recorder sender, receiver;
  sender.recordUsage = false;
  receiver.recordUsage = false;
  RepDebug::Instance()->SetProfilingForTesting(true);
  SmartPointer<RepMessageController> left = new RepMessageController(&sender, false);
  SmartPointer<RepMessageController> right = new RepMessageController(&receiver, false);
  ASSERT_TRUE(left->Attach(a.get()));
  ASSERT_TRUE(right->Attach(b.get()));
  for (int priority : {0, 5, 27}) {
    BlockStream stream;
    stream.PushBack("xy", 2);
    SmartPointer<RepSendPackageMessage> message = new RepSendPackageMessage(priority, 70 + priority, &stream);
    RepMessageProfileData profile;
    profile.SetTag(RepMessageProfileData::StringToTag("FVDO"));
    profile.SetTimestamp(RepMessage::PROFILE_EVENT_SEND_TO_CONTEXT, TickTimestamp(1));
    message->SetProfileData(profile);
    EXPECT_TRUE(left->SendMessage(message));
  }
  ASSERT_TRUE(receiver.WaitForCount(3));
  ASSERT_TRUE(Drain(thread));
  RepDebug::Instance()->SetProfilingForTesting(false);
  std::vector<std::string> lines = receiver.Lines();
  ASSERT_EQ(3u, lines.size());
  std::sort(lines.begin(), lines.end());
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_NE(std::string::npos, line.find(" 7879 tag=FVDO ev1=1 ev2="));
    EXPECT_NE(std::string::npos, line.find(" ev7="));
  }
  // The compressed one went through a deflate stream and back.
  ASSERT_EQ(0u, lines[1].rfind("package 75 ", 0));
  EXPECT_NE(std::string::npos, lines[1].find(" ev3="));
  EXPECT_NE(std::string::npos, lines[1].find(" ev10="));
  left->ResetCallback();
  right->ResetCallback();
  left->Detach();
  right->Detach();
  ASSERT_TRUE(Drain(thread));
}

#if QV_THREAD_CHECKS_ENABLED
// The packet layer's reports run on the controller's socket thread: one that
// arrives on another thread once the controller is bound aborts.
TEST(RepMessageControllerDeathTest, AReportOnAnotherThreadTripsTheSequenceCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SmartPointer<RepMessageController> controller(new RepMessageController(nullptr, true));
        controller->OnPacketControllerCanSendMessage();  // binds to this thread
        std::thread([&] { controller->OnPacketControllerCanSendMessage(); }).join();
      },
      "Thread check failed at .*RepMessageController.cpp:[0-9]+: must run on the sequence of m_sequence");
}
#endif

}  // namespace
}  // namespace quorvex
