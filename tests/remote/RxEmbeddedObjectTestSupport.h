/*
 * Drives one embedded object from outside and collects what comes back. Create announces the
 * object and keeps it in m_object, on which Delegate, Deliver and Configure depend. Deliver sends
 * a package and drains first the shared runner and then the decompressor runner, while calls to
 * the delegate end up in RecordingDelegate under a lock. The free functions build rectangle and
 * frame packages, encode JPEG and VP8 pictures, and read the acknowledgements the object sends.
 */
#pragma once

// A bound rendering context with a delegate factory that records every call,
// a fake clock and no memory pressure, for embedded-object tests.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread/Thread.h"
#include "graphics/GxEncoderJpeg.h"
#include "graphics/GxEncoderVP8.h"
#include "remote/elements/RxEmbeddedObject.h"
#include "remote/elements/RxEmbeddedObjectCG.h"
#include "testing/fakes/FakeClock.h"
#include "tests/remote/RxTestSupport.h"

namespace quorvex {
namespace embedded_test {

// Records every delegate call with the thread it came on.
class RecordingDelegate final : public RxEmbeddedObjectRemoteDelegate {
 public:
  struct Call {
    std::string name;
    std::string value;
    bool onMain;
  };

  // The thread is noted at the moment of the call, so a test can tell later whether a call came on
  // the main thread. The lock keeps the list whole if a call arrives while a test is reading it.
  void Add(const std::string& name, const std::string& value = "") {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back({name, value, WaitableThread::InMainThread()});
  }
  // Returns a copy, so that callers can walk through the list without holding the lock while more
  // calls come in.
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  size_t Count(const std::string& name) const {
    size_t n = 0;
    for (const Call& c : Calls()) n += c.name == name;
    return n;
  }
  // Gives an empty string if there was no such call, which is also the value of calls without one,
  // such as "create"; use Count to tell the two apart.
  std::string Last(const std::string& name) const {
    std::string v;
    for (const Call& c : Calls()) {
      if (c.name == name) v = c.value;
    }
    return v;
  }

  static std::string Rect(const RxIntRect& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
           std::to_string(r.height);
  }

  void RxEmbeddedObjectRemoteDidCreate(RxEmbeddedObjectRemote*) override { Add("create"); }
  void RxEmbeddedObjectRemoteDidSetParentFrame(RxEmbeddedObjectRemote*, uint32_t id) override {
    Add("parent", std::to_string(id));
  }
  void RxEmbeddedObjectRemoteDidSetFrameRect(RxEmbeddedObjectRemote*, RxIntRect r) override { Add("frame", Rect(r)); }
  void RxEmbeddedObjectRemoteDidSetVisible(RxEmbeddedObjectRemote*, bool v) override {
    Add("visible", v ? "1" : "0");
  }
  void RxEmbeddedObjectRemoteDidSetZIndex(RxEmbeddedObjectRemote*, uint32_t z) override {
    Add("z", std::to_string(z));
  }
  // Only x and width are kept, cut to whole numbers: (3, 4, 50, 60) is recorded as "3,50".
  void RxEmbeddedObjectRemoteDidSetClipRect(RxEmbeddedObjectRemote*, RxFloatRect r) override {
    Add("clip", std::to_string(int(r.x)) + "," + std::to_string(int(r.width)));
  }
  void RxEmbeddedObjectRemoteDidSetTransparent(RxEmbeddedObjectRemote*, bool v) override {
    Add("transparent", v ? "1" : "0");
  }
  void RxEmbeddedObjectRemoteDidSetOpacity(RxEmbeddedObjectRemote*, float o) override {
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f", o);
    Add("opacity", text);
  }
  void RxEmbeddedObjectRemoteNeedUpdate(RxEmbeddedObjectRemote*, const RxIntRect& r) override {
    Add("update", Rect(r));
  }
  void RxEmbeddedObjectRemoteWillDelete(RxEmbeddedObjectRemote*) override { Add("delete"); }
  void RxEmbeddedObjectRemoteDidUpdateContent(RxEmbeddedObjectRemote*, SmartPointer<GxYuvBitmap> c,
                                              SmartPointer<GxYuvBitmap> a) override {
    // Shows which bitmaps were present: "ca" for both colour and alpha, "c-" for colour alone.
    Add("yuv", std::string(c ? "c" : "-") + (a ? "a" : "-"));
  }
  void RxEmbeddedObjectRemoteBeginNetworkSlow(RxEmbeddedObjectRemote*) override { Add("slow"); }
  void RxEmbeddedObjectRemoteEndNetworkSlow(RxEmbeddedObjectRemote*) override { Add("fast"); }

 private:
  mutable std::mutex m_mutex;
  std::vector<Call> m_calls;
};

class Factory : public RxEmbeddedObjectRemoteDelegateFactory {
 public:
  // The factory keeps ownership and hands out a plain pointer. Since each delegate is allocated on
  // its own, that pointer stays valid when the vector grows, and also after the object has let go
  // of its delegate.
  RxEmbeddedObjectRemoteDelegate* CreateRxEmbeddedObjectRemoteDelegateForWindowedObject() override {
    m_delegates.push_back(std::make_unique<RecordingDelegate>());
    return m_delegates.back().get();
  }
  std::vector<std::unique_ptr<RecordingDelegate>> m_delegates;
};

inline std::vector<uint8_t> Bytes(BlockStream& s) {
  std::vector<uint8_t> out(s.GetSize());
  BlockStream::Iterator it = s.GetIterator();
  it.GetData(out.data(), static_cast<uint32_t>(out.size()));
  return out;
}

inline std::vector<uint8_t> RectPackage(uint8_t kind, const RxIntRect& r) {
  BlockStream s;
  s << static_cast<unsigned char>(kind) << PackValue(r);
  return Bytes(s);
}

// The layout is one kind byte, the server time, the frame id, the region if there is one, and then
// the encoded frame without a length field. The frame therefore has to come last.
inline std::vector<uint8_t> FramePackage(uint8_t kind, uint32_t serverTime, uint32_t frameId, const RxIntRect* region,
                                  BlockStream& frame) {
  BlockStream s;
  s << static_cast<unsigned char>(kind) << serverTime << frameId;
  if (region) s << PackValue(*region);
  std::vector<uint8_t> out = Bytes(s);
  std::vector<uint8_t> body = Bytes(frame);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline std::unique_ptr<BlockStream> Jpeg(int w, int h, uint32_t color) {
  std::vector<uint32_t> px(static_cast<size_t>(w) * h, color);
  return GxEncoderJpeg::Encode(px.data(), w, h, w * 4, 95);
}

// For calls that take over a raw stream pointer, such as DecompressContent.
inline BlockStream* Owned(std::unique_ptr<BlockStream> s) { return s.release(); }

// Acknowledgements the device sent, as (frame id, lateness).
inline std::vector<std::pair<uint32_t, int32_t>> Acks(testing_support::FakeRepContext& rep, uint32_t objectId) {
  std::vector<std::pair<uint32_t, int32_t>> acks;
  for (const auto& e : rep.SentEvents()) {
    if (e.kind != testing_support::FakeRepContext::Sent::kPackage || e.objectId != objectId) continue;
    // An acknowledgement is 1 + 4 + 4 = 9 bytes and starts with kind 7; other packages, such as
    // frame rectangles, are skipped. The bytes 7, 3, 0, 0, 0, 0, 0, 0, 0 give the pair (3, 0).
    if (e.bytes.size() != 9 || e.bytes[0] != 7) continue;
    uint32_t id;
    int32_t late;
    std::memcpy(&id, e.bytes.data() + 1, 4);
    std::memcpy(&late, e.bytes.data() + 5, 4);
    acks.emplace_back(id, late);
  }
  return acks;
}

class RxEmbeddedObjectFixture : public RxContextFixture {
 protected:
  static constexpr uint32_t kId = 41;

  void SetUp() override {
    RxContextFixture::SetUp();
    RxEmbeddedObjectRemote::SetDelegateFactory(&m_factory);
    RxEmbeddedObjectRemote::SetMemoryStatusSourceForTesting([] { return MemoryStatus{}; });
  }
  // The hooks are static and would outlive the fixture, with the factory pointer left dangling, so
  // they are cleared here. Decoding still under way is then waited for, and the main loop runs
  // last, while m_factory and its delegates still exist for tasks that reach them.
  void TearDown() override {
    m_object = nullptr;
    RxEmbeddedObjectRemote::SetDelegateFactory(nullptr);
    RxEmbeddedObjectRemote::SetMemoryStatusSourceForTesting(nullptr);
    RxEmbeddedObjectRemote::SetFrameDeletedQuery(nullptr);
    DrainDecompressor();
    RxContextFixture::TearDown();
    platform::RunLoop::Main().RunUntilIdle();
  }

  // Announces the object and waits for its delegate.
  RxEmbeddedObjectCG* Create(uint32_t id = kId, bool expectDelegate = true) {
    EXPECT_TRUE(m_rep->Announce(id, PackValue(1011)));
    SmartPointer<RxEmbeddedObject> base = m_context->GetObject<RxEmbeddedObject>(id);
    EXPECT_TRUE(base);
    // The cast is unchecked and relies on the context having created this very class for the
    // announced object.
    m_object = static_cast<RxEmbeddedObjectCG*>(base.get());
    if (expectDelegate) {
      EXPECT_TRUE(RunMainUntil([&] { return m_object->GetDelegate() != nullptr; }));
      // The delegate may be set before its "create" call is recorded, so both are waited for.
      // Tests that compare the complete list of calls depend on this call being in it.
      EXPECT_TRUE(RunMainUntil([&] { return Delegate().Count("create") == 1; }));
    }
    return m_object.get();
  }
  // Only valid while the object has a delegate: not after Create with expectDelegate set to false,
  // and not after deletion.
  RecordingDelegate& Delegate() { return *static_cast<RecordingDelegate*>(m_object->GetDelegate()); }

  bool DrainDecompressor() {
    // The closure shares ownership of the event, so it can still signal safely if it runs after
    // Wait has given up.
    auto done = std::make_shared<testing_support::Event>();
    RxEmbeddedObjectRemote::DecompressorRunner()->PostClosure(FROM_HERE, [done] { done->Signal(); });
    return done->Wait();
  }
  // Delivers packages and waits until both runners have handled them.
  void Deliver(const std::vector<uint8_t>& package) {
    ASSERT_TRUE(m_rep->DeliverPackage(m_object->ObjectId(), package));
    // The order matters: handling a package on the shared runner can post decoding work to the
    // decompressor, so draining that one first could miss the work.
    ASSERT_TRUE(DrainSharedRunner());
    ASSERT_TRUE(DrainDecompressor());
  }
  // Sets codec and content rectangle directly on the pipeline.
  void Configure(CodecType codec, const RxIntRect& content, const RxIntRect& frame) {
    m_object->UpdateContentRect(content);
    m_object->UpdateCodecType(codec);
    m_rep->RunOnSocketThread([&] {});
    // The frame rectangle has no direct call here and goes in as a kind 4 package, whose delivery
    // also drains both runners before the test continues.
    Deliver(RectPackage(4, frame));
  }

  testing_support::FakeClock m_clock;
  // Declared before m_object, so it is destroyed after it, together with the delegates it owns.
  Factory m_factory;
  SmartPointer<RxEmbeddedObjectCG> m_object;
};

// VP8 frames made on the device for the video paths.
inline std::vector<std::unique_ptr<BlockStream>> Vp8Frames(int w, int h, int n, bool transparent) {
  std::vector<std::unique_ptr<BlockStream>> frames;
  std::vector<uint32_t> px(static_cast<size_t>(w) * h);
  SmartPointer<GxEncoderVP8> plain = GxEncoderVP8::Create(w, h, GxEncoderVP8::kModeColor);
  SmartPointer<GxEncoderTransparentVP8> alpha = GxEncoderTransparentVP8::Create(w, h);
  // Without frame dropping each of the n turns yields a frame, which matters to tests that pick
  // frames by index.
  plain->SetFrameDropRate(0);
  alpha->SetFrameDropRate(0);
  for (int i = 0; i < n; ++i) {
    // Alpha is fixed at 0x80 and the colour shifts by 13 per frame, so consecutive frames differ:
    // pixel 0 is 0x80000000 in frame 0 and 0x8000000D in frame 1.
    for (size_t p = 0; p < px.size(); ++p) px[p] = 0x80000000u | static_cast<uint32_t>((p * 7 + i * 13) & 0xFFFFFF);
    auto out = std::make_unique<BlockStream>();
    if (transparent) {
      alpha->EncodeFrame(TickTimestamp(1000 + i * 40), px.data(), w, h, w * 4, *out);
    } else {
      std::list<BlockStream*> packets;
      plain->EncodeFrame(TickTimestamp(1000 + i * 40), px.data(), w, h, w * 4, packets);
      // As the packets are raw pointers owned by the caller, each is deleted once it has been
      // appended.
      for (BlockStream* p : packets) {
        out->PushBack(p);
        delete p;
      }
    }
    frames.push_back(std::move(out));
  }
  return frames;
}

}  // namespace embedded_test
}  // namespace quorvex
