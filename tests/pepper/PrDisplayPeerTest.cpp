// A display on a real replication connection to the independent peer
// (testing/peers/render_peer.py) acting as the plug-in host: the peer sees
// the display's creation, answers with a content format and vpxenc frames,
// and receives an acknowledgement for every frame the display decoded; it
// sends Opus audio made with opusenc and switches the microphone and camera
// on, acknowledging and reporting what the display captured.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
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

// Base fixture: a socket thread, the peer process and an attached client context, joined by one
// stream. m_display stays null until a test connects one, and the display is given a raw pointer
// to a delegate in the fixture, so TearDown must let go of the display before the members are
// destroyed.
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

  // The order matters: the display is deleted while its context is still attached, the video
  // runner is drained so that queued decoding is over, and only then is the context detached. The
  // socket thread is drained after the peer stops and is itself stopped last. GoogleTest runs this
  // even when an ASSERT ended SetUp early, hence the null checks.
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
    // videoOptions is pasted straight after the id, so it must start with a comma: id 5 with
    // ,"width":96 gives "id":5,"width":96 in the command.
    EXPECT_TRUE(m_peer.Send(R"({"cmd":"display_video","id":)" + std::to_string(id) + videoOptions + "}"));
    return id;
  }

  // Acknowledgement packages (kind 4) the peer received for the object.
  size_t AcksAtPeer(uint32_t id) {
    // The message kind is 2; the 4 is the first payload byte, seen as 04 at the start of the hex.
    // The comma after the id keeps id 1 from also matching 12.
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
  // Five frames from 20 end at 24, which is 0x18: kind 04, then 18 00 00 00 with the low byte
  // first. The closing quote makes the match cover the whole payload.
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

// Plays what the host sends and answers capture requests with a tone and a
// moving pattern.
class AudioCaptureDelegate : public RecordingDelegate {
 public:
  // The block is owned here and freed once its samples are copied out. Its bytes are read as
  // 16-bit samples, and the largest absolute value is kept with the stream number so that a test
  // can tell sound from silence.
  void OnPrDisplayReceiveAudio(PrDisplayRemote*, unsigned streamId, unsigned, BlockStream* block) override {
    // A tone decodes to sound, not silence.
    std::vector<int16_t> pcm(block->GetSize() / 2);
    block->GetIterator().PeekData(pcm.data(), static_cast<uint32_t>(pcm.size() * 2));
    delete block;
    int peak = 0;
    // Widened to int first, so that -32768 becomes 32768, which an int16_t could not hold.
    for (int16_t s : pcm) peak = std::max(peak, std::abs(static_cast<int>(s)));
    blocks.Add({streamId, peak});
  }
  void OnPrDisplaySetAudioMicEnabled(PrDisplayRemote*, bool on) override { switches.Add(on ? "mic on" : "mic off"); }
  void OnPrDisplaySetVideoCaptureEnabled(PrDisplayRemote*, bool on) override {
    switches.Add(on ? "camera on" : "camera off");
  }
  // size counts bytes, and a stereo frame of 16-bit samples takes 4: 3840 bytes hold 960 frames,
  // 20 ms at 48000 per second. done is set after the buffer is filled, since it tells the
  // requester that the samples are ready.
  void OnPrDisplayRequestInputAudio(PrDisplayRemote*, unsigned long size, void* buffer, WaitableEvent* done) override {
    auto* out = static_cast<int16_t*>(buffer);
    for (unsigned long i = 0; i < size / 4; ++i) {
      // Adding m_micFrames carries the phase on from the previous buffer; starting at zero again
      // would put a jump in the 330 Hz tone. Both channels get the same sample.
      out[2 * i] = out[2 * i + 1] = static_cast<int16_t>(5000 * std::sin(2 * M_PI * 330 * (m_micFrames + i) / 48000.0));
    }
    m_micFrames += size / 4;
    done->Set();
  }
  // Hands back a new I420 bitmap through frame before setting done. Both chroma planes are read
  // from one buffer filled with 128, so the picture is grey; 64 by 48 luma needs 32 by 24 chroma.
  void OnPrDisplayRequestVideoCameraFrame(PrDisplayRemote*, SmartPointer<GxYuvBitmap>* frame,
                                          WaitableEvent* done) override {
    std::vector<uint8_t> y(64 * 48), uv(32 * 24, 128);
    for (int r = 0; r < 48; ++r) {
      // The pattern brightens by 18 a frame and wraps at 256: the top left pixel is 0, then 18,
      // then 36, and the bottom right one of the first frame is 110 * 3 = 330, stored as 74.
      for (int c = 0; c < 64; ++c) y[r * 64 + c] = static_cast<uint8_t>((c + r + m_cameraFrames * 6) * 3);
    }
    ++m_cameraFrames;
    *frame = new GxYuvBitmap(GxYuvBitmap::kFormatI420, 64, 48, y.data(), uv.data(), uv.data(), 64, 32, 32, true);
    done->Set();
  }
  struct Block {
    unsigned stream;
    int peak;
  };
  testing_support::WaitableLog<Block> blocks;
  testing_support::WaitableLog<std::string> switches;

 private:
  unsigned long m_micFrames = 0;
  int m_cameraFrames = 0;
};

// Uses the base connection but gives the display m_capture in place of m_delegate. As a member of
// the derived class m_capture is destroyed before the base members, which relies on the base
// TearDown having dropped the display by then.
class PrDisplayPeerCaptureTest : public PrDisplayPeerTest {
 protected:
  uint32_t ConnectDisplay() {
    m_display = new PrDisplayRemote(nullptr, &m_capture);
    m_display->Connect(m_context.get(), 7);
    m_context->Flush();
    const uint32_t id = m_display->GetRepObject()->GetObjectId();
    EXPECT_TRUE(m_peer.WaitFor([&](const std::string& l) {
      return l.find("\"event\":\"message\"") != std::string::npos && l.find("\"kind\":3,") != std::string::npos &&
             l.find("PrDisplay") != std::string::npos;
    }));
    return id;
  }
  size_t PackagesAtPeer(uint32_t id, const std::string& hexPrefix) {
    return m_peer.LinesWith({"\"event\":\"message\"", "\"kind\":2,", "\"id\":" + std::to_string(id) + ",",
                             "\"data_hex\":\"" + hexPrefix})
        .size();
  }
  AudioCaptureDelegate m_capture;
};

TEST_F(PrDisplayPeerCaptureTest, OpusencPacketsFromTheHostArePlayedAndAcknowledged) {
  const uint32_t id = ConnectDisplay();
  const std::string target = ",\"id\":" + std::to_string(id);
  ASSERT_TRUE(m_peer.Send(R"({"cmd":"display_audio","packets":8,"first_sequence":100)" + target + "}"));
  ASSERT_TRUE(m_peer.Send(R"({"cmd":"display_audio","stream":3,"packets":5,"block":7680)" + target + "}"));
  ASSERT_TRUE(m_peer.WaitForCount({"\"event\":\"display_audio\""}, 2));
  ASSERT_TRUE(m_capture.blocks.WaitForCount(13));
  // The two streams are acknowledged differently: stream 3 with package 0d and the stream number
  // 03 00 00 00, the stream of the first command with package 05 and the sequence number.
  ASSERT_TRUE(m_peer.WaitForCount({"\"event\":\"message\"", "\"data_hex\":\"0d03000000"}, 5));
  ASSERT_TRUE(m_peer.WaitForCount({"\"event\":\"message\"", "\"data_hex\":\"05"}, 8));
  EXPECT_EQ(PackagesAtPeer(id, "0564000000"), 1u);  // sequence 100
  EXPECT_EQ(PackagesAtPeer(id, "056b000000"), 1u);  // sequence 107
  // A block counts as loud above a peak of 1000. Two streams may each have one quiet first block,
  // so 13 - 2 = 11 must be loud.
  size_t loud = 0;
  for (const auto& block : m_capture.blocks.Entries()) loud += block.peak > 1000;
  // The decoder's first packet starts from silence.
  EXPECT_GE(loud, 11u);
  EXPECT_TRUE(m_peer.LinesWith({"\"event\":\"protocol_error\""}).empty());
}

TEST_F(PrDisplayPeerCaptureTest, TheHostSwitchesCaptureOnAndGetsMicrophoneAndCameraData) {
  const uint32_t id = ConnectDisplay();
  const std::string target = ",\"id\":" + std::to_string(id);
  ASSERT_TRUE(m_peer.Send(R"({"cmd":"display_capture","mic":true,"camera":true)" + target + "}"));
  // Waiting for several microphone (0c) and camera (01) packages shows that capture goes on past
  // the first request.
  ASSERT_TRUE(m_peer.WaitForCount({"\"event\":\"message\"", "\"data_hex\":\"0c00000000"}, 10));
  ASSERT_TRUE(m_peer.WaitForCount({"\"event\":\"message\"", "\"data_hex\":\"01"}, 4));
  ASSERT_TRUE(m_peer.Send(R"({"cmd":"display_capture","mic":false,"camera":false)" + target + "}"));
  ASSERT_TRUE(m_capture.switches.WaitForCount(4));
  EXPECT_FALSE(m_display->HasMicThreadForTesting());
  EXPECT_FALSE(m_display->HasCameraThreadForTesting());
  ASSERT_TRUE(m_peer.Send(R"({"cmd":"display_capture_report")" + target + "}"));
  std::string report;
  ASSERT_TRUE(m_peer.WaitFor(
      [](const std::string& l) { return l.find("\"event\":\"display_capture_report\"") != std::string::npos; },
      &report));
  EXPECT_NE(report.find("\"mic_formats\":[[0,48000,3840]]"), std::string::npos) << report;
  EXPECT_NE(report.find("\"camera_formats\":[[64,48,true,false]]"), std::string::npos) << report;
  // The frame count is left open because it depends on timing; the size that vpxdec found must be
  // that of the camera bitmap.
  EXPECT_NE(report.find("\"vpxdec\":{\"frames\":"), std::string::npos) << report;
  EXPECT_NE(report.find("\"width\":64,\"height\":48}"), std::string::npos) << report;
  // The peer switches the camera first.
  EXPECT_EQ(m_capture.switches.Entries(),
            (std::vector<std::string>{"camera on", "mic on", "camera off", "mic off"}));
  EXPECT_TRUE(m_peer.LinesWith({"\"event\":\"protocol_error\""}).empty());
}

}  // namespace
}  // namespace quorvex
