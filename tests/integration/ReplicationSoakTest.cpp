// Two replication contexts talk to each other over a socket pair, each on its
// own socket thread: thousands of objects with random attributes and packages
// at random priorities, then deletes of both kinds, in both directions at
// once. Both sides must end with the same objects and values.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "protocol/RepSocketContext.h"
#include "remote/context/RxValueTypes.h"
#include "tests/protocol/ProtocolTestSupport.h"
#include "tests/protocol/ReplicationTestSupport.h"

namespace quorvex {
namespace {

using protocol_test::Drain;
using protocol_test::PairStream;
using replication_test::Eventually;

constexpr int kObjectsPerSide = 1500;
// Bounds the waits for the sides to agree: only a stall reaches it, since a
// busy machine can take minutes to move this much.
constexpr int kConvergeTimeoutMs = 120000;

// Package body: uint32 sequence within (object, priority), uint32 priority,
// then filler bytes derived from the sequence, so corruption shows.
BlockStream* MakePackage(uint32_t sequence, uint32_t priority, uint32_t filler) {
  std::string bytes(8 + filler, '\0');
  std::memcpy(&bytes[0], &sequence, 4);
  std::memcpy(&bytes[4], &priority, 4);
  for (uint32_t i = 0; i < filler; ++i) bytes[8 + i] = static_cast<char>((sequence * 7 + i) & 0xFF);
  return replication_test::NewPackage(bytes);
}

// What one side receives from the other, written on its socket thread.
class Receiver {
 public:
  struct Object {
    std::map<uint32_t, std::vector<uint32_t>> packages;  // priority -> sequences
    bool deleted = false;
  };

  void OnPackage(SmartPointer<RepObject> object, BlockStream* package) {
    std::string bytes = replication_test::StreamText(*package);
    delete package;
    std::lock_guard<std::mutex> guard(m_mutex);
    uint32_t sequence = 0;
    uint32_t priority = 0;
    if (bytes.size() < 8) {
      ++m_faults;
      return;
    }
    std::memcpy(&sequence, bytes.data(), 4);
    std::memcpy(&priority, bytes.data() + 4, 4);
    for (size_t i = 8; i < bytes.size(); ++i) {
      if (bytes[i] != static_cast<char>((sequence * 7 + (i - 8)) & 0xFF)) {
        ++m_faults;
        break;
      }
    }
    Object& record = m_objects[object->GetObjectId()];
    if (record.deleted) ++m_faults;
    record.packages[priority].push_back(sequence);
    ++m_packageCount;
  }
  void OnDelete(SmartPointer<RepObject> object) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_objects[object->GetObjectId()].deleted = true;
  }
  void OnAttribute(SmartPointer<RepObject>, const PackValue&) {
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_attributeCalls;
  }

  Object Get(uint32_t id) {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_objects.find(id);
    return it == m_objects.end() ? Object() : it->second;
  }
  size_t PackageCount() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_packageCount;
  }
  int Faults() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_faults;
  }
  size_t AttributeCalls() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_attributeCalls;
  }

 private:
  std::mutex m_mutex;
  std::map<uint32_t, Object> m_objects;
  size_t m_packageCount = 0;
  size_t m_attributeCalls = 0;
  int m_faults = 0;
};

const std::vector<RepObject::Attribute>& AttributeKeys() {
  static const std::vector<RepObject::Attribute> keys = {0, 1, 2, 3, 4, 5, "n0", "n1", "n2", "frame"};
  return keys;
}

// One engine: its context, thread and stream, what it made and what it got.
class Side : public RepContextCallback {
 public:
  struct Made {
    SmartPointer<RepObject> object;
    std::map<RepObject::Attribute, PackValue> attributes;
    std::map<uint32_t, std::vector<uint32_t>> packages;
    uint32_t nextSequence[32] = {};
    bool deleted = false;
  };

  Side(const char* name, RepContext::ContextType type, uint32_t seed) : m_random(seed) {
    thread = SocketThread::Create(name);
    thread->Start();
    context = new RepSocketContext(type, 10, false);
    context->RegisterCallback(this);
  }

  void Attach(int fd) {
    stream = PairStream::Make(fd, thread.get());
    ASSERT_TRUE(context->Attach(stream.get(), true));
  }

  void StopListening() { context->UnregisterCallback(this); }

  void Close() {
    context->Detach();
    context = nullptr;
    Drain(thread.get());
    // A detached context is freed on the protocol thread.
    Drain(RepSession::GetDefaultThread());
    thread->Stop(false);
  }

  void OnObjectCreated(RepContext*, SmartPointer<RepObject> object) override {
    object->SetPackageCallback(&receiver, &Receiver::OnPackage, nullptr);
    object->SetDeleteCallback(&receiver, &Receiver::OnDelete, nullptr);
    for (const auto& key : AttributeKeys()) object->SetAttributeCallback(key, &receiver, &Receiver::OnAttribute, nullptr);
  }
  void OnContextDisconnected(RepContext*, int error) override { ADD_FAILURE() << "disconnected " << error; }
  void OnContextSuspended(RepContext*, bool) override {}
  void OnContextUpdateRoundTripDelay(RepContext*, int) override {}

  void CreateObjects(int count) {
    for (int i = 0; i < count; ++i) {
      Made made;
      made.object = context->NewObject(Uniform(0, 31));
      made.object->SetAttribute(RepObject::kTypeAttribute, std::string("soak"));
      made.attributes[RepObject::kTypeAttribute] = std::string("soak");
      m_made.push_back(std::move(made));
    }
  }

  // One random step on a random live object: an attribute change (often
  // several in a row, which the batch coalesces) or a package.
  void Step() {
    Made& made = m_made[Uniform(0, static_cast<int>(m_made.size()) - 1)];
    if (made.deleted) return;
    if (Uniform(0, 2) == 0) {
      const unsigned priority = static_cast<unsigned>(Uniform(0, 31));
      SendPackage(made, priority, Uniform(0, 20) == 0 ? Uniform(10000, 60000) : Uniform(0, 1500));
      return;
    }
    const auto& keys = AttributeKeys();
    const RepObject::Attribute& key = keys[Uniform(0, static_cast<int>(keys.size()) - 1)];
    const int repeats = Uniform(1, 5);
    for (int r = 0; r < repeats; ++r) {
      PackValue value = RandomValue(key);
      made.object->SetAttribute(key, value);
      made.attributes[key] = value;
      ++attributeSets;
    }
  }

  void SendPackage(Made& made, unsigned priority, int filler) {
    const uint32_t sequence = made.nextSequence[priority]++;
    made.object->SendPackage(MakePackage(sequence, priority, static_cast<uint32_t>(filler)), priority);
    made.packages[priority].push_back(sequence);
    ++packagesSent;
  }

  // Deletes about a quarter of the objects; some first queue a large package
  // above their own priority, which the delete cancels or the peer drops.
  void DeleteSome() {
    for (Made& made : m_made) {
      if (Uniform(0, 3) != 0) continue;
      const int priority = made.object->GetPriority();
      if (priority < 31 && Uniform(0, 1) == 0) {
        SendPackage(made, 31, 50000);
        if (Uniform(0, 1) == 0) context->Flush();
      }
      made.object->Delete();
      made.deleted = true;
      if (made.object->GetMaxPriority() != priority) ++twoStepDeletes;
    }
  }

  // The other side's view of everything this side made equals this side's.
  bool MatchesPeer(Side& peer, std::string* why) {
    for (const Made& made : m_made) {
      const uint32_t id = made.object->GetObjectId();
      SmartPointer<RepObject> copy = peer.context->GetObject(id);
      Receiver::Object received = peer.receiver.Get(id);
      if (made.deleted) {
        if (copy || !received.deleted) return Explain(why, "object " + std::to_string(id) + " not deleted");
        continue;
      }
      if (!copy) return Explain(why, "object " + std::to_string(id) + " missing");
      for (const auto& [key, value] : made.attributes) {
        if (!(copy->GetAttribute(key) == value)) return Explain(why, "attribute of " + std::to_string(id));
      }
      if (received.packages != made.packages) return Explain(why, "packages of " + std::to_string(id));
    }
    return true;
  }

  // None of this side's ids lingers on the other side in a placeholder or
  // as dying.
  bool NothingLeftOn(Side& peer) {
    for (const Made& made : m_made) {
      const uint32_t id = made.object->GetObjectId();
      if (peer.context->HasPlaceholderForTesting(id) || peer.context->IsDyingForTesting(id)) return false;
    }
    return true;
  }

  size_t LiveCount() const {
    size_t count = 0;
    for (const Made& made : m_made) count += !made.deleted;
    return count;
  }

  SmartPointer<SocketThread> thread;
  SmartPointer<RepSocketContext> context;
  SmartPointer<SocketStream> stream;
  Receiver receiver;
  size_t attributeSets = 0;
  size_t packagesSent = 0;
  int twoStepDeletes = 0;

 private:
  static bool Explain(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
  }

  int Uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_random); }

  PackValue RandomValue(const RepObject::Attribute& key) {
    if (key.IsNamed() && key.GetName() == "frame") {
      return PackValue(RxIntRect(Uniform(-100, 100), Uniform(-100, 100), Uniform(0, 2000), Uniform(0, 2000)));
    }
    switch (Uniform(0, 4)) {
      case 0:
        return PackValue(Uniform(INT32_MIN, INT32_MAX));
      case 1:
        return PackValue(static_cast<long long>(Uniform(INT32_MIN, INT32_MAX)) << 16);
      case 2:
        return PackValue(Uniform(-1000000, 1000000) / 64.0);
      case 3:
        return PackValue(std::string(static_cast<size_t>(Uniform(0, 300)), static_cast<char>('a' + Uniform(0, 25))));
      default:
        return PackValue(std::vector<PackValue>{PackValue(Uniform(0, 9)), PackValue(std::string("x"))});
    }
  }

  std::mt19937 m_random;
  std::vector<Made> m_made;
};

TEST(ReplicationSoakTest, ThousandsOfObjectsEndIdenticalOnBothSides) {
  // A fixed seed keeps failures reproducible; TALVO_SOAK_SEED replays another.
  const char* chosen = getenv("TALVO_SOAK_SEED");
  const uint32_t seed = chosen ? static_cast<uint32_t>(strtoul(chosen, nullptr, 0)) : 0x50A4u;
  SCOPED_TRACE("seed " + std::to_string(seed));
  Side client("ClientThread", RepContext::CONTEXT_TYPE_CLIENT, seed);
  Side server("ServerThread", static_cast<RepContext::ContextType>(2), seed + 1);
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  client.Attach(fds[0]);
  server.Attach(fds[1]);

  client.CreateObjects(kObjectsPerSide);
  server.CreateObjects(kObjectsPerSide);
  for (int i = 0; i < kObjectsPerSide * 8; ++i) {
    client.Step();
    server.Step();
    if (i % 500 == 0) client.context->Flush();
  }
  std::string why;
  EXPECT_TRUE(Eventually([&] { return client.MatchesPeer(server, &why); }, kConvergeTimeoutMs)) << why;
  EXPECT_TRUE(Eventually([&] { return server.MatchesPeer(client, &why); }, kConvergeTimeoutMs)) << why;
  // Attribute changes made within one interval reached the peer as fewer
  // callbacks than sets.
  EXPECT_LT(server.receiver.AttributeCalls(), client.attributeSets);
  EXPECT_LT(client.receiver.AttributeCalls(), server.attributeSets);

  client.DeleteSome();
  server.DeleteSome();
  for (int i = 0; i < kObjectsPerSide * 2; ++i) {
    client.Step();
    server.Step();
  }
  EXPECT_GT(client.twoStepDeletes, 0);
  EXPECT_TRUE(Eventually([&] { return client.MatchesPeer(server, &why); }, kConvergeTimeoutMs)) << why;
  EXPECT_TRUE(Eventually([&] { return server.MatchesPeer(client, &why); }, kConvergeTimeoutMs)) << why;
  // The closing deletes have all arrived: no id is left dying, none left in
  // a placeholder.
  EXPECT_TRUE(Eventually([&] { return client.NothingLeftOn(server) && server.NothingLeftOn(client); },
                         kConvergeTimeoutMs));
  EXPECT_EQ(0, client.receiver.Faults());
  EXPECT_EQ(0, server.receiver.Faults());
  const size_t live = client.LiveCount() + server.LiveCount();
  EXPECT_EQ(live, server.context->QueryObjectsByType(PackValue(std::string("soak"))).size());
  EXPECT_EQ(live, client.context->QueryObjectsByType(PackValue(std::string("soak"))).size());

  client.StopListening();
  server.StopListening();
  client.Close();
  server.Close();
}

}  // namespace
}  // namespace quorvex
