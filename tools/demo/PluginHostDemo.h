#pragma once

#include <string>

// The plug-in display session of the main job: a second bundled peer plays a
// plug-in host (the same CA as the rendering peer, a TLS restart asked for in
// its acknowledgement); a display session and a display are opened to it as
// a page's plug-in object opens them, and the handshake, the TLS restart and
// the session reaching connected are narrated from both ends. The host ends
// the plug-in session in order at the end. Main thread; true when the
// session connected and the display reached the host.
struct PluginHostDemoOptions {
  std::string peerScript;
  std::string certificate;
  std::string key;
  std::string caFile;
  int stepTimeoutMs = 15000;
};

bool RunPluginHostDemo(const PluginHostDemoOptions& options);
