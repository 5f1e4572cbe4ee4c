#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/memory/SmartPointer.h"
#include "base/net/SocketStream.h"
#include "base/task/Closure.h"
#include "mellic/HttpProxyChannelState.h"
#include "mellic/HttpProxyExchange.h"

namespace quorvex {

// Everything an HttpProxyChannel reads from its local client: the request
// head and a body announced by Content-Length (answering "Expect:
// 100-continue"), checked before anything goes upstream; while the request
// waits for upstream, the client's end (a client that goes away ends the
// channel and so its upstream work); after a refusal, what the client still
// sends, dropped until it closes. Bytes past the request are never served.
//
// Threads: the proxy thread only (checked). Owned by value by its channel,
// which it calls through Delegate; every pending read and posted step holds
// the channel, so none outlives the reader.
class HttpProxyRequestReader : public HttpProxyChannelStates {
 public:
  static constexpr size_t kHeadReadSize = 4096;
  // A request head larger than this is refused.
  static constexpr size_t kMaxHeadBytes = 64 * 1024;
  // Request bodies are read whole before connecting, so a retry can resend
  // them; larger ones are refused.
  static constexpr uint64_t kMaxRequestBodyBytes = 1024 * 1024;
  // What a refused client may still send before the channel closes.
  static constexpr uint64_t kMaxDrainBytes = 1024 * 1024;

  // The channel, as the reader sees it.
  class Delegate {
   public:
    virtual State GetState() const = 0;
    // Null once the channel let its client go.
    virtual SocketStream* Client() = 0;
    // A reference on the channel, held by a pending completion.
    virtual SmartPointer<SmartObjectBase> Hold() = 0;
    // Holds extra bytes of the buffer budget beyond what the channel
    // buffers now; false: resume runs once there may be room (or the
    // channel closed).
    virtual bool ReserveMore(uint64_t extra, Closure resume) = 0;
    virtual void OnRequestProgress() = 0;
    virtual void SendContinue() = 0;
    // The request is whole and checked, in the exchange.
    virtual void OnRequestRead() = 0;
    // The request goes nowhere: status answers it.
    virtual void Refuse(int status, const char* why) = 0;
    // The drained client closed, or sent more than it may.
    virtual void OnDrained() = 0;
    // Ends the channel.
    virtual void Fail() = 0;

   protected:
    ~Delegate() = default;
  };

  HttpProxyRequestReader(Delegate& delegate, HttpProxyExchange& exchange);
  HttpProxyRequestReader(const HttpProxyRequestReader&) = delete;
  HttpProxyRequestReader& operator=(const HttpProxyRequestReader&) = delete;

  // Reads the request (kReadingRequest).
  void Begin();
  // While the request waits for upstream: the client's end is read, and
  // what it sends past its request is dropped.
  void WatchClient();
  // Once a refusal went out (kDrainingClient): ends the sending direction
  // and drops what the client still sends until it closes, so that the
  // answer is not lost to a reset. Bounded in size here, in time by the
  // channel's watchdog.
  void Drain();

 private:
  void Read();
  void DoRead();
  SocketStreamCallback ReadCallback();
  void PostRead(long count);
  // Every read of the client ends here; the channel's state says what the
  // bytes are.
  void OnClientRead(long count);
  void OnRequestBytes(long count);
  void ParseHead();
  void OnWhole();
  void ReadDrain();

  Delegate& m_delegate;
  HttpProxyExchange& m_exchange;
  std::vector<uint8_t> m_readBuffer;
  uint64_t m_drained = 0;
};

}  // namespace quorvex
