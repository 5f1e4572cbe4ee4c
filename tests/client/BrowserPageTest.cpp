// The page over a replication context without a connection: the order of
// its delegate calls, Close, the server's deletion of its view, recreation
// with and without a kept history, the progress filter, the loading
// animations, sizing, activation, the history index, input and extensions.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/RepFrame.h"
#include "app/RepView.h"
#include "client/public/BrowserFrame.h"
#include "client/browser/BrowserAuthTokens.h"
#include "client/browser/BrowserClientImpl.h"
#include "platform/foundation/RunLoop.h"
#include "remote/context/RxContext.h"
#include "testing/fakes/FakeRepContext.h"
#include "testing/fakes/RecordingBrowserClientDelegate.h"
#include "testing/fakes/TempDir.h"
#include "testing/fixtures/BrowserClientFixtures.h"

namespace quorvex {
namespace {

using platform::RunLoop;
using testing_support::FakeRepContext;
using Sent = FakeRepContext::Sent;

// Counts the flushes the pages ask for.
class FlushCountingContext : public FakeRepContext {
 public:
  static SmartPointer<FlushCountingContext> Create() { return SmartPointer<FlushCountingContext>(new FlushCountingContext); }
  // Counts without calling the base, so a flush leaves nothing behind but the number. Tests
  // compare with a value read just before the action, so flushes made earlier, such as while a
  // page is created, don't matter.
  void Flush() override { ++flushes; }
  // Atomic, so a flush asked for on another thread than the test's is still counted exactly.
  std::atomic<int> flushes{0};
};

// The embedder: the client's delegate, the page factory and every page's
// delegate, writing each call down in order.
class PageRecorder : public testing_support::StoreBackedBrowserClientDelegate, public BrowserPageDelegateFactory, public BrowserPageDelegate {
 public:
  // No lock guards this list: it relies on the delegate calls arriving on the main thread, where
  // the tests also read and clear it.
  std::vector<std::string> calls;

  BrowserPageDelegateFactory* GetBrowserPageDelegateFactory() override { return this; }
  // The recorder hands itself out as the delegate, so every page writes to the same list and the
  // entries don't say which page they came from. Tests with several pages therefore close one and
  // clear the list before checking the next.
  BrowserPageDelegate* CreateBrowserPageDelegate(const PageCreateInfo& info) override {
    calls.push_back("factory " + info.url + (info.initiallyActivated ? " active" : ""));
    return this;
  }
  void OnBrowserClientDidRemovePage(BrowserClient*, BrowserPage*) override { calls.push_back("removed"); }

  void OnBrowserPageDidCreate(BrowserPage*) override { calls.push_back("create"); }
  void OnBrowserPageWillClose(BrowserPage*) override { calls.push_back("close"); }
  void OnBrowserPageDidActivate(BrowserPage*) override { calls.push_back("activate"); }
  void OnBrowserPageWillDeactivate(BrowserPage*) override { calls.push_back("deactivate"); }
  void OnBrowserPageWillRecreate(BrowserPage*) override { calls.push_back("will recreate"); }
  void OnBrowserPageDidRecreate(BrowserPage*) override { calls.push_back("did recreate"); }
  void OnBrowserPageDidSetTitle(BrowserPage*, const std::string& title) override { calls.push_back("title " + title); }
  void OnBrowserPageDidSetUrl(BrowserPage*, const std::string& url, int type) override {
    calls.push_back("url " + url + " " + std::to_string(type));
  }
  void OnBrowserPageDidChangeRect(BrowserPage*, const RxIntRect& r) override {
    calls.push_back("rect " + std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(r.width) + " " +
                    std::to_string(r.height));
  }
  void OnBrowserPageDidChangeLoadingState(BrowserPage*, bool loading) override {
    calls.push_back(loading ? "loading" : "loaded");
  }
  void OnBrowserPageUpdateProgress(BrowserPage*, unsigned int progress) override {
    calls.push_back("progress " + std::to_string(progress));
  }
  // Keeps the number of items and the index, not the items: two items at index 1 become "history 2
  // 1".
  void OnBrowserUpdateNavigationHistory(BrowserPage*, const std::vector<NavigationItem>& items, int index) override {
    calls.push_back("history " + std::to_string(items.size()) + " " + std::to_string(index));
  }
};

class BrowserPageTest : public ::testing::Test {
 protected:
  // The order matters: the singletons are reset before anything new is made, the client takes raw
  // pointers to the recorder and the manager, and the context is installed as connected last, so
  // that a page made by a test has a view to work with.
  void SetUp() override {
    browser_client_test::ResetClientSingletons();
    manager = browser_client_test::CreateOfflineSessionManager();
    config = browser_client_test::ConfigWithFilesIn(dir.path(), "page-device");
    client = browser_client_test::CreateClient(config, &recorder, manager.get());
    context = FlushCountingContext::Create();
    client->SetRepContextForTesting(SmartPointer<RepContext>(context.get()), BrowserClient::ConnectionConnected);
  }
  // The client goes down before the context it uses. The loop is drained after each shutdown, so
  // tasks posted by either one run while the fixture's objects still exist.
  void TearDown() override {
    client->Shutdown();
    RunLoop::Main().RunUntilIdle();
    context->Shutdown();
    RunLoop::Main().RunUntilIdle();
    // Reports of objects deleted with the context may still name them.
    browser_client_test::KeepToTheEnd(std::move(client));
    // The client was given this manager as a raw pointer, so it has to be kept as long as the
    // client is.
    browser_client_test::KeepToTheEnd(std::move(manager));
    browser_client_test::ResetClientSingletons();
  }

  // The size of 320 by 480 is what the main frame test later expects its frame to take. The
  // downcast relies on the client making BrowserPageImpl objects; a null page stays null.
  SmartPointer<BrowserPageImpl> NewPage(const std::string& url = "https://one.test/") {
    SmartPointer<BrowserPage> page = client->NewPage(url, RxIntSize(320, 480), BrowserPage::kBrowserModeDesktop,
                                                     nullptr, 0, false, nullptr);
    return SmartPointer<BrowserPageImpl>(static_cast<BrowserPageImpl*>(page.get()));
  }

  // Needs a page that has a view, as nothing here checks for null. A recreated page has a new view
  // with another id, so tests read the id again after a rebuild.
  static uint32_t ViewId(BrowserPage* page) { return page->GetRepView()->GetRepObject()->GetObjectId(); }

  // The packages sent for an object, each as its bytes (kind first).
  std::vector<std::vector<uint8_t>> Packages(uint32_t objectId, int kind = -1) const {
    // Keeps the order of sending, so the n-th entry can be matched with the n-th call that sent
    // one.
    std::vector<std::vector<uint8_t>> out;
    for (const Sent& sent : context->SentEvents()) {
      // The test for empty bytes must come before bytes[0] is read. A negative kind, the default,
      // accepts packages of any kind.
      if (sent.kind == Sent::kPackage && sent.objectId == objectId && !sent.bytes.empty() &&
          (kind < 0 || sent.bytes[0] == kind)) {
        out.push_back(sent.bytes);
      }
    }
    return out;
  }

  // Runs the main loop while waiting, since the awaited calls are delivered there. Ten seconds
  // bound the wait, and callers assert the result so that a test stops instead of checking a
  // half-filled list.
  bool Pump(const std::function<bool()>& predicate) {
    return RunLoop::Main().RunUntil(predicate, std::chrono::milliseconds(10000));
  }

  // Compares whole entries, so "title" alone would not match "title late".
  size_t Count(const std::string& call) const { return std::count(recorder.calls.begin(), recorder.calls.end(), call); }

  // Declared first and so destroyed last, after the config that names files inside this directory.
  testing_support::TempDir dir;
  PageRecorder recorder;
  BrowserClientConfig config;
  SmartPointer<SessionManager> manager;
  SmartPointer<BrowserClientImpl> client;
  SmartPointer<FlushCountingContext> context;
};

TEST_F(BrowserPageTest, NewPageReportsCreateThenActivateThenTheViewsEventsInOrder) {
  SmartPointer<BrowserPageImpl> page = NewPage();
  ASSERT_TRUE(page && page->GetRepView());
  // The factory comes first because the page has no delegate to report to until the factory has
  // returned one.
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"factory https://one.test/ active", "create", "activate"}));
  EXPECT_EQ(page->GetPageID(), BrowserClientImpl::kFirstPageId);
  // No frame exists yet, because the server has not announced one.
  EXPECT_EQ(page->GetFrame(), nullptr);

  // NavigateToUrl reports the URL before it returns and sends view package
  // kind 14.
  recorder.calls.clear();
  page->NavigateToUrl("https://two.test/");
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"url https://two.test/ 7"});
  EXPECT_EQ(Packages(ViewId(page.get()), RepView::kLoadUrl).size(), 1u);

  // What the server sets arrives on the socket thread and reaches the
  // delegate on the main thread, in order.
  recorder.calls.clear();
  const uint32_t id = ViewId(page.get());
  ASSERT_TRUE(context->SetRemoteAttribute(id, RepView::kAttrTitle, PackValue("Title")));
  ASSERT_TRUE(context->SetRemoteAttribute(id, RepView::kAttrUrl, PackValue("https://three.test/")));
  // Waits for the number of calls, then compares the contents, so a wrong order or a wrong text
  // fails at once instead of running into the timeout.
  ASSERT_TRUE(Pump([&] { return recorder.calls.size() >= 2; }));
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"title Title", "url https://three.test/ 7"}));
}

TEST_F(BrowserPageTest, CloseReportsOnceAndSilencesThePage) {
  SmartPointer<BrowserPageImpl> page = NewPage();
  // Read while the page is open, because ViewId goes through the page's view.
  const uint32_t id = ViewId(page.get());
  // An event already on its way when the page closes reaches nothing.
  ASSERT_TRUE(context->RunOnSocketThread([&] { page->OnSetTitle(nullptr, "late"); }));
  // The main loop has not run since the title was set, so its delivery is still queued when Close
  // is called.
  recorder.calls.clear();
  page->Close();
  // The second call must add nothing to the list: one "close" and one "removed" for both.
  page->Close();
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"close", "removed"}));
  EXPECT_EQ(page->GetDelegate(), nullptr);
  EXPECT_TRUE(client->GetPages().empty());
  // Gives the queued title its chance to run. Without this the check below would pass simply
  // because nothing had been delivered yet.
  RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(Count("title late"), 0u);

  // A closed page sends nothing and flushes nothing.
  const size_t sent = context->SentEvents().size();
  // Copied into a plain int, so the later comparison is with the value at this moment and not with
  // the running counter.
  const int flushes = context->flushes;
  BrowserInputEvent event;
  page->InputEvent(event);
  page->NavigateToUrl("https://late.test/");
  page->ExecuteExtension("share", "type=oauth&provider=dropbox");
  page->SetActivation(false);
  EXPECT_EQ(context->SentEvents().size(), sent);
  EXPECT_EQ(context->flushes, flushes);
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"close", "removed"}));
  EXPECT_FALSE(Packages(id, RepView::kInputEvent).size());
}

TEST_F(BrowserPageTest, InputGoesAsAViewPackageAndIsFlushedAtOnce) {
  SmartPointer<BrowserPageImpl> page = NewPage();
  const int flushes = context->flushes;
  BrowserInputEvent event;
  event.type = BrowserInputEvent::kMouseDown;
  page->InputEvent(event);
  EXPECT_EQ(Packages(ViewId(page.get()), RepView::kInputEvent).size(), 1u);
  // Exactly one more flush, so neither a missing nor a doubled one passes.
  EXPECT_EQ(context->flushes, flushes + 1);
}

// The server deleting the view closes the page only while connected; a page
// that kept its view gets a new one on the next new session, from its kept
// history (kind 49, empty address) or else from its old address.
TEST_F(BrowserPageTest, ServerDeletionClosesWhileConnectedElseThePageIsRecreated) {
  struct Case {
    const char* name;
    BrowserClient::ConnectionState state;
    bool withHistory;
  } cases[] = {
      {"connected", BrowserClient::ConnectionConnected, false},
      {"disconnected, no history", BrowserClient::ConnectionConnecting, false},
      {"disconnected, with history", BrowserClient::ConnectionConnecting, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case makes its page while connected, whatever state the case before it ended in.
    client->SetRepContextForTesting(SmartPointer<RepContext>(context.get()), BrowserClient::ConnectionConnected);
    SmartPointer<BrowserPageImpl> page = NewPage("https://old.test/");
    const std::vector<NavigationItem> items = {{"https://a.test/", "A"}, {"https://b.test/", "B"}};
    // Called directly, as if the server had reported two entries with the second one current. The
    // "history 2 1" this may log is cleared below.
    if (c.withHistory) page->OnUpdateNavigationHistory(items, 1);
    // The state is switched after the page has its view but before the deletion, since the state
    // during the deletion decides what happens to the page.
    client->SetRepContextForTesting(SmartPointer<RepContext>(context.get()), c.state);
    recorder.calls.clear();
    const uint32_t oldId = ViewId(page.get());
    ASSERT_TRUE(context->DeleteRemote(oldId));
    // Lets the report of the deletion reach the page, which the empty list expected in the
    // disconnected cases depends on to mean anything.
    RunLoop::Main().RunUntilIdle();
    if (c.state == BrowserClient::ConnectionConnected) {
      EXPECT_EQ(recorder.calls, (std::vector<std::string>{"close", "removed"}));
      EXPECT_TRUE(page->IsClosed());
      // A closed page must ignore this: the list keeps its two entries, with no "will recreate"
      // added.
      page->Recreate();
      EXPECT_EQ(recorder.calls.size(), 2u);
      continue;
    }
    EXPECT_TRUE(recorder.calls.empty()) << ::testing::PrintToString(recorder.calls);
    EXPECT_FALSE(page->IsClosed());
    EXPECT_EQ(client->GetPages().size(), 1u);

    client->SetRepContextForTesting(SmartPointer<RepContext>(context.get()), BrowserClient::ConnectionConnected);
    page->Recreate();
    // The delegate is told of the rebuild by this pair alone. "create" and "activate" are not
    // repeated, although the page is active.
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"will recreate", "did recreate"}));
    const uint32_t newId = ViewId(page.get());
    ASSERT_NE(newId, oldId);
    // With a kept history the new view starts without an address, because the address comes from
    // the restored entries. Without one the page's old address is used.
    EXPECT_EQ(page->GetRepView()->GetUrl(), c.withHistory ? "" : "https://old.test/");
    EXPECT_TRUE(page->IsActivated());
    const std::vector<std::vector<uint8_t>> restored = Packages(newId, RepView::kRestoreHistory);
    ASSERT_EQ(restored.size(), c.withHistory ? 1u : 0u);
    if (c.withHistory) {
      // Stops the test before the reads below could go past the end of the package.
      ASSERT_GE(restored[0].size(), 3u);
      // Byte 0 is the kind, bytes 1 and 2 are the index with its low byte first, so index 1
      // arrives as 1, 0.
      EXPECT_EQ(restored[0][1], 1);
      EXPECT_EQ(restored[0][2], 0);
    }
    // Removes the page from the client, so the next case can again expect exactly one page.
    page->Close();
  }
}

TEST_F(BrowserPageTest, AnInactivePageIsRebuiltAtItsNextActivation) {
  SmartPointer<BrowserPageImpl> page = NewPage();
  page->SetActivation(false);
  const uint32_t oldId = ViewId(page.get());
  recorder.calls.clear();
  // While the page is inactive this merely marks it: the delegate hears nothing and the old view,
  // with its id, stays in place.
  page->Recreate();
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_TRUE(page->IsRecreatePending());
  EXPECT_EQ(ViewId(page.get()), oldId);
  // Deactivating rebuilds it first; the new view is inactive, so nothing
  // more is reported.
  page->SetActivation(false);
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"will recreate", "did recreate"}));
  EXPECT_NE(ViewId(page.get()), oldId);
  // The mark is cleared by the rebuild, so a later activation call does not rebuild the page
  // again.
  EXPECT_FALSE(page->IsRecreatePending());
}

TEST_F(BrowserPageTest, ProgressReachesTheDelegateOnlyRisingAndZeroAfterAHundred) {
  // In the first case the repeated 30 and the lower 20 are dropped, while 0 passes because the
  // last reported value was 100, and 10 then rises from 0. In the second, 0 after 50 is dropped
  // and 50 stays the value to beat, so 40 is dropped too. In the third, the second 100 and the
  // second 0 are repeats.
  struct Case {
    std::vector<uint32_t> in;
    std::vector<uint32_t> out;
  } cases[] = {
      {{0, 30, 30, 20, 60, 100, 0, 10}, {0, 30, 60, 100, 0, 10}},
      {{50, 0, 40}, {50}},
      {{100, 100, 0, 0}, {100, 0}},
      // Above 100 counts as "nothing reported yet".
      {{120, 5}, {120, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    // The filter remembers the last value per page, so each case needs a page that has reported
    // nothing.
    SmartPointer<BrowserPageImpl> page = NewPage();
    recorder.calls.clear();
    for (uint32_t value : c.in) page->OnUpdateProgress(value);
    std::vector<std::string> expected;
    for (uint32_t value : c.out) expected.push_back("progress " + std::to_string(value));
    EXPECT_EQ(recorder.calls, expected);
    page->Close();
  }
}

TEST_F(BrowserPageTest, LoadingSuspendsTheAnimationsOncePerPageAndResumesThemOnce) {
  // The count belongs to the shared RxContext instance, so the test measures changes from its
  // present value instead of assuming zero.
  const int32_t base = RxContext::Instance()->GetAnimationSuspendCount();
  SmartPointer<BrowserPageImpl> page = NewPage();
  recorder.calls.clear();
  page->OnSetLoadingState(nullptr, 1);
  // The repeated state is reported to the delegate again but must not raise the count, or the
  // single resume below would leave the animations suspended.
  page->OnSetLoadingState(nullptr, 1);
  EXPECT_EQ(RxContext::Instance()->GetAnimationSuspendCount(), base + 1);
  page->OnSetLoadingState(nullptr, 0);
  EXPECT_EQ(RxContext::Instance()->GetAnimationSuspendCount(), base);
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"loading", "loading", "loaded"}));

  // Still loading when the page goes: its destructor resumes them, once. A
  // closed page still pairs them but reports nothing.
  page->OnSetLoadingState(nullptr, 1);
  page->Close();
  // The page already holds its one suspension, so this further loading state leaves the count at
  // base + 1.
  page->OnSetLoadingState(nullptr, 2);
  EXPECT_EQ(RxContext::Instance()->GetAnimationSuspendCount(), base + 1);
  recorder.calls.clear();
  // Drops the test's reference. Close has already taken the page out of the client, and draining
  // the loop lets queued tasks let go of it before the count is read.
  page = nullptr;
  RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(RxContext::Instance()->GetAnimationSuspendCount(), base);
  EXPECT_TRUE(recorder.calls.empty());
}

TEST_F(BrowserPageTest, SizingKeepsTheOriginAndActivationReportsOnlyChanges) {
  SmartPointer<BrowserPageImpl> page = NewPage();
  recorder.calls.clear();
  page->SetPageRect(RxIntRect(10, 20, 300, 400));
  // Changes the size alone: the origin 10, 20 set by the call before must appear again, both in
  // the report and in the view's window rectangle.
  page->SetPageSize(RxIntSize(100, 200));
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"rect 10 20 300 400", "rect 10 20 100 200"}));
  const RxIntRect window = page->GetRepView()->GetWindowRect();
  EXPECT_EQ(window.x, 10);
  EXPECT_EQ(window.y, 20);
  EXPECT_EQ(window.width, 100);
  EXPECT_EQ(window.height, 200);

  recorder.calls.clear();
  // The page is active from its creation, so this reports nothing. Of the four calls just the
  // second and the fourth change the state.
  page->SetActivation(true);
  page->SetActivation(false);
  page->SetActivation(false);
  page->SetActivation(true);
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"deactivate", "activate"}));

  // Modes outside 0..2 leave the view's mode alone.
  page->SetBrowserMode(BrowserPage::kBrowserModeMobile);
  // The cast makes a value outside the enum's modes. The mode set one line earlier must survive
  // it.
  page->SetBrowserMode(static_cast<BrowserPage::BrowserMode>(7));
  EXPECT_EQ(page->GetBrowserMode(), BrowserPage::kBrowserModeMobile);
}

// The frame the server makes directly under the view becomes the page's
// main frame, sized to the page; the page's size reaches it keeping its
// location; its deletion leaves the page without one.
TEST_F(BrowserPageTest, TheServersTopFrameIsTheMainFrameAndFollowsThePageSize) {
  // Lets the client hear of objects the server announces, which this test needs for its frame. The
  // context gets a raw pointer, so the callback is taken off again before the fixture shuts the
  // client down.
  context->RegisterCallback(client.get());
  SmartPointer<BrowserPageImpl> page = NewPage();
  const uint32_t frameId = 0x80000101u;
  // Attribute 2 carries the id of the page's view, which ties the new frame to this page.
  ASSERT_TRUE(context->Announce(frameId, PackValue("frame"),
                                {{0, PackValue(int32_t{0})}, {2, PackValue(static_cast<int32_t>(ViewId(page.get())))}}));
  ASSERT_TRUE(Pump([&] { return page->GetFrame() != nullptr; }));
  RepFrame* repFrame = page->GetFrame()->GetRepFrame();
  ASSERT_NE(repFrame, nullptr);
  EXPECT_EQ(repFrame->GetObjectId(), frameId);
  // The size comes from the page, as NewPage made it 320 by 480; the announcement carried none.
  EXPECT_EQ(repFrame->GetFrameRect().width, 320);
  EXPECT_EQ(repFrame->GetFrameRect().height, 480);

  // Once the server names it the view's main frame, the page's size reaches
  // it.
  ASSERT_TRUE(context->SetRemoteAttribute(ViewId(page.get()), RepView::kAttrMainFrame,
                                          PackValue(static_cast<int32_t>(frameId))));
  // Checked without running the loop: the view's main frame is already in place when
  // SetRemoteAttribute returns. The resizing below depends on it.
  ASSERT_EQ(page->GetRepView()->GetMainFrame().get(), repFrame);
  page->SetPageRect(RxIntRect(10, 20, 300, 400));
  page->SetPageSize(RxIntSize(200, 100));
  // The page moved to 10, 20, but the frame stays at 0, 0 and takes just the last size, 200 by
  // 100.
  const RxIntRect rect = repFrame->GetFrameRect();
  EXPECT_EQ(rect.x, 0);
  EXPECT_EQ(rect.y, 0);
  EXPECT_EQ(rect.width, 200);
  EXPECT_EQ(rect.height, 100);

  ASSERT_TRUE(context->DeleteRemote(frameId));
  // The deletion reaches the page through the main loop, so the test waits for it. repFrame must
  // not be used from here on.
  ASSERT_TRUE(Pump([&] { return page->GetFrame() == nullptr; }));
  context->UnregisterCallback(client.get());
}

TEST_F(BrowserPageTest, TheHistoryIndexKeepsItsLow16Bits) {
  // The index is cut to 16 bits and sent low byte first: 0x12345 becomes 0x2345, sent as 0x45,
  // 0x23; 0x10005 becomes 5; and -1 becomes 0xFFFF.
  struct Case {
    int index;
    uint8_t low;
    uint8_t high;
  } cases[] = {{5, 0x05, 0x00}, {0x10005, 0x05, 0x00}, {-1, 0xFF, 0xFF}, {0x12345, 0x45, 0x23}};
  SmartPointer<BrowserPageImpl> page = NewPage();
  const std::vector<NavigationItem> items = {{"https://a.test/", "A"}};
  // The list has a single item, so these indexes lie outside it. They are sent all the same, with
  // no check against the list's length.
  for (const Case& c : cases) page->RestoreNavigationHistory(items, c.index);
  const std::vector<std::vector<uint8_t>> sent = Packages(ViewId(page.get()), RepView::kRestoreHistory);
  // One package per call, in the order of the calls, is what allows the loop below to pair them by
  // position.
  ASSERT_EQ(sent.size(), std::size(cases));
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(cases[i].index);
    ASSERT_GE(sent[i].size(), 3u);
    EXPECT_EQ(sent[i][1], cases[i].low);
    EXPECT_EQ(sent[i][2], cases[i].high);
  }
}

TEST_F(BrowserPageTest, AnExtensionGetsTheTokenOfAKnownProviderOnly) {
  // The token holds characters that have a meaning in a parameter string, so the expected text
  // shows them escaped: space as %20, & as %26, = as %3D and / as %2F. The other return value
  // would expose a lookup for the wrong provider.
  const auto token = [](AuthProvider provider) {
    return provider == kAuthProviderDropbox ? std::string("t o&k=en/") : std::string("other");
  };
  // The token is appended only when type is oauth and the provider is known; otherwise the text
  // comes back unchanged. A later type=oauth counts even after type=share, while "type=oauth=1"
  // does not count as oauth.
  struct Case {
    const char* parameters;
    const char* expected;
  } cases[] = {
      {"type=oauth&provider=dropbox", "type=oauth&provider=dropbox&access_token=t%20o%26k%3Den%2F"},
      {"provider=dropbox&type=share&type=oauth", "provider=dropbox&type=share&type=oauth&access_token=t%20o%26k%3Den%2F"},
      {"type=oauth&provider=unknown-cloud", "type=oauth&provider=unknown-cloud"},
      {"type=oauth", "type=oauth"},
      {"type=share&provider=dropbox", "type=share&provider=dropbox"},
      {"type=oauth=1&provider=dropbox", "type=oauth=1&provider=dropbox"},
      {"no pairs at all", "no pairs at all"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BrowserPageImpl::ExtensionParameters(c.parameters, token), c.expected) << c.parameters;
  }

  // Through the page: the stored token of the browser client's delegate.
  recorder.store.SetCredential(BrowserAuthTokens::CredentialKey(kAuthProviderDropbox), "stored-token");
  SmartPointer<BrowserPageImpl> page = NewPage();
  page->ExecuteExtension("save", "type=oauth&provider=dropbox");
  const std::vector<std::vector<uint8_t>> sent = Packages(ViewId(page.get()), RepView::kExtension);
  ASSERT_EQ(sent.size(), 1u);
  const std::string bytes(sent[0].begin(), sent[0].end());
  // Searches the raw bytes for the text, so the test doesn't depend on how the package lays out
  // the fields around it.
  EXPECT_NE(bytes.find("type=oauth&provider=dropbox&access_token=stored-token"), std::string::npos);
}

}  // namespace
}  // namespace quorvex
