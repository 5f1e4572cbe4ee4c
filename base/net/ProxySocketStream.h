#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/memory/SmartPointer.h"
#include "base/net/HostAddr.h"
#include "base/net/SocketStream.h"

namespace quorvex {

// A stream to a target host reached through an ordered list of choices: a
// direct connection or an HTTP proxy asked for a tunnel with CONNECT. The
// choices are tried in order until one gives a tunnel. A proxy that answers
// 407 gets one more attempt carrying credentials for its strongest challenge
// (Digest before Basic); when that is impossible or fails again, a
// ProxyAuthRequest is recorded for the owner to ask the user, and the
// refusing answer is kept for it. Once the tunnel
// stands, sends and receives go to the inner plain stream unchanged.
//
// Threads: as SocketStream. ConnectWithTimeout from any thread (the work is
// posted to the socket thread); everything else on the socket thread, where
// the inner stream lives too. The inner stream is owned here and released on
// each new choice and at shutdown, which cancels every completion and posted
// step bound to it.
//
// Credentials of a choice go only to that proxy, and only after it asked
// for them. Bytes the target sent along with the proxy's answer are handed
// to the first receive.
class ProxySocketStream : public SocketStream {
 public:
  enum Kind {
    KIND_DIRECT = 0,
    KIND_HTTPS_PROXY = 1,  // reached by plain TCP, asked with CONNECT
    KIND_HTTP_PROXY = 2,
    KIND_UNSUPPORTED = 3,
  };

  enum TunnelPhase {
    PHASE_IDLE = 0,
    PHASE_CONNECTING = 1,  // to the proxy or, for a direct choice, the target
    PHASE_SENDING = 2,     // the CONNECT request
    PHASE_READING = 3,     // the proxy's answer
    PHASE_ESTABLISHED = 4,
  };

  struct ProxySetting {
    int32_t kind = KIND_DIRECT;
    std::string host;  // not used for a direct choice
    int32_t port = 0;
    std::string userName;
    std::string password;

    bool operator==(const ProxySetting& other) const;
    bool operator!=(const ProxySetting& other) const { return !(*this == other); }
  };

  // A proxy that demanded authentication the stream could not give.
  struct ProxyAuthRequest {
    int32_t kind = KIND_DIRECT;
    std::string host;
    int32_t port = 0;
    std::string realm;  // empty when the challenge named none
  };

  // Answers larger than this without being complete are refused.
  static constexpr size_t kMaxAnswerBytes = 0x40000;
  static constexpr size_t kAnswerReadBytes = 1024;

  static SmartPointer<ProxySocketStream> Create(const std::vector<ProxySetting>& settings,
                                                SocketThread* thread);

  // Always ERR_IO_PENDING once accepted (the work runs on the socket thread);
  // ERR_FAILED when the stream was already used, ERR_BUSY while a time-out of
  // an earlier call is armed, ERR_INVALIDARG without settings, callback or a
  // usable target. The callback gets 0, or the error of the last choice
  // tried: ERR_FAILED (unreachable, bad answer), ERR_PROXY (refused,
  // unsupported kind), ERR_PROXY_AUTH, ERR_TIMEOUT (timeoutMs of 1 or more
  // ran out), ERR_SHUTDOWN (Shutdown or Detach first). timeoutMs below 1 sets
  // no overall time-out.
  long ConnectWithTimeout(const HostAddr& host, int timeoutMs,
                          SocketStreamCallback callback) override;

  // Forwarded to the inner stream once the tunnel stands, else
  // ERR_DISCONNECTED; callbacks then see the inner stream.
  long Send(const void* data, unsigned long length,
            SocketStreamCallback callback) override;
  long Send(BlockStream::Iterator& iterator, unsigned long count,
            SocketStreamCallback callback) override;
  long Recv(void* buffer, unsigned long size,
            SocketStreamCallback callback) override;

  long Listen(const SockAddr& address, SocketStreamCallback callback) override;
  long Accept(SocketStreamCallback callback) override;
  // On the inner stream, which is then released; a connect still running
  // ends with ERR_SHUTDOWN and tries nothing more.
  void Shutdown() override;
  void Detach() override;

  // The target, once the tunnel stands (never the proxy).
  long GetPeerName(HostAddr& address) override;
  bool IsSendBusy() override;
  bool IsRecvBusy() override;
  // Without an inner stream: closed. The inner stream connected: connected
  // once the tunnel stands, connecting before. Otherwise the inner state.
  State GetState() override;
  // The inner stream's socket; without one the stream's own, never opened.
  Socket& GetSocket() override;
  // Also told of the tunnel's transfers.
  void SetProfiler(Profiler* profiler) override;

  // Socket thread, after the connect's callback: one record per proxy whose
  // demand for authentication could not be met, from every choice tried.
  const std::vector<ProxyAuthRequest>& GetProxyAuthRequests() const { return m_authRequests; }
  // Socket thread, after the connect's callback: the last of those proxies'
  // final 407 answer, head and body as it came; empty when there was none.
  const std::string& GetProxyAuthAnswer() const { return m_authAnswer; }

 protected:
  ProxySocketStream(const std::vector<ProxySetting>& settings, SocketThread* thread);
  ~ProxySocketStream() override;

 private:
  using InnerHandler = void (ProxySocketStream::*)(SocketStream* inner, long result);

  // host:port as the request line names it, an IPv6 literal in brackets;
  // empty when the host is empty or holds blanks or control characters.
  static std::string TargetText(const HostAddr& target);

  // Completions and posted steps of the current inner connection; releasing
  // it cancels them all.
  SocketStreamCallback NewInnerCallback(InnerHandler handler);
  void PostInnerResult(InnerHandler handler, long result);

  void TryNextSetting();
  void ConnectCurrentSetting();
  // Starts a fresh inner stream connecting to address.
  void StartInnerConnect(const HostAddr& address);
  void OnInnerConnected(SocketStream* inner, long result);
  void SendConnectRequest();
  void SendRest();
  void OnRequestSent(SocketStream* inner, long result);
  void ReadAnswer();
  void OnAnswerRead(SocketStream* inner, long result);
  // The answer's outcome, once complete (or failed).
  void FinishAnswer(size_t complete);
  void RetryWithAuthorization();
  // Builds the pending authorization line from the answer's challenges.
  bool FillAuthHeader(const std::string& head);
  void Report(long result);
  void OnTimeout();
  void CancelTimeout();
  void EndConnect(long result, bool detach);
  void ReleaseInner(bool detach);

  const std::vector<ProxySetting> m_settings;
  ProxySetting m_current;
  int32_t m_nextIndex = 0;
  SmartPointer<SocketStream> m_inner;
  HostAddr m_target;
  std::atomic<int> m_tunnelPhase{PHASE_IDLE};
  int32_t m_authRetried = 0;
  std::string m_realm;
  std::string m_authorization;
  std::string m_unsent;
  std::string m_answer;
  std::vector<char> m_answerBuffer;
  std::vector<ProxyAuthRequest> m_authRequests;
  std::string m_authAnswer;

  // The target's bytes that came with the answer, for the first receives.
  std::string m_early;
  size_t m_earlyOffset = 0;

  // Wraps everything bound to the current inner connection; cancelled when
  // it is released, so an earlier connection's results and retries do
  // nothing.
  CancelableClosure m_innerWork;
  std::atomic<bool> m_used{false};
  // Set from the connect until the time-out runs or is cancelled; read on
  // any thread.
  std::atomic<bool> m_timeoutArmed{false};
  PendingClosure m_timeout;
};

}  // namespace quorvex
