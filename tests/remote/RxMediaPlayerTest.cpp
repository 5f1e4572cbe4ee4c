/*
 * Checks the remote media player in both directions of its wire protocol. Device setters are
 * judged by the packages and attributes they send; server packages and attributes are delivered to
 * one player, id 70, and judged by what a recording delegate was told and by the getters. NewCalls
 * and NewSent return just what was added since they were last called, so table rows run in order
 * and build on the state left by earlier rows. Later tests cover deletion, a missing delegate
 * factory, which source URLs are let through to the player and how a refusal is logged.
 */
#include "remote/elements/RxMediaPlayer.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/net/DestinationPolicy.h"
#include "remote/replay/RxRenderContextCG.h"
#include "testing/fakes/LogCapture.h"
#include "tests/remote/RxElementTestSupport.h"

namespace quorvex {
namespace {

using testing_support::HexBytes;
using testing_support::LogCapture;
using testing_support::RecordingMediaPlayerFactory;
namespace packages = testing_support::element_packages;
using Names = std::vector<std::string>;
using Packages = std::vector<std::vector<uint8_t>>;

constexpr uint32_t kId = 70;

// Frame 99 is deleted.
struct DeletedFrames : RxRenderContextCG::FrameClipTarget {
  bool SetFrameClipRect(RepContext*, uint32_t, const RxFloatRect&) override { return false; }
  bool IsFrameDeleted(RepContext*, uint32_t id) override { return id == 99; }
};

class RxMediaPlayerTest : public RxElementFixture {
 protected:
  void SetUp() override {
    RxElementFixture::SetUp();
    // Both hooks are static and point at members of this fixture. They are set before a player
    // exists and cleared in TearDown, after m_player is released, so neither pointer outlives the
    // member it refers to.
    RxMediaPlayerRemote::SetDelegateFactory(&m_factory);
    RxRenderContextCG::SetFrameClipTarget(&m_frames);
  }
  void TearDown() override {
    m_player = nullptr;
    RxRenderContextCG::SetFrameClipTarget(nullptr);
    RxMediaPlayerRemote::SetDelegateFactory(nullptr);
    RxElementFixture::TearDown();
  }

  // Announces type 1015 under kId and lets the queued creation work run, so that on return the
  // delegate, if there is a factory, has had its create call and the creation attributes. A test
  // that needs the object before that point announces it directly.
  RxMediaPlayerRemote* Create(const std::map<int32_t, PackValue>& attributes = {}) {
    EXPECT_TRUE(m_rep->Announce(kId, PackValue(1015), attributes));
    m_player = m_context->GetObject<RxMediaPlayerRemote>(kId);
    EXPECT_TRUE(m_player);
    Settle();
    return m_player.get();
  }
  Names Calls() { return m_factory.Count() ? m_factory.At(0)->log.Names() : Names{}; }
  // The calls since the last look.
  Names NewCalls() {
    // The start is clamped to the list's size, so a shorter list gives an empty result. Reading
    // moves the mark, which is why some tests call this once to discard the create call.
    Names all = Calls();
    Names fresh(all.begin() + static_cast<long>(std::min(m_seen, all.size())), all.end());
    m_seen = all.size();
    return fresh;
  }
  // The packages sent since the last look.
  Packages NewSent() {
    Packages all = Sent(kId);
    Packages fresh(all.begin() + static_cast<long>(std::min(m_sent, all.size())), all.end());
    m_sent = all.size();
    return fresh;
  }
  static Packages Hex(std::initializer_list<const char*> hex) {
    Packages out;
    for (const char* h : hex) out.push_back(HexBytes(h));
    return out;
  }

  RecordingMediaPlayerFactory m_factory;
  DeletedFrames m_frames;
  SmartPointer<RxMediaPlayerRemote> m_player;
  size_t m_seen = 0;
  size_t m_sent = 0;
};

TEST_F(RxMediaPlayerTest, DeviceSettersSendOnlyWhatChangedInTheirWireForm) {
  Create();
  RxMediaPlayerRemote& p = *m_player;
  // Rows share the player, so a "same" row depends on the one before it. Values that match the
  // defaults or the stored state send nothing, but a source is sent each time it is set. Fields
  // are little-endian: 1.5f is 0x3FC00000 and goes out as 00 00 c0 3f. A rectangle is a blob of
  // 0x10 bytes, four 32-bit integers. The qualified RxMediaPlayer::SetRate calls the base version
  // whatever the remote class overrides.
  const struct Step {
    const char* what;
    std::function<void()> run;
    Packages sent;
  } steps[] = {
      {"the initial rate", [&] { p.RxMediaPlayer::SetRate(1.0f); }, {}},
      {"the initial parent frame", [&] { p.SetParentFrameId(0); }, {}},
      {"the initial rectangle", [&] { p.SetFrameRect(RxIntRect()); }, {}},
      {"a new rate", [&] { p.RxMediaPlayer::SetRate(1.5f); }, Hex({"0c 0000c03f"})},
      {"the same rate", [&] { p.RxMediaPlayer::SetRate(1.5f); }, {}},
      {"a parent frame", [&] { p.SetParentFrameId(7); }, Hex({"00 07000000"})},
      {"the same parent frame", [&] { p.SetParentFrameId(7); }, {}},
      {"a rectangle", [&] { p.SetFrameRect(RxIntRect(1, 2, 3, -4)); },
       Hex({"05 0e10 01000000 02000000 03000000 fcffffff"})},
      {"the same rectangle", [&] { p.SetFrameRect(RxIntRect(1, 2, 3, -4)); }, {}},
      {"a source", [&] { p.SetSource("a", "b", "c"); }, Hex({"01 0b0161 0b0162 0b0163"})},
      {"the same source again", [&] { p.SetSource("a", "b", "c"); }, Hex({"01 0b0161 0b0162 0b0163"})},
      {"loaded", [&] { p.SetLoadState(true); }, Hex({"02 01"})},
      {"paused", [&] { p.SetPlayState(false); }, Hex({"03 00"})},
      {"stalled", [&] { p.SetStall(true); }, Hex({"0d 01"})},
      {"full screen", [&] { p.EnterFullscreen(); }, Hex({"08"})},
      {"back from full screen", [&] { p.ExitFullscreen(); }, Hex({"09"})},
      {"touched", [&] { p.Touch(); }, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    EXPECT_EQ(step.sent, NewSent());
  }
  EXPECT_EQ(7u, p.GetParentFrameId());
  EXPECT_FLOAT_EQ(1.5f, p.GetRate());
  EXPECT_TRUE(p.GetLoadState());
  EXPECT_EQ(RxIntRect(1, 2, 3, -4), p.GetFrameRect());
}

TEST_F(RxMediaPlayerTest, OnePositionReportFollowsEachPlayPauseSeekStallRateOrServerTime) {
  Create();
  RxMediaPlayerRemote& p = *m_player;
  // An event marked true allows one position report. The first SetCurrentTime, 2.5f or 0x40200000,
  // uses it up and goes out as 04 00 00 20 40; the second finds nothing owed. The rows marked
  // false show that load, stall and rate from the server do not grant a report. The last two rows
  // both carry the rate 3.0: the server's package stores it, so the local SetRate has nothing to
  // send, yet still allows a report.
  const struct Step {
    const char* what;
    std::function<void()> run;  // null: nothing before the two time reports
    Packages sent;              // by the step itself
    bool reported;              // the first SetCurrentTime after it goes out
  } steps[] = {
      {"a new element", nullptr, {}, false},
      {"play", [&] { p.SetPlayState(true); }, Hex({"03 01"}), true},
      {"pause", [&] { p.SetPlayState(false); }, Hex({"03 00"}), true},
      {"a seek", [&] { p.Seeking(); }, {}, true},
      {"a stall", [&] { p.SetStall(false); }, Hex({"0d 00"}), true},
      {"the stored rate", [&] { p.SetRate(1.0f); }, {}, true},
      {"a new rate", [&] { p.SetRate(2.0f); }, Hex({"0c 00000040"}), true},
      {"the server plays", [&] { DeliverHex(kId, "03 01"); }, {}, true},
      {"the server's time", [&] { DeliverHex(kId, "04 0000c03f"); }, {}, true},
      {"the server's load state", [&] { DeliverHex(kId, "02 01"); }, {}, false},
      {"the server's stall", [&] { DeliverHex(kId, "0d 01"); }, {}, false},
      {"the server's rate", [&] { DeliverHex(kId, "0c 00004040"); }, {}, false},
      // The client library applies the server's rate: nothing goes back,
      // but the position after it does.
      {"the server's rate applied", [&] { p.SetRate(3.0f); }, {}, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.run) step.run();
    EXPECT_EQ(step.sent, NewSent());
    p.SetCurrentTime(2.5f);
    p.SetCurrentTime(3.5f);
    EXPECT_EQ(step.reported ? Hex({"04 00002040"}) : Packages{}, NewSent());
  }
  EXPECT_FLOAT_EQ(2.5f, p.GetCurrentTime());
  EXPECT_FLOAT_EQ(3.0f, p.GetRate());
}

TEST_F(RxMediaPlayerTest, ServerPackagesReachTheDelegateInOrder) {
  Create();
  NewCalls();
  // Load and stall flags change state without a delegate call. The source "a" is refused and
  // empties all three strings, whereas a number in place of the headers empties that string alone.
  // A package that ends before its field leaves the state as it was, but a complete blob of 8
  // bytes where a rectangle needs 16 is read as the empty rectangle and does reach the delegate.
  const struct Step {
    std::vector<uint8_t> package;
    Names calls;
  } steps[] = {
      {HexBytes("00 07000000"), {"parent:7"}},
      {HexBytes("00 63000000"), {}},  // frame 99 is deleted: stored, not told
      {packages::MediaSource("https://media.example/v.mp4", "Range: bytes=0-", "k=v"),
       {"source:https://media.example/v.mp4|Range: bytes=0-|k=v"}},
      {HexBytes("01 0b0161 0205000000 0b0163"), {"source:||"}},  // "a" is refused
      {HexBytes("01 0b08687474703a2f2f61 0205000000 0b0163"), {"source:http://a||c"}},  // numeric headers
      {packages::MediaFlag(2, true), {}},
      {packages::MediaFlag(3, true), {"play:1"}},
      {packages::MediaFloat(4, 12.5f), {"time:12.5"}},
      {HexBytes("05 0e10 0a000000 14000000 64000000 1e000000"), {"frame:10,20,100,30"}},
      {HexBytes("08"), {"fullscreen"}},
      {HexBytes("09"), {"windowed"}},
      {packages::MediaFloat(12, 0.5f), {"rate:0.5"}},
      {packages::MediaFlag(13, true), {}},
      // Cut short before a field: nothing.
      {HexBytes("00 0700"), {}},
      {HexBytes("03"), {}},
      {HexBytes("04 0000"), {}},
      {HexBytes("01 0b0161"), {}},
      {HexBytes("05 0e08 01000000 02000000"), {"frame:0,0,0,0"}},  // not a rectangle's blob
      // Kinds with no meaning here, and no kind at all.
      {HexBytes("06 01"), {}},
      {HexBytes("07"), {}},
      {HexBytes("0a 00"), {}},
      {HexBytes("0e 01"), {}},
      {HexBytes("ff"), {}},
      {HexBytes(""), {}},
  };
  testing_support::LogCapture log;
  for (const auto& step : steps) {
    SCOPED_TRACE(testing::PrintToString(step.package));
    Deliver(kId, step.package);
    EXPECT_EQ(step.calls, NewCalls());
  }
  // Each package cut short is dropped with one line.
  size_t dropped = 0;
  for (const std::string& line : log.Lines()) dropped += line.find("was cut short and dropped") != std::string::npos;
  EXPECT_EQ(4u, dropped);
  EXPECT_EQ(99u, m_player->GetParentFrameId());
  EXPECT_TRUE(m_player->GetLoadState());
  EXPECT_TRUE(m_player->GetPlayState());
  EXPECT_FLOAT_EQ(12.5f, m_player->GetCurrentTime());
  EXPECT_FLOAT_EQ(0.5f, m_player->GetRate());
  EXPECT_EQ(RxIntRect(), m_player->GetFrameRect());
  // In a layer whose rectangle starts at (4, 6), a player at (10, 20) sits
  // at (6, 14).
  DeliverHex(kId, "05 0e10 0a000000 14000000 64000000 1e000000");
  DeliverHex(kId, "0b 08 0e10 04000000 06000000 c8000000 c8000000");
  EXPECT_EQ(RxIntPoint(6, 14), m_player->GetPositionBasedOnRenderLayer());
  EXPECT_TRUE(m_factory.At(0)->log.AllOnMain());
}

TEST_F(RxMediaPlayerTest, AttributesPresentAtCreationFollowCreateAndReadThroughTheConversions) {
  // The values test the conversions: 0x100000000 has zero low 32 bits yet counts as true for mute,
  // -1.5 is raised to z 0, and the string "yes" is not a number, so visible is 0. Size, duration
  // and load time bring no call and are read through the getters.
  Create({{0, PackValue(RxIntSize(640, 360))},
          {1, PackValue(90.5)},
          {2, PackValue(3)},
          {3, PackValue(1)},
          {4, PackValue(0x100000000ll)},
          {5, PackValue(0.25)},
          {7, PackValue(-1.5)},
          {8, PackValue("yes")}});
  const Names created = NewCalls();
  ASSERT_FALSE(created.empty());
  EXPECT_EQ("create", created.front());
  // Create must come first, but the order of the attribute calls after it is left open, so they
  // are compared as multisets, which still catches a repeated call.
  EXPECT_EQ((std::multiset<std::string>{"create", "controls:1", "z:0", "visible:0", "mute:1", "volume:0.25"}),
            std::multiset<std::string>(created.begin(), created.end()));
  EXPECT_EQ(RxIntSize(640, 360), m_player->GetVideoSize());
  EXPECT_FLOAT_EQ(90.5f, m_player->GetDuration());
  EXPECT_FLOAT_EQ(3.0f, m_player->GetLoadTime());
  EXPECT_TRUE(m_player->GetControls());
  EXPECT_TRUE(m_player->GetMute());
  EXPECT_FLOAT_EQ(0.25f, m_player->GetVolume());
  EXPECT_FALSE(m_player->GetVisible());

  // Above the range, 5e9 and 0x1FFFFFFFF both stop at 4294967295, the largest unsigned 32-bit
  // value. For a flag 0.5 is true, not cut to 0; an empty value clears the controls and a string
  // sets the volume to 0.
  const struct Step {
    int32_t key;
    PackValue value;
    Names calls;
  } steps[] = {
      {7, PackValue(5e9), {"z:4294967295"}},
      {7, PackValue(0x1FFFFFFFFll), {"z:4294967295"}},
      {7, PackValue(12), {"z:12"}},
      {8, PackValue(0.5), {"visible:1"}},
      {3, PackValue(), {"controls:0"}},
      {5, PackValue("loud"), {"volume:0"}},
      {0, PackValue(RxIntSize(1, 2)), {}},  // read when asked
  };
  for (const Step& step : steps) {
    SetAttribute(kId, step.key, step.value);
    EXPECT_EQ(step.calls, NewCalls()) << step.key;
  }
  EXPECT_EQ(RxIntSize(1, 2), m_player->GetVideoSize());
  SetAttribute(kId, 0, PackValue(RxIntRect(1, 2, 3, 4)));  // not a size's blob
  EXPECT_EQ(RxIntSize(), m_player->GetVideoSize());
}

TEST_F(RxMediaPlayerTest, DeviceAttributesGoOutAsTheirValueKinds) {
  Create();
  m_player->SetControls(true);
  m_player->SetVisible(false);
  m_player->SetMute(true);
  m_player->SetVolume(0.5f);
  m_player->SetVideoSize(RxIntSize(320, 240));
  m_player->SetDuration(61.0f);
  m_player->SetLoadTime(2.0f);
  // Read from the underlying object, where the kinds show: flags are the integers 1 and 0, floats
  // are doubles, and the size is a blob of 8 bytes, two 32-bit integers. The floats used are exact
  // in binary, so they can be compared with doubles for equality.
  const SmartPointer<RepObject>& rep = m_player->GetRepObject();
  EXPECT_EQ(PackValue(1), rep->GetAttribute(3));
  EXPECT_EQ(PackValue(0), rep->GetAttribute(8));
  EXPECT_EQ(PackValue(1), rep->GetAttribute(4));
  EXPECT_EQ(PackValue(0.5), rep->GetAttribute(5));
  EXPECT_EQ(PackValue(61.0), rep->GetAttribute(1));
  EXPECT_EQ(PackValue(2.0), rep->GetAttribute(2));
  EXPECT_EQ(RxIntSize(320, 240), m_player->GetVideoSize());
  EXPECT_EQ(8u, rep->GetAttribute(0).GetBlobSize());
}

TEST_F(RxMediaPlayerTest, DeletedBeforeItsCreationTaskRanStillGetsCreateThenWillDeleteOnce) {
  // Create is not used because it settles. Announcement, package and deletion are queued back to
  // back, so the deletion arrives before the main loop has run the creation; the calls must still
  // come in order, with one delete at the end.
  ASSERT_TRUE(m_rep->Announce(kId, PackValue(1015), {{3, PackValue(1)}}));
  ASSERT_TRUE(m_rep->DeliverPackage(kId, HexBytes("03 01")));
  ASSERT_TRUE(m_rep->DeleteRemote(kId));
  ASSERT_TRUE(DrainSharedRunner());
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_EQ((Names{"create", "controls:1", "play:1", "delete"}), Calls());
  ASSERT_TRUE(m_rep->RunOnSocketThread([] {}));
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_FALSE(m_context->GetObject<RxMediaPlayerRemote>(kId));
}

TEST_F(RxMediaPlayerTest, EventsThatRunAfterTheDeletionReachNoDelegate) {
  Create();
  ASSERT_TRUE(m_rep->DeleteRemote(kId));
  Settle();
  EXPECT_EQ((Names{"create", "delete"}), Calls());
  // Handlers whose main-thread halves run after the deletion's.
  OnRunner([&] {
    // m_player keeps the object alive after its deletion, so the handlers can still be called
    // directly. The source has an https scheme and a host, so it is the deletion and not the URL
    // check that keeps it from the delegate.
    m_player->OnSetPlayState(true);
    m_player->OnSetCurrentTime(1.0f);
    m_player->OnSetSource("https://x/", "", "");
    m_player->OnSetParentFrameId(3);
    m_player->OnSetFrameRect(RxIntRect(1, 1, 1, 1));
    m_player->OnSetRate(2.0f);
    m_player->OnEnterFullscreen();
  });
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_EQ((Names{"create", "delete"}), Calls());
  EXPECT_EQ(1u, m_factory.Count());
  EXPECT_EQ(nullptr, m_player->GetDelegate());
}

TEST_F(RxMediaPlayerTest, WithoutAFactoryTheStateStillFollowsTheServer) {
  // Overrides the factory from SetUp, and has to come before Create, where the delegate would be
  // made.
  RxMediaPlayerRemote::SetDelegateFactory(nullptr);
  Create();
  DeliverHex(kId, "02 01");
  DeliverHex(kId, "0c 00000040");
  EXPECT_TRUE(m_player->GetLoadState());
  EXPECT_FLOAT_EQ(2.0f, m_player->GetRate());
  EXPECT_EQ(nullptr, m_player->GetDelegate());
  // The server's time still opens the report.
  DeliverHex(kId, "04 00000040");
  m_player->SetCurrentTime(2.5f);
  // The list covers everything since the test began, so it also shows that the three server
  // packages were not echoed.
  EXPECT_EQ(Hex({"04 00002040"}), NewSent());
}

TEST(RxMediaSourceTest, OnlyHttpAndHttpsWithAHostReachThePlayer) {
  // A local media proxy of the client's listens on 41234 while the table
  // runs.
  LocalLoopbackServers::Add(41234, "/watch=");
  LocalLoopbackServers::Add(41234, "/watch_encodedUrl");
  struct Registered {
    ~Registered() { LocalLoopbackServers::Remove(41234); }
  } registered;
  // A URL passes with an http or https scheme, in any letter case, and a usable host. Loopback
  // passes only on the registered port and under a registered path. The number 2130706433 is
  // 0x7F000001, loopback as one integer, and the IPv6-mapped and trailing-dot spellings must be
  // seen as loopback too. The private block that starts at 172.16 ends with 172.31, which is why
  // the 172.32 row is allowed.
  const struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"http://media.example/a.mp4", true},
      {"https://media.example:8443/a.mp4?x=1#t=3", true},
      {"HTTPS://Media.Example/a", true},
      {"https://user:pw@media.example/a", true},
      {"http://[2001:db8::1]:80/a", true},
      // The client's own local media URLs.
      {"http://127.0.0.1:41234/watch=media.example/a.mp4?__cookie__=k%3Dv", true},
      {"http://127.0.0.1:41234/watch_encodedUrl?key=7", true},
      {"http://[::1]:41234/watch_encodedUrl?key=12", true},
      {"http://localhost:41234/watch=media.example/a.mp4", true},
      // Loopback elsewhere: another port, another path of the proxy, a path
      // that climbs out of its prefix, the default port.
      {"http://127.0.0.1:41235/watch=media.example/a.mp4", false},
      {"http://127.0.0.1:41234/admin", false},
      {"http://127.0.0.1:41234/watch=/../admin", false},
      {"http://127.0.0.1/watch=media.example/a.mp4", false},
      {"http://127.0.0.2:41234/x", false},
      {"http://127.1:22/", false},
      {"http://2130706433:22/", false},
      {"http://LOCALHOST.:22/", false},
      {"http://[::1]:22/", false},
      {"http://[::ffff:127.0.0.1]:22/", false},
      // Link-local, private, unspecified and multicast addresses, as the
      // device's fetcher refuses them.
      {"http://169.254.169.254/latest/meta-data", false},
      {"http://[fe80::1]/a", false},
      {"http://10.0.0.1/a.mp4", false},
      {"http://172.16.5.4/a.mp4", false},
      {"http://192.168.1.1:8080/a.mp4", false},
      {"http://[fd00::1]/a", false},
      {"http://0.0.0.0:8080/a", false},
      {"http://224.0.0.1/a", false},
      {"http://93.184.216.34/a.mp4", true},
      {"http://172.32.0.1/a.mp4", true},
      // Other schemes.
      {"file:///etc/passwd", false},
      {"FILE:///var/mobile/a.mp4", false},
      {"data:video/mp4;base64,AAAA", false},
      {"ftp://media.example/a.mp4", false},
      {"javascript:alert(1)", false},
      {"rtsp://media.example/a", false},
      {"blob:https://media.example/1", false},
      {"httpx://media.example/a", false},
      // Malformed.
      {"", false},
      {"media.example/a.mp4", false},
      {"/local/a.mp4", false},
      {"http:/media.example/a", false},
      {"http:media.example", false},
      {"http://", false},
      {"https:///a.mp4", false},
      {"http://:80/a", false},
      {"http://[]/a", false},
      {"http://[::1/a", false},
      {"http://host:8o/a", false},
      {"http://user@/a", false},
      {"http://media.example\\@evil/a", false},
      {" http://media.example/a", false},
      {"http://media.example/a b", false},
      {"http://media.example/a\n", false},
      {"http://media.example/\x7f", false},
      {"1http://media.example/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.allowed, RxMediaPlayer::IsAllowedMediaSource(c.url)) << c.url;
  }
}

TEST_F(RxMediaPlayerTest, ARefusedSourceIsLoggedByItsSchemeAndNoCookieOrHeaderReachesTheLog) {
  Create();
  NewCalls();
  // A refusal passes three empty strings to the delegate, so the headers and cookie of a refused
  // source go no further. An empty source is not a refusal: it brings no log line and keeps its
  // headers and cookie. The logged scheme is the text before the colon, and a source without one
  // is called malformed.
  const struct Case {
    std::string source;
    Names calls;
    std::string logged;  // "" no line
  } cases[] = {
      {"file:///etc/passwd", {"source:||"}, "RxMediaPlayer 70: refused a media source with the scheme \"file\""},
      {"data:,x", {"source:||"}, "RxMediaPlayer 70: refused a media source with the scheme \"data\""},
      {"not a url", {"source:||"}, "RxMediaPlayer 70: refused a media source that is malformed"},
      {"https://media.example/v", {"source:https://media.example/v|X-Secret-Header: h1|session=c1"}, ""},
      {"", {"source:|X-Secret-Header: h1|session=c1"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    LogCapture log;
    Deliver(kId, packages::MediaSource(c.source, "X-Secret-Header: h1", "session=c1"));
    EXPECT_EQ(c.calls, NewCalls());
    const std::vector<std::string> lines = log.Lines();
    if (c.logged.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_TRUE(log.Contains(c.logged));
    }
    for (const std::string& line : lines) {
      EXPECT_EQ(std::string::npos, line.find("c1")) << line;
      EXPECT_EQ(std::string::npos, line.find("h1")) << line;
      EXPECT_EQ(std::string::npos, line.find("passwd")) << line;
    }
  }
}

}  // namespace
}  // namespace quorvex
