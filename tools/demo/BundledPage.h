#pragma once

// The run's page, opened as an embedder opens one: its frames, a script
// request, the child frame's deletion, the side channel and, with --png, the
// picture, the page's native elements and its media.

#include <functional>
#include <string>

#include "client/browser/BrowserClientImpl.h"
#include "client/public/BrowserPage.h"
#include "protocol/RepSessionClient.h"
#include "tools/demo/PageFile.h"
#include "tools/demo/RenderPeer.h"
#include "tools/demo/RunOptions.h"
#include "tools/demo/SessionNarrators.h"

namespace talvo_demo {

// The remote rendering context turns the server's drawing objects into
// paths, gradients, fonts and graphics contexts; faces the server names come
// from the DejaVu directory, the device's font directory here. It is bound
// before the session's context starts, so that it sees every object.
void BindRendering(RepSessionClient* session, const HostAddr& server);

// Opens one page through the browser client and navigates it to url; null
// when the client made none. When the page is drawn, a page view in the
// run's window opens it instead, as the app does.
SmartPointer<BrowserPage> OpenPage(BrowserClient* client, const std::string& url, PageFile& file);

// The graphics context the page's main frame names as its canvas (0: none
// yet).
uint32_t MainFrameCanvas(BrowserPage* page);

// The bundled run's page: opened and navigated to --url, its frames as the
// peer's answer to the load makes them, a script request in the main frame,
// the deletion of the child frame, input through the side channel and, with
// --png, the picture, the page's elements and its media. False when a step
// did not happen (said).
bool RunBundledPage(BrowserClientImpl* client, const RunOptions& options, PeerProcess& peer,
                    PeerNarrator& peerNarrator, Narrator& narrator, PageFile& file,
                    SmartPointer<BrowserPage>& page);

// --tap, --drag, --long-press on the drawn page, once it settled: peer is
// the bundled peer, which is asked to play the page's side of the input
// (null: another server, which plays it or not). False when a step did not
// happen (said).
bool RunGesture(const RunOptions& options, PeerProcess* peer, PeerNarrator& peerNarrator, PageFile& file,
                BrowserPage* page, const Narrator& narrator);

// --type TEXT into the page's native text field, once the page settled
// (peer: the bundled peer, whose reports are narrated and waited for; null:
// another server). False when a step did not happen (said).
// --print: once the page has settled, its main frame prints into the PDF
// file (PagePrint.cpp).
bool RunPrint(const RunOptions& options, PageFile& file, Narrator& narrator);
bool RunTyping(const RunOptions& options, PeerProcess* peer, PeerNarrator& peerNarrator, PageFile& file,
               const Narrator& narrator);

}  // namespace talvo_demo
