#pragma once

#include <functional>
#include <string>

#include "client/browser/BrowserClientImpl.h"

namespace talvo_demo {

// Before --clear-data clears: every store the clear-data page reaches gets
// something, and the bundled peer (sendToPeer, empty with --server) sets two
// cookies and saves a login through the session's stores. Prints what was
// filled. Main thread, in session.
void FillEveryStore(quorvex::BrowserClientImpl* client, const std::function<bool(const std::string&)>& sendToPeer);

// After the clear: what the engine's own stores and the secret store hold
// (the cookie and saved-login files decoded, the image cache's files, the
// kept secrets by kind, the keyword list). Main thread.
void PrintEngineStoresAfterClearing(quorvex::BrowserClientImpl* client);

}  // namespace talvo_demo
