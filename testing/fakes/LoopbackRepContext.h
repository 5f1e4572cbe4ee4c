#pragma once

// A fake session without a connection whose socket stream names the server
// 127.0.0.1:443, so the fast event channel sends its datagrams to loopback.
// Header only, no GoogleTest. Made with Create, owned by its SmartPointer
// holders; called on the threads FakeRepContext allows.

#include "base/net/HostAddr.h"
#include "base/net/SockAddr.h"
#include "base/net/SocketStream.h"
#include "testing/fakes/FakeRepContext.h"

namespace testing_support {

// A stream that only answers its peer's name.
class PeerNamedStream : public quorvex::SocketStream {
 public:
  PeerNamedStream(quorvex::SocketThread* thread, const quorvex::SockAddr& peer)
      : SocketStream(thread), m_peer(peer) {}
  long GetPeerName(quorvex::HostAddr& address) override {
    address = quorvex::HostAddr(m_peer);
    return ERR_OK;
  }

 private:
  quorvex::SockAddr m_peer;
};

class LoopbackRepContext : public FakeRepContext {
 public:
  static quorvex::SmartPointer<LoopbackRepContext> Create() {
    return quorvex::SmartPointer<LoopbackRepContext>(new LoopbackRepContext);
  }
  quorvex::SmartPointer<quorvex::SocketStream> GetSocketStream() override {
    return quorvex::SmartPointer<quorvex::SocketStream>(
        new PeerNamedStream(GetSocketThread(), quorvex::SockAddr(0x7F000001ul, 443)));
  }

 protected:
  LoopbackRepContext() = default;
};

}  // namespace testing_support
