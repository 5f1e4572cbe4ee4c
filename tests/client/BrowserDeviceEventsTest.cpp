/*
 * Puts a BrowserDeviceEvents between two recorders and checks what passes through it. Reports from
 * the device go in through its On... methods and come out as lines at the client delegate; answers
 * and requests come out as lines at the recording sender behind the link. Bookmark and extension
 * stores write down their own calls. Time comes from a fake clock and posted work runs when a test
 * runs the main loop, so time-outs, progress ticks and thread hops happen at chosen moments. Each
 * look at a recorder empties it, so every expectation covers just the steps since the previous
 * look.
 */
#include "client/browser/BrowserDeviceEvents.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/browser/BrowserCredentialKeys.h"
#include "client/browser/BrowserProxyServerImpl.h"
#include "platform/foundation/RunLoop.h"
#include "testing/Hex.h"
#include "testing/fakes/FakeClock.h"
#include "testing/fakes/FakeRepContext.h"
#include "testing/fakes/RecordingBrowserClientDelegate.h"
#include "tests/client/BrowserDeviceTestSupport.h"

namespace quorvex {
namespace {

using device_events_test::RecordingDeviceSender;
using device_events_test::RecordingStores;
using platform::RunLoop;
using Lines = std::vector<std::string>;

// The recorders print the request id alone, so Id(3) shows up as "3". The first uuid byte differs
// as well, so two ids differ in both parts; it holds the low eight bits, which are distinct for
// the small numbers used here.
DownloadID Id(uint64_t n) {
  DownloadID id;
  id.requestId = n;
  id.uuid[0] = static_cast<uint8_t>(n);
  return id;
}

constexpr auto kDropbox = kCloudStorageDropbox;
constexpr auto kDrive = kCloudStorageGoogleDrive;
constexpr auto kToCloud = BrowserDeviceEvents::kResponseToCloud;

class BrowserDeviceEventsTest : public testing::Test {
 protected:
  // The fixture keeps its own reference to the sender, so the recorded lines stay readable
  // whatever a test later puts into the link.
  void SetUp() override {
    m_sender = new RecordingDeviceSender;
    m_link.Set(m_sender);
    Make(&m_stores, &m_stores);
  }
  void TearDown() override {
    // The main loop is shared by the whole process. Work still queued is run here, after the
    // events object has gone but while the delegate and the stores exist, so that it can't spill
    // into the next test.
    m_events.reset();
    RunLoop::Main().RunUntilIdle();
  }
  // Builds a fresh events object on the same recorders. A null store stands for an embedder that
  // keeps no bookmarks or no extensions.
  void Make(BrowserBookmarkDelegate* bookmarks, BrowserExtensionDelegate* extensions) {
    // Without this reset the new object would be constructed before the assignment destroyed the
    // old one, and both would share the link and the delegate for a moment.
    m_events.reset();
    // Frame id 42 is the one id the lookup knows; another id, such as 7 in the auth prompt rows,
    // gives null.
    m_events = std::make_unique<BrowserDeviceEvents>(
        &m_delegate, nullptr, bookmarks, extensions, m_link,
        [this](int frameObjectId) { return frameObjectId == 42 ? m_frame : nullptr; }, [] { return 0; });
  }
  // The calls since the last look, the credential store's set aside.
  Lines DelegateCalls() {
    Lines lines;
    for (const std::string& line : m_delegate.Calls()) {
      // With position 0, rfind can match at the very start alone, so each test asks whether the
      // line begins with that prefix.
      if (line.rfind("Load(", 0) != 0 && line.rfind("Save(", 0) != 0 && line.rfind("Delete(", 0) != 0)
        lines.push_back(line);
    }
    // Clears the credential lines left out above too, so they don't turn up in a later look.
    m_delegate.ClearCalls();
    return lines;
  }
  Lines SenderCalls() {
    Lines lines = m_sender->Calls();
    m_sender->Clear();
    return lines;
  }

  // Members are destroyed in reverse order. The clock stands first and the events object last, so
  // the clock, the recorders and the link exist for as long as the events object that uses them.
  testing_support::FakeClock m_clock;
  testing_support::RecordingBrowserClientDelegate m_delegate;
  RecordingStores m_stores;
  SmartPointer<RecordingDeviceSender> m_sender;
  BrowserDeviceLink m_link;
  // Serves as a non-null address to hand through to the delegate, which writes "frame" for it and
  // "null" otherwise. It points at the stores, not at a frame, so it must not be dereferenced.
  BrowserFrame* m_frame = reinterpret_cast<BrowserFrame*>(&m_stores);
  std::unique_ptr<BrowserDeviceEvents> m_events;
};

// A second ping while one is unanswered sends nothing; the time-out reports
// the time since the ping; an answer after it still reports its own elapsed
// time; an answer in time cancels the time-out.
TEST_F(BrowserDeviceEventsTest, PingTimesOutOnceAndLateAnswersStillReport) {
  m_events->Ping(1000);
  m_clock.AdvanceMillis(300);
  m_events->Ping(1000);
  EXPECT_EQ(SenderCalls(), Lines{"Ping()"});
  // The second ping at 300 ms must not restart the limit. 300 + 699 = 999 ms is still in time, and
  // the one millisecond that follows reaches the limit of 1000.
  m_clock.AdvanceMillis(699);
  // The loop has to run before the check; otherwise a time-out that came too early could still sit
  // in the queue and the empty result would prove nothing.
  RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(DelegateCalls(), Lines{});
  m_clock.AdvanceMillis(1);
  RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(DelegateCalls(), Lines{"PingTimeout(1000)"});
  m_clock.AdvanceMillis(500);
  // The elapsed time counts from the first ping, not from the time-out: 1000 + 500 = 1500.
  m_events->OnAckPing();
  EXPECT_EQ(DelegateCalls(), Lines{"AckPing(1500)"});

  // Once timed out, the next ping goes out; answered in time, no time-out.
  m_events->Ping(2000);
  EXPECT_EQ(SenderCalls(), Lines{"Ping()"});
  m_clock.AdvanceMillis(40);
  m_events->OnAckPing();
  // Goes well past the limit of 2000, so a time-out that the answer had failed to cancel would
  // show up beside "AckPing(40)".
  m_clock.AdvanceMillis(5000);
  RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(DelegateCalls(), Lines{"AckPing(40)"});
  // An answered ping makes way for the next one just as a timed-out ping does.
  m_events->Ping(2000);
  EXPECT_EQ(SenderCalls(), Lines{"Ping()"});
}

// An operation that finds no device leaves no trace: no time-out is reported for the ping with a
// limit of 100, the token state stays at none, and the cloud answer isn't queued to wait for a
// token.
TEST_F(BrowserDeviceEventsTest, WithoutADeviceNothingIsSent) {
  m_link.Set(nullptr);
  m_events->Ping(100);
  m_events->RespondDownloadPrompt(Id(1), kToCloud, kDropbox);
  m_events->RequestD2CToken(kDrive);
  m_events->OnReadBookmark();
  m_clock.AdvanceMillis(1000);
  RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(DelegateCalls(), Lines{});
  EXPECT_EQ(m_events->GetD2CTokenState(kDrive), BrowserDeviceEvents::kD2CTokenNone);
  EXPECT_EQ(m_events->GetPendingCloudDownloadCount(), 0u);
  // The bookmark store is still asked for its text, although the answer has no device to go to.
  EXPECT_EQ(m_stores.calls, Lines{"Export()"});
}

// Two answers "to cloud" without a token make one token request; the token
// answers both in order, is stored under the provider's key, and later
// answers go out at once.
TEST_F(BrowserDeviceEventsTest, CloudAnswersWaitForOneTokenRequest) {
  m_events->OnConfirmDownload(Id(1), "http://u", "", "f", "m", "", 100);
  // Drops the prompt's own line, so that the next look at the delegate shows the token report
  // alone.
  DelegateCalls();
  m_events->RespondDownloadPrompt(Id(1), kToCloud, kDropbox);
  m_events->RespondDownloadPrompt(Id(2), kToCloud, kDropbox);
  // Response 2 isn't the "to cloud" answer, which prints as 3, so it needs no token and goes out
  // at once, ahead of the two answers that wait.
  m_events->RespondDownloadPrompt(Id(3), static_cast<DownloadResponse>(2), kDropbox);
  EXPECT_EQ(SenderCalls(), (Lines{"RequestD2CToken(1)", "RespondDownloadPrompt(3|2|1)"}));
  EXPECT_EQ(m_events->GetD2CTokenState(kDropbox), BrowserDeviceEvents::kD2CTokenRequested);
  EXPECT_EQ(m_events->GetPendingCloudDownloadCount(), 2u);
  ASSERT_NE(m_events->GetDownloadProgressPretender()->GetRecord(Id(1)), nullptr);
  // The provider is noted in the progress record when the user answers, before a token has
  // arrived.
  EXPECT_EQ(m_events->GetDownloadProgressPretender()->GetRecord(Id(1))->provider, kDropbox);

  m_events->OnReceiveD2CToken(kDropbox, "secret");
  EXPECT_EQ(SenderCalls(), (Lines{"RespondDownloadPrompt(1|3|1)", "RespondDownloadPrompt(2|3|1)"}));
  EXPECT_EQ(DelegateCalls(), Lines{"ReceiveD2CToken(1)"});
  EXPECT_EQ(m_delegate.Credentials().at(credential_keys::kDownloadDropbox), "secret");
  EXPECT_EQ(m_events->GetD2CTokenState(kDropbox), BrowserDeviceEvents::kD2CTokenValid);

  m_events->RespondDownloadPrompt(Id(4), kToCloud, kDropbox);
  EXPECT_EQ(SenderCalls(), Lines{"RespondDownloadPrompt(4|3|1)"});
}

// A refusal or an invalid token answers that provider's waiting downloads
// with a refusal and leaves the other provider's waiting; a valid token
// accepts them.
TEST_F(BrowserDeviceEventsTest, RefusalsAnswerOnlyThatProvidersDownloads) {
  // One way a token request can end: the call that ends it, the lines expected at the sender and
  // at the delegate, and the state Dropbox is left in.
  struct Case {
    const char* name;
    std::function<void(BrowserDeviceEvents&)> outcome;
    Lines sent;
    Lines told;
    BrowserDeviceEvents::D2CTokenState state;
  };
  const std::vector<Case> cases = {
      {"cancelled", [](BrowserDeviceEvents& e) { e.OnCancelD2CTokenRequest(kDropbox); },
       {"RespondDownloadPrompt(1|1|1)", "RespondDownloadPrompt(3|1|1)"}, {"D2CTokenCanceled(1)"},
       BrowserDeviceEvents::kD2CTokenNone},
      {"invalid", [](BrowserDeviceEvents& e) { e.OnNotifyD2CTokenIsValid(kDropbox, false); },
       {"RespondDownloadPrompt(1|1|1)", "RespondDownloadPrompt(3|1|1)"}, {"D2CTokenValid(1|0)"},
       BrowserDeviceEvents::kD2CTokenNone},
      {"valid", [](BrowserDeviceEvents& e) { e.OnNotifyD2CTokenIsValid(kDropbox, true); },
       {"RespondDownloadPrompt(1|3|1)", "RespondDownloadPrompt(3|3|1)"}, {"D2CTokenValid(1|1)"},
       BrowserDeviceEvents::kD2CTokenValid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object per case starts with no token and no waiting downloads. The recorders are
    // shared, but the looks in each round empty them.
    Make(&m_stores, &m_stores);
    // The Google Drive download sits between the two Dropbox ones, so the answer has to pick
    // entries out of the middle of the waiting list and still keep the order 1, 3.
    m_events->RespondDownloadPrompt(Id(1), kToCloud, kDropbox);
    m_events->RespondDownloadPrompt(Id(2), kToCloud, kDrive);
    m_events->RespondDownloadPrompt(Id(3), kToCloud, kDropbox);
    EXPECT_EQ(SenderCalls(), (Lines{"RequestD2CToken(1)", "RequestD2CToken(2)"}));
    c.outcome(*m_events);
    // The second number in each line is the response: 1 refuses the download and 3 accepts it into
    // cloud storage.
    EXPECT_EQ(SenderCalls(), c.sent);
    EXPECT_EQ(DelegateCalls(), c.told);
    EXPECT_EQ(m_events->GetD2CTokenState(kDropbox), c.state);
    // What still waits is download 2, whose Google Drive request remains open.
    EXPECT_EQ(m_events->GetPendingCloudDownloadCount(), 1u);
    EXPECT_EQ(m_events->GetD2CTokenState(kDrive), BrowserDeviceEvents::kD2CTokenRequested);
  }
}

// Stored tokens go to each new session's device; a download failed with
// reason 8 deletes both and forgets every state, so the next cloud answer
// asks again.
TEST_F(BrowserDeviceEventsTest, BrokenCloudTokenClearsBothTokens) {
  m_delegate.SetCredential(credential_keys::kDownloadDropbox, "d-token");
  m_delegate.SetCredential(credential_keys::kDownloadGoogleDrive, "g-token");
  // Loaded is a state of its own, apart from valid: the tokens came from the credential store and
  // no report has confirmed them yet.
  m_events->LoadD2CToken();
  EXPECT_EQ(SenderCalls(), (Lines{"SetCloudStorageProvider(1|d-token)", "SetCloudStorageProvider(2|g-token)"}));
  EXPECT_EQ(m_events->GetD2CTokenState(kDropbox), BrowserDeviceEvents::kD2CTokenLoaded);
  EXPECT_EQ(m_events->GetD2CTokenState(kDrive), BrowserDeviceEvents::kD2CTokenLoaded);

  // The report names no provider, and download 9 was never prompted for here, so nothing tells
  // which token broke. That is why both are dropped.
  m_events->OnSetDownloadState(Id(9), "quota", BrowserDeviceEvents::kStateFailed,
                               BrowserDeviceEvents::kReasonCloudTokenBroken);
  EXPECT_TRUE(m_delegate.Credentials().empty());
  EXPECT_EQ(m_events->GetD2CTokenState(kDropbox), BrowserDeviceEvents::kD2CTokenNone);
  EXPECT_EQ(m_events->GetD2CTokenState(kDrive), BrowserDeviceEvents::kD2CTokenNone);
  EXPECT_EQ(DelegateCalls(), Lines{"DownloadState(9|quota|3|8)"});
  m_events->RespondDownloadPrompt(Id(10), kToCloud, kDrive);
  EXPECT_EQ(SenderCalls(), Lines{"RequestD2CToken(2)"});

  // Another failure reason keeps the tokens.
  m_delegate.SetCredential(credential_keys::kDownloadDropbox, "d-token");
  // The credential put back above is what this check rests on, as the broken token had emptied the
  // store. With reason 7 it must survive, so the size stays 1.
  m_events->OnSetDownloadState(Id(11), "", BrowserDeviceEvents::kStateFailed, static_cast<DownloadFailReason>(7));
  EXPECT_EQ(m_delegate.Credentials().size(), 1u);
}

// What each device report does, from the main thread.
TEST_F(BrowserDeviceEventsTest, DeviceReportsAsATable) {
  // One row runs one call on a fresh object and lists what the delegate, the sender and the stores
  // should each have recorded. An empty list means that recorder must stay silent.
  struct Case {
    const char* name;
    std::function<void(BrowserDeviceEvents&)> report;
    Lines told;
    Lines sent;
    Lines stores;
    bool withStores = true;
  };
  // A read or write request from the device gets an answer even without a store: an empty text for
  // a read, 0 for a write. An empty bookmark text is refused with 0 before the store sees it,
  // hence the empty third list in that row.
  const std::vector<Case> cases = {
      {"auth prompt, known frame", [](BrowserDeviceEvents& e) { e.OnShowAuthPrompt(42, "h.com", "realm"); },
       {"AuthPrompt(frame|h.com|realm)"}, {}, {}},
      {"auth prompt, no frame", [](BrowserDeviceEvents& e) { e.OnShowAuthPrompt(7, "h.com", "r"); },
       {"AuthPrompt(null|h.com|r)"}, {}, {}},
      {"read bookmarks", [](BrowserDeviceEvents& e) { e.OnReadBookmark(); }, {},
       {"RespondReadBookmark(<bookmarks/>)"}, {"Export()"}},
      {"read bookmarks, no store", [](BrowserDeviceEvents& e) { e.OnReadBookmark(); }, {},
       {"RespondReadBookmark()"}, {}, false},
      {"write bookmarks", [](BrowserDeviceEvents& e) { e.OnWriteBookmark("<x/>"); }, {},
       {"RespondWriteBookmark(1)"}, {"Import(<x/>)"}},
      {"write empty bookmarks", [](BrowserDeviceEvents& e) { e.OnWriteBookmark(""); }, {},
       {"RespondWriteBookmark(0)"}, {}},
      {"write bookmarks, no store", [](BrowserDeviceEvents& e) { e.OnWriteBookmark("<x/>"); }, {},
       {"RespondWriteBookmark(0)"}, {}, false},
      {"read extensions", [](BrowserDeviceEvents& e) { e.OnReadExtensionList(); }, {},
       {"RespondReadExtensionList([\"e1\"])"}, {"ExportExtensions()"}},
      {"read extensions, no store", [](BrowserDeviceEvents& e) { e.OnReadExtensionList(); }, {},
       {"RespondReadExtensionList()"}, {}, false},
      {"local clipboard",
       [](BrowserDeviceEvents& e) { e.OnWriteLocalClipboard(BrowserInputEvent::kClipboardPlainText, "copied"); },
       {"LocalClipboard(0|copied)"}, {}, {}},
      {"remote clipboard",
       [](BrowserDeviceEvents& e) { e.WriteRemoteClipboard(BrowserInputEvent::kClipboardPlainText, "pasted"); }, {},
       {"WriteRemoteClipboard(0|pasted)"}, {}},
      {"memory warning", [](BrowserDeviceEvents& e) { e.OnWarnMemoryLimit(1, 2, 3); }, {"MemoryLimit(1|2|3)"}, {},
       {}},
      {"location", [](BrowserDeviceEvents& e) { e.OnEnableGPS(true); }, {"EnableGPS(1)"}, {}, {}},
      {"console line", [](BrowserDeviceEvents& e) { e.OnReceiveConsoleLog(2, "oops", "a.js", 17); },
       {"ConsoleLog(2|oops|a.js|17)"}, {}, {}},
      {"server log", [](BrowserDeviceEvents& e) { e.WriteServerLog("t", "line"); }, {}, {"WriteServerLog(t|line)"},
       {}},
      {"auth answer", [](BrowserDeviceEvents& e) { e.RespondAuthResult("u", "p", true, "h", "r"); }, {},
       {"RespondAuth(h|r|1|u|p)"}, {}},
      {"restart download", [](BrowserDeviceEvents& e) { e.RestartDownload(Id(5), "http://u", "http://r"); }, {},
       {"RestartDownload(5|http://u|http://r)"}, {}},
      {"download prompt",
       [](BrowserDeviceEvents& e) { e.OnConfirmDownload(Id(6), "http://u", "http://r", "f.zip", "z", "c=1", 77); },
       {"DownloadPrompt(6|http://u|http://r|f.zip|z|c=1|77)"}, {}, {}},
      {"download progress", [](BrowserDeviceEvents& e) { e.OnSetDownloadProgress(Id(6), 12); },
       {"DownloadProgress(6|12)"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stores' list has no helper that empties it on reading, so it is cleared by hand for each
    // row.
    m_stores.calls.clear();
    Make(c.withStores ? &m_stores : nullptr, c.withStores ? &m_stores : nullptr);
    c.report(*m_events);
    // The loop isn't run before these checks: a report that arrives on the main thread is handled
    // within the call itself.
    EXPECT_EQ(DelegateCalls(), c.told);
    EXPECT_EQ(SenderCalls(), c.sent);
    EXPECT_EQ(m_stores.calls, c.stores);
  }
}

// Reports from the socket thread that belong to the main thread run there,
// in arrival order.
TEST_F(BrowserDeviceEventsTest, ReportsFromAnotherThreadRunOnTheMainThread) {
  std::thread socket([this] {
    m_events->OnReadBookmark();
    m_events->OnWarnMemoryLimit(4, 5, 6);
    m_events->OnReceiveD2CToken(kDrive, "t");
  });
  // After the join all three reports have been made while the main loop has not run, so the two
  // empty lists below show that none of them was handled on the socket thread.
  socket.join();
  EXPECT_EQ(SenderCalls(), Lines{});
  EXPECT_EQ(DelegateCalls(), Lines{});
  RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(SenderCalls(), Lines{"RespondReadBookmark(<bookmarks/>)"});
  // The sender and the delegate each keep their own order, so arrival order is checked here
  // between the memory warning and the token.
  EXPECT_EQ(DelegateCalls(), (Lines{"MemoryLimit(4|5|6)", "ReceiveD2CToken(2)"}));
  // Nobody had requested this token; one that arrives unasked still becomes valid.
  EXPECT_EQ(m_events->GetD2CTokenState(kDrive), BrowserDeviceEvents::kD2CTokenValid);
}

// A download into cloud storage shows simulated progress from its start
// state until it finishes with its whole length.
TEST_F(BrowserDeviceEventsTest, CloudDownloadShowsSimulatedProgressUntilDone) {
  const long long length = 10 * 1024 * 1024;
  m_events->OnConfirmDownload(Id(1), "http://u", "", "f", "m", "", length);
  // Makes the token valid beforehand, so the answer below goes out at once instead of waiting for
  // a token request.
  m_events->OnNotifyD2CTokenIsValid(kDropbox, true);
  m_events->RespondDownloadPrompt(Id(1), kToCloud, kDropbox);
  EXPECT_EQ(SenderCalls(), Lines{"RespondDownloadPrompt(1|3|1)"});
  m_events->OnSetDownloadState(Id(1), "", BrowserDeviceEvents::kStateToCloud, static_cast<DownloadFailReason>(0));
  // Drops the lines of the prompt, the token and the state change; what follows is progress alone.
  DelegateCalls();
  // The clock moves one tick at a time with the loop run in between, so a tick that arms the next
  // one gets the chance to do so.
  for (int i = 0; i < 3; ++i) {
    m_clock.AdvanceMillis(DownloadProgressPretender::kTickMs);
    RunLoop::Main().RunUntilIdle();
  }
  const Lines ticks = DelegateCalls();
  ASSERT_FALSE(ticks.empty());
  // The simulated amounts are left open; each line just has to be a progress report for download
  // 1.
  for (const std::string& line : ticks) EXPECT_EQ(line.rfind("DownloadProgress(1|", 0), 0u) << line;
  // The last report carries the whole length, 10 * 1024 * 1024 = 10485760, and comes before the
  // state change, so a display is full when it hears that the download is done.
  m_events->OnSetDownloadState(Id(1), "", BrowserDeviceEvents::kStateFinished, static_cast<DownloadFailReason>(0));
  EXPECT_EQ(DelegateCalls(),
            (Lines{"DownloadProgress(1|" + std::to_string(length) + ")", "DownloadState(1||5|0)"}));
  // Ten more ticks of silence show that finishing stopped the simulation.
  m_clock.AdvanceMillis(10 * DownloadProgressPretender::kTickMs);
  RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(DelegateCalls(), Lines{});
}

// The server's request channel reaches the fetcher, whose destination check
// refuses a loopback address: the request ends with -1 at once.
TEST_F(BrowserDeviceEventsTest, RelayedRequestsPassTheFetchersDestinationCheck) {
  SmartPointer<testing_support::FakeRepContext> context = testing_support::FakeRepContext::Create();
  m_events->StartFetcher(BrowserProxyServerImpl::Create());
  ASSERT_TRUE(context->Announce(700, PackValue("RepProxy")));
  // The channel is handed over on the fake's socket thread, not on the test's own.
  ASSERT_TRUE(context->RunOnSocketThread([&] { m_events->OnRequestChannelCreated(context->FindObject(700)); }));
  // Begin request 1: "http", "127.0.0.1", port 80.
  ASSERT_TRUE(context->DeliverPackage(
      700, testing_support::HexBytes("00 01 00 00 00 00 00 00 00 0B 04 68 74 74 70 "
                                     "0B 09 31 32 37 2E 30 2E 30 2E 31 50 00 00 00")));
  ASSERT_TRUE(context->WaitForSent(1));
  const auto sent = context->SentEvents();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, testing_support::FakeRepContext::Sent::kPackage);
  // After the kind byte comes the request id 1 in eight little-endian bytes, the same id the
  // request carried, and then -1 as four FF bytes.
  EXPECT_EQ(testing_support::HexBytes("05 01 00 00 00 00 00 00 00 FF FF FF FF"), sent[0].bytes);
  m_events->StartFetcher(nullptr);
  context->Shutdown();
}

}  // namespace
}  // namespace quorvex
