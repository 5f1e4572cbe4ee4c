/*
 * Turns replication traffic into lines of text that a test can wait for and compare. RecordingPeer
 * listens to a raw message controller, while ContextObserver and ObjectOwner take the callbacks of
 * contexts and objects; each appends to its own EventLog, with values shortened by ValueText and
 * payloads copied by StreamText. Callbacks may append on one thread while the test polls the same
 * log on another through Eventually, which keeps the main loop running meanwhile. Tests match the
 * exact wording of the lines, so a changed format breaks expectations spelled the old way.
 */
#pragma once

// Shared by the replication context tests: a message-level peer (a message
// controller whose callbacks are written down as text), a recording context
// observer, a recording object owner and formatting helpers.

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/RunLoop.h"
#include "protocol/RepContext.h"
#include "protocol/RepMessageController.h"
#include "protocol/RepObject.h"
#include "tests/protocol/ProtocolTestSupport.h"

namespace quorvex {
namespace replication_test {

using protocol_test::kTimeoutMs;

// The writer is built over out, so GetData fills the returned string directly; the amount
// requested is whatever a fresh iterator reports as remaining.
inline std::string StreamText(BlockStream& stream) {
  std::string out;
  BlockStream::Iterator it = stream.GetIterator();
  BlockStream::Iterator::StringWriter writer(out);
  it.GetData(writer, it.GetRemainSize());
  return out;
}

// The stream comes from new and nothing here frees it, so the caller must delete it or hand it to
// code that takes ownership.
inline BlockStream* NewPackage(const std::string& bytes) {
  auto* stream = new BlockStream;
  stream->PushBack(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return stream;
}

// The prefix keeps types apart: an int32 5 gives "i:5" and an int64 5 gives "l:5". Blobs and
// arrays show only their size, so two blobs of equal length but different content produce the same
// text.
inline std::string ValueText(const PackValue& value) {
  char buffer[64];
  switch (value.GetType()) {
    case PackValue::TYPE_NULL:
      return "null";
    case PackValue::TYPE_STRING:
      return "s:" + value.GetString();
    case PackValue::TYPE_INT32:
      return "i:" + std::to_string(value.GetInt32());
    case PackValue::TYPE_INT64:
      return "l:" + std::to_string(value.GetInt64());
    case PackValue::TYPE_DOUBLE:
      // %g keeps six significant digits, so 0.1234567 is written as "d:0.123457".
      std::snprintf(buffer, sizeof(buffer), "d:%g", value.GetDouble());
      return buffer;
    case PackValue::TYPE_BLOB:
      return "b:" + std::to_string(value.GetBlobSize());
    case PackValue::TYPE_ARRAY:
      return "a:" + std::to_string(value.GetArraySize());
  }
  // Reached by a type that has no case above.
  return "?";
}

// Runs the main loop until predicate holds, at most the test time-out.
inline bool Eventually(const std::function<bool()>& predicate, int timeoutMs = kTimeoutMs) {
  return platform::RunLoop::Main().RunUntil(predicate, std::chrono::milliseconds(timeoutMs));
}

// A list of text events that other threads append to.
class EventLog {
 public:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_events.push_back(event);
  }
  // Returns a copy made under the lock, so the caller can walk it while other threads go on
  // appending.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_events;
  }
  // Compares whole lines: "attr 7" does not count "attr 7 name=i:5".
  size_t Count(const std::string& event) {
    std::lock_guard<std::mutex> guard(m_mutex);
    size_t n = 0;
    for (const std::string& e : m_events) n += e == event;
    return n;
  }
  // Takes no lock itself, because Count locks m_mutex and a std::mutex must not be locked twice by
  // one thread.
  bool Has(const std::string& event) { return Count(event) > 0; }
  // Also satisfied by a line logged before the call; to wait for a repeat, call Clear first or
  // compare counts.
  bool WaitFor(const std::string& event, int timeoutMs = kTimeoutMs) {
    return Eventually([&] { return Has(event); }, timeoutMs);
  }
  // Counts all lines since the last Clear, and uses >= so that extra events arriving between two
  // polls do not make the wait miss its target.
  bool WaitForSize(size_t size, int timeoutMs = kTimeoutMs) {
    return Eventually([&] { return Events().size() >= size; }, timeoutMs);
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_events.clear();
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_events;
};

// The far side of a session at message level: every callback of its message
// controller becomes one line of text; heartbeats are answered.
class RecordingPeer final : public RepMessageControllerCallback {
 public:
  // Attach waits for the constructor body because the heartbeat callback uses m_controller, which
  // must be set before traffic can arrive.
  RecordingPeer(SocketStream* stream, bool noCompression)
      : m_controller(new RepMessageController(this, noCompression)) {
    m_controller->Attach(stream);
  }
  // Callers first reset the controller's callback and drain the peer's
  // thread, so that no callback is under way.
  ~RecordingPeer() {
    // The callback is cut before Detach so that nothing the detaching sets off is reported to an
    // object being destroyed.
    m_controller->ResetCallback();
    m_controller->Detach();
  }
  RecordingPeer(const RecordingPeer&) = delete;
  RecordingPeer& operator=(const RecordingPeer&) = delete;

  void Send(RepSendMessage* message) { m_controller->SendMessage(message); }
  RepMessageController* controller() { return m_controller.get(); }

  EventLog log;
  // When cleared, heartbeats are still logged but get no reply, which lets a test play a peer that
  // has gone silent.
  bool answerHeartbeats = true;

  void OnMessageControllerHasError(int error) override { log.Add("error " + std::to_string(error)); }
  // A string key gives "attr 7 name=i:5", while the integer overload below gives "attr 7 #3=i:5";
  // the # tells the two kinds of key apart.
  void OnMessageControllerSetAttribute(uint32_t objectId, const std::string& name, const PackValue& value) override {
    log.Add("attr " + std::to_string(objectId) + " " + name + "=" + ValueText(value));
  }
  void OnMessageControllerSetAttribute(uint32_t objectId, int32_t key, const PackValue& value) override {
    log.Add("attr " + std::to_string(objectId) + " #" + std::to_string(key) + "=" + ValueText(value));
  }
  void OnMessageControllerReceivePackage(uint32_t objectId, BlockStream& package, RepMessageProfileData*) override {
    log.Add("pkg " + std::to_string(objectId) + " " + StreamText(package));
  }
  void OnMessageControllerCreateObject(uint32_t objectId, int32_t priority) override {
    log.Add("create " + std::to_string(objectId) + " p" + std::to_string(priority));
  }
  void OnMessageControllerDeleteObject(uint32_t objectId, bool flag) override {
    log.Add("delete " + std::to_string(objectId) + " f" + std::to_string(flag ? 1 : 0));
  }
  void OnMessageControllerAddRefObject(uint32_t objectId) override { log.Add("addref " + std::to_string(objectId)); }
  void OnMessageControllerReleaseObject(uint32_t objectId) override {
    log.Add("release " + std::to_string(objectId));
  }
  void OnMessageControllerCheckHeartbeat(uint32_t clock) override {
    log.Add("heartbeat");
    // The clock received is sent back unchanged. The line is logged first, so it is there whether
    // or not a reply follows.
    if (answerHeartbeats) m_controller->SendMessage(new RepSendAliveMessage(clock));
  }
  void OnMessageControllerDidSuspend(bool suspend) override { log.Add(suspend ? "suspend" : "resume"); }
  void OnMessageControllerReportRoundTripDelay(int) override { log.Add("alive"); }
  void OnMessageControllerReportObjectDataUsage(uint32_t, unsigned long) override {}
  void OnMessageControllerReportRawDataUsage(unsigned long) override {}

 private:
  // Declared after log, so the log exists before the controller is given this object and is
  // destroyed only after this reference is dropped.
  SmartPointer<RepMessageController> m_controller;
};

// Writes down what a context tells its observers; onCreated runs afterwards.
class ContextObserver : public RepContextCallback {
 public:
  virtual ~ContextObserver() = default;
  void OnObjectCreated(RepContext*, SmartPointer<RepObject> object) override {
    std::string text = "created " + std::to_string(object->GetObjectId()) + " p" +
                       std::to_string(object->GetPriority());
    // Values are read inside the callback and so show what was set at creation. They follow in the
    // order of watched, without names: "created 7 p2 i:5".
    for (const auto& key : watched) text += " " + ValueText(object->GetAttribute(key));
    log.Add(text);
    // A waiter on another thread can see the "created" line before this hook has finished, so the
    // line alone does not prove that the hook's work is done.
    if (onCreated) onCreated(object);
  }
  void OnContextDisconnected(RepContext*, int error) override { log.Add("disconnected " + std::to_string(error)); }
  void OnContextSuspended(RepContext*, bool suspended) override {
    log.Add(suspended ? "suspended" : "resumed");
    if (onSuspended) onSuspended(suspended);
  }
  void OnContextUpdateRoundTripDelay(RepContext*, int) override { log.Add("rtt"); }

  EventLog log;
  // Attributes whose values are written into the "created" line.
  std::vector<RepObject::Attribute> watched;
  std::function<void(SmartPointer<RepObject>)> onCreated;
  std::function<void(bool)> onSuspended;
};

// An object owner: records attribute, package and delete callbacks.
class ObjectOwner {
 public:
  void OnAttribute(SmartPointer<RepObject> object, const PackValue& value) {
    log.Add("attr " + std::to_string(object->GetObjectId()) + "=" + ValueText(value));
  }
  void OnPackage(SmartPointer<RepObject> object, BlockStream* package) {
    // The text is built before the delete below, since this owner takes over the package. With
    // thread left null, no line is marked.
    log.Add("pkg " + std::to_string(object->GetObjectId()) + " " + StreamText(*package) +
            (thread && !thread->IsCurrentThread() ? " elsewhere" : ""));
    delete package;
  }
  void OnDelete(SmartPointer<RepObject> object) { log.Add("deleted " + std::to_string(object->GetObjectId())); }

  EventLog log;
  // When set, packages not delivered on this thread are marked.
  SocketThread* thread = nullptr;
};

}  // namespace replication_test
}  // namespace quorvex
