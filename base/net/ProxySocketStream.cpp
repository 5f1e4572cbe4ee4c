/*
 * Works through a list of connection choices on the socket thread until one leads to the target,
 * then passes transfers to the inner stream that got there. For a proxy choice the path is
 * connect, send the CONNECT request, collect the answer and judge it; a direct choice is done once
 * connected. Failures move on to the next choice, either straight through TryNextSetting or by way
 * of Report, and the owner's connect callback runs once there is a tunnel, no choice is left, the
 * time runs out or the stream is shut down. m_tunnelPhase tells the transfer methods whether the
 * tunnel stands, and m_innerWork ties completions and posted steps to the current inner stream so
 * that releasing it silences them.
 */
#include "base/net/ProxySocketStream.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "base/net/HttpAuth.h"
#include "base/thread/ThreadCheck.h"

namespace quorvex {

namespace {

const char kHeadEnd[] = "\r\n\r\n";
const char kUserAgent[] =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_8_4) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/29.0.1547.65 Safari/537.36";

// Empties the member before the caller uses the object, so code that runs meanwhile and looks at
// the member finds it null.
template <class T>
SmartPointer<T> Take(SmartPointer<T>& pointer) {
  SmartPointer<T> taken;
  taken.swap(pointer);
  return taken;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The values (everything after the ':', blanks included) of the header lines
// of head named name, compared without case, in order. head ends in CR LF.
std::vector<std::string> HeaderValues(const std::string& head, const std::string& name) {
  std::vector<std::string> values;
  // The search starts at the first CR LF, which skips the start line. Each line must end in its
  // own CR LF to be seen, so a head cut off before the last one would lose its last header.
  size_t line = head.find("\r\n");
  while (line != std::string::npos) {
    const size_t start = line + 2;
    const size_t end = head.find("\r\n", start);
    if (end == std::string::npos) break;
    // The length test keeps the ':' lookup inside this line. For "Content-Length: 5" the value
    // pushed is " 5", with its blank.
    if (end - start > name.size() && head[start + name.size()] == ':') {
      bool same = true;
      for (size_t i = 0; i < name.size() && same; ++i) {
        same = LowerAscii(head[start + i]) == LowerAscii(name[i]);
      }
      const size_t value = start + name.size() + 1;
      if (same) values.push_back(head.substr(value, end - value));
    }
    line = end;
  }
  return values;
}

// The decimal number at the front of value (blanks skipped), 0 when there is
// none; large values stop growing past anything an answer may hold.
size_t ParseLength(const std::string& value) {
  size_t i = 0;
  while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  size_t length = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    length = length * 10 + static_cast<size_t>(value[i] - '0');
    // Stopping here keeps the multiplication from overflowing. The cap of 524288 is still more
    // than OnAnswerRead ever collects, which is at most 262144 bytes plus one read of 1024, so
    // such an answer is refused as too large.
    if (length > 2 * ProxySocketStream::kMaxAnswerBytes) {
      return 2 * ProxySocketStream::kMaxAnswerBytes;
    }
  }
  return length;
}

// "HTTP/" version SP status: the status of an HTTP/1.0 or later answer, or
// -1 when the start line is not one.
int ParseStatus(const std::string& answer) {
  // For "HTTP/1.1 200 OK" the major version is 1, the minor part is skipped and 200 is returned.
  // "HTTP/0.9 200" gives -1 because of its major version. Both numbers are capped while they grow,
  // so a long run of digits cannot overflow them.
  if (answer.compare(0, 5, "HTTP/") != 0) return -1;
  size_t i = 5;
  const auto digit = [&](size_t at) {
    return at < answer.size() && answer[at] >= '0' && answer[at] <= '9';
  };
  if (!digit(i)) return -1;
  long major = 0;
  for (; digit(i); ++i) major = std::min(major * 10 + (answer[i] - '0'), 1000L);
  if (i < answer.size() && answer[i] == '.') {
    ++i;
    if (!digit(i)) return -1;
    while (digit(i)) ++i;
  }
  if (major < 1) return -1;
  const size_t blanks = i;
  while (i < answer.size() && (answer[i] == ' ' || answer[i] == '\t')) ++i;
  if (i == blanks || !digit(i)) return -1;
  int status = 0;
  for (; digit(i); ++i) status = std::min(status * 10 + (answer[i] - '0'), 100000);
  return status;
}

bool IsUsableHostText(const std::string& host) {
  if (host.empty()) return false;
  for (unsigned char c : host) {
    // A blank or line break in the host would split the CONNECT line or the Host line it is
    // written into. Bytes from 0x80 up pass, since c is unsigned.
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

bool ProxySocketStream::ProxySetting::operator==(const ProxySetting& other) const {
  return kind == other.kind && host == other.host && port == other.port &&
         userName == other.userName && password == other.password;
}

SmartPointer<ProxySocketStream> ProxySocketStream::Create(const std::vector<ProxySetting>& settings,
                                                          SocketThread* thread) {
  if (!thread) return nullptr;
  return SmartPointer<ProxySocketStream>(new ProxySocketStream(settings, thread));
}

ProxySocketStream::ProxySocketStream(const std::vector<ProxySetting>& settings,
                                     SocketThread* thread)
    : SocketStream(thread), m_settings(settings) {}

ProxySocketStream::~ProxySocketStream() = default;

SocketStreamCallback ProxySocketStream::NewInnerCallback(InnerHandler handler) {
  // Keeps the proxy stream alive while pending.
  return m_innerWork.Wrap(SocketStreamCallback(BindSmart(this, handler)));
}

void ProxySocketStream::PostInnerResult(InnerHandler handler, long result) {
  // Posting an immediate result, instead of calling the handler, keeps SendRest and ReadAnswer
  // from nesting one level deeper for each piece that completes at once. Going through m_innerWork
  // means the result is dropped if the inner stream is released first.
  m_thread->PostClosure(FROM_HERE,
                        m_innerWork.Wrap(BindSmart(this, handler, m_inner.get(), result)));
}

// Connecting.

long ProxySocketStream::ConnectWithTimeout(const HostAddr& host, int timeoutMs,
                                           SocketStreamCallback callback) {
  if (m_tunnelPhase.load(std::memory_order_acquire) != PHASE_IDLE) return ERR_FAILED;
  if (m_timeoutArmed.load(std::memory_order_acquire)) return ERR_BUSY;
  // The arguments are checked before m_used is set, so a call refused with ERR_INVALIDARG does not
  // use up the stream. The exchange then lets just one of several concurrent callers through.
  if (m_settings.empty() || !callback || TargetText(host).empty()) return ERR_INVALIDARG;
  // A stream connects once, even when its first attempt left no trace.
  if (m_used.exchange(true, std::memory_order_acq_rel)) return ERR_FAILED;

  // Callback, target and index must be in place before anything is posted, because the posted
  // steps read them on the socket thread.
  m_connectCallback = std::move(callback);
  m_target = host;
  m_nextIndex = 0;
  if (timeoutMs >= 1) {
    // Holds a reference on the stream until it runs or is cancelled.
    m_timeoutArmed.store(true, std::memory_order_release);
    m_thread->PostDelayedClosure(
        FROM_HERE, m_timeout.Wrap(BindSmart(this, &ProxySocketStream::OnTimeout)),
        static_cast<uint32_t>(timeoutMs));
  }
  m_thread->PostClosure(FROM_HERE, BindSmart(this, &ProxySocketStream::TryNextSetting));
  return ERR_IO_PENDING;
}

void ProxySocketStream::TryNextSetting() {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  // This step is posted outside m_innerWork, so a shutdown that comes first does not cancel it and
  // has to be noticed here.
  if (m_shutDown) return;
  if (m_nextIndex < 0 || static_cast<size_t>(m_nextIndex) >= m_settings.size()) {
    Report(ERR_FAILED);
    return;
  }
  // The index moves on as soon as a choice is taken, so from here on it names the next one, which
  // is how Report knows whether any are left. The retry count and credentials start afresh, so
  // nothing made for one proxy reaches another.
  m_current = m_settings[static_cast<size_t>(m_nextIndex++)];
  m_authRetried = 0;
  m_authorization.clear();
  m_realm.clear();
  ReleaseInner(false);
  ConnectCurrentSetting();
}

// Used both for a new choice and for the retry after a 407. It leaves m_authorization and
// m_authRetried alone, since the retry depends on both.
void ProxySocketStream::ConnectCurrentSetting() {
  if (m_shutDown) return;
  switch (m_current.kind) {
    case KIND_DIRECT:
      m_tunnelPhase.store(PHASE_CONNECTING, std::memory_order_release);
      StartInnerConnect(m_target);
      return;
    case KIND_HTTPS_PROXY:
    case KIND_HTTP_PROXY: {
      // A port that does not fit 16 bits would reach some other port.
      if (m_current.port < 1 || m_current.port > 0xFFFF) {
        Report(ERR_FAILED);
        return;
      }
      const HostAddr proxy(m_current.host, static_cast<unsigned short>(m_current.port));
      if (proxy.IsEmpty()) {
        Report(ERR_FAILED);
        return;
      }
      m_tunnelPhase.store(PHASE_CONNECTING, std::memory_order_release);
      StartInnerConnect(proxy);
      return;
    }
    default:
      Report(ERR_PROXY);
      return;
  }
}

void ProxySocketStream::StartInnerConnect(const HostAddr& address) {
  // On a retry the connection that brought the 407 is still held; it is closed here before its
  // successor is created.
  ReleaseInner(false);
  m_inner = SocketStream::Create(m_thread.get());
  if (!m_inner) {
    TryNextSetting();
    return;
  }
  const long result =
      m_inner->Connect(address, NewInnerCallback(&ProxySocketStream::OnInnerConnected));
  // An immediate result is handled in the same call. A chain of immediate failures nests, but no
  // deeper than the number of settings, as each failure uses one up.
  if (result != ERR_IO_PENDING) OnInnerConnected(m_inner.get(), result);
}

void ProxySocketStream::OnInnerConnected(SocketStream* /*inner*/, long result) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  if (m_shutDown) return;
  // TryNextSetting and Report can release the callbacks that hold references on this stream, so
  // self keeps it alive until the handler returns.
  SmartPointer<ProxySocketStream> self(this);
  if (result != ERR_OK) {
    // An unreachable choice is not reported; the next one is tried.
    TryNextSetting();
    return;
  }
  if (m_current.kind == KIND_DIRECT) {
    // The phase is set before Report because the owner's callback may send or receive at once, and
    // both are refused in any other phase.
    m_tunnelPhase.store(PHASE_ESTABLISHED, std::memory_order_release);
    SetState(STATE_CONNECTED);
    m_inner->GetSockName(m_localAddr);
    m_inner->SetProfiler(m_profiler);
    Report(ERR_OK);
    return;
  }
  SendConnectRequest();
}

std::string ProxySocketStream::TargetText(const HostAddr& target) {
  const std::string& host = target.HostName();
  if (!IsUsableHostText(host)) return std::string();
  // host:port would be ambiguous for an IPv6 literal.
  if (host.find(':') != std::string::npos && host[0] != '[') {
    // A host of "::1" with port 443 becomes "[::1]:443".
    return "[" + host + "]:" + std::to_string(target.Port());
  }
  return target.ToString();
}

void ProxySocketStream::SendConnectRequest() {
  if (!m_inner || !m_inner->IsConnected()) {
    Report(ERR_FAILED);
    return;
  }
  const std::string target = TargetText(m_target);
  std::string request;
  request.reserve(320 + m_authorization.size());
  request += "CONNECT " + target + " HTTP/1.1\r\n";
  request += "Host: " + target + "\r\n";
  // Either empty, as on the first attempt with each proxy, or one whole header line with its CR
  // LF, so it can be appended as it is.
  request += m_authorization;
  request += "User-Agent: ";
  request += kUserAgent;
  request += "\r\n";
  request += "Connection: keep-alive\r\n";
  request += "Proxy-Connection: keep-alive\r\n";
  request += "\r\n";
  // Cleared once written, so the credentials go into this one request only.
  m_authorization.clear();
  m_unsent.swap(request);
  m_tunnelPhase.store(PHASE_SENDING, std::memory_order_release);
  SendRest();
}

void ProxySocketStream::SendRest() {
  // The inner stream reads m_unsent until the callback: it is not touched
  // before then.
  const long result = m_inner->Send(m_unsent.data(), m_unsent.size(),
                                    NewInnerCallback(&ProxySocketStream::OnRequestSent));
  if (result != ERR_IO_PENDING) PostInnerResult(&ProxySocketStream::OnRequestSent, result);
}

void ProxySocketStream::OnRequestSent(SocketStream* /*inner*/, long result) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  if (m_shutDown) return;
  SmartPointer<ProxySocketStream> self(this);
  if (result <= 0) {
    m_unsent.clear();
    Report(ERR_FAILED);
    return;
  }
  // The inner stream may take only part of the request. If 200 of 300 bytes went out, the last 100
  // stay in m_unsent and are sent next; reading starts only when nothing is left.
  m_unsent.erase(0, std::min(static_cast<size_t>(result), m_unsent.size()));
  if (!m_unsent.empty()) {
    SendRest();
    return;
  }
  m_tunnelPhase.store(PHASE_READING, std::memory_order_release);
  m_answer.clear();
  ReadAnswer();
}

void ProxySocketStream::ReadAnswer() {
  // The buffer must keep its size and place until the completion arrives, since the inner stream
  // writes into it.
  m_answerBuffer.resize(kAnswerReadBytes);
  const long result = m_inner->Recv(m_answerBuffer.data(), kAnswerReadBytes,
                                    NewInnerCallback(&ProxySocketStream::OnAnswerRead));
  if (result != ERR_IO_PENDING) PostInnerResult(&ProxySocketStream::OnAnswerRead, result);
}

void ProxySocketStream::OnAnswerRead(SocketStream* /*inner*/, long result) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  if (m_shutDown) return;
  SmartPointer<ProxySocketStream> self(this);
  if (result <= 0) {
    // Closed or failed before the answer was whole.
    m_answerBuffer.clear();
    m_answer.clear();
    Report(ERR_FAILED);
    return;
  }
  m_answer.append(m_answerBuffer.data(),
                  std::min(static_cast<size_t>(result), m_answerBuffer.size()));
  // The whole text is searched after each read, because the blank line that ends the head may be
  // split between two reads.
  const size_t headEnd = m_answer.find(kHeadEnd);
  if (headEnd != std::string::npos) {
    // Only the head is searched: a body may hold anything.
    const std::vector<std::string> lengths =
        HeaderValues(m_answer.substr(0, headEnd + 2), "Content-Length");
    const size_t body = lengths.empty() ? 0 : ParseLength(lengths.front());
    // With the end mark found at 60 and a Content-Length of 10, the answer is whole at 60 + 4 + 10
    // = 74 bytes. Without that header it ends with the head.
    const size_t complete = headEnd + 4 + body;
    if (m_answer.size() >= complete) {
      FinishAnswer(complete);
      return;
    }
  }
  // Checked only after the test for completeness, so an answer that passes the limit with its last
  // read is still accepted if it is whole.
  if (m_answer.size() <= kMaxAnswerBytes) {
    ReadAnswer();
    return;
  }
  m_answerBuffer.clear();
  m_answer.clear();
  Report(ERR_FAILED);
}

void ProxySocketStream::FinishAnswer(size_t complete) {
  const int status = ParseStatus(m_answer);
  long result;
  if (status < 0) {
    result = ERR_FAILED;
  } else if (status >= 200 && status <= 299) {
    // Whatever followed the answer already came from the target.
    m_early.assign(m_answer, complete, std::string::npos);
    m_earlyOffset = 0;
    m_tunnelPhase.store(PHASE_ESTABLISHED, std::memory_order_release);
    SetState(STATE_CONNECTED);
    m_inner->GetSockName(m_localAddr);
    // The profiler is handed over only now, so the CONNECT exchange is not counted as tunnel
    // traffic.
    m_inner->SetProfiler(m_profiler);
    result = ERR_OK;
  } else if (status == 407) {
    const std::string head = m_answer.substr(0, m_answer.find(kHeadEnd) + 2);
    // FillAuthHeader comes first in the test so that it also runs for a second 407; the record
    // below then carries the realm of the latest answer.
    if (FillAuthHeader(head) && !m_authRetried) {
      m_authRetried = 1;
      m_answerBuffer.clear();
      m_answer.clear();
      // The authorization line stays in m_authorization for the next request. The step is bound to
      // m_innerWork, so a shutdown or time-out before it runs cancels it.
      m_thread->PostClosure(
          FROM_HERE, m_innerWork.Wrap(BindSmart(this, &ProxySocketStream::RetryWithAuthorization)));
      return;
    }
    ProxyAuthRequest request;
    request.kind = m_current.kind;
    request.host = m_current.host;
    request.port = m_current.port;
    request.realm = m_realm;
    // Records pile up over all the choices, while m_authAnswer holds only the latest refusal.
    m_authRequests.push_back(request);
    m_authAnswer.assign(m_answer, 0, complete);
    m_realm.clear();
    m_authorization.clear();
    result = ERR_PROXY_AUTH;
  } else {
    result = ERR_PROXY;
  }
  m_answerBuffer.clear();
  m_answer.clear();
  Report(result);
}

void ProxySocketStream::RetryWithAuthorization() {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  if (m_shutDown) return;
  // A fresh connection to the same proxy, whose CONNECT carries the line.
  ConnectCurrentSetting();
}

bool ProxySocketStream::FillAuthHeader(const std::string& head) {
  m_realm.clear();
  m_authorization.clear();
  // Of the challenges offered, the strongest this stream can answer.
  std::string scheme;
  std::map<std::string, std::string> parameters;
  int bestRank = -1;
  for (const std::string& value : HeaderValues(head, "Proxy-Authenticate")) {
    std::string candidateScheme;
    std::map<std::string, std::string> candidateParameters;
    if (!ParseHttpAuthenticate(value, candidateScheme, candidateParameters)) continue;
    const int rank = candidateScheme == "Digest" ? 2 : candidateScheme == "Basic" ? 1 : 0;
    // Only a higher rank replaces the current pick, so the first of several equal challenges wins.
    // With Basic followed by Digest, ranks 1 and 2, Digest is taken along with its parameters.
    if (rank > bestRank) {
      bestRank = rank;
      scheme.swap(candidateScheme);
      parameters.swap(candidateParameters);
    }
  }
  if (bestRank < 0) return false;
  const auto realm = parameters.find("realm");
  // Stored before the early returns below, so a record for the owner names the realm even when no
  // credentials could be built.
  if (realm != parameters.end()) m_realm = realm->second;
  // Without a user name there is nothing to answer with: the owner asks.
  if (m_current.userName.empty()) return false;
  std::string credentials;
  // The method and target given here must be the ones SendConnectRequest writes, because a Digest
  // response is computed over both.
  if (!ComputeHttpAuthorization(scheme, parameters, m_current.userName, m_current.password,
                                "CONNECT", TargetText(m_target), std::string(), credentials)) {
    return false;
  }
  m_authorization = "Proxy-Authorization: " + credentials + "\r\n";
  return true;
}

// Success hands the stream over open. An error goes no further while choices remain: with three
// settings and the first refused, m_nextIndex is 1 and the second is tried, with the callback and
// time-out left in place.
void ProxySocketStream::Report(long result) {
  if (m_shutDown) return;
  SmartPointer<ProxySocketStream> self(this);
  if (result == ERR_OK) {
    SocketStreamCallback callback = std::move(m_connectCallback);
    CancelTimeout();
    if (callback) callback(this, ERR_OK);
    return;
  }
  if (m_nextIndex >= 0 && static_cast<size_t>(m_nextIndex) < m_settings.size()) {
    TryNextSetting();
    return;
  }
  // The callback is taken out of the member first, so that Shutdown, here or from within the
  // callback, does not call it again with ERR_SHUTDOWN.
  SocketStreamCallback callback = std::move(m_connectCallback);
  CancelTimeout();
  if (callback) callback(this, result);
  Shutdown();
}

// One timer covers the whole connect. With 5000 ms and three settings, all three attempts share
// the 5000 ms, as moving to the next choice does not restart it.
void ProxySocketStream::OnTimeout() {
  SmartPointer<ProxySocketStream> self(this);
  m_timeoutArmed.store(false, std::memory_order_release);
  SocketStreamCallback callback = std::move(m_connectCallback);
  if (GetState() == STATE_CONNECTED) return;
  if (callback) callback(this, ERR_TIMEOUT);
  Shutdown();
}

void ProxySocketStream::CancelTimeout() {
  if (!m_timeout.IsPending()) return;
  // The time-out's reference may be the last one.
  SmartPointer<ProxySocketStream> self(this);
  m_timeout.Cancel();
  m_timeoutArmed.store(false, std::memory_order_release);
}

void ProxySocketStream::ReleaseInner(bool detach) {
  // Completions of the old inner stream, even the ones its shutdown calls
  // now, no longer reach the handlers.
  m_innerWork.Cancel();
  // The member is emptied before the inner stream is shut down. Callbacks the owner gave to Send
  // or Recv are not wrapped by m_innerWork, so they still run then, and a new transfer started
  // from one is refused with ERR_DISCONNECTED.
  SmartPointer<SocketStream> inner = Take(m_inner);
  if (!inner) return;
  if (detach) {
    inner->Detach();
  } else {
    inner->Shutdown();
  }
}

void ProxySocketStream::EndConnect(long result, bool detach) {
  SmartPointer<ProxySocketStream> self(this);
  // Set before anything that can call out, so a nested Shutdown or Detach returns at once.
  m_shutDown = true;
  m_spent = true;
  // A stream shut down before its first connect counts as used too, so a later ConnectWithTimeout
  // is refused.
  m_used.store(true, std::memory_order_release);
  CancelTimeout();
  // Pending transfers end with ERR_SHUTDOWN from the inner stream.
  ReleaseInner(detach);
  m_early.clear();
  m_earlyOffset = 0;
  m_unsent.clear();
  m_answer.clear();
  m_answerBuffer.clear();
  m_authorization.clear();
  // The owner is told last, when the state is closed and the buffers are empty. m_authRequests and
  // m_authAnswer are kept, since the owner reads them after the callback.
  SetState(STATE_CLOSED);
  if (SocketStreamCallback callback = std::move(m_connectCallback)) {
    callback(this, result);
  }
}

void ProxySocketStream::Shutdown() {
  if (!RunsHere()) {
    m_thread->PostClosure(FROM_HERE, BindSmart(this, &ProxySocketStream::Shutdown));
    return;
  }
  // Tested on the socket thread after the hop, so several calls from other threads end the stream
  // only once.
  if (m_shutDown) return;
  EndConnect(ERR_SHUTDOWN, false);
}

void ProxySocketStream::Detach() {
  if (!RunsHere()) {
    m_thread->PostClosure(FROM_HERE, BindSmart(this, &ProxySocketStream::Detach));
    return;
  }
  if (m_shutDown) return;
  EndConnect(ERR_SHUTDOWN, true);
}

// The tunnel.

long ProxySocketStream::Send(const void* data, unsigned long length,
                             SocketStreamCallback callback) {
  // Until the tunnel stands, the inner stream carries the CONNECT exchange, and the owner's bytes
  // must not mix with it.
  if (!m_inner || m_tunnelPhase.load(std::memory_order_acquire) != PHASE_ESTABLISHED) {
    return ERR_DISCONNECTED;
  }
  return m_inner->Send(data, length, std::move(callback));
}

long ProxySocketStream::Send(BlockStream::Iterator& iterator, unsigned long count,
                             SocketStreamCallback callback) {
  if (!m_inner || m_tunnelPhase.load(std::memory_order_acquire) != PHASE_ESTABLISHED) {
    return ERR_DISCONNECTED;
  }
  return m_inner->Send(iterator, count, std::move(callback));
}

long ProxySocketStream::Recv(void* buffer, unsigned long size,
                             SocketStreamCallback callback) {
  if (!m_inner || m_tunnelPhase.load(std::memory_order_acquire) != PHASE_ESTABLISHED) {
    return ERR_DISCONNECTED;
  }
  // Early bytes are returned directly as the count, without calling the callback. If 10 are held
  // and size is 4, three calls return 4, 4 and 2, and the next one goes to the inner stream.
  if (m_earlyOffset < m_early.size()) {
    if (m_inner->IsRecvBusy()) return ERR_BUSY;
    if (size == 0 || !buffer) return ERR_INVALIDARG;
    const size_t count = std::min(static_cast<size_t>(size), m_early.size() - m_earlyOffset);
    memcpy(buffer, m_early.data() + m_earlyOffset, count);
    m_earlyOffset += count;
    if (m_earlyOffset == m_early.size()) {
      m_early.clear();
      m_earlyOffset = 0;
    }
    // Reported here because these bytes were read before the inner stream had the profiler.
    if (m_profiler) m_profiler->OnSocketStreamRecv(m_inner.get(), count);
    return static_cast<long>(count);
  }
  return m_inner->Recv(buffer, size, std::move(callback));
}

long ProxySocketStream::Listen(const SockAddr& /*address*/,
                               SocketStreamCallback /*callback*/) {
  return ERR_FAILED;
}

long ProxySocketStream::Accept(SocketStreamCallback /*callback*/) {
  return ERR_FAILED;
}

// Queries.

long ProxySocketStream::GetPeerName(HostAddr& address) {
  if (GetState() != STATE_CONNECTED) return ERR_DISCONNECTED;
  address = m_target;
  return ERR_OK;
}

bool ProxySocketStream::IsSendBusy() { return m_inner && m_inner->IsSendBusy(); }

bool ProxySocketStream::IsRecvBusy() { return m_inner && m_inner->IsRecvBusy(); }

SocketStream::State ProxySocketStream::GetState() {
  if (!m_inner) return STATE_CLOSED;
  const State inner = m_inner->GetState();
  if (inner != STATE_CONNECTED) return inner;
  // An inner stream that is connected while the proxy has not yet agreed counts as connecting;
  // OnTimeout relies on this to end a stalled CONNECT exchange.
  return m_tunnelPhase.load(std::memory_order_acquire) == PHASE_ESTABLISHED ? STATE_CONNECTED
                                                                            : STATE_CONNECTING;
}

Socket& ProxySocketStream::GetSocket() { return m_inner ? m_inner->GetSocket() : m_socket; }

void ProxySocketStream::SetProfiler(Profiler* profiler) {
  m_profiler = profiler;
  // Before the tunnel stands the pointer is only stored; OnInnerConnected or FinishAnswer passes
  // it on later.
  if (m_inner && m_tunnelPhase.load(std::memory_order_acquire) == PHASE_ESTABLISHED) {
    m_inner->SetProfiler(profiler);
  }
}

}  // namespace quorvex
