#pragma once

// The app's engine delegate (the client library's bridge) with the run's
// device conversation listening in: the ping, download, token and clipboard
// reports reach tools/demo/DeviceConversation first, then the bridge; every
// other call goes straight to the bridge.
//
// Threads: each call comes on the thread the engine makes it on and is passed
// on unchanged. Made once for the process and never destroyed (the engine
// client it serves lives as long).

#include "client/public/BrowserClientDelegate.h"

namespace talvo_demo {

quorvex::BrowserClientDelegate* ConversationDelegateFor(quorvex::BrowserClientDelegate* app);

}  // namespace talvo_demo
