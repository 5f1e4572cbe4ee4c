// The fast event channel over a real session with the independent rendering
// peer (testing/peers/render_peer.py): the peer announces its UDP fast event
// port, the session makes the channel as it is announced, and the peer
// reports every datagram that reaches the port, read from its own reading of
// the wire format, answers the device's probes and probes the device.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/FastEventChannel.h"
#include "app/RepView.h"
#include "testing/Hex.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fixtures/ViewTestSupport.h"
#include "tests/integration/IntegrationTestSupport.h"

namespace quorvex {
namespace {

using integration_test::Has;

constexpr uint32_t kChannelId = 0x80000031u;

// Makes the channel when the session announces one, as the browser client
// does, replacing an earlier one. Called on the protocol thread.
class ChannelMaker : public RepContextCallback {
 public:
  void OnObjectCreated(RepContext*, SmartPointer<RepObject> object) override {
    if (!FastEventChannel::IsObject(object)) return;
    SmartPointer<FastEventChannelClient> channel = FastEventChannelClient::Create(object);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_channel = channel;
  }
  void OnContextDisconnected(RepContext*, int) override {}
  void OnContextSuspended(RepContext*, bool) override {}
  void OnContextUpdateRoundTripDelay(RepContext*, int) override {}

  SmartPointer<FastEventChannelClient> Channel() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_channel;
  }

 private:
  std::mutex m_mutex;
  SmartPointer<FastEventChannelClient> m_channel;
};

std::string PackedHex(const BrowserInputEvent& event) {
  void* data = nullptr;
  uint32_t size = 0;
  void (*freeFunction)(void*) = nullptr;
  EXPECT_TRUE(event.SerializePackData(data, size, freeFunction));
  const std::string hex = testing_support::ToHex(std::string(static_cast<char*>(data), size));
  freeFunction(data);
  return hex;
}

std::string LeHex(uint32_t value) {
  const char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
                         static_cast<char>(value >> 24)};
  return testing_support::ToHex(std::string(bytes, 4));
}

class FastEventChannelPeerTest : public integration_test::PeerSessionTest {
 protected:
  FastEventChannelPeerTest() : PeerSessionTest("fast-event-peer-test") {}

  void TearDown() override {
    m_session->UnregisterContextCallback(&m_maker);
    if (SmartPointer<FastEventChannelClient> channel = m_maker.Channel()) channel->Delete();
    if (m_view) m_view->Delete();
    m_view = nullptr;
    PeerSessionTest::TearDown();
    platform::RunLoop::Main().RunUntilIdle();
  }

  // A session with a page view, then the peer's fast event port announced
  // (attribute 0 one wrap of 16 bits above the port, which the channel cuts
  // off) and the channel made from it.
  void Open() {
    ASSERT_TRUE(m_peer.Start({"--handshake"}));
    m_session->RegisterContextCallback(&m_maker);
    SmartPointer<SocketStream> stream = ConnectToPeer();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(m_session->ConnectWithSocketStream(stream, "", false, false));
    ASSERT_TRUE(m_observer.WaitForCount("complete", 1));
    RepView::InitSettings settings;
    settings.activated = true;
    m_view = RepView::NewFromLocal(&m_recorder, m_session->GetContext().get(), RxIntRect(0, 0, 320, 480),
                                   "http://page.test/", settings);
    ASSERT_TRUE(m_view);
    m_viewId = m_view->GetRepObject()->GetObjectId();
    m_port = m_peer.StartFastEvents();
    ASSERT_GT(m_port, 0);
    ASSERT_TRUE(Command("{\"cmd\":\"create\",\"id\":" + std::to_string(kChannelId) +
                        ",\"priority\":16,\"type\":\"FastEventChannel\",\"attributes\":{\"0\":" +
                        std::to_string(m_port + 65536) + "}}"));
    ASSERT_TRUE(replication_test::Eventually([&] { return (m_channel = m_maker.Channel()).get() != nullptr; }));
    EXPECT_EQ(m_channel->GetServerAddress().ToString(), "127.0.0.1:" + std::to_string(m_port));
  }

  // The status lines the channel has logged.
  std::vector<std::string> StatusLines() {
    std::vector<std::string> found;
    for (const std::string& line : m_log.Lines()) {
      if (Has(line, "INFO: FastEventChannel status with ")) found.push_back(line);
    }
    return found;
  }

  testing_support::LogCapture m_log;
  ChannelMaker m_maker;
  view_test::CallLog m_calls;
  view_test::ViewRecorder m_recorder{m_calls};
  SmartPointer<RepView> m_view;
  SmartPointer<FastEventChannelClient> m_channel;
  uint32_t m_viewId = 0;
  int m_port = 0;
};

TEST_F(FastEventChannelPeerTest, EventsReachTheFastEventPortAsWellAsTheView) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // As the page sends input: the view package, a flush, then the datagram.
  BrowserInputEvent click(BrowserInputEvent::kClick, 11, 22, 33, 44, 0);
  m_view->InputEvent(click);
  m_session->GetContext()->Flush();
  ASSERT_TRUE(m_channel->SendWebViewEvent(m_view.get(), click));
  const std::string packed = PackedHex(click);
  std::string line;
  ASSERT_TRUE(WaitForEvent({"\"event\":\"fast_datagram\"", "\"kind\":0,"}, &line));
  // Kind 0, the view's id, the packed event in a short tagged blob.
  char blobHeader[8];
  snprintf(blobHeader, sizeof blobHeader, "0e%02x", static_cast<unsigned>(packed.size() / 2));
  EXPECT_TRUE(Has(line, "\"hex\":\"00" + LeHex(m_viewId) + blobHeader + packed + "\"")) << line;
  EXPECT_TRUE(Has(line, "\"object_id\":" + std::to_string(m_viewId) + ",\"packed\":\"" + packed + "\"")) << line;
  EXPECT_FALSE(Has(line, "\"error\"")) << line;
  EXPECT_FALSE(Has(line, "\"trailing\"")) << line;
  EXPECT_TRUE(WaitForEvent({"\"event\":\"view_package\"", "\"name\":\"input_event\"", packed}));

  // Typed text stays inside the session; the mouse press that follows is
  // the next datagram.
  const BrowserInputEvent text(BrowserInputEvent::kTextInput, std::string("password"), 0);
  m_view->InputEvent(text);
  EXPECT_FALSE(m_channel->SendWebViewEvent(m_view.get(), text));
  const BrowserInputEvent press(BrowserInputEvent::kMouseDown, 1, 2, 1, 2, 0);
  ASSERT_TRUE(m_channel->SendFlashFullscreenEvent(nullptr, press));
  ASSERT_TRUE(WaitForEvent({"\"event\":\"fast_datagram\"", "\"kind\":1,"}, &line));
  EXPECT_TRUE(Has(line, "\"object_id\":0,\"packed\":\"" + PackedHex(press) + "\"")) << line;
  EXPECT_EQ(m_peer.LinesWith({"\"event\":\"fast_datagram\""}).size(), 2u);
  EXPECT_TRUE(m_peer.LinesWith({"\"event\":\"protocol_error\""}).empty());
}

TEST_F(FastEventChannelPeerTest, RoundTripsBothWaysAndStrangersIgnored) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // The device probes, the peer answers, the device logs its estimate.
  ASSERT_TRUE(m_channel->TestRoundTripTime());
  std::string line;
  ASSERT_TRUE(WaitForEvent({"\"event\":\"fast_datagram\"", "\"kind\":2,", "\"seq\":1,", "\"answered\":true"}, &line));
  ASSERT_TRUE(replication_test::Eventually([&] { return StatusLines().size() == 1; }));
  const std::string server = "status with 127.0.0.1:" + std::to_string(m_port) + " RTT:";
  EXPECT_TRUE(Has(StatusLines()[0], server)) << StatusLines()[0];

  // The peer probes; the device answers with the sequence and the stamp.
  ASSERT_TRUE(Command("{\"cmd\":\"fast_probe\",\"seq\":3,\"stamp\":123456}"));
  ASSERT_TRUE(WaitForEvent({"\"event\":\"fast_datagram\"", "\"kind\":3,", "\"seq\":3,", "\"probe_stamp\":123456,"}));

  // An answer to the device's probe from another port is dropped; the same
  // bytes from the server's port count.
  const std::string answer = "03" + LeHex(1) + LeHex(1000) + LeHex(1000);
  ASSERT_TRUE(Command("{\"cmd\":\"fast_send\",\"hex\":\"" + answer + "\",\"stranger\":true}"));
  ASSERT_TRUE(Command("{\"cmd\":\"fast_send\",\"hex\":\"" + answer + "\"}"));
  ASSERT_TRUE(replication_test::Eventually([&] { return StatusLines().size() == 2; }));
  for (const std::string& status : StatusLines()) EXPECT_TRUE(Has(status, server)) << status;
  EXPECT_TRUE(replication_test::Eventually([&] {
    for (const std::string& l : m_log.Lines()) {
      if (Has(l, "WARNING! FastEventChannel objectId:0x" + std::string("80000031") + " ignores datagrams from")) {
        return true;
      }
    }
    return false;
  }));
}

}  // namespace
}  // namespace quorvex
