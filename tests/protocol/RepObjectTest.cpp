/*
 * Drives RepObjects from both sides: as their local user, through calls such as SetAttribute and
 * SendPackage, and as the peer, through the calls that need a Key. What an object reports outwards
 * ends in FakeContext, and what it reports to its user ends in an Owner, each kept as lists of
 * text that tests compare in order. Callbacks given a runner are posted to it; without one they
 * run inside the call or from the main run loop, which tests must then run themselves. An object
 * keeps a reference to itself until it is deleted, so the fixture ends every listed one with
 * ContextDelete. Attribute ordering and the ids a context generates are tested on their own.
 */
#include "protocol/RepObject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread/WaitableEvent.h"
#include "platform/foundation/RunLoop.h"
#include "protocol/RepContext.h"
#include "protocol/RepDebug.h"
#include "protocol/RepMessage.h"
#include "remote/context/RxValueTypes.h"
#include "testing/fakes/LogCapture.h"
#include "tests/protocol/ProtocolTestSupport.h"

namespace quorvex {
namespace {

using protocol_test::Key;
using protocol_test::kTimeoutMs;
using protocol_test::Waiter;

// Reads through a separate iterator and leaves the stream's contents alone, so it also serves for
// streams that the caller goes on to use or delete.
std::string StreamBytes(BlockStream& stream) {
  std::string out;
  BlockStream::Iterator it = stream.GetIterator();
  BlockStream::Iterator::StringWriter writer(out);
  it.GetData(writer, it.GetRemainSize());
  return out;
}

// The caller owns the stream. In these tests it goes straight to SendPackage, which takes it over
// even when the object is deleted and nothing is sent.
BlockStream* NewPackage(const std::string& bytes) {
  auto* stream = new BlockStream;
  stream->PushBack(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return stream;
}

// Writes two digits a byte with single spaces between, so 0x2C 0x01 becomes "2c 01". The digits
// are picked by the high and the low four bits, which needs unsigned bytes.
std::string Hex(const uint8_t* data, size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    if (i) out += ' ';
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Views the characters as unsigned: where char is signed, a byte such as 0xFE would otherwise be
// negative and index outside the digits.
std::string Hex(const std::string& bytes) { return Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); }

// Records what objects report to their context.
class FakeContext : public RepContext {
 public:
  explicit FakeContext(ContextType type = CONTEXT_TYPE_CLIENT) : RepContext(type, 10) {}

  using RepContext::GenerateObjectId;
  using RepContext::SetNextObjectIdForTesting;

  // Holds a copy of the bytes, because the package itself is deleted as soon as it is recorded.
  struct SentPackage {
    uint32_t objectId;
    unsigned int priority;
    std::string bytes;
  };

  // Returns a copy made under the lock, so a test can compare it while objects may still be
  // reporting.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_calls;
  }
  std::vector<SentPackage> Packages() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_packages;
  }
  // Holds what the latest create carried; the next create overwrites it.
  RepObject::AttributeMap CreateAttributes() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_createAttributes;
  }

  SocketThread* thread = nullptr;

  // The connection is no part of these tests, so the overrides from here to GetSocketStream do
  // nothing or answer with false, null or an empty list.
  bool Attach(SocketStream*, bool) override { return false; }
  bool Start() override { return false; }
  bool Detach() override { return false; }
  bool Reattach(SocketStream*) override { return false; }
  void TestConnection() override {}
  void SuspendConnection(bool) override {}
  void ShutdownConnection(Closure done) override { (void)done; }
  void RegisterCallback(RepContextCallback*) override {}
  void UnregisterCallback(RepContextCallback*) override {}
  SmartPointer<RepObject> NewObject(int) override { return nullptr; }
  SmartPointer<RepObject> NewSuspendedObject(int) override { return nullptr; }
  SmartPointer<RepObject> GetObject(uint32_t) override { return nullptr; }
  ObjectList QueryObjectsByType(const PackValue&) override { return {}; }
  void Flush() override {}
  SocketThread* GetSocketThread() override { return thread; }
  SmartPointer<SocketStream> GetSocketStream() override { return nullptr; }

  // Only notes the report and leaves the changes in the object, where they gather until a test
  // calls TakeChangedAttributes.
  void DirtyObject(RepObjectChannelKey, SmartPointer<RepObject> object) override { Record("dirty", object); }
  // Takes the changed attributes out of the object as part of the create. Without this they would
  // still be pending afterwards, and the test that resumes a suspended object would find them a
  // second time.
  void SendObjectCreate(RepObjectChannelKey, SmartPointer<RepObject> object) override {
    RepObject::AttributeMap attributes = object->TakeChangedAttributes(Key());
    std::lock_guard<std::mutex> guard(m_mutex);
    m_createAttributes = attributes;
    m_calls.push_back("create " + std::to_string(object->GetObjectId()));
  }
  // Owns the package and must delete it once the bytes are copied. Packages go into a list of
  // their own, so Calls() doesn't show them.
  void SendObjectPackage(RepObjectChannelKey, SmartPointer<RepObject> object, BlockStream* package, unsigned int priority,
                         const RepMessageProfileData*) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_packages.push_back({object->GetObjectId(), priority, StreamBytes(*package)});
    delete package;
  }
  void SendObjectDelete(RepObjectChannelKey, SmartPointer<RepObject> object) override { Record("delete", object); }
  void InternalObjectDelete(RepObjectChannelKey, SmartPointer<RepObject> object) override { Record("internal-delete", object); }
  void SendObjectAddRef(RepObjectChannelKey, SmartPointer<RepObject> object) override { Record("addref", object); }
  void SendObjectRelease(RepObjectChannelKey, SmartPointer<RepObject> object) override { Record("release", object); }
  void SyncObject(RepObjectChannelKey, SmartPointer<RepObject> object) override { Record("sync", object); }

 protected:
  // Protected, since contexts are counted and go when the last SmartPointer lets go of them.
  ~FakeContext() override = default;

 private:
  // Writes the kind of call and the object's id as one string, such as "dirty 5", so a test can
  // compare a whole history at once.
  void Record(const char* what, const SmartPointer<RepObject>& object) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_calls.push_back(std::string(what) + " " + std::to_string(object->GetObjectId()));
  }

  std::mutex m_mutex;
  std::vector<std::string> m_calls;
  std::vector<SentPackage> m_packages;
  RepObject::AttributeMap m_createAttributes;
};

// Names only the kinds that tests tell apart by text. Others, such as a double or an array, all
// become "?", so for them a recorded event shows that a call came, but not its value.
std::string ValueText(const PackValue& value) {
  switch (value.GetType()) {
    case PackValue::TYPE_INT32:
      return std::to_string(value.GetInt32());
    case PackValue::TYPE_STRING:
      return value.GetString();
    case PackValue::TYPE_NULL:
      return "null";
    default:
      return "?";
  }
}

// The owner of objects in these tests: records every callback, the thread
// check result, and frees packages.
class Owner {
 public:
  // The id is part of the event, as in "attr 4=1001", so one Owner can serve several objects.
  void OnAttribute(SmartPointer<RepObject> object, const PackValue& value) {
    Add("attr " + std::to_string(object->GetObjectId()) + "=" + ValueText(value));
  }
  // The callback owns the package and deletes it. The profile data has to be copied here, inside
  // the callback, because the object hands it out only during delivery.
  void OnPackage(SmartPointer<RepObject> object, BlockStream* package) {
    if (takeProfile) taken = object->CopyCurrentMessageProfileData();
    Add("pkg " + StreamBytes(*package));
    delete package;
  }
  void OnDelete(SmartPointer<RepObject> object) { Add("deleted " + std::to_string(object->GetObjectId())); }

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(m_waiter.mutex());
    return m_events;
  }
  // Returns once at least this many events are there, so a test that wants no further ones must
  // still compare the whole list.
  bool WaitForCount(size_t count) {
    return m_waiter.WaitUntil([&] { return m_events.size() >= count; });
  }
  // True while every callback so far ran on runner.
  bool AllOnRunner() {
    std::lock_guard<std::mutex> guard(m_waiter.mutex());
    return m_allOnRunner;
  }

  // Null switches the thread check off. It must be set before the callbacks are registered, since
  // Add reads it on whatever thread the callback runs on.
  ThreadTaskRunner* runner = nullptr;
  bool takeProfile = false;
  // The copy belongs to whoever took it until it is given back through ReturnMessageProfileData.
  RepMessageProfileData* taken = nullptr;

 private:
  // Checks the thread before handing over to the waiter, so it is the callback's own thread that
  // is judged. One wrong thread turns m_allOnRunner false for good.
  void Add(const std::string& event) {
    const bool onRunner = !runner || runner->IsCurrentThread();
    m_waiter.Update([&] {
      m_events.push_back(event);
      m_allOnRunner = m_allOnRunner && onRunner;
    });
  }

  Waiter m_waiter;
  std::vector<std::string> m_events;
  bool m_allOnRunner = true;
};

// Tasks posted to the main thread run only while its loop does, so waiting for them any other way
// would block. Returns false if the predicate is still not met after kTimeoutMs.
bool RunMainUntil(const std::function<bool()>& predicate) {
  return platform::RunLoop::Main().RunUntil(predicate, std::chrono::milliseconds(kTimeoutMs));
}

class RepObjectTest : public ::testing::Test {
 protected:
  ~RepObjectTest() override {
    // Live objects keep themselves alive; the context's going frees them.
    for (auto& object : m_objects) object->ContextDelete(Key());
  }

  // Lists the object as well as returning it, so the destructor can reach it even after the test
  // has dropped its pointer. A test that counts references must allow for this extra one.
  SmartPointer<RepObject> Make(uint32_t id, int priority = 3, bool local = false, bool suspended = false) {
    SmartPointer<RepObject> object(new RepObject(m_context.get(), local, id, priority, suspended));
    m_objects.push_back(object);
    return object;
  }

  // Owners outlive the objects, whose delete callbacks run at the end.
  Owner& NewOwner() { return m_extraOwners.emplace_back(); }

  SmartPointer<FakeContext> m_context = new FakeContext;
  std::vector<SmartPointer<RepObject>> m_objects;
  Owner m_owner;
  // A list, because NewOwner hands out references and objects keep pointers to the owners; adding
  // to a vector could move the earlier ones.
  std::list<Owner> m_extraOwners;
};

TEST(RepObjectAttributeTest, NumbersSortBeforeNamesAndNamesByUnsignedBytes) {
  // Listed in the order they must sort, so positions stand in for the expected result: comparing
  // all 15 with all 15 checks both directions of every pair. The bytes from 0x80 up have to come
  // last; compared as signed characters they would land before "A".
  const std::vector<RepObject::Attribute> ordered = {
      INT32_MIN, -1, 0, 1, INT32_MAX, std::string(""), "A", "B", "a", "ab", "b", "\x7f", "\x80", "\xff", "\xff\x01",
  };
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      EXPECT_EQ(i < j, ordered[i] < ordered[j]) << i << " vs " << j;
      EXPECT_EQ(i == j, ordered[i] == ordered[j]) << i << " vs " << j;
    }
  }
  // The type attribute is simply number key -1. A name made of digits remains a name: "1" and 1
  // are two different attributes.
  EXPECT_TRUE(RepObject::Attribute(-1) == RepObject::Attribute(RepObject::kTypeAttribute));
  EXPECT_FALSE(RepObject::Attribute("1") == RepObject::Attribute(1));
}

TEST_F(RepObjectTest, LocalObjectAnnouncesItselfAtOnceUnlessSuspended) {
  // An object created locally reports itself from its constructor. The second one stands for an
  // object the peer made, which must not be announced back.
  Make(7, 3, /*local=*/true);
  Make(9, 3, /*local=*/false);
  EXPECT_EQ((std::vector<std::string>{"create 7"}), m_context->Calls());

  SmartPointer<RepObject> suspended = Make(8, 3, /*local=*/true, /*suspended=*/true);
  EXPECT_TRUE(suspended->IsSuspended());
  suspended->SetAttribute(RepObject::kTypeAttribute, std::string("view"));
  suspended->SetAttribute("url", std::string("http://x/"));
  suspended->SendPackage(NewPackage("\x01"));
  // Attributes only accumulate while suspended.
  EXPECT_EQ((std::vector<std::string>{"create 7"}), m_context->Calls());

  suspended->Resume();
  EXPECT_FALSE(suspended->IsSuspended());
  EXPECT_EQ((std::vector<std::string>{"create 7", "create 8"}), m_context->Calls());
  // Both attributes set during the suspension travel inside the create, so the context never saw a
  // dirty report for them.
  RepObject::AttributeMap created = m_context->CreateAttributes();
  ASSERT_EQ(2u, created.size());
  EXPECT_EQ("view", created[RepObject::kTypeAttribute].GetString());
  EXPECT_EQ("http://x/", created["url"].GetString());
  // The create has already carried the attributes; anything still pending here would be sent
  // twice.
  EXPECT_TRUE(suspended->TakeChangedAttributes(Key()).empty());

  // Resuming an object that isn't suspended must do nothing, or the peer would see a second create
  // for the same id.
  suspended->Resume();
  EXPECT_EQ(2u, m_context->Calls().size());
}

TEST_F(RepObjectTest, DeletedSuspendedObjectIsNeverAnnounced) {
  SmartPointer<RepObject> object = Make(8, 3, true, true);
  // The deletion is still reported although no create went before it, and the later Resume must
  // not bring the object back.
  object->Delete();
  object->Resume();
  EXPECT_EQ((std::vector<std::string>{"delete 8"}), m_context->Calls());
}

// Five sets lead to three reports: the first 5, the 64-bit 5 and the first "x". Setting an equal
// value of the same type is no change.
TEST_F(RepObjectTest, OnlyActualChangesAreReplicated) {
  SmartPointer<RepObject> object = Make(5);
  object->SetAttribute(1, 5);
  object->SetAttribute(1, 5);
  // A 64-bit 5 is another value than a 32-bit 5.
  object->SetAttribute(1, 5LL);
  object->SetAttribute("name", std::string("x"));
  object->SetAttribute("name", std::string("x"));
  EXPECT_EQ((std::vector<std::string>{"dirty 5", "dirty 5", "dirty 5"}), m_context->Calls());
  EXPECT_EQ(PackValue::TYPE_INT64, object->GetAttribute(1).GetType());
  EXPECT_TRUE(object->HasAttribute("name"));
  EXPECT_FALSE(object->HasAttribute("other"));
  EXPECT_TRUE(object->GetAttribute("other").IsNull());
}

// Keys arrive out of order and outnumber the few kept in place; every value
// stays readable and only real changes count, before and after the move.
TEST_F(RepObjectTest, ManyNumberKeysKeepTheirValuesAndChangeDetection) {
  SmartPointer<RepObject> object = Make(6);
  // Ten keys, both ends of the int32 range among them, in no order. The value stored for a key
  // comes from its position here, so each stored value tells which key and which round wrote it.
  const std::vector<int32_t> keys = {7, -3, INT32_MAX, 0, RepObject::kTypeAttribute, 12, INT32_MIN, 5, 100, 2};
  for (size_t round = 0; round < 2; ++round) {
    for (size_t i = 0; i < keys.size(); ++i) {
      // The number keys come as peer values with replicate false and so never make the object
      // dirty. The names beside them are local changes and do.
      object->RemoteSetAttribute(Key(), keys[i], static_cast<int>(i + 10 * round), false);
      object->SetAttribute("n" + std::to_string(keys[i]), static_cast<int>(i));
      for (size_t j = 0; j < keys.size(); ++j) {
        const bool set = round > 0 || j <= i;
        ASSERT_EQ(set, object->HasAttribute(keys[j])) << round << " " << i << " " << j;
        if (!set) continue;
        // In the second round, keys after position i still hold their first value. With i = 2,
        // position 1 has already become 11 while position 5 still reads 5.
        const int expected = static_cast<int>(j + 10 * (round > 0 && j > i ? round - 1 : round));
        EXPECT_EQ(expected, object->GetAttribute(keys[j]).GetInt32()) << round << " " << i << " " << j;
      }
    }
  }
  EXPECT_FALSE(object->HasAttribute(1));
  EXPECT_FALSE(object->HasAttribute("1"));
  // Names are dirty once each; the second round stored equal names.
  EXPECT_EQ(keys.size(), m_context->Calls().size());
  object->SetAttribute(INT32_MIN, 16);  // equal to the stored value
  object->SetAttribute(INT32_MIN, 17);
  // INT32_MIN stands at position 6 and got 16 in the second round, so setting 16 is no change and
  // 17 is one more dirty report after the ten for the names.
  EXPECT_EQ(keys.size() + 1, m_context->Calls().size());
  EXPECT_EQ(17, object->GetAttribute(INT32_MIN).GetInt32());
  EXPECT_EQ(5, object->GetAttribute("n12").GetInt32());
}

TEST_F(RepObjectTest, OverlongAttributeNameIsRefused) {
  testing_support::LogCapture log;
  SmartPointer<RepObject> object = Make(5);
  // 255 bytes is the longest name whose length fits the one byte it has in a message. The name of
  // 256 must be stopped here, before it is stored or reported: the object then lacks it and the
  // context heard of one change only.
  object->SetAttribute(std::string(255, 'n'), 1);
  object->SetAttribute(std::string(256, 'n'), 1);
  EXPECT_TRUE(object->HasAttribute(std::string(255, 'n')));
  EXPECT_FALSE(object->HasAttribute(std::string(256, 'n')));
  EXPECT_EQ(1u, m_context->Calls().size());
  EXPECT_TRUE(log.Contains("RepObject::SetAttribute() name too long. objectId=5, length=256"));
}

TEST_F(RepObjectTest, AttributeCallbackGetsTheCurrentValueAtOnceThenEachPeerChange) {
  SmartPointer<RepObject> object = Make(4);
  object->RemoteSetAttribute(Key(), RepObject::kTypeAttribute, 1001, false);
  // Without a runner the callback runs inside this very call, because the attribute already has a
  // value. An owner can therefore register late and still not miss the current state.
  object->SetAttributeCallback(RepObject::kTypeAttribute, &m_owner, &Owner::OnAttribute, nullptr);
  EXPECT_EQ((std::vector<std::string>{"attr 4=1001"}), m_owner.Events());

  object->RemoteSetAttribute(Key(), RepObject::kTypeAttribute, 1001, false);  // same value: no call
  object->RemoteSetAttribute(Key(), RepObject::kTypeAttribute, 1002, false);
  object->SetAttribute(RepObject::kTypeAttribute, 1003);  // local changes are not reported
  object->RemoteSetAttribute(Key(), 2, 7, false);                // no functor for key 2
  EXPECT_EQ((std::vector<std::string>{"attr 4=1001", "attr 4=1002"}), m_owner.Events());

  // A callback for an attribute without a value waits for the first one.
  Owner& other = NewOwner();
  // Having no value yet isn't reported as a null: the owner hears nothing until the peer's first
  // value arrives.
  object->SetAttributeCallback("late", &other, &Owner::OnAttribute, nullptr);
  EXPECT_TRUE(other.Events().empty());
  object->RemoteSetAttribute(Key(), "late", std::string("v"), false);
  EXPECT_EQ((std::vector<std::string>{"attr 4=v"}), other.Events());
}

TEST_F(RepObjectTest, PeerValueStandsOverAnUnsentLocalChange) {
  SmartPointer<RepObject> object = Make(4);
  object->SetAttribute("a", 1);
  object->SetAttribute("b", 1);
  // The peer's value replaces the local 1 and also removes "a" from the unsent changes. If it
  // stayed there, the object would send the peer its own value back.
  object->RemoteSetAttribute(Key(), "a", 2, false);
  EXPECT_EQ(2, object->GetAttribute("a").GetInt32());
  RepObject::AttributeMap changes = object->TakeChangedAttributes(Key());
  ASSERT_EQ(1u, changes.size());
  EXPECT_EQ(1u, changes.count("b"));

  // replicate true keeps the change and reports the object dirty.
  object->RemoteSetAttribute(Key(), "c", 3, true);
  // Here the peer's value is itself marked as a change to send on, so it turns up among the
  // changes and the object reports itself dirty.
  EXPECT_EQ(1u, object->TakeChangedAttributes(Key()).count("c"));
  EXPECT_EQ("dirty 4", m_context->Calls().back());
}

// Makes a record under a number key; named stays at its default, which the object reads as "use
// the key".
RepAttributeRecord Record(int32_t key, const PackValue& value) {
  RepAttributeRecord record;
  record.key = key;
  record.value = value;
  return record;
}

// The overload for names must set named, since otherwise the record would be taken as one for its
// number key.
RepAttributeRecord Record(const std::string& name, const PackValue& value) {
  RepAttributeRecord record;
  record.named = true;
  record.name = name;
  record.value = value;
  return record;
}

// A message's records are stored together; the callbacks of those that
// changed follow in record order, each with its record's value, and the
// peer's values stand over unsent local changes as with single records.
TEST_F(RepObjectTest, RecordsOfOneMessageAreStoredTogetherAndReportedInOrder) {
  SmartPointer<RepObject> object = Make(4);
  object->RemoteSetAttribute(Key(), 1, 10, false);
  // Leaves two unsent local changes behind: key 2, which the message below overwrites, and
  // "local", which it doesn't touch.
  object->SetAttribute(2, 20);
  object->SetAttribute("local", 1);
  Owner& second = NewOwner();
  object->SetAttributeCallback(1, &m_owner, &Owner::OnAttribute, nullptr);
  object->SetAttributeCallback("n", &second, &Owner::OnAttribute, nullptr);
  object->SetAttributeCallback(3, &m_owner, &Owner::OnAttribute, nullptr);
  EXPECT_EQ((std::vector<std::string>{"attr 4=10"}), m_owner.Events());
  const RepAttributeRecord records[] = {
      Record(3, PackValue(30)),  Record(1, PackValue(10)),  // unchanged: no call
      Record("n", PackValue("x")), Record(2, PackValue(21)), Record(1, PackValue(11)),
  };
  // Traced through: 3 becomes 30 and is heard, 1 is still 10 and is not, "n" goes to the second
  // owner, 2 replaces the local 20 with no callback to hear it, and the second record for 1 is
  // heard as 11.
  object->RemoteSetAttributes(Key(), records, 5);
  EXPECT_EQ((std::vector<std::string>{"attr 4=10", "attr 4=30", "attr 4=11"}), m_owner.Events());
  EXPECT_EQ((std::vector<std::string>{"attr 4=x"}), second.Events());
  EXPECT_EQ(21, object->GetAttribute(2).GetInt32());
  EXPECT_EQ("x", object->GetAttribute("n").GetString());
  RepObject::AttributeMap changes = object->TakeChangedAttributes(Key());
  // Key 2 is no longer pending, because the peer's 21 stands in place of the local 20; only the
  // untouched "local" is left to send.
  ASSERT_EQ(1u, changes.size());
  EXPECT_EQ(1u, changes.count("local"));

  // A deleted object takes nothing.
  object->Delete();
  const RepAttributeRecord late[] = {Record(3, PackValue(31))};
  object->RemoteSetAttributes(Key(), late, 1);
  // The value from before the deletion stays readable, and neither the store nor the callback
  // takes notice of the late 31.
  EXPECT_EQ(30, object->GetAttribute(3).GetInt32());
  EXPECT_EQ(3u, m_owner.Events().size());
}

// The peer's messages store the same values whatever observes the object:
// an object without extras (stored only), one with extras and no attribute
// callbacks, and one with a callback on every attribute, which hears each
// record that changed a value, in record order. Each case is a list of
// messages over a layout: the create's few keys in place, keys beyond
// those kept in place, names, values of every kind replacing each other,
// equal values and a key given twice in one message.
TEST_F(RepObjectTest, PeerRecordsStoreTheSameValuesWhateverObservesTheObject) {
  using Message = std::vector<RepAttributeRecord>;
  // Kept as shared values so that later messages can repeat them exactly; a repeated text or array
  // must count as equal and not be heard again.
  const PackValue text("text");
  const PackValue array(std::vector<PackValue>{PackValue(1), PackValue("a")});
  struct Case {
    const char* name;
    std::vector<Message> messages;
  };
  // Each inner list is one RemoteSetAttributes call. Its order matters, since values are compared
  // with what the earlier records, also those of the same message, left behind.
  const Case cases[] = {
      {"create's keys, then changes",
       {{Record(RepObject::kTypeAttribute, 1001), Record(3, 7), Record(4, PackValue(3.5))},
        {Record(3, 8)},
        {Record(4, PackValue(3.5))},
        {Record(4, PackValue(4.5)), Record(3, 8)}}},
      {"more keys than kept in place",
       {{Record(9, 1), Record(-2, 2), Record(5, 3), Record(INT32_MAX, 4)},
        {Record(0, 5), Record(INT32_MIN, 6), Record(5, 30)},
        {Record(9, 10), Record(0, 5), Record(7, 8), Record(-2, 20)}}},
      {"names among keys",
       {{Record("b", 1), Record(1, 2), Record("a", text)},
        {Record("a", text), Record("b", 3), Record(std::string(255, 'n'), 4)},
        {Record(1, 2), Record("", 5)}}},
      {"kinds replacing each other",
       {{Record(1, text), Record(2, array), Record(3, PackValue(5LL))},
        {Record(1, 5), Record(2, array), Record(3, PackValue(5))},
        {Record(1, PackValue()), Record(2, PackValue("x")), Record(3, PackValue(0.25))},
        {Record(1, text), Record(2, PackValue()), Record(3, PackValue())}}},
      {"a key twice in one message",
       {{Record(1, 1), Record(1, 2), Record("n", 1), Record("n", 1)}, {Record(1, 2), Record(1, 3), Record(1, 2)}}},
  };
  uint32_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmartPointer<RepObject> bare = Make(++id);
    SmartPointer<RepObject> withExtras = Make(++id);
    // The delete callback is only there to give this object something to hold besides its values;
    // it isn't called while the case runs.
    withExtras->SetDeleteCallback(&m_owner, &Owner::OnDelete, nullptr);
    SmartPointer<RepObject> observed = Make(++id);
    Owner& owner = NewOwner();
    std::vector<RepObject::Attribute> attributes;
    for (const Message& message : c.messages) {
      for (const RepAttributeRecord& record : message) {
        const RepObject::Attribute attribute =
            record.named ? RepObject::Attribute(record.name) : RepObject::Attribute(record.key);
        // A key given several times gets its callback once. All callbacks are set before the first
        // message, when no attribute has a value, so registering itself produces no event.
        if (std::find(attributes.begin(), attributes.end(), attribute) != attributes.end()) continue;
        attributes.push_back(attribute);
        observed->SetAttributeCallback(attribute, &owner, &Owner::OnAttribute, nullptr);
      }
    }
    // The model: each record's value stands; a changed value is heard.
    std::map<RepObject::Attribute, PackValue> model;
    std::vector<std::string> heard;
    for (const Message& message : c.messages) {
      for (const RepAttributeRecord& record : message) {
        const RepObject::Attribute attribute =
            record.named ? RepObject::Attribute(record.name) : RepObject::Attribute(record.key);
        auto it = model.find(attribute);
        // The first record for an attribute is heard whatever its value; later ones only if the
        // value differs. In the last case key 1 goes 1, 2, then 2, 3, 2, which makes four events
        // and not five.
        if (it != model.end() && it->second == record.value) continue;
        model[attribute] = record.value;
        heard.push_back("attr " + std::to_string(observed->GetObjectId()) + "=" + ValueText(record.value));
      }
      // All three objects get the same message before the next one, so whichever way an object
      // stores its records, it works from the same earlier state.
      for (RepObject* object : {bare.get(), withExtras.get(), observed.get()}) {
        object->RemoteSetAttributes(Key(), message.data(), message.size());
      }
    }
    EXPECT_EQ(heard, owner.Events());
    for (RepObject* object : {bare.get(), withExtras.get(), observed.get()}) {
      for (const RepObject::Attribute& attribute : attributes) {
        const PackValue value = object->GetAttribute(attribute);
        EXPECT_EQ(model[attribute].GetType(), value.GetType()) << object->GetObjectId();
        // The types are compared on the line before, which is all there is to say about a null;
        // the values themselves are compared only for the other kinds.
        EXPECT_TRUE(model[attribute].IsNull() || model[attribute] == value) << object->GetObjectId();
      }
      EXPECT_FALSE(object->HasAttribute(12345));
      EXPECT_FALSE(object->HasAttribute("absent"));
      // The peer's records must leave no unsent change in any of the three objects.
      EXPECT_TRUE(object->TakeChangedAttributes(Key()).empty());
    }
  }
  // Nothing was reported to the context: the peer's values are not sent back.
  EXPECT_TRUE(m_context->Calls().empty());
}

// Three packages arrive before the package callback is set and one after; the
// posted delivery of the queued ones may run before or after the fourth.
TEST_F(RepObjectTest, QueuedPackagesReachTheCallbackFirstAndInArrivalOrder) {
  // Both orders have to be covered, as the posted task and the next arrival may come either way
  // round. In both the fourth package must not overtake the three that came earlier.
  for (bool queuedTaskRunsFirst : {false, true}) {
    SCOPED_TRACE(queuedTaskRunsFirst);
    Owner& owner = NewOwner();
    SmartPointer<RepObject> object = Make(queuedTaskRunsFirst ? 11 : 10);
    for (const char* bytes : {"p1", "p2", "p3"}) {
      BlockStream received;
      received.PushBack(bytes, 2);
      // With no package callback set, the object takes over the blocks and queues the package
      // instead of dropping it.
      object->RemoteSendPackage(Key(), received, nullptr);
      EXPECT_TRUE(received.IsEmpty());  // the blocks were taken
    }
    EXPECT_EQ(3u, object->GetQueuedPackageCountForTesting());
    object->SetPackageCallback(&owner, &Owner::OnPackage, nullptr);
    // No stream is attached: the delivery task waits on the main thread.
    EXPECT_TRUE(owner.Events().empty());
    if (queuedTaskRunsFirst) {
      // Runs the posted task now, so the fourth package arrives at an empty queue. In the other
      // round it arrives while all three are still waiting.
      ASSERT_TRUE(RunMainUntil([&] { return owner.Events().size() == 3; }));
    }
    BlockStream fourth;
    fourth.PushBack("p4", 2);
    object->RemoteSendPackage(Key(), fourth, nullptr);
    // Lets the posted task run in both rounds. If it delivered again what was already handed over,
    // the list below would be too long.
    platform::RunLoop::Main().RunUntilIdle();
    EXPECT_EQ((std::vector<std::string>{"pkg p1", "pkg p2", "pkg p3", "pkg p4"}), owner.Events());
    EXPECT_EQ(0u, object->GetQueuedPackageCountForTesting());
  }
}

TEST_F(RepObjectTest, DeleteIsSentOnceAndLeavesAttributesReadable) {
  SmartPointer<RepObject> object = Make(6, 3, true);
  object->SetAttribute("a", 1);
  object->SetDeleteCallback(&m_owner, &Owner::OnDelete, nullptr);
  object->Delete();
  object->Delete();
  EXPECT_TRUE(object->IsDeleted());
  // The second Delete adds nothing. The deletion also doesn't wipe the values, so code that still
  // holds the object can read "a".
  EXPECT_EQ((std::vector<std::string>{"create 6", "dirty 6", "delete 6"}), m_context->Calls());
  EXPECT_TRUE(m_owner.Events().empty());  // Delete does not call the delete callback
  EXPECT_EQ(1, object->GetAttribute("a").GetInt32());
  EXPECT_EQ(nullptr, object->GetContext());

  // A deleted object ignores changes and packages both ways.
  object->SetAttribute("a", 2);
  // SendPackage owns the stream from the call on, so the object must free it even though it has no
  // context left to hand it to.
  object->SendPackage(NewPackage("gone"));  // freed, not sent
  object->RemoteSetAttribute(Key(), "a", 3, false);
  BlockStream received;
  received.PushBack("kept", 4);
  object->RemoteSendPackage(Key(), received, nullptr);
  EXPECT_EQ("kept", StreamBytes(received));  // left to the caller
  EXPECT_EQ(1, object->GetAttribute("a").GetInt32());
  EXPECT_EQ(3u, m_context->Calls().size());
  EXPECT_TRUE(m_context->Packages().empty());
}

TEST_F(RepObjectTest, DeleteCallbackSetAfterDeletionRunsOnceThroughAPostedTask) {
  SmartPointer<RepObject> object = Make(12);
  // The object is gone for the peer before anybody listens. Setting the callback later must still
  // report it, but from a task, so the owner isn't called back from inside its own
  // SetDeleteCallback.
  object->RemoteDelete(Key());
  object->SetDeleteCallback(&m_owner, &Owner::OnDelete, nullptr);
  EXPECT_TRUE(m_owner.Events().empty());
  ASSERT_TRUE(RunMainUntil([&] { return !m_owner.Events().empty(); }));
  // Replacing a callback on a deleted object posts nothing further.
  object->SetDeleteCallback(&m_owner, &Owner::OnDelete, nullptr);
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_EQ((std::vector<std::string>{"deleted 12"}), m_owner.Events());
}

TEST_F(RepObjectTest, RemoteReferenceCount) {
  struct Case {
    const char* name;
    std::vector<bool> addRefs;  // true addref, false release, in order
    bool deleted;
    int count;
  };
  // Only a release that brings the count down to 0 deletes the object. In the fourth row the count
  // goes -1, 0, -1: the addref passes 0 on the way up and deletes nothing.
  const Case cases[] = {
      {"addref addref release release", {true, true, false, false}, true, 0},
      {"addref release", {true, false}, true, 0},
      {"release", {false}, false, -1},
      {"release addref release", {false, true, false}, false, -1},
      {"addref release addref", {true, false, true}, true, 0},  // nothing counts after deletion
  };
  uint32_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Owner& owner = NewOwner();
    SmartPointer<RepObject> object = Make(++id);
    object->SetDeleteCallback(&owner, &Owner::OnDelete, nullptr);
    for (bool addRef : c.addRefs) {
      if (addRef) {
        object->RemoteObjectAddRef(Key());
      } else {
        object->RemoteObjectRelease(Key());
      }
    }
    EXPECT_EQ(c.deleted, object->IsDeleted());
    EXPECT_EQ(c.count, object->GetRemoteRefCountForTesting());
    // The ids differ from case to case, so this string can only stem from the object at hand,
    // although the context keeps the calls of all cases in one list.
    const std::string dropped = "internal-delete " + std::to_string(id);
    std::vector<std::string> calls = m_context->Calls();
    EXPECT_EQ(c.deleted ? 1 : 0, std::count(calls.begin(), calls.end(), dropped));
    // A deletion through the count is the peer's doing, so the owner hears of it, exactly once,
    // unlike after a local Delete.
    EXPECT_EQ(c.deleted ? std::vector<std::string>{"deleted " + std::to_string(id)} : std::vector<std::string>{},
              owner.Events());
  }
}

TEST_F(RepObjectTest, ContextDeleteForgetsTheContextAndCallsTheDeleteCallback) {
  SmartPointer<RepObject> object = Make(13);
  object->SetDeleteCallback(&m_owner, &Owner::OnDelete, nullptr);
  EXPECT_EQ(m_context.get(), object->GetContext());
  // With no runner the delete callback runs inside this call, so the event can be checked without
  // running a loop. The two later calls find the object already deleted and must not repeat it.
  object->ContextDelete(Key());
  EXPECT_TRUE(object->IsDeleted());
  EXPECT_EQ(nullptr, object->GetContext());
  EXPECT_EQ((std::vector<std::string>{"deleted 13"}), m_owner.Events());
  object->RemoteDelete(Key());
  object->ContextDelete(Key());
  EXPECT_EQ(1u, m_owner.Events().size());
}

TEST_F(RepObjectTest, SelfReferenceIsGivenUpExactlyOnceOnDeletion) {
  RepObject* raw = nullptr;
  {
    SmartPointer<RepObject> object = Make(14);
    raw = object.get();
    // Drops the fixture's reference, leaving two: the local pointer and the object's reference to
    // itself. The fixture's destructor then has nothing to call for this object.
    m_objects.clear();
    EXPECT_EQ(2, raw->GetRefCountForTesting());
    object->RemoteDelete(Key());
    // The deletion gave up the self reference. Each of the three calls that follow would, if it
    // gave it up again, free the object under the local pointer.
    EXPECT_EQ(1, raw->GetRefCountForTesting());
    object->Delete();
    object->RemoteObjectRelease(Key());
    object->ContextDelete(Key());
    EXPECT_EQ(1, raw->GetRefCountForTesting());
  }
}

TEST_F(RepObjectTest, CallbacksBoundToARunnerRunThereInEventOrder) {
  SmartPointer<ThreadTaskRunner> runner = ThreadTaskRunner::Create("RxContext");
  m_owner.runner = runner.get();
  SmartPointer<RepObject> object = Make(20);
  // The attribute has no value yet, so registering posts nothing and the first event on the runner
  // comes from the peer's 1005.
  object->SetAttributeCallback(RepObject::kTypeAttribute, &m_owner, &Owner::OnAttribute, runner.get());
  object->SetPackageCallback(&m_owner, &Owner::OnPackage, runner.get());
  object->SetDeleteCallback(&m_owner, &Owner::OnDelete, runner.get());

  object->RemoteSetAttribute(Key(), RepObject::kTypeAttribute, 1005, false);
  for (const char* bytes : {"k1", "k2"}) {
    BlockStream received;
    received.PushBack(bytes, 2);
    object->RemoteSendPackage(Key(), received, nullptr);
  }
  object->RemoteDelete(Key());
  // One attribute, two packages and one deletion. They come from three separately registered
  // callbacks, yet must run in the order in which the peer's calls were made.
  ASSERT_TRUE(m_owner.WaitForCount(4));
  EXPECT_EQ((std::vector<std::string>{"attr 20=1005", "pkg k1", "pkg k2", "deleted 20"}), m_owner.Events());
  EXPECT_TRUE(m_owner.AllOnRunner());
  // The owner goes only after the runner has finished with it.
  WaitableEvent idle(true);
  // Posted behind the object's tasks, so when it runs they have finished. The wait after it also
  // keeps the captured event alive until it has been set.
  runner->PostClosure(FROM_HERE, [&] { idle.Set(); });
  EXPECT_TRUE(idle.WaitForTimeout(kTimeoutMs));
  platform::RunLoop::Main().RunUntilIdle();
}

TEST_F(RepObjectTest, SendPackageKeepsTheLargestPriorityAndRefusesInvalidOnes) {
  testing_support::LogCapture log;
  SmartPointer<RepObject> object = Make(7, 3);
  // Without a priority argument the object's own applies, here 3. A priority passed along counts
  // for that package alone: "c" goes out with 5 although 9 was used before.
  object->SendPackage(NewPackage("a"));
  object->SendPackage(NewPackage("b"), 9);
  object->SendPackage(NewPackage("c"), 5, nullptr);
  // 32 is refused with a log line, and the null package after it is ignored, so of five calls
  // three packages reach the context.
  object->SendPackage(NewPackage("d"), 32);
  object->SendPackage(nullptr, 4);
  EXPECT_EQ(9, object->GetMaxPriority());
  std::vector<FakeContext::SentPackage> sent = m_context->Packages();
  ASSERT_EQ(3u, sent.size());
  EXPECT_EQ(3u, sent[0].priority);
  EXPECT_EQ("a", sent[0].bytes);
  EXPECT_EQ(9u, sent[1].priority);
  EXPECT_EQ(5u, sent[2].priority);
  EXPECT_TRUE(log.Contains("RepObject::SendPackage() invalid priority. objectId=7, priority=32"));

  // A priority given by the peer's create message raises the maximum too.
  object->SetPriority(Key(), 12);
  EXPECT_EQ(12, object->GetPriority());
  EXPECT_EQ(12, object->GetMaxPriority());
  object->SetPriority(Key(), 2);
  EXPECT_EQ(12, object->GetMaxPriority());
}

TEST_F(RepObjectTest, RectanglesAndSizesTravelAsBlobs) {
  SmartPointer<RepObject> object = Make(30);
  object->SetAttribute("frame", RxIntRect(1, -2, 300, 0x01020304));
  object->SetAttribute("size", RxIntSize(640, 480));
  PackValue frame = object->GetAttribute("frame");
  ASSERT_TRUE(frame.IsBlob());
  // Four little-endian int32 in a row: 1, then -2 as fe ff ff ff, 300 or 0x12C as 2c 01 00 00, and
  // 0x01020304 with its bytes reversed.
  EXPECT_EQ("01 00 00 00 fe ff ff ff 2c 01 00 00 04 03 02 01", Hex(frame.GetBlobData(), frame.GetBlobSize()));
  EXPECT_EQ(RxIntRect(1, -2, 300, 0x01020304), frame.As<RxIntRect>());
  PackValue size = object->GetAttribute("size");
  ASSERT_TRUE(size.IsBlob());
  EXPECT_EQ("80 02 00 00 e0 01 00 00", Hex(size.GetBlobData(), size.GetBlobSize()));
  EXPECT_EQ(RxIntSize(640, 480), size.As<RxIntSize>());
  // A blob of another size is refused.
  EXPECT_EQ(RxIntRect(), size.As<RxIntRect>());

  // An equal rectangle is no change.
  object->SetAttribute("frame", RxIntRect(1, -2, 300, 0x01020304));
  EXPECT_EQ(2u, m_context->Calls().size());
}

TEST_F(RepObjectTest, SendPackageIfChangeSendsKindAndRectangleOnlyOnChange) {
  SmartPointer<RepObject> object = Make(31, 6);
  // The caller keeps the last value sent and passes it in by reference; the call compares with it
  // and updates it when it sends. Starting from the default, the default rectangle counts as
  // already known.
  RxIntRect last;
  object->SendPackageIfChange(7, last, RxIntRect());  // equal to the default: nothing
  object->SendPackageIfChange(7, last, RxIntRect(0, 0, 2, 1));
  object->SendPackageIfChange(7, last, RxIntRect(0, 0, 2, 1));
  object->SendPackageIfChange(7, last, RxIntRect(0, 0, 2, 3));
  EXPECT_EQ(RxIntRect(0, 0, 2, 3), last);
  std::vector<FakeContext::SentPackage> sent = m_context->Packages();
  // Of the four calls the second and the fourth send: the first equals the default and the third
  // repeats the second.
  ASSERT_EQ(2u, sent.size());
  // Kind, then the rectangle as one tagged value: short blob (0e), 16 bytes.
  EXPECT_EQ("07 0e 10 00 00 00 00 00 00 00 00 02 00 00 00 01 00 00 00", Hex(sent[0].bytes));
  EXPECT_EQ("07 0e 10 00 00 00 00 00 00 00 00 02 00 00 00 03 00 00 00", Hex(sent[1].bytes));
  // The call takes no priority, so the object's own 6 is used.
  EXPECT_EQ(6u, sent[0].priority);

  BlockStream stream;
  stream.PushBack(sent[1].bytes.data(), static_cast<uint32_t>(sent[1].bytes.size()));
  BlockStream::Iterator it = stream.GetIterator();
  uint8_t kind = 0;
  RxIntRect read;
  // Reads back what was sent: one raw byte for the kind, then the tagged value. All 19 bytes are
  // used up by this, which is why the next read has to fail.
  it >> kind >> read;
  EXPECT_FALSE(it.HasParseError());
  EXPECT_EQ(7, kind);
  EXPECT_EQ(RxIntRect(0, 0, 2, 3), read);
  RxIntSize wrong;
  it >> wrong;  // nothing left
  EXPECT_TRUE(it.HasParseError());
}

// Counts the reported lines under a lock, so a report may come from whichever thread held the
// profile data last.
class LineCollector : public RepProfileCollector {
 public:
  void OnProfileLine(const std::string& line) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_lines.push_back(line);
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_lines.size();
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

TEST_F(RepObjectTest, PackageProfileRecordIsReportedOnceByWhoeverHoldsItLast) {
  LineCollector collector;
  // The collector lives on this function's stack while RepDebug outlasts the test, so it has to be
  // taken out again at the end.
  RepDebug::Instance()->SetCollectorForTesting(&collector);
  SmartPointer<RepObject> object = Make(40);
  object->SetPackageCallback(&m_owner, &Owner::OnPackage, nullptr);
  // Runs off whatever setting the callback may have posted; the checks below expect the delivery
  // to happen inside RemoteSendPackage.
  platform::RunLoop::Main().RunUntilIdle();

  RepMessageProfileData record;
  record.SetTimestamp(RepMessage::PROFILE_EVENT_FIRST_PACKET, TickTimestamp(5));
  BlockStream first;
  first.PushBack("abc", 3);
  object->RemoteSendPackage(Key(), first, &record);
  // Not taken by the receiver: reported when the callback returns.
  EXPECT_EQ(1u, collector.Count());
  // The object stamps the caller's record itself: to the one event set here it adds the start of
  // the callback and its return.
  EXPECT_EQ(3u, record.GetSize());
  EXPECT_FALSE(record.GetTimestamp(RepMessage::PROFILE_EVENT_PACKAGE_CALLBACK).IsNull());
  EXPECT_FALSE(record.GetTimestamp(RepMessage::PROFILE_EVENT_PACKAGE_HANDLED).IsNull());

  m_owner.takeProfile = true;
  BlockStream second;
  second.PushBack("de", 2);
  object->RemoteSendPackage(Key(), second, &record);
  ASSERT_NE(nullptr, m_owner.taken);
  // The copy is made during the callback, before its return can be stamped, and so has one event
  // fewer than the record had after the first package.
  EXPECT_EQ(2u, m_owner.taken->GetSize());
  EXPECT_EQ(1u, collector.Count());
  // Outside a delivery there is no current message, so the call yields null and not the data of
  // the last package.
  EXPECT_EQ(nullptr, object->CopyCurrentMessageProfileData());  // only during delivery
  // Gives the copy back, and with it the duty to report. The line is written from a posted task,
  // so the main loop must run before the count reaches 2.
  object->ReturnMessageProfileData(m_owner.taken);
  ASSERT_TRUE(RunMainUntil([&] { return collector.Count() == 2; }));

  // A package without a record carries none.
  m_owner.taken = nullptr;
  BlockStream third;
  third.PushBack("f", 1);
  object->RemoteSendPackage(Key(), third, nullptr);
  // takeProfile is still on, so the callback did ask during the delivery and received null.
  EXPECT_EQ(nullptr, m_owner.taken);
  RepDebug::Instance()->SetCollectorForTesting(nullptr);
}

TEST(RepContextTest, ObjectIdsByContextType) {
  SmartPointer<FakeContext> client = new FakeContext;
  EXPECT_EQ(1u, client->GenerateObjectId());
  EXPECT_EQ(2u, client->GenerateObjectId());
  EXPECT_EQ(3u, client->GenerateObjectId());
  // After 2^31 - 1 the client's ids start again at 1, never 0, never bit 31.
  client->SetNextObjectIdForTesting(0x7FFFFFFFu);
  EXPECT_EQ(0x7FFFFFFFu, client->GenerateObjectId());
  EXPECT_EQ(1u, client->GenerateObjectId());
  client->SetNextObjectIdForTesting(0xFFFFFFFFu);
  EXPECT_EQ(0x7FFFFFFFu, client->GenerateObjectId());
  EXPECT_EQ(1u, client->GenerateObjectId());

  SmartPointer<FakeContext> type2 = new FakeContext(static_cast<RepContext::ContextType>(2));
  // For type 2 the ids are bit 31 plus 8, 14 and 20: the first is 6 plus the type and the step is
  // 6. With bit 31 set they can't collide with a client's ids.
  EXPECT_EQ(0x80000008u, type2->GenerateObjectId());
  EXPECT_EQ(0x8000000Eu, type2->GenerateObjectId());
  EXPECT_EQ(0x80000014u, type2->GenerateObjectId());

  SmartPointer<FakeContext> type0 = new FakeContext(static_cast<RepContext::ContextType>(0));
  // The first id follows the same sum for the types on either side: 6 + 0 is 6 and 6 + 5 is 11, or
  // 0x0B.
  EXPECT_EQ(0x80000006u, type0->GenerateObjectId());
  SmartPointer<FakeContext> type5 = new FakeContext(static_cast<RepContext::ContextType>(5));
  EXPECT_EQ(0x8000000Bu, type5->GenerateObjectId());
  SmartPointer<FakeContext> other = new FakeContext(static_cast<RepContext::ContextType>(9));
  // A type outside this scheme gets no sequence at all: the same id comes back on every call.
  EXPECT_EQ(0x80000000u, other->GenerateObjectId());
  EXPECT_EQ(0x80000000u, other->GenerateObjectId());
}

// An owner that is a WeakReceiver is bound weakly: the calls posted for it
// before it went are dropped (a package freed unread), while an owner that
// is still there hears the same events.
TEST_F(RepObjectTest, CallsPostedForAnOwnerThatWentAreDropped) {
  // The counter is a reference to an atomic outside the owner, so it can still be read after the
  // owner has been destroyed.
  struct WeakOwner : WeakReceiver {
    explicit WeakOwner(std::atomic<int>& calls) : calls(calls) {}
    void OnAttribute(SmartPointer<RepObject>, const PackValue&) { calls.fetch_add(1); }
    void OnPackage(SmartPointer<RepObject>, BlockStream* package) {
      delete package;
      calls.fetch_add(1);
    }
    void OnDelete(SmartPointer<RepObject>) { calls.fetch_add(1); }
    std::atomic<int>& calls;
  };
  std::atomic<int> goneCalls{0};
  std::atomic<int> keptCalls{0};
  SmartPointer<ThreadTaskRunner> runner = ThreadTaskRunner::Create("RxContext");
  // Nothing runs on the runner until the hold is released.
  ASSERT_TRUE(runner->TryHoldIdle());
  // Held by a unique_ptr so that it can be destroyed in the middle of the test, while the calls
  // posted for it are still waiting.
  auto gone = std::make_unique<WeakOwner>(goneCalls);
  WeakOwner kept(keptCalls);
  // Both owners get the same three events, on objects 22 and 23, so the owner's destruction is the
  // only difference between them. Six calls then wait on the held runner.
  for (auto [owner, id] : {std::pair<WeakOwner*, uint32_t>{gone.get(), 22}, {&kept, 23}}) {
    SmartPointer<RepObject> object = Make(id);
    object->SetAttributeCallback(RepObject::kTypeAttribute, owner, &WeakOwner::OnAttribute, runner.get());
    object->SetPackageCallback(owner, &WeakOwner::OnPackage, runner.get());
    object->SetDeleteCallback(owner, &WeakOwner::OnDelete, runner.get());
    object->RemoteSetAttribute(Key(), RepObject::kTypeAttribute, 7, false);
    BlockStream received;
    received.PushBack("pk", 2);
    object->RemoteSendPackage(Key(), received, nullptr);
    object->RemoteDelete(Key());
  }
  // Must come before the hold is released; otherwise the runner could reach the owner's calls
  // while it still exists and the test would show nothing.
  gone.reset();
  runner->ReleaseHold();
  WaitableEvent idle(true);
  // Queued behind the six calls, so once the event is set each has either run or been dropped and
  // the counters are final.
  runner->PostClosure(FROM_HERE, [&] { idle.Set(); });
  ASSERT_TRUE(idle.WaitForTimeout(kTimeoutMs));
  EXPECT_EQ(0, goneCalls.load());
  // The attribute, the package and the deletion each arrive once. Both objects are deleted by now,
  // so the fixture's ContextDelete calls nobody after these owners have gone.
  EXPECT_EQ(3, keptCalls.load());
}

}  // namespace
}  // namespace quorvex
