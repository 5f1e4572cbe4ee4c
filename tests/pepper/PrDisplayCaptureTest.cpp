// The microphone and the camera of a plug-in display: capture threads paced
// by the fake clock, Opus and VP8 encoding, flow control by the host's
// acknowledgements.

#include <opus/opus.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding/PackValue.h"
#include "platform/foundation/Clock.h"
#include "protocol/RepDebug.h"
#include "testing/fakes/FakeClock.h"
#include "testing/peers/PythonOracle.h"
#include "tests/pepper/PrDisplayTestSupport.h"

namespace quorvex {
namespace {

using pepper_test::Bytes;
using pepper_test::DisplayFixture;
using pepper_test::DrainVideoRunner;
using testing_support::FakeRepContext;

// Reads back what PutU32 writes; the caller makes sure that four bytes follow at. The top byte is
// widened to unsigned before its shift, because as an int a value of 0x80 or more would run into
// the sign bit.
uint32_t U32At(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

void PutU32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A test pattern that moves with seed.
SmartPointer<GxYuvBitmap> Pattern(int width, int height, int seed) {
  // I420 has one chroma sample per two pixels each way, rounded up so that an odd last column or
  // row is covered: a width of 5 needs 3.
  const int cw = (width + 1) / 2;
  const int ch = (height + 1) / 2;
  std::vector<uint8_t> y(static_cast<size_t>(width) * height);
  std::vector<uint8_t> u(static_cast<size_t>(cw) * ch, 90);
  std::vector<uint8_t> v(static_cast<size_t>(cw) * ch, 160);
  for (int r = 0; r < height; ++r) {
    // Squares of 8 by 8 pixels alternate between 30 and 220. Each seed shifts them 4 pixels to the
    // left, so seeds 0 and 1 differ, while seed 4 has moved a full period of 16 pixels and looks
    // like seed 0 again.
    for (int c = 0; c < width; ++c) y[r * width + c] = static_cast<uint8_t>(((c + seed * 4) / 8 + r / 8) % 2 ? 220 : 30);
  }
  return SmartPointer<GxYuvBitmap>(new GxYuvBitmap(GxYuvBitmap::kFormatI420, width, height, y.data(), u.data(),
                                                   v.data(), width, cw, cw, true));
}

// A microphone block with a 440 Hz tone that counts how often it is given back. The tests keep it
// on the stack, so they drain the audio runner before it goes out of scope.
class TestBuffer final : public RecycleBuffer {
 public:
  TestBuffer() : m_data(PrDisplayRemote::kMicBufferBytes) {
    // Four bytes are one stereo frame: i / 4 is the frame's index, and the same sample goes to the
    // left and the right channel.
    for (size_t i = 0; i + 3 < m_data.size(); i += 4) {
      const auto s = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * (i / 4) / 48000.0));
      std::memcpy(&m_data[i], &s, 2);
      std::memcpy(&m_data[i + 2], &s, 2);
    }
  }
  uint8_t* GetData() override { return m_data.data(); }
  unsigned long GetSize() const override { return m_data.size(); }
  void Recycle() override { ++recycled; }
  // Atomic, since the block may be given back on the audio runner while the test's thread reads
  // the count.
  std::atomic<int> recycled{0};

 private:
  std::vector<uint8_t> m_data;
};

// Answers capture requests at once: a tone for the microphone, a moving
// pattern (or nothing) for the camera.
class CaptureDelegate : public PrDisplayRemoteDelegate {
 public:
  void OnPrDisplaySetAudioMicEnabled(PrDisplayRemote*, bool on) override { events.Add(on ? "mic on" : "mic off"); }
  void OnPrDisplaySetVideoCaptureEnabled(PrDisplayRemote*, bool on) override {
    events.Add(on ? "camera on" : "camera off");
  }
  void OnPrDisplayRequestInputAudio(PrDisplayRemote*, unsigned long size, void* buffer,
                                    WaitableEvent* done) override {
    TestBuffer tone;
    // Copies no more than both sides hold. The event is set last, because the waiting thread may
    // use the buffer as soon as it wakes.
    std::memcpy(buffer, tone.GetData(), std::min<unsigned long>(size, tone.GetSize()));
    micRequests.Add(size);
    done->Set();
  }
  void OnPrDisplayRequestVideoCameraFrame(PrDisplayRemote*, SmartPointer<GxYuvBitmap>* frame,
                                          WaitableEvent* done) override {
    // The count before this request is added, so the first request has n = 0 and gets pattern 0.
    // Once framesToGive is reached the frame is left as it came, but the request is still
    // answered; without that the capture thread would go on waiting.
    const int n = static_cast<int>(cameraRequests.Count());
    if (n < framesToGive.load()) *frame = Pattern(64, 48, n);
    cameraRequests.Add(n);
    done->Set();
  }
  void OnPrDisplayWillDelete(PrDisplayRemote*) override { events.Add("will-delete"); }

  testing_support::WaitableLog<std::string> events;
  testing_support::WaitableLog<unsigned long> micRequests;
  testing_support::WaitableLog<int> cameraRequests;
  // High enough to act as no limit; a test lowers it to make the camera run dry.
  std::atomic<int> framesToGive{1 << 30};
};

// Returns once the audio work queued before the call is done. The shared event outlives a wait
// that gave up.
bool DrainAudioRunner() {
  auto done = std::make_shared<testing_support::Event>();
  PrDisplayRemote::AudioTaskRunner()->PostClosure(FROM_HERE, [done] { done->Signal(); });
  return done->Wait();
}

// Ground for the capture tests: a display connected to a delegate that answers at once, under a
// clock that moves only when a test advances it.
class CaptureFixture : public DisplayFixture {
 protected:
  void SetUp() override {
    DisplayFixture::SetUp();
    m_display = Connected(&m_capture);
    m_id = IdOf(m_display);
    ASSERT_NE(m_id, 0u);
  }
  // The display is let go first and the audio runner is drained last, so work still queued there
  // runs while the fixture's clock and delegate exist; they are destroyed after this method.
  void TearDown() override {
    m_display = nullptr;
    DisplayFixture::TearDown();
    DrainAudioRunner();
  }
  void Deliver(const Bytes& package) { ASSERT_TRUE(m_context->DeliverPackage(m_id, package)); }
  // The sent packages of a kind, with their priorities.
  std::vector<FakeRepContext::Sent> Sent(uint8_t kind) {
    // Filters by object and by the first byte, the package kind. The result is a copy, in sending
    // order, of what has gone out since the context was made, so tests compare sizes before and
    // after a step.
    std::vector<FakeRepContext::Sent> out;
    for (const auto& sent : m_context->SentEvents()) {
      if (sent.kind == FakeRepContext::Sent::kPackage && sent.objectId == m_id && !sent.bytes.empty() &&
          sent.bytes[0] == kind) {
        out.push_back(sent);
      }
    }
    return out;
  }
  // Waits until n packages of a kind have been sent in total, not n more since the call. It counts
  // in a snapshot and then waits for one event beyond that snapshot's size; an event that came in
  // between ends the wait at once, so none is missed. False means that no further event came.
  bool WaitForPackages(uint8_t kind, size_t n) {
    for (;;) {
      const std::vector<FakeRepContext::Sent> events = m_context->SentEvents();
      size_t count = 0;
      for (const auto& sent : events) {
        count += sent.kind == FakeRepContext::Sent::kPackage && sent.objectId == m_id && !sent.bytes.empty() &&
                 sent.bytes[0] == kind;
      }
      if (count >= n) return true;
      if (!m_context->WaitForSent(events.size() + 1)) return false;
    }
  }
  // Hands over a frame at its own size. The first flag marks it as opaque; the alpha test calls
  // UpdateContent itself to pass false there.
  void Update(const SmartPointer<GxYuvBitmap>& frame, Closure completion = Closure()) {
    m_display->UpdateContent(frame, frame->width, frame->height, true, false, std::move(completion));
  }

  testing_support::FakeClock m_clock;
  CaptureDelegate m_capture;
  SmartPointer<PrDisplayRemote> m_display;
  uint32_t m_id = 0;
};

// --- Microphone ---

class PrDisplayMicTest : public CaptureFixture {};

// The capture parts' steps: off and on alternate, either may end, and an
// ended part never starts again.
TEST(PrDisplayCaptureStateTest, EndedIsForGoodAndNoStepRepeatsAState) {
  using S = PrDisplayRemote::CaptureState;
  struct Case {
    S from;
    S to;
    bool legal;
  };
  // The nine pairs of three states, so the table is complete: four steps are legal, and a state is
  // never its own successor.
  for (const Case& c : {Case{S::kOff, S::kOn, true}, Case{S::kOn, S::kOff, true}, Case{S::kOff, S::kEnded, true},
                        Case{S::kOn, S::kEnded, true}, Case{S::kEnded, S::kOn, false},
                        Case{S::kEnded, S::kOff, false}, Case{S::kEnded, S::kEnded, false},
                        Case{S::kOn, S::kOn, false}, Case{S::kOff, S::kOff, false}}) {
    SCOPED_TRACE(std::string(PrDisplayRemote::CaptureStateName(c.from)) + " -> " +
                 PrDisplayRemote::CaptureStateName(c.to));
    EXPECT_EQ(c.legal, PrDisplayRemote::IsLegalCaptureTransition(c.from, c.to));
  }
}

TEST_F(PrDisplayMicTest, TheThreadSendsTheFormatThenOnePacketPer20Milliseconds) {
  // Kind 15 switches the microphone and kind 14 the camera; the second byte is 1 for on and 0 for
  // off.
  Deliver({15, 1});
  // The first packet comes without any advance of the clock; the period counts from there.
  ASSERT_TRUE(WaitForPackages(12, 1));
  EXPECT_EQ(m_capture.micRequests.Entries(), (std::vector<unsigned long>{3840}));
  const std::vector<FakeRepContext::Sent> formats = Sent(11);
  ASSERT_EQ(formats.size(), 1u);
  // Kind 11, stream 0, rate 0xBB80 = 48000, block size 0x0F00 = 3840, each lowest byte first.
  EXPECT_EQ(formats[0].bytes, (Bytes{11, 0, 0, 0, 0, 0x80, 0xBB, 0, 0, 0x00, 0x0F, 0, 0}));
  EXPECT_EQ(formats[0].priority, 26u);

  m_clock.AdvanceMillis(20);
  ASSERT_TRUE(WaitForPackages(12, 2));
  // One advance over two periods still yields two packets, not one for the whole jump.
  m_clock.AdvanceMillis(40);
  ASSERT_TRUE(WaitForPackages(12, 4));
  const std::vector<FakeRepContext::Sent> packets = Sent(12);
  EXPECT_EQ(Sent(11).size(), 1u);
  int error = 0;
  // One decoder takes the four packets in order, as the receiving side would, since Opus state
  // runs across packets.
  OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
  for (uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const Bytes& p = packets[i].bytes;
    // The header is 13 bytes: the kind, then stream, sequence number and timestamp of 4 bytes
    // each. The Opus data starts after it and must not be empty.
    ASSERT_GT(p.size(), 13u);
    EXPECT_EQ(packets[i].priority, 26u);
    EXPECT_EQ(U32At(p, 1), 0u);
    EXPECT_EQ(U32At(p, 5), i);
    std::vector<int16_t> pcm(1920);
    EXPECT_EQ(opus_decode(decoder, p.data() + 13, static_cast<opus_int32>(p.size() - 13), pcm.data(), 960, 0), 960);
  }
  opus_decoder_destroy(decoder);
  // Steps not taken are not requested; the clock alone moves the thread.
  EXPECT_EQ(m_capture.micRequests.Count(), 4u);

  // Switching on again makes no second thread; off twice stops once.
  Deliver({15, 1});
  // The second switch-on reached a running thread, and the event list below shows that the
  // delegate heard of neither repeat.
  EXPECT_TRUE(m_display->HasMicThreadForTesting());
  Deliver({15, 0});
  EXPECT_FALSE(m_display->HasMicThreadForTesting());
  Deliver({15, 0});
  EXPECT_EQ(m_capture.events.Entries(), (std::vector<std::string>{"mic on", "mic off"}));
}

TEST_F(PrDisplayMicTest, MoreThan700UnacknowledgedPackagesDropTheBuffer) {
  // Sets the counter as if 800 packages, numbered 0 to 799, had gone out, which spares the test
  // from sending them.
  m_display->GetAudioOutputStream()->sentSequence.store(800);
  struct Case {
    uint32_t acknowledged;
    bool sent;
  };
  // 800 - 99 = 701 outstanding is over the limit, 800 - 100 = 700 is just within it.
  for (const Case& c : {Case{99, false}, Case{100, true}}) {
    SCOPED_TRACE(c.acknowledged);
    Bytes ack{13};
    PutU32(ack, 0);
    PutU32(ack, c.acknowledged);
    Deliver(ack);
    TestBuffer buffer;
    const size_t before = Sent(12).size();
    m_display->SendAudio(48000, &buffer);
    ASSERT_TRUE(DrainAudioRunner());
    // The block is given back exactly once whether it was sent or dropped; otherwise its owner
    // would lose it or get it twice.
    EXPECT_EQ(buffer.recycled.load(), 1);
    EXPECT_EQ(Sent(12).size() - before, c.sent ? 1u : 0u);
  }
  const std::vector<FakeRepContext::Sent> packets = Sent(12);
  ASSERT_EQ(packets.size(), 1u);
  // A package takes the counter's value before the increase, and the dropped block used up no
  // number.
  EXPECT_EQ(U32At(packets[0].bytes, 5), 800u);
}

TEST_F(PrDisplayMicTest, AQualityChangeRenewsTheEncoderOnTheNextBlock) {
  // Steps alternate between the host's attribute and the local default, so the table also shows
  // that the latest change wins: the default of 1 takes effect although the host had set 5 before
  // it.
  struct Step {
    bool byHost;
    int quality;
    int bitrate;
    int bandwidth;
  };
  const Step steps[] = {
      {false, 2, 32000, OPUS_BANDWIDTH_MEDIUMBAND},
      {true, 5, 192000, OPUS_BANDWIDTH_FULLBAND},
      {false, 1, 24000, OPUS_BANDWIDTH_NARROWBAND},
      {true, 9, 96000, OPUS_BANDWIDTH_SUPERWIDEBAND},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.quality);
    if (step.byHost) {
      ASSERT_TRUE(m_context->SetRemoteAttribute(m_id, PrDisplay::kAttributeVideoQuality, PackValue(step.quality)));
    } else {
      PrDisplayRemote::SetDefaultVideoQuality(step.quality);
    }
    TestBuffer buffer;
    m_display->SendAudio(48000, &buffer);
    ASSERT_TRUE(DrainAudioRunner());
    // Looked up anew in each step and only after the drain, as a renewal on the audio runner may
    // have replaced the encoder.
    OpusEncoder* encoder = m_display->GetAudioOutputStream()->encoder;
    ASSERT_NE(encoder, nullptr);
    opus_int32 bitrate = 0;
    opus_int32 bandwidth = 0;
    // Asking the encoder itself shows that the settings reached Opus and were not merely stored in
    // the display.
    opus_encoder_ctl(encoder, OPUS_GET_BITRATE(&bitrate));
    opus_encoder_ctl(encoder, OPUS_GET_MAX_BANDWIDTH(&bandwidth));
    EXPECT_EQ(bitrate, step.bitrate);
    EXPECT_EQ(bandwidth, step.bandwidth);
  }
  // A renewed encoder continues the stream: one format for the four steps, and one packet per
  // step.
  EXPECT_EQ(Sent(11).size(), 1u);
  EXPECT_EQ(Sent(12).size(), 4u);
}

// --- Camera ---

class PrDisplayCameraTest : public CaptureFixture {
 protected:
  void SetUp() override {
    CaptureFixture::SetUp();
    // No frame dropping: one packet per frame.
    m_display->SetVideoQuality(5);
  }
  // Sends n frames one at a time by the direct path.
  void SendDirect(int n) {
    // Draining after each frame lets its encode finish before the next one is offered. No
    // acknowledgement is sent, so each frame adds one to those outstanding.
    for (int i = 0; i < n; ++i) {
      Update(Pattern(64, 48, i));
      ASSERT_TRUE(DrainVideoRunner());
    }
  }
  // Tells the display that the host has taken the frames up to this number; what is outstanding is
  // the count sent less this value.
  void Ack(uint32_t frame) {
    Bytes ack{4};
    PutU32(ack, frame);
    Deliver(ack);
  }
  // Runs the completions that are due on the main thread.
  std::vector<int> RunCompletions() {
    // Completions are held back by a delay and then run on the main loop, so the clock has to move
    // before the loop is run. The result lists what has completed since the test began, not just
    // in this call.
    m_clock.AdvanceMillis(PrDisplayRemote::kCompletionDelayMs);
    platform::RunLoop::Main().RunUntilIdle();
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_completed;
  }
  // Keeps the encoder's runner busy until release is signalled.
  static bool HoldVideoRunner(testing_support::Event& release) {
    // Returns once the runner is inside the closure, so whatever is posted afterwards queues
    // behind it. The closure holds release by reference: the caller must signal it and drain the
    // runner before it goes out of scope.
    auto busy = std::make_shared<testing_support::Event>();
    PrDisplayRemote::VideoTaskRunner()->PostClosure(FROM_HERE, [busy, &release] {
      busy->Signal();
      release.Wait();
    });
    return busy->Wait();
  }
  // Records which frame finished, so a test can tell a frame that was sent from one that was
  // dropped.
  Closure Completion(int index) {
    return [this, index] {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_completed.push_back(index);
    };
  }
  std::mutex m_mutex;
  std::vector<int> m_completed;
};

TEST_F(PrDisplayCameraTest, FramesQueueBeyond32OutstandingUntilAnAcknowledgementBringsThemTo24) {
  // The 33rd frame still goes directly, as only 32 are outstanding when it is offered. The next
  // one finds 33 and is queued.
  SendDirect(33);
  EXPECT_EQ(m_display->CameraFramesSentForTesting(), 33u);
  EXPECT_EQ(m_display->QueuedCameraFramesForTesting(), 0u);
  Update(Pattern(64, 48, 40), Completion(40));
  EXPECT_EQ(m_display->QueuedCameraFramesForTesting(), 1u);
  Ack(8);  // 25 outstanding
  EXPECT_EQ(m_display->QueuedCameraFramesForTesting(), 1u);
  // 33 - 9 = 24 releases the queue, while 25 did not. The gap between stopping above 32 and
  // resuming at 24 keeps the flow from switching at each acknowledgement.
  Ack(9);  // 24
  EXPECT_EQ(m_display->QueuedCameraFramesForTesting(), 0u);
  ASSERT_TRUE(DrainVideoRunner());
  EXPECT_EQ(m_display->CameraFramesSentForTesting(), 34u);
  EXPECT_EQ(RunCompletions(), (std::vector<int>{40}));
  const std::vector<FakeRepContext::Sent> frames = Sent(1);
  ASSERT_EQ(frames.size(), 34u);
  for (uint32_t i = 0; i < 34; ++i) {
    // Numbers run on without a gap across direct and queued frames, as a frame gets its number
    // when it is sent.
    EXPECT_EQ(U32At(frames[i].bytes, 1), i);
    EXPECT_EQ(frames[i].priority, 28u);
  }
  EXPECT_EQ(Sent(0).size(), 1u);
}

TEST_F(PrDisplayCameraTest, AFullQueueAndAMemoryWarningDropTheOldestQueuedFrames) {
  SendDirect(33);
  const SmartPointer<GxYuvBitmap> frame = Pattern(64, 48, 1);
  // 129 frames for a queue of 128: the first one offered is pushed out.
  for (int i = 0; i <= 128; ++i) Update(frame, Completion(i));
  EXPECT_EQ(m_display->QueuedCameraFramesForTesting(), 128u);
  // A warning drops the queue and from then on keeps one frame.
  m_display->DidReceiveMemoryWarning();
  EXPECT_EQ(m_display->QueuedCameraFramesForTesting(), 0u);
  Update(frame, Completion(200));
  // The queue now keeps a single frame, so 201 takes the place of 200.
  Update(frame, Completion(201));
  EXPECT_EQ(m_display->QueuedCameraFramesForTesting(), 1u);
  // 33 - 33 leaves nothing outstanding, so the kept frame is sent.
  Ack(33);
  ASSERT_TRUE(DrainVideoRunner());
  // The one kept frame ran its completion; no dropped one ever does.
  EXPECT_EQ(RunCompletions(), (std::vector<int>{201}));
  // The 33 direct frames and the one survivor; dropped frames are not counted as sent.
  EXPECT_EQ(m_display->CameraFramesSentForTesting(), 34u);
}

TEST_F(PrDisplayCameraTest, Beyond64OutstandingEachNewFrameReplacesTheOldestQueued) {
  SendDirect(33);
  const SmartPointer<GxYuvBitmap> frame = Pattern(64, 48, 1);
  // With 33 outstanding these frames are all queued. The acknowledgement of 9 brings the count to
  // 24 and releases the whole queue in one go, not just up to 32 again: 33 + 41 = 74 sent, 74 - 9
  // = 65 outstanding.
  for (int i = 0; i < 41; ++i) Update(frame);
  Ack(9);
  ASSERT_TRUE(DrainVideoRunner());
  ASSERT_EQ(m_display->CameraFramesSentForTesting(), 74u);  // 65 outstanding
  Update(frame, Completion(1));
  // Above 64 the queue holds one frame, so 2 replaces 1 and then 3 replaces 2.
  Update(frame, Completion(2));
  Update(frame, Completion(3));
  EXPECT_EQ(m_display->QueuedCameraFramesForTesting(), 1u);
  // Clears the backlog, so the frame still queued goes out and its completion is the only one to
  // run.
  Ack(74);
  ASSERT_TRUE(DrainVideoRunner());
  EXPECT_EQ(RunCompletions(), (std::vector<int>{3}));
}

TEST(PrDisplayCameraSettingsTest, BitrateAndDropRateFollowQualityZoomSizeAndVisibility) {
  struct Case {
    // The inputs come first, then the bitrate and drop rate expected for them.
    int quality;
    double zoom;
    bool fullScreen;
    int width;
    int height;
    bool visible;
    int bitrate;
    int dropRate;
  };
  // At full size, qualities 1 to 5 give rising bitrates and drop rates from 40 down to 0; 0 and 7
  // lie outside that range and get what 4 gets. A picture larger than 640x480 earns no more:
  // 1280x720 stays at 200.
  const Case cases[] = {
      {1, 1.0, false, 640, 480, true, 50, 40},   {2, 1.0, false, 640, 480, true, 66, 30},
      {3, 1.0, false, 640, 480, true, 100, 20},  {4, 1.0, false, 1280, 720, true, 200, 10},
      {5, 1.0, false, 640, 480, true, 400, 0},   {0, 1.0, false, 640, 480, true, 200, 10},
      {7, 1.0, false, 640, 480, true, 200, 10},
      // 100 -> 25 by the zoom's square -> 6 by the size (76800 / 307200).
      {3, 0.5, false, 320, 240, true, 6, 20},
      // Full screen ignores the zoom; a zoom above 1 changes nothing.
      {3, 0.5, true, 640, 480, true, 100, 20},   {3, 2.0, false, 640, 480, true, 100, 20},
      // A size that scales to nothing gets 4.
      {1, 0.1, false, 16, 16, true, 4, 40},
      // Hidden or in the background: 4 and 50 whatever the rest.
      {5, 1.0, false, 640, 480, false, 4, 50},   {1, 0.5, true, 32, 32, false, 4, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.quality << " " << c.zoom << " " << c.width << "x" << c.height);
    // A static function of its arguments, so the table needs no display and no encoder.
    const PrDisplayRemote::CameraEncoderSettings s =
        PrDisplayRemote::CameraSettingsFor(c.quality, c.zoom, c.fullScreen, c.width, c.height, c.visible);
    EXPECT_EQ(s.bitrate, c.bitrate);
    EXPECT_EQ(s.dropRate, c.dropRate);
  }
}

TEST_F(PrDisplayCameraTest, SettingsAreRenewedOnlyWhenMarkedDirty) {
  // The host's quality changes mark them dirty, as a new encoder does.
  ASSERT_TRUE(m_context->SetRemoteAttribute(m_id, PrDisplay::kAttributeVideoQuality, PackValue(3)));
  m_display->SetZoomScale(0.5);
  // Quality 3 starts from 100; the zoom's square makes it 25 and the quarter-size picture 6, as in
  // the table above. The settings can be read only after the drain, because they are worked out
  // when the frame is encoded.
  Update(Pattern(320, 240, 0));
  ASSERT_TRUE(DrainVideoRunner());
  EXPECT_EQ(m_display->LastCameraSettingsForTesting().bitrate, 6);
  EXPECT_EQ(m_display->LastCameraSettingsForTesting().dropRate, 20);
  // Invisible when the quality changes: 4 and 50; becoming visible alone
  // renews nothing.
  m_display->SetVisible(false);
  ASSERT_TRUE(m_context->SetRemoteAttribute(m_id, PrDisplay::kAttributeVideoQuality, PackValue(5)));
  Update(Pattern(320, 240, 1));
  ASSERT_TRUE(DrainVideoRunner());
  // Being hidden overrides quality 5, which would otherwise allow far more.
  EXPECT_EQ(m_display->LastCameraSettingsForTesting().bitrate, 4);
  EXPECT_EQ(m_display->LastCameraSettingsForTesting().dropRate, 50);
  m_display->SetVisible(true);
  Update(Pattern(320, 240, 2));
  ASSERT_TRUE(DrainVideoRunner());
  // The value from the hidden time stays, since neither visibility nor a frame of the same size
  // marks the settings dirty.
  EXPECT_EQ(m_display->LastCameraSettingsForTesting().bitrate, 4);
  // A new size makes a new encoder, whose settings are renewed.
  Update(Pattern(640, 480, 3));
  ASSERT_TRUE(DrainVideoRunner());
  // Quality 5 gives 400 at full size, and the zoom of 0.5 leaves a quarter of it. The drop rate of
  // 0 is that of quality 5.
  EXPECT_EQ(m_display->LastCameraSettingsForTesting().bitrate, 100);
  EXPECT_EQ(m_display->LastCameraSettingsForTesting().dropRate, 0);
}

// vpxdec's view of VP8 frames: "<count> <width>x<height>", then with mean
// " <mean Y of the first frame>".
std::string Vpxdec(const std::vector<Bytes>& frames, int width, int height, bool mean = false) {
  // Wraps the frames in an IVF file, which vpxdec can read: a 32-byte header with signature,
  // version, header length, codec, size, time base, frame count and an unused field. Each frame
  // then has 12 bytes before it, its length and a 64-bit timestamp.
  std::string ivf = "DKIF";
  // Appends the number's bytes as they lie in memory, which is IVF's order on a little-endian
  // machine.
  auto u16 = [&ivf](uint16_t v) { ivf.append(reinterpret_cast<const char*>(&v), 2); };
  auto u32 = [&ivf](uint32_t v) { ivf.append(reinterpret_cast<const char*>(&v), 4); };
  u16(0);
  u16(32);
  ivf += "VP80";
  u16(static_cast<uint16_t>(width));
  u16(static_cast<uint16_t>(height));
  u32(10);
  u32(1);
  u32(static_cast<uint32_t>(frames.size()));
  u32(0);
  for (size_t i = 0; i < frames.size(); ++i) {
    u32(static_cast<uint32_t>(frames[i].size()));
    // The frame's index serves as the low half of its timestamp, and the zero after it is the high
    // half.
    u32(static_cast<uint32_t>(i));
    u32(0);
    ivf.append(reinterpret_cast<const char*>(frames[i].data()), frames[i].size());
  }
  std::string output;
  // The script reads the size from the Y4M header that vpxdec writes and counts the frame markers.
  // The luma plane comes first in a frame, right after the 6 bytes of marker and line end, so its
  // mean is taken over the next w * h bytes.
  const std::string script = std::string("MEAN = ") + (mean ? "True" : "False") + R"PY(
import os, subprocess, sys, tempfile
data = sys.stdin.buffer.read()
with tempfile.TemporaryDirectory() as d:
    ivf, out = os.path.join(d, 'in.ivf'), os.path.join(d, 'out.y4m')
    open(ivf, 'wb').write(data)
    subprocess.run(['vpxdec', '-o', out, ivf], check=True, timeout=120)
    raw = open(out, 'rb').read()
header = raw.split(b'\n', 1)[0].decode()
size = [p[1:] for p in header.split() if p[0] in 'WH']
line = '%d %s' % (raw.count(b'FRAME'), 'x'.join(size))
if MEAN:
    w, h = int(size[0]), int(size[1])
    first = raw.index(b'FRAME\n') + 6
    line += ' %d' % round(sum(raw[first:first + w * h]) / (w * h))
print(line)
)PY";
  // The outer limit is longer than vpxdec's own 120 seconds, so a decoder that hangs is ended by
  // the script first.
  const bool ok = testing_support::RunPython(script, ivf, output, 180);
  // A failure becomes a text that equals no expected summary and that sscanf cannot parse, so the
  // calling test fails and shows it.
  return ok ? output : "vpxdec failed";
}

// The VP8 frames of camera packages 1 (after kind, number and timestamp).
std::vector<Bytes> Payloads(const std::vector<FakeRepContext::Sent>& frames) {
  std::vector<Bytes> out;
  // Skips 9 bytes: the kind and two 32-bit fields. The packages passed in must be at least that
  // long.
  for (const auto& sent : frames) out.emplace_back(sent.bytes.begin() + 9, sent.bytes.end());
  return out;
}

std::string VpxdecSummary(const std::vector<FakeRepContext::Sent>& frames, int width, int height) {
  return Vpxdec(Payloads(frames), width, height);
}

// An alpha frame's records: colour (tag 1) then alpha (tag 2), each a
// 32-bit length and that many bytes of VP8, then the end tag 0xFE as the
// last byte. False when the layout is other than that.
bool SplitAlphaFrame(const Bytes& payload, std::vector<Bytes>& color, std::vector<Bytes>& alpha) {
  // Walks the records from the front and appends each to its list, so one pair of lists can gather
  // several frames. Neither the number of records nor their presence is checked here; the caller
  // compares the lists' sizes.
  size_t at = 0;
  uint8_t last = 1;
  while (at < payload.size()) {
    const uint8_t tag = payload[at];
    // The end tag counts only as the very last byte; anything behind it makes the layout wrong.
    if (tag == 0xFE) return at + 1 == payload.size();
    // A tag below the one before it would be colour after alpha. The tag and its length take 5
    // bytes, which must be there before the length is read.
    if ((tag != 1 && tag != 2) || tag < last || at + 5 > payload.size()) return false;
    last = tag;
    const uint32_t size = U32At(payload, at + 1);
    // The announced length has to fit in what is left, or the copy below would run past the end.
    if (at + 5 + size > payload.size()) return false;
    (tag == 1 ? color : alpha).emplace_back(payload.begin() + at + 5, payload.begin() + at + 5 + size);
    at += 5 + size;
  }
  // The data ran out without an end tag; an empty payload ends here too.
  return false;
}

TEST_F(PrDisplayCameraTest, LargeFramesAreScaledToTheClampAndDecodeAtTheAnnouncedSize) {
  Update(Pattern(1920, 1080, 0));
  Update(Pattern(1920, 1080, 1));
  ASSERT_TRUE(DrainVideoRunner());
  const std::vector<FakeRepContext::Sent> formats = Sent(0);
  ASSERT_EQ(formats.size(), 1u);
  // The width is cut from 1920 to 1280 while the height of 1080 stays, so the picture's
  // proportions are not kept. The last two bytes are the opaque flag and a zero.
  Bytes expected{0};
  PutU32(expected, 1280);
  PutU32(expected, 1080);
  expected.push_back(1);
  expected.push_back(0);
  EXPECT_EQ(formats[0].bytes, expected);
  EXPECT_EQ(formats[0].priority, 28u);
  // The decoder must find the same size inside the VP8 data as the format announced; the line end
  // comes from Python's print.
  EXPECT_EQ(VpxdecSummary(Sent(1), 1280, 1080), "2 1280x1080\n");
}

TEST_F(PrDisplayCameraTest, AFrameWithAlphaGoesAsColourAndAlphaRecordsThatDecode) {
  const int width = 64;
  const int height = 48;
  for (int i = 0; i < 3; ++i) {
    // The first flag is false here, which makes the display treat the frame as one with alpha.
    m_display->UpdateContent(Pattern(width, height, i), width, height, false, false, Closure());
    ASSERT_TRUE(DrainVideoRunner());
  }
  const std::vector<FakeRepContext::Sent> formats = Sent(0);
  ASSERT_EQ(formats.size(), 1u);
  Bytes expected{0};
  PutU32(expected, width);
  PutU32(expected, height);
  expected.push_back(0);  // not opaque
  expected.push_back(0);
  EXPECT_EQ(formats[0].bytes, expected);

  const std::vector<FakeRepContext::Sent> frames = Sent(1);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(m_display->CameraFramesSentForTesting(), 3u);
  std::vector<Bytes> color;
  std::vector<Bytes> alpha;
  for (uint32_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(U32At(frames[i].bytes, 1), i);
    EXPECT_EQ(frames[i].priority, 28u);
    // The lists are shared by the three frames, so the colour records together form one VP8 stream
    // and the alpha records another. Each can then be decoded from its first frame on.
    EXPECT_TRUE(SplitAlphaFrame(Bytes(frames[i].bytes.begin() + 9, frames[i].bytes.end()), color, alpha));
  }
  ASSERT_EQ(color.size(), 3u);
  ASSERT_EQ(alpha.size(), 3u);
  // The pattern's stripes of 220 and 30 average 125; a camera frame is
  // opaque, so its alpha plane is all but white.
  const std::string colorView = Vpxdec(color, width, height, true);
  const std::string alphaView = Vpxdec(alpha, width, height, true);
  int count = 0, w = 0, h = 0, meanY = 0;
  // Four values must be parsed, so an output without a mean, or the failure text, ends the test
  // here.
  ASSERT_EQ(sscanf(colorView.c_str(), "%d %dx%d %d", &count, &w, &h, &meanY), 4) << colorView;
  EXPECT_EQ(count, 3);
  EXPECT_EQ(w, width);
  EXPECT_EQ(h, height);
  // The tolerance leaves room for what lossy encoding changes.
  EXPECT_NEAR(meanY, 125, 12);
  ASSERT_EQ(sscanf(alphaView.c_str(), "%d %dx%d %d", &count, &w, &h, &meanY), 4) << alphaView;
  EXPECT_EQ(count, 3);
  EXPECT_EQ(w, width);
  EXPECT_EQ(h, height);
  EXPECT_GE(meanY, 250);

  // Opaque again: a new format and plain VP8 frames.
  Update(Pattern(width, height, 3));
  ASSERT_TRUE(DrainVideoRunner());
  ASSERT_EQ(Sent(0).size(), 2u);
  // Byte 9 is the opaque flag: it follows the kind and the two 32-bit sizes.
  EXPECT_EQ(Sent(0)[1].bytes[9], 1);
  // This frame is decoded without those before it, which works only if it is a key frame. A new
  // format must therefore begin with one.
  EXPECT_EQ(Vpxdec({Payloads(Sent(1)).back()}, width, height), "1 64x48\n");
}

TEST_F(PrDisplayCameraTest, WithProfilingEachFramePackageCarriesItsCaptureAndEncodeTimes) {
  struct Case {
    bool profiling;
    int waitMs;
  };
  // The last case has no wait, so the capture and encode times must be equal.
  for (const Case& c : {Case{true, 7}, Case{false, 3}, Case{true, 0}}) {
    SCOPED_TRACE(testing::Message() << c.profiling << " " << c.waitMs);
    RepDebug::Instance()->SetProfilingForTesting(c.profiling);
    const size_t before = Sent(1).size();
    // The runner is busy while the clock moves: the encode comes later than
    // the capture.
    testing_support::Event release;
    ASSERT_TRUE(HoldVideoRunner(release));
    // Cut to 32 bits, as the package's timestamp field holds no more. The clock does not move
    // between this line and the update, so both see the same time.
    const uint32_t captured = static_cast<uint32_t>(platform::Clock::WallMicros() / 1000);
    Update(Pattern(64, 48, static_cast<int>(before)));
    // The frame is captured but not yet encoded, so this wait shows up as the difference between
    // its two profile times.
    m_clock.AdvanceMillis(c.waitMs);
    release.Signal();
    ASSERT_TRUE(DrainVideoRunner());
    // Switched off before the checks that follow, so a failing one does not leave profiling on for
    // later tests.
    RepDebug::Instance()->SetProfilingForTesting(false);

    const std::vector<FakeRepContext::Sent> frames = Sent(1);
    ASSERT_EQ(frames.size(), before + 1);
    const FakeRepContext::Sent& frame = frames.back();
    EXPECT_EQ(U32At(frame.bytes, 5), captured);
    if (!c.profiling) {
      EXPECT_FALSE(frame.profile);
      continue;
    }
    ASSERT_TRUE(frame.profile);
    EXPECT_EQ(RepMessageProfileData::TagToString(frame.profile->GetTag()), "FVDO");
    EXPECT_EQ(frame.profile->GetTimestamp(RepMessage::PROFILE_EVENT_USER_CAPTURE_VIDEO).GetMilliseconds(), captured);
    EXPECT_EQ(frame.profile->GetTimestamp(RepMessage::PROFILE_EVENT_USER_ENCODE_VIDEO).GetMilliseconds(),
              captured + static_cast<uint32_t>(c.waitMs));
    // The video id travels in a timestamp slot; its milliseconds are the display's object id, not
    // a time.
    EXPECT_EQ(frame.profile->GetTimestamp(RepMessage::PROFILE_EVENT_USER_VIDEO_ID).GetMilliseconds(), m_id);
  }
  // The format package never carries one.
  for (const FakeRepContext::Sent& format : Sent(0)) EXPECT_FALSE(format.profile);
}

TEST_F(PrDisplayCameraTest, TheThreadAsksForAFrameEvery100MillisecondsAndRestartsWithAFormat) {
  Deliver({14, 1});
  ASSERT_TRUE(WaitForPackages(1, 1));
  m_clock.AdvanceMillis(100);
  ASSERT_TRUE(WaitForPackages(1, 2));
  // The repeated switch-on comes after this count; up to here there is one request at the start
  // and one for the 100 ms.
  EXPECT_EQ(m_capture.cameraRequests.Count(), 2u);
  Deliver({14, 1});
  EXPECT_TRUE(m_display->HasCameraThreadForTesting());
  Deliver({14, 0});
  EXPECT_FALSE(m_display->HasCameraThreadForTesting());
  Deliver({14, 0});
  EXPECT_EQ(Sent(0).size(), 1u);
  // On again: the next frame starts with a new format package.
  Deliver({14, 1});
  ASSERT_TRUE(WaitForPackages(1, 3));
  ASSERT_TRUE(DrainVideoRunner());
  std::vector<uint8_t> kinds;
  for (const auto& sent : m_context->SentEvents()) {
    // Not filtered by kind or object, unlike Sent, because the order in which formats and frames
    // follow each other is the point here.
    if (sent.kind == FakeRepContext::Sent::kPackage && !sent.bytes.empty()) kinds.push_back(sent.bytes[0]);
  }
  // 0 is a format and 1 a frame: a format and two frames for the first run, then a fresh format
  // and its frame for the second.
  EXPECT_EQ(kinds, (std::vector<uint8_t>{0, 1, 1, 0, 1}));
  EXPECT_EQ(m_capture.events.Entries(), (std::vector<std::string>{"camera on", "camera off", "camera on"}));
  EXPECT_FALSE(m_display->IsUpdateInFlightForTesting());
}

TEST_F(PrDisplayCameraTest, AFrameStillQueuedWhenTheCameraGoesOffStartsNoNewStream) {
  Deliver({14, 1});
  ASSERT_TRUE(WaitForPackages(1, 1));
  ASSERT_TRUE(DrainVideoRunner());
  // The encoder's runner is busy: the camera's last frame waits behind it
  // while the camera goes off.
  testing_support::Event release;
  ASSERT_TRUE(HoldVideoRunner(release));
  // With the runner held, this frame is handed over while the camera is on and encoded only after
  // it went off.
  Update(Pattern(64, 48, 9));
  Deliver({14, 0});
  release.Signal();
  ASSERT_TRUE(DrainVideoRunner());
  // It goes as a frame of the stream that ended, not as the start of another.
  EXPECT_EQ(Sent(0).size(), 1u);
  // The thread's first frame and the one that had waited.
  EXPECT_EQ(Sent(1).size(), 2u);
  // On again: the next stream starts with a format.
  Deliver({14, 1});
  ASSERT_TRUE(WaitForPackages(1, 3));
  ASSERT_TRUE(DrainVideoRunner());
  EXPECT_EQ(Sent(0).size(), 2u);
}

TEST_F(PrDisplayCameraTest, AnUnchangedPictureIsRepeatedAfterASecondWhileTheCameraRuns) {
  // The first request gets a picture; later ones are answered without one, so only the refresh can
  // send anything more.
  m_capture.framesToGive = 1;
  Deliver({14, 1});
  ASSERT_TRUE(WaitForPackages(1, 1));
  ASSERT_TRUE(DrainVideoRunner());
  EXPECT_FALSE(m_display->IsUpdateInFlightForTesting());
  // The refresh runs every 200 ms; only past 1000 ms does it repeat.
  m_clock.AdvanceMillis(1200);
  // At 1000 ms the picture is not yet older than the limit, so the refresh at 1200 ms is the first
  // to repeat it.
  ASSERT_TRUE(WaitForPackages(1, 2));
  const std::vector<FakeRepContext::Sent> frames = Sent(1);
  EXPECT_EQ(U32At(frames[1].bytes, 1), 1u);
  // The repeat takes the next frame number and the time at which it is repeated, not the time of
  // the first capture.
  EXPECT_EQ(U32At(frames[1].bytes, 5) - U32At(frames[0].bytes, 5), 1200u);
  // Off: no refresh follows.
  Deliver({14, 0});
  ASSERT_TRUE(DrainVideoRunner());
  // Long enough for another repeat had the refresh still been running.
  m_clock.AdvanceMillis(1200);
  ASSERT_TRUE(DrainVideoRunner());
  EXPECT_EQ(Sent(1).size(), 2u);
}

// --- Both, and the display's end ---

TEST_F(CaptureFixture, DeletingADisplayWhileCapturingStopsBothThreadsAndFreesIt) {
  struct Case {
    const char* name;
    bool byHost;
  };
  for (const Case& c : {Case{"device", false}, Case{"host", true}}) {
    SCOPED_TRACE(c.name);
    // Declared before the display and renewed for each case, so its event list belongs to this one
    // display.
    CaptureDelegate delegate;
    SmartPointer<PrDisplayRemote> display = Connected(&delegate, 9);
    const uint32_t id = IdOf(display);
    ASSERT_TRUE(m_context->DeliverPackage(id, {15, 1}));
    ASSERT_TRUE(m_context->DeliverPackage(id, {14, 1}));
    // Both threads must have asked once before the delete, or the test could delete a display that
    // has not begun to capture.
    ASSERT_TRUE(delegate.micRequests.WaitForCount(1));
    ASSERT_TRUE(delegate.cameraRequests.WaitForCount(1));
    // Counts this display as well as the fixture's own, so the expected end is one less.
    const size_t live = PrDisplayRemote::LiveDisplayCountForTesting();
    if (c.byHost) {
      ASSERT_TRUE(m_context->DeleteRemote(id));
    } else {
      display->Delete();
    }
    // The parts are off as soon as the delete returns, although the threads themselves may end a
    // little later.
    EXPECT_FALSE(display->HasMicThreadForTesting());
    EXPECT_FALSE(display->HasCameraThreadForTesting());
    // Taken after the delete; later requests would raise these counts.
    const size_t micRequests = delegate.micRequests.Count();
    const size_t cameraRequests = delegate.cameraRequests.Count();
    // The fixture's list holds a reference to the display too. Without removing it the live count
    // would not fall, and the wait below would run out.
    m_displays.pop_back();
    display = nullptr;
    ASSERT_TRUE(DrainVideoRunner());
    ASSERT_TRUE(DrainAudioRunner());
    // The capture threads end after their last step, letting go of it.
    EXPECT_TRUE(platform::RunLoop::Main().RunUntil(
        [&] { return PrDisplayRemote::LiveDisplayCountForTesting() == live - 1; }, std::chrono::seconds(60)));
    // Nothing is asked of the delegate after its will-delete.
    m_clock.AdvanceMillis(500);
    // The 500 ms just passed cover 25 microphone periods and 5 camera periods, so a thread still
    // running would have asked again.
    ASSERT_TRUE(DrainAudioRunner());
    EXPECT_EQ(delegate.micRequests.Count(), micRequests);
    EXPECT_EQ(delegate.cameraRequests.Count(), cameraRequests);
    const std::vector<std::string> events = delegate.events.Entries();
    ASSERT_FALSE(events.empty());
    // Earlier entries are the switching events; nothing may follow the will-delete.
    EXPECT_EQ(events.back(), "will-delete");
  }
}

// The plug-in object answers capture requests on the main thread, where the
// page also deletes the display: a delete while a request waits for that
// thread's answer returns at once (before, it waited for the capture thread,
// which waited for the answer), asks nothing more of the delegate, and the
// thread ends once the answer comes.
class AnsweredLaterDelegate : public PrDisplayRemoteDelegate {
 public:
  void OnPrDisplayRequestInputAudio(PrDisplayRemote*, unsigned long, void*, WaitableEvent* done) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Keeps the event and returns without setting it, so the capture thread stays blocked until
      // AnswerAll. The pointer remains good for that long because its owner is waiting on it.
      pending.push_back(done);
    }
    // Added after the event is stored, so a test that has seen the request is sure to find it in
    // pending.
    requests.Add(1);
  }
  void OnPrDisplayRequestVideoCameraFrame(PrDisplayRemote*, SmartPointer<GxYuvBitmap>*, WaitableEvent* done) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      pending.push_back(done);
    }
    requests.Add(2);
  }
  void OnPrDisplayWillDelete(PrDisplayRemote*) override { events.Add("will-delete"); }
  // The answering thread's turn: every request waiting gets its answer.
  void AnswerAll() {
    // Each event is set once and then forgotten, as its owner may be gone after waking. The lock
    // keeps a new request from slipping in between the loop and the clear.
    std::lock_guard<std::mutex> lock(mutex);
    for (WaitableEvent* done : pending) done->Set();
    pending.clear();
  }
  std::mutex mutex;
  std::vector<WaitableEvent*> pending;
  testing_support::WaitableLog<int> requests;
  testing_support::WaitableLog<std::string> events;
};

TEST_F(DisplayFixture, ADeleteWhileACaptureRequestWaitsForTheDeletingThreadReturns) {
  for (const uint8_t capture : {uint8_t{15}, uint8_t{14}}) {
    SCOPED_TRACE(capture == 15 ? "microphone" : "camera");
    AnsweredLaterDelegate delegate;
    // Taken before the display exists, so the count must come back to this same value, not to one
    // less.
    const size_t live = PrDisplayRemote::LiveDisplayCountForTesting();
    // Made here and not through Connected, so the fixture's list holds no reference that would
    // keep it alive.
    SmartPointer<PrDisplayRemote> display(new PrDisplayRemote(nullptr, &delegate));
    display->Connect(m_context.get(), 9);
    ASSERT_TRUE(m_context->DeliverPackage(IdOf(display), {capture, 1}));
    // From here on the capture thread is blocked in its request, which is the state the delete has
    // to cope with.
    ASSERT_TRUE(delegate.requests.WaitForCount(1));

    // This thread answers; it deletes first. The delete runs on a helper so
    // that a hang shows as a failure: the answer is given either way.
    auto deleted = std::make_shared<testing_support::Event>();
    // The thread holds its own references to the display and the event, so both last as long as it
    // runs.
    std::thread deleter([display, deleted] {
      display->Delete();
      deleted->Signal();
    });
    const bool returned = deleted->Wait(std::chrono::seconds(20));
    // Given only after the wait has been judged, but in either outcome: a delete that was stuck
    // can then finish, and the join below does not hang.
    delegate.AnswerAll();
    // The join comes before the display is let go, so that the helper's work with it is over when
    // the live count is watched.
    deleter.join();
    EXPECT_TRUE(returned) << "Delete waited for the answer of a request it blocked";
    EXPECT_EQ(delegate.events.Entries(), std::vector<std::string>{"will-delete"});
    EXPECT_EQ(delegate.requests.Count(), 1u) << "no request after the will-delete";

    display = nullptr;
    EXPECT_TRUE(platform::RunLoop::Main().RunUntil(
        [&] { return PrDisplayRemote::LiveDisplayCountForTesting() == live; }, std::chrono::seconds(60)));
    // Checked again once the display is gone: the answered request did not lead the capture thread
    // to make another.
    EXPECT_EQ(delegate.requests.Count(), 1u);
  }
}

}  // namespace
}  // namespace quorvex
