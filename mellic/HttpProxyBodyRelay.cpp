/*
 * Sends response heads and bodies to the local client and pulls the body from the upstream
 * connection. ReadContent fills one fixed buffer, OfferContent hands it to the content handler,
 * QueueContent stores the handler's output, and SendContent with OnContentSent empties that queue
 * and asks for more reading. Reads and sends overlap, with m_readPending and m_sendPending holding
 * each side to one operation at a time. Handler and delegate calls can close the channel, so the
 * state is looked at again after them. TakeFirstBytes must precede BeginBody, because it makes the
 * buffer.
 */
#include "mellic/HttpProxyBodyRelay.h"

#include <algorithm>
#include <cstring>

#include "base/system/PlatformUtil.h"
#include "base/thread/ThreadCheck.h"
#include "mellic/HttpProxy.h"

namespace quorvex {

HttpProxyBodyRelay::HttpProxyBodyRelay(Delegate& delegate, HttpProxyExchange& exchange)
    : m_delegate(delegate), m_exchange(exchange) {}

// The relay is a value member of the channel, so the captured Hold() reference is what keeps
// "this" valid until the completion has run.
SocketStreamCallback HttpProxyBodyRelay::StepCallback(Step step) {
  return [hold = m_delegate.Hold(), this, step](SocketStream*, long result) { (this->*step)(result); };
}

// Used when a socket call finished at once: the step runs from the thread's queue, not inside its
// caller, so immediate completions do not deepen the stack.
void HttpProxyBodyRelay::PostStep(Step step, long result) {
  HttpProxy::GetThread()->PostClosure(FROM_HERE,
                                      [hold = m_delegate.Hold(), this, step, result] { (this->*step)(result); });
}

Closure HttpProxyBodyRelay::StepClosure(void (HttpProxyBodyRelay::*step)()) {
  return [hold = m_delegate.Hold(), this, step] { (this->*step)(); };
}

void HttpProxyBodyRelay::ContinueClientTransfer(long result, Step done) {
  if (result == SocketErrorCode::ERR_IO_PENDING) return;
  // Zero counts as failure here, just like an error code. In SendContent, m_sendPending stays set
  // until the posted step runs, so no second send can slip in between.
  if (result > 0) {
    PostStep(done, result);
  } else {
    m_delegate.Fail();
  }
}

// ---------------------------------------------------------------------------
// Heads

void HttpProxyBodyRelay::SendContinue() {
  QV_ASSERT_ON_SOCKET_THREAD(HttpProxy::GetThread());
  static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
  SocketStream* client = m_delegate.Client();
  if (!client) {
    m_delegate.Fail();
    return;
  }
  m_continuePending = true;
  const long result = client->Send(kContinue, sizeof kContinue - 1, StepCallback(&HttpProxyBodyRelay::OnContinueSent));
  if (result != SocketErrorCode::ERR_IO_PENDING) {
    PostStep(&HttpProxyBodyRelay::OnContinueSent, result == static_cast<long>(sizeof kContinue - 1) ? result : -1);
  }
}

void HttpProxyBodyRelay::OnContinueSent(long count) {
  m_continuePending = false;
  if (count < 1) {
    m_delegate.Fail();
    return;
  }
  // A head handed over while the interim answer was on its way was held back by SendMoreHead, so
  // it has to be started from here.
  if (IsSendingHead(m_delegate.GetState())) SendMoreHead();
}

void HttpProxyBodyRelay::SendHead(std::string head) {
  QV_ASSERT_ON_SOCKET_THREAD(HttpProxy::GetThread());
  m_head = std::move(head);
  m_headSent = 0;
  SendMoreHead();
}

void HttpProxyBodyRelay::SendMoreHead() {
  SocketStream* client = m_delegate.Client();
  if (!IsSendingHead(m_delegate.GetState()) || !client || m_continuePending) return;
  ContinueClientTransfer(client->Send(m_head.data() + m_headSent, m_head.size() - m_headSent,
                                      StepCallback(&HttpProxyBodyRelay::OnHeadSent)),
                         &HttpProxyBodyRelay::OnHeadSent);
}

void HttpProxyBodyRelay::OnHeadSent(long count) {
  QV_ASSERT_ON_SOCKET_THREAD(HttpProxy::GetThread());
  if (count < 1) {
    m_delegate.Fail();
    return;
  }
  if (!IsSendingHead(m_delegate.GetState())) return;
  m_headSent += static_cast<size_t>(count);
  if (m_headSent < m_head.size()) {
    SendMoreHead();
    return;
  }
  m_delegate.OnHeadSent();
}

// ---------------------------------------------------------------------------
// Body

void HttpProxyBodyRelay::TakeFirstBytes(const char* data, size_t length) {
  // The buffer is made even when length is 0, since later reads write into it. length must not
  // exceed kContentBufferSize.
  if (!m_contentBuffer) m_contentBuffer.reset(new uint8_t[kContentBufferSize]);
  m_contentBuffered = length;
  std::memcpy(m_contentBuffer.get(), data, length);
}

void HttpProxyBodyRelay::BeginBody() {
  QV_ASSERT_ON_SOCKET_THREAD(HttpProxy::GetThread());
  m_contentReceived = 0;
  m_contentQueued = 0;
  m_readPending = false;
  m_sendPending = false;
  if (!m_exchange.contentHandler->BeginContent(m_exchange.request, m_exchange.response)) {
    m_delegate.Fail();
    return;
  }
  if (m_delegate.GetState() != kRelayingBody) return;
  const HttpProxyExchange::Body& body = m_exchange.body;
  if (body.none) {
    m_contentBuffered = 0;
  } else if (body.hasLength && m_contentBuffered > body.length) {
    // Bytes past the announced body are not part of it.
    m_contentBuffered = static_cast<size_t>(body.length);
  }
  if (m_contentBuffered > 0) {
    // Bytes that came with the head count as received. With an announced length of 100 and 130
    // bytes at hand, 100 are kept and offered, and ReadContent then ends the body without reading.
    m_contentReceived = m_contentBuffered;
    if (!OfferContent()) return;
  }
  ReadContent();
}

void HttpProxyBodyRelay::EndBody() {
  // Bytes the handler left for later are offered again while it keeps
  // taking some: the body's end must not drop them.
  while (m_contentBuffered > 0) {
    const size_t before = m_contentBuffered;
    if (!OfferContent()) return;
    // A pass that takes nothing ends the loop, or it would run forever. If 10 bytes are left and
    // the handler takes 6 and then none, EndContent follows with 4 still unused.
    if (m_contentBuffered == before) break;
  }
  const uint8_t* output = nullptr;
  size_t length = 0;
  if (!m_exchange.contentHandler->EndContent(&output, &length)) {
    m_delegate.Fail();
    return;
  }
  if (m_delegate.GetState() != kRelayingBody) return;
  // The state changes before the last output is queued, so that SendContent reports OnBodySent on
  // an empty queue instead of asking for another read.
  m_delegate.SetState(kSendingRestOfBody);
  QueueContent(output, length);
  // A detached body has no client to send to, so the channel is closed right here; Fail is the
  // normal end in this case.
  if (m_exchange.body.detached) {
    m_delegate.Fail();
  } else if (!m_sendPending) {
    SendContent();
  }
}

bool HttpProxyBodyRelay::OfferContent() {
  size_t consumed = 0;
  const uint8_t* output = nullptr;
  size_t length = 0;
  if (!m_exchange.contentHandler->ProcessContent(m_contentBuffer.get(), m_contentBuffered, &consumed, &output,
                                                 &length)) {
    m_delegate.Fail();
    return false;
  }
  if (m_delegate.GetState() != kRelayingBody) return false;
  // A count above what was offered would make the subtraction below wrap around.
  consumed = std::min(consumed, m_contentBuffered);
  // The output may point into the buffer: copy it before moving bytes.
  QueueContent(output, length);
  if (m_delegate.GetState() != kRelayingBody) return false;
  if (consumed > 0 && consumed < m_contentBuffered) {
    std::memmove(m_contentBuffer.get(), m_contentBuffer.get() + consumed, m_contentBuffered - consumed);
  }
  m_contentBuffered -= consumed;
  return true;
}

void HttpProxyBodyRelay::ReadContent() {
  QV_ASSERT_ON_SOCKET_THREAD(HttpProxy::GetThread());
  if (m_delegate.GetState() != kRelayingBody || m_readPending) return;
  const HttpProxyExchange::Body& body = m_exchange.body;
  if (body.none || (body.hasLength && m_contentReceived >= body.length)) {
    EndBody();
    return;
  }
  if (body.detached) {
    if (m_exchange.contentHandler->NeedDelayContentRead()) {
      m_readPending = true;
      HttpProxy::GetThread()->PostDelayedClosure(FROM_HERE, StepClosure(&HttpProxyBodyRelay::OnReadDelayDone),
                                                 kContentRetryDelayMs);
      return;
    }
  } else if (m_queue.WaitingBytes() > kMaxWaitingBytes) {
    // Back-pressure: the next completed send reads again.
    ++m_backPressurePauses;
    // Without a running send there is no completion to restart reading, so a send is started from
    // the queue.
    if (!m_sendPending) HttpProxy::GetThread()->PostClosure(FROM_HERE, StepClosure(&HttpProxyBodyRelay::SendContent));
    return;
  }
  SocketStream* server = m_delegate.Server();
  if (server && m_contentBuffered < kContentBufferSize) {
    // Room for what the handler may queue after the read (at most the
    // whole buffer, as a rule; a detached body queues nothing); the buffer
    // itself is held already.
    if (!m_delegate.ReserveMore(body.detached ? 0 : kContentBufferSize,
                                StepClosure(&HttpProxyBodyRelay::ReadContent))) {
      return;
    }
  }
  // Must come after the reservation: the closure that resumes a budget wait is ReadContent itself,
  // which would return at once if the flag were already up.
  m_readPending = true;
  if (m_contentBuffered >= kContentBufferSize) {
    // A handler that keeps everything is offered the same bytes again later.
    HttpProxy::GetThread()->PostDelayedClosure(FROM_HERE, StepClosure(&HttpProxyBodyRelay::OnContentDelayDone),
                                               kContentRetryDelayMs);
    return;
  }
  if (!server) {
    m_readPending = false;
    return;
  }
  size_t room = kContentBufferSize - m_contentBuffered;
  // m_contentReceived includes the bytes still buffered. With 1000 announced and 900 received, at
  // most 100 are asked for, so nothing beyond the body is read.
  if (body.hasLength) room = static_cast<size_t>(std::min<uint64_t>(room, body.length - m_contentReceived));
  const long result = server->Recv(m_contentBuffer.get() + m_contentBuffered, room,
                                   StepCallback(&HttpProxyBodyRelay::OnContentRead));
  if (result == SocketErrorCode::ERR_IO_PENDING) return;
  // A disconnect goes on to OnContentRead because it is the regular end of a body without an
  // announced length.
  if (result == SocketErrorCode::ERR_DISCONNECTED || result >= 0) {
    PostStep(&HttpProxyBodyRelay::OnContentRead, result);
  } else {
    m_delegate.Fail();
  }
}

void HttpProxyBodyRelay::OnReadDelayDone() {
  if (m_delegate.GetState() != kRelayingBody) return;
  m_readPending = false;
  // ReadContent asks NeedDelayContentRead again, so the handler can put the read off second by
  // second.
  ReadContent();
}

void HttpProxyBodyRelay::OnContentDelayDone() {
  if (m_delegate.GetState() != kRelayingBody) return;
  m_readPending = false;
  if (!OfferContent()) return;
  ReadContent();
}

void HttpProxyBodyRelay::OnContentRead(long count) {
  QV_ASSERT_ON_SOCKET_THREAD(HttpProxy::GetThread());
  if (m_delegate.GetState() != kRelayingBody) return;
  m_readPending = false;
  const HttpProxyExchange::Body& body = m_exchange.body;
  if (count == SocketErrorCode::ERR_DISCONNECTED) {
    if (body.hasLength && m_contentReceived < body.length) {
      // The server closed before the announced end: the client must see a
      // broken transfer, not a complete one.
      DebugStringPrintf("[HttpProxyChannel] body cut short at %llu of %llu bytes",
                        static_cast<unsigned long long>(m_contentReceived),
                        static_cast<unsigned long long>(body.length));
      m_delegate.Fail();
      return;
    }
    EndBody();
    return;
  }
  if (count < 0) {
    m_delegate.Fail();
    return;
  }
  m_contentReceived += static_cast<uint64_t>(count);
  m_contentBuffered += static_cast<size_t>(count);
  if (!OfferContent()) return;
  ReadContent();
}

void HttpProxyBodyRelay::QueueContent(const uint8_t* output, size_t length) {
  if (!output || length == 0 || m_exchange.body.detached) return;
  if (!m_queue.Push(output, length)) {
    m_delegate.Fail();
    return;
  }
  if (!m_delegate.SyncBudget()) return;
  SendContent();
}

void HttpProxyBodyRelay::SendContent() {
  SocketStream* client = m_delegate.Client();
  const State state = m_delegate.GetState();
  if (!IsRelaying(state) || m_sendPending || !client) return;
  // New output is taken from the queue once the block being sent is out. m_contentQueued therefore
  // grows when bytes are taken for sending, not when the handler produces them.
  if (!m_queue.IsSending()) {
    const uint64_t taken = m_queue.TakeQueued();
    if (taken == 0) {
      if (state == kSendingRestOfBody) {
        m_delegate.OnBodySent();
      } else {
        HttpProxy::GetThread()->PostClosure(FROM_HERE, StepClosure(&HttpProxyBodyRelay::ReadContent));
      }
      return;
    }
    m_contentQueued += taken;
  }
  m_sendPending = true;
  ContinueClientTransfer(client->Send(m_queue.SendPosition(), 0, StepCallback(&HttpProxyBodyRelay::OnContentSent)),
                         &HttpProxyBodyRelay::OnContentSent);
}

void HttpProxyBodyRelay::OnContentSent(long count) {
  QV_ASSERT_ON_SOCKET_THREAD(HttpProxy::GetThread());
  if (count < 1) {
    m_delegate.Fail();
    return;
  }
  if (!IsRelaying(m_delegate.GetState())) return;
  // The flag must drop before SendContent, which returns while it is set. The ReadContent call
  // after it lifts a back-pressure pause.
  m_sendPending = false;
  m_queue.OnSent();
  SendContent();
  ReadContent();
}

}  // namespace quorvex
