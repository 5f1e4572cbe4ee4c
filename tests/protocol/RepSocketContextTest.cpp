#include "protocol/RepSocketContext.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Clock.h"
#include "protocol/RepConfig.h"
#include "protocol/RepContextClientFactory.h"
#include "protocol/RepMessage.h"
#include "testing/fakes/FakeClock.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fakes/TempDir.h"
#include "testing/peers/RenderPeerProcess.h"
#include "tests/protocol/ProtocolTestSupport.h"
#include "tests/protocol/ReplicationTestSupport.h"

namespace quorvex {
namespace {

using protocol_test::Key;
using protocol_test::Drain;
using protocol_test::PairStream;
using protocol_test::RawPeer;
using replication_test::ContextObserver;
using replication_test::Eventually;
using replication_test::NewPackage;
using replication_test::ObjectOwner;
using replication_test::RecordingPeer;
using testing_support::RenderPeerProcess;

using Strings = std::vector<std::string>;

constexpr uint32_t kServerId = 0x80000001u;
constexpr int kLongInterval = 600000;

std::string Id(uint32_t id) { return std::to_string(id); }

// Makes a context that is not attached: the receive side is driven by
// calling the message controller's callbacks directly.
class DetachedContextTest : public ::testing::Test {
 protected:
  DetachedContextTest() : m_context(new RepSocketContext(RepContext::CONTEXT_TYPE_CLIENT, 10, false)) {
    m_context->RegisterCallback(&m_observer);
  }
  ~DetachedContextTest() override {
    m_context->UnregisterCallback(&m_observer);
    m_context = nullptr;
    // Scheduling requests posted there hold the context; it is freed there.
    Drain(RepSession::GetDefaultThread());
  }

  void SendAttributeFromPeer(uint32_t id, int32_t key, const PackValue& value) {
    m_context->OnMessageControllerSetAttribute(id, key, value);
  }
  void SendPackageFromPeer(uint32_t id, const std::string& bytes) {
    BlockStream package;
    package.PushBack(bytes.data(), static_cast<uint32_t>(bytes.size()));
    m_context->OnMessageControllerReceivePackage(id, package, nullptr);
  }

  ContextObserver m_observer;
  ObjectOwner m_owner;
  SmartPointer<RepSocketContext> m_context;
};

TEST_F(DetachedContextTest, CreateAfterAttributesAnnouncesTheObjectOnceWithAllOfThem) {
  m_observer.watched = {RepObject::kTypeAttribute, 1, "name"};
  // A create message's records reach the context before the create itself.
  SendAttributeFromPeer(kServerId, RepObject::kTypeAttribute, 1001);
  SendAttributeFromPeer(kServerId, 1, std::string("a"));
  m_context->OnMessageControllerSetAttribute(kServerId, std::string("name"), PackValue(2.5));
  EXPECT_TRUE(m_observer.log.Events().empty());
  EXPECT_EQ(nullptr, m_context->GetObject(kServerId));
  m_context->OnMessageControllerCreateObject(kServerId, 4);
  EXPECT_EQ((Strings{"created 2147483649 p4 i:1001 s:a d:2.5"}), m_observer.log.Events());
  EXPECT_FALSE(m_context->HasPlaceholderForTesting(kServerId));
  ASSERT_NE(nullptr, m_context->GetObject(kServerId));
  EXPECT_EQ(4, m_context->GetObject(kServerId)->GetPriority());
}

TEST_F(DetachedContextTest, PackageBeforeCreateWaitsInAPlaceholderThatTheCreatePromotes) {
  SendPackageFromPeer(kServerId, "early");
  EXPECT_TRUE(m_context->HasPlaceholderForTesting(kServerId));
  EXPECT_EQ(nullptr, m_context->GetObject(kServerId));

  SmartPointer<RepObject> created;
  m_observer.onCreated = [&](SmartPointer<RepObject> object) { created = object; };
  m_context->OnMessageControllerCreateObject(kServerId, 9);
  ASSERT_NE(nullptr, created);
  EXPECT_EQ(created, m_context->GetObject(kServerId));
  EXPECT_EQ(9, created->GetPriority());
  EXPECT_EQ(1u, created->GetQueuedPackageCountForTesting());
  created->SetPackageCallback(&m_owner, &ObjectOwner::OnPackage, nullptr);
  // No stream: the queued package is delivered from the main thread.
  EXPECT_TRUE(m_owner.log.WaitFor("pkg 2147483649 early"));
  created = nullptr;
}

TEST_F(DetachedContextTest, SecondCreateMakesNoNewObjectButTellsObserversAgain) {
  std::vector<SmartPointer<RepObject>> seen;
  m_observer.onCreated = [&](SmartPointer<RepObject> object) { seen.push_back(object); };
  m_context->OnMessageControllerCreateObject(kServerId, 3);
  m_context->OnMessageControllerCreateObject(kServerId, 7);
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(3, seen[1]->GetPriority());
}

TEST_F(DetachedContextTest, CreateWithAnInvalidPriorityIsClamped) {
  testing_support::LogCapture log;
  m_context->OnMessageControllerCreateObject(kServerId, 77);
  m_context->OnMessageControllerCreateObject(kServerId + 1, -3);
  EXPECT_EQ(31, m_context->GetObject(kServerId)->GetPriority());
  EXPECT_EQ(0, m_context->GetObject(kServerId + 1)->GetPriority());
  EXPECT_TRUE(log.Contains(
      "RepSocketContext::OnMessageControllerCreateObject() invalid priority. objectId=2147483649, priority=77"));
}

TEST_F(DetachedContextTest, DyingIdDropsTrafficUntilTheClosingDelete) {
  m_context->OnMessageControllerCreateObject(kServerId, 3);
  SmartPointer<RepObject> object = m_context->GetObject(kServerId);
  object->SetDeleteCallback(&m_owner, &ObjectOwner::OnDelete, nullptr);

  m_context->OnMessageControllerDeleteObject(kServerId, true);
  EXPECT_TRUE(object->IsDeleted());
  EXPECT_EQ((Strings{"deleted 2147483649"}), m_owner.log.Events());
  EXPECT_TRUE(m_context->IsDyingForTesting(kServerId));
  SendAttributeFromPeer(kServerId, 1, 5);
  SendPackageFromPeer(kServerId, "late");
  EXPECT_FALSE(m_context->HasPlaceholderForTesting(kServerId));
  EXPECT_EQ(nullptr, m_context->GetObject(kServerId));

  m_context->OnMessageControllerDeleteObject(kServerId, false);
  EXPECT_FALSE(m_context->IsDyingForTesting(kServerId));
  SendPackageFromPeer(kServerId, "after");
  EXPECT_TRUE(m_context->HasPlaceholderForTesting(kServerId));
  // A delete for a placeholder takes it out.
  m_context->OnMessageControllerDeleteObject(kServerId, false);
  EXPECT_FALSE(m_context->HasPlaceholderForTesting(kServerId));
}

std::vector<RepAttributeRecord> KeyRecords(std::initializer_list<std::pair<int32_t, PackValue>> entries) {
  std::vector<RepAttributeRecord> records;
  for (const auto& [key, value] : entries) {
    RepAttributeRecord record;
    record.key = key;
    record.value = value;
    records.push_back(std::move(record));
  }
  return records;
}

// A create whose records come with it ends as the records and then the
// create would: listed with its values, its priority, and the largest
// priority of the placeholder it would have been; a placeholder waiting for
// the id, a dying id and a listed id each keep their own handling.
TEST_F(DetachedContextTest, CreateWithItsRecordsEndsAsRecordsThenCreate) {
  m_observer.watched = {RepObject::kTypeAttribute, 1};
  const auto records = KeyRecords({{RepObject::kTypeAttribute, PackValue(1001)}, {1, PackValue(2.5)}});
  struct Case {
    const char* name;
    std::function<void(uint32_t)> before;
    Strings events;
    size_t queuedPackages;
  };
  const Case cases[] = {
      {"new id", [](uint32_t) {}, {"created {} p0 i:1001 d:2.5"}, 0},
      {"placeholder with a package", [&](uint32_t id) { SendPackageFromPeer(id, "early"); },
       {"created {} p0 i:1001 d:2.5"}, 1},
      {"dying id", [&](uint32_t id) { m_context->OnMessageControllerDeleteObject(id, true); },
       {"created {} p0 null null"}, 0},
      {"listed id", [&](uint32_t id) { m_context->OnMessageControllerCreateObject(id, 7); },
       {"created {} p7 null null", "created {} p7 i:1001 d:2.5"}, 0},
  };
  uint32_t id = kServerId;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    c.before(id);
    m_context->OnMessageControllerCreateObjectWithAttributes(id, 0, records.data(), records.size());
    Strings expected;
    for (std::string event : c.events) expected.push_back(event.replace(event.find("{}"), 2, Id(id)));
    EXPECT_EQ(expected, m_observer.log.Events());
    m_observer.log.Clear();
    SmartPointer<RepObject> object = m_context->GetObject(id);
    ASSERT_NE(nullptr, object);
    EXPECT_FALSE(m_context->HasPlaceholderForTesting(id));
    EXPECT_EQ(c.queuedPackages, object->GetQueuedPackageCountForTesting());
    // As a placeholder made by the records would have it.
    const bool viaPlaceholder = c.events.size() == 1 && c.events[0].find("null") == std::string::npos;
    EXPECT_EQ(viaPlaceholder ? RepSocketContext::kPlaceholderPriority : object->GetPriority(),
              object->GetMaxPriority());
  }
}

// Records of a receive window reach the objects looked up for it, and the
// peer's deletes and releases inside the window are followed as without one:
// a record after them makes a placeholder, or reaches a new listing.
TEST_F(DetachedContextTest, WindowedRecordsFollowThePeersDeletesAndReleases) {
  const uint32_t a = kServerId;
  const uint32_t b = kServerId + 1;
  const uint32_t c = kServerId + 2;
  for (uint32_t id : {a, b, c}) m_context->OnMessageControllerCreateObject(id, 3);
  SmartPointer<RepObject> objectA = m_context->GetObject(a);
  SmartPointer<RepObject> objectC = m_context->GetObject(c);
  m_context->OnMessageControllerAddRefObject(c);
  const uint32_t ids[] = {a, b, a, c, c, c};
  m_context->OnMessageControllerWillReceiveForObjects(ids, 6);
  auto first = KeyRecords({{1, PackValue(5)}, {2, PackValue(0.5)}});
  m_context->OnMessageControllerSetAttributes(a, first.data(), first.size());
  EXPECT_EQ(5, objectA->GetAttribute(1).GetInt32());
  EXPECT_EQ(0.5, objectA->GetAttribute(2).GetDouble());
  m_context->OnMessageControllerDeleteObject(a, false);
  auto second = KeyRecords({{1, PackValue(6)}});
  m_context->OnMessageControllerSetAttributes(a, second.data(), second.size());
  EXPECT_TRUE(m_context->HasPlaceholderForTesting(a));
  EXPECT_EQ(5, objectA->GetAttribute(1).GetInt32());
  m_context->OnMessageControllerSetAttributes(b, second.data(), second.size());
  EXPECT_EQ(6, m_context->GetObject(b)->GetAttribute(1).GetInt32());
  // The last release unlists c; the create after it lists a new object.
  m_context->OnMessageControllerReleaseObject(c);
  EXPECT_TRUE(objectC->IsDeleted());
  m_context->OnMessageControllerCreateObject(c, 4);
  m_context->OnMessageControllerSetAttributes(c, second.data(), second.size());
  ASSERT_NE(nullptr, m_context->GetObject(c));
  EXPECT_NE(objectC, m_context->GetObject(c));
  EXPECT_EQ(6, m_context->GetObject(c)->GetAttribute(1).GetInt32());
  EXPECT_FALSE(objectC->HasAttribute(1));
  m_context->OnMessageControllerDidReceiveForObjects();
}

// One id through create, changes, delete and a new create, with and without
// an observer on the object and with and without a receive window: each
// listing holds exactly the values sent to it since its create, and the
// deleted one keeps what it had.
TEST_F(DetachedContextTest, RecreatedIdStartsWithOnlyItsOwnValues) {
  for (const bool window : {false, true}) {
    for (const bool observed : {false, true}) {
      SCOPED_TRACE(std::string(window ? "window" : "no window") + (observed ? ", observed" : ""));
      const uint32_t id = kServerId + (window ? 2 : 0) + (observed ? 1 : 0);
      if (window) m_context->OnMessageControllerWillReceiveForObjects(&id, 1);
      const auto create = KeyRecords({{RepObject::kTypeAttribute, PackValue(1001)}, {3, PackValue(1)}, {4, PackValue(0.5)}});
      m_context->OnMessageControllerCreateObjectWithAttributes(id, 2, create.data(), create.size());
      SmartPointer<RepObject> first = m_context->GetObject(id);
      ASSERT_NE(nullptr, first);
      if (observed) first->SetAttributeCallback(3, &m_owner, &ObjectOwner::OnAttribute, nullptr);
      const auto change = KeyRecords({{3, PackValue(2)}, {5, PackValue(7)}});
      m_context->OnMessageControllerSetAttributes(id, change.data(), change.size());
      m_context->OnMessageControllerDeleteObject(id, false);
      const auto recreate = KeyRecords({{RepObject::kTypeAttribute, PackValue(1002)}, {4, PackValue(9)}});
      m_context->OnMessageControllerCreateObjectWithAttributes(id, 2, recreate.data(), recreate.size());
      const auto again = KeyRecords({{4, PackValue(10)}});
      m_context->OnMessageControllerSetAttributes(id, again.data(), again.size());
      if (window) m_context->OnMessageControllerDidReceiveForObjects();

      EXPECT_TRUE(first->IsDeleted());
      EXPECT_EQ(1001, first->GetAttribute(RepObject::kTypeAttribute).GetInt32());
      EXPECT_EQ(2, first->GetAttribute(3).GetInt32());
      EXPECT_EQ(0.5, first->GetAttribute(4).GetDouble());
      EXPECT_EQ(7, first->GetAttribute(5).GetInt32());
      SmartPointer<RepObject> second = m_context->GetObject(id);
      ASSERT_NE(nullptr, second);
      EXPECT_NE(first, second);
      EXPECT_EQ(1002, second->GetAttribute(RepObject::kTypeAttribute).GetInt32());
      EXPECT_EQ(10, second->GetAttribute(4).GetInt32());
      EXPECT_FALSE(second->HasAttribute(3));
      EXPECT_FALSE(second->HasAttribute(5));
      // The callback heard the value it had at once, then the change.
      const Strings heard = {"attr " + Id(id) + "=i:1", "attr " + Id(id) + "=i:2"};
      EXPECT_EQ(observed ? heard : Strings{}, m_owner.log.Events());
      m_owner.log.Clear();
    }
  }
}

// An object unlisted while a window is open (here deleted on this side) stays
// alive until the window closes, so that the window never reaches freed
// memory; a record for it afterwards is handled as without a window (the
// deleted object takes nothing, a placeholder takes the value).
TEST_F(DetachedContextTest, ObjectsUnlistedDuringAWindowLiveUntilItCloses) {
  m_context->OnMessageControllerCreateObject(kServerId, 3);
  SmartPointer<RepObject> object = m_context->GetObject(kServerId);
  const int references = object->GetRefCountForTesting();
  m_context->OnMessageControllerWillReceiveForObjects(&kServerId, 1);
  object->Delete();
  // Its own reference and the table's are gone; the window holds one.
  EXPECT_EQ(references - 1, object->GetRefCountForTesting());
  auto records = KeyRecords({{1, PackValue(9)}});
  m_context->OnMessageControllerSetAttributes(kServerId, records.data(), records.size());
  EXPECT_FALSE(object->HasAttribute(1));
  EXPECT_TRUE(m_context->HasPlaceholderForTesting(kServerId));
  m_context->OnMessageControllerDidReceiveForObjects();
  EXPECT_EQ(references - 2, object->GetRefCountForTesting());
}

// A context closed while a window is open keeps the window's objects until
// the context itself is freed on its thread.
TEST(ReceiveWindowTest, ClosingDuringAWindowKeepsItsObjectsUntilTheContextIsFreed) {
  SmartPointer<RepSocketContext> context(new RepSocketContext(RepContext::CONTEXT_TYPE_CLIENT, 10, false));
  context->OnMessageControllerCreateObject(kServerId, 3);
  SmartPointer<RepObject> object = context->GetObject(kServerId);
  context->OnMessageControllerWillReceiveForObjects(&kServerId, 1);
  // The context's thread waits here, so that its freeing (posted behind)
  // cannot run before the checks.
  SocketThread* thread = RepSession::GetDefaultThread();
  auto release = std::make_shared<WaitableEvent>(true);
  thread->PostClosure(FROM_HERE, [release] { release->WaitForTimeout(replication_test::kTimeoutMs); });
  context = nullptr;
  EXPECT_TRUE(object->IsDeleted());
  EXPECT_EQ(2, object->GetRefCountForTesting());
  release->Set();
  ASSERT_TRUE(Drain(thread));
  EXPECT_EQ(1, object->GetRefCountForTesting());
}

// What a context holds for ids: listed objects with their attributes 1 and
// 2 and queued packages, placeholders, nothing.
Strings Holdings(RepSocketContext& context, const std::vector<uint32_t>& ids) {
  Strings out;
  for (uint32_t id : ids) {
    std::string line = Id(id) + ":";
    if (SmartPointer<RepObject> object = context.GetObject(id)) {
      for (int32_t key : {1, 2}) {
        const PackValue value = object->GetAttribute(key);
        line += value.IsNull() ? " -" : " " + std::to_string(value.GetInt32());
      }
      line += " packages " + std::to_string(object->GetQueuedPackageCountForTesting());
    } else {
      line += context.HasPlaceholderForTesting(id) ? " placeholder" : " none";
    }
    out.push_back(line);
  }
  return out;
}

// A read of many plain messages, each in a packet of its own, is applied
// through the receive window: the same as message by message, with the
// peer's deletes, releases and creates in the middle of it followed (a
// record after a delete makes a placeholder, one after a new create reaches
// the new object), and a package kept.
TEST(ReceiveWindowTest, PlainMessagesInOneReadAreAppliedAsOneByOne) {
  using protocol_test::Bytes;
  using protocol_test::Header;
  using protocol_test::MakePacket;
  using protocol_test::PutU32;
  auto keyRecord = [](int32_t key, int32_t value) {
    Bytes record = {0};
    PutU32(record, static_cast<uint32_t>(key));
    record.push_back(0x02);
    PutU32(record, static_cast<uint32_t>(value));
    return record;
  };
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  std::vector<uint32_t> ids;
  std::vector<Bytes> messages;
  for (uint32_t i = 0; i < 100; ++i) {
    ids.push_back(kServerId + i);
    messages.push_back(join({Header(kServerId + i, 3), {3, 0, 0, 0}, keyRecord(1, static_cast<int32_t>(i))}));
  }
  messages.push_back(Header(kServerId + 30, 6));
  for (uint32_t i = 0; i < 100; ++i) {
    const uint32_t id = kServerId + (i * 37) % 100;
    messages.push_back(join({Header(id, 1), keyRecord(2, static_cast<int32_t>(1000 + i))}));
    if (i == 20) messages.push_back(Header(kServerId + (21 * 37) % 100, 4));
    if (i == 40) messages.push_back(Header(kServerId + 30, 7));
    if (i == 60) messages.push_back(join({Header(kServerId + (61 * 37) % 100, 3), {4, 0, 0, 0}}));
    if (i == 70) messages.push_back(join({Header(kServerId + 7, 2), {'p', 'k', 'g'}}));
  }
  ids.push_back(kServerId + 200);
  messages.push_back(join({Header(kServerId + 200, 1), keyRecord(1, 5)}));
  Bytes wire;
  uint16_t sequence = 1;
  for (const Bytes& message : messages) {
    const Bytes packet = MakePacket(25, true, sequence++, 0, message);
    wire.insert(wire.end(), packet.begin(), packet.end());
  }

  auto newContext = [] {
    return SmartPointer<RepSocketContext>(new RepSocketContext(RepContext::CONTEXT_TYPE_CLIENT, 10, true));
  };
  SmartPointer<RepSocketContext> oneByOne = newContext();
  for (const Bytes& message : messages) {
    SmartPointer<RepRecvMessage> received(new RepRecvMessage);
    received->DataStream().PushBack(message.data(), static_cast<uint32_t>(message.size()));
    oneByOne->GetMessageController()->OnPacketControllerDidReceiveMessage(received);
  }
  SmartPointer<RepSocketContext> inOneRead = newContext();
  ASSERT_TRUE(inOneRead->GetMessageController()->GetPacketController()->ReceiveBytesForTesting(wire.data(), wire.size()));
  const Strings expected = Holdings(*oneByOne, ids);
  EXPECT_EQ(expected, Holdings(*inOneRead, ids));
  // The traffic reached the cases above: records after the delete (of 77)
  // and after the last release (of 30) make placeholders, as does one for
  // an id never created; the package waits in its object.
  const auto has = [&](const std::string& line) {
    return std::find(expected.begin(), expected.end(), line) != expected.end();
  };
  EXPECT_TRUE(has(Id(kServerId + 77) + ": placeholder"));
  EXPECT_TRUE(has(Id(kServerId + 30) + ": placeholder"));
  EXPECT_TRUE(has(Id(kServerId + 200) + ": placeholder"));
  EXPECT_TRUE(has(Id(kServerId + 7) + ": 7 1011 packages 1"));
  oneByOne = nullptr;
  inOneRead = nullptr;
  Drain(RepSession::GetDefaultThread());
}

TEST_F(DetachedContextTest, AddRefAndReleaseOnlyReachListedObjects) {
  m_context->OnMessageControllerCreateObject(kServerId, 3);
  SmartPointer<RepObject> object = m_context->GetObject(kServerId);
  object->SetDeleteCallback(&m_owner, &ObjectOwner::OnDelete, nullptr);
  m_context->OnMessageControllerAddRefObject(kServerId);
  m_context->OnMessageControllerAddRefObject(kServerId);
  m_context->OnMessageControllerReleaseObject(kServerId);
  EXPECT_EQ(1, object->GetRemoteRefCountForTesting());
  EXPECT_FALSE(object->IsDeleted());
  m_context->OnMessageControllerReleaseObject(kServerId);
  EXPECT_TRUE(object->IsDeleted());
  EXPECT_EQ((Strings{"deleted 2147483649"}), m_owner.log.Events());
  EXPECT_EQ(nullptr, m_context->GetObject(kServerId));

  // Unknown ids make no placeholder.
  m_context->OnMessageControllerAddRefObject(kServerId + 5);
  m_context->OnMessageControllerReleaseObject(kServerId + 5);
  EXPECT_FALSE(m_context->HasPlaceholderForTesting(kServerId + 5));
}

TEST_F(DetachedContextTest, QueryByTypeListsTableObjectsInAscendingIdOrder) {
  for (uint32_t id : {kServerId + 2, kServerId, kServerId + 1}) {
    SendAttributeFromPeer(id, RepObject::kTypeAttribute, std::string("RepView"));
    m_context->OnMessageControllerCreateObject(id, 2);
  }
  SendAttributeFromPeer(kServerId + 3, RepObject::kTypeAttribute, std::string("RepFrame"));
  m_context->OnMessageControllerCreateObject(kServerId + 3, 2);
  SendAttributeFromPeer(kServerId + 4, RepObject::kTypeAttribute, std::string("RepView"));  // placeholder
  SmartPointer<RepObject> local = m_context->NewObject(2);
  local->SetAttribute(RepObject::kTypeAttribute, std::string("RepView"));
  SmartPointer<RepObject> typed = m_context->NewObject(2);
  typed->SetAttribute(RepObject::kTypeAttribute, 1001);

  std::vector<uint32_t> ids;
  for (const auto& object : m_context->QueryObjectsByType(PackValue(std::string("RepView")))) {
    ids.push_back(object->GetObjectId());
  }
  EXPECT_EQ((std::vector<uint32_t>{local->GetObjectId(), kServerId, kServerId + 1, kServerId + 2}), ids);
  ASSERT_EQ(1u, m_context->QueryObjectsByType(PackValue(1001)).size());
  EXPECT_TRUE(m_context->QueryObjectsByType(PackValue(1002)).empty());
}

TEST_F(DetachedContextTest, DeviceObjectsGetClientIdsAndCollectTheirMessagesUntilStarted) {
  SmartPointer<RepObject> first = m_context->NewObject(3);
  SmartPointer<RepObject> second = m_context->NewSuspendedObject(3);
  EXPECT_EQ(1u, first->GetObjectId());
  EXPECT_EQ(2u, second->GetObjectId());
  EXPECT_EQ(first, m_context->GetObject(1));
  EXPECT_EQ(second, m_context->GetObject(2));
  // Only the live object queued its create.
  EXPECT_EQ(1u, m_context->GetPendingMessageCountForTesting());
  first->SetAttribute(1, 1);
  EXPECT_EQ(1u, m_context->GetDirtyObjectCountForTesting());
  EXPECT_FALSE(m_context->IsSyncScheduledForTesting());
  m_context->Flush();  // not started: nothing
  EXPECT_EQ(1u, m_context->GetPendingMessageCountForTesting());

  // Decision: a delete without a stream is queued like any other message.
  first->Delete();
  EXPECT_EQ(2u, m_context->GetPendingMessageCountForTesting());
  EXPECT_EQ(nullptr, m_context->GetObject(1));
  second->Resume();
  EXPECT_EQ(3u, m_context->GetPendingMessageCountForTesting());
}

TEST_F(DetachedContextTest, SuspensionHoldsDeviceWorkButNotControlMessages) {
  SmartPointer<RepObject> object = m_context->NewObject(5);
  EXPECT_EQ(1u, m_context->GetPendingMessageCountForTesting());
  m_context->OnMessageControllerDidSuspend(true);
  m_context->OnMessageControllerDidSuspend(true);  // same state: nothing
  EXPECT_EQ((Strings{"suspended"}), m_observer.log.Events());

  object->SendPackage(NewPackage("urgent"), 0);
  object->SendPackage(NewPackage("later"), 5);
  SmartPointer<RepObject> other = m_context->NewObject(5);
  object->SetAttribute(1, 1);
  EXPECT_EQ(3u, m_context->GetHeldMessageCountForTesting());
  // Heartbeat answers, heartbeats, suspend and disconnect messages are not held.
  m_context->OnMessageControllerCheckHeartbeat(77);
  m_context->TestConnection();
  m_context->SuspendConnection(true);
  m_context->ShutdownConnection(nullptr);
  EXPECT_EQ(5u, m_context->GetPendingMessageCountForTesting());
  EXPECT_EQ(3u, m_context->GetHeldMessageCountForTesting());
  EXPECT_EQ(1u, m_context->GetDirtyObjectCountForTesting());

  m_context->OnMessageControllerDidSuspend(false);
  EXPECT_EQ((Strings{"suspended", "resumed"}), m_observer.log.Events());
  EXPECT_EQ(8u, m_context->GetPendingMessageCountForTesting());
  EXPECT_EQ(0u, m_context->GetHeldMessageCountForTesting());
  m_context->OnMessageControllerDidSuspend(false);
  EXPECT_EQ(2u, m_observer.log.Events().size());
}

// Package bytes count as queued while they wait for a batch or are held
// for a suspended peer; other messages count nothing.
TEST_F(DetachedContextTest, QueuedBytesCountPackagesWaitingAndHeld) {
  SmartPointer<RepObject> object = m_context->NewObject(16);
  EXPECT_EQ(0u, m_context->GetQueuedSendBytes());
  EXPECT_EQ(0u, object->GetQueuedSendBytes());
  object->SendPackage(NewPackage(std::string(1000, 'a')));
  EXPECT_EQ(1000u, m_context->GetQueuedSendBytes());
  m_context->OnMessageControllerDidSuspend(true);
  object->SendPackage(NewPackage(std::string(500, 'b')));
  object->SetAttribute(1, 1);
  EXPECT_EQ(1500u, object->GetQueuedSendBytes());
  m_context->OnMessageControllerDidSuspend(false);
  EXPECT_EQ(1500u, m_context->GetQueuedSendBytes());
}

// An observer may unregister itself or others during a pass.
class UnregisteringObserver : public ContextObserver {
 public:
  RepContext* context = nullptr;
  RepContextCallback* victim = nullptr;
  void OnContextSuspended(RepContext* ctx, bool suspended) override {
    ContextObserver::OnContextSuspended(ctx, suspended);
    if (victim) context->UnregisterCallback(victim);
  }
};

TEST_F(DetachedContextTest, ObserverUnregisteredDuringAPassIsNotCalledAgain) {
  // Observers are called in registration order: both orders are tried.
  UnregisteringObserver observers[2];
  for (int victimIndex : {0, 1}) {
    SCOPED_TRACE(victimIndex);
    UnregisteringObserver& killer = observers[1 - victimIndex];
    UnregisteringObserver& victim = observers[victimIndex];
    killer.log.Clear();
    victim.log.Clear();
    killer.context = m_context.get();
    killer.victim = &victim;
    victim.victim = nullptr;
    m_context->RegisterCallback(&observers[0]);
    m_context->RegisterCallback(&observers[1]);
    m_context->OnMessageControllerDidSuspend(true);
    m_context->OnMessageControllerDidSuspend(false);
    EXPECT_EQ((Strings{"suspended", "resumed"}), killer.log.Events());
    // Called in the first pass only when it came before its killer.
    EXPECT_EQ(victimIndex == 0 ? Strings{"suspended"} : Strings{}, victim.log.Events());
    m_context->UnregisterCallback(&killer);
  }
}

TEST_F(DetachedContextTest, ConnectionOperationsInTheWrongStateReturnFalse) {
  EXPECT_FALSE(m_context->Start());
  EXPECT_FALSE(m_context->Reattach(nullptr));
  EXPECT_FALSE(m_context->Detach());
  EXPECT_FALSE(m_context->Attach(nullptr, false));
  EXPECT_EQ(nullptr, m_context->GetSocketStream());
  EXPECT_EQ(nullptr, m_context->GetSocketThread());

  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  RawPeer far(fds[1]);
  SmartPointer<SocketStream> stream = PairStream::Make(fds[0], RepSession::GetDefaultThread());
  EXPECT_TRUE(m_context->Attach(stream.get(), false));
  EXPECT_FALSE(m_context->Attach(stream.get(), false));
  EXPECT_FALSE(m_context->Reattach(stream.get()));  // not started
  EXPECT_EQ(stream, m_context->GetSocketStream());
  EXPECT_EQ(RepSession::GetDefaultThread(), m_context->GetSocketThread());
  EXPECT_TRUE(m_context->Start());
  EXPECT_FALSE(m_context->Start());
  EXPECT_TRUE(m_context->Detach());
  EXPECT_FALSE(m_context->Detach());
  EXPECT_EQ(nullptr, m_context->GetSocketStream());
  EXPECT_TRUE(far.WaitForEnd());
}

TEST(RepSocketContextLifetimeTest, ReleaseContextDeletesEveryObjectAndRefusesNewWork) {
  ObjectOwner owner;
  SmartPointer<RepSocketContext> context = new RepSocketContext(RepContext::CONTEXT_TYPE_CLIENT, 10, false);
  RepSocketContext* raw = context.get();
  SmartPointer<RepObject> device = context->NewObject(3);
  context->OnMessageControllerCreateObject(kServerId, 3);
  SmartPointer<RepObject> server = context->GetObject(kServerId);
  BlockStream early;
  early.PushBack("x", 1);
  context->OnMessageControllerReceivePackage(kServerId + 1, early, nullptr);  // a placeholder

  // During the close the context makes only deleted objects and finds none.
  SmartPointer<RepObject> madeWhileClosing;
  bool foundWhileClosing = true;
  std::function<void()> probe = [&] {
    madeWhileClosing = raw->NewObject(1);
    foundWhileClosing = raw->GetObject(kServerId) != nullptr || !raw->QueryObjectsByType(PackValue()).empty();
  };
  struct ProbeOwner {
    std::function<void()>* probe;
    ObjectOwner* owner;
    void OnDelete(SmartPointer<RepObject> object) {
      owner->OnDelete(object);
      if (*probe) (*probe)();
      *probe = nullptr;
    }
  } probeOwner{&probe, &owner};
  device->SetDeleteCallback(&probeOwner, &ProbeOwner::OnDelete, nullptr);
  server->SetDeleteCallback(&owner, &ObjectOwner::OnDelete, nullptr);
  // Scheduling requests posted to the protocol thread hold references too.
  ASSERT_TRUE(Drain(RepSession::GetDefaultThread()));

  context = nullptr;
  EXPECT_TRUE(device->IsDeleted());
  EXPECT_TRUE(server->IsDeleted());
  EXPECT_EQ(nullptr, device->GetContext());
  EXPECT_EQ(2u, owner.log.Events().size());
  ASSERT_NE(nullptr, madeWhileClosing);
  EXPECT_TRUE(madeWhileClosing->IsDeleted());
  EXPECT_FALSE(foundWhileClosing);
  // The context itself is freed by a task on its socket thread.
  EXPECT_TRUE(Drain(RepSession::GetDefaultThread()));
}

// A context attached to one end of a socket pair, a message-level peer on the
// other, each on its own socket thread.
class RepSocketContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_thread = SocketThread::Create("ContextThread");
    m_peerThread = SocketThread::Create("PeerThread");
    ASSERT_TRUE(m_thread->Start());
    ASSERT_TRUE(m_peerThread->Start());
  }

  void TearDown() override {
    if (m_context) {
      m_context->UnregisterCallback(&m_observer);
      m_context->Detach();
      m_context = nullptr;
    }
    if (m_peer) {
      // A callback already under way finishes before the peer goes.
      m_peer->controller()->ResetCallback();
      Drain(m_peerThread.get());
    }
    m_peer.reset();
    m_rawPeer.reset();
    Drain(m_thread.get());
    Drain(m_peerThread.get());
    Drain(RepSession::GetDefaultThread());
    m_thread->Stop(false);
    m_peerThread->Stop(false);
  }

  // context: may be given (from the factory); else a client context.
  void Connect(int interval = 10, bool noCompression = false, RepSocketContext* context = nullptr,
               bool rawPeer = false) {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    m_stream = PairStream::Make(fds[0], m_thread.get());
    m_context = context ? context : new RepSocketContext(RepContext::CONTEXT_TYPE_CLIENT, interval, noCompression);
    m_context->RegisterCallback(&m_observer);
    if (rawPeer) {
      m_rawPeer = std::make_unique<RawPeer>(fds[1]);
    } else {
      m_peerStream = PairStream::Make(fds[1], m_peerThread.get());
      m_peer = std::make_unique<RecordingPeer>(m_peerStream.get(), noCompression);
    }
    ASSERT_TRUE(m_context->Attach(m_stream.get(), true));
  }

  Strings PeerEvents() { return m_peer->log.Events(); }

  SmartPointer<SocketThread> m_thread;
  SmartPointer<SocketThread> m_peerThread;
  SmartPointer<SocketStream> m_stream;
  SmartPointer<SocketStream> m_peerStream;
  SmartPointer<RepSocketContext> m_context;
  std::unique_ptr<RecordingPeer> m_peer;
  std::unique_ptr<RawPeer> m_rawPeer;
  ContextObserver m_observer;
  ObjectOwner m_owner;
};

TEST_F(RepSocketContextTest, PeerCreateWithThreeAttributesThenPackage) {
  Connect();
  m_owner.thread = m_thread.get();
  m_observer.watched = {RepObject::kTypeAttribute, "url", 2};
  m_observer.onCreated = [&](SmartPointer<RepObject> object) {
    object->SetPackageCallback(&m_owner, &ObjectOwner::OnPackage, nullptr);
  };
  SmartPointer<RepSendCreateMessage> create = new RepSendCreateMessage(4, kServerId);
  create->SetAttribute(RepObject::kTypeAttribute, PackValue(1003));
  create->SetAttribute("url", PackValue(std::string("http://a/")));
  create->SetAttribute(2, PackValue(7LL));
  m_peer->Send(create.get());
  BlockStream* body = NewPackage("hello");
  m_peer->Send(new RepSendPackageMessage(4, kServerId, body));
  delete body;

  ASSERT_TRUE(m_owner.log.WaitFor("pkg 2147483649 hello"));
  EXPECT_EQ((Strings{"created 2147483649 p4 i:1003 s:http://a/ l:7"}), m_observer.log.Events());

  // Packages that reach an object before its owner sets the callback are
  // delivered on the socket thread once it does.
  ObjectOwner late;
  late.thread = m_thread.get();
  m_observer.onCreated = nullptr;
  m_peer->Send(new RepSendCreateMessage(4, kServerId + 1));
  BlockStream* early = NewPackage("queued");
  m_peer->Send(new RepSendPackageMessage(4, kServerId + 1, early));
  delete early;
  ASSERT_TRUE(Eventually([&] {
    SmartPointer<RepObject> object = m_context->GetObject(kServerId + 1);
    return object && object->GetQueuedPackageCountForTesting() == 1;
  }));
  m_context->GetObject(kServerId + 1)->SetPackageCallback(&late, &ObjectOwner::OnPackage, nullptr);
  EXPECT_TRUE(late.log.WaitFor("pkg 2147483650 queued"));
}

TEST_F(RepSocketContextTest, PackageBeforeCreateOverTheWire) {
  Connect();
  BlockStream* body = NewPackage("first");
  m_peer->Send(new RepSendPackageMessage(0, kServerId, body));
  delete body;
  ASSERT_TRUE(Eventually([&] { return m_context->HasPlaceholderForTesting(kServerId); }));
  EXPECT_EQ(nullptr, m_context->GetObject(kServerId));
  m_observer.onCreated = [&](SmartPointer<RepObject> object) {
    object->SetPackageCallback(&m_owner, &ObjectOwner::OnPackage, nullptr);
  };
  m_peer->Send(new RepSendCreateMessage(6, kServerId));
  ASSERT_TRUE(m_owner.log.WaitFor("pkg 2147483649 first"));
  EXPECT_EQ((Strings{"created 2147483649 p6"}), m_observer.log.Events());
}

TEST_F(RepSocketContextTest, DeviceChangesCoalesceWithinABatchAndFlushSendsAtOnce) {
  Connect(kLongInterval);
  SmartPointer<RepObject> object = m_context->NewObject(3);
  for (int i = 0; i < 100; ++i) object->SetAttribute("x", i);
  object->SetAttribute(5, std::string("five"));
  object->SetAttribute(-1, std::string("type"));
  object->SetAttribute(0, 0);
  object->SetAttribute("a", 1);
  object->SetAttribute("A", 1);
  object->SetAttribute("ab", 1);
  m_context->Flush();
  ASSERT_TRUE(m_peer->log.WaitForSize(8));
  // The create first, then one attribute message with the latest values:
  // number keys in signed order, then names byte-wise.
  EXPECT_EQ((Strings{"create 1 p3", "attr 1 #-1=s:type", "attr 1 #0=i:0", "attr 1 #5=s:five", "attr 1 A=i:1",
                     "attr 1 a=i:1", "attr 1 ab=i:1", "attr 1 x=i:99"}),
            PeerEvents());
  object->SetAttribute("x", 100);
  m_context->Flush();
  ASSERT_TRUE(m_peer->log.WaitForSize(9));
  EXPECT_EQ("attr 1 x=i:100", PeerEvents().back());
}

// A batch's package bytes still count as queued while the batch is handed
// from the pending list to the controller: a budget reading the queue in
// between (the device's fetcher, on its own thread) must not see room that
// is not there.
TEST_F(RepSocketContextTest, PackagesBeingHandedOverStillCountAsQueued) {
  struct Seen {
    std::atomic<uint64_t> bytes{0};
    std::atomic<int> handOvers{0};
  };
  auto seen = std::make_shared<Seen>();
  SmartPointer<RepSocketContext> context = new RepSocketContext(RepContext::CONTEXT_TYPE_CLIENT, kLongInterval, true);
  // The context runs the hook itself, so it may name the context raw.
  context->SetHandOverHookForTesting([seen, raw = context.get()] {
    seen->bytes = raw->GetQueuedSendBytes();
    ++seen->handOvers;
  });
  Connect(kLongInterval, true, context.get());
  SmartPointer<RepObject> object = m_context->NewObject(16);
  object->SendPackage(NewPackage(std::string(1000, 'a')));
  ASSERT_EQ(1000u, m_context->GetQueuedSendBytes());
  m_context->Flush();
  ASSERT_TRUE(m_peer->log.WaitForSize(2));
  EXPECT_GE(seen->handOvers.load(), 1);
  EXPECT_GE(seen->bytes.load(), 1000u);
}

TEST_F(RepSocketContextTest, OrderWithinAPriorityIsKeptAcrossObjectsAndPaths) {
  Connect(kLongInterval);
  SmartPointer<RepObject> a = m_context->NewObject(0);
  SmartPointer<RepObject> b = m_context->NewObject(7);
  m_context->Flush();
  ASSERT_TRUE(m_peer->log.WaitForSize(2));
  m_peer->log.Clear();
  Strings expected0;
  Strings expected7;
  for (int i = 0; i < 40; ++i) {
    RepObject* object = i % 2 ? a.get() : b.get();
    const unsigned priority = i % 3 ? 7 : 0;
    const std::string text = "n" + std::to_string(i);
    object->SendPackage(NewPackage(text), priority);
    (priority == 0 ? expected0 : expected7).push_back("pkg " + Id(object->GetObjectId()) + " " + text);
    if (i % 10 == 9) m_context->Flush();
  }
  m_context->Flush();
  ASSERT_TRUE(m_peer->log.WaitForSize(40));
  Strings got0;
  Strings got7;
  for (const std::string& event : PeerEvents()) {
    const int index = std::stoi(event.substr(event.find(" n") + 2));
    ((index % 3) ? got7 : got0).push_back(event);
  }
  EXPECT_EQ(expected0, got0);
  EXPECT_EQ(expected7, got7);
}

TEST_F(RepSocketContextTest, IdleContextKeepsNoBatchScheduledAndWorkSchedulesOne) {
  Connect(10);
  ASSERT_TRUE(Eventually([&] { return !m_context->IsSyncScheduledForTesting(); }));
  SmartPointer<RepObject> object = m_context->NewObject(2);
  object->SetAttribute(1, 1);
  ASSERT_TRUE(m_peer->log.WaitFor("attr 1 #1=i:1"));
  EXPECT_EQ((Strings{"create 1 p2", "attr 1 #1=i:1"}), PeerEvents());
  EXPECT_TRUE(Eventually([&] { return !m_context->IsSyncScheduledForTesting(); }));
}

TEST_F(RepSocketContextTest, DeviceDeleteOverTheWireWithAndWithoutTheSecondPriority) {
  Connect(kLongInterval, /*noCompression=*/true);
  SmartPointer<RepObject> plain = m_context->NewObject(25);
  SmartPointer<RepObject> wide = m_context->NewObject(24);
  plain->SendPackage(NewPackage("p"), 25);
  wide->SendPackage(NewPackage("w"), 24);
  m_context->Flush();
  ASSERT_TRUE(m_peer->log.WaitForSize(4));
  // Not yet handed on when the object is deleted: never sent.
  wide->SendPackage(NewPackage("dropped"), 30);
  plain->Delete();
  wide->Delete();
  m_context->Flush();
  ASSERT_TRUE(m_peer->log.WaitForSize(7));
  Strings events = PeerEvents();
  EXPECT_EQ(1u, m_peer->log.Count("delete 1 f0"));
  EXPECT_EQ(1u, m_peer->log.Count("delete 2 f1"));
  EXPECT_EQ(1u, m_peer->log.Count("delete 2 f0"));
  EXPECT_EQ(0u, m_peer->log.Count("pkg 2 dropped"));
  EXPECT_EQ(7u, events.size());
}

// The flag byte of a delete message is only visible in its bytes.
TEST_F(RepSocketContextTest, DeleteMessagesCarryTheFlagByteOnlyForTheTwoStepForm) {
  Connect(kLongInterval, true, nullptr, /*rawPeer=*/true);
  SmartPointer<RepObject> plain = m_context->NewObject(25);
  SmartPointer<RepObject> wide = m_context->NewObject(24);
  wide->SendPackage(NewPackage("w"), 30);
  m_context->Flush();
  // create 1, create 2, package; then delete 1, delete 2 (flag 1), delete 2
  // (flag 0)
  std::map<uint32_t, std::vector<protocol_test::Bytes>> byChannel;
  auto read = [&](int count) {
    for (int i = 0; i < count; ++i) {
      protocol_test::Bytes message;
      uint32_t channel = 0;
      if (!m_rawPeer->ReadMessage(message, &channel)) return false;
      byChannel[channel].push_back(message);
    }
    return true;
  };
  ASSERT_TRUE(read(3));
  plain->Delete();
  wide->Delete();
  m_context->Flush();
  ASSERT_TRUE(read(3));
  using protocol_test::Bytes;
  ASSERT_EQ(2u, byChannel[25].size());
  EXPECT_EQ((Bytes{1, 0, 0, 0, 3, 25, 0, 0, 0}), byChannel[25][0]);
  EXPECT_EQ((Bytes{1, 0, 0, 0, 4}), byChannel[25][1]);
  ASSERT_EQ(2u, byChannel[24].size());
  EXPECT_EQ((Bytes{2, 0, 0, 0, 3, 24, 0, 0, 0}), byChannel[24][0]);
  EXPECT_EQ((Bytes{2, 0, 0, 0, 4, 1}), byChannel[24][1]);
  ASSERT_EQ(2u, byChannel[30].size());
  EXPECT_EQ((Bytes{2, 0, 0, 0, 2, 'w'}), byChannel[30][0]);
  EXPECT_EQ((Bytes{2, 0, 0, 0, 4, 0}), byChannel[30][1]);
}

TEST_F(RepSocketContextTest, AddRefAndReleaseBetweenEngines) {
  Connect(kLongInterval);
  SmartPointer<RepObject> object = m_context->NewObject(3);
  m_context->SendObjectAddRef(Key(), object);
  m_context->SendObjectAddRef(Key(), object);
  m_context->SendObjectRelease(Key(), object);
  m_context->Flush();
  ASSERT_TRUE(m_peer->log.WaitForSize(4));
  EXPECT_EQ((Strings{"create 1 p3", "addref 1", "addref 1", "release 1"}), PeerEvents());
}

TEST_F(RepSocketContextTest, SuspendHoldsDeviceWorkAndResumeReleasesItInOrder) {
  Connect(10);
  SmartPointer<RepObject> object = m_context->NewObject(5);
  ASSERT_TRUE(m_peer->log.WaitFor("create 1 p5"));
  m_peer->Send(new RepSendSuspendMessage(true));
  ASSERT_TRUE(m_observer.log.WaitFor("suspended"));

  object->SendPackage(NewPackage("held0"), 0);
  object->SendPackage(NewPackage("held5"), 5);
  SmartPointer<RepObject> other = m_context->NewObject(5);
  object->SetAttribute(1, 1);
  // A heartbeat is answered at once; the held work stays.
  m_peer->Send(new RepSendHeartBeatMessage());
  ASSERT_TRUE(m_peer->log.WaitFor("alive"));
  EXPECT_EQ((Strings{"create 1 p5", "alive"}), PeerEvents());
  EXPECT_EQ(3u, m_context->GetHeldMessageCountForTesting());

  m_peer->Send(new RepSendSuspendMessage(false));
  ASSERT_TRUE(m_peer->log.WaitForSize(6));
  ASSERT_TRUE(m_observer.log.WaitFor("resumed"));
  Strings events = PeerEvents();
  EXPECT_EQ("pkg 1 held0", events[2]);
  // Channel 5 in the order the work was done: package, create, then changes.
  EXPECT_EQ((Strings{"pkg 1 held5", "create 2 p5", "attr 1 #1=i:1"}), Strings(events.begin() + 3, events.end()));
}

TEST_F(RepSocketContextTest, HeartbeatRoundTripReachesObservers) {
  Connect(10);
  m_context->TestConnection();
  ASSERT_TRUE(m_observer.log.WaitFor("rtt"));
  EXPECT_TRUE(m_peer->log.Has("heartbeat"));
}

TEST_F(RepSocketContextTest, ShutdownSendsAnOrderlyDisconnectAndRunsTheTaskWhenSent) {
  Connect(10);
  std::atomic<bool> done{false};
  m_context->ShutdownConnection([&] { done = true; });
  ASSERT_TRUE(m_peer->log.WaitFor("error -1100"));
  EXPECT_TRUE(Eventually([&] { return done.load(); }));
}

TEST_F(RepSocketContextTest, LostStreamIsReportedOnceAndReattachContinues) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  m_stream = PairStream::Make(fds[0], m_thread.get());
  m_context = new RepSocketContext(RepContext::CONTEXT_TYPE_CLIENT, 10, false);
  m_context->RegisterCallback(&m_observer);
  ASSERT_TRUE(m_context->Attach(m_stream.get(), true));
  close(fds[1]);
  ASSERT_TRUE(m_observer.log.WaitFor("disconnected -1008"));
  EXPECT_EQ(nullptr, m_context->GetSocketStream());
  EXPECT_EQ(nullptr, m_context->GetSocketThread());

  // Work collects while the stream is gone.
  SmartPointer<RepObject> object = m_context->NewObject(4);
  object->SetAttribute(1, 2);
  EXPECT_FALSE(m_context->IsSyncScheduledForTesting());
  EXPECT_FALSE(m_context->Attach(m_stream.get(), true));  // still attached

  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  m_stream = PairStream::Make(fds[0], m_thread.get());
  m_peerStream = PairStream::Make(fds[1], m_peerThread.get());
  m_peer = std::make_unique<RecordingPeer>(m_peerStream.get(), false);
  ASSERT_TRUE(m_context->Reattach(m_stream.get()));
  ASSERT_TRUE(m_peer->log.WaitForSize(2));
  EXPECT_EQ((Strings{"create 1 p4", "attr 1 #1=i:2"}), PeerEvents());
  EXPECT_EQ(1u, m_observer.log.Count("disconnected -1008"));
}

// Told of a create, waits until resumed and then looks the object up in the
// context that told it, as an observer may.
class BlockingObserver : public RepContextCallback {
 public:
  void OnObjectCreated(RepContext* context, SmartPointer<RepObject> object) override {
    created = object;
    inCall.Set();
    resume.WaitForTimeout(replication_test::kTimeoutMs);
    foundAfterResume = context->GetObject(object->GetObjectId()) == object;
  }
  void OnContextDisconnected(RepContext*, int) override {}
  void OnContextSuspended(RepContext*, bool) override {}
  void OnContextUpdateRoundTripDelay(RepContext*, int) override {}

  WaitableEvent inCall{true};
  WaitableEvent resume{true};
  SmartPointer<RepObject> created;
  bool foundAfterResume = false;
};

// An owner may detach and let its context go on another thread while the
// peer's traffic is being applied on the socket thread (here: an observer
// told of a create). A detached context would be freed on the default
// socket thread, so nothing else keeps it whole: the call that is under way
// holds it, and the context closes once that call returns.
TEST_F(RepSocketContextTest, ReleasedDuringAReceiveTheContextClosesAfterTheCall) {
  Connect();
  BlockingObserver observer;
  // The socket thread leaves the observer before it goes, however the test ends.
  struct Resume {
    BlockingObserver& observer;
    SocketThread* thread;
    ~Resume() {
      observer.resume.Set();
      Drain(thread);
    }
  } resumeAtEnd{observer, m_thread.get()};
  m_context->RegisterCallback(&observer);
  m_peer->Send(new RepSendCreateMessage(4, kServerId));
  ASSERT_TRUE(observer.inCall.WaitForTimeout(replication_test::kTimeoutMs));
  ASSERT_TRUE(m_context->Detach());
  m_context = nullptr;
  // Whatever the default thread was asked to do by now is done.
  ASSERT_TRUE(Drain(RepSession::GetDefaultThread()));
  const bool closedDuringTheCall = observer.created->IsDeleted();
  observer.resume.Set();
  EXPECT_FALSE(closedDuringTheCall);
  EXPECT_TRUE(Eventually([&] { return observer.created->IsDeleted(); }));
  ASSERT_TRUE(Drain(m_thread.get()));
  ASSERT_TRUE(Drain(RepSession::GetDefaultThread()));
  EXPECT_TRUE(observer.foundAfterResume);
}

class ConfiguredContextTest : public RepSocketContextTest {
 protected:
  void TearDown() override {
    RepSocketContextTest::TearDown();
    // Only once the threads that read it have stopped.
    m_clock.reset();
    RepConfig::ResetForTesting(nullptr);
    RepContext::ResetFactoryForTesting();
  }

  void WriteConfig(const std::string& text) {
    m_path = m_dir.path() + "/zev-protocol.conf";
    std::ofstream(m_path) << text;
    RepConfig::ResetForTesting(m_path.c_str());
  }

  testing_support::TempDir m_dir;
  std::string m_path;
  std::unique_ptr<testing_support::FakeClock> m_clock;
};

TEST_F(ConfiguredContextTest, FactoryMakesClientContextsWithTheDefaults) {
  WriteConfig("");
  EXPECT_EQ(nullptr, RepContext::GetFactory());
  static RepContextClientFactory factory;
  RepContext::SetFactory(&factory);
  EXPECT_EQ(&factory, RepContext::GetFactory());
  EXPECT_EQ(nullptr, RepContext::GetFactory()->CreateServerContext());
  testing_support::LogCapture log;
  SmartPointer<RepContext> context = RepContext::GetFactory()->CreateClientContext();
  ASSERT_NE(nullptr, context);
  EXPECT_EQ(RepContext::CONTEXT_TYPE_CLIENT, context->GetContextType());
  EXPECT_EQ(10, context->GetReplicationInterval());
  auto* socketContext = static_cast<RepSocketContext*>(context.get());
  EXPECT_TRUE(socketContext->GetMessageController()->IsCompressionEnabled());
  EXPECT_TRUE(log.Lines().empty());
  SmartPointer<RepSocketContext> plain =
      RepSocketContext::CreateSocketClientContext(RepSocketContext::kFlagNoDataCompression);
  EXPECT_FALSE(plain->GetMessageController()->IsCompressionEnabled());
}

TEST_F(ConfiguredContextTest, ConfigurationSetsIntervalAndCompression) {
  struct Case {
    const char* file;
    int flags;
    int interval;
    bool compression;
    Strings log;
  };
  const Case cases[] = {
      {"REPLICATION_INTERVAL = 25\nNO_DATA_COMPRESSION yes\n", 0, 25, false,
       {"RepSocketContext uses REPLICATION_INTERVAL = 25", "RepSocketContext sets NO_DATA_COMPRESSION = 1"}},
      {"REPLICATION_INTERVAL=abc\n", 0, 0, true, {"RepSocketContext uses REPLICATION_INTERVAL = 0"}},
      {"NO_DATA_COMPRESSION=no\n", RepSocketContext::kFlagNoDataCompression, 10, true,
       {"RepSocketContext sets NO_DATA_COMPRESSION = 0"}},
      {"NO_DATA_COMPRESSION 1\n", 0, 10, false, {"RepSocketContext sets NO_DATA_COMPRESSION = 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    WriteConfig(c.file);
    testing_support::LogCapture log;
    SmartPointer<RepSocketContext> context = RepSocketContext::CreateSocketClientContext(c.flags);
    EXPECT_EQ(c.interval, context->GetReplicationInterval());
    EXPECT_EQ(c.compression, context->GetMessageController()->IsCompressionEnabled());
    EXPECT_EQ(c.log, log.Lines());
  }
}

// With compression a priority-5 package travels inside a jumbo message on
// channel 5; NO_DATA_COMPRESSION sends it as itself.
TEST_F(ConfiguredContextTest, NoDataCompressionFromTheFileReachesTheWire) {
  for (bool noCompression : {false, true}) {
    SCOPED_TRACE(noCompression);
    WriteConfig(noCompression ? "NO_DATA_COMPRESSION true\n" : "");
    Connect(10, false, RepSocketContext::CreateSocketClientContext(0), /*rawPeer=*/true);
    SmartPointer<RepObject> object = m_context->NewObject(5);
    object->SendPackage(NewPackage("zz"), 5);
    m_context->Flush();
    protocol_test::Bytes message;
    uint32_t channel = 0;
    ASSERT_TRUE(m_rawPeer->ReadMessage(message, &channel));
    EXPECT_EQ(5u, channel);
    ASSERT_GE(message.size(), 5u);
    if (noCompression) {
      // The create first, as itself.
      EXPECT_EQ((protocol_test::Bytes{1, 0, 0, 0, 3, 5, 0, 0, 0}), message);
    } else {
      EXPECT_EQ((protocol_test::Bytes{5, 0, 0, 0, 5}), protocol_test::Bytes(message.begin(), message.begin() + 5));
    }
    m_context->UnregisterCallback(&m_observer);
    m_context->Detach();
    m_context = nullptr;
    m_rawPeer.reset();
  }
}

TEST_F(ConfiguredContextTest, ReplicationIntervalFromTheFileTimesTheBatches) {
  WriteConfig("REPLICATION_INTERVAL 25\n");
  m_clock = std::make_unique<testing_support::FakeClock>();
  testing_support::FakeClock& clock = *m_clock;
  Connect(0, false, RepSocketContext::CreateSocketClientContext(0));
  ASSERT_TRUE(Drain(m_thread.get()));
  // Start scheduled a first batch; with nothing to send it ends the series.
  ASSERT_TRUE(m_context->IsSyncScheduledForTesting());
  clock.AdvanceMillis(25);
  ASSERT_TRUE(Eventually([&] { return !m_context->IsSyncScheduledForTesting(); }));

  SmartPointer<RepObject> object = m_context->NewObject(3);
  ASSERT_TRUE(Eventually([&] { return m_context->IsSyncScheduledForTesting(); }));
  clock.AdvanceMillis(24);
  ASSERT_TRUE(Drain(m_thread.get()));
  EXPECT_EQ(1u, m_context->GetPendingMessageCountForTesting());
  clock.AdvanceMillis(1);
  ASSERT_TRUE(m_peer->log.WaitFor("create 1 p3"));
  EXPECT_EQ(0u, m_context->GetPendingMessageCountForTesting());
}

// Against the independent rendering-server peer, which writes and reads the
// wire format from its own reading of it.
class RenderPeerContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_thread = SocketThread::Create("ContextThread");
    ASSERT_TRUE(m_thread->Start());
    ASSERT_TRUE(m_peer.Start({}));
    int fd = m_peer.Connect();
    ASSERT_GE(fd, 0);
    m_stream = PairStream::Make(fd, m_thread.get());
    m_context = new RepSocketContext(RepContext::CONTEXT_TYPE_CLIENT, 10, false);
    m_context->RegisterCallback(&m_observer);
    ASSERT_TRUE(m_context->Attach(m_stream.get(), true));
    ASSERT_TRUE(m_peer.WaitFor([](const std::string& l) { return l.find("\"event\":\"connected\"") != std::string::npos; }));
  }

  void TearDown() override {
    if (m_context) {
      m_context->UnregisterCallback(&m_observer);
      m_context->Detach();
      m_context = nullptr;
    }
    m_peer.Stop();
    Drain(m_thread.get());
    Drain(RepSession::GetDefaultThread());
    m_thread->Stop(false);
  }

  SmartPointer<SocketThread> m_thread;
  SmartPointer<SocketStream> m_stream;
  SmartPointer<RepSocketContext> m_context;
  RenderPeerProcess m_peer;
  ContextObserver m_observer;
  ObjectOwner m_owner;
};

TEST_F(RenderPeerContextTest, PeerPackageWaitsInAPlaceholderAndTheCreateAnnouncesAllAttributes) {
  m_observer.watched = {RepObject::kTypeAttribute, "url", 2};
  m_observer.onCreated = [&](SmartPointer<RepObject> object) {
    object->SetPackageCallback(&m_owner, &ObjectOwner::OnPackage, nullptr);
  };
  ASSERT_TRUE(m_peer.Send(R"({"cmd":"package","id":2147483649,"priority":4,"hex":"6869"})"));
  ASSERT_TRUE(Eventually([&] { return m_context->HasPlaceholderForTesting(kServerId); }));
  EXPECT_EQ(nullptr, m_context->GetObject(kServerId));
  ASSERT_TRUE(m_peer.Send(R"({"cmd":"create","id":2147483649,"priority":4,"type":1003,)"
                          R"("attributes":[{"name":"url","value":"http://a/"},{"key":2,"value":{"t":"i64","v":7}}]})"));
  ASSERT_TRUE(m_owner.log.WaitFor("pkg 2147483649 hi"));
  EXPECT_EQ((Strings{"created 2147483649 p4 i:1003 s:http://a/ l:7"}), m_observer.log.Events());
  EXPECT_FALSE(m_context->HasPlaceholderForTesting(kServerId));
}

TEST_F(RenderPeerContextTest, PeerDecodesWhatTheContextSends) {
  SmartPointer<RepObject> object = m_context->NewObject(5);
  object->SetAttribute(RepObject::kTypeAttribute, std::string("RepView"));
  object->SetAttribute("count", 3);
  object->SendPackage(NewPackage("\x0e" "abc"), 5);
  object->SendPackage(NewPackage("urgent"), 0);
  object->SendPackage(NewPackage("late"), 30);
  m_context->Flush();
  ASSERT_TRUE(m_peer.WaitForCount({"\"event\":\"message\"", "\"id\":1,"}, 5));
  EXPECT_EQ(1u, m_peer.LinesWith({"\"event\":\"message\"", "\"kind\":3,", "\"id\":1,"}).size());
  EXPECT_EQ(3u, m_peer.LinesWith({"\"event\":\"message\"", "\"kind\":2,", "\"id\":1,"}).size());
  std::vector<std::string> attributes = m_peer.LinesWith({"\"event\":\"message\"", "\"kind\":1,", "\"id\":1,"});
  ASSERT_EQ(1u, attributes.size());
  // Number keys first, then names.
  EXPECT_NE(std::string::npos,
            attributes[0].find(R"("attributes":[{"key":-1,"value":{"t":"str","v":"RepView"}},)"
                               R"({"name":"count","value":{"t":"i32","v":3}}])"))
      << attributes[0];
  EXPECT_EQ(1u, m_peer.LinesWith({"\"kind\":2,", "\"data_hex\":\"757267656e74\",\"channel\":0,"}).size());
  EXPECT_EQ(1u, m_peer.LinesWith({"\"kind\":2,", "\"data_hex\":\"0e616263\",\"channel\":5,\"via\":\"jumbo\""}).size());

  // Two-step delete: flag 1 at the object's priority, flag 0 at 30.
  object->Delete();
  m_context->Flush();
  ASSERT_TRUE(m_peer.WaitForCount({"\"event\":\"message\"", "\"kind\":4,", "\"id\":1,"}, 2));
  EXPECT_EQ(1u, m_peer.LinesWith({"\"kind\":4,", "\"flag\":1,\"channel\":5,"}).size());
  EXPECT_EQ(1u, m_peer.LinesWith({"\"kind\":4,", "\"flag\":0,\"channel\":30,"}).size());
  for (const std::string& line : m_peer.Lines()) {
    EXPECT_EQ(std::string::npos, line.find("protocol_error")) << line;
  }
}

}  // namespace
}  // namespace quorvex
