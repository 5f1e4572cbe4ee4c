/*
 * Drives a PrDisplayRemote through a fake replication context, with no socket or peer process: a
 * test hands it packages as the host would, then reads back what the delegate heard and what the
 * display sent. Frames are decoded on a shared video task runner, so a test delivers, drains the
 * runner and then compares. Expected pictures come from vpxenc clips and what vpxdec makes of
 * them. The default quality, the limits and the count of live displays are static, not part of one
 * display, so the tests that check the count compare it with a value taken beforehand.
 */
#include "pepper/PrDisplayRemote.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/memory/MemoryWarning.h"
#include "tests/graphics/GxTestSupport.h"
#include "tests/pepper/PrDisplayTestSupport.h"

namespace quorvex {
namespace {

using pepper_test::AlphaPacket;
using pepper_test::Bytes;
using pepper_test::ContentFormat;
using pepper_test::DelegateCall;
using pepper_test::DisplayFixture;
using pepper_test::DrainVideoRunner;
using pepper_test::RecordingDelegate;
using pepper_test::SentPackages;
using pepper_test::VideoFrame;
using testing_support::FakeRepContext;

// These must match w, h and n in the script that makes the clips.
constexpr int kWidth = 64;
constexpr int kHeight = 48;
constexpr size_t kFrames = 6;

// Two clips made by vpxenc (a colour clip and the alpha clip that goes with
// it) and what vpxdec --i420 makes of each.
struct Clips {
  std::vector<std::string> color;
  std::vector<std::string> alpha;
  std::string colorReference;
  std::string alphaReference;
};

// Splits an IVF file into its frame payloads. With the usual 32-byte file header the first frame
// header is at 32 and its payload at 44. Data without the signature gives an empty list, and a
// last frame that is cut short is dropped while those before it are kept.
std::vector<std::string> IvfFrames(const std::string& ivf) {
  std::vector<std::string> frames;
  if (ivf.size() < 32 || ivf.compare(0, 4, "DKIF") != 0) return frames;
  size_t pos = static_cast<uint8_t>(ivf[6]) | static_cast<uint8_t>(ivf[7]) << 8;
  while (pos + 12 <= ivf.size()) {
    uint32_t size;
    std::memcpy(&size, ivf.data() + pos, 4);
    // The size is the first 4 bytes of a 12-byte frame header; the rest, the timestamp, is
    // skipped.
    pos += 12;
    if (pos + size > ivf.size()) break;
    frames.push_back(ivf.substr(pos, size));
    pos += size;
  }
  return frames;
}

// Runs the encoder and decoder on the first call and not again, since a function's static is
// initialised a single time; later tests in the same process share the result.
const Clips& TestClips() {
  static const Clips clips = [] {
    // VP8 is lossy, so the planes drawn here are not the expected picture; what vpxdec makes of
    // the clip is. Lookahead is off so that the encoder does not hold frames back. The alpha plane
    // has opaque stripes 16 pixels wide that move by 4 a frame, with a vertical ramp between them.
    gx_test::Blobs blobs = gx_test::MakeFixtures(R"PY(
w, h, n = 64, 48, 6
def clip(plane):
    out = bytearray()
    for i in range(n):
        out += bytes(plane(x, y, i) for y in range(h) for x in range(w))
        out += bytes(((x * 5 + i * 9) & 255) for y in range(h // 2) for x in range(w // 2))
        out += bytes(((y * 7 + 40) & 255) for y in range(h // 2) for x in range(w // 2))
    return bytes(out)
def alpha_clip():
    out = bytearray()
    for i in range(n):
        out += bytes((255 if (x + i * 4) % 32 < 16 else (y * 5) & 255) for y in range(h) for x in range(w))
        out += bytes([128]) * (w * h // 2)
    return bytes(out)
def encode_decode(name, raw):
    with tempfile.TemporaryDirectory() as d:
        src, ivf, out = [os.path.join(d, p) for p in ('in.yuv', 'clip.ivf', 'out.yuv')]
        with open(src, 'wb') as f:
            f.write(raw)
        subprocess.run(['vpxenc', '--codec=vp8', '--i420', '-w', str(w), '-h', str(h), '--limit=%d' % n,
                        '--target-bitrate=400', '--lag-in-frames=0', '--ivf', '-q', '-o', ivf, src],
                       check=True, timeout=60, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(['vpxdec', '--i420', '-o', out, ivf], check=True, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        emit(name + '.ivf', open(ivf, 'rb').read())
        emit(name + '.yuv', open(out, 'rb').read())
encode_decode('color', clip(lambda x, y, i: (x * 3 + y * 2 + i * 11) & 255))
encode_decode('alpha', alpha_clip())
)PY");
    Clips made;
    made.color = IvfFrames(blobs["color.ivf"]);
    made.alpha = IvfFrames(blobs["alpha.ivf"]);
    made.colorReference = blobs["color.yuv"];
    made.alphaReference = blobs["alpha.yuv"];
    return made;
  }();
  return clips;
}

// Copies the three planes row by row without the stride's padding, giving the layout vpxdec
// writes: 64 by 48 makes 3072 bytes of Y, then 768 of U and 768 of V.
std::string PlanesOf(const GxYuvBitmap& f) {
  std::string out;
  auto plane = [&](const uint8_t* p, unsigned long stride, int w, int h) {
    for (int r = 0; r < h; ++r) out.append(reinterpret_cast<const char*>(p + r * stride), w);
  };
  plane(f.yPlane, f.yStride, f.width, f.height);
  plane(f.uPlane, f.uStride, f.ChromaColumns(), f.ChromaRows());
  plane(f.vPlane, f.vStride, f.ChromaColumns(), f.ChromaRows());
  return out;
}

// A 64 by 48 frame is 3072 * 3 / 2 = 4608 bytes, so frame 2 starts at 9216. The index must lie
// within the clip, as substr throws when the start is past the end.
std::string ReferenceFrame(const std::string& reference, size_t index) {
  const size_t bytes = kWidth * kHeight * 3 / 2;
  return reference.substr(index * bytes, bytes);
}

// Frame numbers of the acknowledgements (package 4) among the packages.
std::vector<uint32_t> Acks(const std::vector<Bytes>& packages) {
  std::vector<uint32_t> acks;
  for (const Bytes& p : packages) {
    // Packages of another kind or length are passed over. The number is stored low byte first: 4,
    // 100, 0, 0, 0 gives 100. The top byte is made unsigned before the shift, since as an int a
    // value of 128 or more would reach the sign bit.
    if (p.size() == 5 && p[0] == 4) acks.push_back(p[1] | p[2] << 8 | p[3] << 16 | static_cast<uint32_t>(p[4]) << 24);
  }
  return acks;
}

std::vector<DelegateCall> Frames(RecordingDelegate& delegate) {
  std::vector<DelegateCall> frames;
  for (const DelegateCall& call : delegate.Calls()) {
    if (call.what == "frame") frames.push_back(call);
  }
  return frames;
}

class PrDisplayRemoteTest : public DisplayFixture {};

TEST_F(PrDisplayRemoteTest, OpaqueFramesDecodeAsVpxdecDoesAndEachIsAcknowledged) {
  const Clips& clips = TestClips();
  ASSERT_EQ(clips.color.size(), kFrames);
  SmartPointer<PrDisplayRemote> display = Connected(&m_delegate);
  const uint32_t id = IdOf(display);
  ASSERT_NE(id, 0u);
  // The creation, then the default quality written right after it.
  const std::vector<FakeRepContext::Sent> sent = m_context->SentEvents();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0].kind, FakeRepContext::Sent::kCreate);
  EXPECT_EQ(sent[0].attributes.count(PrDisplay::kAttributeVideoQuality), 0u);
  EXPECT_EQ(sent[1].kind, FakeRepContext::Sent::kAttributes);
  // 4 has to be the static default when this test starts, although tests below set it to 2 and to
  // 5.
  EXPECT_EQ(sent[1].attributes.at(PrDisplay::kAttributeVideoQuality), PackValue(4));

  ASSERT_TRUE(m_context->DeliverPackage(id, ContentFormat(kWidth, kHeight, true, true)));
  for (size_t i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(m_context->DeliverPackage(id, VideoFrame(100 + i, 5000 + i * 40, clips.color[i])));
  }
  ASSERT_TRUE(DrainVideoRunner());

  const std::vector<DelegateCall> calls = m_delegate.Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].what, "create");
  EXPECT_EQ(calls[1].what, "format");
  EXPECT_EQ(calls[1].width, kWidth);
  EXPECT_EQ(calls[1].height, kHeight);
  EXPECT_TRUE(calls[1].opaque);
  EXPECT_TRUE(calls[1].fullScreen);
  const std::vector<DelegateCall> frames = Frames(m_delegate);
  ASSERT_EQ(frames.size(), kFrames);
  for (size_t i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].timestamp, 5000 + i * 40);
    ASSERT_TRUE(frames[i].color);
    EXPECT_FALSE(frames[i].alpha);
    // VP8 decoding is exact, so the bytes must equal vpxdec's and not merely resemble them.
    EXPECT_EQ(PlanesOf(*frames[i].color), ReferenceFrame(clips.colorReference, i));
  }
  EXPECT_EQ(Acks(SentPackages(*m_context, id)), (std::vector<uint32_t>{100, 101, 102, 103, 104, 105}));
  // At least as many flushes as frames are required, so that acknowledgements do not sit unsent.
  EXPECT_GE(m_context->Flushes(), static_cast<int>(kFrames));
}

TEST_F(PrDisplayRemoteTest, FramesBeforeAContentFormatAreStillAcknowledged) {
  const Clips& clips = TestClips();
  ASSERT_FALSE(clips.color.empty());
  SmartPointer<PrDisplayRemote> display = Connected(&m_delegate);
  const uint32_t id = IdOf(display);
  ASSERT_TRUE(m_context->DeliverPackage(id, VideoFrame(10, 1, clips.color[0])));
  ASSERT_TRUE(m_context->DeliverPackage(id, VideoFrame(11, 2, clips.color[1])));
  // A frame cut short in its header, and one whose data is no VP8.
  ASSERT_TRUE(m_context->DeliverPackage(id, Bytes{1, 12, 0}));
  ASSERT_TRUE(DrainVideoRunner());
  EXPECT_EQ(m_delegate.Names(), (std::vector<std::string>{"create"}));
  // The short package holds just two bytes after its kind, 12 and 0, and is acknowledged as 0 and
  // not as 12.
  EXPECT_EQ(Acks(SentPackages(*m_context, id)), (std::vector<uint32_t>{10, 11, 0}));

  ASSERT_TRUE(m_context->DeliverPackage(id, ContentFormat(kWidth, kHeight, true, false)));
  // The header is whole here, so the failed decode is acknowledged under its real number, 13.
  ASSERT_TRUE(m_context->DeliverPackage(id, VideoFrame(13, 3, "not a frame")));
  ASSERT_TRUE(DrainVideoRunner());
  EXPECT_EQ(m_delegate.Count("frame"), 0u);
  EXPECT_EQ(Acks(SentPackages(*m_context, id)), (std::vector<uint32_t>{10, 11, 0, 13}));
}

TEST_F(PrDisplayRemoteTest, AlphaAndOpaqueFormatsSwapTheDecoders) {
  const Clips& clips = TestClips();
  ASSERT_EQ(clips.alpha.size(), kFrames);
  SmartPointer<PrDisplayRemote> display = Connected(&m_delegate);
  const uint32_t id = IdOf(display);
  ASSERT_TRUE(m_context->DeliverPackage(id, ContentFormat(kWidth, kHeight, false, false)));
  for (size_t i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(m_context->DeliverPackage(id, VideoFrame(i, i, AlphaPacket(clips.color[i], clips.alpha[i]))));
  }
  ASSERT_TRUE(DrainVideoRunner());
  std::vector<DelegateCall> frames = Frames(m_delegate);
  ASSERT_EQ(frames.size(), kFrames);
  for (size_t i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(frames[i].color);
    ASSERT_TRUE(frames[i].alpha);
    EXPECT_EQ(PlanesOf(*frames[i].color), ReferenceFrame(clips.colorReference, i));
    EXPECT_EQ(PlanesOf(*frames[i].alpha), ReferenceFrame(clips.alphaReference, i));
  }

  // Opaque content: a plain VP8 decoder starts again at the key frame, and
  // a tagged packet no longer decodes.
  ASSERT_TRUE(m_context->DeliverPackage(id, ContentFormat(kWidth, kHeight, true, false)));
  ASSERT_TRUE(m_context->DeliverPackage(id, VideoFrame(50, 0, clips.color[0])));
  // This frame must be acknowledged but give no picture: for the two opaque packages the frame
  // count rises by one, the acknowledgement count by two.
  ASSERT_TRUE(m_context->DeliverPackage(id, VideoFrame(51, 0, AlphaPacket(clips.color[1], clips.alpha[1]))));
  ASSERT_TRUE(DrainVideoRunner());
  frames = Frames(m_delegate);
  ASSERT_EQ(frames.size(), kFrames + 1);
  EXPECT_FALSE(frames.back().alpha);
  EXPECT_EQ(PlanesOf(*frames.back().color), ReferenceFrame(clips.colorReference, 0));
  const std::vector<uint32_t> acks = Acks(SentPackages(*m_context, id));
  ASSERT_EQ(acks.size(), kFrames + 2);
  EXPECT_EQ(acks.back(), 51u);
  // Formats reach the delegate as announced.
  std::vector<bool> opaque;
  for (const DelegateCall& call : m_delegate.Calls()) {
    if (call.what == "format") opaque.push_back(call.opaque);
  }
  EXPECT_EQ(opaque, (std::vector<bool>{false, true}));
}

TEST_F(PrDisplayRemoteTest, DefaultVideoQualityReachesLiveAndNewDisplays) {
  SmartPointer<PrDisplayRemote> first = Connected(&m_delegate);
  SmartPointer<PrDisplayRemote> second = Connected(&m_delegate);
  // Not yet connected: no object to write, but its settings still renew.
  SmartPointer<PrDisplayRemote> waiting(new PrDisplayRemote(nullptr, nullptr));
  // Taking a flag also clears it, so this removes whatever the displays' creation left set and the
  // checks below see the effect of the new default alone.
  for (PrDisplayRemote* d : {first.get(), second.get(), waiting.get()}) {
    d->TakeVideoSettingsDirty();
    d->TakeAudioSettingsDirty();
  }
  PrDisplayRemote::SetDefaultVideoQuality(2);
  for (PrDisplayRemote* d : {first.get(), second.get(), waiting.get()}) {
    EXPECT_TRUE(d->TakeVideoSettingsDirty());
    EXPECT_TRUE(d->TakeAudioSettingsDirty());
    EXPECT_FALSE(d->TakeVideoSettingsDirty());
  }
  EXPECT_EQ(first->GetVideoQuality(), 2);
  EXPECT_EQ(second->GetVideoQuality(), 2);
  SmartPointer<PrDisplayRemote> later = Connected(&m_delegate);
  EXPECT_EQ(later->GetVideoQuality(), 2);

  // The host changing the quality marks the settings dirty too.
  first->TakeVideoSettingsDirty();
  first->TakeAudioSettingsDirty();
  ASSERT_TRUE(m_context->SetRemoteAttribute(IdOf(first), PrDisplay::kAttributeVideoQuality, PackValue(1)));
  EXPECT_EQ(first->GetVideoQuality(), 1);
  EXPECT_TRUE(first->TakeVideoSettingsDirty());
  EXPECT_TRUE(first->TakeAudioSettingsDirty());
  waiting->Delete();
}

// One thread connects and deletes displays while the other sets the default, which has to reach
// the live displays, so the set of them can change in the middle of an update. The test would show
// a crash, a hang or a display left in the count.
TEST_F(PrDisplayRemoteTest, DefaultQualityRacesDisplaysComingAndGoing) {
  const size_t liveBefore = PrDisplayRemote::LiveDisplayCountForTesting();
  std::thread churn([this] {
    for (int i = 0; i < 200; ++i) {
      SmartPointer<PrDisplayRemote> display(new PrDisplayRemote(nullptr, nullptr));
      display->Connect(m_context.get(), static_cast<unsigned>(i));
      display->Delete();
    }
  });
  // Qualities run from 1 to 5; the last step, i = 199, sets 1 + 199 % 5 = 5, the value expected at
  // the end.
  for (int i = 0; i < 200; ++i) PrDisplayRemote::SetDefaultVideoQuality(1 + i % 5);
  churn.join();
  EXPECT_EQ(PrDisplayRemote::LiveDisplayCountForTesting(), liveBefore);
  EXPECT_EQ(PrDisplayRemote::GetDefaultVideoQuality(), 5);
}

TEST_F(PrDisplayRemoteTest, WillDeleteIsToldOnceWhoeverDeletes) {
  struct Case {
    const char* name;
    bool byHost;
  };
  // byHost picks who deletes first. The delegate is made anew for each case, so its list of calls
  // begins empty.
  for (const Case& c : {Case{"host deletes", true}, Case{"device deletes twice", false}}) {
    SCOPED_TRACE(c.name);
    RecordingDelegate delegate;
    const size_t liveBefore = PrDisplayRemote::LiveDisplayCountForTesting();
    SmartPointer<PrDisplayRemote> display(new PrDisplayRemote(nullptr, &delegate));
    display->Connect(m_context.get(), 3);
    const uint32_t id = IdOf(display);
    EXPECT_EQ(PrDisplayRemote::LiveDisplayCountForTesting(), liveBefore + 1);
    if (c.byHost) {
      ASSERT_TRUE(m_context->DeleteRemote(id));
    } else {
      display->Delete();
    }
    // The second deletion in both cases, after the host's or after the device's own; it must not
    // tell the delegate again.
    display->Delete();
    EXPECT_EQ(delegate.Names(), (std::vector<std::string>{"create", "will-delete"}));
    EXPECT_TRUE(display->GetRepObject()->IsDeleted());
    // A package for the deleted object reaches nobody.
    m_context->DeliverPackage(id, ContentFormat(1, 1, true, false));
    ASSERT_TRUE(DrainVideoRunner());
    EXPECT_EQ(delegate.Count("format"), 0u);
    // The self reference is gone: ours is the last.
    display = nullptr;
    EXPECT_EQ(PrDisplayRemote::LiveDisplayCountForTesting(), liveBefore);
  }
}

TEST_F(PrDisplayRemoteTest, HostDeletingADisplayNobodyElseHoldsEndsIt) {
  RecordingDelegate delegate;
  const size_t liveBefore = PrDisplayRemote::LiveDisplayCountForTesting();
  uint32_t id = 0;
  {
    // The inner scope drops the test's own reference; the id is kept outside so that the host can
    // still name the object.
    SmartPointer<PrDisplayRemote> display(new PrDisplayRemote(nullptr, &delegate));
    display->Connect(m_context.get(), 4);
    id = IdOf(display);
  }
  // Only its self reference keeps it, which the host's deletion gives up on
  // the socket thread, inside the object's delete callback.
  EXPECT_EQ(PrDisplayRemote::LiveDisplayCountForTesting(), liveBefore + 1);
  ASSERT_TRUE(m_context->DeleteRemote(id));
  ASSERT_TRUE(DrainVideoRunner());
  EXPECT_EQ(PrDisplayRemote::LiveDisplayCountForTesting(), liveBefore);
  EXPECT_EQ(delegate.Names(), (std::vector<std::string>{"create", "will-delete"}));
}

TEST_F(PrDisplayRemoteTest, WorkQueuedBeforeDeleteReachesNoDelegate) {
  const Clips& clips = TestClips();
  ASSERT_FALSE(clips.color.empty());
  SmartPointer<PrDisplayRemote> display = Connected(&m_delegate);
  const uint32_t id = IdOf(display);
  SmartPointer<ThreadTaskRunner> runner = PrDisplayRemote::VideoTaskRunner();
  bool held = false;
  // TryHoldIdle can fail if the runner is not idle at that moment, even just after a drain, so it
  // is tried up to 1000 times. Once held, tasks stay queued until ReleaseHold, which lets the test
  // delete the display with work still waiting.
  for (int attempt = 0; attempt < 1000 && !held; ++attempt) {
    ASSERT_TRUE(DrainVideoRunner());
    held = runner->TryHoldIdle();
  }
  ASSERT_TRUE(held);
  ASSERT_TRUE(m_context->DeliverPackage(id, ContentFormat(kWidth, kHeight, true, false)));
  ASSERT_TRUE(m_context->DeliverPackage(id, VideoFrame(1, 1, clips.color[0])));
  display->Delete();
  // The hold must be released before the drain, which waits for the runner to work through its
  // queue.
  runner->ReleaseHold();
  ASSERT_TRUE(DrainVideoRunner());
  EXPECT_EQ(m_delegate.Names(), (std::vector<std::string>{"create", "will-delete"}));
  // The object is gone, so the late acknowledgement is not sent either.
  EXPECT_TRUE(Acks(SentPackages(*m_context, id)).empty());
}

TEST_F(PrDisplayRemoteTest, FramesBeyondTheQueueBoundAreAcknowledgedUndecoded) {
  const Clips& clips = TestClips();
  ASSERT_FALSE(clips.color.empty());
  PrDisplayRemote::Limits limits;
  limits.maxQueuedFramesPerDisplay = 1;
  PrDisplayRemote::SetLimits(limits);
  SmartPointer<PrDisplayRemote> display = Connected(&m_delegate);
  const uint32_t id = IdOf(display);
  // Delivered before the hold, and drained in the loop below, so that the format does not wait in
  // the queue alongside the frames.
  ASSERT_TRUE(m_context->DeliverPackage(id, ContentFormat(kWidth, kHeight, true, false)));
  SmartPointer<ThreadTaskRunner> runner = PrDisplayRemote::VideoTaskRunner();
  bool held = false;
  for (int attempt = 0; attempt < 1000 && !held; ++attempt) {
    ASSERT_TRUE(DrainVideoRunner());
    held = runner->TryHoldIdle();
  }
  ASSERT_TRUE(held);
  // With the runner held, frame 1 takes the one place in the queue. Frames 2 and 3 find it full
  // and are acknowledged at once, so the order is 2, 3 and, after the release, 1. A single picture
  // is decoded.
  for (uint32_t frame = 1; frame <= 3; ++frame) {
    ASSERT_TRUE(m_context->DeliverPackage(id, VideoFrame(frame, frame, clips.color[0])));
  }
  EXPECT_EQ(Acks(SentPackages(*m_context, id)), (std::vector<uint32_t>{2, 3}));
  runner->ReleaseHold();
  ASSERT_TRUE(DrainVideoRunner());
  EXPECT_EQ(Acks(SentPackages(*m_context, id)), (std::vector<uint32_t>{2, 3, 1}));
  EXPECT_EQ(m_delegate.Count("frame"), 1u);
}

// A transfer whose host stored the file under name.
SmartPointer<PrFileTransfer> StoredTransfer(pepper_test::FlushCountingContext& context, const std::string& name) {
  // The transfer is bound to its object before the package is delivered to that object's id, since
  // that package is how it learns the stored name.
  SmartPointer<RepObject> object = context.NewObject(PrDisplay::kSendPriority);
  SmartPointer<PrFileTransfer> transfer(new PrFileTransfer(object, nullptr));
  BlockStream package;
  package << static_cast<unsigned char>(PrFileTransfer::kPackageStored) << PackValue(name);
  Bytes bytes(package.GetSize());
  package.GetIterator().PeekData(bytes.data(), static_cast<uint32_t>(bytes.size()));
  EXPECT_TRUE(context.DeliverPackage(object->GetObjectId(), bytes));
  return transfer;
}

TEST_F(PrDisplayRemoteTest, FileChooserResultCarriesTheTransferredNames) {
  SmartPointer<PrDisplayRemote> display = Connected(&m_delegate);
  const uint32_t id = IdOf(display);
  std::vector<SmartPointer<PrFileTransfer>> transfers = {
      StoredTransfer(*m_context, "a.png"), StoredTransfer(*m_context, "bc"), StoredTransfer(*m_context, "")};
  EXPECT_FALSE(display->EndFileChooser(transfers));  // no chooser open

  BlockStream open;
  // Kind 7, a flag and a string; the recording delegate keeps the flag in its opaque field and the
  // string in text.
  open << static_cast<unsigned char>(7) << true << PackValue("image/*");
  Bytes openBytes(open.GetSize());
  open.GetIterator().PeekData(openBytes.data(), static_cast<uint32_t>(openBytes.size()));
  ASSERT_TRUE(m_context->DeliverPackage(id, openBytes));
  const std::vector<DelegateCall> calls = m_delegate.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].what, "chooser");
  EXPECT_TRUE(calls[1].opaque);
  EXPECT_EQ(calls[1].text, "image/*");

  EXPECT_TRUE(display->EndFileChooser(transfers));
  // The first call used up the open chooser, so a repeat is refused, and one package in total
  // shows that refused calls send nothing.
  EXPECT_FALSE(display->EndFileChooser(transfers));
  const std::vector<Bytes> packages = SentPackages(*m_context, id);
  ASSERT_EQ(packages.size(), 1u);
  // The empty name still takes its two bytes, 0x0B and 0, so the count of 3 holds.
  EXPECT_EQ(packages[0], (Bytes{8, 3, 0, 0, 0,                        // kind, count
                                0x0B, 5, 'a', '.', 'p', 'n', 'g',     // each name a string
                                0x0B, 2, 'b', 'c',                    //
                                0x0B, 0}));
}

TEST_F(PrDisplayRemoteTest, FullscreenPackagesAndIgnoredKinds) {
  SmartPointer<PrDisplayRemote> display = Connected(&m_delegate);
  const uint32_t id = IdOf(display);
  const int flushesBefore = m_context->Flushes();
  BrowserInputEvent event(BrowserInputEvent::kMouseDown, 10, 20, 30, 40, 0);
  display->SendFullscreenInputEvent(event);
  display->SendLeaveFullscreen();
  // Kinds the host does not send, and audio and capture kinds, are dropped.
  for (uint8_t kind : {5, 6, 8, 9, 10, 16, 200}) ASSERT_TRUE(m_context->DeliverPackage(id, Bytes{kind, 1, 2, 3}));
  // An empty package does not even have a kind byte to read and must be dropped as well.
  ASSERT_TRUE(m_context->DeliverPackage(id, Bytes{}));
  ASSERT_TRUE(DrainVideoRunner());
  EXPECT_EQ(m_delegate.Names(), (std::vector<std::string>{"create"}));

  const std::vector<Bytes> packages = SentPackages(*m_context, id);
  ASSERT_EQ(packages.size(), 2u);
  ASSERT_FALSE(packages[0].empty());
  EXPECT_EQ(packages[0][0], 6);
  BlockStream rest;
  // Past the kind byte the package must hold one packed event and nothing more, which IsEnd checks
  // after the read.
  rest.PushBack(packages[0].data() + 1, static_cast<uint32_t>(packages[0].size() - 1));
  BlockStream::Iterator it = rest.GetIterator();
  PackValue value;
  it >> value;
  EXPECT_FALSE(it.HasParseError());
  EXPECT_TRUE(it.IsEnd());
  const BrowserInputEvent decoded = value.As<BrowserInputEvent>();
  EXPECT_EQ(decoded.type, BrowserInputEvent::kMouseDown);
  EXPECT_EQ(decoded.x, 10);
  EXPECT_EQ(decoded.y, 20);
  EXPECT_EQ(packages[1], (Bytes{10}));
  // Two packages were sent, but a single flush is expected.
  EXPECT_EQ(m_context->Flushes(), flushesBefore + 1);
}

TEST_F(PrDisplayRemoteTest, MemoryWarningsReachLiveDisplaysOnly) {
  SmartPointer<PrDisplayRemote> display = Connected(&m_delegate);
  // The count is read right after this call, without running a loop, so the display must be told
  // before it returns.
  MemoryWarning::Get()->DidReceiveMemoryWarning();
  EXPECT_EQ(display->MemoryWarningCountForTesting(), 1u);
  display->Delete();
  // The fixture's list has to be emptied as well as the local pointer for the display to be
  // destroyed before the last warning.
  m_displays.clear();
  display = nullptr;
  platform::RunLoop::Main().RunUntilIdle();
  // Detached and gone: a later warning finds nothing to call.
  MemoryWarning::Get()->DidReceiveMemoryWarning();
}

}  // namespace
}  // namespace quorvex
