// Cutting the connection under a replication session: the packets the peer
// has not acknowledged come again on the new stream, oldest first with their
// old numbers, before anything new; and two engines whose connection is cut
// again and again at random moments, each time continuing on a fresh pair
// with Reattach, lose and duplicate nothing.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/memory/MemoryBucketManager.h"
#include "protocol/RepSocketContext.h"
#include "remote/context/RxValueTypes.h"
#include "tests/protocol/ProtocolTestSupport.h"
#include "tests/protocol/ReplicationTestSupport.h"

namespace quorvex {
namespace {

using protocol_test::Bytes;
using protocol_test::Concat;
using protocol_test::Drain;
using protocol_test::Header;
using protocol_test::kTimeoutMs;
using protocol_test::MakePacket;
using protocol_test::PairStream;
using protocol_test::RawPeer;
using protocol_test::Waiter;
using replication_test::ContextObserver;
using replication_test::Eventually;
using replication_test::NewPackage;

constexpr int kLongInterval = 600000;

// Bytes that do not repeat, so that a misplaced piece shows.
std::string Filler(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The peer reads every packet of a first round, acknowledges the first three
// and never reads two later packets, which the cut loses with the kernel
// buffer. On the new stream the engine writes everything from the fourth
// packet on again, unchanged but for the acknowledgement field, and only
// then what was queued while it was cut off.
TEST(ReplicationCutTest, NewStreamCarriesTheUnacknowledgedPacketsFirstWithTheirOldNumbers) {
  SmartPointer<SocketThread> thread = SocketThread::Create("ContextThread");
  ASSERT_TRUE(thread->Start());
  for (bool noCompression : {true, false}) {
    SCOPED_TRACE(noCompression ? "compression off" : "compression on");
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    SmartPointer<SocketStream> stream = PairStream::Make(fds[0], thread.get());
    auto oldPeer = std::make_unique<RawPeer>(fds[1]);
    ContextObserver observer;
    SmartPointer<RepSocketContext> context =
        new RepSocketContext(RepContext::CONTEXT_TYPE_CLIENT, kLongInterval, noCompression);
    context->RegisterCallback(&observer);
    ASSERT_TRUE(context->Attach(stream.get(), true));
    SmartPointer<RepPacketController> packetLayer = context->GetMessageController()->GetPacketController();

    // Five messages in eight packets: the create of object 1 (channel 5,
    // deflated with compression on), the create of object 2 (27), two
    // packets of a package at 27, a package at 0 and three packets of a
    // package at 30.
    SmartPointer<RepObject> first = context->NewObject(5);
    SmartPointer<RepObject> second = context->NewObject(27);
    context->Flush();
    second->SendPackage(NewPackage(Filler(2000, 1)), 27);
    first->SendPackage(NewPackage("urgent"), 0);
    second->SendPackage(NewPackage(Filler(3000, 2)), 30);
    context->Flush();
    for (int i = 0; i < 5; ++i) {
      Bytes message;
      ASSERT_TRUE(oldPeer->ReadMessage(message));
    }
    const std::vector<RawPeer::Packet> originals = oldPeer->packets;
    ASSERT_EQ(8u, originals.size());
    for (size_t i = 0; i < originals.size(); ++i) EXPECT_EQ(i + 1, originals[i].sequence);
    EXPECT_EQ(8u, packetLayer->GetUnacknowledgedCountForTesting());

    // The peer's packet 1 acknowledges packets 1 to 3.
    ASSERT_TRUE(oldPeer->Write(MakePacket(0, true, 1, 3, Header(0x80000009u, 6))));
    ASSERT_TRUE(Eventually([&] { return packetLayer->GetUnacknowledgedCountForTesting() == 5; }));

    // Two more packets go into the kernel buffer, never read.
    second->SendPackage(NewPackage(Filler(2500, 3)), 29);
    context->Flush();
    ASSERT_TRUE(Eventually([&] { return packetLayer->GetUnacknowledgedCountForTesting() == 7; }));
    oldPeer->Close();
    ASSERT_TRUE(Eventually([&] {
      for (const std::string& event : observer.log.Events()) {
        if (event.rfind("disconnected ", 0) == 0) return true;
      }
      return false;
    }));

    // Work made while cut off.
    first->SendPackage(NewPackage("after"), 0);
    SmartPointer<RepObject> third = context->NewObject(26);
    second->SetAttribute(1, 7);

    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    stream = PairStream::Make(fds[0], thread.get());
    RawPeer newPeer(fds[1]);
    ASSERT_TRUE(context->Reattach(stream.get()));
    context->Flush();

    for (size_t i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      const RawPeer::Packet& original = originals[3 + i];
      RawPeer::Packet again;
      ASSERT_TRUE(newPeer.ReadPacket(again));
      EXPECT_EQ(original.sequence, again.sequence);
      EXPECT_EQ(original.word0, again.word0);
      EXPECT_EQ(original.payload, again.payload);
      EXPECT_EQ(0, original.ack);
      EXPECT_EQ(1, again.ack);
    }
    // The two packets the cut lost follow with the next numbers: the whole
    // package at 29.
    RawPeer::Packet lost1, lost2;
    ASSERT_TRUE(newPeer.ReadPacket(lost1));
    ASSERT_TRUE(newPeer.ReadPacket(lost2));
    EXPECT_EQ(9, lost1.sequence);
    EXPECT_EQ(10, lost2.sequence);
    EXPECT_EQ(29u, lost1.channel);
    EXPECT_FALSE(lost1.last);
    EXPECT_TRUE(lost2.last);
    EXPECT_EQ(Concat({Header(2, 2), ToBytes(Filler(2500, 3))}), Concat({lost1.payload, lost2.payload}));

    // Then the new work, numbered on: the urgent package, the create at 26,
    // the attribute change at 27.
    Bytes message;
    uint32_t channel = 0;
    newPeer.packets.clear();
    ASSERT_TRUE(newPeer.ReadMessage(message, &channel));
    EXPECT_EQ(0u, channel);
    EXPECT_EQ(Concat({Header(1, 2), ToBytes("after")}), message);
    ASSERT_TRUE(newPeer.ReadMessage(message, &channel));
    EXPECT_EQ(26u, channel);
    EXPECT_EQ(Concat({Header(3, 3), {26, 0, 0, 0}}), message);
    ASSERT_TRUE(newPeer.ReadMessage(message, &channel));
    EXPECT_EQ(27u, channel);
    EXPECT_EQ(Concat({Header(2, 1), {0, 1, 0, 0, 0, 2, 7, 0, 0, 0}}), message);
    ASSERT_EQ(3u, newPeer.packets.size());
    for (size_t i = 0; i < newPeer.packets.size(); ++i) EXPECT_EQ(11 + i, newPeer.packets[i].sequence);

    size_t disconnects = 0;
    for (const std::string& event : observer.log.Events()) disconnects += event.rfind("disconnected ", 0) == 0;
    EXPECT_EQ(1u, disconnects);
    context->UnregisterCallback(&observer);
    context->Detach();
    context = nullptr;
    ASSERT_TRUE(Drain(thread.get()));
    ASSERT_TRUE(Drain(RepSession::GetDefaultThread()));
  }
  thread->Stop(false);
}

// The peer writes a message and closes the connection while the engine's
// socket thread is busy; the engine's next write fails before it reads.
// The message that read still brings is either handed up or left
// unacknowledged for the peer to send again, never accepted and dropped.
TEST(ReplicationCutTest, MessageReadAfterAFailedWriteIsDeliveredOrLeftUnacknowledged) {
  SmartPointer<SocketThread> thread = SocketThread::Create("EngineThread");
  ASSERT_TRUE(thread->Start());
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  SmartPointer<SocketStream> stream = PairStream::Make(fds[0], thread.get());
  auto peer = std::make_unique<RawPeer>(fds[1]);
  auto engine = std::make_unique<replication_test::RecordingPeer>(stream.get(), /*noCompression=*/true);
  ASSERT_TRUE(Drain(thread.get()));

  // The engine's thread waits inside a task, then writes: the read it
  // already had outstanding completes only in its next pass, after the
  // failed write has been reported.
  auto release = std::make_shared<WaitableEvent>(true);
  RepMessageController* controller = engine->controller();
  thread->PostClosure(FROM_HERE, [release, controller] {
    release->WaitForTimeout(kTimeoutMs);
    controller->SendMessage(new RepSendAddRefMessage(0, 1));
  });
  ASSERT_TRUE(peer->Write(MakePacket(0, true, 1, 0, Header(5, 6))));
  peer->Close();
  release->Set();
  ASSERT_TRUE(Eventually([&] {
    for (const std::string& event : engine->log.Events()) {
      if (event.rfind("error ", 0) == 0) return true;
    }
    return false;
  }));

  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  stream = PairStream::Make(fds[0], thread.get());
  peer = std::make_unique<RawPeer>(fds[1]);
  ASSERT_TRUE(engine->controller()->Reattach(stream.get()));
  RawPeer::Packet resent;
  ASSERT_TRUE(peer->ReadPacket(resent));
  EXPECT_EQ(1, resent.sequence);
  EXPECT_EQ(Header(1, 6), resent.payload);
  // The peer sends again what the engine has not acknowledged.
  if (resent.ack == 0) {
    ASSERT_TRUE(peer->Write(MakePacket(0, true, 1, 1, Header(5, 6))));
  }
  EXPECT_TRUE(engine->log.WaitFor("addref 5")) << "acknowledged " << resent.ack;
  ASSERT_TRUE(peer->Write(MakePacket(0, true, 2, 1, Header(6, 6))));
  ASSERT_TRUE(engine->log.WaitFor("addref 6"));
  EXPECT_EQ(1u, engine->log.Count("addref 5"));

  engine->controller()->ResetCallback();
  ASSERT_TRUE(Drain(thread.get()));
  engine.reset();
  stream = nullptr;
  ASSERT_TRUE(Drain(thread.get()));
  thread->Stop(false);
}

// A message cut into packets as a peer sends it, numbered from sequence on.
Bytes PacketsOf(const Bytes& message, uint32_t channel, uint16_t& sequence, uint16_t acknowledge) {
  Bytes out;
  for (size_t offset = 0; offset < message.size();) {
    const size_t length = std::min<size_t>(RepPacketController::s_maxPacketSize - 8, message.size() - offset);
    const Bytes payload(message.begin() + static_cast<long>(offset),
                        message.begin() + static_cast<long>(offset + length));
    offset += length;
    Bytes packet = MakePacket(channel, offset == message.size(), sequence++, acknowledge, payload);
    out.insert(out.end(), packet.begin(), packet.end());
  }
  return out;
}

// Writes everything unless the far end stops reading for timeoutMs.
bool WriteWithin(int fd, const Bytes& bytes, int timeoutMs) {
  size_t done = 0;
  while (done < bytes.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN) return false;
    if (n > 0) done += static_cast<size_t>(n);
  }
  return true;
}

// Both ends of a resumed session have more unacknowledged data than the
// connection buffers: the engine goes on reading while it resends, so the
// peer, which resends its own packets before it reads, gets through, and
// acknowledgements arriving meanwhile spare the engine what the peer has.
TEST(ReplicationCutTest, BothEndsResendingAtOnceDoNotWaitForEachOther) {
  SmartPointer<SocketThread> thread = SocketThread::Create("EngineThread");
  ASSERT_TRUE(thread->Start());
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  SmartPointer<SocketStream> stream = PairStream::Make(fds[0], thread.get());
  auto peer = std::make_unique<RawPeer>(fds[1]);
  auto engine = std::make_unique<replication_test::RecordingPeer>(stream.get(), /*noCompression=*/true);
  SmartPointer<RepPacketController> packetLayer = engine->controller()->GetPacketController();

  // 2 MB from the engine, read by the peer and never acknowledged.
  constexpr int kPackages = 40;
  const std::string body = Filler(50000, 9);
  for (int i = 0; i < kPackages; ++i) {
    BlockStream package;
    package.PushBack(body.data(), static_cast<uint32_t>(body.size()));
    engine->Send(new RepSendPackageMessage(30, 1, &package));
  }
  for (int i = 0; i < kPackages; ++i) {
    Bytes message;
    ASSERT_TRUE(peer->ReadMessage(message));
  }
  const size_t sent = peer->packets.size();
  ASSERT_EQ(sent, packetLayer->GetUnacknowledgedCountForTesting());
  peer->Close();
  ASSERT_TRUE(Eventually([&] { return engine->log.Events().size() == 1; }));

  // On the new stream the peer resends 1 MB of its own before it reads,
  // acknowledging the engine's first half.
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  stream = PairStream::Make(fds[0], thread.get());
  peer = std::make_unique<RawPeer>(fds[1]);
  ASSERT_TRUE(engine->controller()->Reattach(stream.get()));
  const uint16_t half = static_cast<uint16_t>(sent / 2);
  uint16_t sequence = 1;
  Bytes resend;
  for (int i = 0; i < kPackages / 2; ++i) {
    const Bytes packets = PacketsOf(Concat({Header(0x80000002u, 2), ToBytes(body)}), 4, sequence, half);
    resend.insert(resend.end(), packets.begin(), packets.end());
  }
  ASSERT_TRUE(WriteWithin(peer->fd(), resend, kTimeoutMs)) << "the engine stopped reading while it resent";
  EXPECT_TRUE(
      Eventually([&] { return engine->log.Count("pkg 2147483650 " + body) == static_cast<size_t>(kPackages / 2); }));

  // The engine's packets come in order, oldest first; at the latest after
  // the one it was writing when the acknowledgement arrived, it skips to the
  // second half.
  std::vector<uint16_t> numbers;
  while (numbers.empty() || numbers.back() != sent) {
    RawPeer::Packet packet;
    ASSERT_TRUE(peer->ReadPacket(packet));
    numbers.push_back(packet.sequence);
  }
  EXPECT_EQ(1, numbers.front());
  std::vector<uint16_t> gapsTo;
  for (size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] != numbers[i - 1] + 1) gapsTo.push_back(numbers[i]);
  }
  EXPECT_EQ(std::vector<uint16_t>{static_cast<uint16_t>(half + 1)}, gapsTo);
  EXPECT_EQ(sent - half, packetLayer->GetUnacknowledgedCountForTesting());
  EXPECT_EQ(1u + kPackages / 2, engine->log.Events().size());

  engine->controller()->ResetCallback();
  ASSERT_TRUE(Drain(thread.get()));
  engine.reset();
  stream = nullptr;
  ASSERT_TRUE(Drain(thread.get()));
  thread->Stop(false);
}

// ---------------------------------------------------------------- the soak

constexpr uint32_t kDefaultSeed = 0x5EED2025u;
constexpr int kInitialObjects = 40;
constexpr int kRounds = 60;
// Bounds the waits for the sides to agree: only a stall reaches it, since a
// busy machine can take minutes to move this much.
constexpr int kConvergeTimeoutMs = 120000;

uint32_t SoakSeed() {
  // TALVO_CUT_SOAK_SEED replays another run.
  if (const char* text = std::getenv("TALVO_CUT_SOAK_SEED")) {
    return static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
  }
  return kDefaultSeed;
}

// Package body: uint8 mode, uint8 the package's priority, uint8 the
// object's priority, uint32 sequence, then filler derived from them.
// Counted packages are numbered per priority across all of a side's
// objects and may never be lost; droppable ones (of objects that end with a
// two-step delete, which cancels what is still queued) are numbered per side
// and may be dropped but never doubled.
enum PackageMode : uint8_t { kCounted = 1, kDroppable = 2 };
constexpr size_t kPackageHeader = 7;

char FillerByte(uint32_t sequence, uint8_t priority, size_t i) {
  return static_cast<char>((sequence * 31u + priority * 7u + static_cast<uint32_t>(i) * 13u) & 0xFF);
}

BlockStream* MakeSoakPackage(PackageMode mode, uint8_t priority, uint8_t objectPriority, uint32_t sequence,
                             size_t filler) {
  std::string bytes(kPackageHeader + filler, '\0');
  bytes[0] = static_cast<char>(mode);
  bytes[1] = static_cast<char>(priority);
  bytes[2] = static_cast<char>(objectPriority);
  std::memcpy(&bytes[3], &sequence, 4);
  for (size_t i = 0; i < filler; ++i) bytes[kPackageHeader + i] = FillerByte(sequence, priority, i);
  return NewPackage(bytes);
}

// What one side receives from the other, written at the message controller's
// callbacks (before the context acts on them) on the socket thread.
class Journal {
 public:
  void Package(uint32_t objectId, const std::string& bytes) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (bytes.size() < kPackageHeader) return Fault("short package for " + std::to_string(objectId));
    const uint8_t mode = static_cast<uint8_t>(bytes[0]);
    const uint8_t priority = static_cast<uint8_t>(bytes[1]);
    const uint8_t objectPriority = static_cast<uint8_t>(bytes[2]);
    uint32_t sequence = 0;
    std::memcpy(&sequence, &bytes[3], 4);
    const std::string where =
        "package " + std::to_string(sequence) + " at " + std::to_string(priority) + " for " + std::to_string(objectId);
    if (priority >= 32) return Fault("bad priority in " + where);
    for (size_t i = kPackageHeader; i < bytes.size(); ++i) {
      if (bytes[i] != FillerByte(sequence, priority, i - kPackageHeader)) return Fault("damaged " + where);
    }
    if (mode == kCounted) {
      if (sequence != m_nextCounted[priority]) {
        Fault(where + " while " + std::to_string(m_nextCounted[priority]) + " was due");
      }
      m_nextCounted[priority] = sequence + 1;
      ++m_countedTotal;
    } else if (mode == kDroppable) {
      if (!m_droppable.insert(sequence).second) Fault("second copy of " + where);
    } else {
      return Fault("bad mode in " + where);
    }
    // Within one priority the create went out before the package.
    if (priority == objectPriority && m_creates[objectId] == 0) Fault(where + " before its create");
    if (m_closed.count(objectId)) Fault(where + " after the closing delete");
  }
  void Create(uint32_t objectId) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (++m_creates[objectId] != 1) Fault("second create of " + std::to_string(objectId));
    if (m_closed.count(objectId)) Fault("create after the closing delete of " + std::to_string(objectId));
  }
  void Delete(uint32_t objectId, bool flag) {
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<bool>& flags = m_deletes[objectId];
    flags.push_back(flag);
    if (!flag && !m_closed.insert(objectId).second) Fault("second closing delete of " + std::to_string(objectId));
  }
  void Attribute(uint32_t objectId) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_closed.count(objectId)) Fault("attribute after the closing delete of " + std::to_string(objectId));
  }
  void AddRef(uint32_t objectId) {
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_addrefs[objectId];
  }
  void Release(uint32_t objectId) {
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_releases[objectId];
  }
  void Heartbeat() {
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_heartbeats;
  }
  void Alive() {
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_alives;
  }

  size_t CountedTotal() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_countedTotal;
  }
  uint32_t NextCounted(int priority) {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_nextCounted[priority];
  }
  int Creates(uint32_t objectId) {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_creates.find(objectId);
    return it == m_creates.end() ? 0 : it->second;
  }
  std::vector<bool> Deletes(uint32_t objectId) {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_deletes.find(objectId);
    return it == m_deletes.end() ? std::vector<bool>() : it->second;
  }
  std::pair<int, int> RefCounts(uint32_t objectId) {
    std::lock_guard<std::mutex> guard(m_mutex);
    return {m_addrefs[objectId], m_releases[objectId]};
  }
  size_t Heartbeats() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_heartbeats;
  }
  size_t Alives() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_alives;
  }
  std::vector<std::string> Faults() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_faults;
  }

 private:
  void Fault(const std::string& text) {
    if (m_faults.size() < 20) m_faults.push_back(text);
  }

  std::mutex m_mutex;
  uint32_t m_nextCounted[32] = {};
  size_t m_countedTotal = 0;
  std::set<uint32_t> m_droppable;
  std::map<uint32_t, int> m_creates;
  std::map<uint32_t, std::vector<bool>> m_deletes;
  std::set<uint32_t> m_closed;
  std::map<uint32_t, int> m_addrefs;
  std::map<uint32_t, int> m_releases;
  size_t m_heartbeats = 0;
  size_t m_alives = 0;
  std::vector<std::string> m_faults;
};

// A socket context that writes everything its message controller reports
// into a journal before acting on it.
class JournalContext : public RepSocketContext {
 public:
  JournalContext(ContextType type, Journal* journal) : RepSocketContext(type, 10, false), m_journal(journal) {}

  void OnMessageControllerSetAttribute(uint32_t objectId, const std::string& name, const PackValue& value) override {
    m_journal->Attribute(objectId);
    RepSocketContext::OnMessageControllerSetAttribute(objectId, name, value);
  }
  void OnMessageControllerSetAttribute(uint32_t objectId, int32_t key, const PackValue& value) override {
    m_journal->Attribute(objectId);
    RepSocketContext::OnMessageControllerSetAttribute(objectId, key, value);
  }
  // The context takes a message's records in batches and a create with its
  // records in one call: each record and create is journalled as above.
  void OnMessageControllerSetAttributes(uint32_t objectId, const RepAttributeRecord* records, size_t count) override {
    for (size_t i = 0; i < count; ++i) m_journal->Attribute(objectId);
    RepSocketContext::OnMessageControllerSetAttributes(objectId, records, count);
  }
  void OnMessageControllerCreateObjectWithAttributes(uint32_t objectId, int32_t priority,
                                                      const RepAttributeRecord* records, size_t count) override {
    for (size_t i = 0; i < count; ++i) m_journal->Attribute(objectId);
    m_journal->Create(objectId);
    RepSocketContext::OnMessageControllerCreateObjectWithAttributes(objectId, priority, records, count);
  }
  void OnMessageControllerReceivePackage(uint32_t objectId, BlockStream& package,
                                         RepMessageProfileData* profile) override {
    m_journal->Package(objectId, replication_test::StreamText(package));
    RepSocketContext::OnMessageControllerReceivePackage(objectId, package, profile);
  }
  void OnMessageControllerCreateObject(uint32_t objectId, int32_t priority) override {
    m_journal->Create(objectId);
    RepSocketContext::OnMessageControllerCreateObject(objectId, priority);
  }
  void OnMessageControllerDeleteObject(uint32_t objectId, bool flag) override {
    m_journal->Delete(objectId, flag);
    RepSocketContext::OnMessageControllerDeleteObject(objectId, flag);
  }
  void OnMessageControllerAddRefObject(uint32_t objectId) override {
    m_journal->AddRef(objectId);
    RepSocketContext::OnMessageControllerAddRefObject(objectId);
  }
  void OnMessageControllerReleaseObject(uint32_t objectId) override {
    m_journal->Release(objectId);
    RepSocketContext::OnMessageControllerReleaseObject(objectId);
  }
  void OnMessageControllerCheckHeartbeat(uint32_t clock) override {
    m_journal->Heartbeat();
    RepSocketContext::OnMessageControllerCheckHeartbeat(clock);
  }
  void OnMessageControllerReportRoundTripDelay(int milliseconds) override {
    m_journal->Alive();
    RepSocketContext::OnMessageControllerReportRoundTripDelay(milliseconds);
  }

 protected:
  ~JournalContext() override = default;

 private:
  Journal* m_journal;
};

const PackValue kSoakType(std::string("soak"));

const std::vector<RepObject::Attribute>& AttributeKeys() {
  static const std::vector<RepObject::Attribute> keys = {RepObject::kTypeAttribute, 0, 1, 2, 77, "n0", "n1", "frame",
                                                         std::string(255, 'k')};
  return keys;
}

PackValue Blob(const std::string& bytes) {
  PackValue value;
  void* data = BucketMalloc(bytes.size() ? bytes.size() : 1);
  std::memcpy(data, bytes.data(), bytes.size());
  value.AssignVariantData(data, static_cast<uint32_t>(bytes.size()), BucketFree);
  return value;
}

// One engine: its socket thread, context and current stream; what it made
// and sent, and (in its journal) what it received.
class Side : public RepContextCallback {
 public:
  struct Made {
    SmartPointer<RepObject> object;
    int priority = 0;
    // Sends only droppable packages; deleted in one or two steps.
    bool doomed = false;
    bool deleted = false;
    bool twoStep = false;
    int addrefs = 0;
    int releases = 0;
  };

  Side(const char* name, RepContext::ContextType type, uint32_t seed) : m_random(seed) {
    thread = SocketThread::Create(name);
    thread->Start();
    context = new JournalContext(type, &journal);
    context->RegisterCallback(this);
  }

  bool Attach(int descriptor, bool first) {
    SmartPointer<SocketStream> stream = PairStream::Make(descriptor, thread.get());
    {
      std::lock_guard<std::mutex> guard(m_streamMutex);
      m_stream = stream;
      m_fd = descriptor;
    }
    return first ? context->Attach(stream.get(), true) : context->Reattach(stream.get());
  }

  // Closes the stream (its descriptor and what the kernel still holds for
  // it go), or shuts the descriptor down in the given directions.
  enum Cut { kClose, kShutdownBoth, kShutdownWrite };
  void CutStream(Cut how) {
    SmartPointer<SocketStream> stream;
    int fd;
    {
      std::lock_guard<std::mutex> guard(m_streamMutex);
      stream = m_stream;
      fd = m_fd;
    }
    // Held here, the stream keeps its descriptor open.
    if (!stream) return;
    if (how == kClose) {
      stream->Shutdown();
    } else {
      shutdown(fd, how == kShutdownBoth ? SHUT_RDWR : SHUT_WR);
    }
  }

  ~Side() {
    if (context) Close();
  }

  void Close() {
    context->UnregisterCallback(this);
    context->Detach();
    context = nullptr;
    {
      std::lock_guard<std::mutex> guard(m_streamMutex);
      m_stream = nullptr;
    }
    Drain(thread.get());
    Drain(RepSession::GetDefaultThread());
    thread->Stop(false);
  }

  void OnObjectCreated(RepContext*, SmartPointer<RepObject>) override {}
  // As a session does, the side lets the lost stream go; the last
  // reference closes a stream that only saw the peer's end.
  void OnContextDisconnected(RepContext*, int) override {
    SmartPointer<SocketStream> lost;
    {
      std::lock_guard<std::mutex> guard(m_streamMutex);
      lost.swap(m_stream);
    }
    lost = nullptr;
    disconnects.Update([&] { ++m_disconnects; });
  }
  void OnContextSuspended(RepContext*, bool) override {}
  void OnContextUpdateRoundTripDelay(RepContext*, int) override {}

  int Disconnects() {
    std::lock_guard<std::mutex> guard(disconnects.mutex());
    return m_disconnects;
  }
  bool WaitForDisconnects(int count) {
    return disconnects.WaitUntil([&] { return m_disconnects >= count; });
  }

  void CreateObject() {
    Made made;
    made.priority = Uniform(0, 31);
    made.doomed = Uniform(0, 3) == 0;
    made.object = context->NewObject(made.priority);
    made.object->SetAttribute(RepObject::kTypeAttribute, kSoakType);
    for (int i = Uniform(0, 2); i > 0; --i) SetRandomAttribute(made);
    m_live.push_back(m_made.size());
    m_made.push_back(std::move(made));
  }

  // One random piece of work.
  void Step() {
    if (m_live.empty()) return CreateObject();
    const size_t liveIndex = static_cast<size_t>(Uniform(0, static_cast<int>(m_live.size()) - 1));
    Made& made = m_made[m_live[liveIndex]];
    const int r = Uniform(0, 99);
    if (r < 4) {
      CreateObject();
    } else if (r < 40) {
      for (int i = Uniform(1, 4); i > 0; --i) SetRandomAttribute(made);
    } else if (r < 82) {
      const uint8_t priority = static_cast<uint8_t>(Uniform(0, 31));
      const size_t filler = static_cast<size_t>(Uniform(0, 9) == 0 ? Uniform(3000, 60000) : Uniform(0, 1200));
      const uint32_t sequence = made.doomed ? m_nextDroppable++ : m_nextCounted[priority]++;
      made.object->SendPackage(MakeSoakPackage(made.doomed ? kDroppable : kCounted, priority,
                                               static_cast<uint8_t>(made.priority), sequence, filler),
                               priority);
      countedSent += made.doomed ? 0 : 1;
    } else if (r < 86) {
      context->SendObjectAddRef(protocol_test::Key(), made.object);
      ++made.addrefs;
    } else if (r < 88) {
      // Never down to 0, which would delete the peer's copy.
      if (made.addrefs - made.releases >= 2) {
        context->SendObjectRelease(protocol_test::Key(), made.object);
        ++made.releases;
      }
    } else if (r < 90) {
      context->TestConnection();
      ++heartbeatsSent;
    } else if (r < 93) {
      // A kept object may only go in one step: a two-step delete cancels
      // what is still queued above its priority.
      const bool twoStep = made.object->GetMaxPriority() != made.priority;
      if (twoStep && !made.doomed) return;
      made.twoStep = twoStep;
      made.deleted = true;
      made.object->Delete();
      m_live.erase(m_live.begin() + static_cast<long>(liveIndex));
      twoStepDeletes += twoStep;
    } else if (r < 95) {
      context->Flush();
    } else {
      SetRandomAttribute(made);
    }
  }

  // Everything this side made reached the peer exactly once.
  bool PeerHasAll(Side& peer, std::string* why) {
    for (int priority = 0; priority < 32; ++priority) {
      if (peer.journal.NextCounted(priority) != m_nextCounted[priority]) {
        return Explain(why, "priority " + std::to_string(priority) + ": " +
                                std::to_string(peer.journal.NextCounted(priority)) + " of " +
                                std::to_string(m_nextCounted[priority]) + " packages");
      }
    }
    for (const Made& made : m_made) {
      const uint32_t id = made.object->GetObjectId();
      const std::string name = "object " + std::to_string(id);
      if (peer.journal.Creates(id) != 1)
        return Explain(why, name + " created " + std::to_string(peer.journal.Creates(id)) + " times");
      const std::vector<bool> expected = !made.deleted  ? std::vector<bool>()
                                         : made.twoStep ? std::vector<bool>{true, false}
                                                        : std::vector<bool>{false};
      if (peer.journal.Deletes(id) != expected) return Explain(why, name + ": deletes differ");
      if (peer.journal.RefCounts(id) != std::make_pair(made.addrefs, made.releases)) {
        return Explain(why, name + ": addref/release counts differ");
      }
      if (made.deleted) {
        if (peer.context->GetObject(id) || peer.context->HasPlaceholderForTesting(id) ||
            peer.context->IsDyingForTesting(id)) {
          return Explain(why, name + " still known to the peer");
        }
      } else {
        SmartPointer<RepObject> copy = peer.context->GetObject(id);
        if (!copy) return Explain(why, name + " missing on the peer");
        if (copy->GetRemoteRefCountForTesting() != made.addrefs - made.releases) {
          return Explain(why, name + ": reference count differs");
        }
      }
    }
    if (peer.journal.Heartbeats() != heartbeatsSent || journal.Alives() != heartbeatsSent) {
      return Explain(why, "heartbeats " + std::to_string(heartbeatsSent) + ", answered " +
                              std::to_string(peer.journal.Heartbeats()) + ", alive " +
                              std::to_string(journal.Alives()));
    }
    return true;
  }

  // Both object tables hold the same ids with the same values.
  bool TableMatches(Side& peer, std::string* why) {
    RepContext::ObjectList mine = context->QueryObjectsByType(kSoakType);
    RepContext::ObjectList theirs = peer.context->QueryObjectsByType(kSoakType);
    if (mine.size() != LiveCount() + peer.LiveCount() || theirs.size() != mine.size()) {
      return Explain(why, "tables hold " + std::to_string(mine.size()) + " and " + std::to_string(theirs.size()) +
                              " objects, " + std::to_string(LiveCount() + peer.LiveCount()) + " live");
    }
    auto a = mine.begin();
    auto b = theirs.begin();
    for (; a != mine.end(); ++a, ++b) {
      const uint32_t id = (*a)->GetObjectId();
      if (id != (*b)->GetObjectId()) return Explain(why, "tables differ at " + std::to_string(id));
      for (const RepObject::Attribute& key : AttributeKeys()) {
        if (!((*a)->GetAttribute(key) == (*b)->GetAttribute(key))) {
          return Explain(why, "object " + std::to_string(id) + " differs in an attribute");
        }
      }
    }
    return true;
  }

  // What a stalled side still holds, for failure messages.
  std::string State() {
    return "disconnects " + std::to_string(Disconnects()) + ", pending " +
           std::to_string(context->GetPendingMessageCountForTesting()) + ", batch scheduled " +
           (context->IsSyncScheduledForTesting() ? "yes" : "no") + ", unacknowledged " +
           std::to_string(Unacknowledged());
  }

  size_t LiveCount() const { return m_live.size(); }
  size_t Unacknowledged() {
    return context->GetMessageController()->GetPacketController()->GetUnacknowledgedCountForTesting();
  }

  SmartPointer<SocketThread> thread;
  SmartPointer<JournalContext> context;
  Journal journal;
  Waiter disconnects;
  size_t countedSent = 0;
  size_t heartbeatsSent = 0;
  int twoStepDeletes = 0;

 private:
  static bool Explain(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
  }

  int Uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_random); }

  void SetRandomAttribute(Made& made) {
    const auto& keys = AttributeKeys();
    const RepObject::Attribute& key = keys[static_cast<size_t>(Uniform(1, static_cast<int>(keys.size()) - 1))];
    made.object->SetAttribute(key, RandomValue(key));
  }

  // Every kind of value, a rectangle for "frame".
  PackValue RandomValue(const RepObject::Attribute& key) {
    if (key.IsNamed() && key.GetName() == "frame") {
      return PackValue(RxIntRect(Uniform(-100, 100), Uniform(-100, 100), Uniform(0, 2000), Uniform(0, 2000)));
    }
    switch (Uniform(0, 7)) {
      case 0:
        return PackValue();
      case 1:
        return PackValue(Uniform(INT32_MIN, INT32_MAX));
      case 2:
        return PackValue(static_cast<long long>(Uniform(INT32_MIN, INT32_MAX)) * 65599);
      case 3:
        return PackValue(Uniform(-1000000, 1000000) / 64.0);
      case 4:
        return PackValue(Filler(static_cast<size_t>(Uniform(0, 300)), static_cast<uint32_t>(Uniform(0, 1 << 20))));
      case 5:
        return Blob(Filler(static_cast<size_t>(Uniform(0, 600)), static_cast<uint32_t>(Uniform(0, 1 << 20))));
      case 6:
        return PackValue(std::string(static_cast<size_t>(Uniform(0, 40)), 'a'));
      default:
        return PackValue(std::vector<PackValue>{PackValue(Uniform(0, 9)), PackValue(std::string("x")),
                                                PackValue(std::vector<PackValue>{PackValue(1.5)})});
    }
  }

  std::mt19937 m_random;
  std::vector<Made> m_made;
  std::vector<size_t> m_live;
  uint32_t m_nextCounted[32] = {};
  uint32_t m_nextDroppable = 0;
  int m_disconnects = 0;
  std::mutex m_streamMutex;
  SmartPointer<SocketStream> m_stream;
  int m_fd = -1;
};

enum CutMode {
  kCloseClient,
  kCloseServer,
  kCloseBoth,
  kShutdownClient,
  kShutdownServer,
  kHalfCloseClient,
  kCutModeCount,
};

const char* CutName(int mode) {
  static const char* const names[] = {"close client",    "close server",    "close both",
                                      "shutdown client", "shutdown server", "half-close client"};
  return names[mode];
}

std::string FaultText(Side& client, Side& server) {
  std::string text;
  for (const std::string& fault : server.journal.Faults()) text += "\nserver received: " + fault;
  for (const std::string& fault : client.journal.Faults()) text += "\nclient received: " + fault;
  return text;
}

TEST(ReplicationCutSoakTest, RandomCutsLoseAndDuplicateNothing) {
  const uint32_t seed = SoakSeed();
  std::printf("ReplicationCutSoakTest seed 0x%08X (TALVO_CUT_SOAK_SEED replays another)\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  auto uniform = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };

  Side client("ClientThread", RepContext::CONTEXT_TYPE_CLIENT, seed + 1);
  Side server("ServerThread", static_cast<RepContext::ContextType>(2), seed + 2);
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  ASSERT_TRUE(client.Attach(fds[0], true));
  ASSERT_TRUE(server.Attach(fds[1], true));
  for (int i = 0; i < kInitialObjects; ++i) {
    client.CreateObject();
    server.CreateObject();
  }

  int modes[kCutModeCount] = {};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int i = uniform(10, 120); i > 0; --i) {
      client.Step();
      server.Step();
    }
    // A random moment: until a random share of the counted packages still
    // on their way has arrived (none at all: the cut falls into the
    // resending that the last reattach started).
    const size_t clientOutstanding = client.countedSent - server.journal.CountedTotal();
    const size_t serverOutstanding = server.countedSent - client.journal.CountedTotal();
    const size_t clientTarget =
        client.countedSent - static_cast<size_t>(uniform(0, static_cast<int>(clientOutstanding)));
    const size_t serverTarget =
        server.countedSent - static_cast<size_t>(uniform(0, static_cast<int>(serverOutstanding)));
    ASSERT_TRUE(Eventually([&] {
      return server.journal.CountedTotal() >= clientTarget && client.journal.CountedTotal() >= serverTarget;
    }, kConvergeTimeoutMs)) << "no progress: "
        << server.journal.CountedTotal() << " of " << clientTarget << ", " << client.journal.CountedTotal() << " of "
        << serverTarget << "\nclient: " << client.State() << "\nserver: " << server.State()
        << FaultText(client, server);
    ASSERT_EQ(round, client.Disconnects());
    ASSERT_EQ(round, server.Disconnects());

    const int mode = uniform(0, kCutModeCount - 1);
    ++modes[mode];
    SCOPED_TRACE(CutName(mode));
    switch (mode) {
      case kCloseClient:
        client.CutStream(Side::kClose);
        break;
      case kCloseServer:
        server.CutStream(Side::kClose);
        break;
      case kCloseBoth:
        client.CutStream(Side::kClose);
        server.CutStream(Side::kClose);
        break;
      case kShutdownClient:
        client.CutStream(Side::kShutdownBoth);
        break;
      case kShutdownServer:
        server.CutStream(Side::kShutdownBoth);
        break;
      default:
        client.CutStream(Side::kShutdownWrite);
        break;
    }
    const bool clientCut = client.WaitForDisconnects(round + 1);
    const bool serverCut = server.WaitForDisconnects(round + 1);
    ASSERT_TRUE(clientCut && serverCut) << "disconnects: client " << client.Disconnects() << ", server "
                                        << server.Disconnects() << "; unacknowledged: client "
                                        << client.Unacknowledged() << ", server " << server.Unacknowledged();
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    ASSERT_TRUE(client.Attach(fds[0], false));
    ASSERT_TRUE(server.Attach(fds[1], false));
  }
  for (int i = 0; i < 100; ++i) {
    client.Step();
    server.Step();
  }

  std::string why;
  EXPECT_TRUE(Eventually([&] { return client.PeerHasAll(server, &why); }, kConvergeTimeoutMs)) << why;
  EXPECT_TRUE(Eventually([&] { return server.PeerHasAll(client, &why); }, kConvergeTimeoutMs)) << why;
  EXPECT_TRUE(Eventually([&] { return client.TableMatches(server, &why); }, kConvergeTimeoutMs)) << why;
  EXPECT_EQ("", FaultText(client, server));
  EXPECT_EQ(kRounds, client.Disconnects());
  EXPECT_EQ(kRounds, server.Disconnects());
  EXPECT_GT(client.twoStepDeletes + server.twoStepDeletes, 0);
  std::printf("ReplicationCutSoakTest: %d cuts (", kRounds);
  for (int mode = 0; mode < kCutModeCount; ++mode) std::printf("%s%s %d", mode ? ", " : "", CutName(mode), modes[mode]);
  std::printf("), %zu and %zu counted packages\n", client.countedSent, server.countedSent);

  client.Close();
  server.Close();
}

}  // namespace
}  // namespace quorvex
