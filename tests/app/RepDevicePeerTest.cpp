// The device object over a real session with the independent rendering
// peer (testing/peers/render_peer.py), which decodes the device's packages
// by kind from its own reading of the wire format and sends device messages
// built the same way.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/RepDevice.h"
#include "tests/app/DeviceTestSupport.h"
#include "tests/integration/IntegrationTestSupport.h"

namespace quorvex {
namespace {

using integration_test::Has;

// Runs one real session against the peer process. SetUp prepares the session and zone,
// ConnectDevice brings up the device, and the tests then check both ends: JSON event lines from
// the peer for what the device sent, and recorded callbacks for what it received.
class DevicePeerTest : public integration_test::PeerSessionTest {
 protected:
  DevicePeerTest() : PeerSessionTest("device-peer-test") {}

  void SetUp() override {
    PeerSessionTest::SetUp();
    // The zone's name and offset do not depend on the date.
    platform::SetTimeZoneForTesting("UTC");
  }
  // The device is released while the session it was created on still exists; the base TearDown
  // comes after.
  void TearDown() override {
    m_device = nullptr;
    PeerSessionTest::TearDown();
  }

  // Returns void because the fatal assertions need it. Such an assertion leaves only this
  // function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void ConnectDevice() {
    ASSERT_TRUE(m_peer.Start({"--handshake"}));
    SmartPointer<SocketStream> stream = ConnectToPeer();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(m_session->ConnectWithSocketStream(stream, "", false, false));
    // The device is created on the session's context only once the connection has reported
    // completion with code 0.
    ASSERT_TRUE(m_observer.WaitForCount("complete", 1));
    ASSERT_EQ("complete 0", m_observer.With("complete").back());
    m_device = RepDevice::NewFromLocal(&m_callback, m_session->GetContext().get(), "iOS", {"DejaVuSans.ttf"},
                                       {"MTLmr3m.ttf"});
    ASSERT_TRUE(m_device);
    // Kept as text because it is only ever spliced into JSON, both in commands and in the patterns
    // searched for in the peer's lines.
    m_id = std::to_string(m_device->GetRepObject()->GetObjectId());
    // The locale package follows the creation, so once it is seen the peer has logged both. The
    // commas inside the patterns close the numbers: without them id 1 would also match 12, and
    // kind 1 would match 17 and 18.
    ASSERT_TRUE(WaitForEvent({"\"event\":\"device_package\"", "\"id\":" + m_id + ",", "\"kind\":1,"}));
  }

  // Server messages arrive asynchronously, so the recorded calls are polled until one equals the
  // whole text, arguments included. Returns false if none turns up in time.
  bool WaitForCall(const std::string& call) {
    return replication_test::Eventually([&] {
      for (const std::string& c : m_callback.Calls()) {
        if (c == call) return true;
      }
      return false;
    });
  }

  device_test::FixedDeviceFacts m_facts;
  // Declared before m_device, so it is destroyed after it and the pointer handed to the device
  // stays valid.
  device_test::RecordingCallback m_callback;
  SmartPointer<RepDevice> m_device;
  std::string m_id;
};

// Builds one attribute as the peer prints it: Record(Key(1), Int(1)) gives
// {"key":1,"value":{"t":"i32","v":1}}. The pieces are joined as they are, without JSON escaping,
// so texts with quotes or control characters must not be passed.
std::string Record(const std::string& key, const std::string& value) {
  return "{" + key + ",\"value\":" + value + "}";
}
std::string Str(const std::string& text) { return "{\"t\":\"str\",\"v\":\"" + text + "\"}"; }
std::string Int(int value) { return "{\"t\":\"i32\",\"v\":" + std::to_string(value) + "}"; }
std::string Key(int key) { return "\"key\":" + std::to_string(key); }
std::string Name(const std::string& name) { return "\"name\":\"" + name + "\""; }

TEST_F(DevicePeerTest, CreationArrivesWithItsAttributesInOrderThenTheLocale) {
  ASSERT_NO_FATAL_FAILURE(ConnectDevice());
  // The attribute records of the one creation message, in the order the
  // replication protocol writes them (number keys, then names byte-wise).
  const std::string attributes =
      "\"attributes\":[" + Record(Key(-1), Str("device")) + "," + Record(Key(0), Str("iOS")) + "," +
      Record(Key(1), Int(1)) + "," + Record(Key(4), Str("iPhone")) + "," +
      Record(Key(5), Str("CPU iPhone OS 16_4_1 like Mac OS X")) + "," +
      Record(Key(6), Str("Version/16.4.1 Mobile/20E252")) + "," + Record(Key(10), Int(80)) + "," +
      Record(Key(11), Int(0)) + "," + Record(Key(12), "{\"t\":\"arr\",\"v\":[" + Str("DejaVuSans.ttf") + "]}") + "," +
      Record(Key(13), Int(1)) + "," + Record(Key(15), Int(1)) + "," +
      Record(Key(27), "{\"t\":\"arr\",\"v\":[" + Str("MTLmr3m.ttf") + "]}") + "," +
      Record(Name("Support Transparent VP8 codec"), Int(1)) + "," + Record(Name("Support VP8 codec"), Int(1)) + "," +
      Record(Name("Support flash video player"), Int(1)) + "," + Record(Name("Support repost form dialog"), Int(1)) +
      "," + Record(Name("Support video player"), Int(1)) + "," + Record(Name("Timezone name"), Str("UTC")) + "," +
      Record(Name("Timezone offset"), Int(0)) + "]";
  const std::vector<std::string> creations =
      m_peer.LinesWith({"\"event\":\"message\"", "\"kind\":3,", "\"id\":" + m_id + ","});
  // Exactly one creation message: attributes sent separately afterwards would not be in it and
  // would fail the comparison below.
  ASSERT_EQ(creations.size(), 1u);
  // One contiguous string is searched for, so a missing, extra or reordered record fails.
  // Byte-wise order puts capitals first: "Support Transparent" and "Support VP8" come before
  // "Support flash".
  EXPECT_TRUE(Has(creations[0], attributes)) << creations[0] << "\n" << attributes;
  EXPECT_TRUE(Has(creations[0], "\"priority\":16"));

  const std::vector<std::string> locale = m_peer.LinesWith({"\"event\":\"device_package\"", "\"id\":" + m_id + ","});
  ASSERT_EQ(locale.size(), 1u);
  EXPECT_TRUE(Has(locale[0], "\"channel\":16,\"kind\":1,\"name\":\"user_agent_locale\","
                             "\"fields\":{\"locale\":\"pt-BR\"}}"))
      << locale[0];
  // The creation came first.
  const std::vector<std::string>& lines = m_peer.Lines();
  // Position of a whole line in the peer's log, which is in order of arrival.
  const auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  EXPECT_LT(at(creations[0]), at(locale[0]));
  EXPECT_TRUE(m_peer.LinesWith({"\"event\":\"protocol_error\""}).empty());
}

TEST_F(DevicePeerTest, ServerChangesOfWatchedAttributesReachTheirCallbacks) {
  ASSERT_NO_FATAL_FAILURE(ConnectDevice());
  // Seven attributes go out in one command. Six of them have a callback to wait for; key 10, the
  // proxy port, has none and is checked through its reader afterwards.
  ASSERT_TRUE(Command("{\"cmd\":\"set\",\"id\":" + m_id +
                      ",\"priority\":16,\"attributes\":{\"11\":1,\"14\":1,\"17\":1,\"18\":1,\"19\":1,\"20\":2,"
                      "\"10\":8080}}"));
  for (const char* call : {"OnSetEnableTextReflow(1)", "OnSetDoNotTrack(1)", "OnSetFixedPosition(1)",
                           "OnEnableGPS(1)", "OnSetEnableSpeedOverflowScroll(1)", "OnSetFixedPositionConfiguration(2)"}) {
    EXPECT_TRUE(WaitForCall(call)) << call;
  }
  EXPECT_EQ(m_device->GetHttpProxyPort(), 8080);
  EXPECT_TRUE(m_device->IsFixedPositionEnabled());
}

TEST_F(DevicePeerTest, MessagesByKindBothWays) {
  ASSERT_NO_FATAL_FAILURE(ConnectDevice());
  // A ping from the server is answered with one byte at priority 16, and
  // nobody is told.
  m_callback.Clear();
  ASSERT_TRUE(Command("{\"cmd\":\"device\",\"id\":" + m_id + ",\"kind\":\"ping\"}"));
  ASSERT_TRUE(WaitForEvent({"\"event\":\"device_package\"", "\"channel\":16,\"kind\":18,\"name\":\"ping_answer\","
                            "\"fields\":{}}"}));
  // Checked only after the answer has reached the peer, so the device has certainly handled the
  // ping by now.
  EXPECT_TRUE(m_callback.Calls().empty());
  // A server log line with control characters, and the server's answer to
  // the device's own ping.
  ASSERT_TRUE(Command("{\"cmd\":\"device\",\"id\":" + m_id +
                      ",\"kind\":\"server_log\",\"fields\":{\"tag\":\"render\",\"line\":\"queue\\t3\\n\"}}"));
  // The command carries JSON escapes; the callback must receive the real tab and newline
  // characters.
  EXPECT_TRUE(WaitForCall("OnWriteServerLog(render|queue\t3\n)"));
  m_device->Ping();
  ASSERT_TRUE(WaitForEvent({"\"event\":\"device_package\"", "\"channel\":16,\"kind\":17,\"name\":\"ping\""}));
  ASSERT_TRUE(Command("{\"cmd\":\"device\",\"id\":" + m_id + ",\"kind\":\"ping_answer\"}"));
  EXPECT_TRUE(WaitForCall("OnAckPing()"));
  ASSERT_TRUE(Command("{\"cmd\":\"device\",\"id\":" + m_id +
                      ",\"kind\":\"download_prompt\",\"fields\":{\"download\":{\"request\":7,\"uuid\":\"" +
                      std::string(32, 'a') + "\"},\"url\":\"u\",\"file_name\":\"f.zip\",\"length\":123}}"));
  // The 32 hex digits sent in lower case are reported in upper case. Fields left out of the
  // command come through as empty texts between the bars, not as a failure.
  EXPECT_TRUE(WaitForCall("OnConfirmDownload(7:" + std::string(32, 'A') + "|u||f.zip|||123)"));

  // The device's authentication answer, decoded by the peer field by field
  // in wire order.
  m_device->RespondAuth("h.example", "Realm", true, "user", "pw");
  EXPECT_TRUE(WaitForEvent({"\"event\":\"device_package\"",
                            "\"kind\":10,\"name\":\"auth_answer\",\"fields\":{\"accepted\":true,\"user\":\"user\","
                            "\"password\":\"pw\",\"host\":\"h.example\",\"realm\":\"Realm\"}}"}));
  // Every device package the peer saw decoded whole.
  for (const std::string& line : m_peer.LinesWith({"\"event\":\"device_package\""})) {
    EXPECT_FALSE(Has(line, "\"error\"")) << line;
    EXPECT_FALSE(Has(line, "\"trailing\"")) << line;
  }
  EXPECT_TRUE(m_peer.LinesWith({"\"event\":\"protocol_error\""}).empty());
}

}  // namespace
}  // namespace quorvex
