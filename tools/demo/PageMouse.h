#pragma once

// --mouse and --click X,Y: the page view's virtual mouse on the drawn page.

#include <string>

#include "client/public/BrowserPage.h"
#include "tools/demo/PageFile.h"
#include "tools/demo/RenderPeer.h"
#include "tools/demo/RunOptions.h"
#include "tools/demo/SessionNarrators.h"

namespace talvo_demo {

// Reads the X,Y of --click (window points) into options; false when it is
// no such pair. --click implies --mouse.
bool ParseClickOption(const std::string& value, RunOptions& options);

// Once the page is drawn: shows the mouse pad and the pointer; with --click
// a finger taps the window at X,Y (the pointer moves to that page point)
// and then taps the pad's surface, which clicks at the pointer. The bundled
// peer (peer; null: another server) plays the page's side of the input and
// narrates each mouse event it decodes (type, flags, page and screen
// position); the run waits for the button's release there and, when the
// click pressed the page's button, for the picture of it. False when a
// step did not happen (said). Main thread.
bool RunMouse(const RunOptions& options, PeerProcess* peer, PeerNarrator& peerNarrator, PageFile& file,
              const Narrator& narrator);

}  // namespace talvo_demo
