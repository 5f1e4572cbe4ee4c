/*
 * Opens a plain or TLS stream to a host and turns the asynchronous connect into a blocking call
 * with a bounded wait. TLS settings are first applied on the protocol thread through
 * RunOnProtocolThread; then the connect starts and its answer, if not immediate, is polled from a
 * shared slot. Callers belong on another thread than the protocol thread, whose work is waited for
 * here.
 */
#include "tools/demo/DirectConnect.h"

#include <atomic>
#include <memory>

#include "base/net/SocketErrorCode.h"
#include "base/thread/Lock.h"
#include "base/thread/WaitableEvent.h"
#include "protocol/RepSession.h"

namespace talvo_demo {

namespace {

// What a connection attempt answered; the completion fills it on the
// protocol thread while the caller polls it.
struct ConnectResult {
  // Set after result, so a poller that sees done also sees the value.
  std::atomic<bool> done{false};
  std::atomic<long> result{0};
};

}  // namespace

bool RunOnProtocolThread(Closure function) {
  Lock lock;
  PendingClosure pending(lock);
  auto ran = std::make_shared<WaitableEvent>(true);
  Closure posted;
  {
    ScopeLocker locker(lock);
    posted = pending.Wrap([function = std::move(function), ran]() mutable {
      function();
      ran->Set();
    });
  }
  RepSession::GetDefaultThread()->PostClosure(FROM_HERE, std::move(posted));
  ran->WaitForTimeout(kStepTimeoutMs);
  ScopeLocker locker(lock);
  // function may hold references to the caller's locals, as the one in ConnectStream does, so
  // after a time-out it must be withdrawn before this returns.
  pending.Cancel();
  // Asks again after the cancel: the function may have finished between the time-out and the lock,
  // and that counts as run.
  return ran->WaitForTimeout(0);
}

// tls must be non-null unless plain is set; it is filled before the connect, so only the return
// value tells success.
SmartPointer<SocketStream> ConnectStream(const HostAddr& host, bool plain, const std::string& caFile,
                                         const std::string& peerName, SmartPointer<SecureSocketStreamMac>* tls) {
  SocketThread* thread = RepSession::GetDefaultThread();
  SmartPointer<SocketStream> stream;
  if (plain) {
    stream = SocketStream::Create(thread);
  } else {
    SmartPointer<SecureSocketStreamMac> secure(
        SecureSocketStreamMac::Create(thread, SecureSocketStreamMac::kClientEndpoint));
    bool configured = true;
    bool ran = RunOnProtocolThread([&] {
      // The call stands left of && so that the peer name is set even when the CA file fails, and
      // one failure still leaves configured false.
      if (!caFile.empty()) configured = secure->UseCAFile(caFile) && configured;
      configured = secure->SetPeerDomainName(peerName) && configured;
    });
    if (!ran) {
      Say("talvo: the protocol thread did not configure the TLS stream in time");
      return nullptr;
    }
    if (!configured) {
      Say("talvo: the TLS stream refused its configuration (CA file %s)", caFile.c_str());
      return nullptr;
    }
    *tls = secure;
    stream = SmartPointer<SocketStream>(secure.get());
  }
  // The completion holds the answer's slot, so a late answer after a
  // time-out still lands somewhere alive.
  auto answer = std::make_shared<ConnectResult>();
  long result = stream->ConnectWithTimeout(host, kConnectTimeoutMs, [answer](SocketStream*, long value) {
    answer->result = value;
    answer->done = true;
  });
  if (result == SocketErrorCode::ERR_IO_PENDING) {
    // Five seconds more than the stream's own limit, so its own time-out answer can arrive before
    // this wait gives up.
    if (!WaitUntil([&] { return answer->done.load(); }, kConnectTimeoutMs + 5000)) {
      result = SocketErrorCode::ERR_TIMEOUT;
    } else {
      result = answer->result.load();
    }
  }
  if (result != SocketErrorCode::ERR_OK) {
    Say("talvo: could not connect to %s: %ld (%s)", host.ToString().c_str(), result,
        SocketErrorCode::ErrorToText(result).c_str());
    return nullptr;
  }
  return stream;
}

}  // namespace talvo_demo
