// The media-player and render-layer bridges: messages with their
// conversions, optional media messages, the release of the view at
// will-delete and nothing after it, the factories, and the engine's last
// reference dropped on another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clientlib/ZRBrowserMediaPlayerBridge.h"
#include "clientlib/ZRBrowserRenderLayerBridge.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/RunLoop.h"
#include "testing/clientlib/RecordingBridgeViews.h"
#include "testing/fakes/FakeRepContext.h"

namespace quorvex {
namespace {

using testing_support::RecordingMediaPlayerView;
using testing_support::RecordingRenderLayerView;

// An address no object lives at. Nothing in these tests reads through it: it is passed as the
// element argument and serves as a key in a recording view's names map, so both constants need
// only be distinct and non-null.
RxMediaPlayer* const kPlayer = reinterpret_cast<RxMediaPlayer*>(0x7000);
RxRenderLayerRemote* const kLayer = reinterpret_cast<RxRenderLayerRemote*>(0x7100);
// The byte C3 opens a two-byte UTF-8 sequence, but the parenthesis after it is no continuation
// byte, so the string as a whole is invalid. The parenthesis also ends the hex escape in the
// literal; a hex digit in its place would be read into the escape.
const std::string kNotUtf8 = "a\xC3(b";

// The application object's share of both factories.
class ElementViews final : public ZRBrowserMediaPlayerBridgeFactoryDelegate,
                           public ZRBrowserRenderLayerBridgeFactoryDelegate {
 public:
  // Returns a copy of the shared pointer, so the view stays owned here as well until the test
  // resets mediaView. An empty mediaView stands for an application that offers no view.
  std::shared_ptr<ZRBrowserMediaPlayerBridgeDelegate> CreateBrowserMediaPlayerBridgeDelegate() override {
    return mediaView;
  }
  std::shared_ptr<ZRBrowserRenderLayerBridgeDelegate> CreateBrowserRenderLayerBridgeDelegate() override {
    return layerView;
  }
  // Tests fill this before the factory is asked and reset it right after. From then on the bridge
  // is the view's last strong owner, and the moment the view dies tells when the bridge let go.
  std::shared_ptr<ZRBrowserMediaPlayerBridgeDelegate> mediaView;
  std::shared_ptr<ZRBrowserRenderLayerBridgeDelegate> layerView;
};

// A media view that answers only the play state, and notes on which thread
// it died.
class PlayStateOnlyView final : public platform::Object, public ZRBrowserMediaPlayerBridgeDelegate {
 public:
  // The recorder is shared with the test, because its last entry is written by the view's own
  // destructor and read when the view no longer exists.
  explicit PlayStateOnlyView(std::shared_ptr<testing_support::CallRecorder> log) : m_log(std::move(log)) {}
  // Records the thread that dropped the last reference, since the destructor runs there. A view
  // released too late, with a bridge dying on another thread, would show up as "elsewhere".
  ~PlayStateOnlyView() override { m_log->Add("Died", platform::RunLoop::IsMainThread() ? "main" : "elsewhere"); }
  void OnBrowserMediaPlayerDidSetPlayState(RxMediaPlayer*, bool playing) override { m_log->Add("PlayState", playing); }

 private:
  std::shared_ptr<testing_support::CallRecorder> m_log;
};

// A recording view of the element named name, whose calls also go to the
// returned recorder, which outlives it.
template <class View, class Element>
std::pair<std::shared_ptr<View>, std::shared_ptr<testing_support::CallRecorder>> NamedView(Element* element,
                                                                                           const char* name) {
  // The names map turns the element pointer into a short text, so that the expected calls can read
  // "DidCreate(M)" instead of holding an address.
  auto view = platform::Make<View>();
  view->names[element] = name;
  // A recorder inside the view would vanish with it at will-delete. This one is owned by both the
  // view and the caller, so the calls can still be compared afterwards.
  auto outliving = std::make_shared<testing_support::CallRecorder>();
  view->outliving = outliving;
  // The pair holds a strong reference to the view. A caller that wants to see the view die has to
  // move it out of the pair, as the tests do.
  return {view, outliving};
}

// Every operation of the element, with a will-delete last.
void AllMediaEvents(RxMediaPlayerRemoteDelegate& d) {
  // The call order here is the order the tests expect in their recorders. The function makes 17
  // calls, the number checked later by Count(), so a call added here changes that number as well
  // as the expected list.
  d.RxMediaPlayerDidCreate(kPlayer);
  // 4000000000 is above 2147483647, the largest signed 32-bit value, so an id passed on through a
  // signed type would be recorded as a negative number.
  d.RxMediaPlayerDidSetParentFrame(kPlayer, 4000000000u);
  d.RxMediaPlayerDidSetFrameRect(kPlayer, RxIntRect(-5, 0, 20, 10));
  d.RxMediaPlayerDidSetZIndex(kPlayer, 3);
  d.RxMediaPlayerDidSetVisible(kPlayer, true);
  // 1.5, like 0.25 and 2.0 below, is exact in binary floating point, so widening it on the way to
  // the view cannot change the recorded text.
  d.RxMediaPlayerDidSetCurrentTime(kPlayer, 1.5f);
  d.RxMediaPlayerDidSetControls(kPlayer, true);
  d.RxMediaPlayerDidSetMute(kPlayer, true);
  d.RxMediaPlayerDidSetVolume(kPlayer, 0.25f);
  d.RxMediaPlayerDidSetSource(kPlayer, "https://v.test/a.mp4", "Range: bytes=0-", "c=1");
  // Tells two cases apart in one call: text that is not valid UTF-8 arrives as nil, while an empty
  // but valid string arrives as an empty string.
  d.RxMediaPlayerDidSetSource(kPlayer, kNotUtf8, "", kNotUtf8);
  d.RxMediaPlayerDidSetPlayState(kPlayer, true);
  d.RxMediaPlayerDidSetRate(kPlayer, 2.0f);
  d.RxMediaPlayerDidEnterFullscreen(kPlayer);
  d.RxMediaPlayerDidExitFullscreen(kPlayer);
  d.RxMediaPlayerDidSetPlayState(kPlayer, false);
  d.RxMediaPlayerWillDelete(kPlayer);
}

// Follows one bridge through its whole life while a second reference keeps it alive, so that
// messages sent after will-delete still reach an existing object and can be shown to go nowhere.
TEST(MediaPlayerBridge, EveryEventReachesAViewAnsweringAllThenNothingAfterWillDelete) {
  auto views = std::make_shared<ElementViews>();
  ZRBrowserMediaPlayerBridgeFactory factory;
  factory.SetDelegate(views);
  auto [view, outliving] = NamedView<RecordingMediaPlayerView>(kPlayer, "M");
  // Watches the view without owning it; a strong reference kept here would hide whether the bridge
  // released it.
  std::weak_ptr<RecordingMediaPlayerView> watched = view;
  // Moved, not copied, because the local variable lives to the end of the test and would otherwise
  // keep the view alive.
  views->mediaView = std::move(view);
  RxMediaPlayerRemoteDelegate* bridge = factory.CreateRxMediaPlayerRemoteDelegate();
  ASSERT_NE(bridge, nullptr);
  views->mediaView.reset();
  // The engine's own reference, as an element holding its delegate would.
  SmartPointer<ZRBrowserMediaPlayerBridge> held(static_cast<ZRBrowserMediaPlayerBridge*>(bridge));

  // Needs held from the line above: the last of these calls is the will-delete, at which the
  // bridge gives up its own reference, and the checks below still use it.
  AllMediaEvents(*bridge);
  EXPECT_EQ(outliving->Calls(), (std::vector<std::string>{
                                    "DidCreate(M)",
                                    "DidSetParentFrame(M|4000000000)",
                                    "DidSetFrameRect(M|-5,0,20,10)",
                                    "DidSetZIndex(M|3)",
                                    "DidSetVisible(M|1)",
                                    "DidSetCurrentTime(M|1.5)",
                                    "DidSetControls(M|1)",
                                    "DidSetMute(M|1)",
                                    "DidSetVolume(M|0.25)",
                                    "DidSetSource(M|\"https://v.test/a.mp4\"|\"Range: bytes=0-\"|\"c=1\")",
                                    "DidSetSource(M|nil|\"\"|nil)",
                                    "DidSetPlayState(M|1)",
                                    "DidSetRate(M|2)",
                                    "DidEnterFullscreen(M)",
                                    "DidExitFullscreen(M)",
                                    "DidSetPlayState(M|0)",
                                    "WillDelete(M)",
                                }));
  // Released at will-delete although the engine still holds the bridge.
  EXPECT_TRUE(watched.expired());
  // The bridge's own reference went at will-delete, so the count that remains is the one taken by
  // held.
  EXPECT_EQ(held->GetRefCountForTesting(), 1);
  // Sent on purpose after will-delete, when the bridge no longer has a view to forward to.
  bridge->RxMediaPlayerDidSetPlayState(kPlayer, true);
  bridge->RxMediaPlayerWillDelete(kPlayer);
  // Still the 17 calls of AllMediaEvents; the two late ones added nothing.
  EXPECT_EQ(outliving->Count(), 17u);
  EXPECT_EQ(held->GetRefCountForTesting(), 1) << "a second will-delete gives up no reference";
}

// The view overrides a single message of the delegate interface. The other 15 calls of
// AllMediaEvents must pass without effect, and only the two play states and the view's death are
// recorded.
TEST(MediaPlayerBridge, AViewAnsweringOnlyThePlayStateGetsOnlyThatAndIsReleasedAtWillDelete) {
  auto log = std::make_shared<testing_support::CallRecorder>();
  auto views = std::make_shared<ElementViews>();
  views->mediaView = platform::Make<PlayStateOnlyView>(log);
  ZRBrowserMediaPlayerBridgeFactory factory;
  factory.SetDelegate(views);
  RxMediaPlayerRemoteDelegate* bridge = factory.CreateRxMediaPlayerRemoteDelegate();
  ASSERT_NE(bridge, nullptr);
  // Leaves the bridge as the view's only owner, so "Died" can be written no earlier than the
  // bridge's release.
  views->mediaView.reset();
  // No SmartPointer holds this bridge, so it deletes itself within the final call and the raw
  // pointer must not be used after this line.
  AllMediaEvents(*bridge);
  // The bridge's own reference was its last: it is gone too (LeakSanitizer).
  EXPECT_EQ(log->Calls(), (std::vector<std::string>{"PlayState(1)", "PlayState(0)", "Died(main)"}));
}

TEST(ElementBridgeFactories, NoDelegateOrNoViewMakesNoBridge) {
  ZRBrowserMediaPlayerBridgeFactory mediaFactory;
  ZRBrowserRenderLayerBridgeFactory layerFactory;
  // Neither factory has been given a delegate yet; both answer null instead of asking for a view.
  EXPECT_EQ(mediaFactory.CreateRxMediaPlayerRemoteDelegate(), nullptr);
  EXPECT_EQ(layerFactory.CreateRxRenderLayerRemoteDelegate(), nullptr);
  // Both view members are empty, so the factories now have someone to ask but get no view back.
  // This is the second way to end up without a bridge.
  auto views = std::make_shared<ElementViews>();
  mediaFactory.SetDelegate(views);
  layerFactory.SetDelegate(views);
  // LeakSanitizer would see a bridge made for no view.
  EXPECT_EQ(mediaFactory.CreateRxMediaPlayerRemoteDelegate(), nullptr);
  EXPECT_EQ(layerFactory.CreateRxRenderLayerRemoteDelegate(), nullptr);
}

TEST(RenderLayerBridge, FourMessagesWithTheLayerThenNothingAfterWillDelete) {
  auto views = std::make_shared<ElementViews>();
  ZRBrowserRenderLayerBridgeFactory factory;
  factory.SetDelegate(views);
  auto [view, outliving] = NamedView<RecordingRenderLayerView>(kLayer, "L");
  std::weak_ptr<RecordingRenderLayerView> watched = view;
  views->layerView = std::move(view);
  RxRenderLayerRemoteDelegate* bridge = factory.CreateRxRenderLayerRemoteDelegate();
  ASSERT_NE(bridge, nullptr);
  views->layerView.reset();
  // Keeps the bridge alive past will-delete. Without it the late change sent further down would be
  // a call on a deleted object.
  SmartPointer<ZRBrowserRenderLayerBridge> held(static_cast<ZRBrowserRenderLayerBridge*>(bridge));
  bridge->RxRenderLayerRemoteNeedSeparatedView(kLayer);
  bridge->RxRenderLayerRemoteDidChangeValues(kLayer);
  bridge->RxRenderLayerRemoteDontNeedSeparatedView(kLayer);
  bridge->RxRenderLayerRemoteWillDelete(kLayer);
  // Checked before the late change, which shows that will-delete itself released the view.
  EXPECT_TRUE(watched.expired());
  // A late change after will-delete sends nothing.
  bridge->RxRenderLayerRemoteDidChangeValues(kLayer);
  // The exact list also proves the silence: a second "DidChangeValues(L)" at its end would make
  // the comparison fail.
  EXPECT_EQ(outliving->Calls(), (std::vector<std::string>{"NeedSeparatedView(L)", "DidChangeValues(L)",
                                                          "DontNeedSeparatedView(L)", "WillDelete(L)"}));
}

// The engine may drop its last reference on its socket thread after
// will-delete: the bridge dies there, the view having died on the main
// thread at will-delete (clean under ThreadSanitizer).
TEST(ElementBridgeLifetime, TheEnginesLastReleaseOnTheSocketThreadIsClean) {
  // Supplies the socket thread on which the last reference is dropped below.
  auto context = testing_support::FakeRepContext::Create();
  auto log = std::make_shared<testing_support::CallRecorder>();
  auto views = std::make_shared<ElementViews>();
  ZRBrowserMediaPlayerBridgeFactory factory;
  factory.SetDelegate(views);
  views->mediaView = platform::Make<PlayStateOnlyView>(log);
  RxMediaPlayerRemoteDelegate* bridge = factory.CreateRxMediaPlayerRemoteDelegate();
  ASSERT_NE(bridge, nullptr);
  views->mediaView.reset();
  SmartPointer<ZRBrowserMediaPlayerBridge> held(static_cast<ZRBrowserMediaPlayerBridge*>(bridge));
  // One message before will-delete shows that the bridge was really connected to the view.
  bridge->RxMediaPlayerDidSetPlayState(kPlayer, true);
  bridge->RxMediaPlayerWillDelete(kPlayer);
  // Assigning null drops the last reference while running on the socket thread, so the bridge's
  // destructor runs there. The lambda captures held by reference, which therefore has to outlive
  // the call.
  ASSERT_TRUE(context->RunOnSocketThread([&] { held = nullptr; }));
  // A single "Died(main)" means that the view was gone before the bridge moved to its end on the
  // other thread; a view still held then would have recorded "elsewhere".
  EXPECT_EQ(log->Calls(), (std::vector<std::string>{"PlayState(1)", "Died(main)"}));
  context->Shutdown();
}

}  // namespace
}  // namespace quorvex
