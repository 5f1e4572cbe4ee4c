// Page input from a finger: one touch event of a drag the page follows,
// from Application::SendEvent through the window, the frame view's touch
// handlers and the main frame view to BrowserPage::InputEvent, against
// building the same mouse-move event and calling InputEvent directly (goal:
// at most 3x). Both call the engine's page (the browser client's page over
// a fake session that counts and drops what it is handed: the view package
// and the flush, no side channel). A second pair does the same with a
// recording page whose InputEvent only keeps the event: the kit's and the
// frame view's cost alone. And the frame's hit test from the main thread with the
// "RxContext" runner idle (posted at the front of its queue, waited for)
// against an empty closure posted to that runner and waited for.

#include <benchmark/benchmark.h>

#include <memory>

#include "base/net/HostAddr.h"
#include "base/thread/WaitableEvent.h"
#include "bench/BenchRatio.h"
#include "bench/FrameViewWorld.h"
#include "client/browser/BrowserClientImpl.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "platform/foundation/Clock.h"
#include "base/system/FileSystem.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Application.h"
#include "remote/context/RxContext.h"
#include "remote/replay/RxGraphicsContextRemote.h"
#include "testing/fakes/FakeRepContext.h"
#include "testing/fakes/TempDir.h"
#include "testing/fixtures/BrowserClientFixtures.h"

namespace {

using quorvex::SmartPointer;

// Input events kept by the recording page before it is emptied.
constexpr size_t kKeep = 1024;

using World = bench_support::FrameViewWorld;

// Sends one touch phase of the world's finger at p.
void Send(World& world, platform::ui::TouchPhase phase, platform::Point p) {
  const double now = static_cast<double>(platform::Clock::NowMicros()) / 1e6;
  if (!world.finger) {
    world.finger = platform::ui::Touch::Create(world.window, p, now);
  } else {
    world.finger->Update(phase, p, now);
  }
  platform::ui::Event event(platform::ui::EventType::kTouches, now);
  event.AddTouch(world.finger);
  platform::ui::Application::Shared()->SendEvent(event);
}

// A fake session that counts the packages and flushes it is handed and
// drops them, as a session hands them on.
class DroppingSession : public testing_support::FakeRepContext {
 public:
  static SmartPointer<DroppingSession> Create() { return SmartPointer<DroppingSession>(new DroppingSession); }
  void SendObjectPackage(quorvex::RepObjectChannelKey, SmartPointer<quorvex::RepObject>, quorvex::BlockStream* package,
                         unsigned int, const quorvex::RepMessageProfileData*) override {
    delete package;
    ++packages;
  }
  void Flush() override { ++flushes; }
  uint64_t packages = 0;
  uint64_t flushes = 0;
};

class NoCredentialsDelegate : public quorvex::BrowserClientDelegate {
 public:
  void OnBrowserClientSaveCredential(quorvex::BrowserClient*, const std::string&, const std::string&) override {}
  void OnBrowserClientLoadCredential(quorvex::BrowserClient*, const std::string&, std::string& value) override {
    value.clear();
  }
  void OnBrowserClientDeleteCredential(quorvex::BrowserClient*, const std::string&) override {}
  void OnBrowserClientBeforeUploadCookies(quorvex::BrowserClient*, quorvex::Cookies&) override {}
};

// The browser client's page over a dropping session, for the life of main.
struct EnginePage {
  EnginePage() {
    quorvex::browser_client_test::ResetClientSingletons();
    manager = quorvex::browser_client_test::CreateOfflineSessionManager();
    client = quorvex::browser_client_test::CreateClient(
        quorvex::browser_client_test::ConfigWithFilesIn(dir.path(), ""), &delegate, manager.get());
    session = DroppingSession::Create();
    client->SetRepContextForTesting(SmartPointer<quorvex::RepContext>(session.get()),
                                    quorvex::BrowserClient::ConnectionConnected);
    page = client->NewPage("https://bench.test/", quorvex::RxIntSize(320, 480),
                           quorvex::BrowserPage::kBrowserModeDefault, nullptr, 0, false, nullptr);
  }
  ~EnginePage() {
    if (page) page->Close();
    page = nullptr;
    client->Shutdown();
    session->Shutdown();
    platform::RunLoop::Main().RunUntilIdle();
    quorvex::browser_client_test::KeepToTheEnd(std::move(client));
    quorvex::browser_client_test::KeepToTheEnd(std::move(manager));
  }
  // Whether an input event given to the page reached the session, flushed.
  bool Sends() {
    if (!page || !page->GetRepView()) return false;
    const uint64_t before = session->packages;
    const uint64_t flushesBefore = session->flushes;
    page->InputEvent(quorvex::BrowserInputEvent(quorvex::BrowserInputEvent::kMouseMove, 100, 140, 100, 140, 0x40));
    return session->packages == before + 1 && session->flushes == flushesBefore + 1;
  }

  testing_support::TempDir dir;
  NoCredentialsDelegate delegate;
  SmartPointer<quorvex::SessionManager> manager;
  SmartPointer<quorvex::BrowserClientImpl> client;
  SmartPointer<DroppingSession> session;
  SmartPointer<quorvex::BrowserPage> page;
};

EnginePage* g_enginePage = nullptr;

EnginePage& TheEnginePage() {
  if (!g_enginePage) g_enginePage = new EnginePage;
  return *g_enginePage;
}

// Moves the world's finger through a drag the page follows; counted
// reaches the page's input for each move (the events the page was given,
// or the packages its session was handed).
template <typename Counted>
void DragThroughTheKit(benchmark::State& state, World& world, Counted counted) {
  Send(world, platform::ui::TouchPhase::kBegan, {100, 100});
  Send(world, platform::ui::TouchPhase::kMoved, {100, 140});
  if (world.view->GestureState() != 6) {
    state.SkipWithError("the finger did not become a drag");
    return;
  }
  const uint64_t before = counted();
  uint64_t dropped = 0;
  double y = 140;
  for (auto _ : state) {
    y = y >= 300 ? 140 : y + 1;
    Send(world, platform::ui::TouchPhase::kMoved, {100, y});
    if (world.page->inputEvents.size() > kKeep) {
      dropped += world.page->inputEvents.size();
      world.page->inputEvents.clear();
    }
  }
  // Every move reached the page, once.
  if (counted() + dropped - before != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("a move did not reach the page once");
  }
  Send(world, platform::ui::TouchPhase::kEnded, {100, y});
}

void BM_TouchMoveToInputEvent(benchmark::State& state) {
  EnginePage& engine = TheEnginePage();
  if (!engine.Sends()) {
    state.SkipWithError("the engine's page sent nothing to its session");
    return;
  }
  World world(400, engine.page.get());
  DragThroughTheKit(state, world, [&] { return engine.session->packages; });
}
BENCHMARK(BM_TouchMoveToInputEvent)->UseRealTime();

void BM_InputEventDirectly(benchmark::State& state) {
  EnginePage& engine = TheEnginePage();
  if (!engine.Sends()) {
    state.SkipWithError("the engine's page sent nothing to its session");
    return;
  }
  // The same world as above, so both run beside the same objects.
  World world(400, engine.page.get());
  int32_t y = 140;
  for (auto _ : state) {
    y = y >= 300 ? 140 : y + 1;
    engine.page->InputEvent(quorvex::BrowserInputEvent(quorvex::BrowserInputEvent::kMouseMove, 100, y, 100, y, 0x40));
  }
}
BENCHMARK(BM_InputEventDirectly)->UseRealTime();

void BM_TouchMoveToRecordingPage(benchmark::State& state) {
  World world(400);
  DragThroughTheKit(state, world, [&] { return static_cast<uint64_t>(world.page->inputEvents.size()); });
}
BENCHMARK(BM_TouchMoveToRecordingPage)->UseRealTime();

void BM_RecordingPageInputEventDirectly(benchmark::State& state) {
  World world(400);
  int32_t y = 140;
  for (auto _ : state) {
    y = y >= 300 ? 140 : y + 1;
    world.page->InputEvent(quorvex::BrowserInputEvent(quorvex::BrowserInputEvent::kMouseMove, 100, y, 100, y, 0x40));
    if (world.page->inputEvents.size() > kKeep) world.page->inputEvents.clear();
  }
}
BENCHMARK(BM_RecordingPageInputEventDirectly)->UseRealTime();

// The rendering context bound to a fake session holding one graphics
// context with 100 nested render nodes.
class RemoteWorld {
 public:
  static constexpr uint32_t kContextId = 71;
  RemoteWorld() {
    m_context = quorvex::RxContext::Instance();
    m_context->ResetForTesting();
    m_rep = testing_support::FakeRepContext::Create();
    m_context->InitRemote(m_rep.get(), quorvex::HostAddr(), {}, quorvex::FileSystem::PathString(), 0);
    m_rep->Announce(kContextId, quorvex::PackValue(static_cast<int>(quorvex::RxContextType::kGraphicsContext)));
    gc = m_context->GetObject<quorvex::RxGraphicsContextRemote>(kContextId);
    if (!gc) return;
    quorvex::BlockStream stream;
    stream << static_cast<uint8_t>(1) << quorvex::RxIntRect();
    std::vector<uint8_t> package(stream.GetSize());
    stream.GetIterator().GetData(package.data(), stream.GetSize());
    for (int i = 0; i < 100; ++i) {
      quorvex::BlockStream node;
      node << static_cast<uint8_t>(2) << quorvex::RxIntRect(1, 1, 1000 - 2 * i, 1000 - 2 * i) << (i % 2 == 0);
      package.push_back(static_cast<uint8_t>(node.GetSize()));
      std::vector<uint8_t> body(node.GetSize());
      node.GetIterator().GetData(body.data(), node.GetSize());
      package.insert(package.end(), body.begin(), body.end());
    }
    for (int i = 0; i < 100; ++i) package.insert(package.end(), {1, 3});
    package.push_back(0);
    m_rep->DeliverPackage(kContextId, package);
    Drain();
  }
  ~RemoteWorld() {
    gc = nullptr;
    m_context->ResetForTesting();
    m_rep->Shutdown();
    Drain();
    platform::RunLoop::Main().RunUntilIdle();
  }
  static bool Drain() {
    auto done = std::make_shared<quorvex::WaitableEvent>(false);
    if (!quorvex::RxContext::PostClosure(FROM_HERE, [done] { done->Set(); })) return false;
    return done->WaitForTimeout(10000);
  }

  SmartPointer<quorvex::RxGraphicsContextRemote> gc;

 private:
  quorvex::RxContext* m_context = nullptr;
  SmartPointer<testing_support::FakeRepContext> m_rep;
};

void BM_HitTestFromTheMainThread(benchmark::State& state) {
  RemoteWorld world;
  if (!world.gc) {
    state.SkipWithError("no graphics context");
    return;
  }
  quorvex::RxRenderTrace::HitTestResult result;
  if (!world.gc->HitTest(quorvex::RxIntPoint(500, 500), result)) {
    state.SkipWithError("the hit test found nothing");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(world.gc->HitTest(quorvex::RxIntPoint(500, 500), result));
  }
}
BENCHMARK(BM_HitTestFromTheMainThread)->UseRealTime();

void BM_EmptyRoundTripToTheRunner(benchmark::State& state) {
  RemoteWorld world;
  for (auto _ : state) {
    auto done = std::make_shared<quorvex::WaitableEvent>(true);
    if (!quorvex::RxContext::PostClosureAtFrontOfQueue(FROM_HERE, [done] { done->Set(); })) {
      state.SkipWithError("the runner refused the closure");
      break;
    }
    done->Wait();
  }
}
BENCHMARK(BM_EmptyRoundTripToTheRunner)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  platform::RunLoop::Main().BindToCurrentThread();
  const int result = bench_support::RunAndPrintRatios(argc, argv,
                                          {{"BM_TouchMoveToInputEvent", "BM_InputEventDirectly"},
                                           {"BM_TouchMoveToRecordingPage", "BM_RecordingPageInputEventDirectly"},
                                           {"BM_HitTestFromTheMainThread", "BM_EmptyRoundTripToTheRunner"}},
                                          {}, true);
  delete g_enginePage;
  return result;
}
