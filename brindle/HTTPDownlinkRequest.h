#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/net/HostAddr.h"
#include "base/net/ProxySocketStream.h"
#include "base/net/SocketThread.h"
#include "brindle/HTTPTunnelRequestBase.h"

namespace quorvex {

// What the downlink request feeds: the tunnel stream. Called on the socket
// thread.
class HTTPDownlinkDataStream {
 public:
  virtual void HTTPDownlinkDataStreamAddRef() = 0;
  virtual void HTTPDownlinkDataStreamRelease() = 0;
  virtual void HTTPDownlinkDataStreamNeedProxyAuth(
      const std::vector<ProxySocketStream::ProxyAuthRequest>& challenges) = 0;
  // The address the tunnel server connected the tunnel to.
  virtual void HTTPDownlinkDataStreamUpdatePeerAddr(const HostAddr& address) = 0;
  // The response head has arrived.
  virtual void HTTPDownlinkDataStreamConnect() = 0;
  // Body bytes; true when they were taken.
  virtual bool HTTPDownlinkDataStreamWrite(const void* data, unsigned long length) = 0;
  // Asked before every receive: true makes the request stop reading until
  // its ResumeReceive, so that a reader that falls behind holds the sender
  // back instead of buffering without bound.
  virtual bool HTTPDownlinkDataStreamIsFull() { return false; }
  virtual void HTTPDownlinkDataStreamClose(long error) = 0;

 protected:
  virtual ~HTTPDownlinkDataStream() = default;
};

// The receiving half of the tunnel: one GET whose response body, a chunked
// stream that never ends, carries the far end's bytes.
//
// Threads: the setters and Start on the thread that makes the tunnel, before
// Start; Stop and ResumeReceive from any thread; everything else runs on the
// socket thread (the sequence checker of HTTPTunnelRequestBase). Ownership:
// counted; the tunnel stream, every pending socket operation and every
// posted step hold references, so it dies once ended and released.
class HTTPDownlinkRequest : public SmartObjectBase {
 public:
  static SmartPointer<HTTPDownlinkRequest> Create();

  virtual void SetRequestURL(const std::string& url) = 0;
  // Holds a reference on the data stream until the next call; null lets go.
  virtual void SetDataStream(HTTPDownlinkDataStream* dataStream) = 0;
  virtual void SetThread(SocketThread* thread) = 0;
  virtual void SetCACertificateFile(const std::string& path) = 0;
  virtual void SetServerName(const std::string& name) = 0;
  virtual void SetAllowCertificateError(bool allow) = 0;
  virtual void SetProxySettings(const std::vector<ProxySocketStream::ProxySetting>& proxies) = 0;
  // False when already started or without data stream or thread.
  virtual bool Start() = 0;
  // Any thread. Ends the request: its end is reported with ERR_SHUTDOWN.
  virtual bool Stop() = 0;
  // Any thread. Reading starts again if it stopped because the data stream
  // was full.
  virtual void ResumeReceive() = 0;
};

class HTTPDownlinkRequestImpl : public HTTPDownlinkRequest, private HTTPTunnelRequestBase {
 public:
  // One receive buffer per request; a head that fills it without its blank
  // line fails the request.
  static constexpr size_t kReceiveBufferSize = 65536;

  enum ChunkState {
    CHUNK_SIZE_LINE = 0,
    CHUNK_DATA = 1,
    CHUNK_DATA_END = 2,
  };

  HTTPDownlinkRequestImpl();

  void SetRequestURL(const std::string& url) override { StoreRequestURL(url); }
  void SetDataStream(HTTPDownlinkDataStream* dataStream) override;
  void SetThread(SocketThread* thread) override { StoreThread(thread); }
  void SetCACertificateFile(const std::string& path) override { StoreCACertificateFile(path); }
  void SetServerName(const std::string& name) override { StoreServerName(name); }
  void SetAllowCertificateError(bool allow) override { StoreAllowCertificateError(allow); }
  void SetProxySettings(const std::vector<ProxySocketStream::ProxySetting>& proxies) override {
    StoreProxySettings(proxies);
  }
  bool Start() override;
  bool Stop() override;
  void ResumeReceive() override;

  // The head sent for url.
  static std::string BuildRequestHead(const UrlParser& url);

  // Runs the response parser over bytes as if one receive had brought them;
  // false once the request has ended. Socket thread, or a request never
  // started.
  bool ReceiveForTesting(const void* data, size_t length);
  ChunkState GetChunkStateForTesting() const { return m_chunkState; }
  size_t GetUnconsumedForTesting() const { return m_unconsumed; }

 private:
  ~HTTPDownlinkRequestImpl() override;

  void RequestAddRef() const override { AddRef(); }
  void RequestRelease() const override { Release(); }
  void ReportProxyAuth(const std::vector<ProxySocketStream::ProxyAuthRequest>& challenges) override;
  void CloseDataStream(long code) override;
  std::string RequestHead() const override { return BuildRequestHead(m_url); }
  void OnHeadSent() override;

  void DoReceive();
  void OnReceiveCompleted(long result);
  // Takes received more bytes into account; false when the request ended.
  bool ProcessReceived(size_t received);
  // The head in the first headLength unconsumed bytes; false when the
  // request ended.
  bool ProcessHead(size_t headLength);
  // Consumed bytes through consumed; false for malformed framing.
  bool ParseChunks(size_t& consumed);
  void Deliver(const uint8_t* data, size_t length);

  HTTPDownlinkDataStream* m_dataStream = nullptr;
  bool m_chunked = false;
  ChunkState m_chunkState = CHUNK_SIZE_LINE;
  uint32_t m_chunkRemaining = 0;
  std::vector<uint8_t> m_buffer;
  size_t m_unconsumed = 0;
  bool m_headReceived = false;
  // Reading stopped because the data stream was full; socket thread.
  bool m_receivePaused = false;
};

}  // namespace quorvex
