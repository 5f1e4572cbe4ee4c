// A display on a real replication connection to the independent peer
// (testing/peers/render_peer.py) acting as the plug-in host: the peer sees
// the display's creation, answers with a content format and vpxenc frames,
// and receives an acknowledgement for every frame the display decoded.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pepper/PrDisplayRemote.h"
#include "protocol/RepSession.h"
#include "protocol/RepSocketContext.h"
#include "testing/peers/RenderPeerProcess.h"
#include "tests/pepper/PrDisplayTestSupport.h"
#include "tests/protocol/ProtocolTestSupport.h"

namespace quorvex {
namespace {

using pepper_test::DrainVideoRunner;
using pepper_test::RecordingDelegate;
using protocol_test::Drain;
using protocol_test::PairStream;
using testing_support::RenderPeerProcess;

class PrDisplayPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_thread = SocketThread::Create("PlugInSocket");
    ASSERT_TRUE(m_thread->Start());
    ASSERT_TRUE(m_peer.Start({"--no-compression"}));
    const int fd = m_peer.Connect();
    ASSERT_GE(fd, 0);
    m_stream = PairStream::Make(fd, m_thread.get());
    m_context = new RepSocketContext(RepContext::CONTEXT_TYPE_CLIENT, 10, true);
    ASSERT_TRUE(m_context->Attach(m_stream.get(), true));
    ASSERT_TRUE(m_peer.WaitFor([](const std::string& l) { return l.find("\"event\":\"connected\"") != std::string::npos; }));
  }

  void TearDown() override {
    if (m_display) m_display->Delete();
    m_display = nullptr;
    DrainVideoRunner();
    if (m_context) m_context->Detach();
    m_context = nullptr;
    m_peer.Stop();
    Drain(m_thread.get());
    m_stream = nullptr;
    m_thread->Stop(false);
  }

  // Connects a display and answers its creation with the peer's video.
  uint32_t ConnectAndPlay(const std::string& videoOptions) {
    m_display = new PrDisplayRemote(nullptr, &m_delegate);
    m_display->Connect(m_context.get(), 7);
    m_context->Flush();
    const uint32_t id = m_display->GetRepObject()->GetObjectId();
    const std::string created = "\"kind\":3,";
    EXPECT_TRUE(m_peer.WaitFor([&](const std::string& l) {
      return l.find("\"event\":\"message\"") != std::string::npos && l.find(created) != std::string::npos &&
             l.find("PrDisplay") != std::string::npos;
    }));
    EXPECT_TRUE(m_peer.Send(R"({"cmd":"display_video","id":)" + std::to_string(id) + videoOptions + "}"));
    return id;
  }

  // Acknowledgement packages (kind 4) the peer received for the object.
  size_t AcksAtPeer(uint32_t id) {
    return m_peer.LinesWith({"\"event\":\"message\"", "\"kind\":2,", "\"id\":" + std::to_string(id) + ",",
                             "\"data_hex\":\"04"})
        .size();
  }

  RenderPeerProcess m_peer;
  SmartPointer<SocketThread> m_thread;
  SmartPointer<SocketStream> m_stream;
  SmartPointer<RepSocketContext> m_context;
  RecordingDelegate m_delegate;
  SmartPointer<PrDisplayRemote> m_display;
};

TEST_F(PrDisplayPeerTest, OpaqueClipFromTheHostIsDecodedAndAcknowledged) {
  const uint32_t id = ConnectAndPlay(R"(,"width":96,"height":64,"frames":5,"first_frame":20)");
  ASSERT_TRUE(m_peer.WaitForCount({"\"event\":\"display_video\""}, 1));
  ASSERT_TRUE(m_peer.WaitForCount({"\"event\":\"message\"", "\"data_hex\":\"04"}, 5));
  ASSERT_TRUE(DrainVideoRunner());
  EXPECT_EQ(AcksAtPeer(id), 5u);
  EXPECT_EQ(m_peer.LinesWith({"\"data_hex\":\"0418000000\""}).size(), 1u);  // frame 24
  const std::vector<pepper_test::DelegateCall> calls = m_delegate.Calls();
  size_t frames = 0;
  for (const auto& call : calls) {
    if (call.what == "format") {
      EXPECT_EQ(call.width, 96);
      EXPECT_TRUE(call.opaque);
    }
    if (call.what != "frame") continue;
    ++frames;
    ASSERT_TRUE(call.color);
    EXPECT_EQ(call.color->width, 96);
    EXPECT_EQ(call.color->height, 64);
    EXPECT_FALSE(call.alpha);
  }
  EXPECT_EQ(frames, 5u);
  EXPECT_TRUE(m_peer.LinesWith({"\"event\":\"protocol_error\""}).empty());
}

TEST_F(PrDisplayPeerTest, AlphaClipFromTheHostCarriesAlphaFrames) {
  const uint32_t id = ConnectAndPlay(R"(,"width":48,"height":32,"frames":4,"alpha":true)");
  ASSERT_TRUE(m_peer.WaitForCount({"\"event\":\"message\"", "\"data_hex\":\"04"}, 4));
  ASSERT_TRUE(DrainVideoRunner());
  EXPECT_EQ(AcksAtPeer(id), 4u);
  size_t frames = 0;
  for (const auto& call : m_delegate.Calls()) {
    if (call.what != "frame") continue;
    ++frames;
    ASSERT_TRUE(call.color);
    ASSERT_TRUE(call.alpha);
    EXPECT_EQ(call.alpha->width, 48);
  }
  EXPECT_EQ(frames, 4u);
  // The host deletes the display: the delegate hears it once.
  EXPECT_TRUE(m_peer.Send(R"({"cmd":"delete","priority":16,"id":)" + std::to_string(id) + "}"));
  EXPECT_TRUE(m_delegate.WaitForCount("will-delete", 1));
  EXPECT_TRUE(m_display->GetRepObject()->IsDeleted());
  EXPECT_EQ(m_delegate.Count("will-delete"), 1u);
}

}  // namespace
}  // namespace quorvex
