#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/graphics/Geometry.h"

namespace platform::ui {
class AlertDialog;
class ScrollView;
class View;
class Window;
}  // namespace platform::ui

// The view kit's sample window, shown: a card, a badge, a group, a label, a
// button, a scroll view over a tiled page of text and an alert in front.
struct KitDemoScene {
  std::shared_ptr<platform::ui::Window> window;
  std::shared_ptr<platform::ui::AlertDialog> alert;
  std::shared_ptr<platform::ui::ScrollView> scroll;
  std::shared_ptr<platform::ui::View> textPage;
};
KitDemoScene BuildKitDemoScene();

// Renders the view kit's sample window to a PNG at path and says where;
// returns the process exit code.
int RunKitDemo(const std::string& path);
// Renders the tablet sample (bars, a popover with a list, a wheel picker,
// a document view showing the PDF at document) to a PNG at path; returns
// the exit code.
int WriteKitDemoTablet(const std::string& path, const std::string& document);
// A choice sheet on a tablet, shown as a popover from a bar item
// (KitDemoSheet.cpp); non-zero when it could not be written.
int WriteKitDemoSheet(const std::string& path);
// Renders the phone settings (base + "-settings.png") and a bookmark list in
// editing mode (base + "-editing.png"); returns the exit code.
int WriteKitDemoSettings(const std::string& base);

// Shows the sample window in a desktop window until it is closed, saying
// what the kit saw (the alert's tap, the scroll view's drags); returns the
// exit code. Needs a display (the caller checks KitDemoWindowAvailable).
int RunKitDemoWindow(double zoom);
// Shows the application's windows (the run's page) in a desktop window
// until it is closed, after saying where the page and its text field (a
// rectangle of the main frame's content, when there is one) are in the
// window's pixels; returns 0 once the application terminated, 1 when no
// window could be opened. Main thread; needs a display.
int ShowPageWindowUntilClosed(double zoom, const std::optional<platform::Rect>& textField);
// Whether this build has the desktop window and a display names one; when
// not, why in reason.
bool KitDemoWindowAvailable(std::string* reason);
// Renders the kit's form (fields and a text area typed into through the
// keyboard) to a PNG at path, printing what each input holds; returns the
// process exit code.
int RunKitFormDemo(const std::string& path);
