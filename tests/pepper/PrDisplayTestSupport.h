/*
 * Supplies what display tests need to drive a PrDisplayRemote and observe it from the test thread.
 * The fixture connects displays to a context that counts flushes, and the builders produce package
 * bytes for the host's side. Display callbacks end up in RecordingDelegate's log, which a mutex
 * guards because they may arrive on another thread; tests wait on its condition variable or read
 * copies. Teardown deletes the displays and drains the video runner before it shuts the context
 * down.
 */
#pragma once

// A plug-in display over a fake replication context standing in for the
// plug-in host's session, a delegate that records what it is told, and the
// host's packages.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/memory/BlockStream.h"
#include "base/task/Closure.h"
#include "pepper/PrDisplayRemote.h"
#include "pepper/PrSessionDisplay.h"
#include "platform/foundation/RunLoop.h"
#include "testing/fakes/FakeRepContext.h"
#include "testing/process/ThreadTestSupport.h"

namespace pepper_test {

using quorvex::SmartPointer;
using Bytes = std::vector<uint8_t>;

// Counts the immediate flushes the display asks for.
class FlushCountingContext : public testing_support::FakeRepContext {
 public:
  // The constructor is private, so instances come from here and are held by a SmartPointer from
  // the start.
  static SmartPointer<FlushCountingContext> Make() { return SmartPointer<FlushCountingContext>(new FlushCountingContext); }
  // Replaces the base behaviour with a count. The counter is atomic, so a flush from another
  // thread can be counted while a test reads it.
  void Flush() override { m_flushes.fetch_add(1); }
  int Flushes() const { return m_flushes.load(); }

 private:
  FlushCountingContext() = default;
  std::atomic<int> m_flushes{0};
};

// One call the display made, in the order made.
struct DelegateCall {
  // Left non-explicit so that Add({"create"}) can build a call from just its name.
  DelegateCall(const char* name) : what(name) {}
  std::string what;
  int width = 0;
  int height = 0;
  // A "chooser" call stores allowMultiple here.
  bool opaque = false;
  bool fullScreen = false;
  unsigned timestamp = 0;
  // The log holds references to the bitmaps, so a test can still inspect a frame after the
  // callback has returned.
  SmartPointer<quorvex::GxYuvBitmap> color;
  SmartPointer<quorvex::GxYuvBitmap> alpha;
  // Set only by "chooser" calls, to the accepted types.
  std::string text;
};

class RecordingDelegate : public quorvex::PrDisplayRemoteDelegate {
 public:
  using quorvex::PrDisplayRemoteDelegate::OnPrDisplayUpdateContent;

  void OnPrDisplayDidCreate(quorvex::PrDisplayRemote*) override { Add({"create"}); }
  void OnPrDisplaySetContentFormat(quorvex::PrDisplayRemote*, int width, int height, bool opaque,
                                   bool fullScreen) override {
    DelegateCall call{"format"};
    call.width = width;
    call.height = height;
    call.opaque = opaque;
    call.fullScreen = fullScreen;
    Add(call);
  }
  void OnPrDisplayUpdateContent(quorvex::PrDisplayRemote* display, unsigned timestamp,
                                SmartPointer<quorvex::GxYuvBitmap> color, SmartPointer<quorvex::GxYuvBitmap> alpha,
                                quorvex::RepMessageProfileData* profile) override {
    DelegateCall call{"frame"};
    call.timestamp = timestamp;
    call.color = color;
    call.alpha = alpha;
    // The frame is logged before the profile data goes back to the display, so a test woken by
    // this call may run ahead of that return.
    Add(call);
    display->ReturnProfileData(profile);
  }
  void OnPrDisplayShowFileChooser(quorvex::PrDisplayRemote*, bool allowMultiple,
                                  const std::string& acceptTypes) override {
    DelegateCall call{"chooser"};
    call.opaque = allowMultiple;
    call.text = acceptTypes;
    Add(call);
  }
  void OnPrDisplayWillDelete(quorvex::PrDisplayRemote*) override { Add({"will-delete"}); }

  // Returns a copy taken under the lock, so the caller can iterate while more calls come in.
  std::vector<DelegateCall> Calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    // Calls takes the lock itself, so Names must not hold it: std::mutex is not recursive.
    for (const DelegateCall& call : Calls()) names.push_back(call.what);
    return names;
  }
  size_t Count(const std::string& what) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return CountLocked(what);
  }
  // Waits until at least n calls of the kind were made.
  bool WaitForCount(const std::string& what, size_t n) {
    // The predicate runs with the lock held, hence CountLocked and not Count. If enough calls are
    // already logged it returns true at once; on timeout it returns false.
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(testing_support::kDefaultWaitMs),
                              [&] { return CountLocked(what) >= n; });
  }

 private:
  void Add(DelegateCall call) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(std::move(call));
    m_changed.notify_all();
  }
  // The caller must hold m_mutex.
  size_t CountLocked(const std::string& what) {
    size_t n = 0;
    for (const DelegateCall& call : m_calls) n += call.what == what;
    return n;
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<DelegateCall> m_calls;
};

// Waits until everything posted to the video runner so far has run.
inline bool DrainVideoRunner() {
  // Shared with the closure, so the event stays alive if the wait gives up before the closure has
  // run.
  auto done = std::make_shared<testing_support::Event>();
  quorvex::PrDisplayRemote::VideoTaskRunner()->PostClosure(FROM_HERE, [done] { done->Signal(); });
  return done->Wait();
}

inline Bytes ContentFormat(int width, int height, bool opaque, bool fullScreen) {
  quorvex::BlockStream s;
  // The cast makes the leading kind a single byte; a plain 0 would be written as an int, as width
  // and height are.
  s << static_cast<unsigned char>(0) << width << height << opaque << fullScreen;
  Bytes out(s.GetSize());
  s.GetIterator().PeekData(out.data(), static_cast<uint32_t>(out.size()));
  return out;
}

// Builds kind 1, then the frame number and timestamp as four little-endian bytes each, then the
// data. Frame 258 is written as 02 01 00 00, and the data starts at offset 9.
inline Bytes VideoFrame(uint32_t frameNumber, uint32_t timestamp, const std::string& data) {
  Bytes out = {1};
  for (uint32_t v : {frameNumber, timestamp}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The tagged two-record packet of colour and alpha frames.
inline std::string AlphaPacket(const std::string& color, const std::string& alpha) {
  std::string out;
  // Each record is a tag, a four-byte little-endian length and the frame, so a 3-byte colour frame
  // starts 01 03 00 00 00. The closing 0xFE has no length, which makes the packet 11 bytes longer
  // than its two frames.
  auto record = [&out](char tag, const std::string& frame) {
    out += tag;
    const uint32_t size = static_cast<uint32_t>(frame.size());
    for (int i = 0; i < 4; ++i) out += static_cast<char>(size >> (8 * i));
    out += frame;
  };
  record('\x01', color);
  record('\x02', alpha);
  out += '\xFE';
  return out;
}

// Packages the display sent, bytes only.
inline std::vector<Bytes> SentPackages(testing_support::FakeRepContext& context, uint32_t objectId) {
  std::vector<Bytes> out;
  for (const auto& sent : context.SentEvents()) {
    if (sent.kind == testing_support::FakeRepContext::Sent::kPackage && sent.objectId == objectId) {
      out.push_back(sent.bytes);
    }
  }
  return out;
}

class DisplayFixture : public ::testing::Test {
 protected:
  void SetUp() override { m_context = FlushCountingContext::Make(); }
  // The order matters: displays are deleted while the context still works, then video tasks
  // already posted finish before Shutdown. Default quality and limits are static, so they are
  // reset to keep one test's settings out of the next. Running the main loop last clears tasks
  // still waiting there.
  void TearDown() override {
    for (auto& display : m_displays) display->Delete();
    m_displays.clear();
    DrainVideoRunner();
    m_context->Shutdown();
    quorvex::PrDisplayRemote::SetDefaultVideoQuality(quorvex::PrDisplay::kInitialDefaultQuality);
    quorvex::PrDisplayRemote::SetLimits(quorvex::PrDisplayRemote::Limits());
    platform::RunLoop::Main().RunUntilIdle();
  }

  // A display connected to the context, as the session makes it (without a
  // session: the context stands in for the session's).
  SmartPointer<quorvex::PrDisplayRemote> Connected(quorvex::PrDisplayRemoteDelegate* delegate, unsigned instanceId = 7) {
    SmartPointer<quorvex::PrDisplayRemote> display(new quorvex::PrDisplayRemote(nullptr, delegate));
    display->Connect(m_context.get(), instanceId);
    m_displays.push_back(display);
    return display;
  }
  uint32_t IdOf(const SmartPointer<quorvex::PrDisplayRemote>& display) {
    // Returns 0 when the display has no replicated object.
    return display->GetRepObject() ? display->GetRepObject()->GetObjectId() : 0;
  }
  SmartPointer<FlushCountingContext> m_context;
  // Outlives the displays the fixture deletes.
  RecordingDelegate m_delegate;
  std::vector<SmartPointer<quorvex::PrDisplayRemote>> m_displays;
};

}  // namespace pepper_test
