/*
 * Fetches HTTP responses over one TCP connection per request and relays their bytes to the
 * delegate as they came. The public calls look a request up under m_lock and post its next step to
 * one shared socket thread, where a Request resolves, checks the destination, connects, writes,
 * and then reads until the framing says the response is over. Reads draw on a byte budget shared
 * by the fetcher's requests: GrantRead gives room or puts the request in line, and ServeWaiting,
 * run by a poll timer, resumes the line. An ending request takes its final state before its
 * connection is closed, so completions that arrive late find nothing to do.
 */
#include "client/browser/BrowserProxyServerImpl.h"

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "app/RepDevice.h"
#include "app/RepDeviceConstants.h"
#include "base/net/HostAddr.h"
#include "base/net/SocketStream.h"
#include "base/system/PlatformUtil.h"
#include "base/task/Closure.h"
#include "base/task/SequenceChecker.h"
#include "base/thread/ThreadCheck.h"
#include "base/thread/WaitableEvent.h"
#include "platform/foundation/Clock.h"
#include "protocol/RepStateCheck.h"

namespace quorvex {

namespace {

constexpr size_t kFirstReceiveSize = 65536;
constexpr size_t kMaxReceiveSize = 1048576;
// A chunk-size line (with its extensions) longer than this is refused.
constexpr size_t kMaxChunkLine = 4096;
constexpr size_t kMaxMethodLength = 15;
// Compared with the request's first word in exact case. Another word, CONNECT or a lower-case
// "get" for example, fails the request before a byte of it is written.
const char* const kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "TRACE", "OPTIONS", "PATCH"};

bool EqualsIgnoringCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Strips spaces and tabs from both ends; text made of nothing else becomes empty.
std::string Trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return std::string();
  const size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// The host is on the local list the client gave the device (any case); the
// replicated attribute, which the server can write, is not read.
bool IsOnLocalList(const std::string& host) {
  SmartPointer<RepDevice> device = RepDevice::Instance();
  return device && device->IsLocalHost(host);
}

// What the head says about the body that follows it.
struct HeadInfo {
  int status = -1;  // -1: the status line does not scan
  // -1 when no valid Content-Length was found, or when a Transfer-Encoding header overrides it.
  int64_t contentLength = -1;
  bool chunked = false;
  bool transferEncoding = false;
};

// head: the status line and header lines up to, not including, the empty
// line. Header names are matched in any case.
HeadInfo ParseHead(const std::string& head) {
  HeadInfo info;
  size_t lineEnd = head.find("\r\n");
  const std::string statusLine = head.substr(0, lineEnd);
  // "HTTP/x.y NNN [reason]": the reason may be missing or empty.
  const size_t space = statusLine.find(' ');
  // The size test guarantees three characters after the space, and those must be digits, so stoi
  // cannot throw. In "HTTP/1.1 200" the space is at 8 and the size is 12, so the code is taken
  // from 9 to 11 and the line may end there. "HTTP/1.1 2000" has a digit at 12 where a space is
  // required, and the status stays -1.
  if (statusLine.compare(0, 5, "HTTP/") == 0 && space != std::string::npos && statusLine.size() >= space + 4) {
    const std::string code = statusLine.substr(space + 1, 3);
    const bool digits = std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
    const bool ends = statusLine.size() == space + 4 || statusLine[space + 4] == ' ';
    if (digits && ends) info.status = std::stoi(code);
  }
  while (lineEnd != std::string::npos) {
    const size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const size_t colon = line.find(':');
    // lineEnd has already moved to the next line, so skipping a line without a colon cannot stall
    // the loop.
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    const std::string value = Trim(line.substr(colon + 1));
    if (EqualsIgnoringCase(name, "Transfer-Encoding")) {
      info.transferEncoding = true;
      // The last coding decides whether the body is chunked.
      const size_t comma = value.rfind(',');
      // "gzip, chunked" counts as chunked, "chunked, gzip" does not. When the header is repeated,
      // the last one read decides.
      info.chunked = EqualsIgnoringCase(Trim(comma == std::string::npos ? value : value.substr(comma + 1)), "chunked");
    } else if (EqualsIgnoringCase(name, "Content-Length") && info.contentLength < 0) {
      // The first valid length wins. An invalid one leaves contentLength at -1, so a later header
      // still gets its turn.
      int64_t length = 0;
      bool valid = !value.empty();
      for (char c : value) {
        // Tested before the multiplication, so length * 10 + 9 cannot pass INT64_MAX. A sign, an
        // inner space or a comma makes the value invalid: "5, 5" gives no length.
        if (c < '0' || c > '9' || length > (INT64_MAX - 9) / 10) {
          valid = false;
          break;
        }
        length = length * 10 + (c - '0');
      }
      if (valid) info.contentLength = length;
    }
  }
  // Holds even when the last coding is not chunked; such a body is then read until the peer
  // closes.
  if (info.transferEncoding) info.contentLength = -1;
  return info;
}

}  // namespace

// One request's connection and response parsing. Every step runs on the
// fetcher thread (checked); posted steps and connection completions hold a
// reference on it. It holds its fetcher until it ends.
class BrowserProxyServerImpl::Request : public SmartObjectBase {
 public:
  Request(BrowserProxyServerImpl* owner, long long id, std::string protocol, std::string host, int port)
      : m_owner(owner), m_id(id), m_protocol(std::move(protocol)), m_host(std::move(host)), m_port(port) {
    // The request is built on the caller's thread but used on the fetcher thread, so the checker
    // must not stay bound to the thread that built it.
    QV_DETACH_FROM_SEQUENCE(m_sequence);
  }

  int GetState() const {
    QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
    return m_state;
  }
  void Start();
  void Send(std::string bytes);
  void Complete();
  void Cancel();
  // Room in the budget came: reading goes on.
  void ResumeRead();
  // Ends without a report (the fetcher was shut down).
  void Abandon() {
    QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
    if (m_state == kEnded || m_state == kFailed) return;
    // Close without Finish: Shutdown has already emptied the request map and cleared the delegate,
    // so there is nothing to remove or report.
    SetState(kFailed);
    Close();
  }

 private:
  enum State { kCreated = 0, kConnecting = 1, kConnected = 2, kReading = 3, kEnded = 6, kFailed = 7 };
  // How the next bytes read are taken: as part of the head, as a counted body, as chunks, or as a
  // body lasting until the peer closes. OnHeadBytes picks the body's kind once the final head is
  // complete.
  enum class Body { kHead, kLength, kChunked, kUntilClose };
  static const char* StateName(State state);
  // A request goes: connecting, connected, reading the response, ended; it
  // may end (cancelled) while connecting or connected and fail before it
  // ended. An ended or failed request moves no more. A debug build aborts on
  // any other step.
  static bool IsLegalTransition(State from, State to);
  // The one writer of the state; checks the step.
  void SetState(State next);

  ~Request() override = default;

  const BrowserProxyServerSettings& Settings() const { return m_owner->m_settings; }
  SocketThread* Thread() const { return m_owner->m_thread.get(); }

  void OnResolved(SmartPointer<HostAddrResolver> resolver);
  void OnConnected(long result);
  void OnTimeout();
  void OnLifetimeOver();
  void ArmTimer(int ms, const char* what);
  // Gives a granted read's bytes back.
  void EndRead();
  // Marks activity and keeps the idle timer running.
  void Touch(const char* what);
  void DoSend(std::string bytes);
  void WriteInFlight();
  void OnWritten(long result);
  void OnWriteDone();
  void StartReceive();
  void ReadLoop();
  // Takes one read's result; false when reading stops.
  bool OnRead(long result);
  bool OnHeadBytes(const char* data, size_t length);
  bool OnBodyBytes(const char* data, size_t length);
  // Feeds the chunk tracker; false on a malformed chunk-size line.
  bool TrackChunks(const char* data, size_t length);
  void Close();
  void Finish(int code);
  void Fail(const char* format, int value);

  // A strong reference, which makes a cycle with the fetcher's request map. RemoveRequest breaks
  // it when the request ends, Shutdown when the fetcher stops.
  const SmartPointer<BrowserProxyServerImpl> m_owner;
  const long long m_id;
  const std::string m_protocol;
  const std::string m_host;
  const int m_port;

  State m_state = kCreated;
  SmartPointer<HostAddrResolver> m_resolver;
  SmartPointer<SocketStream> m_stream;
  PendingClosure m_timer;
  // Ends the request after the settings' total time.
  PendingClosure m_lifetime;
  // Names the phase in the timeout's log line. The pointer is kept without a copy, so it must be a
  // string literal.
  const char* m_timerWhat = "";
  // Waiting in the fetcher's line for room in the budget.
  bool m_waitingForRoom = false;
  // The bytes of the read under way, granted by the fetcher.
  size_t m_granted = 0;
  // The timer watches for idleness (else for the connect's end).
  bool m_idle = false;
  int64_t m_lastActivityMs = 0;
  // The request's end came during the connect; OnConnected calls Complete again once the held
  // bytes have gone to DoSend.
  bool m_completeWhenConnected = false;
  // The request's bytes are all there (its end came).
  bool m_requestComplete = false;
  std::string m_method;
  // Counts bytes moved into m_inFlight, not bytes the socket took. Zero means the method has not
  // been accepted yet.
  int64_t m_bytesSent = 0;
  // Bytes waiting for their turn. They gather here while m_inFlight is being written, so that
  // batch is not changed under the socket.
  std::string m_pending;
  std::string m_inFlight;
  size_t m_inFlightOffset = 0;
  std::vector<char> m_buffer;
  std::string m_head;
  // The length of m_head already searched for the empty line, so a head arriving in small reads is
  // not searched from its start each time.
  size_t m_headScanned = 0;
  Body m_body = Body::kHead;
  int64_t m_contentLength = -1;
  int64_t m_bodyBytes = 0;
  // Chunk tracker: the size line so far (while m_chunkSize is -1), the
  // current chunk's data and closing line end still to come, and the end.
  std::string m_chunkLine;
  int64_t m_chunkSize = -1;
  uint64_t m_chunkRemaining = 0;
  bool m_chunksDone = false;

  QV_SEQUENCE_CHECKER(m_sequence);
};

const char* BrowserProxyServerImpl::Request::StateName(State state) {
  switch (state) {
    case kCreated:
      return "created";
    case kConnecting:
      return "connecting";
    case kConnected:
      return "connected";
    case kReading:
      return "reading";
    case kEnded:
      return "ended";
    case kFailed:
      return "failed";
  }
  return "?";
}

bool BrowserProxyServerImpl::Request::IsLegalTransition(State from, State to) {
  switch (to) {
    case kConnecting:
      return from == kCreated;
    case kConnected:
      return from == kConnecting;
    case kReading:
      return from == kConnected;
    case kEnded:
      return from == kConnecting || from == kConnected || from == kReading;
    case kFailed:
      return from != kEnded && from != kFailed;
    case kCreated:
      return false;
  }
  return false;
}

void BrowserProxyServerImpl::Request::SetState(State next) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  QV_DCHECK_TRANSITION(IsLegalTransition(m_state, next), "BrowserProxyServer request", StateName(m_state),
                       StateName(next));
  m_state = next;
}

void BrowserProxyServerImpl::Request::ArmTimer(int ms, const char* what) {
  m_timerWhat = what;
  // The closure holds a reference, so the request lives until the timer fires or Close cancels it.
  // The lower bound of 1 matters for the cast: a negative delay would turn into a huge unsigned
  // one.
  Closure fire = m_timer.Wrap([self = SmartPointer<Request>(this)] { self->OnTimeout(); });
  Thread()->PostDelayedClosure(FROM_HERE, std::move(fire), static_cast<uint32_t>(std::max(ms, 1)));
}

// Runs on each read and so stays cheap: it notes the time and leaves a pending timer alone.
// OnTimeout works out how much of the idle time is left.
void BrowserProxyServerImpl::Request::Touch(const char* what) {
  m_lastActivityMs = platform::Clock::NowMillis();
  m_idle = true;
  m_timerWhat = what;
  // One timer a phase: when it fires early it waits out the rest.
  if (!m_timer.IsPending()) ArmTimer(Settings().idleTimeoutMs, what);
}

void BrowserProxyServerImpl::Request::OnTimeout() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (m_state == kEnded || m_state == kFailed) return;
  if (m_idle && m_waitingForRoom) {
    // The fetcher is not reading: the origin's silence is not measured.
    m_lastActivityMs = platform::Clock::NowMillis();
  }
  // The timer armed for the connect may still be the one running after it. Say the connect limit
  // is 10 s and the idle limit 30 s: if the last activity was at 2 s, the timer fires at 10 s,
  // finds 8 s of quiet and is armed again for 22 s. While m_idle is false the request is still
  // connecting, and firing ends it at once.
  if (m_idle) {
    const int64_t quiet = platform::Clock::NowMillis() - m_lastActivityMs;
    if (quiet < Settings().idleTimeoutMs) {
      ArmTimer(static_cast<int>(Settings().idleTimeoutMs - quiet), m_timerWhat);
      return;
    }
  }
  DebugStringPrintf("WARNING! BrowserProxyServer request %lld timed out %s.", m_id, m_timerWhat);
  SetState(kFailed);
  Close();
  Finish(-1);
}

// Neither activity nor waiting for budget extends this limit, which runs from Start. It ends a
// response that trickles in just fast enough to keep the idle timer content.
void BrowserProxyServerImpl::Request::OnLifetimeOver() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (m_state == kEnded || m_state == kFailed) return;
  DebugStringPrintf("WARNING! BrowserProxyServer request %lld ended after %d ms under way.", m_id,
                    Settings().maxRequestMs);
  SetState(kFailed);
  Close();
  Finish(-1);
}

void BrowserProxyServerImpl::Request::Start() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (m_state != kCreated) return;
  SetState(kConnecting);
  Thread()->PostDelayedClosure(
      FROM_HERE, m_lifetime.Wrap([self = SmartPointer<Request>(this)] { self->OnLifetimeOver(); }),
      static_cast<uint32_t>(std::max(Settings().maxRequestMs, 1)));
  if (m_protocol != "http") {
    DebugStringPrintf("WARNING! BrowserProxyServer does not serve the protocol of request %lld.", m_id);
    SetState(kFailed);
    Finish(-1);
    return;
  }
  // Checked before the port is narrowed to 16 bits, where 65616 would turn into 80.
  if (m_port < 1 || m_port > 65535 || m_host.empty()) {
    Fail("WARNING! BrowserProxyServer has no destination for port %d.", m_port);
    return;
  }
  // One timer spans lookup and connect together, although both calls are also given the full limit
  // themselves.
  ArmTimer(Settings().connectTimeoutMs, "connecting");
  m_resolver = HostAddrResolver::Create();
  SocketThread* thread = Thread();
  // The lookup's callback only posts, so OnResolved runs on the fetcher thread whichever thread
  // calls back. A result of 0 means the address is there already and is handled in this same step.
  const long result = m_resolver->ResolveWithCallback(
      HostAddr(m_host, static_cast<unsigned short>(m_port)),
      [self = SmartPointer<Request>(this), thread](SmartPointer<HostAddrResolver> resolver) {
        thread->PostClosure(FROM_HERE, [self, resolver] { self->OnResolved(resolver); });
      },
      Settings().connectTimeoutMs);
  if (result == 0) {
    OnResolved(m_resolver);
  } else if (result != SocketErrorCode::ERR_IO_PENDING) {
    Fail("WARNING! BrowserProxyServer could not look the host up (%d).", static_cast<int>(result));
  }
}

void BrowserProxyServerImpl::Request::OnResolved(SmartPointer<HostAddrResolver> resolver) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  // Close and the first result both clear m_resolver, so a late or repeated result does not match
  // and is dropped.
  if (m_state != kConnecting || resolver != m_resolver) return;
  m_resolver = nullptr;
  SockAddr address = resolver->GetSockAddr();
  address.SetPort(static_cast<unsigned short>(m_port));
  // The check is made on the resolved address, and that same address is what the stream connects
  // to. Connecting by name instead would allow a second lookup to give an address that was not
  // checked.
  const bool listed = !address.IsEmpty() && IsOnLocalList(m_host);
  const Destination destination = CheckDestination(address, listed, Settings());
  if (destination != Destination::kAllowed) {
    DebugStringPrintf("WARNING! BrowserProxyServer refused request %lld to %s (%s): %s.", m_id, m_host.c_str(),
                      address.IsEmpty() ? "-" : address.IPAddrString().c_str(), DestinationName(destination));
    SetState(kFailed);
    Close();
    Finish(-1);
    return;
  }
  m_stream = SocketStream::Create(Thread());
  const long result =
      m_stream->ConnectWithTimeout(HostAddr(address), Settings().connectTimeoutMs,
                                   [self = SmartPointer<Request>(this)](SocketStream* stream, long result) {
                                     // Close empties m_stream, so a completion for a closed
                                     // connection fails this comparison and goes no further. The
                                     // write and read callbacks use the same test.
                                     if (stream == self->m_stream.get()) self->OnConnected(result);
                                   });
  if (result != SocketErrorCode::ERR_IO_PENDING) OnConnected(result);
}

void BrowserProxyServerImpl::Request::OnConnected(long result) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (m_state != kConnecting) {
    if (m_state != kEnded && m_state != kFailed) {
      DebugStringPrintf("WARNING! BrowserProxyServer::OnConnected in wrong state (%d)", m_state);
    }
    return;
  }
  if (result != 0) {
    Fail("WARNING! BrowserProxyServer could not connect (%d).", static_cast<int>(result));
    return;
  }
  SetState(kConnected);
  Touch("waiting for the request");
  // An empty send pushes out what Send gathered during the connect. It can also fail the request,
  // over its method for instance, which is why the state is tested again on the next line.
  DoSend(std::string());
  if (m_state == kConnected && m_completeWhenConnected) Complete();
}

void BrowserProxyServerImpl::Request::Send(std::string bytes) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (m_state == kConnected) {
    Touch("waiting for the request");
    DoSend(std::move(bytes));
  } else if (m_state == kConnecting && !m_completeWhenConnected) {
    if (m_pending.size() + bytes.size() > Settings().maxPendingRequestBytes) {
      Fail("WARNING! BrowserProxyServer request over %d bytes while connecting.",
           static_cast<int>(std::min<size_t>(Settings().maxPendingRequestBytes, INT32_MAX)));
      return;
    }
    m_pending += bytes;
  } else if (m_state != kEnded && m_state != kFailed) {
    DebugStringPrintf("WARNING! BrowserProxyServer::Send() in wrong state (%d)", m_state);
  }
}

void BrowserProxyServerImpl::Request::DoSend(std::string bytes) {
  if (m_state != kConnected) {
    DebugStringPrintf("WARNING! BrowserProxyServer::DoSend in wrong state (%d)", m_state);
    return;
  }
  // Bytes already in m_inFlight are not counted; the limit is on what still waits behind them.
  if (m_pending.size() + bytes.size() > Settings().maxPendingRequestBytes) {
    Fail("WARNING! BrowserProxyServer request over %d bytes waiting to be written.",
         static_cast<int>(std::min<size_t>(Settings().maxPendingRequestBytes, INT32_MAX)));
    return;
  }
  m_pending += bytes;
  // One batch is written at a time. When it is done, OnWriteDone calls DoSend with nothing new to
  // pick up what has gathered.
  if (!m_inFlight.empty() || m_pending.empty()) return;
  if (m_bytesSent == 0) {
    // The method: the first word, of at most 15 characters.
    const size_t begin = m_pending.find_first_not_of(" \t\r\n");
    // If "GE" arrives first, no blank follows and 2 characters are within the limit of 15, so it
    // waits. With "T / HTTP/1.1" added the word ends at 3 and is "GET". A first word that reaches
    // 16 characters with no end in sight is not waited for: it is cut to 15 and refused.
    const size_t end = begin == std::string::npos ? std::string::npos : m_pending.find_first_of(" \t\r\n", begin);
    // A word the bytes so far may cut short waits for the rest, unless the
    // request is complete.
    if (end == std::string::npos && !m_requestComplete &&
        (begin == std::string::npos || m_pending.size() - begin <= kMaxMethodLength)) {
      return;
    }
    std::string word;
    if (begin != std::string::npos) {
      word = m_pending.substr(
          begin, std::min(end == std::string::npos ? m_pending.size() - begin : end - begin, kMaxMethodLength));
    }
    const bool supported =
        std::any_of(std::begin(kMethods), std::end(kMethods), [&](const char* method) { return word == method; });
    if (!supported) {
      DebugStringPrintf("WARNING! BrowserProxyServer::DoSend process not supported HTTP request '%s'", word.c_str());
      SetState(kFailed);
      Close();
      Finish(-1);
      return;
    }
    m_method = word;
  }
  m_inFlight.swap(m_pending);
  m_inFlightOffset = 0;
  m_bytesSent += static_cast<int64_t>(m_inFlight.size());
  WriteInFlight();
}

void BrowserProxyServerImpl::Request::WriteInFlight() {
  // The socket may take part of a batch. If it takes 600 of 1000 bytes, the next round offers the
  // remaining 400 from offset 600. A pending write leaves the loop, and OnWritten moves the offset
  // and enters it again.
  while (m_stream && m_inFlightOffset < m_inFlight.size()) {
    const long result = m_stream->Send(m_inFlight.data() + m_inFlightOffset, m_inFlight.size() - m_inFlightOffset,
                                       [self = SmartPointer<Request>(this)](SocketStream* stream, long result) {
                                         if (stream == self->m_stream.get()) self->OnWritten(result);
                                       });
    if (result == SocketErrorCode::ERR_IO_PENDING) return;
    // A failed write shows as a failed read afterwards.
    m_inFlightOffset = result > 0 ? m_inFlightOffset + static_cast<size_t>(result) : m_inFlight.size();
  }
  if (m_stream) OnWriteDone();
}

void BrowserProxyServerImpl::Request::OnWritten(long result) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  // Zero or an error marks the whole batch as done instead of failing the request here, so the
  // read that follows decides how it ends.
  m_inFlightOffset = result > 0 ? m_inFlightOffset + static_cast<size_t>(result) : m_inFlight.size();
  WriteInFlight();
}

void BrowserProxyServerImpl::Request::OnWriteDone() {
  m_inFlight.clear();
  m_inFlightOffset = 0;
  if (m_state == kConnected) {
    if (!m_pending.empty()) DoSend(std::string());
  } else if (m_state == kReading) {
    // The request's end came while a batch was being written. The rest must go out before reading
    // starts, and DoSend cannot be used for it because it accepts only kConnected.
    if (!m_pending.empty()) {
      m_inFlight.swap(m_pending);
      m_bytesSent += static_cast<int64_t>(m_inFlight.size());
      WriteInFlight();
    } else {
      StartReceive();
    }
  } else if (m_state != kEnded && m_state != kFailed) {
    Fail("WARNING! BrowserProxyServer::OnSendCompleted in wrong state (%d)", m_state);
  }
}

void BrowserProxyServerImpl::Request::Complete() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  // Only noted for now: the bytes held so far cannot be written until the connection is up.
  if (m_state == kConnecting) {
    m_completeWhenConnected = true;
    return;
  }
  if (m_state != kConnected) {
    if (m_state != kEnded && m_state != kFailed) {
      DebugStringPrintf("WARNING! BrowserProxyServer::Complete() in wrong state (%d)", m_state);
    }
    return;
  }
  if (m_bytesSent == 0) {
    // Request bytes held back until their method was known go now.
    m_requestComplete = true;
    DoSend(std::string());
    // An unsupported method has ended the request inside DoSend, and an ended request must not
    // move to kReading.
    if (m_state != kConnected) return;
  }
  // From here on Send refuses further bytes.
  SetState(kReading);
  m_head.clear();
  m_headScanned = 0;
  m_body = Body::kHead;
  m_contentLength = -1;
  m_bodyBytes = 0;
  m_chunkLine.clear();
  m_chunkSize = -1;
  m_chunkRemaining = 0;
  m_chunksDone = false;
  Touch("waiting for the response");
  // With a batch still being written, OnWriteDone starts the reading instead.
  if (m_inFlight.empty()) StartReceive();
}

void BrowserProxyServerImpl::Request::Cancel() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (m_state != kConnecting && m_state != kConnected) {
    if (m_state != kEnded && m_state != kFailed) {
      DebugStringPrintf("WARNING! BrowserProxyServer::Cancel() in wrong state (%d)", m_state);
    }
    return;
  }
  // Ends without a report: the request leaves the map, and the delegate gets no OnProxyEndResponse
  // for it.
  SetState(kEnded);
  Close();
  m_owner->RemoveRequest(m_id, this);
}

void BrowserProxyServerImpl::Request::StartReceive() {
  if (m_state != kReading) {
    DebugStringPrintf("WARNING! BrowserProxyServer::DoReceive in wrong state (%d)", m_state);
    return;
  }
  if (m_buffer.empty()) m_buffer.resize(kFirstReceiveSize);
  ReadLoop();
}

// Reads that complete at once are handled in this loop rather than by recursion, so a fast origin
// does not deepen the stack. The loop is left when a read is pending, when the budget has no room,
// or when OnRead says to stop.
void BrowserProxyServerImpl::Request::ReadLoop() {
  while (m_stream) {
    // The grant may be smaller than the buffer and is the most this read may bring in. The
    // previous grant must have been returned by now: m_granted is overwritten, and a lost grant
    // would shrink the shared budget for good.
    m_granted = m_owner->GrantRead(this, m_buffer.size());
    if (m_granted == 0) {
      m_waitingForRoom = true;
      return;
    }
    const long result = m_stream->Recv(m_buffer.data(), m_granted,
                                       [self = SmartPointer<Request>(this)](SocketStream* stream, long result) {
                                         if (stream != self->m_stream.get()) return;
                                         // The grant stands for bytes still on their way in. Once
                                         // reported they show up in the delegate's queue count,
                                         // and keeping the grant would count them twice.
                                         self->EndRead();
                                         if (self->OnRead(result)) self->ReadLoop();
                                       });
    if (result == SocketErrorCode::ERR_IO_PENDING) return;
    EndRead();
    if (!OnRead(result)) return;
  }
}

void BrowserProxyServerImpl::Request::EndRead() {
  // Makes a second call harmless: Close calls this too, with or without a read under way.
  if (m_granted == 0) return;
  m_owner->ReturnRead(m_granted);
  m_granted = 0;
}

void BrowserProxyServerImpl::Request::ResumeRead() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (!m_waitingForRoom) return;
  // Cleared before ReadLoop, which sets it again if the budget refuses once more. The request
  // itself stays in the fetcher's line until GrantRead takes it out.
  m_waitingForRoom = false;
  if (m_state != kReading) {
    // A request that no longer reads must leave the line, or it would stay at the front and hold
    // up those behind it.
    m_owner->ForgetWaiting(this);
    return;
  }
  // The pause was the fetcher's, not the origin's.
  Touch("waiting for the response");
  ReadLoop();
}

bool BrowserProxyServerImpl::Request::OnRead(long result) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (m_state != kReading) return false;
  if (result == SocketErrorCode::ERR_DISCONNECTED) {
    // The peer's orderly close ends only a body that runs until it.
    if (m_body == Body::kUntilClose) {
      SetState(kEnded);
      Close();
      Finish(0);
    } else {
      Fail("WARNING! BrowserProxyServer connection closed before the response ended (%d).", static_cast<int>(m_body));
    }
    return false;
  }
  if (result <= 0) {
    Fail("WARNING! BrowserProxyServer read failed (%d).", static_cast<int>(result));
    return false;
  }
  Touch("waiting for the response");
  const size_t n = static_cast<size_t>(result);
  const bool goOn = m_body == Body::kHead ? OnHeadBytes(m_buffer.data(), n) : OnBodyBytes(m_buffer.data(), n);
  // Only a read that fills the buffer doubles it: 65536, 131072 and so on up to 1048576. A read
  // kept short by its grant does not. The resize comes after the bytes have been used, because it
  // may move them.
  if (goOn && n == m_buffer.size() && m_buffer.size() < kMaxReceiveSize) {
    m_buffer.resize(std::min(n * 2, kMaxReceiveSize));
  }
  return goOn;
}

bool BrowserProxyServerImpl::Request::OnHeadBytes(const char* data, size_t length) {
  m_head.append(data, length);
  for (;;) {
    // Steps back three bytes because the four-byte terminator may be split between reads. If 100
    // bytes end in "\r\n\r", the next search starts at 97 and finds the terminator as soon as "\n"
    // arrives.
    const size_t from = m_headScanned >= 3 ? m_headScanned - 3 : 0;
    const size_t end = m_head.find("\r\n\r\n", from);
    if (end == std::string::npos) {
      m_headScanned = m_head.size();
      if (m_head.size() > Settings().maxHeadBytes) {
        Fail("WARNING! BrowserProxyServer response head over %d bytes.", static_cast<int>(Settings().maxHeadBytes));
        return false;
      }
      return true;
    }
    const size_t headLength = end + 4;
    // The same limit for a head that is complete, since one read can bring an overlong head
    // together with its end.
    if (headLength > Settings().maxHeadBytes) {
      Fail("WARNING! BrowserProxyServer response head over %d bytes.", static_cast<int>(Settings().maxHeadBytes));
      return false;
    }
    const HeadInfo info = ParseHead(m_head.substr(0, end));
    // The head is relayed as received, empty line included, and interim heads are relayed too.
    m_owner->ReportData(m_id, m_head.data(), headLength);
    if (m_state != kReading) return false;
    std::string rest = m_head.substr(headLength);
    m_head.clear();
    m_headScanned = 0;
    // An interim head: the final one follows.
    if (info.status >= 100 && info.status < 200 && info.status != 101) {
      // The final head may have come in the same read, so the rest is searched before more is
      // read. If nothing is left, the next round asks for another read.
      m_head = std::move(rest);
      continue;
    }
    // These responses have no body whatever their headers say, so a Content-Length in the answer
    // to HEAD is not waited for. Of the 1xx codes only 101 gets this far.
    if (m_method == "HEAD" || (info.status >= 100 && info.status < 200) || info.status == 204 || info.status == 304) {
      m_body = Body::kLength;
      m_contentLength = 0;
    } else if (info.chunked) {
      m_body = Body::kChunked;
    } else if (info.contentLength >= 0) {
      m_body = Body::kLength;
      m_contentLength = info.contentLength;
    } else {
      m_body = Body::kUntilClose;
    }
    // The read that ended the head may already hold the start of the body.
    if (!rest.empty()) return OnBodyBytes(rest.data(), rest.size());
    // Ends a response without a body here; a further read could wait for bytes that do not come
    // while the origin keeps the connection open.
    if (m_body == Body::kLength && m_contentLength == 0) {
      SetState(kEnded);
      Close();
      Finish(0);
      return false;
    }
    return true;
  }
}

bool BrowserProxyServerImpl::Request::OnBodyBytes(const char* data, size_t length) {
  // Counts bytes as received, so for a chunked body the size lines and line ends count towards the
  // limit too.
  m_bodyBytes += static_cast<int64_t>(length);
  // Bytes beyond a length within the limit are relayed and end the response.
  if (m_bodyBytes > Settings().maxBodyBytes &&
      !(m_body == Body::kLength && m_contentLength <= Settings().maxBodyBytes)) {
    // With a limit of 1000 bytes, a declared length of 990 and 1010 received, the response is
    // relayed and ends well. A chunked body reaching 1010 fails here, before the bytes that passed
    // the limit are relayed.
    Fail("WARNING! BrowserProxyServer response body over the limit (%d MiB).",
         static_cast<int>(Settings().maxBodyBytes >> 20));
    return false;
  }
  // Chunks are relayed with their framing, and the tracker below only looks for the end. Bytes
  // found malformed have therefore already been passed on when the failure is reported.
  m_owner->ReportData(m_id, data, length);
  if (m_state != kReading) return false;
  if (m_body == Body::kLength && m_bodyBytes >= m_contentLength) {
    if (m_bodyBytes > m_contentLength) {
      DebugStringPrintf("WARNING! BrowserProxyServer::OnRecvCompleted get more response data than expected.");
    }
    SetState(kEnded);
    Close();
    Finish(0);
    return false;
  }
  if (m_body == Body::kChunked) {
    if (!TrackChunks(data, length)) {
      Fail("WARNING! BrowserProxyServer malformed chunked body (%d).", 0);
      return false;
    }
    if (m_chunksDone) {
      SetState(kEnded);
      Close();
      Finish(0);
      return false;
    }
  }
  return true;
}

// Walks the chunk framing over reads cut at arbitrary points, switching between a size line
// (m_chunkSize is -1) and counted bytes. For "5\r\nhello\r\n0\r\n\r\n" it reads size 5, counts off
// 7 bytes, reads size 0, counts off 2 and is done.
bool BrowserProxyServerImpl::Request::TrackChunks(const char* data, size_t length) {
  while (length > 0 && !m_chunksDone) {
    if (m_chunkSize < 0) {
      const char* lf = static_cast<const char*>(std::memchr(data, '\n', length));
      const size_t take = lf ? static_cast<size_t>(lf - data) + 1 : length;
      m_chunkLine.append(data, take);
      data += take;
      length -= take;
      if (m_chunkLine.size() > kMaxChunkLine) return false;
      // The line goes on in the next read; m_chunkLine keeps the part seen so far.
      if (!lf) return true;
      // A line feed without a carriage return before it does not end the line, so collecting goes
      // on in the same m_chunkLine.
      if (m_chunkLine.size() < 2 || m_chunkLine[m_chunkLine.size() - 2] != '\r') continue;
      // The hexadecimal size at the start of the line; extensions ignored.
      uint64_t size = 0;
      size_t digits = 0;
      for (char c : m_chunkLine) {
        int value;
        if (c >= '0' && c <= '9') {
          value = c - '0';
        } else if (c >= 'a' && c <= 'f') {
          value = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
          value = c - 'A' + 10;
        } else {
          break;
        }
        // Fifteen hexadecimal digits stay below 2^60, so the size fits int64_t and adding 2 cannot
        // overflow. Leading zeros count as digits.
        if (++digits > 15) return false;
        size = size * 16 + static_cast<uint64_t>(value);
      }
      if (digits == 0) return false;
      m_chunkLine.clear();
      m_chunkSize = static_cast<int64_t>(size);
      // The two extra bytes are the line end after the chunk's data: a line "1a;x=1" gives 26 and
      // leaves 28 to count off.
      m_chunkRemaining = size + 2;
      continue;
    }
    // An exact fit must not return here. It falls through and closes the chunk now, so the last
    // chunk ends the response without waiting for another read.
    if (m_chunkRemaining > length) {
      m_chunkRemaining -= length;
      return true;
    }
    data += m_chunkRemaining;
    length -= static_cast<size_t>(m_chunkRemaining);
    m_chunkRemaining = 0;
    if (m_chunkSize == 0) {
      m_chunksDone = true;
    } else {
      m_chunkSize = -1;
    }
  }
  return true;
}

// Releases what the request holds in timers, budget, line, lookup and connection. It changes
// neither the state nor the request map; callers set the final state first.
void BrowserProxyServerImpl::Request::Close() {
  m_timer.Cancel();
  m_lifetime.Cancel();
  // Returns the grant of a read still pending, whose callback will no longer do it once m_stream
  // is empty.
  EndRead();
  if (m_waitingForRoom) {
    m_waitingForRoom = false;
    m_owner->ForgetWaiting(this);
  }
  if (m_resolver) {
    m_resolver->Cancel();
    m_resolver = nullptr;
  }
  if (m_stream) {
    // Moved out first, so a callback that runs during Shutdown already finds m_stream empty and is
    // ignored.
    SmartPointer<SocketStream> stream = std::move(m_stream);
    stream->Shutdown();
  }
  m_pending.clear();
  m_inFlight.clear();
}

void BrowserProxyServerImpl::Request::Finish(int code) {
  // Removed before the report, so the delegate can begin a request with the same id from its end
  // callback, and the slot no longer counts against maxActiveRequests.
  m_owner->RemoveRequest(m_id, this);
  m_owner->ReportEnd(m_id, code);
}

// The format must take exactly one int, since value is passed to it as is.
void BrowserProxyServerImpl::Request::Fail(const char* format, int value) {
  DebugStringPrintf(format, value);
  SetState(kFailed);
  Close();
  Finish(-1);
}

// ---------------------------------------------------------------- the fetcher

BrowserProxyServerImpl::BrowserProxyServerImpl(const BrowserProxyServerSettings& settings)
    : m_settings(settings), m_thread(GetSocketThread()) {}

BrowserProxyServerImpl::~BrowserProxyServerImpl() = default;

SmartPointer<BrowserProxyServerImpl> BrowserProxyServerImpl::Create(const BrowserProxyServerSettings& settings) {
  return SmartPointer<BrowserProxyServerImpl>(new BrowserProxyServerImpl(settings));
}

SocketThread* BrowserProxyServerImpl::GetSocketThread() {
  // Never stopped: every fetcher and connection of the process shares it.
  static SocketThread* const thread = [] {
    SmartPointer<SocketThread> made = SocketThread::Create("BrowserProxyServer");
    made->Start();
    // This extra reference is not given back. It keeps the thread object alive after the local
    // pointer goes out of scope.
    made->AddRef();
    return made.get();
  }();
  return thread;
}

BrowserProxyServerImpl::Destination BrowserProxyServerImpl::CheckDestination(
    const SockAddr& address, bool localHost, const BrowserProxyServerSettings& settings) {
  DestinationAllowance allowance;
  allowance.loopback = settings.allowLoopback;
  allowance.privateAddresses = settings.allowPrivateAddresses;
  // The leading :: is needed because the member function of the same name hides the one in the
  // namespace.
  return ::quorvex::CheckDestination(address, localHost, allowance);
}

bool BrowserProxyServerImpl::Initialize(BrowserProxyServerDelegate* delegate) {
  if (!delegate) return false;
  ScopeLocker locker(m_lock);
  if (m_delegate) return false;
  m_delegate = delegate;
  // The fetcher holds itself from here until Shutdown, so one that was initialized stays alive
  // until Shutdown is called, even with no other reference left.
  m_self = this;
  return true;
}

void BrowserProxyServerImpl::Shutdown() {
  SmartPointer<BrowserProxyServerImpl> self;
  std::map<long long, SmartPointer<Request>> requests;
  {
    ScopeLocker locker(m_lock);
    if (!m_delegate) return;
    m_delegate = nullptr;
    // Moved into a local declared before the lock, so the last reference cannot go, and destroy
    // m_lock, while m_lock is held.
    self = std::move(m_self);
    // With the map empty, SendRequest and EndRequest return false for the old ids at once.
    requests.swap(m_requests);
  }
  // Nobody listens any more: what is under way ends quietly.
  m_thread->PostClosure(FROM_HERE, [requests = std::move(requests)] {
    for (const auto& [id, request] : requests) request->Abandon();
  });
  // On the fetcher thread itself the wait below would block the very thread that has to run the
  // closure.
  if (m_thread->IsCurrentThread()) return;
  // A report already under way on the fetcher thread finishes first.
  WaitableEvent done(true);
  // When this closure runs, the step that was under way has finished, and later ones find no
  // delegate. Do not call Shutdown from another thread while holding a lock that the delegate's
  // callbacks take: a callback waiting for it would keep this wait from ending.
  m_thread->PostClosure(FROM_HERE, [&done] { done.Set(); });
  done.Wait();
}

bool BrowserProxyServerImpl::BeginRequest(long long id, const std::string& protocol, const std::string& host,
                                          int port) {
  SmartPointer<Request> request;
  {
    ScopeLocker locker(m_lock);
    // Without a delegate or with an id still in use, the answer is false and no report follows.
    if (!m_delegate || m_requests.count(id)) return false;
    if (m_requests.size() >= m_settings.maxActiveRequests) {
      DebugStringPrintf("WARNING! BrowserProxyServer refused request %lld: %zu requests under way.", id,
                        m_requests.size());
      return false;
    }
    request = new Request(this, id, protocol, host, port);
    m_requests[id] = request;
  }
  // True means accepted, not connected; a later failure arrives as an end of -1. Start has to run
  // before the steps SendRequest and EndRequest post for this id, so the request relies on
  // closures running in the order posted.
  m_thread->PostClosure(FROM_HERE, [request] { request->Start(); });
  return true;
}

bool BrowserProxyServerImpl::SendRequest(long long id, const char* data, unsigned long length) {
  SmartPointer<Request> request = FindRequest(id);
  if (!request) return false;
  m_thread->PostClosure(FROM_HERE,
                        [request, bytes = std::string(data, length)]() mutable { request->Send(std::move(bytes)); });
  return true;
}

bool BrowserProxyServerImpl::EndRequest(long long id, int code) {
  SmartPointer<Request> request = FindRequest(id);
  if (!request) return false;
  if (code == 0) {
    m_thread->PostClosure(FROM_HERE, [request] { request->Complete(); });
  } else {
    m_thread->PostClosure(FROM_HERE, [request] { request->Cancel(); });
  }
  return true;
}

uint64_t BrowserProxyServerImpl::QueuedResponseBytes() {
  BrowserProxyServerDelegate* delegate;
  {
    ScopeLocker locker(m_lock);
    delegate = m_delegate;
  }
  return delegate ? delegate->GetQueuedResponseBytes() : 0;
}

size_t BrowserProxyServerImpl::GrantRead(Request* request, size_t wanted) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread.get());
  // Counts what the delegate has queued plus the reads granted but not yet returned, so several
  // requests cannot be given the same room.
  const uint64_t used = QueuedResponseBytes() + m_readsGranted;
  // Compared before subtracting: the queue can exceed the budget, and the unsigned difference
  // would wrap to a huge room.
  const uint64_t room = used < m_settings.maxQueuedResponseBytes ? m_settings.maxQueuedResponseBytes - used : 0;
  // Those already waiting go first.
  const bool first = m_waiting.empty() || m_waiting.front().get() == request;
  // Refuses slivers: less than kMinGrantedRead is given only when less was wanted. With a budget
  // of 1000000, 900000 queued and 65536 granted, the room is 34464, and a request wanting 131072
  // gets those 34464 if they reach the minimum.
  if (room < std::min(wanted, kMinGrantedRead) || !first) {
    // A request already in line keeps its place and is not counted as a new wait.
    if (std::find(m_waiting.begin(), m_waiting.end(), request) == m_waiting.end()) {
      m_waiting.push_back(request);
      ++m_waits;
    }
    // The delegate's interface has no call for a drained queue, so a timer asks again. One poll
    // serves the whole line.
    if (!m_poll.IsPending()) {
      m_thread->PostDelayedClosure(
          FROM_HERE, m_poll.Wrap([self = SmartPointer<BrowserProxyServerImpl>(this)] { self->ServeWaiting(); }),
          kQueuePollMs);
    }
    return 0;
  }
  // A non-empty line means this request is its front, as tested above, so the pop removes the
  // request itself.
  if (!m_waiting.empty()) m_waiting.pop_front();
  const size_t granted = static_cast<size_t>(std::min<uint64_t>(wanted, room));
  m_readsGranted += granted;
  return granted;
}

void BrowserProxyServerImpl::ReturnRead(size_t granted) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread.get());
  // The bound keeps the unsigned sum from wrapping below zero.
  m_readsGranted -= std::min<uint64_t>(granted, m_readsGranted);
}

void BrowserProxyServerImpl::ForgetWaiting(const Request* request) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread.get());
  std::erase_if(m_waiting, [&](const SmartPointer<Request>& waiting) { return waiting.get() == request; });
}

void BrowserProxyServerImpl::ServeWaiting() {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread.get());
  // The first in line reads once there is room: its grant takes it out of
  // the line, and the next follows while room is left. A request that reads
  // and waits again joins the back: each is served once per pass.
  for (size_t turns = m_waiting.size(); turns > 0 && !m_waiting.empty(); --turns) {
    // Held by reference because resuming can take the request out of both the line and the map.
    const SmartPointer<Request> next = m_waiting.front();
    const uint64_t used = QueuedResponseBytes() + m_readsGranted;
    if (used + kMinGrantedRead > m_settings.maxQueuedResponseBytes) break;
    next->ResumeRead();
    // Still first: it could not read after all (it stays in line).
    if (!m_waiting.empty() && m_waiting.front() == next) break;
  }
  // A refused GrantRead during this pass may have armed the poll already; a second one is not
  // wanted.
  if (!m_waiting.empty() && !m_poll.IsPending()) {
    m_thread->PostDelayedClosure(
        FROM_HERE, m_poll.Wrap([self = SmartPointer<BrowserProxyServerImpl>(this)] { self->ServeWaiting(); }),
        kQueuePollMs);
  }
}

// Copies the field on the fetcher thread, where m_waiting and m_waits are used without a lock.
// Must not be called on that thread, which would wait for itself. Capturing by reference works
// because the caller blocks until the copy is made.
template <class T>
T BrowserProxyServerImpl::ReadOnFetcherThread(const T& field) const {
  T value{};
  WaitableEvent done(true);
  m_thread->PostClosure(FROM_HERE, [&] {
    value = field;
    done.Set();
  });
  done.Wait();
  return value;
}

size_t BrowserProxyServerImpl::GetWaitingCountForTesting() const {
  return ReadOnFetcherThread(m_waiting).size();
}

uint64_t BrowserProxyServerImpl::GetWaitsForTesting() const { return ReadOnFetcherThread(m_waits); }

size_t BrowserProxyServerImpl::GetRequestCountForTesting() const {
  ScopeLocker locker(m_lock);
  return m_requests.size();
}

int BrowserProxyServerImpl::GetRequestStateForTesting(long long id) const {
  SmartPointer<Request> request = FindRequest(id);
  // An ending request leaves the map in the same step that sets its final state, so -1 is the
  // usual answer for one that is over.
  if (!request) return -1;
  int state = -1;
  WaitableEvent done(true);
  m_thread->PostClosure(FROM_HERE, [&] {
    state = request->GetState();
    done.Set();
  });
  done.Wait();
  return state;
}

SmartPointer<BrowserProxyServerImpl::Request> BrowserProxyServerImpl::FindRequest(long long id) const {
  ScopeLocker locker(m_lock);
  auto it = m_requests.find(id);
  return it == m_requests.end() ? nullptr : it->second;
}

void BrowserProxyServerImpl::RemoveRequest(long long id, const Request* request) {
  // Declared before the lock so that it is released after it: dropping the request may also drop
  // the last reference to this fetcher.
  SmartPointer<Request> removed;
  ScopeLocker locker(m_lock);
  auto it = m_requests.find(id);
  // The pointer is compared as well, so a newer request under the same id stays in the map.
  if (it != m_requests.end() && it->second.get() == request) {
    removed = std::move(it->second);
    m_requests.erase(it);
  }
}

void BrowserProxyServerImpl::ReportData(long long id, const char* data, size_t length) {
  BrowserProxyServerDelegate* delegate;
  {
    ScopeLocker locker(m_lock);
    delegate = m_delegate;
  }
  // Called outside m_lock, because the delegate may call back into methods that take it. The
  // copied pointer stays good during the call, since a Shutdown on another thread waits for this
  // step to finish before it returns.
  if (delegate) delegate->OnProxySendResponse(id, data, length);
}

void BrowserProxyServerImpl::ReportEnd(long long id, int code) {
  BrowserProxyServerDelegate* delegate;
  {
    ScopeLocker locker(m_lock);
    delegate = m_delegate;
  }
  if (delegate) delegate->OnProxyEndResponse(id, code);
}

}  // namespace quorvex
