#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/memory/BlockStream.h"
#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/net/ProxySocketStream.h"
#include "base/net/SocketThread.h"
#include "brindle/HTTPTunnelRequestBase.h"

namespace quorvex {

// What the uplink request drains: the tunnel stream. Called on the socket
// thread.
class HTTPUplinkDataStream {
 public:
  virtual void HTTPUplinkDataStreamAddRef() = 0;
  virtual void HTTPUplinkDataStreamRelease() = 0;
  virtual void HTTPUplinkDataStreamNeedProxyAuth(
      const std::vector<ProxySocketStream::ProxyAuthRequest>& challenges) = 0;
  // The request head has been sent.
  virtual void HTTPUplinkDataStreamConnect() = 0;
  // Copies up to length queued bytes into buffer; the count.
  virtual unsigned long HTTPUplinkDataStreamRead(void* buffer, unsigned long length) = 0;
  virtual bool HTTPUplinkDataStreamHasDataAvailable() = 0;
  virtual void HTTPUplinkDataStreamClose(long error) = 0;

 protected:
  virtual ~HTTPUplinkDataStream() = default;
};

// The sending half of the tunnel: one POST whose chunked body never ends;
// every piece the tunnel's user writes leaves as further chunks. The
// connection is read only after Finish, to wait for the server's close.
//
// Threads: the setters and Start on the thread that makes the tunnel, before
// Start; Stop, HasDataAvailable and Finish from any thread; everything else
// runs on the socket thread (the sequence checker of HTTPTunnelRequestBase).
// Ownership: counted; the tunnel stream, every pending socket operation and
// every posted step hold references, so it dies once ended and released.
class HTTPUplinkRequest : public SmartObjectBase {
 public:
  static SmartPointer<HTTPUplinkRequest> Create();

  virtual void SetRequestURL(const std::string& url) = 0;
  // Holds a reference on the data stream until the next call; null lets go.
  virtual void SetDataStream(HTTPUplinkDataStream* dataStream) = 0;
  virtual void SetThread(SocketThread* thread) = 0;
  virtual void SetCACertificateFile(const std::string& path) = 0;
  virtual void SetServerName(const std::string& name) = 0;
  virtual void SetAllowCertificateError(bool allow) = 0;
  virtual void SetProxySettings(const std::vector<ProxySocketStream::ProxySetting>& proxies) = 0;
  // False when already started or without data stream or thread.
  virtual bool Start() = 0;
  // Any thread. Ends the request: an outstanding send ends with
  // ERR_SHUTDOWN, otherwise the next pass reports ERR_DISCONNECTED.
  virtual bool Stop() = 0;
  // Any thread: bytes were queued; a pass follows on the socket thread.
  virtual void HasDataAvailable() = 0;
  // Any thread: the tunnel's user has closed it. rest, the bytes the data
  // stream had accepted and not yet handed over, leaves after everything
  // read before; then the request ends as Stop ends it. After timeoutMs it
  // stops regardless. False (nothing done) when never started.
  virtual bool Finish(std::string rest, int timeoutMs) = 0;
};

class HTTPUplinkRequestImpl : public HTTPUplinkRequest, private HTTPTunnelRequestBase {
 public:
  // Most bytes read from the data stream per pass, and so per chunk.
  static constexpr unsigned long kReadBufferSize = 16384;

  HTTPUplinkRequestImpl();

  void SetRequestURL(const std::string& url) override { StoreRequestURL(url); }
  void SetDataStream(HTTPUplinkDataStream* dataStream) override;
  void SetThread(SocketThread* thread) override { StoreThread(thread); }
  void SetCACertificateFile(const std::string& path) override { StoreCACertificateFile(path); }
  void SetServerName(const std::string& name) override { StoreServerName(name); }
  void SetAllowCertificateError(bool allow) override { StoreAllowCertificateError(allow); }
  void SetProxySettings(const std::vector<ProxySocketStream::ProxySetting>& proxies) override {
    StoreProxySettings(proxies);
  }
  bool Start() override;
  bool Stop() override;
  void HasDataAvailable() override;
  bool Finish(std::string rest, int timeoutMs) override;

  // The head sent for url.
  static std::string BuildRequestHead(const UrlParser& url);

 private:
  ~HTTPUplinkRequestImpl() override;

  void RequestAddRef() const override { AddRef(); }
  void RequestRelease() const override { Release(); }
  void ReportProxyAuth(const std::vector<ProxySocketStream::ProxyAuthRequest>& challenges) override;
  void CloseDataStream(long code) override;
  std::string RequestHead() const override { return BuildRequestHead(m_url); }
  void OnHeadSent() override;
  void OnStopped() override;

  void DoSendContent();
  void OnSendContentCompleted(long result);
  void DoFinish(const std::string& rest);
  // Finishing, with everything sent: closes the sending direction and reads
  // until the server closes, then stops.
  void CloseWhenSent();
  void ReadUntilClosed();
  void OnClosingRead(long result);
  // One chunk of count bytes onto the pending body.
  void AppendChunk(const void* data, unsigned long count);

  HTTPUplinkDataStream* m_dataStream = nullptr;
  std::vector<uint8_t> m_readBuffer;
  BlockStream m_pendingBody;
  BlockStream m_inFlightBody;
  BlockStream::Iterator m_inFlightIterator;
  bool m_sending = false;
  bool m_connected = false;
  // Finish: stop once nothing is left to send.
  bool m_finishing = false;
  bool m_halfClosed = false;
};

}  // namespace quorvex
