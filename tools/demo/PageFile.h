#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/public/BrowserPage.h"
#include "remote/replay/RxGraphicsContextCG.h"
#include "tools/demo/PageWindow.h"
#include "tools/demo/SessionNarrators.h"

namespace talvo_demo {

// Keeps the PNG file in step with the page's main frame's canvas: written
// whenever the page has changed and the session has since been quiet for a
// moment, and at the end of the session. Once the session has ended the
// remote context keeps its objects parked, and the canvas last named is
// looked up there, so that the page as it last stood can still be drawn.
// Threads: main thread only. Lives on Run's stack; Forget drops the held
// graphics context before the remote context is torn down.
class PageFile {
 public:
  PageFile(const Narrator& narrator, std::string file) : m_narrator(narrator), m_file(std::move(file)) {}

  // Times the page settled after a change (and was written, or its writing
  // was tried and the failure said).
  int settled() const { return m_settled; }

  // Watches the page, writing it as above, until the session ends, until()
  // holds or timeoutMs have passed.
  void Watch(int quietMs, const std::function<bool()>& until, int timeoutMs);

  // Writes the page as it last stood, once the updates already received
  // have been applied.
  void WriteAtEnd(const char* when);
  // Writes the page as it stands now (a drag changes no canvas, so no quiet
  // moment after it would).
  void WriteNow(const char* when) {
    Look();
    Write(when);
  }

  void Forget();
  // The page's window (null before OpenWindow and after Forget).
  talvo_demo::PageWindow* Window() const { return m_window.get(); }
  // Later pictures leave the file as it is (it shows what the run wanted
  // kept, such as a dialog over the page).
  void Keep() { m_kept = true; }

  // With a browser client the page is opened and drawn as the app does:
  // in a window, by a page view and its frame views (PageWindow.h).
  // --window without --png: the page is shown, no file written.
  bool Drawing() const { return !m_file.empty() || m_windowed; }
  void SetWindowed(bool windowed) { m_windowed = windowed; }
  bool ZoomAndScroll(double zoom, double dx, double dy) {
    return m_window && m_window->ZoomAndScroll(zoom, dx, dy);
  }
  bool Touch(talvo_demo::PageWindow::Gesture gesture, platform::Point from, platform::Point to) {
    return m_window && m_window->Touch(gesture, from, to);
  }
  // --long-press (PageWindow::LongPress); the picture it wrote (the flash or
  // the handles) stays: later quiet moments and the end draw nothing over it.
  bool LongPress(platform::Point at) {
    bool written = false;
    const bool ok = m_window && m_window->LongPress(at, m_file, &written);
    if (written) m_kept = true;
    return ok;
  }
  bool TextFieldMiddle(platform::Point* middle) const { return m_window && m_window->TextFieldMiddle(middle); }
  bool Print(const std::string& pdf) { return m_window && m_window->Print(pdf); }
  std::shared_ptr<platform::ui::Window> KitWindow() const { return m_window ? m_window->KitWindow() : nullptr; }
  // Makes the window once; its TalvoView loads url when connected.
  void OpenWindow(const std::string& url) {
    if (!m_window) m_window = talvo_demo::PageWindow::Open(url, m_viewOptions);
  }
  void SetViewOptions(const talvo_demo::TalvoViewOptions& options) { m_viewOptions = options; }
  BrowserPage* WindowPage() const { return m_window ? m_window->Page() : nullptr; }
  // The window's page view (null without a window).
  talvo::ZRBrowserPageView* WindowPageView() const { return m_window ? m_window->PageView() : nullptr; }
  void NarrateFrameViews() {
    if (m_window) m_window->Narrate();
  }

  // Where the page's main frame's canvas is read (0: none yet).
  void SetCanvasSource(std::function<uint32_t()> source) { m_canvasSource = std::move(source); }

 private:
  // What changes whenever a graphics context applies an update or an object
  // arrives.
  struct State {
    uint64_t activity = ~0ull;
    int objects = -1;
    bool operator!=(const State& other) const { return activity != other.activity || objects != other.objects; }
  };

  State Look();

  // Draws the held graphics context into the file and says what happened.
  void Write(const char* when);

  const Narrator& m_narrator;
  const std::string m_file;
  bool m_windowed = false;
  // The picture kept (a long press's, a dialog over the page) is the run's.
  bool m_kept = false;
  std::unique_ptr<talvo_demo::PageWindow> m_window;
  talvo_demo::TalvoViewOptions m_viewOptions;
  SmartPointer<RxGraphicsContextCG> m_top;
  std::function<uint32_t()> m_canvasSource;
  uint32_t m_canvas = 0;
  State m_seen;
  State m_written;
  std::chrono::steady_clock::time_point m_since = std::chrono::steady_clock::now();
  int m_settled = 0;
};

}  // namespace talvo_demo
