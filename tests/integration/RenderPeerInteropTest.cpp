// The engine against the independent rendering-server peer
// (testing/peers/render_peer.py), which reads and writes the wire format from
// its own reading of it: everything the engine sends, every message kind
// with every kind of value, is decoded by the peer to the same content with
// no protocol error; and everything the peer crafts reaches the engine's
// objects intact.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/memory/MemoryBucketManager.h"
#include "protocol/RepDebug.h"
#include "protocol/RepSocketContext.h"
#include "testing/peers/RenderPeerProcess.h"
#include "tests/protocol/ProtocolTestSupport.h"
#include "tests/protocol/ReplicationTestSupport.h"

namespace quorvex {
namespace {

using protocol_test::Drain;
using protocol_test::PairStream;
using replication_test::ContextObserver;
using replication_test::Eventually;
using replication_test::NewPackage;
using testing_support::RenderPeerProcess;
using Lines = std::vector<std::string>;

// ---------------------------------------------------------------- JSON as the peer writes it

std::string Hex(const std::string& bytes) {
  // Each byte gives two lower-case digits, high half first, so "\xff\x00\x80" becomes "ff0080".
  // The results are searched for in the peer's output as text, so the case of the digits matters.
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Reading the bytes as unsigned char keeps b >> 4 between 0 and 15. A signed char above 0x7F
  // would become a negative index.
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// A JSON string of printable ASCII, escaped as Python's json module does.
std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Only quotes and backslashes are escaped, so the caller must not pass control characters or
    // bytes above 0x7E. ValueJson checks its strings first; attribute names come here unchecked
    // and have to be printable ASCII.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Python's repr of a finite double: the shortest digits that read back,
// written in positional form for exponents from -4 to 15 (with ".0" on
// whole numbers), else as d.ddde+XX.
std::string DoubleJson(double value) {
  char text[64];
  // Tries one significant digit, then two, and so on until the text reads back as the same double.
  // For 2.5 one digit gives "2e+00", which reads back as 2, and two digits give "2.5e+00".
  // Seventeen digits are enough for any finite double, so the loop ends with a usable text.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(text, sizeof(text), "%.*e", precision - 1, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  std::string scientific = text;
  std::string sign;
  // The sign is set aside so that the positions below count digits only. Negative zero keeps its
  // sign and comes out as "-0.0".
  if (scientific[0] == '-') {
    sign = "-";
    scientific.erase(0, 1);
  }
  const size_t e = scientific.find('e');
  const int exponent = std::atoi(scientific.c_str() + e + 1);
  std::string digits = scientific.substr(0, e);
  // Without the point, digits and exponent together are the number: -1234.125 is sign "-", digits
  // "1234125" and exponent 3.
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  // Scientific form needs a point only when there is more than one digit, and at least two
  // exponent digits: 1e-07 stays "1e-07", and 6.02e23 has digits "602" and becomes "6.02e+23".
  if (exponent < -4 || exponent >= 16) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char tail[16];
    std::snprintf(tail, sizeof(tail), "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + tail;
  }
  // An exponent of -1 needs no zero after the point, so -0.5 is "-0.5"; an exponent of -4 needs
  // three, so 0.00012 has "000" before its digits "12".
  if (exponent < 0) return sign + "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  // The count of digits before the point. 100.0 has the single digit "1" and whole 3, so two zeros
  // and ".0" are added; 1234.125 has seven digits and whole 4, so the point goes after the fourth.
  const size_t whole = static_cast<size_t>(exponent) + 1;
  if (digits.size() <= whole) return sign + digits + std::string(whole - digits.size(), '0') + ".0";
  return sign + digits.substr(0, whole) + "." + digits.substr(whole);
}

// True only when each byte lies between 0x20 and 0x7E, so tabs, newlines and multi-byte UTF-8 all
// give false. The empty string gives true and is written as text.
bool IsUtf8Ascii(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// The peer's canonical form of a value.
std::string ValueJson(const PackValue& value) {
  switch (value.GetType()) {
    case PackValue::TYPE_NULL:
      return R"({"t":"null"})";
    case PackValue::TYPE_INT32:
      return R"({"t":"i32","v":)" + std::to_string(value.GetInt32()) + "}";
    case PackValue::TYPE_INT64:
      return R"({"t":"i64","v":)" + std::to_string(value.GetInt64()) + "}";
    case PackValue::TYPE_DOUBLE: {
      const double d = value.GetDouble();
      // JSON has no numbers for infinity and NaN, so these are written as a word together with the
      // eight bytes of the double in memory order.
      if (std::isfinite(d)) return R"({"t":"dbl","v":)" + DoubleJson(d) + "}";
      std::string raw(8, '\0');
      std::memcpy(raw.data(), &d, 8);
      return R"({"t":"dbl","v":")" +
             std::string(std::isnan(d) ? "nan"
                         : d > 0       ? "inf"
                                       : "-inf") +
             R"(","hex":")" + Hex(raw) + "\"}";
    }
    case PackValue::TYPE_STRING:
      // Only printable ASCII is written as text here; anything else as hex.
      if (IsUtf8Ascii(value.GetString())) return R"({"t":"str","v":)" + JsonText(value.GetString()) + "}";
      return R"({"t":"strhex","hex":")" + Hex(value.GetString()) + "\"}";
    case PackValue::TYPE_BLOB:
      return R"({"t":"blob","hex":")" +
             Hex(std::string(reinterpret_cast<const char*>(value.GetBlobData()), value.GetBlobSize())) + "\"}";
    case PackValue::TYPE_ARRAY: {
      std::string out = R"({"t":"arr","v":[)";
      const auto& elements = value.GetArray();
      // Elements go through ValueJson again, so arrays nest to any depth and each element keeps
      // its own type tag. An empty array is written as "[]".
      for (size_t i = 0; i < elements.size(); ++i) out += (i ? "," : "") + ValueJson(elements[i]);
      return out + "]}";
    }
  }
  // Reached only for a type the switch does not name. The result is not JSON, so a comparison with
  // the peer's output fails instead of matching by chance.
  return "?";
}

std::string RecordJson(const RepObject::Attribute& key, const PackValue& value) {
  // A named key is written under "name" and a number key under "key", so the number 5 and the name
  // "5" stay distinct.
  return (key.IsNamed() ? "{\"name\":" + JsonText(key.GetName()) : "{\"key\":" + std::to_string(key.GetKey())) +
         ",\"value\":" + ValueJson(value) + "}";
}

using Attributes = std::map<RepObject::Attribute, PackValue>;

// Records in map order: number keys (signed), then names byte-wise.
std::string RecordsJson(const Attributes& attributes) {
  // The text is longer than one character as soon as a record has been added, which is how the
  // loop knows that a comma is due.
  std::string out = "[";
  for (const auto& [key, value] : attributes) out += (out.size() > 1 ? "," : "") + RecordJson(key, value);
  return out + "]";
}

// The buffer comes from BucketMalloc and is passed on together with BucketFree, the matching
// release function; the two must be changed together. An empty blob still asks for one byte, so it
// has a buffer as well, with size 0.
PackValue Blob(const std::string& bytes) {
  PackValue value;
  void* data = BucketMalloc(bytes.empty() ? 1 : bytes.size());
  std::memcpy(data, bytes.data(), bytes.size());
  value.AssignVariantData(data, static_cast<uint32_t>(bytes.size()), BucketFree);
  return value;
}

// Repeatable pseudo-random bytes: the same size and seed give the same text, so a test can build
// its expectation without keeping the original. Such bytes hardly shrink when deflated, so long
// bodies stay long on the wire. With one seed, a shorter result is a prefix of a longer one.
std::string Filler(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (char& c : out) {
    // Unsigned arithmetic wraps at 32 bits by definition. The top byte is taken because the low
    // bits of such a generator repeat after a short cycle.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Every kind of value, in both the short and the long wire forms.
Attributes EveryKindOfValue() {
  // 300 elements running from -100 to 797, so the long array holds negative, zero and positive
  // numbers.
  std::vector<PackValue> many;
  for (int i = 0; i < 300; ++i) many.push_back(PackValue(i * 3 - 100));
  return {
      {RepObject::kTypeAttribute, PackValue(std::string("RepView"))},
      {0, PackValue()},
      {1, PackValue(-7)},
      {2, PackValue(INT32_MIN)},
      {3, PackValue((1LL << 40) + 3)},
      {4, PackValue(-(1LL << 62))},
      {5, PackValue(2.5)},
      {6, PackValue(-1234.125)},
      {7, PackValue(1e-07)},
      {8, PackValue(6.02e23)},
      {9, PackValue(100.0)},
      {10, PackValue(HUGE_VAL)},
      {-5, PackValue(std::string(""))},
      {INT32_MIN, PackValue(std::string("quote \" and \\ back"))},
      {"long text", PackValue(std::string(300, 'w'))},
      {"binary text", PackValue(std::string("\xff\x00\x80", 3))},
      {"blob", Blob(Filler(40, 1))},
      {"long blob", Blob(Filler(700, 2))},
      {"empty blob", Blob("")},
      {"array", PackValue(std::vector<PackValue>{PackValue(1), PackValue(std::string("x")),
                                                 PackValue(std::vector<PackValue>{PackValue(-0.5), PackValue()}),
                                                 Blob("abc"), PackValue(7LL)})},
      {"long array", PackValue(many)},
      {"empty array", PackValue(std::vector<PackValue>{})},
      {std::string(255, 'n'), PackValue(255)},
  };
}

// ---------------------------------------------------------------- the fixture

// Counts the bytes the engine writes to its stream.
class ByteCounter final : public SocketStream::Profiler {
 public:
  // The socket thread adds here while the test thread reads, hence the atomic counters. The test
  // compares sent with the packet lengths the peer reports.
  void OnSocketStreamSend(SocketStream*, unsigned long bytes) override { sent += bytes; }
  void OnSocketStreamRecv(SocketStream*, unsigned long bytes) override { received += bytes; }
  std::atomic<unsigned long> sent{0};
  std::atomic<unsigned long> received{0};
};

// Packages and deletes that reach the engine's objects, on its socket thread.
class Owner {
 public:
  // The callback owns the package: its bytes are read out first, then it is deleted, and only the
  // copy is kept. The mutex is taken after that, so it covers just the insertion.
  void OnPackage(SmartPointer<RepObject> object, BlockStream* package) {
    std::string bytes = replication_test::StreamText(*package);
    delete package;
    std::lock_guard<std::mutex> guard(m_mutex);
    m_packages[object->GetObjectId()].push_back(std::move(bytes));
  }
  // Deletes are counted rather than flagged, so a second notice for the same object would show up
  // as 2.
  void OnDelete(SmartPointer<RepObject> object) {
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_deletes[object->GetObjectId()];
  }
  // Returns a copy made under the lock, in order of arrival, which the test may walk while more
  // packages come in. An id that is not known yet gives an empty list and leaves PackageCount
  // unchanged.
  std::vector<std::string> Packages(uint32_t id) {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_packages[id];
  }
  size_t PackageCount() {
    std::lock_guard<std::mutex> guard(m_mutex);
    size_t count = 0;
    for (const auto& entry : m_packages) count += entry.second.size();
    return count;
  }
  int Deletes(uint32_t id) {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_deletes[id];
  }

 private:
  std::mutex m_mutex;
  std::map<uint32_t, std::vector<std::string>> m_packages;
  std::map<uint32_t, int> m_deletes;
};

// Runs the engine's client context in this process against a peer in a process of its own. Connect
// and Disconnect bracket one connection, and a test may go through several of them. Checks are
// made on the lines of JSON the peer writes and on the three record objects, which Connect
// replaces each time.
class RenderPeerInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_thread = SocketThread::Create("ContextThread");
    ASSERT_TRUE(m_thread->Start());
  }

  // The connection goes first, then both threads are drained, so that no queued work is left when
  // the socket thread stops. The profiling switch belongs to a process-wide object and would
  // otherwise stay on for the tests that follow.
  void TearDown() override {
    Disconnect();
    Drain(m_thread.get());
    Drain(RepSession::GetDefaultThread());
    m_thread->Stop(false);
    RepDebug::Instance()->SetProfilingForTesting(false);
  }

  // A client context on a connection to a new peer.
  void Connect(bool compression, const std::vector<std::string>& peerArguments = {}) {
    m_peer = std::make_unique<RenderPeerProcess>();
    std::vector<std::string> arguments = peerArguments;
    // Both sides have to agree: the peer learns of it from this argument, the engine from the last
    // constructor argument of the context below.
    if (!compression) arguments.push_back("--no-compression");
    ASSERT_TRUE(m_peer->Start(arguments));
    const int fd = m_peer->Connect();
    ASSERT_GE(fd, 0);
    // Fresh records for every connection.
    m_observerRecord = std::make_unique<ContextObserver>();
    m_ownerRecord = std::make_unique<Owner>();
    m_bytesRecord = std::make_unique<ByteCounter>();
    m_stream = PairStream::Make(fd, m_thread.get());
    // The counter is set before the context is attached, so the first bytes written are counted
    // too. The comparison of totals in the first test depends on this.
    m_stream->SetProfiler(m_bytesRecord.get());
    m_context = new RepSocketContext(RepContext::CONTEXT_TYPE_CLIENT, 10, !compression);
    m_context->RegisterCallback(m_observerRecord.get());
    Owner* owner = m_ownerRecord.get();
    // The callbacks are set while the creation is being reported, so packages that follow the
    // create find the Owner in place. The lambda holds a plain pointer, so m_ownerRecord has to
    // outlive the connection.
    m_observerRecord->onCreated = [owner](SmartPointer<RepObject> object) {
      object->SetPackageCallback(owner, &Owner::OnPackage, nullptr);
      object->SetDeleteCallback(owner, &Owner::OnDelete, nullptr);
    };
    ASSERT_TRUE(m_context->Attach(m_stream.get(), true));
    ASSERT_TRUE(
        m_peer->WaitFor([](const std::string& l) { return l.find("\"event\":\"connected\"") != std::string::npos; }));
  }

  // May be called again without harm: tests call it at the end of each round and TearDown calls it
  // once more. The null checks also cover a Connect that stopped halfway.
  void Disconnect() {
    if (m_context) {
      // The observer is unregistered before Detach, so the context no longer holds a pointer to a
      // record that the next Connect replaces.
      m_context->UnregisterCallback(m_observerRecord.get());
      m_context->Detach();
      m_context = nullptr;
    }
    if (m_peer) m_peer->Stop();
    // Work already queued on the socket thread may still use the stream and its counter, so it is
    // drained before both are let go.
    Drain(m_thread.get());
    if (m_stream) m_stream->SetProfiler(nullptr);
    m_stream = nullptr;
  }

  // Sends a command and waits until the peer has written what it makes.
  void Command(const std::string& json) {
    // The number is inserted before the closing brace, so {"cmd":"ack"} becomes
    // {"cmd":"ack","req":7}. The command therefore has to be a JSON object with at least one
    // member and nothing after its brace. The count runs on across connections, so no number is
    // used twice within a test.
    const int req = ++m_requests;
    std::string line = json;
    line.insert(line.size() - 1, ",\"req\":" + std::to_string(req));
    ASSERT_TRUE(m_peer->Send(line));
    // Held back commands are done at once, with "held" after the number.
    const std::string done = "\"req\":" + std::to_string(req);
    ASSERT_TRUE(m_peer->WaitFor([&](const std::string& l) {
      // An error also ends the wait, so a rejected command fails at once with the peer's own words
      // instead of running into the timeout.
      if (l.find("\"event\":\"command_error\"") != std::string::npos) return true;
      // The character after the number is checked as well, since "req":1 is also the beginning of
      // "req":12.
      const size_t at = l.find(done);
      return l.find("\"event\":\"done\"") != std::string::npos && at != std::string::npos &&
             (l[at + done.size()] == '}' || l[at + done.size()] == ',');
    })) << json.substr(0, 200);
    ASSERT_TRUE(m_peer->LinesWith({"\"event\":\"command_error\""}).empty()) << m_peer->LinesWith({"command_error"})[0];
  }

  Lines Messages(const std::vector<std::string>& fragments) {
    std::vector<std::string> all = {"\"event\":\"message\""};
    all.insert(all.end(), fragments.begin(), fragments.end());
    return m_peer->LinesWith(all);
  }

  // Each error line becomes a failure of its own and none of them stops the test, so all that the
  // peer noticed is shown together.
  void ExpectNoProtocolErrors() {
    for (const std::string& line : m_peer->LinesWith({"\"event\":\"protocol_error\""})) ADD_FAILURE() << line;
    for (const std::string& line : m_peer->LinesWith({"\"event\":\"internal_error\""})) ADD_FAILURE() << line;
  }

  // The peer's latest report.
  std::string Report() {
    // Counting the reports before asking ensures that the answer to this request is awaited and an
    // older report is not taken for it. The checks are EXPECT because a function that returns a
    // value cannot use ASSERT; without any report the result is empty.
    const size_t before = m_peer->LinesWith({"\"event\":\"report\""}).size();
    EXPECT_TRUE(m_peer->Send(R"({"cmd":"report"})"));
    EXPECT_TRUE(m_peer->WaitForCount({"\"event\":\"report\""}, before + 1));
    Lines reports = m_peer->LinesWith({"\"event\":\"report\""});
    return reports.empty() ? std::string() : reports.back();
  }

  SmartPointer<SocketThread> m_thread;
  SmartPointer<SocketStream> m_stream;
  SmartPointer<RepSocketContext> m_context;
  std::unique_ptr<RenderPeerProcess> m_peer;
  // The context and the stream hold plain pointers to these records, so the records may be
  // replaced only after Disconnect.
  std::unique_ptr<ContextObserver> m_observerRecord;
  std::unique_ptr<Owner> m_ownerRecord;
  std::unique_ptr<ByteCounter> m_bytesRecord;
  int m_requests = 0;
};

long Field(const std::string& line, const std::string& key) { return RenderPeerProcess::IntField(line, key); }

// The comma at the end closes the number: without it, kind 2 would also match 240, 241 and 254.
// IdFragment does the same for ids.
std::string KindFragment(int kind) { return "\"kind\":" + std::to_string(kind) + ","; }
std::string IdFragment(uint32_t id) { return "\"id\":" + std::to_string(id) + ","; }
std::string ChannelFragment(int channel, bool compression) {
  // Channels 1 to 23 travel inside jumbo messages when compression is on; channel 0 and channels
  // 24 to 31 are plain in both modes. So channel 5 is "jumbo" or "plain" depending on the mode,
  // while channel 31 is "plain" either way.
  const bool deflated = compression && channel >= 1 && channel <= 23;
  return "\"channel\":" + std::to_string(channel) + ",\"via\":\"" + (deflated ? "jumbo" : "plain") + "\"";
}

// ---------------------------------------------------------------- engine to peer

TEST_F(RenderPeerInteropTest, PeerDecodesEverythingTheEngineSends) {
  for (bool compression : {true, false}) {
    SCOPED_TRACE(compression ? "compression on" : "compression off");
    // An ASSERT inside Connect leaves only Connect, so this wrapper is what stops the test when
    // the connection fails.
    ASSERT_NO_FATAL_FAILURE(Connect(compression));

    // A create carrying every kind of value.
    const Attributes values = EveryKindOfValue();
    SmartPointer<RepObject> view = m_context->NewSuspendedObject(5);
    // The object is still suspended here, so all the attributes go out with the create when Resume
    // is called, and no separate change message follows for them.
    for (const auto& [key, value] : values) view->SetAttribute(key, value);
    view->Resume();
    m_context->Flush();
    const uint32_t viewId = view->GetObjectId();
    ASSERT_TRUE(m_peer->WaitForCount({"\"event\":\"message\"", KindFragment(3), IdFragment(viewId)}, 1));
    Lines creates = Messages({KindFragment(3), IdFragment(viewId)});
    ASSERT_EQ(1u, creates.size());
    // The whole list is searched for as one piece of text, from the priority to the channel. An
    // attribute too many, one lost or one in another place would break the match.
    EXPECT_NE(std::string::npos, creates[0].find("\"priority\":5,\"attributes\":" + RecordsJson(values) + "," +
                                                 ChannelFragment(5, compression)))
        << creates[0];

    // Changes: one attribute message with the latest values only. They are
    // made in one task on the context's thread, so that no sync pass can
    // run between them however the threads are scheduled.
    ASSERT_TRUE(protocol_test::RunOn(m_thread.get(), [&] {
      view->SetAttribute(1, 41);
      view->SetAttribute(1, 42);
      view->SetAttribute("blob", Blob("changed"));
    }));
    m_context->Flush();
    ASSERT_TRUE(m_peer->WaitForCount({"\"event\":\"message\"", KindFragment(1), IdFragment(viewId)}, 1));
    const Attributes changes = {{1, PackValue(42)}, {"blob", Blob("changed")}};
    Lines changed = Messages({KindFragment(1), IdFragment(viewId)});
    // Attribute 1 was set to 41 and then to 42. One message holding only 42 and the new blob shows
    // that changes are gathered and the value in between is never sent.
    ASSERT_EQ(1u, changed.size());
    EXPECT_NE(std::string::npos,
              changed[0].find("\"attributes\":" + RecordsJson(changes) + "," + ChannelFragment(5, compression)))
        << changed[0];

    // Two packages at every priority, the first of every fourth longer than
    // a packet (and than a jumbo message's 1380 bytes).
    SmartPointer<RepObject> single = m_context->NewObject(24);
    std::map<int, std::vector<std::string>> sent;
    for (int round = 0; round < 2; ++round) {
      for (int priority = 0; priority < 32; ++priority) {
        // In the first round priorities 0, 4, 8 and so on get 3000 to 4036 bytes; the other
        // packages have 1 to 404 bytes. Priority 4 sends 3148 bytes first and 53 bytes second, so
        // a short message follows a long one on the same channel.
        const size_t size = round == 0 && priority % 4 == 0 ? 3000 + 37 * priority : 1 + 13 * priority;
        // The seed is different for each of the 64 packages, so packages that changed places would
        // be noticed.
        std::string body = Filler(size, static_cast<uint32_t>(priority * 2 + round));
        view->SendPackage(NewPackage(body), static_cast<unsigned>(priority));
        sent[priority].push_back(body);
      }
    }
    single->SendPackage(NewPackage("s24"), 24);
    single->SendPackage(NewPackage("s2"), 2);
    m_context->Flush();
    // 64 packages from the first object and the two from the second.
    ASSERT_TRUE(m_peer->WaitForCount({"\"event\":\"message\"", KindFragment(2)}, 66, 20000));
    for (int priority = 0; priority < 32; ++priority) {
      SCOPED_TRACE(priority);
      Lines got = Messages({KindFragment(2), IdFragment(viewId), "\"channel\":" + std::to_string(priority) + ","});
      ASSERT_EQ(2u, got.size());
      for (size_t i = 0; i < 2; ++i) {
        // The first line found must carry the first package sent, so the order within a channel is
        // checked along with the contents.
        const std::string& body = sent[priority][i];
        // Five bytes come before the body: four for the object id and one for the kind. The first
        // package at priority 1 has 14 bytes and is reported with size 19.
        EXPECT_NE(std::string::npos, got[i].find("\"size\":" + std::to_string(5 + body.size()) + ",\"data_hex\":\"" +
                                                 Hex(body) + "\"," + ChannelFragment(priority, compression)))
            << "package " << i;
      }
    }

    // Reference counts, a heartbeat and its answer, an answer to the peer's
    // heartbeat, suspend and resume.
    m_context->SendObjectAddRef(protocol_test::Key(), view);
    m_context->SendObjectAddRef(protocol_test::Key(), view);
    m_context->SendObjectRelease(protocol_test::Key(), view);
    m_context->TestConnection();
    // The engine has to return the value unchanged. 305419896 is 0x12345678, whose four bytes all
    // differ, so a wrong byte order would show.
    Command(R"({"cmd":"heartbeat","value":305419896})");
    m_context->SuspendConnection(true);
    m_context->SuspendConnection(false);
    // The observer logs "rtt" once the peer has answered the engine's own heartbeat, so that
    // exchange is complete from here on.
    ASSERT_TRUE(m_observerRecord->log.WaitFor("rtt"));
    ASSERT_TRUE(m_peer->WaitForCount({"\"event\":\"message\"", KindFragment(241)}, 1));
    ASSERT_TRUE(m_peer->WaitForCount({"\"event\":\"message\"", KindFragment(254)}, 2));
    // Reference counts go on the object's channel, behind the channel-0
    // messages above: wait for them as well.
    ASSERT_TRUE(m_peer->WaitForCount({"\"event\":\"message\"", KindFragment(6), IdFragment(viewId)}, 2));
    ASSERT_TRUE(m_peer->WaitForCount({"\"event\":\"message\"", KindFragment(7), IdFragment(viewId)}, 1));
    EXPECT_EQ(2u, Messages({KindFragment(6), IdFragment(viewId), ChannelFragment(5, compression)}).size());
    EXPECT_EQ(1u, Messages({KindFragment(7), IdFragment(viewId), ChannelFragment(5, compression)}).size());
    // The value of the engine's own heartbeat is not known to the test, so the match covers only
    // the text around it. Size 9 is the five leading bytes and a four-byte value.
    EXPECT_EQ(1u, Messages({KindFragment(240), "\"id\":0,\"size\":9,\"value\":", "\"channel\":0,"}).size());
    EXPECT_EQ(1u,
              Messages({"\"kind\":241,\"kind_name\":\"alive\",\"id\":0,\"size\":9,\"value\":305419896,\"channel\":0,"})
                  .size());
    Lines suspends = Messages({"\"kind\":254,\"kind_name\":\"suspend\",\"id\":0,\"size\":6,"});
    ASSERT_EQ(2u, suspends.size());
    EXPECT_NE(std::string::npos, suspends[0].find("\"on\":true,\"channel\":0,"));
    EXPECT_NE(std::string::npos, suspends[1].find("\"on\":false,\"channel\":0,"));

    // Deletes: in one step (no flag byte) and in two (the object sent at 31).
    single->Delete();
    view->Delete();
    m_context->Flush();
    // One delete for the object that goes in one step and two for the other.
    ASSERT_TRUE(m_peer->WaitForCount({"\"event\":\"message\"", KindFragment(4)}, 3));
    // Size 5 means that the message ends after the id and the kind, which the peer reports as a
    // null flag.
    EXPECT_EQ(1u, Messages({KindFragment(4), IdFragment(single->GetObjectId()),
                            "\"size\":5,\"flag\":null," + ChannelFragment(24, compression)})
                      .size());
    // The flag byte makes the size 6. Flag 1 goes on the object's own channel 5 and flag 0 on
    // channel 31, the last of the channels its packages used.
    EXPECT_EQ(
        1u, Messages({KindFragment(4), IdFragment(viewId), "\"size\":6,\"flag\":1," + ChannelFragment(5, compression)})
                .size());
    EXPECT_EQ(
        1u, Messages({KindFragment(4), IdFragment(viewId), "\"size\":6,\"flag\":0," + ChannelFragment(31, compression)})
                .size());

    // The orderly disconnect, whose task runs once it is written.
    std::atomic<bool> written{false};
    m_context->ShutdownConnection([&] { written = true; });
    // The size of 9 is again five leading bytes and a four-byte value, here the signed reason.
    ASSERT_TRUE(m_peer->WaitForCount(
        {"\"kind\":255,\"kind_name\":\"disconnect\",\"id\":0,\"size\":9,\"reason\":-1100,\"channel\":0,"}, 1));
    EXPECT_TRUE(Eventually([&] { return written.load(); }));

    // Packets: numbered 1, 2, ... without a gap, every one accepted, their
    // lengths adding up to what the engine wrote; acknowledgements never
    // going back, the last one naming the peer's last packet.
    Lines packets;
    // The peer reports packets a little after the engine has written them, so the list is read
    // again until the lengths add up to the counter. The checks below use the list from the last
    // attempt.
    ASSERT_TRUE(Eventually([&] {
      packets = m_peer->LinesWith({"\"event\":\"packet\""});
      unsigned long total = 0;
      for (const std::string& line : packets) total += static_cast<unsigned long>(Field(line, "length"));
      return total == m_bytesRecord->sent.load();
    })) << packets.size()
        << " packets";
    long previousAck = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
      SCOPED_TRACE(packets[i]);
      EXPECT_EQ(static_cast<long>(i + 1), Field(packets[i], "seq"));
      // Profiling is off in this test, so no packet carries a timestamp.
      EXPECT_NE(std::string::npos, packets[i].find("\"seq_flag\":true,\"ack_flag\":true,\"timestamp\":null,"));
      EXPECT_NE(std::string::npos, packets[i].find("\"accepted\":true"));
      EXPECT_GE(Field(packets[i], "ack"), previousAck);
      previousAck = Field(packets[i], "ack");
    }
    long peerLast = 0;
    for (const std::string& line : m_peer->LinesWith({"\"event\":\"sent\""})) {
      // Packets that only acknowledge are left out when looking for the number of the peer's last
      // packet.
      if (line.find("\"what\":\"ack\"") == std::string::npos) peerLast = std::max(peerLast, Field(line, "seq"));
    }
    EXPECT_GT(peerLast, 0);
    // After the loop previousAck holds the acknowledgement from the engine's last packet.
    EXPECT_EQ(peerLast, previousAck);

    // With compression, what travelled deflated came out of jumbo messages
    // whose records add up to those messages.
    long records = 0;
    // A jumbo message may hold several records or only part of one, so the records are added up
    // instead of counting jumbo messages.
    for (const std::string& line : m_peer->LinesWith({"\"event\":\"jumbo\""})) records += Field(line, "records");
    EXPECT_EQ(static_cast<size_t>(records), Messages({"\"via\":\"jumbo\""}).size());
    if (compression) {
      // Channels 1 to 23 carry 46 packages of the first object and one of the second, then the
      // create, the change, three reference counts and the first delete on channel 5: 53 messages
      // in all.
      EXPECT_GE(records, 50);
    } else {
      EXPECT_EQ(0, records);
    }
    ExpectNoProtocolErrors();
    // The engine ended this connection itself, and its observer is not told of a disconnect with
    // the reason it sent.
    EXPECT_EQ(0u, m_observerRecord->log.Count("disconnected -1100"));
    Disconnect();
  }
}

// With the profiling switch on, packets carry timestamps, packages travel as
// kind 18 with their events and tag, jumbo messages as kind 21.
TEST_F(RenderPeerInteropTest, PeerDecodesProfiledTraffic) {
  // Switched on before Connect, so that the first packet of the connection carries a timestamp as
  // well.
  RepDebug::Instance()->SetProfilingForTesting(true);
  ASSERT_NO_FATAL_FAILURE(Connect(true));
  SmartPointer<RepObject> object = m_context->NewObject(27);
  RepMessageProfileData profile;
  profile.SetTag(RepMessageProfileData::StringToTag("FVDO"));
  // This body goes on channel 27 and stays plain; the next one goes on channel 9 and is deflated.
  // Together they cover tagged packages inside and outside jumbo messages.
  const std::string plain = Filler(2000, 3);
  const std::string deflated = Filler(100, 4);
  object->SendPackage(NewPackage(plain), 27, &profile);
  object->SendPackage(NewPackage(deflated), 9, &profile);
  m_context->Flush();
  ASSERT_TRUE(m_peer->WaitForCount({"\"event\":\"message\"", KindFragment(18)}, 2));
  Lines tagged = Messages({KindFragment(18), "\"tag\":" + std::to_string(RepMessageProfileData::StringToTag("FVDO")) +
                                                 ",\"tag_text\":\"FVDO\",\"data_hex\":\"" + Hex(plain) + "\"," +
                                                 ChannelFragment(27, true)});
  ASSERT_EQ(1u, tagged.size());
  // Handed to the context (1) and to the controller (2), sent (5).
  EXPECT_NE(std::string::npos, tagged[0].find("\"tags\":[[1,")) << tagged[0];
  EXPECT_NE(std::string::npos, tagged[0].find("],[2,")) << tagged[0];
  EXPECT_NE(std::string::npos, tagged[0].find("],[5,")) << tagged[0];
  EXPECT_EQ(1u,
            Messages({KindFragment(18), "\"data_hex\":\"" + Hex(deflated) + "\"," + ChannelFragment(9, true)}).size());
  Lines jumbos = m_peer->LinesWith({"\"event\":\"jumbo\"", "\"kind\":21,"});
  ASSERT_FALSE(jumbos.empty());
  Lines packets = m_peer->LinesWith({"\"event\":\"packet\""});
  ASSERT_FALSE(packets.empty());
  for (const std::string& line : packets) {
    EXPECT_EQ(std::string::npos, line.find("\"timestamp\":null")) << line;
    // The 2000-byte package exceeds this length, so it has to be spread over several packets even
    // with the timestamps added.
    EXPECT_LE(Field(line, "length"), 1343);
  }
  ExpectNoProtocolErrors();
}

// ---------------------------------------------------------------- peer to engine

TEST_F(RenderPeerInteropTest, EngineDecodesWhatThePeerCrafts) {
  constexpr uint32_t kSeed = 0xC0FFEEu;
  std::printf("RenderPeerInteropTest seed 0x%X\n", kSeed);
  for (bool compression : {true, false}) {
    SCOPED_TRACE(compression ? "compression on" : "compression off");
    // The generator starts again from the same seed in each round, so both compression modes get
    // the same objects, priorities and sizes.
    std::mt19937 random(kSeed);
    auto uniform = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    ASSERT_NO_FATAL_FAILURE(Connect(compression));

    constexpr int kObjects = 10;
    // The ids run from 0x80000001 to 0x8000000A. They lie above INT32_MAX, so an id handled as a
    // signed number would turn negative and not be found.
    const uint32_t base = 0x80000001u;
    std::map<uint32_t, Attributes> expectedAttributes;
    std::map<uint32_t, int> priorities;
    // Packages are numbered per object; the engine must keep the order of
    // each priority.
    std::map<uint32_t, std::map<int, std::vector<std::string>>> expectedPackages;
    int packageCount = 0;
    auto package = [&](uint32_t id, int priority, size_t size) {
      // The count of earlier packages times 32 plus the priority is unique within an object,
      // because priorities stay below 32. The third package at priority 6 adds 2 * 32 + 6 = 70 to
      // the part taken from the id.
      std::string body = Filler(size, static_cast<uint32_t>(id * 1000 + expectedPackages[id][priority].size() * 32 +
                                                            static_cast<uint32_t>(priority)));
      // The body is recorded as expected when the command text is built, so each text must be sent
      // exactly once and in the order it was made.
      expectedPackages[id][priority].push_back(body);
      ++packageCount;
      return R"({"cmd":"package","id":)" + std::to_string(id) + ",\"priority\":" + std::to_string(priority) +
             ",\"hex\":\"" + Hex(body) + "\"}";
    };

    // A package before its object's create waits in a placeholder.
    Command(package(base, 6, 10));
    // Many messages held back together: several records share one sync
    // flush and large ones span several jumbo messages.
    Command(R"({"cmd":"hold"})");
    const Attributes everything = EveryKindOfValue();
    for (int i = 0; i < kObjects; ++i) {
      const uint32_t id = base + static_cast<uint32_t>(i);
      // The first object's package has already gone out at priority 6. Giving the object the same
      // priority puts its create on that channel, behind the package.
      const int priority = i == 0 ? 6 : uniform(0, 31);
      priorities[id] = priority;
      Attributes attributes = {{RepObject::kTypeAttribute, PackValue(1003 + i)}, {1, PackValue(uniform(-1000, 1000))}};
      // Objects 0, 3, 6 and 9 carry every kind of value; the others carry a type number of their
      // own and one random integer.
      if (i % 3 == 0) attributes = everything;
      expectedAttributes[id] = attributes;
      Command(R"({"cmd":"create","id":)" + std::to_string(id) + ",\"priority\":" + std::to_string(priority) +
              ",\"attributes\":" + RecordsJson(attributes) + "}");
      for (int n = uniform(1, 6); n > 0; --n) {
        const int p = uniform(0, 31);
        // About one package in ten has 2000 to 20000 bytes; the others have up to 600 and may be
        // empty.
        Command(package(
            id, p,
            uniform(0, 9) == 0 ? static_cast<size_t>(uniform(2000, 20000)) : static_cast<size_t>(uniform(0, 600))));
      }
    }
    Command(R"({"cmd":"hold","on":false})");
    // Changes of existing objects.
    const uint32_t changed = base + 1;
    // Attribute 1 was created as a 32-bit integer and becomes a 64-bit one, so its type has to
    // change too, while "later" is new to the object.
    const Attributes changes = {{1, PackValue(7LL)}, {"later", Blob("zz")}};
    // The changes are merged into the expectation, so the check below also shows that attributes
    // not named in the change stay as they were.
    for (const auto& [key, value] : changes) expectedAttributes[changed][key] = value;
    Command(R"({"cmd":"set","id":)" + std::to_string(changed) + ",\"attributes\":" + RecordsJson(changes) + "}");
    // A plain message cut into packets of odd sizes, and one in a single
    // packet far longer than the engine's own.
    std::string fragmented = package(changed, 26, 300);
    // The message has 305 bytes, 300 for the body and five before it. The cuts fall after bytes 1,
    // 3 and 6, the first two of them inside the four-byte id, then after byte 106. The 199 bytes
    // left over fit into the final piece.
    fragmented.insert(fragmented.size() - 1, R"(,"fragments":[1,2,3,100,500])");
    Command(fragmented);
    std::string oversized = package(changed, 28, 20000);
    // 20000 bytes of body and the five before it make 20005, so the whole message is a single
    // fragment.
    oversized.insert(oversized.size() - 1, R"(,"fragments":[20005])");
    Command(oversized);
    // Packets with timestamps, packages with profile tags (kind 18) and
    // jumbo messages with them (kind 21).
    Command(R"({"cmd":"config","timestamps":true,"jumbo_tags":[[4,1234],[5,99]]})");
    // Channel 4 is deflated when compression is on and channel 27 never is, so tagged packages
    // arrive both ways.
    for (int p : {4, 27}) {
      std::string tagged = package(changed, p, 50);
      tagged.insert(tagged.size() - 1, R"(,"tags":[[5,100],[7,200]],"tag":"FVDO")");
      Command(tagged);
    }
    // With compression this package travels in jumbo messages while jumbo_tags is set. The
    // settings are taken back right after it, so the traffic that follows has neither tags nor
    // timestamps.
    Command(package(changed, 12, 3000));
    Command(R"({"cmd":"config","timestamps":false,"jumbo_tags":null})");
    ASSERT_TRUE(Eventually([&] { return m_ownerRecord->PackageCount() == static_cast<size_t>(packageCount); }, 20000))
        << m_ownerRecord->PackageCount() << " of " << packageCount;

    for (const auto& [id, attributes] : expectedAttributes) {
      SCOPED_TRACE(id);
      SmartPointer<RepObject> object = m_context->GetObject(id);
      ASSERT_TRUE(object);
      EXPECT_EQ(priorities[id], object->GetPriority());
      for (const auto& [key, value] : attributes) {
        EXPECT_TRUE(object->GetAttribute(key) == value)
            << RecordJson(key, value) << " became " << ValueJson(object->GetAttribute(key));
      }
      // Within each priority in order; across priorities any interleaving.
      std::map<int, std::vector<std::string>> got;
      // The Owner does not record the priority of a package, so it is found again by looking the
      // bytes up among the expected bodies.
      for (const std::string& body : m_ownerRecord->Packages(id)) {
        for (const auto& [priority, bodies] : expectedPackages[id]) {
          if (std::find(bodies.begin(), bodies.end(), body) != bodies.end()) got[priority].push_back(body);
        }
      }
      // Comparing whole lists finds a package that was lost, delivered twice or overtaken by
      // another of its own priority.
      EXPECT_TRUE(got == expectedPackages[id]);
      // Exactly one creation is reported for each object, also for the first, whose package came
      // before its create.
      EXPECT_EQ(1u,
                m_observerRecord->log.Count("created " + std::to_string(id) + " p" + std::to_string(priorities[id])));
    }

    // Reference counts, then deletes in one step and in two; traffic for
    // the id between the two steps is dropped.
    const uint32_t counted = base + 2;
    Command(R"({"cmd":"addref","id":)" + std::to_string(counted) + "}");
    Command(R"({"cmd":"addref","id":)" + std::to_string(counted) + "}");
    Command(R"({"cmd":"addref","id":)" + std::to_string(counted) + "}");
    Command(R"({"cmd":"release","id":)" + std::to_string(counted) + "}");
    const uint32_t once = base + 3;
    const uint32_t twice = base + 4;
    // These references keep both objects alive after the deletes, so that IsDeleted can still be
    // asked when GetObject no longer finds them.
    SmartPointer<RepObject> onceObject = m_context->GetObject(once);
    SmartPointer<RepObject> twiceObject = m_context->GetObject(twice);
    Command(R"({"cmd":"delete","id":)" + std::to_string(once) + "}");
    Command(R"({"cmd":"delete","id":)" + std::to_string(twice) + ",\"flag\":1}");
    // The hex spells "late". The package and the second step both use channel 31, so it arrives
    // after the first step and before the second.
    Command(R"({"cmd":"package","id":)" + std::to_string(twice) + R"(,"priority":31,"hex":"6c617465"})");
    Command(R"({"cmd":"delete","id":)" + std::to_string(twice) + R"(,"priority":31,"flag":0})");
    // A record split over two jumbo messages arrives once, after the second.
    const uint32_t split = base + 5;
    const std::string splitBody = Filler(200, 77);
    if (compression) {
      std::string message(4, '\0');
      std::memcpy(message.data(), &split, 4);
      message += '\x02';
      message += splitBody;
      std::string record(4, '\0');
      // The id, the kind and the body make 205 bytes, and the length before them brings the record
      // to 209. The cut at 100 leaves the length and 96 bytes of the message in the first part and
      // the other 109 bytes in the second. Both numbers are copied in the byte order of the host.
      const uint32_t length = static_cast<uint32_t>(message.size());
      std::memcpy(record.data(), &length, 4);
      record += message;
      Command(R"({"cmd":"deflate","channel":7,"hex":")" + Hex(record.substr(0, 100)) + "\"}");
      Command(R"({"cmd":"deflate","channel":7,"hex":")" + Hex(record.substr(100)) + "\"}");
    } else {
      Command(R"({"cmd":"package","id":)" + std::to_string(split) + R"(,"priority":7,"hex":")" + Hex(splitBody) +
              "\"}");
    }
    ASSERT_TRUE(Eventually([&] { return m_ownerRecord->Deletes(once) == 1 && m_ownerRecord->Deletes(twice) == 1; }));
    ASSERT_TRUE(Eventually([&] {
      std::vector<std::string> packages = m_ownerRecord->Packages(split);
      return !packages.empty() && packages.back() == splitBody;
    }));
    const std::vector<std::string> splitPackages = m_ownerRecord->Packages(split);
    // The wait above only shows that the body came last; the count shows that the two parts did
    // not each produce a package.
    EXPECT_EQ(1, std::count(splitPackages.begin(), splitPackages.end(), splitBody));
    // Three references were added and one was released.
    EXPECT_EQ(2, m_context->GetObject(counted)->GetRemoteRefCountForTesting());
    EXPECT_TRUE(onceObject->IsDeleted());
    EXPECT_TRUE(twiceObject->IsDeleted());
    EXPECT_EQ(nullptr, m_context->GetObject(once));
    EXPECT_EQ(nullptr, m_context->GetObject(twice));
    // After the second step nothing may be left of the id: it is no longer dying, and the package
    // in between has not made a placeholder for it.
    EXPECT_FALSE(m_context->IsDyingForTesting(twice));
    EXPECT_FALSE(m_context->HasPlaceholderForTesting(twice));
    for (const std::string& body : m_ownerRecord->Packages(twice)) EXPECT_NE("late", body);

    // The engine acknowledges everything with its next packets: a heartbeat,
    // and once the peer's answer is in, a create.
    m_context->TestConnection();
    ASSERT_TRUE(m_observerRecord->log.WaitFor("rtt"));
    m_context->NewObject(0);
    m_context->Flush();
    std::string report;
    // The acknowledgement needs time to reach the peer, so each attempt asks for a new report
    // until nothing is left unacknowledged.
    ASSERT_TRUE(Eventually([&] {
      report = Report();
      return report.find("\"unacked\":[]") != std::string::npos;
    })) << report;
    EXPECT_NE(std::string::npos, report.find("\"protocol_errors\":[]")) << report;
    ExpectNoProtocolErrors();
    // rfind with position 0 finds only a match at the very beginning, so any event that starts
    // with "disconnected" fails here, whatever its reason.
    for (const std::string& event : m_observerRecord->log.Events())
      EXPECT_NE(0u, event.rfind("disconnected", 0)) << event;
    Disconnect();
  }
}

// ---------------------------------------------------------------- a resumed session

// The peer holds back its acknowledgements, both sides have packets the
// other has not acknowledged when the peer resets the connection, and the
// engine continues on a new one with Reattach: each side sends its packets
// again, oldest first with their old numbers and contents (the peer checks
// every resent packet against the first copy), the other drops them as
// duplicates, and nothing is delivered twice or lost.
TEST_F(RenderPeerInteropTest, ResumedSessionResendsOnBothSidesAndDeliversOnce) {
  for (bool compression : {true, false}) {
    SCOPED_TRACE(compression ? "compression on" : "compression off");
    // With its acknowledgements withheld, the peer leaves the engine holding each packet it has
    // sent, which is what there is to send again later.
    ASSERT_NO_FATAL_FAILURE(Connect(compression, {"--acks", "withhold"}));
    SmartPointer<RepObject> object = m_context->NewObject(25);
    // A long and a short package share plain channel 25, one uses channel 9, which is deflated
    // when compression is on, and one uses channel 0.
    const std::vector<std::pair<int, std::string>> engineSent = {
        {25, Filler(3000, 1)}, {25, "two"}, {9, Filler(2000, 2)}, {0, "urgent"}};
    for (const auto& [priority, body] : engineSent)
      object->SendPackage(NewPackage(body), static_cast<unsigned>(priority));
    m_context->Flush();
    ASSERT_TRUE(m_peer->WaitForCount({"\"event\":\"message\"", KindFragment(2)}, engineSent.size()));
    // The packets of the first connection, kept to be compared one by one with those sent again on
    // the second.
    const Lines firstPackets = m_peer->LinesWith({"\"event\":\"packet\"", "\"conn\":1,"});

    const uint32_t peerObject = 0x80000010u;
    const std::string big = Filler(3000, 3);
    // 2147483664 is 0x80000010, the same id as peerObject.
    Command(R"({"cmd":"create","id":2147483664,"priority":26})");
    Command(R"({"cmd":"package","id":2147483664,"hex":")" + Hex(big) + "\"}");
    // The hex spells "peer6", the text expected at the end.
    Command(R"({"cmd":"package","id":2147483664,"priority":6,"hex":"7065657236"})");
    ASSERT_TRUE(Eventually([&] { return m_ownerRecord->Packages(peerObject).size() == 2; }));
    // Each packet the peer has seen is still kept by the engine, so none has been acknowledged
    // before the reset.
    ASSERT_EQ(firstPackets.size(),
              m_context->GetMessageController()->GetPacketController()->GetUnacknowledgedCountForTesting());

    Command(R"({"cmd":"reset","now":true})");
    ASSERT_TRUE(Eventually([&] {
      for (const std::string& event : m_observerRecord->log.Events()) {
        if (event.rfind("disconnected ", 0) == 0) return true;
      }
      return false;
    }));
    // Sent while there is no connection. It has to wait for Reattach and then go out behind the
    // packets that are sent again.
    object->SendPackage(NewPackage("after"), 25);

    // The same peer process takes a second connection, which it reports as "conn":2. The new
    // stream stays local; m_stream keeps the first one until Disconnect.
    const int fd = m_peer->Connect();
    ASSERT_GE(fd, 0);
    SmartPointer<SocketStream> stream = PairStream::Make(fd, m_thread.get());
    ASSERT_TRUE(m_context->Reattach(stream.get()));
    m_context->Flush();
    ASSERT_TRUE(m_peer->WaitForCount({"\"event\":\"connected\"", "\"session\":\"resumed\""}, 1));
    // Packets dropped as duplicates yield no message, so the first package reported on this
    // connection is the new one.
    ASSERT_TRUE(m_peer->WaitForCount({"\"event\":\"message\"", "\"conn\":2,", KindFragment(2)}, 1));
    Lines again = m_peer->LinesWith({"\"event\":\"packet\"", "\"conn\":2,"});
    ASSERT_GT(again.size(), firstPackets.size());
    // The old packets have to come first and in their old order, with the numbers and lengths they
    // had before, and each is dropped by the peer.
    for (size_t i = 0; i < firstPackets.size(); ++i) {
      SCOPED_TRACE(again[i]);
      EXPECT_EQ(Field(firstPackets[i], "seq"), Field(again[i], "seq"));
      EXPECT_EQ(Field(firstPackets[i], "length"), Field(again[i], "length"));
      EXPECT_NE(std::string::npos, again[i].find("\"accepted\":false,\"drop\":\"duplicate\""));
    }
    // The first new packet takes the next number: after packets 1 to 8, for example, it is 9. Its
    // acceptance shows that the numbering went on across the reset.
    EXPECT_EQ(static_cast<long>(firstPackets.size() + 1), Field(again[firstPackets.size()], "seq"));
    EXPECT_NE(std::string::npos, again[firstPackets.size()].find("\"accepted\":true"));
    Lines after = Messages({"\"conn\":2,", KindFragment(2)});
    ASSERT_EQ(1u, after.size());
    EXPECT_NE(std::string::npos, after[0].find("\"data_hex\":\"" + Hex("after") + "\""));

    // The peer's own packets came again and were dropped; new ones arrive.
    EXPECT_GT(m_peer->LinesWith({"\"event\":\"sent\"", "\"conn\":2,", "\"what\":\"retransmit\""}).size(), 2u);
    // The hex spells "new". The peer sends this package only after the resumption, so it must be
    // delivered although the resent copies before it were dropped.
    Command(R"({"cmd":"package","id":2147483664,"priority":6,"hex":"6e6577"})");
    ASSERT_TRUE(Eventually([&] { return m_ownerRecord->Packages(peerObject).size() == 3; }));
    // Three entries in this order show that the first two packages, delivered before the reset,
    // were not delivered again.
    EXPECT_EQ((std::vector<std::string>{big, "peer6", "new"}), m_ownerRecord->Packages(peerObject));
    EXPECT_EQ(1u, m_observerRecord->log.Count("created 2147483664 p26"));

    // Once the peer acknowledges, the engine keeps nothing.
    Command(R"({"cmd":"ack"})");
    // The acknowledgement is handled on the socket thread, so the count may take a moment to reach
    // zero.
    EXPECT_TRUE(Eventually([&] {
      return m_context->GetMessageController()->GetPacketController()->GetUnacknowledgedCountForTesting() == 0;
    }));
    ExpectNoProtocolErrors();
    Disconnect();
  }
}

}  // namespace
}  // namespace quorvex
