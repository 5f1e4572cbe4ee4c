#pragma once

#include <functional>
#include <string>
#include <vector>

// The page's plug-in object of the main job: a second bundled peer plays a
// plug-in host (the same CA as the rendering peer, a TLS restart asked for in
// its acknowledgement); the page gains a plug-in object naming it, whose
// element opens its display session and display there itself. The
// handshake, the TLS restart and the session reaching connected are narrated
// from both ends, then frames the host plays are presented on schedule, a
// file is uploaded when the plug-in asks for one, and the host's audio is
// played and its capture answered, all through the element's delegate. The
// server deletes the object and the host ends the plug-in session in order
// at the end. Main
// thread, with the page's rendering context bound; true when every step
// happened.
struct PluginHostDemoOptions {
  std::string peerScript;
  std::string certificate;
  std::string key;
  std::string caFile;
  int stepTimeoutMs = 15000;
  // Sends the page script's commands for the arguments through the
  // rendering peer; their count, or -1.
  std::function<int(const std::vector<std::string>&)> sendPageCommands;
  // Runs once while the display presents the host's frames (may be empty).
  std::function<void()> whileDisplaying;
};

bool RunPluginHostDemo(const PluginHostDemoOptions& options);
