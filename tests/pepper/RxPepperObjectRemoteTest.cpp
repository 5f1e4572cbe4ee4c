// The plug-in object element: its sessions and display, the attributes and
// packages it turns into delegate calls, frames presented on schedule, the
// file chooser, and what is left after the display goes.

#include "pepper/RxPepperObjectRemote.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/RepDebug.h"
#include "remote/replay/RxRenderContextCG.h"
#include "testing/fakes/FakeClock.h"
#include "testing/process/SocketTestSupport.h"
#include "testing/render/RemoteElements.h"
#include "tests/remote/RxElementTestSupport.h"

namespace quorvex {
namespace {

using testing_support::DelegateCallLog;
using testing_support::FakeRepContext;
using Names = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;
namespace packages = testing_support::element_packages;

// Each callback becomes one log entry, a name with an optional detail that the tests read back as
// "name:detail", such as "visible:1"; Count matches on the name alone. The log also tells whether
// the calls came on the main thread.
class RecordingPepperDelegate final : public RxPepperObjectRemoteDelegate {
 public:
  using Remote = RxPepperObjectRemote;
  void RxPepperObjectRemoteDidCreate(Remote*) override { log.Add("create"); }
  void RxPepperObjectRemoteDidSetParentFrame(Remote*, unsigned id) override { log.Add("parent", std::to_string(id)); }
  void RxPepperObjectRemoteDidSetFrameRect(Remote*, RxIntRect r) override { log.Add("frame", DelegateCallLog::Rect(r)); }
  void RxPepperObjectRemoteDidSetVisible(Remote*, bool v) override { log.Add("visible", v ? "1" : "0"); }
  void RxPepperObjectRemoteDidSetZIndex(Remote*, unsigned z) override { log.Add("z", std::to_string(z)); }
  void RxPepperObjectRemoteDidSetError(Remote*, unsigned e) override { log.Add("error", std::to_string(e)); }
  void RxPepperObjectRemoteDidSetSuspended(Remote*, bool v) override { log.Add("suspended", v ? "1" : "0"); }
  void RxPepperObjectRemoteDidSetTransparent(Remote*, bool v) override { log.Add("transparent", v ? "1" : "0"); }
  // std::to_string prints six decimals, hence "opacity:0.250000" for 0.25 in the expectations.
  void RxPepperObjectRemoteDidSetOpacity(Remote*, float v) override { log.Add("opacity", std::to_string(v)); }
  void RxPepperObjectRemoteDidSetFocused(Remote*, bool v) override { log.Add("focused", v ? "1" : "0"); }
  void RxPepperObjectRemoteShowKeyboard(Remote*, RxTextInputType t) override {
    log.Add("keyboard", std::to_string(t.value));
  }
  void RxPepperObjectRemoteDidUpdateCaretPosition(Remote*, RxIntRect caret, RxIntRect box) override {
    log.Add("caret", DelegateCallLog::Rect(caret) + "/" + DelegateCallLog::Rect(box));
  }
  void RxPepperObjectRemoteDidUpdateContent(Remote*, unsigned timestamp, SmartPointer<GxYuvBitmap>,
                                            SmartPointer<GxYuvBitmap>) override {
    // The bitmaps are ignored and just the timestamp is logged, which is why the tests can deliver
    // frames without pixel planes.
    log.Add("content", std::to_string(timestamp));
  }
  void RxPepperObjectRemoteDidAddExternalVideo(Remote*, const RxPepperObject::ExternalVideoInfo& info) override {
    // The bars keep the three strings apart, so a value that lands in the wrong field changes the
    // entry.
    log.Add("video", info.url + "|" + info.cookies + "|" + info.extraHeaders);
  }
  void RxPepperObjectRemoteShowFileChooser(Remote*, bool multiple, const std::string& types) override {
    log.Add("chooser", std::string(multiple ? "1 " : "0 ") + types);
  }
  void RxPepperObjectRemoteDidEnterTheaterMode(Remote*) override { log.Add("theater-on"); }
  void RxPepperObjectRemoteDidExitTheaterMode(Remote*) override { log.Add("theater-off"); }
  void RxPepperObjectRemoteWillDelete(Remote*) override { log.Add("delete"); }
  void RxPepperObjectRemoteDidSetAudioFormat(Remote*, unsigned stream, unsigned rate, unsigned block) override {
    log.Add("audio-format", std::to_string(stream) + " " + std::to_string(rate) + " " + std::to_string(block));
  }
  void RxPepperObjectRemoteDidReceiveAudio(Remote*, unsigned stream, unsigned timestamp,
                                           BlockStream* samples) override {
    log.Add("audio", std::to_string(stream) + "@" + std::to_string(timestamp) + " " +
                         std::to_string(samples->GetSize()));
  }
  void RxPepperObjectRemoteDidSetAudioMicEnabled(Remote*, bool on) override { log.Add("mic", on ? "1" : "0"); }
  void RxPepperObjectRemoteDidSetVideoCaptureEnabled(Remote*, bool on) override {
    log.Add("camera", on ? "1" : "0");
  }
  // A tone of 1s and a grey frame.
  void RxPepperObjectRemoteDidRequestInputAudio(Remote*, unsigned long size, void* buffer,
                                                WaitableEvent* done) override {
    // The buffer is filled and the call logged before the event is set, because the requester may
    // read the buffer as soon as it wakes.
    memset(buffer, 1, size);
    log.Add("mic-request", std::to_string(size));
    done->Set();
  }
  void RxPepperObjectRemoteDidRequestVideoCameraFrame(Remote*, SmartPointer<GxYuvBitmap>* frame,
                                                      WaitableEvent* done) override {
    // I420 carries its two chroma planes at half the width and height, so a 16 by 16 frame needs 8
    // by 8 of each, with a stride of 8.
    std::vector<uint8_t> y(16 * 16, 128), uv(8 * 8, 128);
    *frame = new GxYuvBitmap(GxYuvBitmap::kFormatI420, 16, 16, y.data(), uv.data(), uv.data(), 16, 8, 8, true);
    log.Add("camera-request");
    // Set last: the requester may take the frame once this is signaled.
    done->Set();
  }

  DelegateCallLog log;
};

// Owns the delegates it hands out and keeps them until the test ends, so a log can still be read
// after its element has called will-delete. They are stored in order of creation, and the heap
// allocation keeps their addresses stable while the vector grows.
class RecordingPepperFactory final : public RxPepperObjectRemoteDelegateFactory {
 public:
  RxPepperObjectRemoteDelegate* CreateRxPepperObjectRemoteDelegate() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Nothing is stored when no delegate is given, so At goes on returning null for that index and
    // later indexes do not shift.
    if (!m_give) return nullptr;
    m_delegates.push_back(std::make_unique<RecordingPepperDelegate>());
    return m_delegates.back().get();
  }
  void SetGive(bool give) { m_give = give; }
  RecordingPepperDelegate* At(size_t index) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return index < m_delegates.size() ? m_delegates[index].get() : nullptr;
  }

 private:
  std::mutex m_mutex;
  bool m_give = true;
  std::vector<std::unique_ptr<RecordingPepperDelegate>> m_delegates;
};

// Three bytes of a file.
class AbcSource : public PrFileTransferDataSource {
 public:
  // The total agrees with the one read below: a transfer gets "abc" in a single piece and then
  // finds the source at its end.
  long long GetTotalSize() override { return 3; }
  // The size asked for is not looked at, so the caller's buffer must have room for three bytes.
  unsigned long ReadData(unsigned long, void* buffer) override {
    memcpy(buffer, "abc", 3);
    m_end = true;
    return 3;
  }
  bool IsEnd() override { return m_end; }

 private:
  bool m_end = false;
};

// A host address nobody answers on, so sessions only try.
const char* kPluginHost = "127.0.0.1:9";

// Two fake replication contexts stand on the other side: m_rep, from the base fixture, plays the
// page's server that announces elements and sets attributes, and m_hostContext plays the plug-in
// host that a display connects to.
class RxPepperObjectRemoteTest : public RxElementFixture {
 protected:
  void SetUp() override {
    RxElementFixture::SetUp();
    // Set before a test creates its first element, as the delegate is asked for while the element
    // is being created.
    RxPepperObjectRemote::SetDelegateFactory(&m_factory);
    m_hostContext = FakeRepContext::Create();
    // The host attribute names loopback: allowed here as the bundled run
    // allows it.
    DestinationAllowance loopback;
    loopback.loopback = true;
    PrSessionDisplay::SetDestinationAllowance(loopback);
  }
  void TearDown() override {
    // The test's own references go first, so that the elements can end while the contexts and the
    // factory are still there. The factory pointer is cleared after the base fixture is down and
    // before m_factory, which it points at, is destroyed.
    m_elements.clear();
    RxElementFixture::TearDown();
    RxPepperObjectRemote::SetDelegateFactory(nullptr);
    RxPepperObject::SetRemoteCreator(nullptr);
    m_hostContext->Shutdown();
    // Empties the process-wide session map, so the next test does not find a session under the
    // same host and id.
    PrSessionDisplay::ResetForTesting();
    PrSessionDisplay::SetDestinationAllowance(DestinationAllowance());
  }

  RxPepperObjectRemote* Create(uint32_t id, const std::map<int32_t, PackValue>& attributes) {
    // The element is made by the replication layer in answer to the announcement, not by the test,
    // and is then looked up under its id. EXPECT is used because ASSERT cannot return from a
    // function with a result.
    EXPECT_TRUE(m_rep->Announce(id, PackValue(1016), attributes));
    SmartPointer<RxPepperObjectRemote> element = m_context->GetObject<RxPepperObjectRemote>(id);
    EXPECT_TRUE(element);
    Settle();
    // This reference keeps the returned raw pointer valid, also after DeleteRemote, until the test
    // removes the entry or TearDown clears the list.
    m_elements.push_back(element);
    return element.get();
  }
  // An element whose display is connected to the fake plug-in host.
  RxPepperObjectRemote* CreateAttached(uint32_t id, std::map<int32_t, PackValue> attributes = {}) {
    // Inserting into a map leaves existing keys alone, so a caller's own host, session id or
    // instance id wins over these defaults.
    attributes.insert({{0, PackValue(kPluginHost)}, {1, PackValue("s1")}, {2, PackValue(5)}});
    RxPepperObjectRemote* element = Create(id, attributes);
    SmartPointer<PrDisplayRemote> display = element->GetDisplay();
    EXPECT_TRUE(display);
    // Nothing answers at the host address, so the connection is made by hand, with the same number
    // 5 as the default instance attribute.
    display->Connect(m_hostContext.get(), 5);
    Settle();
    return element;
  }
  uint32_t DisplayObjectId(RxPepperObjectRemote* element) {
    // Gives 0 when the display is gone or has no replicated object yet; the tests check for that
    // before they use the id.
    SmartPointer<PrDisplayRemote> display = element->GetDisplay();
    SmartPointer<RepObject> object = display ? display->GetRepObject() : nullptr;
    return object ? object->GetObjectId() : 0;
  }
  // The packages that left through one object of the plug-in host's context, in the order they
  // were sent.
  std::vector<Bytes> HostPackages(uint32_t id) {
    std::vector<Bytes> out;
    for (const auto& e : m_hostContext->SentEvents())
      if (e.kind == FakeRepContext::Sent::kPackage && e.objectId == id) out.push_back(e.bytes);
    return out;
  }
  // Returns a copy, and an empty list when that delegate was never created, so a comparison fails
  // cleanly instead of following a null pointer.
  Names Calls(size_t index = 0) {
    RecordingPepperDelegate* d = m_factory.At(index);
    return d ? d->log.Names() : Names{};
  }

  RecordingPepperFactory m_factory;
  SmartPointer<FakeRepContext> m_hostContext;
  std::vector<SmartPointer<RxPepperObjectRemote>> m_elements;
};

TEST_F(RxPepperObjectRemoteTest, ElementsShareTheSessionOfTheirHostAndProxies) {
  ProxySocketStream::ProxySetting proxy;
  proxy.kind = ProxySocketStream::KIND_HTTP_PROXY;
  proxy.host = "127.0.0.1";
  proxy.port = 8;
  const HostAddr server("127.0.0.1", 7);
  ASSERT_TRUE(m_context->InitRemote(m_rep.get(), server, {proxy}, FileSystem::PathString(), 0));

  // All three use the session id "shared", which leaves the host and the proxies as the things
  // that can tell their sessions apart. The instance ids differ, one for each display.
  RxPepperObjectRemote* a = Create(1, {{1, PackValue("shared")}, {2, PackValue(1)}});
  RxPepperObjectRemote* b = Create(2, {{0, PackValue("")}, {1, PackValue("shared")}, {2, PackValue(2)}});
  RxPepperObjectRemote* c = Create(3, {{0, PackValue(kPluginHost)}, {1, PackValue("shared")}, {2, PackValue(3)}});
  ASSERT_TRUE(a->GetSession() && b->GetSession() && c->GetSession());
  // Without a host: the page's server, through the page's proxies.
  EXPECT_EQ(a->GetSession(), b->GetSession());
  EXPECT_TRUE(a->GetSession()->GetHost() == server);
  // Asserted before the list is indexed on the next line.
  ASSERT_EQ(a->GetSession()->GetProxies().size(), 1u);
  EXPECT_TRUE(a->GetSession()->GetProxies()[0] == proxy);
  // With one: directly.
  EXPECT_NE(c->GetSession(), a->GetSession());
  HostAddr named;
  ASSERT_TRUE(named.FromString(kPluginHost));
  EXPECT_TRUE(c->GetSession()->GetHost() == named);
  EXPECT_TRUE(c->GetSession()->GetProxies().empty());
  // One display each.
  EXPECT_TRUE(a->GetDisplay() && b->GetDisplay());
  EXPECT_NE(a->GetDisplay(), b->GetDisplay());
  EXPECT_EQ(a->GetSessionId(), "shared");
  EXPECT_EQ(c->GetInstanceId(), 3u);
}

// A session out of the map ends when the last element on it goes: displays
// that never reached their host (which alone would delete a connected one)
// go with their elements, and with them the references they hold on the
// session.
TEST_F(RxPepperObjectRemoteTest, ASessionOutOfTheMapEndsWithItsLastElement) {
  // The count covers the whole process, so the test compares against what was alive when it began,
  // not against zero.
  const size_t live = PrDisplayRemote::LiveDisplayCountForTesting();
  Create(20, {{0, PackValue(kPluginHost)}, {1, PackValue("gone")}, {2, PackValue(1)}});
  Create(21, {{0, PackValue(kPluginHost)}, {1, PackValue("gone")}, {2, PackValue(2)}});
  SmartPointer<PrSessionDisplay> session = m_elements[0]->GetSession();
  ASSERT_TRUE(session);
  ASSERT_EQ(session, m_elements[1]->GetSession());
  // A reference of its own lets the test ask whether the thread stopped after the session that
  // used it is gone.
  const SmartPointer<SocketThread> thread(session->GetSocketThread());
  EXPECT_EQ(PrDisplayRemote::LiveDisplayCountForTesting(), live + 2);
  // Out of the map: only its elements (and this test) hold it now.
  PrSessionDisplay::ResetForTesting();
  EXPECT_EQ(PrSessionDisplay::GetSessionCountForTesting(), 0u);

  // The session has to survive the first deletion, because the other element still refers to it,
  // and is left to this test alone after the second.
  for (uint32_t id : {20u, 21u}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(m_rep->DeleteRemote(id));
    Settle();
    // The first entry is the element just deleted: 20 in the first round, and 21, which has moved
    // to the front, in the second. Without this the test itself would keep the element alive.
    m_elements.erase(m_elements.begin());
    // The expected count follows from the id: after 20 it is live + 21 - 20, one display left, and
    // after 21 it is live again.
    ASSERT_TRUE(RunMainUntil([&] { return PrDisplayRemote::LiveDisplayCountForTesting() == live + 21 - id; }));
    if (id == 20u) {
      EXPECT_TRUE(session->HasOtherReferences());
    } else {
      // A connect attempt under way on the session's thread holds it until
      // that attempt ends.
      EXPECT_TRUE(RunMainUntil([&] { return !session->HasOtherReferences(); }));
    }
  }
  // The last reference ends it on its socket thread, which then stops.
  session = nullptr;
  EXPECT_TRUE(RunMainUntil([&] { return thread->IsStopped(); }));
}

// The elements are their session's users: while one is left the session
// stays; once the last goes the grace period starts, and when it runs out
// the session leaves the map and its thread ends.
TEST_F(RxPepperObjectRemoteTest, TheLastElementGoingClosesTheSessionAfterTheGracePeriod) {
  // The fake clock is in place before the session exists, so the grace period runs on it and
  // passes when the test says so.
  testing_support::FakeClock clock;
  const size_t live = PrDisplayRemote::LiveDisplayCountForTesting();
  Create(30, {{0, PackValue(kPluginHost)}, {1, PackValue("s1")}, {2, PackValue(5)}});
  Create(31, {{0, PackValue(kPluginHost)}, {1, PackValue("s1")}, {2, PackValue(6)}});
  SmartPointer<PrSessionDisplay> session = m_elements[0]->GetSession();
  ASSERT_TRUE(session);
  ASSERT_EQ(session, m_elements[1]->GetSession());
  // The holder keeps the thread object valid past the end of the session; the raw pointer is for
  // the helpers that take one.
  const SmartPointer<SocketThread> holder(session->GetSocketThread());
  SocketThread* thread = holder.get();
  // Read on the session's thread.
  auto pending = [&] {
    bool value = false;
    EXPECT_TRUE(testing_support::RunOnLoop(thread, [&] { value = session->IsIdleClosePendingForTesting(); }));
    return value;
  };

  // An element goes with its display (which never reached a host); the
  // session keeps its other user.
  ASSERT_TRUE(m_rep->DeleteRemote(31));
  Settle();
  // Element 31 was created second and is therefore the last in the list.
  m_elements.pop_back();
  ASSERT_TRUE(RunMainUntil([&] { return PrDisplayRemote::LiveDisplayCountForTesting() == live + 1; }));
  // Lets the session's thread work through what the element's leaving posted to it. Without this,
  // a false answer below could just mean that the thread had not got there yet.
  ASSERT_TRUE(testing_support::SyncLoop(thread));
  EXPECT_FALSE(pending());

  // The last element goes.
  ASSERT_TRUE(m_rep->DeleteRemote(30));
  Settle();
  m_elements.clear();
  // The display ends when its last reference goes, which may be after the
  // element has let the session go: each is waited for on its own.
  ASSERT_TRUE(RunMainUntil([&] { return PrDisplayRemote::LiveDisplayCountForTesting() == live; }));
  // The grace timer must be running before the clock moves; if the clock were advanced first, the
  // timer would start from the later time and not fire.
  ASSERT_TRUE(RunMainUntil(pending));
  // During the grace period the session is still in the map, where a new element could find it.
  EXPECT_EQ(PrSessionDisplay::GetSessionCountForTesting(), 1u);
  clock.AdvanceMillis(PrSessionDisplay::kIdleGraceMs);
  ASSERT_TRUE(testing_support::WaitOnLoop(
      thread, [&] { return session->GetState() == PrSessionDisplay::kStateDropped; }));
  EXPECT_EQ(PrSessionDisplay::GetSessionCountForTesting(), 0u);
  session = nullptr;
  EXPECT_TRUE(RunMainUntil([&] { return thread->IsStopped(); }));
}

TEST_F(RxPepperObjectRemoteTest, AttributesAndPackagesReachTheDelegate) {
  // The attributes come from a map and so are applied in key order, not in the order written here:
  // attribute 4 gives the visible call, 5 the z call, and so on to 11. The session id in attribute
  // 1 leads to no call of its own.
  RxPepperObjectRemote* e = Create(
      10, {{4, PackValue(1)}, {5, PackValue(7.9)}, {6, PackValue(0.0)}, {7, PackValue(1)}, {8, PackValue(1LL)},
           {11, PackValue(0)}, {1, PackValue("s")}});
  // Attribute 9 starts at 1 and the server hears it.
  EXPECT_EQ(e->GetError(), 1u);
  bool sentError = false;
  // Other attribute events may have gone out for this element, so all of them are searched and one
  // with attribute 9 equal to 1 is enough.
  for (const auto& ev : m_rep->SentEvents()) {
    if (ev.objectId != 10 || ev.kind != FakeRepContext::Sent::kAttributes) continue;
    auto it = ev.attributes.find(9);
    sentError |= it != ev.attributes.end() && it->second.IsInt32() && it->second.GetInt32() == 1;
  }
  EXPECT_TRUE(sentError);
  // The value 7.9 arrives as 7: fractions are cut off, not rounded.
  EXPECT_EQ(Calls(), (Names{"create", "visible:1", "z:7", "transparent:0", "opacity:1.000000", "focused:1",
                            "error:1", "suspended:0"}));
  SetAttribute(10, 9, PackValue(4));
  SetAttribute(10, 11, PackValue(2.5));

  // The first byte names the kind of package. Each string follows as 0x0B, one length byte and its
  // characters, so "c=1" is 0x0B, 3 and then three characters; the single length byte suits only
  // short strings like these.
  packages::Bytes video{0};
  for (const char* s : {"http://v/a.mp4", "c=1", "X-A: b"}) {
    video.push_back(0x0B);
    video.push_back(static_cast<uint8_t>(strlen(s)));
    video.insert(video.end(), s, s + strlen(s));
  }
  Deliver(10, video);
  packages::Bytes keyboard{1};
  packages::PutInts(keyboard, {3});
  Deliver(10, keyboard);
  packages::Bytes caret{2};
  packages::PutRect(caret, RxIntRect(1, 2, 3, 4));
  Deliver(10, caret);  // the bounding box is missing
  packages::Bytes frame{3};
  packages::PutRect(frame, RxIntRect(5, 6, 70, 80));
  Deliver(10, frame);
  // Of the six packages from here on, the last of them empty, just two lead to a call. The
  // expected tail ends with theater-on and theater-off, so the others must be ignored without
  // upsetting the element.
  Deliver(10, {5});
  Deliver(10, {12, 1, 2});
  Deliver(10, {4});
  Deliver(10, {7});
  Deliver(10, {8});
  Deliver(10, {});
  Names calls = Calls();
  // The first eight calls were made at creation and have been checked above.
  Names tail(calls.begin() + 8, calls.end());
  EXPECT_EQ(tail, (Names{"error:4", "suspended:1", "video:http://v/a.mp4|c=1|X-A: b", "keyboard:3",
                         "caret:1,2,3,4/0,0,0,0", "frame:5,6,70,80", "theater-on", "theater-off"}));
  EXPECT_TRUE(m_factory.At(0)->log.AllOnMain());

  // The stored rectangle is sent back only when it changes.
  EXPECT_EQ(e->GetFrameRect(), RxIntRect(5, 6, 70, 80));
  // Counted just before the two SetFrameRect calls. The first repeats the rectangle that the
  // server sent and must add nothing; the second changes the width from 70 to 71 and must add
  // exactly one package.
  const size_t before = Sent(10).size();
  e->SetFrameRect(RxIntRect(5, 6, 70, 80));
  EXPECT_EQ(Sent(10).size(), before);
  e->SetFrameRect(RxIntRect(5, 6, 71, 80));
  // The rectangle goes back under the same leading byte, 3, with which it came in.
  packages::Bytes expected{3};
  packages::PutRect(expected, RxIntRect(5, 6, 71, 80));
  ASSERT_EQ(Sent(10).size(), before + 1);
  EXPECT_EQ(Sent(10).back(), expected);

  // The factory still owns the delegate after this, which is what makes its log readable below.
  ASSERT_TRUE(m_rep->DeleteRemote(10));
  Settle();
  EXPECT_EQ(Calls().back(), "delete");
  SetAttribute(10, 4, PackValue(0));
  EXPECT_EQ(Calls().back(), "delete") << "nothing after will-delete";
}

// Package 6 carries the element's render-layer record: only the fields that
// changed, the layer id among them.
TEST_F(RxPepperObjectRemoteTest, LayerPackagesKeepTheRenderLayerRecord) {
  RxPepperObjectRemote* e = Create(10, {{1, PackValue("s")}});
  EXPECT_EQ(0u, e->GetRxRenderLayerId());
  EXPECT_FALSE(e->IsInSeparatedRenderLayer());
  // The steps build on each other, since a package changes only the fields it carries. The
  // position moves from (130, 70) to (30, 20) in the third step, 100 less across and 50 less down,
  // and stays there through the last two, of which one is another kind and one carries no field.
  const struct {
    const char* package;
    bool separated;
    RxIntPoint position;
  } steps[] = {
      {"06 20 01 00", true, RxIntPoint(130, 70)},
      {"06 20 00 00", false, RxIntPoint(130, 70)},
      {"06 08 0e 10 64 00 00 00 32 00 00 00 2c 01 00 00 c8 00 00 00", false, RxIntPoint(30, 20)},
      {"08 20 01 00", false, RxIntPoint(30, 20)},  // another kind: not a layer record
      {"06 00", false, RxIntPoint(30, 20)},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.package);
    DeliverHex(10, step.package);
    EXPECT_EQ(step.separated, e->IsInSeparatedRenderLayer());
    EXPECT_EQ(step.position, e->GetPositionBasedOnRenderLayer(RxIntPoint(130, 70)));
  }
  DeliverHex(10, "06 01 2a 00 00 00");
  EXPECT_EQ(42u, e->GetRxRenderLayerId());
}

TEST_F(RxPepperObjectRemoteTest, AttributeValuesOfEveryKindAreConverted) {
  struct Case {
    int32_t key;
    PackValue value;
    const char* call;
  };
  // Flags are true for nonzero numbers, even 1LL << 32, whose low 32 bits are all zero, and false
  // for strings. The z index keeps the low 32 bits of a 64-bit integer, so (1LL << 32) + 5 gives
  // 5, but a double is held to the unsigned range: -3.0 gives 0 and 5e9 gives 4294967295. Opacity
  // is not limited to 1.
  const Case cases[] = {
      {3, PackValue(12), "parent:12"},
      {4, PackValue(2), "visible:1"},
      {4, PackValue(0.0), "visible:0"},
      {4, PackValue(1LL << 32), "visible:1"},
      {4, PackValue("1"), "visible:0"},
      {5, PackValue(7.9), "z:7"},
      {5, PackValue((1LL << 32) + 5), "z:5"},
      {5, PackValue(-3.0), "z:0"},
      {5, PackValue(5e9), "z:4294967295"},
      {5, PackValue("9"), "z:0"},
      {6, PackValue(0.0), "transparent:0"},
      {6, PackValue(3), "transparent:1"},
      {7, PackValue(1), "opacity:1.000000"},
      {7, PackValue(0.25), "opacity:0.250000"},
      {7, PackValue(2LL), "opacity:2.000000"},
      {7, PackValue("0.5"), "opacity:0.000000"},
      {8, PackValue(0LL), "focused:0"},
      {9, PackValue(4), "error:4"},
      {11, PackValue(2.5), "suspended:1"},
  };
  RxPepperObjectRemote* e = Create(15, {{0, PackValue(kPluginHost)}, {1, PackValue("c")}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    SetAttribute(15, c.key, c.value);
    // No two neighbouring cases expect the same text, so a value that produced no call at all
    // would leave the previous entry last and fail here.
    EXPECT_EQ(Calls().back(), c.call);
  }
  // The element's own readers convert alike.
  EXPECT_EQ(e->GetParentFrameId(), 12u);
  // These hold what the last case for each attribute left behind, for example 3 for attribute 6
  // and 2.5 for attribute 11, both read as true.
  EXPECT_TRUE(e->IsTransparent());
  EXPECT_EQ(e->GetError(), 4u);
  EXPECT_TRUE(e->IsSuspended());
  EXPECT_TRUE(m_factory.At(0)->log.AllOnMain());
}

// Hands a decoded frame to the element as the display does, on the video
// runner.
void DeliverFrame(RxPepperObjectRemote* element, unsigned timestamp) {
  // The caller waits for this event, so the closure can capture by reference and the frame is
  // known to be handed over, though not yet presented, when the function returns.
  testing_support::Event done;
  PrDisplayRemote::VideoTaskRunner()->PostClosure(FROM_HERE, [&] {
    SmartPointer<PrDisplayRemote> display = element->GetDisplay();
    // The planes may be null because the recording delegate does not look at the pixels.
    element->OnPrDisplayUpdateContent(display.get(), timestamp, SmartPointer<GxYuvBitmap>(new GxYuvBitmap(GxYuvBitmap::kFormatI420, 2, 2, nullptr, nullptr, nullptr, 2, 1, 1, false)), nullptr,
                                      nullptr);
    done.Signal();
  });
  ASSERT_TRUE(done.Wait());
}

// The profile lines the replication layer finishes, one per returned record.
class ProfileLines final : public RepProfileCollector {
 public:
  // Lines may arrive on another thread than the one waiting in WaitFor, so the mutex guards the
  // list and the condition variable wakes the waiter.
  void OnProfileLine(const std::string& line) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(line);
    m_changed.notify_all();
  }
  // The millisecond fields of the tagged lines: event number to value.
  std::vector<std::map<int, uint32_t>> WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Gives up after ten seconds and goes on with the lines it has, so the caller must check the
    // number of records before using them.
    m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_lines.size() >= count; });
    std::vector<std::map<int, uint32_t>> out;
    for (const std::string& line : m_lines) {
      std::vector<std::string> fields;
      size_t at = 0;
      // A field is taken when the tab or newline after it is found, so the last field of a line
      // counts only if the line ends in a newline.
      for (size_t tab; (tab = line.find_first_of("\t\n", at)) != std::string::npos; at = tab + 1)
        fields.push_back(line.substr(at, tab - at));
      // Fields are counted from 0, which makes field 17 event 64 and field 20 event 67. A line
      // that stops at the tag gives an empty map.
      std::map<int, uint32_t> events;
      // Events 64 and on follow the tag (field 16).
      for (size_t i = 17; i < fields.size(); ++i) events[static_cast<int>(64 + i - 17)] = std::stoul(fields[i]);
      out.push_back(events);
    }
    return out;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_lines;
};

TEST_F(RxPepperObjectRemoteTest, PresentedFramesCarryTheirDueAndShowTimesBackToTheDisplay) {
  testing_support::FakeClock clock;
  ProfileLines lines;
  // The collector is a local object behind a global pointer, so it has to be taken out again
  // before this test returns.
  RepDebug::Instance()->SetCollectorForTesting(&lines);
  RxPepperObjectRemote* e = CreateAttached(25);
  SmartPointer<PrDisplayRemote> display = e->GetDisplay();
  // DeliverFrame passes no profile record, so this test has a delivery of its own that attaches
  // one with a tag, the kind of line that WaitFor takes apart.
  auto deliver = [&](unsigned timestamp) {
    testing_support::Event done;
    PrDisplayRemote::VideoTaskRunner()->PostClosure(FROM_HERE, [&] {
      auto* profile = new RepMessageProfileData;
      profile->SetTag(RepMessageProfileData::StringToTag("FVDO"));
      e->OnPrDisplayUpdateContent(display.get(), timestamp,
                                  SmartPointer<GxYuvBitmap>(new GxYuvBitmap(GxYuvBitmap::kFormatI420, 2, 2, nullptr,
                                                                            nullptr, nullptr, 2, 1, 1, false)),
                                  nullptr, profile);
      done.Signal();
    });
    ASSERT_TRUE(done.Wait());
  };
  // Cut to 32 bits, the width of the recorded times; the sums in the expectations wrap in the same
  // way.
  const uint32_t start = static_cast<uint32_t>(platform::Clock::NowMillis());
  deliver(1000);
  platform::RunLoop::Main().RunUntilIdle();
  clock.AdvanceMillis(10);
  deliver(1040);
  platform::RunLoop::Main().RunUntilIdle();
  // Ten milliseconds in, the second frame still has 30 to wait: it is due at 1040 - 1000 = 40
  // after the start.
  EXPECT_EQ(m_factory.At(0)->log.Count("content"), 1u);
  clock.AdvanceMillis(30);
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(m_factory.At(0)->log.Count("content"), 2u);

  const std::vector<std::map<int, uint32_t>> records = lines.WaitFor(2);
  // Taken out before the size is asserted, because a failing ASSERT returns at once and would
  // leave the pointer to a dead object.
  RepDebug::Instance()->SetCollectorForTesting(nullptr);
  ASSERT_EQ(records.size(), 2u);
  struct Expected {
    uint32_t target;
    uint32_t shown;
  };
  // The first frame is due at its arrival; the second 40 ms later, as its
  // timestamp says, though it came after 10.
  const Expected expected[] = {{start, start}, {start + 40, start + 40}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].at(RepMessage::PROFILE_EVENT_USER_TARGET_VIDEO), expected[i].target);
    EXPECT_EQ(records[i].at(RepMessage::PROFILE_EVENT_USER_SHOW_VIDEO), expected[i].shown);
  }
}

TEST_F(RxPepperObjectRemoteTest, FramesArePresentedWhenDue) {
  testing_support::FakeClock clock;
  RxPepperObjectRemote* e = Create(20, {{0, PackValue(kPluginHost)}, {1, PackValue("f")}});
  auto contents = [&] { return m_factory.At(0)->log.Count("content"); };
  DeliverFrame(e, 1000);
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(contents(), 1u) << "the first frame goes at once";
  clock.AdvanceMillis(10);
  DeliverFrame(e, 1040);
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(contents(), 1u) << "due 30 ms later";
  // The clock now stands at 10 + 190 = 200. The frame stamped 1040 was due at 40 but the main loop
  // has not run since, so it is still waiting when the next one arrives, which was due at 80.
  clock.AdvanceMillis(190);
  DeliverFrame(e, 1080);  // late by 120 ms: at once
  platform::RunLoop::Main().RunUntilIdle();
  // Both frames are shown in the same run of the loop, and the late one, posted without a delay,
  // comes out ahead of the one that had been waiting on a timer.
  EXPECT_EQ(m_factory.At(0)->log.Names().back(), "content:1040");
  EXPECT_EQ(contents(), 3u);
}

TEST_F(RxPepperObjectRemoteTest, WithoutADelegateFramesAreDroppedAndChoosersCancelled) {
  // Has to come before the element is created, since that is when the delegate is asked for.
  m_factory.SetGive(false);
  RxPepperObjectRemote* e = CreateAttached(30);
  DeliverFrame(e, 1000);
  platform::RunLoop::Main().RunUntilIdle();
  const uint32_t id = DisplayObjectId(e);
  ASSERT_NE(id, 0u);
  // The host opens a chooser: answered at once with no files.
  ASSERT_TRUE(m_hostContext->DeliverPackage(id, {7, 1, 0x0B, 1, '*'}));
  ASSERT_TRUE(RunMainUntil([&] { return !HostPackages(id).empty(); }));
  // An 8 followed by a count of zero in four bytes. The upload test below shows the same answer
  // with a count of 1 and the file's string after it.
  EXPECT_EQ(HostPackages(id).back(), (Bytes{8, 0, 0, 0, 0}));
}

TEST_F(RxPepperObjectRemoteTest, FileChooserUploadsThroughTheDisplaysSession) {
  RxPepperObjectRemote* e = CreateAttached(40);
  const uint32_t id = DisplayObjectId(e);
  // The byte after the 7 is the multiple flag, here 0, and the string holds the accepted types;
  // the delegate logs the two as "0 png".
  ASSERT_TRUE(m_hostContext->DeliverPackage(id, {7, 0, 0x0B, 3, 'p', 'n', 'g'}));
  ASSERT_TRUE(RunMainUntil([&] { return m_factory.At(0)->log.Count("chooser") == 1; }));
  EXPECT_EQ(Calls().back(), "chooser:0 png");

  SmartPointer<PrFileTransfer> transfer =
      e->CreateFileTransfer("a.png", SmartPointer<PrFileTransferDataSource>(new AbcSource), nullptr);
  ASSERT_TRUE(transfer);
  ASSERT_TRUE(transfer->Start());
  // The transfer is an object of its own in the host's context. It is found as a created object
  // whose id is not the display's.
  uint32_t transferId = 0;
  for (const auto& ev : m_hostContext->SentEvents())
    if (ev.kind == FakeRepContext::Sent::kCreate && ev.objectId != id) transferId = ev.objectId;
  ASSERT_NE(transferId, 0u);
  // The source gives its three bytes in one read, so there is one data package, a 0 followed by
  // the bytes, and then the closing 1.
  EXPECT_EQ(HostPackages(transferId), (std::vector<Bytes>{{0, 'a', 'b', 'c'}, {1}}));
  // The host answers the upload with the string "f1". This must arrive before EndFileChooser,
  // whose package to the host names the file by that string.
  ASSERT_TRUE(m_hostContext->DeliverPackage(transferId, {2, 0x0B, 2, 'f', '1'}));
  EXPECT_TRUE(e->EndFileChooser({transfer}));
  EXPECT_EQ(HostPackages(id).back(), (Bytes{8, 1, 0, 0, 0, 0x0B, 2, 'f', '1'}));
  transfer->Delete();
}

TEST_F(RxPepperObjectRemoteTest, AfterTheDisplayGoesForwardingDoesNothing) {
  RxPepperObjectRemote* e = CreateAttached(50);
  const uint32_t id = DisplayObjectId(e);
  SmartPointer<PrDisplayRemote> display = e->GetDisplay();
  // The display leaves on another thread while the main thread forwards.
  std::thread leaving([&] { e->OnPrDisplayWillDelete(display.get()); });
  // Two hundred rounds give the other thread a good chance to take the display away in the middle
  // of a call. Either outcome is accepted in each round, so a transfer is deleted if one was made
  // and a null is passed over.
  for (int i = 0; i < 200; ++i) {
    e->SetInViewport(i % 2 == 0);
    if (SmartPointer<PrFileTransfer> t =
            e->CreateFileTransfer("x", SmartPointer<PrFileTransferDataSource>(new AbcSource), nullptr))
      t->Delete();
  }
  // The checks below need the display to be gone for certain, and the thread captures locals by
  // reference, so it is joined first.
  leaving.join();
  EXPECT_FALSE(e->GetDisplay());
  EXPECT_FALSE(e->GetSession());
  // Taken after the race, because how many events the loop above sent depends on when the display
  // left. From here on the number must not change.
  const size_t eventsBefore = m_hostContext->SentEvents().size();
  BrowserInputEvent event;
  e->SendFullscreenInputEvent(event);
  e->SendLeaveFullscreen();
  e->SetInViewport(true);
  e->SetInActive(false);
  e->SetZoomScale(2.0);
  EXPECT_FALSE(e->EndFileChooser({}));
  EXPECT_FALSE(e->CreateFileTransfer("y", SmartPointer<PrFileTransferDataSource>(new AbcSource), nullptr));
  Settle();
  EXPECT_EQ(m_hostContext->SentEvents().size(), eventsBefore);
  EXPECT_TRUE(HostPackages(id).empty());
  // The element has let the display go and the host has not deleted it, so the test has to do so
  // itself.
  display->Delete();
}

// Display reports as the display makes them, from a thread of its own.
TEST_F(RxPepperObjectRemoteTest, TheDisplaysSoundAndCaptureReportsReachTheDelegateOnTheMainThread) {
  struct Case {
    bool delegate;
    Names calls;
  };
  const Case cases[] = {
      {true,
       {"create", "error:1", "audio-format:2 48000 3840", "audio:2@960 3840", "mic:1", "mic-request:3840", "camera:1",
        "camera-request", "mic:0", "camera:0", "audio-format:2 0 0"}},
      // Without one nothing is called, and each request is answered empty.
      {false, {}},
  };
  // Each case gets a fresh id, as both elements stay in the same page context until TearDown.
  uint32_t id = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delegate);
    m_factory.SetGive(c.delegate);
    // The first case leaves one delegate in the factory, so the second case's would be at index 1;
    // finding null there proves that none was made.
    const size_t index = c.delegate ? 0 : 1;
    RxPepperObjectRemote* e = Create(id++, {{0, PackValue(kPluginHost)}, {1, PackValue("a")}});
    SmartPointer<PrDisplayRemote> display = e->GetDisplay();
    ASSERT_TRUE(display);
    std::vector<uint8_t> buffer(3840, 0);
    SmartPointer<GxYuvBitmap> frame;
    WaitableEvent micDone(true);
    WaitableEvent cameraDone(true);
    // The main thread sits in join and does not run its loop meanwhile, so none of these reports
    // may wait for it. The buffer, the frame and the two events are locals of this round and must
    // stay until both requests are answered.
    std::thread reporting([&] {
      e->OnPrDisplaySetAudioFormat(display.get(), 2, 48000, 3840);
      auto* samples = new BlockStream;
      samples->PushBack(buffer.data(), 3840);
      e->OnPrDisplayReceiveAudio(display.get(), 2, 960, samples);
      e->OnPrDisplaySetAudioMicEnabled(display.get(), true);
      e->OnPrDisplayRequestInputAudio(display.get(), buffer.size(), buffer.data(), &micDone);
      e->OnPrDisplaySetVideoCaptureEnabled(display.get(), true);
      e->OnPrDisplayRequestVideoCameraFrame(display.get(), &frame, &cameraDone);
      e->OnPrDisplaySetAudioMicEnabled(display.get(), false);
      e->OnPrDisplaySetVideoCaptureEnabled(display.get(), false);
      e->OnPrDisplaySetAudioFormat(display.get(), 2, 0, 0);
    });
    reporting.join();
    ASSERT_TRUE(RunMainUntil([&] { return micDone.IsSignaled() && cameraDone.IsSignaled(); }));
    // The two events are set in the middle of the sequence. The reports that follow the camera
    // request, from "mic:0" to the closing audio format, may still be queued and are run here.
    platform::RunLoop::Main().RunUntilIdle();
    if (c.delegate) {
      EXPECT_EQ(Calls(index), c.calls);
      EXPECT_TRUE(m_factory.At(index)->log.AllOnMain());
      // The 1 was written by the delegate, which shows that the request reached it with the
      // caller's own buffer.
      EXPECT_EQ(buffer[0], 1);
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->width, 16);
    } else {
      EXPECT_EQ(m_factory.At(index), nullptr);
      // Still the value from the buffer's construction: the event was set, but nobody wrote any
      // sound.
      EXPECT_EQ(buffer[0], 0);
      EXPECT_FALSE(frame);
    }
  }
}

// The frames a page's frame tree says are gone.
class DeletedFrames final : public RxRenderContextCG::FrameClipTarget {
 public:
  bool SetFrameClipRect(RepContext*, uint32_t, const RxFloatRect&) override { return false; }
  // The context is ignored and an id counts as deleted everywhere, which is why the test below
  // gives each round a frame id of its own.
  bool IsFrameDeleted(RepContext*, uint32_t objectId) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deleted.count(objectId) > 0;
  }
  void Delete(uint32_t objectId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deleted.insert(objectId);
  }

 private:
  std::mutex m_mutex;
  std::set<uint32_t> m_deleted;
};

TEST_F(RxPepperObjectRemoteTest, DeletingTheParentFrameWhileCaptureRunsStopsCaptureAndFreesTheDisplay) {
  struct Case {
    const char* name;
    // The host deletes the display before the server deletes the element.
    bool displayFirst;
  };
  testing_support::FakeClock clock;
  DeletedFrames frames;
  // A global pointer to a local object, cleared again after the loop below, before frames goes out
  // of scope.
  RxRenderContextCG::SetFrameClipTarget(&frames);
  const size_t live = PrDisplayRemote::LiveDisplayCountForTesting();
  uint32_t id = 70;
  size_t index = 0;
  for (const Case& c : {Case{"element first", false}, Case{"display first", true}}) {
    SCOPED_TRACE(c.name);
    // 970 in the first round and 971 in the second, so the frame deleted in the first is not the
    // parent of the second element.
    const uint32_t frameId = 900 + id;
    RxPepperObjectRemote* e = CreateAttached(id, {{3, PackValue(frameId)}});
    RecordingPepperDelegate* delegate = m_factory.At(index++);
    ASSERT_NE(delegate, nullptr);
    const uint32_t displayId = DisplayObjectId(e);
    ASSERT_NE(displayId, 0u);
    // Keeps the display alive after the element and the host have dropped it, so that its threads
    // can still be asked about. It is released at the end of the round.
    SmartPointer<PrDisplayRemote> display = e->GetDisplay();

    // The host switches the microphone and the camera on; each thread asks
    // at once and then at each step of the clock. Between steps no request
    // is waiting for the main thread, which the deletions below block.
    ASSERT_TRUE(m_hostContext->DeliverPackage(displayId, {15, 1}));
    ASSERT_TRUE(m_hostContext->DeliverPackage(displayId, {14, 1}));
    ASSERT_TRUE(RunMainUntil([&] {
      return delegate->log.Count("mic-request") == 1 && delegate->log.Count("camera-request") == 1;
    }));
    clock.AdvanceMillis(100);
    // In 100 ms the microphone goes from 1 request to 6, one for each 20 ms, and the camera from 1
    // to 2. Waiting for the exact counts means that all requests of this step were answered on the
    // main thread before it is blocked by the deletions.
    ASSERT_TRUE(RunMainUntil([&] {
      return delegate->log.Count("mic-request") == 6 && delegate->log.Count("camera-request") == 2;
    }));
    ASSERT_TRUE(RunMainUntil([&] {
      for (const auto& sent : m_hostContext->SentEvents()) {
        if (sent.kind == FakeRepContext::Sent::kPackage && sent.objectId == displayId && sent.bytes[0] == 12)
          return true;
      }
      return false;
    }));

    // The page's frame goes; the server names it once more, then deletes
    // the element in it while both threads still run.
    frames.Delete(frameId);
    // The frame is marked as deleted first, so this repeated attribute must not reach the
    // delegate. The single "parent" entry is the one from the element's creation.
    SetAttribute(id, 3, PackValue(frameId));
    EXPECT_EQ(delegate->log.Count("parent"), 1u) << "a deleted frame is not reported";
    if (c.displayFirst) {
      ASSERT_TRUE(m_hostContext->DeleteRemote(displayId));
    }
    ASSERT_TRUE(m_rep->DeleteRemote(id));
    Settle();
    EXPECT_EQ(delegate->log.Names().back(), "delete");
    if (!c.displayFirst) {
      // Capture goes on without a delegate (nothing is asked of anyone)
      // until the host deletes the display, which stops both threads.
      clock.AdvanceMillis(100);
      // In this order the display outlives its element, and the checks that follow run without
      // waiting, so both threads must have stopped by the time this call returns.
      ASSERT_TRUE(m_hostContext->DeleteRemote(displayId));
    }
    EXPECT_FALSE(display->HasMicThreadForTesting());
    EXPECT_FALSE(display->HasCameraThreadForTesting());
    // Told of the host's deletion only while it is the display's delegate.
    EXPECT_EQ(static_cast<bool>(e->GetDisplay()), !c.displayFirst);
    // A snapshot taken before the main loop runs once more; a call still queued for the ended
    // element would make the list longer.
    const Names after = delegate->log.Names();
    // Nothing reaches the delegate after its will-delete.
    platform::RunLoop::Main().RunUntilIdle();
    EXPECT_EQ(delegate->log.Names(), after);
    EXPECT_TRUE(delegate->log.AllOnMain());

    // The element was needed up to here, since e is a raw pointer and GetDisplay was still called
    // on it after its deletion.
    m_elements.pop_back();
    display = nullptr;
    ++id;
  }
  // Cleared before the final wait, so that what still ends there no longer asks the local object
  // about frames.
  RxRenderContextCG::SetFrameClipTarget(nullptr);
  // Nothing else holds the displays: they go with the sessions, which never
  // connected and still keep them waiting.
  PrSessionDisplay::ResetForTesting();
  EXPECT_TRUE(RunMainUntil([&] { return PrDisplayRemote::LiveDisplayCountForTesting() == live; }));
}

}  // namespace
}  // namespace quorvex
