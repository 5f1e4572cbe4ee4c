// The main job's program: reads the command line and chooses the run. The
// narrated replication session is SessionRun.cpp, with its parts beside it;
// --kit-demo, --app-screens and --kit-window draw the view kit (KitDemo.cpp,
// AppScreens.cpp), --diagnose runs the network diagnostics
// (NetworkDiagnosticsDemo.cpp).

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/foundation/RunLoop.h"
#include "tools/demo/AppScreens.h"
#include "tools/demo/BookmarkDemo.h"
#include "tools/demo/ClientLibRun.h"
#include "tools/demo/FetchDemo.h"
#include "tools/demo/KitDemo.h"
#include "tools/demo/NetworkDiagnosticsDemo.h"
#include "tools/demo/PageMouse.h"
#include "tools/demo/RunOptions.h"
#include "tools/demo/Say.h"
#include "tools/demo/SessionRun.h"

namespace talvo_demo {

// Prints one text joined from literals and the results of PageAsksUsage() and KnownSettings(), so
// the wording for those two groups is kept outside this function. main() calls it for --help,
// where the exit code is 0, and for a refused command line, where it is 2. An option added to
// ParseOptions or to main's window pass needs its line here by hand.
void Usage() {
  talvo_demo::SayOwnText(std::string("usage: talvo_demo [--server HOST:PORT [--ca CA.der] [--plain] [--seconds N]] [--device-id ID]\n"
      "                  [--peer render_peer.py] [--url URL] [--png FILE] [--header] [--history URL,URL:INDEX]\n"
      "                  [--direct] [--pac FILE]\n"
      "       talvo_demo --kit-demo FILE.png   (renders the view kit's sample window)\n"
      "       talvo_demo --app-screens DIR     (renders the app's screens from the run's data root into DIR;\n"
      "                                          TALVO_DEVICE_IDIOM=pad for a tablet)\n"
      "       talvo_demo --kit-window [--zoom N] (shows it in a desktop window; F5-F10 act as the device)\n"
      "       talvo_demo --help\n"
      "Without --server: starts the bundled rendering peer on 127.0.0.1 behind TLS with a test CA\n"
      "made now, opens a session to it and narrates what happens.\n"
      "The run opens one page through the browser client and navigates it to --url URL (default: the\n"
      "bundled page's URL); the bundled peer answers the load with its small page.\n"
      "--window [--zoom N]: the run's page is shown in a desktop window (N times the device's size in\n"
      "points) until the window is closed; drag and flick scroll it, Ctrl-drag zooms it, Shift-drag pans\n"
      "with two fingers; closing the window disconnects in order. Without a display the run goes on as\n"
      "without it.\n"
      "--png FILE: draws the page's main frame's canvas into FILE whenever the page has changed and\n"
      "the session is quiet again, and at the end of the session.\n"
      "--png FILE --scroll DX,DY / --zoom Z: once the page is drawn, zooms the main frame to Z and drags\n"
      "the page by DX,DY points with a finger, narrating the viewports and zooms sent; then draws again.\n"
      "--png FILE --tap X,Y / --drag X1,Y1,X2,Y2 / --long-press X,Y: once the page is drawn (and\n"
      "scrolled), a finger taps, drags or long-presses at those window points through the kit's input\n"
      "script and the app's application object; the bundled peer plays the page's side of the input: it\n"
      "narrates each input event it decodes (type, modifiers, positions, touches), acknowledges those\n"
      "asking for it, answers a click on the star's card (the page's button) with a patch that shows it\n"
      "pressed, and tells the page it handles touches, so that taps on the header (a block listening to\n"
      "touches) go as the page's touch events (the run turns the mobile mode on for it). A long press\n"
      "holds 2 s: the peer answers with the element under the finger, and the run narrates its flash,\n"
      "the menu built (title by title) or the selection handles; the picture shows the flash or them.\n"
      "--png FILE --type TEXT: once the page is drawn, a finger taps the page's text field (the app's\n"
      "native field over the page) and TEXT is typed on the kit's keyboard one character at a time; the\n"
      "run narrates the focus and each text the server receives, and the picture shows the typed text.\n"
      + talvo_demo::PageAsksUsage() +
      "--png FILE --mouse [--click X,Y]: once the page is drawn, the page view shows its mouse pad and\n"
      "pointer; --click X,Y then taps the window at X,Y (the pointer moves there) and taps the pad, which\n"
      "clicks at the pointer; the bundled peer narrates each mouse event (type, flags, page and screen\n"
      "position) and answers a click on the star's card as above.\n"
      "With --png the page is shown by a TalvoView in a window whose events are narrated; --header\n"
      "puts a 44-point bar above the page, --history URL,URL:INDEX restores a history instead of\n"
      "loading --url.\n"
      "--print FILE.pdf: once the page is drawn, its main frame view prints the page with its child frame\n"
      "into FILE.pdf through the frame view's print formatter and says how many pages it wrote.\n"
      "The session manager finds the server (through a bundled dispatch server, or the --server\n"
      "address as its static address, still verified with --ca) and hands over the session;\n"
      "--direct: the demo connects to the server itself instead and opens no page (--managed: the\n"
      "default).\n"
      "--pac FILE: the proxy auto-configuration script whose answer for the server is printed\n"
      "(otherwise the proxies come from http_proxy, https_proxy and no_proxy).\n"
      "At its end the bundled run uploads the client log to a bundled collector.\n"
      "--diagnose: runs the network diagnostics against bundled service peers, prints each test's\n"
      "result and exits.\n"
      "The run drives the engine through the client library as the app does (not with --direct):\n"
      "--set NAME=VALUE: changes a setting through the settings object once connected (") +
             talvo_demo::KnownSettings() +
             ");\n"
      "--login EMAIL: logs in with the key read from standard input (the bundled account service\n"
      "takes \"test-password\");\n"
      "--proxy: the session goes through a tinyproxy started with a throw-away user and password,\n"
      "named in https_proxy, or with --pac FILE by that script served as a PAC URL (PROXY_ADDRESS in\n"
      "it stands for the proxy; tools/demo/proxy.pac is one); the credential is typed into the prompt;\n"
      "--memory-warning: fires the kit's memory-pressure trigger while the plug-in plays.\n"
      "--clear-data MASK: fills every store, then clears through the clear-data page's options (1 history,\n"
      "2 cookies, 4 cache, 8 form data, 16 passwords, 32 third-party authentication) before the session\n"
      "ends and prints what each store holds afterwards.\n"
      "--fetch URL: once connected to the bundled peer, sends one GET of URL through the client\n"
      "library's request-channel client and prints the status line, the chunks and bytes of the\n"
      "peer's scripted answer and the peer's report of the request, then disconnects.\n"
      "--help: prints this and exits.");
}

}  // namespace talvo_demo

namespace {

using talvo_demo::Say;
using talvo_demo::Usage;

// Goes through the arguments once, left to right, and gives up at the first unknown option or
// malformed value. Rules that join several options are checked after the loop, because the options
// may come in any order. On false, options may be half filled, so the caller must not use it;
// main() prints the usage and returns 2. The window options are not known here: main() takes them
// out beforehand.
bool ParseOptions(int argc, char** argv, talvo_demo::RunOptions& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the following argument as the current option's value and moves i past it, so the loop
    // doesn't read it as an option. It is false when the option is the last argument.
    auto next = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    std::string seconds;
    if (arg == "--server") {
      if (!next(options.server)) return false;
    } else if (arg == "--ca") {
      if (!next(options.caFile)) return false;
    } else if (arg == "--plain") {
      options.plain = true;
    } else if (arg == "--managed") {
      options.managed = true;
    } else if (arg == "--direct") {
      // The last of --managed and --direct on the command line wins. What --direct rules out is
      // therefore checked after the loop and not here.
      options.managed = false;
    } else if (arg == "--device-id") {
      if (!next(options.deviceId)) return false;
    } else if (arg == "--seconds") {
      if (!next(seconds)) return false;
      // Held within 1 to 300: 0 or a word that is no number (atoi gives 0) becomes 1, and 900
      // becomes 300.
      options.seconds = std::max(1, std::min(300, std::atoi(seconds.c_str())));
    } else if (arg == "--peer") {
      if (!next(options.peerScript)) return false;
    } else if (arg == "--url") {
      if (!next(options.url) || options.url.empty()) return false;
    } else if (arg == "--png") {
      // An empty name is refused because an empty options.png stands for "no picture asked for" in
      // the checks after the loop.
      if (!next(options.png) || options.png.empty()) return false;
    } else if (arg == "--scroll") {
      std::string value;
      if (!next(value)) return false;
      char* end = nullptr;
      options.scrollX = strtod(value.c_str(), &end);
      // The first number must stop exactly at the comma; the second is then read from the
      // character after it.
      if (!end || *end != ',') return false;
      const char* y = end + 1;
      options.scrollY = strtod(y, &end);
      // strtod also accepts "inf" and "nan", hence the finiteness tests beside the limit of 100000
      // in either direction. "0,-300" gives scrollX 0 and scrollY -300; "0,-300x" is refused
      // because parsing stops at the x and not at the end of the text.
      if (!end || end == y || *end != '\0' || !std::isfinite(options.scrollX) || !std::isfinite(options.scrollY) ||
          std::fabs(options.scrollX) > 100000 || std::fabs(options.scrollY) > 100000) {
        return false;
      }
      options.scroll = true;
    } else if (arg == "--tap" || arg == "--long-press" || arg == "--drag") {
      std::string value;
      // The three gestures share one kind and one pair of points in options, so a run takes a
      // single gesture. A second one is refused instead of replacing the first.
      if (options.gesture != talvo_demo::RunOptions::Gesture::kNone || !next(value)) return false;
      const bool drag = arg == "--drag";
      double numbers[4] = {0, 0, 0, 0};
      const int count = drag ? 4 : 2;
      const char* at = value.c_str();
      // Each number must be followed by a comma, except the last, which must end the text. "--drag
      // 10,20,30,40" meets commas after the first three numbers and the end after the fourth.
      // "--tap 10,20,30" fails at the second number, where the end is expected but a comma stands.
      for (int n = 0; n < count; ++n) {
        char* end = nullptr;
        numbers[n] = strtod(at, &end);
        if (!end || end == at || !std::isfinite(numbers[n]) || std::fabs(numbers[n]) > 100000) return false;
        if (*end != (n + 1 < count ? ',' : '\0')) return false;
        // After the last number this points just past the terminator, but the loop ends there and
        // it is not read.
        at = end + 1;
      }
      options.gesture = drag ? talvo_demo::RunOptions::Gesture::kDrag
                             : arg == "--tap" ? talvo_demo::RunOptions::Gesture::kTap
                                              : talvo_demo::RunOptions::Gesture::kLongPress;
      options.gestureFrom[0] = numbers[0];
      options.gestureFrom[1] = numbers[1];
      // A tap and a long press end where they start, so gestureTo is set for all three kinds.
      options.gestureTo[0] = drag ? numbers[2] : numbers[0];
      options.gestureTo[1] = drag ? numbers[3] : numbers[1];
    } else if (arg == "--mouse") {
      options.mouse = true;
    } else if (arg == "--click") {
      std::string value;
      // Refused once options.click is set, so a later click can't replace an earlier one.
      if (options.click || !next(value) || !talvo_demo::ParseClickOption(value, options)) return false;
    } else if (arg == "--type") {
      // The limit of 256 counts bytes, not characters, so text outside ASCII in UTF-8 reaches it
      // sooner.
      if (!next(options.typeText) || options.typeText.empty() || options.typeText.size() > 256) return false;
    } else if (arg == "--print") {
      if (!next(options.print) || options.print.empty()) return false;
    } else if (talvo_demo::IsPageAskOption(arg)) {
      // next is handed on so that the parser for these options can take a value from the command
      // line while i still advances in this loop.
      if (!talvo_demo::ParsePageAskOption(arg, next, options.asks)) return false;
    } else if (arg == "--header") {
      options.view.header = true;
    } else if (arg == "--history") {
      std::string history;
      if (!next(history) || !talvo_demo::ParseHistoryOption(history, options.view)) return false;
    } else if (arg == "--pac") {
      if (!next(options.pacFile) || options.pacFile.empty()) return false;
    } else if (arg == "--diagnose") {
      options.diagnose = true;
    } else if (arg == "--set") {
      std::string setting;
      if (!next(setting) || !talvo_demo::IsKnownSetting(setting)) return false;
      // Settings pile up in command line order, so --set may be given more than once.
      options.settings.push_back(setting);
    } else if (arg == "--login") {
      if (!next(options.loginEmail) || options.loginEmail.empty()) return false;
    } else if (arg == "--proxy") {
      options.proxy = true;
    } else if (arg == "--clear-data") {
      std::string mask;
      // With at most two digits and nothing but digits, std::stoi can neither throw nor overflow.
      // 63 is 1+2+4+8+16+32, every bit the usage text lists. "20" is 4+16, cache and passwords;
      // "64" is refused.
      if (!next(mask) || mask.empty() || mask.size() > 2 || mask.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(mask) > 63) {
        return false;
      }
      // Below, a negative clearData means the option was not given, so a mask of 0 still counts as
      // given.
      options.clearData = std::stoi(mask);
    } else if (arg == "--memory-warning") {
      options.memoryWarning = true;
    } else if (arg == "--fetch") {
      if (!next(options.fetch) || !talvo_demo::IsFetchableUrl(options.fetch)) return false;
    } else {
      return false;
    }
  }
  // The scripted answer comes from the bundled peer.
  if (!options.fetch.empty() && !options.server.empty()) return false;
  // A gesture acts on the bundled run's drawn page.
  if ((options.gesture != talvo_demo::RunOptions::Gesture::kNone || !options.typeText.empty() || options.mouse) &&
      (options.png.empty() || !options.managed)) {
    return false;
  }
  // The page is printed from the client library's frame views.
  if (!options.print.empty() && !options.managed) return false;
  // The page view of the client library's run asks.
  if (options.asks.Any() && (!options.managed || !talvo_demo::PageAskOptionsValid(options.asks))) return false;
  // An answer is refused when there is no ask for it to belong to.
  if (!options.asks.Any() && !options.asks.answer.empty()) return false;
  // Only the client library's run has them.
  return options.managed || (options.settings.empty() && options.loginEmail.empty() && !options.proxy &&
                             options.clearData < 0 &&
                             !options.memoryWarning && options.fetch.empty());
}

}  // namespace

// Reads the command line in two passes: the first takes out the window options, then ParseOptions
// reads what remains. The forms that stand alone return before either. A refused command line
// returns 2; otherwise the exit code is that of the run chosen.
int main(int argc, char** argv) {
  // By default, writing to a pipe or socket whose reader has gone ends the process. With the
  // signal ignored the write fails with EPIPE instead, which ChildProcess::Transfer handles as a
  // closed stdin.
  signal(SIGPIPE, SIG_IGN);
  // Comes ahead of every run started below, so that the main run loop belongs to this thread by
  // then.
  platform::RunLoop::Main().BindToCurrentThread();
  talvo_demo::RememberAppDirectories();
  // Matched only when the option and its value are the whole command line. With a further argument
  // it falls through to ParseOptions, which doesn't know it, and ends in the usage text and code
  // 2. The same holds for --app-screens and --help.
  if (argc == 3 && std::string(argv[1]) == "--kit-demo") return RunKitDemo(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--app-screens") return talvo_demo::RunAppScreens(argv[2]);
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    Usage();
    return 0;
  }
  // --window [--zoom N]: the run's page on the desktop; --kit-window: the
  // kit's sample window there. Without a display the run goes on as
  // without a window.
  std::vector<char*> rest{argv[0]};
  bool window = false;
  bool kitWindow = false;
  double zoom = 1;
  // Kept apart from the value because 1 is both the starting value and a zoom that can be asked
  // for.
  bool zoomGiven = false;
  // Sorts the arguments: the window options are handled here, and the others go to rest in their
  // order, after the program name.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--window") {
      window = true;
    } else if (arg == "--kit-window") {
      kitWindow = true;
    } else if (arg == "--zoom" && i + 1 < argc) {
      // A --zoom with nothing after it doesn't get here; it goes to rest, and ParseOptions refuses
      // it as unknown.
      char* end = nullptr;
      zoom = strtod(argv[++i], &end);
      // Written as a negated range so that "nan", which strtod accepts and which fails every
      // comparison, is refused too. Both ends are allowed. An empty value parses as 0 and is
      // refused by the range.
      if (!end || *end != '\0' || !(zoom >= 0.25 && zoom <= 8)) {
        Say("talvo: --zoom takes a number from 0.25 to 8");
        return 2;
      }
      zoomGiven = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (window || kitWindow) {
    std::string reason;
    if (!KitDemoWindowAvailable(&reason)) {
      Say("talvo: no window: %s; running without one", reason.c_str());
      // From here on the run counts as one without --window. With "--window --zoom 2" and no
      // display, the 2 therefore goes to options.pageZoom further down and not to windowZoom.
      window = false;
    } else if (kitWindow) {
      // --kit-window comes before --window when both are given, and the arguments left in rest are
      // not parsed.
      return RunKitDemoWindow(zoom);
    }
  }
  // Counted before the null pointer is added, so argv[argc] is null as in the argv main() was
  // given. The entries still point to the original strings. argv points into rest from here on, so
  // rest must not grow or go away while argv is in use.
  argc = static_cast<int>(rest.size());
  rest.push_back(nullptr);
  argv = rest.data();
  talvo_demo::RunOptions options;
  if (!ParseOptions(argc, argv, options)) {
    Usage();
    return 2;
  }
  if (window) {
    // A gesture acts on the picture's run, not on the desktop window's.
    if (options.gesture != talvo_demo::RunOptions::Gesture::kNone || !options.typeText.empty() || options.mouse) {
      Usage();
      return 2;
    }
    options.window = true;
    // Without --zoom this is 1, the starting value above.
    options.windowZoom = zoom;
  } else if (zoomGiven) {
    // Set only when --zoom was given; otherwise pageZoom keeps the value RunOptions starts with.
    options.pageZoom = zoom;
  }
  // --diagnose is looked at only after parsing, so a bad option beside it is still refused. Of the
  // parsed options, the diagnostics are handed the device id alone.
  const int code = options.diagnose ? RunNetworkDiagnosticsDemo(options.deviceId) : talvo_demo::RunSession(options);
  Say("talvo: done");
  return code;
}
