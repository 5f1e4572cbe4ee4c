#pragma once

// The --direct run's own connection: the demo connects to the server itself
// instead of the session manager.

#include <string>

#include "base/net/HostAddr.h"
#include "base/net/SecureSocketStreamMac.h"
#include "base/net/SocketStream.h"
#include "tools/demo/RunSupport.h"

namespace talvo_demo {

// Runs function on the protocol thread and waits for it; false when it has not
// run within the step time-out. Either way it never runs after this returns:
// the posted closure takes the lock before it runs, and the cancel below takes
// it too, so a run already under way is waited for and a later one is dropped.
// Callers may therefore hand in closures that refer to their own frame.
bool RunOnProtocolThread(Closure function);

// A connected stream to host:port (TLS checked against caFile unless plain),
// or null.
SmartPointer<SocketStream> ConnectStream(const HostAddr& host, bool plain, const std::string& caFile,
                                         const std::string& peerName, SmartPointer<SecureSocketStreamMac>* tls);

}  // namespace talvo_demo
