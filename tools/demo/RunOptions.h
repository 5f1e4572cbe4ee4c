#pragma once

// What the command line asks of the bundled run (main.cpp reads it).

#include <string>
#include <vector>

#include "tools/demo/PageDialogs.h"
#include "tools/demo/RunSupport.h"
#include "tools/demo/TalvoViewNarration.h"

namespace talvo_demo {

struct RunOptions {
  std::string server;  // host:port; empty: the bundled peer
  std::string caFile;  // DER
  bool plain = false;
  std::string deviceId = "talvo-demo";
  int seconds = 5;
  std::string peerScript = std::string(TALVO_SOURCE_DIR) + "/testing/peers/render_peer.py";
  std::string pageScript = std::string(TALVO_SOURCE_DIR) + "/testing/peers/demo_page.py";
  std::string png;  // empty: no picture
  std::string print;  // --print FILE.pdf: the page printed there once drawn (empty: none)
  // With --png: the user's zoom (0: the policy's) and drag before the last
  // picture.
  double pageZoom = 0;
  bool scroll = false;
  double scrollX = 0, scrollY = 0;
  TalvoViewOptions view;  // --header, --history
  // With --png: a finger's gesture on the page's window once it is drawn
  // (--tap X,Y, --drag X1,Y1,X2,Y2, --long-press X,Y; window points).
  enum class Gesture { kNone, kTap, kDrag, kLongPress };
  Gesture gesture = Gesture::kNone;
  double gestureFrom[2] = {0, 0};
  double gestureTo[2] = {0, 0};
  // With --png: --mouse shows the page view's mouse pad and pointer once
  // the page is drawn; --click X,Y (window points) then taps the page there
  // (the pointer moves to it) and taps the pad, which clicks at the pointer.
  bool mouse = false;
  bool click = false;
  double clickAt[2] = {0, 0};
  // With --png: --type TEXT taps the page's text field and types TEXT on
  // the kit's keyboard (empty: the run sets the field's text itself).
  std::string typeText;
  // --dialog, --select, --upload: what the page asks of its user.
  PageAskOptions asks;
  // --window: the page is shown in a desktop window at this zoom until the
  // window is closed (main.cpp checks for a display first).
  bool window = false;
  double windowZoom = 1;
  // The address the run's page is navigated to.
  std::string url = kDemoPageUrl;
  // The session manager finds, races and verifies the server; false: the
  // demo connects to it itself (--direct).
  bool managed = true;
  std::string pacFile;  // empty: proxies from the environment
  // --diagnose: the network diagnostics against bundled peers instead of a
  // session.
  bool diagnose = false;
  // The client library's run (ClientLibRun.h): settings, a login, a proxy
  // and a memory warning.
  std::vector<std::string> settings;
  std::string loginEmail;
  bool proxy = false;
  bool memoryWarning = false;
  // --clear-data MASK: the clear-data page's options (1 history, 2 cookies,
  // 4 cache, 8 form data, 16 passwords, 32 third-party authentication)
  // cleared before the session ends; -1 for none.
  int clearData = -1;
  // --fetch URL: one request through the request-channel client instead of
  // the bundled run's conversation (empty: none).
  std::string fetch;
};

// Prints the usage (main.cpp).
void Usage();

}  // namespace talvo_demo
