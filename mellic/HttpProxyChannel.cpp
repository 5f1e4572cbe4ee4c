/*
 * Drives one client connection of the proxy from request to close as a state machine. The request
 * goes from m_reader through the proxy's handler chain to m_upstream, and the answer goes back
 * through m_relay; these three share m_exchange and report to the channel, which makes the next
 * state move. A refusal or a local answer needs no upstream response. Buffers are paid for from a
 * budget, a watchdog closes a channel that stands still, and Shutdown is the common end, releasing
 * the channel's reference to itself.
 */
#include "mellic/HttpProxyChannel.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "base/system/PlatformUtil.h"
#include "base/thread/ThreadCheck.h"
#include "platform/foundation/Clock.h"

namespace quorvex {

namespace {

std::atomic<uint64_t> s_nextSerial{1};

const char* ReasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

}  // namespace

SmartPointer<HttpProxyChannel> HttpProxyChannel::Create(const SmartPointer<HttpProxy>& proxy,
                                                        const SmartPointer<SocketStream>& client) {
  if (!proxy || !client) return nullptr;
  SmartPointer<HttpProxyChannel> channel(new HttpProxyChannel(proxy, client));
  channel->Begin();
  return channel;
}

// The watchdog period is read from the proxy once, so later changes there do not reach this
// channel; zero or less falls back to the default.
HttpProxyChannel::HttpProxyChannel(const SmartPointer<HttpProxy>& proxy,
                                   const SmartPointer<SocketStream>& client)
    : m_proxy(proxy),
      m_client(client),
      m_serial(s_nextSerial.fetch_add(1, std::memory_order_relaxed)),
      m_watchdogPeriodMs(proxy->GetWatchdogPeriod() > 0 ? proxy->GetWatchdogPeriod()
                                                        : HttpProxy::kDefaultWatchdogPeriodMs),
      m_reader(*this, m_exchange),
      m_upstream(*this, m_exchange, proxy->GetConnectTimeout()),
      m_relay(*this, m_exchange) {}

HttpProxyChannel::~HttpProxyChannel() = default;

void HttpProxyChannel::Begin() {
  QV_ASSERT_ON_SOCKET_THREAD(HttpProxy::GetThread());
  // Keeps the channel alive without outside owners until Shutdown clears it.
  m_self = this;
  SetState(kReadingRequest);
  m_lastProgressMs = platform::Clock::NowMillis();
  m_reader.Begin();
  ScheduleStateCheck();
}

void HttpProxyChannel::SetState(State next) {
  QV_ASSERT_ON_SOCKET_THREAD(HttpProxy::GetThread());
#if QV_THREAD_CHECKS_ENABLED
  // With thread checks built in, a move that CanMove does not allow aborts the process; a caller
  // unsure of the state asks CanMove first, as Refuse does.
  if (!CanMove(m_state, next)) {
    DebugStringPrintf("[HttpProxyChannel] no move from state %d to %d", static_cast<int>(m_state),
                      static_cast<int>(next));
    std::abort();
  }
#endif
  m_state = next;
}

void HttpProxyChannel::SetWatchdogPeriod(int milliseconds) {
  if (milliseconds > 0) m_watchdogPeriodMs = milliseconds;
}

HttpProxy::ChannelStats HttpProxyChannel::GetStats() const {
  HttpProxy::ChannelStats stats;
  stats.state = Step(m_state);
  stats.contentReceived = m_relay.GetContentReceived();
  stats.contentQueued = m_relay.GetContentQueued();
  stats.waitingBytes = m_relay.GetWaitingBytes();
  stats.backPressurePauses = m_relay.GetBackPressurePauses();
  stats.budgetHeld = m_budget.Held();
  stats.budgetWaits = m_budgetWaits;
  stats.waitingForBudget = m_budgetResume.IsPending();
  return stats;
}

void HttpProxyChannel::OnRequestProgress() { m_lastProgressMs = platform::Clock::NowMillis(); }

// ---------------------------------------------------------------------------
// The request's way

void HttpProxyChannel::OnRequestRead() {
  QV_ASSERT_ON_SOCKET_THREAD(HttpProxy::GetThread());
  const int result = m_proxy->ProcessRequest(m_exchange.request, m_exchange.response, &m_exchange.responseHandler,
                                             &m_exchange.contentHandler);
  // A handler can close the channel during the call, and the result is then void.
  if (m_state != kReadingRequest) return;
  if (result == HttpProxyRequestHandler::kNotTaken) {
    Shutdown();
    return;
  }
  if (result == HttpProxyRequestHandler::kLocalAnswer) {
    SetState(kSendingLocalAnswer);
    m_relay.SendHead(m_exchange.response.ToString());
    return;
  }
  if (!m_exchange.responseHandler || !m_exchange.contentHandler) {
    DebugStringPrintf("[HttpProxyChannel] a request handler took a request without its handlers");
    Shutdown();
    return;
  }
  // The client may go away while upstream works on its request: that ends
  // the channel, and with it the attempt and the content handler's work.
  m_reader.WatchClient();
  m_upstream.Connect();
}

void HttpProxyChannel::Refuse(int status, const char* why) {
  if (!CanMove(m_state, kSendingRefusal)) {
    Shutdown();
    return;
  }
  DebugStringPrintf("[HttpProxyChannel] request refused with %d: %s", status, why);
  m_upstream.Abandon();
  HttpResponseHeader& response = m_exchange.response;
  response = HttpResponseHeader();
  response.SetStartLine("HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n");
  response.AddHeader("Content-Length", "0");
  response.AddHeader("Connection", "close");
  // A refused request gets no content handler call.
  m_exchange.contentHandler = nullptr;
  SetState(kSendingRefusal);
  m_relay.SendHead(response.ToString());
}

void HttpProxyChannel::OnResponseHead() {
  SetState(kSendingResponse);
  m_relay.SendHead(m_exchange.response.ToString());
}

void HttpProxyChannel::OnHeadSent() {
  QV_ASSERT_ON_SOCKET_THREAD(HttpProxy::GetThread());
  switch (m_state) {
    case kSendingRefusal:
      // Closing a TCP socket with unread input can reset the connection and lose the refusal
      // before the client sees it, so the client's remaining input is drained first; OnDrained
      // then closes.
      SetState(kDrainingClient);
      m_reader.Drain();
      return;
    case kSendingLocalAnswer:
      SetState(kFinished);
      Shutdown();
      return;
    case kSendingResponse:
      // A detached body goes to the content handler alone: the client is let go once it has the
      // head, while the upstream transfer goes on.
      if (m_exchange.body.detached) {
        if (SmartPointer<SocketStream> client = std::move(m_client)) client->Shutdown();
      }
      SetState(kRelayingBody);
      m_relay.BeginBody();
      return;
    default:
      return;
  }
}

void HttpProxyChannel::OnBodySent() {
  SetState(kFinished);
  Shutdown();
}

void HttpProxyChannel::OnDrained() {
  SetState(kFinished);
  Shutdown();
}

// ---------------------------------------------------------------------------
// Budget

uint64_t HttpProxyChannel::BufferedBytes() const {
  return m_exchange.requestText.size() + m_upstream.BufferedBytes() + m_relay.BufferedBytes();
}

bool HttpProxyChannel::ReserveMore(uint64_t extra, Closure resume) {
  // Reserve takes the whole total, not the increase: 2000 bytes of request text and the
  // 262144-byte body buffer, with the same again as extra, ask for 526288.
  return Reserve(BufferedBytes() + extra, std::move(resume));
}

// True lets the caller go on now. On false it must return: either resume will run later on the
// proxy thread, or the channel has been closed because the bytes exceed the whole budget. A newer
// call replaces the wait of an older one.
bool HttpProxyChannel::Reserve(uint64_t bytes, Closure resume) {
  m_budgetResume.Cancel();
  if (m_budget.Resize(bytes)) return true;
  ++m_budgetWaits;
  SmartPointer<SocketThread> thread(HttpProxy::GetThread());
  Closure step = m_budgetResume.Wrap(std::move(resume));
  if (!m_budget.WaitForRoom(bytes, [thread, step = std::move(step)]() mutable {
        thread->PostClosure(FROM_HERE, std::move(step));
      })) {
    DebugStringPrintf("[HttpProxyChannel] %llu bytes exceed the whole buffer budget: closing",
                      static_cast<unsigned long long>(bytes));
    Shutdown();
  }
  return false;
}

// Holds at least what is buffered now (it shrinks at the next Reserve);
// closes the channel when that grew past what the budget has room for.
bool HttpProxyChannel::SyncBudget() {
  const uint64_t buffered = BufferedBytes();
  // Unlike Reserve this cannot wait for room, because the bytes are already in memory.
  if (buffered <= m_budget.Held() || m_budget.Resize(buffered)) return true;
  DebugStringPrintf("[HttpProxyChannel] no room in the buffer budget for %llu bytes: closing",
                    static_cast<unsigned long long>(buffered));
  Shutdown();
  return false;
}

// ---------------------------------------------------------------------------
// Watchdog and shutdown

void HttpProxyChannel::ScheduleStateCheck() {
  m_snapshot.step = Step(m_state);
  m_snapshot.contentReceived = m_relay.GetContentReceived();
  m_snapshot.contentQueued = m_relay.GetContentQueued();
  HttpProxy::GetThread()->PostDelayedClosure(
      FROM_HERE, m_watchdog.Wrap(BindSmart(this, &HttpProxyChannel::DoScheduleStateCheck)), m_watchdogPeriodMs);
}

void HttpProxyChannel::DoScheduleStateCheck() {
  QV_ASSERT_ON_SOCKET_THREAD(HttpProxy::GetThread());
  const State step = Step(m_state);
  if (step >= kFinished) return;
  if (step != kRelayingBody) {
    // Outside the body, standing in the same step at two checks in a row counts as a stall. With
    // the default 120 s, a step entered 1 s after a check passes the check at 120 s and is closed
    // at 240 s, so the real limit lies between one and two periods.
    if (step == m_snapshot.step) {
      DebugStringPrintf("[HttpProxyChannel] no progress in state %d: closing", static_cast<int>(step));
      Shutdown();
      return;
    }
  } else if (m_snapshot.step == kRelayingBody && m_relay.GetContentReceived() == m_snapshot.contentReceived &&
             m_relay.GetContentQueued() == m_snapshot.contentQueued) {
    // The body needs one counter to move between checks. The snapshot must itself come from the
    // body, or a body just begun could count as stalled.
    DebugStringPrintf("[HttpProxyChannel] body stalled: closing");
    Shutdown();
    return;
  }
  ScheduleStateCheck();
}

void HttpProxyChannel::Shutdown() {
  if (!HttpProxy::GetThread()->IsCurrentThread()) {
    HttpProxy::GetThread()->PostClosure(FROM_HERE, BindSmart(this, &HttpProxyChannel::Shutdown));
    return;
  }
  if (m_state == kShutDown) return;
  // Clearing m_self and leaving the proxy may drop the last references, so a local one lasts to
  // the end of the method.
  SmartPointer<HttpProxyChannel> self(this);
  // The state goes first: a Shutdown call that comes back in from the handler or the sockets below
  // then returns at once, which also keeps Cancel to a single run.
  SetState(kShutDown);
  m_watchdog.Cancel();
  m_budgetResume.Cancel();
  m_budget.CancelWait();
  if (SmartPointer<HttpProxyContentHandler> handler = m_exchange.contentHandler) handler->Cancel();
  if (SmartPointer<SocketStream> client = m_client) {
    m_client = nullptr;
    client->Shutdown();
  }
  m_upstream.Drop();
  m_proxy->OnChannelShutdown(self);
  m_self = nullptr;
}

}  // namespace quorvex
