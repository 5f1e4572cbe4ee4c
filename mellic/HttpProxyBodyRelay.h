#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/memory/SmartPointer.h"
#include "base/net/SocketStream.h"
#include "base/task/Closure.h"
#include "mellic/HttpProxyChannelState.h"
#include "mellic/HttpProxyExchange.h"
#include "mellic/HttpProxySendQueue.h"

namespace quorvex {

// Everything an HttpProxyChannel writes to its local client: an interim
// "100 Continue", a response head (upstream's, the chain's own answer or a
// refusal), then the response body read from upstream and passed through
// the content handler, whose output is queued for the client. Reading
// upstream pauses while more than kMaxWaitingBytes wait for the client; a
// detached body goes to the content handler only.
//
// Threads: the proxy thread only (checked). Owned by value by its channel,
// which it calls through Delegate; every pending operation and posted step
// holds the channel.
class HttpProxyBodyRelay : public HttpProxyChannelStates {
 public:
  static constexpr size_t kContentBufferSize = 262144;
  // Output waiting for the local client beyond which the server is not read.
  static constexpr uint64_t kMaxWaitingBytes = 8388608;
  static constexpr int kContentRetryDelayMs = 1000;

  // The channel, as the relay sees it.
  class Delegate {
   public:
    virtual State GetState() const = 0;
    virtual void SetState(State next) = 0;
    virtual SmartPointer<SmartObjectBase> Hold() = 0;
    // Null once the channel let its client go.
    virtual SocketStream* Client() = 0;
    // The upstream connection the body comes on; may be null.
    virtual SocketStream* Server() = 0;
    // As the request reader's.
    virtual bool ReserveMore(uint64_t extra, Closure resume) = 0;
    virtual bool SyncBudget() = 0;
    // The head went out whole.
    virtual void OnHeadSent() = 0;
    // The body went out whole.
    virtual void OnBodySent() = 0;
    virtual void Fail() = 0;

   protected:
    ~Delegate() = default;
  };

  HttpProxyBodyRelay(Delegate& delegate, HttpProxyExchange& exchange);
  HttpProxyBodyRelay(const HttpProxyBodyRelay&) = delete;
  HttpProxyBodyRelay& operator=(const HttpProxyBodyRelay&) = delete;

  // "HTTP/1.1 100 Continue" to a client that waits for it before its body;
  // a head waits for it to be out.
  void SendContinue();
  // The head of the current answer (one of the head-sending states).
  void SendHead(std::string head);

  // The body bytes that came with the response head go first; the body
  // buffer is made here.
  void TakeFirstBytes(const char* data, size_t length);
  // What the body buffer adds to the budget once made (0 when it is).
  uint64_t BodyBufferToHold() const { return m_contentBuffer ? 0 : kContentBufferSize; }
  // Relays the body (kRelayingBody).
  void BeginBody();

  uint64_t BufferedBytes() const { return (m_contentBuffer ? kContentBufferSize : 0) + m_queue.HeldBytes(); }
  uint64_t GetContentReceived() const { return m_contentReceived; }
  uint64_t GetContentQueued() const { return m_contentQueued; }
  uint64_t GetWaitingBytes() const { return m_queue.WaitingBytes(); }
  uint64_t GetBackPressurePauses() const { return m_backPressurePauses; }

 private:
  using Step = void (HttpProxyBodyRelay::*)(long result);

  // Completions and posted steps hold the channel.
  SocketStreamCallback StepCallback(Step step);
  void PostStep(Step step, long result);
  Closure StepClosure(void (HttpProxyBodyRelay::*step)());
  // What a step does with the first result of a client transfer it
  // started: nothing while pending; a byte count goes on as a posted step;
  // a failure ends the channel.
  void ContinueClientTransfer(long result, Step done);

  void OnContinueSent(long count);
  void SendMoreHead();
  void OnHeadSent(long count);

  void ReadContent();
  void OnReadDelayDone();
  void OnContentDelayDone();
  void OnContentRead(long count);
  void EndBody();
  // Offers every buffered byte to the content handler; false when the
  // channel moved on.
  bool OfferContent();
  void QueueContent(const uint8_t* output, size_t length);
  void SendContent();
  void OnContentSent(long count);

  Delegate& m_delegate;
  HttpProxyExchange& m_exchange;
  // "100 Continue" on its way to the client.
  bool m_continuePending = false;
  std::string m_head;
  size_t m_headSent = 0;
  std::unique_ptr<uint8_t[]> m_contentBuffer;
  size_t m_contentBuffered = 0;
  uint64_t m_contentReceived = 0;
  uint64_t m_contentQueued = 0;
  // An upstream read, or the delay before one, is under way.
  bool m_readPending = false;
  // A send to the client is under way.
  bool m_sendPending = false;
  HttpProxySendQueue m_queue;
  uint64_t m_backPressurePauses = 0;
};

}  // namespace quorvex
