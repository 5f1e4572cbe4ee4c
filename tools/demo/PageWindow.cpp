/*
 * Puts one browser page into a window, moves it with scripted finger input and draws the result
 * into a PNG. Open builds the window and its view tree; ZoomAndScroll and Touch look up the main
 * frame view afresh, play their input and then narrate what changed, while Write has the tiles
 * painted again, waits for them and composites. Narration compares new text with the text kept
 * from the last call, so it stays quiet while nothing changed. Waits run the main run loop with a
 * time limit, so other main-thread work can happen in the middle of these calls.
 */
#include "tools/demo/PageWindow.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <vector>

#include "app/RepFrame.h"
#include "app/RepView.h"
#include "clientlib/BackgroundDrawThread.h"
#include "clientlib/TalvoView.h"
#include "clientlib/ZRBrowserFrameView.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "clientlib/ZRBrowserPageView.h"
#include "clientlib/ZRBrowserRenderLayerView.h"
#include "clientlib/ZRBrowserTextControlView.h"
#include "clientlib/ZRRemoteGraphicsView2.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/InputScript.h"
#include "platform/ui/TiledLayer.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "tools/demo/Say.h"

namespace talvo_demo {

namespace {

// How long the tiles of one composite may take to arrive.
constexpr auto kTileWait = std::chrono::seconds(10);
// Each round may wait as long as kTileWait, so Write can spend up to 20 x 10 s = 200 s here before
// it settles for an incomplete picture.
constexpr int kCompositeRounds = 20;

// Visits a parent before its children, depth first, and siblings in order. A null view ends the
// walk at once, which lets TextFieldMiddle pass m_window even after Close: its visitor, which uses
// m_window, is then not run.
void ForEachView(const std::shared_ptr<platform::ui::View>& view,
                 const std::function<void(const std::shared_ptr<platform::ui::View>&)>& visit) {
  if (!view) return;
  visit(view);
  for (const auto& child : view->Children()) ForEachView(child, visit);
}

void ForEachLayer(const std::shared_ptr<platform::ui::Layer>& layer,
                  const std::function<void(platform::ui::Layer&)>& visit) {
  if (!layer) return;
  visit(*layer);
  for (const auto& sublayer : layer->Sublayers()) ForEachLayer(sublayer, visit);
}

// Plays a finger's script and waits, bounded, until it ended and the main
// frame stopped scrolling; false (said) when it did not.
bool Play(const std::shared_ptr<platform::ui::InputScript>& script, talvo::ZRBrowserMainFrameView& main,
          const char* what) {
  // The callback writes to this local through a reference, so the script must not end after Play
  // has returned; that is why the timeout path cancels it first.
  bool done = false;
  script->Start([&done] { done = true; });
  // The script's end alone is not enough, because a drag can leave the view decelerating after the
  // finger lifted. All three conditions must hold at the same check, within one limit that covers
  // the script and the scroll together.
  if (platform::RunLoop::Main().RunUntil([&] { return done && !main.IsScrolling() && !main.Decelerating(); },
                                         kTileWait)) {
    return true;
  }
  script->Cancel();
  Say("page: %s did not end in time", what);
  return false;
}

// %g keeps six significant digits and drops trailing zeros: 2.0 becomes "2" and 1234567 becomes
// "1.23457e+06". Narrate compares these texts, so a smaller change than that goes unnoticed.
std::string Number(double value) {
  char text[32];
  snprintf(text, sizeof text, "%g", value);
  return text;
}

}  // namespace

std::unique_ptr<PageWindow> PageWindow::Open(const std::string& url, const TalvoViewOptions& options) {
  PLATFORM_MAIN_ONLY();
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<PageWindow> page(new PageWindow());
  const platform::DeviceProfile profile = platform::CurrentDeviceProfile();
  page->m_window = platform::ui::Window::Create();
  auto controller = platform::ui::ViewController::Create();
  page->m_window->SetRootController(controller);
  page->m_window->MakeMain();
  page->m_window->Show();
  std::shared_ptr<platform::ui::View> root = controller->GetView();
  page->m_narrator = std::make_shared<TalvoViewNarrator>();
  Say("page: a window of %s x %s points at scale %s (the device profile's); its root controller's view holds a "
      "TalvoView, whose page view opens its page itself",
      Number(page->m_window->Bounds().width).c_str(), Number(page->m_window->Bounds().height).c_str(),
      Number(profile.screenScale).c_str());
  page->m_view = talvo::TalvoView::Create(root->Bounds());
  // The narrator is attached before SetUpTalvoView gets the url, so it is already in place for
  // whatever events the loading causes.
  page->m_view->SetDelegate(page->m_narrator);
  page->m_view->SetResizing(platform::ui::kFlexibleWidth | platform::ui::kFlexibleHeight);
  page->m_pageView = page->m_view->BrowserPageView();
  root->AddChild(page->m_view);
  SetUpTalvoView(*page->m_view, options, url);
  return page;
}

PageWindow::~PageWindow() { Close(); }

// May run more than once, as the destructor calls it again: each pointer is tested before use and
// cleared afterwards. The view leaves the tree before its references are dropped, and the window
// goes last. Because of the thread check, a PageWindow must also be destroyed on the main thread.
void PageWindow::Close() {
  PLATFORM_MAIN_ONLY();
  if (m_view) m_view->RemoveFromParent();
  m_pageView = nullptr;
  m_view = nullptr;
  if (m_window) m_window->Hide();
  m_window = nullptr;
}

// Asked of the page view at each call and not kept, so callers must expect null both before the
// engine page exists and after Close.
quorvex::BrowserPage* PageWindow::Page() const { return m_pageView ? m_pageView->GetBrowserPage() : nullptr; }

void PageWindow::Narrate() {
  PLATFORM_MAIN_ONLY();
  if (!m_window) return;
  quorvex::BrowserPage* enginePage = Page();
  if (quorvex::RepView* repView = enginePage ? enginePage->GetRepView() : nullptr) {
    const quorvex::RxIntRect r = repView->GetWindowRect();
    const std::string size = std::to_string(r.width) + " x " + std::to_string(r.height);
    if (size != m_pageSizeSaid) {
      Say("page: the page's size is %s points", size.c_str());
      m_pageSizeSaid = size;
    }
  }
  ForEachView(m_window, [this](const std::shared_ptr<platform::ui::View>& view) {
    auto frameView = std::dynamic_pointer_cast<talvo::ZRBrowserFrameView>(view);
    quorvex::BrowserFrame* frame = frameView ? frameView->GetBrowserFrame() : nullptr;
    quorvex::RepFrame* repFrame = frame ? frame->GetRepFrame() : nullptr;
    // Without a replicated frame there is no id to file the text under, so such a view is passed
    // over until a later call finds one.
    if (!repFrame) return;
    const bool main = std::dynamic_pointer_cast<talvo::ZRBrowserMainFrameView>(frameView) != nullptr;
    const platform::Rect f = frameView->Frame();
    const platform::Size content = frameView->ContentSize();
    std::string text = std::string(main ? "main " : "") + "frame 0x" + [&] {
      char id[16];
      snprintf(id, sizeof id, "%08x", repFrame->GetObjectId());
      return std::string(id);
    }() + ": view " + Number(f.width) + " x " + Number(f.height) + " at (" + Number(f.x) + ", " + Number(f.y) +
                       "), content " + Number(content.width) + " x " + Number(content.height) + " at zoom " +
                       Number(frameView->ZoomScale()) + [&] {
                         // The context's id is part of the compared text, so a frame that gets its
                         // first context, or a different one, is told again even when its geometry
                         // stayed the same.
                         auto graphics = frameView->RemoteGraphicsView();
                         auto context = graphics ? graphics->RxGraphicsContext() : nullptr;
                         if (!context) return std::string(", no graphics context yet");
                         char id[48];
                         snprintf(id, sizeof id, ", drawing graphics context 0x%08x", context->ObjectId());
                         return std::string(id);
                       }();
    // operator[] adds an empty string for an id not met before, and the text built above is never
    // empty, so empty means "a new" frame. The reference points into the map, so the assignment at
    // the end updates the stored entry. Entries are not removed here when a frame goes away.
    std::string& said = m_said[repFrame->GetObjectId()];
    if (said == text) return;
    Say("page: %s frame view %s", said.empty() ? "a new" : "the", text.c_str());
    said = text;
  });
}

// Adds up the layers that are in the window's tree now. Layers that have left the tree no longer
// count, so the sum can fall between two calls.
uint64_t PageWindow::TilesPainted() const {
  uint64_t painted = 0;
  if (!m_window) return 0;
  ForEachLayer(m_window->Layer(), [&](platform::ui::Layer& layer) {
    if (auto* tiled = dynamic_cast<platform::ui::TiledLayer*>(&layer)) painted += tiled->PaintedCount();
  });
  return painted;
}

// A zoom that was applied stays applied when the drag after it fails. In that case the function
// returns before Narrate, and the next narration tells the change.
bool PageWindow::ZoomAndScroll(double zoom, double dx, double dy) {
  PLATFORM_MAIN_ONLY();
  std::shared_ptr<talvo::ZRBrowserMainFrameView> main = m_pageView ? m_pageView->MainFrame() : nullptr;
  if (!main || !m_window) {
    Say("page: no main frame view to zoom or scroll");
    return false;
  }
  if (zoom > 0) {
    Say("page: the user zooms the main frame to %s", Number(zoom).c_str());
    // The begin and end calls are made by hand around SetZoomScale so that the view goes through
    // the steps of a user's pinch. The end call passes the scale the view really holds, which need
    // not be the one asked for.
    main->WillBeginZooming(*main, main->ContentView().get());
    main->SetZoomScale(zoom);
    main->DidEndZooming(*main, main->ContentView().get(), main->ZoomScale());
  }
  if (dx != 0 || dy != 0) {
    // Across the middle of the main frame's part of the window, so that
    // the finger comes down on the page.
    const platform::Rect shown = main->Convert(main->Bounds(), m_window.get()).Intersection(m_window->Bounds());
    const platform::Point middle{shown.x + shown.width / 2, shown.y + shown.height / 2};
    // The finger moves against the scroll direction: a positive dy drags upwards and shows what
    // lies further down. With a middle of (200, 400) and dy = 300 it goes from (200, 550) to (200,
    // 250). Both ends stay inside the shown part only while dx and dy are no larger than its width
    // and height.
    const platform::Point from{middle.x + dx / 2, middle.y + dy / 2};
    const platform::Point to{middle.x - dx / 2, middle.y - dy / 2};
    Say("page: a finger drags the page from (%s, %s) to (%s, %s)", Number(from.x).c_str(), Number(from.y).c_str(),
        Number(to.x).c_str(), Number(to.y).c_str());
    if (!Play(platform::ui::InputScript::Drag(from, to, 0.3), *main, "the drag")) return false;
    // What is fixed to the viewport moves when the server answers the new
    // viewport: the picture waits for that answer (bounded).
    quorvex::BrowserFrame* frame = main->GetBrowserFrame();
    if (quorvex::RepFrame* repFrame = frame ? frame->GetRepFrame() : nullptr) {
      // Only the origins are compared, since a drag changes the position; a difference in size
      // does not hold up the wait.
      const auto answered = [repFrame] {
        const quorvex::RxIntRect client = repFrame->GetClientViewport();
        const quorvex::RxIntRect server = repFrame->GetServerViewport();
        return client.x == server.x && client.y == server.y;
      };
      // The result is ignored on purpose: after two seconds without an answer the run goes on with
      // the picture it has. The idle run that follows handles work already queued by then.
      platform::RunLoop::Main().RunUntil(answered, std::chrono::seconds(2));
      platform::RunLoop::Main().RunUntilIdle();
    }
  }
  Narrate();
  Say("page: the main frame now shows offset (%s, %s) at zoom %s", Number(main->ContentOffset().x).c_str(),
      Number(main->ContentOffset().y).c_str(), Number(main->ZoomScale()).c_str());
  return true;
}

bool PageWindow::Touch(Gesture gesture, platform::Point from, platform::Point to) {
  PLATFORM_MAIN_ONLY();
  std::shared_ptr<talvo::ZRBrowserMainFrameView> main = m_pageView ? m_pageView->MainFrame() : nullptr;
  if (!main || !m_window) {
    Say("page: no main frame view to touch");
    return false;
  }
  std::shared_ptr<platform::ui::InputScript> script;
  // There is no default case, so a new Gesture value needs its own case here; otherwise script
  // stays null and Play would call through it. Tap and long press use only from.
  switch (gesture) {
    case Gesture::kTap:
      Say("page: a finger taps the window at (%s, %s)", Number(from.x).c_str(), Number(from.y).c_str());
      script = platform::ui::InputScript::Tap(from);
      break;
    case Gesture::kLongPress:
      Say("page: a finger presses the window at (%s, %s) for 0.6 s", Number(from.x).c_str(), Number(from.y).c_str());
      // No hold time is passed, so the script's default applies. The 0.6 s in the text above is
      // written by hand and does not follow that default.
      script = platform::ui::InputScript::LongPress(from);
      break;
    case Gesture::kDrag:
      Say("page: a finger drags from (%s, %s) to (%s, %s) in the window", Number(from.x).c_str(),
          Number(from.y).c_str(), Number(to.x).c_str(), Number(to.y).c_str());
      script = platform::ui::InputScript::Drag(from, to, 0.3);
      break;
  }
  if (!Play(script, *main, "the gesture")) return false;
  Narrate();
  return true;
}

// The first usable field in visiting order wins. *middle is written only when the result is true.
bool PageWindow::TextFieldMiddle(platform::Point* middle) const {
  PLATFORM_MAIN_ONLY();
  bool found = false;
  ForEachView(m_window, [&](const std::shared_ptr<platform::ui::View>& view) {
    auto control = std::dynamic_pointer_cast<talvo::ZRBrowserTextControlView>(view);
    auto field = control ? control->TextField() : nullptr;
    // The walk cannot be stopped early, so found turns the remaining visits into no-ops.
    if (found || !field || field->Bounds().width <= 0 || !field->Window()) return;
    // The part of the field inside the window (a wide page runs past it).
    const platform::Rect r = field->Convert(field->Bounds(), nullptr).Intersection(m_window->Bounds());
    // An empty intersection means the field lies wholly outside the window, and the search goes
    // on. Otherwise the middle is that of the visible part: a field from x = 300 to 500 in a
    // window 400 wide gives x = 350, not 400.
    if (r.width <= 0 || r.height <= 0) return;
    *middle = {r.x + r.width / 2, r.y + r.height / 2};
    found = true;
  });
  return found;
}

// False means that the window is closed, abandon answered true, or the PNG could not be written.
// Tiles that come too late are only reported, and the picture is still written. canvas is used for
// the narration alone.
bool PageWindow::Write(const std::string& file, const char* when, uint32_t canvas,
                       const std::function<bool()>& abandon) {
  PLATFORM_MAIN_ONLY();
  if (!m_window) return false;
  // An empty abandon counts as "no". It is asked again after each wait to learn why the wait
  // ended, so once it has answered true it must keep doing so.
  const auto abandoned = [&abandon] { return abandon && abandon(); };
  // The redraw requests of updates the page already applied may still be
  // queued for this thread (and behind them, at a session's end, the frames'
  // detachment): every tile is painted again from the page as it stands.
  ForEachLayer(m_window->Layer(), [](platform::ui::Layer& layer) {
    if (auto* tiled = dynamic_cast<platform::ui::TiledLayer*>(&layer)) tiled->Invalidate();
  });
  bool grid = false;
  bool drawingThread = false;
  {
    // The braces matter: the transaction ends with this block, before the narration and the wait
    // for the drawing thread.
    talvo::ZRUIView::UpdateTransaction transaction;
    ForEachView(m_window, [&grid, &drawingThread](const std::shared_ptr<platform::ui::View>& view) {
      if (auto tiles = std::dynamic_pointer_cast<talvo::ZRRemoteGraphicsView2>(view)) {
        tiles->SetAllElementsNeedUpdate();
        grid = true;
      } else if (auto layer = std::dynamic_pointer_cast<talvo::ZRBrowserRenderLayerView>(view)) {
        // A separated render layer's view paints on the tile-drawing thread.
        layer->SetAllElementsNeedUpdate();
        drawingThread = true;
      }
    });
  }
  Narrate();
  // Grid tiles and render-layer views are painted on the tile-drawing
  // thread: the picture waits until its queues are empty and every image is
  // on its tile.
  if ((grid || drawingThread) && !platform::RunLoop::Main().RunUntil(
                  [&] { return talvo::BackgroundDrawThread::IsIdle() || abandoned(); }, kTileWait))
    Say("page: the tile-drawing thread was still busy; the picture may miss some grid tiles");
  if (abandoned()) return false;
  // A composite asks for the tiles it misses; the picture is whole once a
  // composite finds every tile there.
  bool whole = false;
  // Only a count of zero taken right after a composite proves the picture whole. If the first
  // composite leaves 6 tiles pending, the loop waits for them and composites again, because the
  // new composite may ask for more.
  for (int round = 0; round < kCompositeRounds && !whole; ++round) {
    platform::ui::Compositor::Render(*m_window);
    if (m_window->PendingTileCount() == 0) {
      whole = true;
      break;
    }
    platform::RunLoop::Main().RunUntil([&] { return m_window->PendingTileCount() == 0 || abandoned(); }, kTileWait);
    if (abandoned()) return false;
  }
  if (!whole) Say("page: tiles were still pending after %d composites; the picture may miss some", kCompositeRounds);
  if (!platform::ui::Compositor::RenderToPng(*m_window, file)) {
    Say("page: %s: the window could not be written to %s", when, file.c_str());
    return false;
  }
  std::shared_ptr<talvo::ZRBrowserMainFrameView> main = m_pageView ? m_pageView->MainFrame() : nullptr;
  platform::Point origin;
  platform::Point offset;
  double zoom = 1;
  if (main) {
    origin = main->Convert(platform::Point{0, 0}, nullptr);
    offset = main->ContentOffset();
    zoom = main->ZoomScale();
    // Converting the content's point (0, 0) gives a position already shifted by scrolling, so the
    // offset is added back to get the view's own corner. A view at y = 64 scrolled by 300 converts
    // to -236, and -236 + 300 = 64.
    origin.x += offset.x;
    origin.y += offset.y;
  }
  // With a null buffer realpath allocates the result, which is freed below. On failure it returns
  // null: the text then shows the path as given, and free accepts the null.
  char* absolute = realpath(file.c_str(), nullptr);
  Say("page: %s: graphics context 0x%08x drawn in the window (%s x %s points at scale %s; main frame view at "
      "(%s, %s), zoom %s, offset (%s, %s); %llu tiles painted) into %s",
      when, canvas, Number(m_window->Bounds().width).c_str(), Number(m_window->Bounds().height).c_str(),
      Number(platform::CurrentDeviceProfile().screenScale).c_str(), Number(origin.x).c_str(),
      Number(origin.y).c_str(), Number(zoom).c_str(), Number(offset.x).c_str(), Number(offset.y).c_str(),
      static_cast<unsigned long long>(TilesPainted()), absolute ? absolute : file.c_str());
  free(absolute);
  if (grid) {
    Say("page: grid tiles: %llu painted on the tile-drawing thread, %llu tile bitmaps holding %s MiB, budget %s MiB",
        static_cast<unsigned long long>(talvo::BackgroundDrawThread::PaintedTiles()),
        static_cast<unsigned long long>(talvo::ZRRxGridElementLayer::TotalCount()),
        Number(static_cast<double>(talvo::ZRRxGridElementLayer::TotalMemory()) / 1048576.0).c_str(),
        Number(static_cast<double>(talvo::ZRUIView::GetMaximumGridLayersMemory()) / 1048576.0).c_str());
  }
  return true;
}

}  // namespace talvo_demo
