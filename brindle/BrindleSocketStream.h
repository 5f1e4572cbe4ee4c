#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/memory/BlockStream.h"
#include "base/memory/SmartPointer.h"
#include "base/net/HostAddr.h"
#include "base/net/ProxySocketStream.h"
#include "base/net/SocketStream.h"
#include "base/net/SocketThread.h"
#include "base/thread/Lock.h"
#include "base/thread/WaitableEvent.h"
#include "brindle/HTTPDownlinkRequest.h"
#include "brindle/HTTPUplinkRequest.h"

namespace quorvex {

// A socket stream whose bytes travel over two HTTPS requests to a tunnel
// server, which relays them to a target: the downlink (a GET with an endless
// chunked response) brings the far end's bytes, the uplink (a POST with an
// endless chunked body) carries the device's. To its user it is an ordinary
// connected stream.
//
// Threads: Send, Recv, Shutdown and the queries may be called from any
// thread (the stream's lock guards its state); settings are made before the
// connect. The requests' side (the HTTP...DataStream calls) runs on the
// socket thread only, and checks it (but for the locked query
// HTTPUplinkDataStreamHasDataAvailable). Every callback runs in a closure of its
// own on the socket thread, so never under the stream's lock. Ownership:
// counted; users make a new stream for every connection attempt and end it
// with Shutdown; the requests hold the stream until they end, so it dies
// once both have reported their end and the user let go.
//
// Send copies into a bounded buffer that the uplink drains: it takes what
// fits and returns that count, or ERR_IO_PENDING when the buffer is full
// (the callback then gets the count taken once the uplink made room). The
// downlink stops reading while kReceiveBufferLimit bytes wait for Recv and
// reads again once Recv has taken some. When the tunnel server ends the
// tunnel, Recv still returns the bytes that had arrived, then ERR_FAILED.
class BrindleSocketStream : public HTTPDownlinkDataStream,
                            public HTTPUplinkDataStream,
                            public SocketStream {
 public:
  using StreamType = int32_t;

  // Bytes Send may hold before the uplink has taken them.
  static constexpr uint32_t kSendBufferLimit = 512 * 1024;
  // Received bytes past which the downlink stops reading until Recv takes
  // some (one downlink read more may arrive).
  static constexpr uint32_t kReceiveBufferLimit = 512 * 1024;
  // How long the uplink may take, after Shutdown, to deliver what Send
  // accepted before it.
  static constexpr int kShutdownFlushTimeoutMs = 5000;

  static SmartPointer<BrindleSocketStream> Create(SocketThread* thread, const HostAddr& server,
                                                  StreamType type, int group);

  // Settings, before the connect.
  void UseCAFile(const std::string& path);
  void SetServerName(const std::string& name);
  // A local setting for a statically configured server; every connection
  // that uses it is logged.
  void AllowCertificateError(bool allow);
  void SetProxySettings(const std::vector<ProxySocketStream::ProxySetting>& proxies);
  std::vector<ProxySocketStream::ProxyAuthRequest> GetProxyAuthRequests() const;

  // Connected only (else ERR_FAILED); ERR_BUSY while a send waits.
  long Send(const void* data, unsigned long length,
            SocketStreamCallback callback) override;
  // length 0: all that remains after the iterator, which moves by the bytes
  // taken.
  long Send(BlockStream::Iterator& iterator, unsigned long length,
            SocketStreamCallback callback) override;
  // Connected only (else ERR_FAILED), except that after the tunnel server
  // ended the tunnel the bytes that had arrived are still returned;
  // ERR_BUSY while a receive waits.
  long Recv(void* buffer, unsigned long length,
            SocketStreamCallback callback) override;
  // ERR_IO_PENDING, or ERR_FAILED when the stream is not closed, the target
  // is empty, the callback is missing or no session id can be made. A
  // timeoutMs below 1 sets no time-out. The callback gets 0, ERR_TIMEOUT,
  // ERR_PROXY_AUTH (challenges in GetProxyAuthRequests), ERR_SHUTDOWN or a
  // request's error.
  long ConnectWithTimeout(const HostAddr& target, int timeoutMs,
                          SocketStreamCallback callback) override;
  // A tunnel is an outgoing connection only: ERR_FAILED.
  long Listen(const SockAddr& address, SocketStreamCallback callback) override;
  long Accept(SocketStreamCallback callback) override;
  // Closes the stream; pending callbacks get ERR_SHUTDOWN. As over a socket,
  // the bytes Send accepted before still reach the far end (the tunnel's
  // connections end once the uplink has sent them, or after
  // kShutdownFlushTimeoutMs).
  void Shutdown() override;
  // There is no socket to hand over: does nothing.
  void Detach() override;
  // -1 when closed; the target, or the address the tunnel server reported.
  long GetPeerName(HostAddr& address) override;
  bool IsSendBusy() override;
  bool IsRecvBusy() override;
  State GetState() override;
  Socket& GetSocket() override;
  void SetProfiler(Profiler* profiler) override;

  // The URL of one of the two requests ("downlink" or "uplink").
  static std::string BuildRequestURL(const HostAddr& server, const char* kind,
                                     const std::string& sessionId, const HostAddr& target,
                                     StreamType type, int group);
  // 32 upper-case hex digits from the system's cryptographic random source;
  // false when it cannot be read.
  static bool MakeSessionId(std::string& id);

  std::string GetSessionIdForTesting() const;
  uint32_t GetReceiveBufferSizeForTesting() const;
  // The downlink was told the receive buffer is full and has not been
  // resumed yet.
  bool IsReceivePausedForTesting() const;

  // The requests' side, socket thread only.
  void HTTPDownlinkDataStreamAddRef() override { AddRef(); }
  void HTTPDownlinkDataStreamRelease() override { Release(); }
  void HTTPDownlinkDataStreamNeedProxyAuth(
      const std::vector<ProxySocketStream::ProxyAuthRequest>& challenges) override;
  void HTTPDownlinkDataStreamUpdatePeerAddr(const HostAddr& address) override;
  void HTTPDownlinkDataStreamConnect() override;
  bool HTTPDownlinkDataStreamWrite(const void* data, unsigned long length) override;
  bool HTTPDownlinkDataStreamIsFull() override;
  void HTTPDownlinkDataStreamClose(long error) override;

  void HTTPUplinkDataStreamAddRef() override { AddRef(); }
  void HTTPUplinkDataStreamRelease() override { Release(); }
  void HTTPUplinkDataStreamNeedProxyAuth(
      const std::vector<ProxySocketStream::ProxyAuthRequest>& challenges) override;
  void HTTPUplinkDataStreamConnect() override;
  unsigned long HTTPUplinkDataStreamRead(void* buffer, unsigned long length) override;
  bool HTTPUplinkDataStreamHasDataAvailable() override;
  void HTTPUplinkDataStreamClose(long error) override;

 protected:
  BrindleSocketStream(SocketThread* thread, const HostAddr& server, StreamType type, int group);
  ~BrindleSocketStream() override;

 private:
  // Runs callback with (this, result) in a task on the socket thread, never
  // with the stream's lock held.
  void RunCallback(SocketStreamCallback callback, long result);
  void OnConnectTimeout();
  // Lock held.
  void CancelTimeoutLocked() REQUIRES(m_lock);
  void DoShutdown(long error);
  void OnRequestConnected(bool downlink);
  void OnRequestClosed(long error);
  // Lock held: the bytes were queued; tells the uplink when the buffer was
  // empty.
  void OnQueuedLocked(bool wasEmpty, unsigned long count) REQUIRES(m_lock);
  // Lock held: moves bytes of a waiting send into the room the uplink made.
  void FillFromPendingSendLocked() REQUIRES(m_lock);
  // Appends up to count bytes of the iterator to the send buffer, moving it
  // (lock held).
  unsigned long QueueFromIterator(BlockStream::Iterator& iterator, unsigned long count) REQUIRES(m_lock);

  Lock m_lock;
  const StreamType m_streamType;
  const int m_group;
  std::string m_caFile;
  std::string m_serverName;
  bool m_allowCertificateError = false;
  std::vector<ProxySocketStream::ProxySetting> m_proxies;
  std::vector<ProxySocketStream::ProxyAuthRequest> m_proxyAuthRequests;
  const HostAddr m_serverAddr;
  HostAddr m_tunnelPeerAddr GUARDED_BY(m_lock);
  std::string m_sessionId GUARDED_BY(m_lock);
  SmartPointer<HTTPDownlinkRequest> m_downlink GUARDED_BY(m_lock);
  SmartPointer<HTTPUplinkRequest> m_uplink GUARDED_BY(m_lock);
  // After Shutdown: the downlink, stopped once the finishing uplink ends.
  SmartPointer<HTTPDownlinkRequest> m_closingDownlink GUARDED_BY(m_lock);
  // The connect's time-out; holds a reference on the stream while pending.
  // Posted and cancelled under the lock, and runs under it.
  PendingClosure m_timeout{m_lock};
  // ConnectWithTimeout has started the requests once.
  bool m_connectUsed GUARDED_BY(m_lock) = false;
  bool m_uplinkConnected GUARDED_BY(m_lock) = false;
  bool m_downlinkConnected GUARDED_BY(m_lock) = false;
  BlockStream m_sendBuffer GUARDED_BY(m_lock);
  // Set while bytes are queued and once closed.
  WaitableEvent m_dataQueued{true};
  BlockStream m_receiveBuffer GUARDED_BY(m_lock);
  // The downlink stopped reading at kReceiveBufferLimit.
  bool m_receivePaused GUARDED_BY(m_lock) = false;
};

}  // namespace quorvex
