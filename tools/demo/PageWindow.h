#pragma once

// The run's page as the app shows it: a window of the device profile's size
// whose root controller's view holds a TalvoView of the client library,
// whose page view opens its engine page itself; the library's frame views
// draw the frames in tiles. The run narrates the view's events and the frame
// views and writes the window as a PNG once no tile is pending.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "client/public/BrowserPage.h"
#include "platform/graphics/Geometry.h"
#include "tools/demo/TalvoViewNarration.h"

namespace platform::ui {
class Window;
}
namespace talvo {
class ZRBrowserPageView;
class ZRBrowserFrameView;
}  // namespace talvo

namespace talvo_demo {

// Threads: main thread only. Owned by the run; Close lets go of the window
// and the page view before the engine client goes.
class PageWindow {
 public:
  // Makes the window and the TalvoView, which loads url (or restores the
  // options' history) once the session is connected.
  static std::unique_ptr<PageWindow> Open(const std::string& url, const TalvoViewOptions& options = {});
  ~PageWindow();

  // The page view's engine page (null until the client made it).
  quorvex::BrowserPage* Page() const;
  talvo::ZRBrowserPageView* PageView() const { return m_pageView.get(); }
  // Says each frame view that appeared or changed (its frame, content size
  // and zoom) since the last call.
  void Narrate();
  // Composites until no tile is pending (bounded) and writes the window to
  // file; what happened goes to the narration, after `when`.
  // abandon, when given, is asked while the picture waits for its tiles: a
  // true answer ends the wait and writes nothing (the session ended, and a
  // picture of the end follows at once).
  bool Write(const std::string& file, const char* when, uint32_t canvas,
             const std::function<bool()>& abandon = nullptr);
  // Tiles the window's tiled layers painted so far.
  uint64_t TilesPainted() const;
  // Zooms the main frame as a pinch would leave it (0: unchanged), then
  // drags the page by (dx, dy) points with a finger across the middle of
  // the main frame's part of the window through the kit's input script; waits, bounded, until the
  // scroll ended. False (said) when there is no main frame or it did not end.
  bool ZoomAndScroll(double zoom, double dx, double dy);
  // A finger taps (from == to, not long), long-presses, or drags from one
  // window point to another through the kit's input script; waits, bounded,
  // until the script and any scroll it started ended. False (said) when
  // there is no main frame or it did not end.
  enum class Gesture { kTap, kDrag, kLongPress };
  bool Touch(Gesture gesture, platform::Point from, platform::Point to);
  // --long-press: a finger holds a window point for kLongPressHold seconds
  // (past the selection fallback a second after the press began); the run
  // narrates the element's flash and the menu the answer opened, title by
  // title, or the selection handles. The window is written to file (when
  // not empty) during the flash, else once the handles faded in; true in
  // *written then. False (said) when the press did not end.
  static constexpr double kLongPressHold = 2.0;
  bool LongPress(platform::Point at, const std::string& file, bool* written);
  // The middle of the part of the page's native text field inside the
  // window; false while there is none with a size there.
  bool TextFieldMiddle(platform::Point* middle) const;
  // Prints the main frame (with its child frames) into a PDF file through
  // its print formatter (PagePrint.cpp); false (said) when nothing printed.
  bool Print(const std::string& file);
  // The kit window the page is shown in (null once closed).
  std::shared_ptr<platform::ui::Window> KitWindow() const { return m_window; }
  void Close();
  // The run's TalvoView and its narrator (null once closed).
  const std::shared_ptr<talvo::TalvoView>& View() const { return m_view; }
  TalvoViewNarrator* ViewNarrator() const { return m_narrator.get(); }

 private:
  PageWindow() = default;

  std::shared_ptr<platform::ui::Window> m_window;
  std::shared_ptr<TalvoViewNarrator> m_narrator;
  std::shared_ptr<talvo::TalvoView> m_view;
  std::shared_ptr<talvo::ZRBrowserPageView> m_pageView;
  // The page size last said.
  std::string m_pageSizeSaid;
  // The last narration of each frame view, by replicated frame id.
  std::map<uint32_t, std::string> m_said;
};

}  // namespace talvo_demo
