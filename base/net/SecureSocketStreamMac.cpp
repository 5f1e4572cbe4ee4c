/*
 * Runs TLS over the base stream's socket for clients, accepted connections and connections
 * upgraded in place. Each handshake, read or write is tried at once; if the session would block,
 * the operation is parked with a wait flag and an interest in one direction, and the readiness
 * handlers retry it. A receive may have to wait for writability and a send for readability, so the
 * flags are kept per operation and direction. Peer name and verifier must be set before the
 * handshake, and ReInit replays the settings onto a new session. Transfers and Accept belong to
 * the socket thread; Shutdown and Detach post themselves there.
 */
#include "base/net/SecureSocketStreamMac.h"

#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "base/memory/MemoryBucketManager.h"
#include "base/net/CipherSuiteResolver.h"
#include "base/system/PlatformUtil.h"
#include "base/thread/ThreadCheck.h"
#include "platform/security/TlsSession.h"

namespace quorvex {

namespace {

// Engine statuses, in the numbering the log lines report.
constexpr int kStatusOk = 0;
constexpr int errSSLProtocol = -9800;
constexpr int errSSLWouldBlock = -9803;
// An orderly close by the peer: FailTransfer reports it as ERR_DISCONNECTED, but during a
// handshake it counts as ERR_FAILED.
constexpr int errSSLClosedGraceful = -9805;
constexpr int errSSLClosedAbort = -9806;
// Comes from a recoverable trust failure in VerifyPeerCertificate or from the session's
// kVerifyFailed.
constexpr int errSSLXCertChainInvalid = -9807;
constexpr int errSSLBadCert = -9808;
constexpr int ioErr = -36;

// Readiness directions handed to the handlers; HandshakeStep also takes 0, meaning that no socket
// event led to the call.
constexpr int kRead = SocketThread::kEventRead;
constexpr int kWrite = SocketThread::kEventWrite;

// All three hooks use one manager, because a block obtained through one of them is resized or
// released through the others.
void* ssl_alloc(size_t size) { return CommonBase::ProtocolMemoryManager()->Allocate(size); }
void* ssl_realloc(void* p, size_t size) { return CommonBase::ProtocolMemoryManager()->Reallocate(p, size); }
void ssl_dealloc(void* p) { CommonBase::ProtocolMemoryManager()->Free(p); }

// Routes the TLS library's memory to the "protocol" manager, once per
// process. The library accepts this only before its first allocation;
// otherwise it keeps its own allocator.
void sslAllocator() {
  static std::once_flag once;
  // If streams are built on several threads at once, one installs the hooks and the others wait
  // until that is done.
  std::call_once(once, [] { platform::SetTlsAllocator(ssl_alloc, ssl_realloc, ssl_dealloc); });
}

// The suites a cipher list enables among the library's, on this system.
// Every stream resolves the same list or two, and resolving walks the whole
// suite table: the last answer is kept.
std::vector<uint16_t> ResolvedCipherList(const std::string& list) {
  // An answer holds only for one list on one major system version, so both are part of the key.
  struct Resolved {
    std::string list;
    int systemMajorVersion = 0;
    std::vector<uint16_t> suites;
  };
  static std::mutex mutex;
  static Resolved* last = nullptr;
  const int systemMajorVersion = LeadingVersionNumber(GetiOSVersion());
  {
    std::lock_guard<std::mutex> hold(mutex);
    // The suites are copied into the result while the lock is still held, since another thread may
    // overwrite the entry right after.
    if (last && last->systemMajorVersion == systemMajorVersion && last->list == list) return last->suites;
  }
  // Resolved without the mutex, so the walk blocks nobody; two threads that miss together both
  // resolve, and the later one's entry stays.
  std::vector<uint16_t> suites =
      ResolveCipherList(list, platform::TlsSession::SupportedCipherSuites(), systemMajorVersion);
  std::lock_guard<std::mutex> hold(mutex);
  if (!last) last = new Resolved;
  *last = Resolved{list, systemMajorVersion, suites};
  return suites;
}

// Moves the reference out and leaves the argument null, so the caller's local decides how long the
// reference lasts.
template <class T>
SmartPointer<T> Take(SmartPointer<T>& pointer) {
  SmartPointer<T> taken;
  taken.swap(pointer);
  return taken;
}

// Result of a handshake that did not finish or wait.
long HandshakeFailure(int status) {
  // The connection ended without a security verdict, hence ERR_FAILED; a protocol error or a
  // refused certificate falls through to ERR_SECURITY.
  if (status == errSSLClosedAbort || status == errSSLClosedGraceful || status == ioErr) {
    return SocketErrorCode::ERR_FAILED;
  }
  return SocketErrorCode::ERR_SECURITY;
}

}  // namespace

const char SecureSocketStreamMac::kDefaultCipherList[] =
    "EECDH+AESGCM:EDH+AESGCM:EECDH+AES:EDH+AES:EECDH+RC4:EDH+RC4:RC4:AESGCM:AES:!aNULL:!eNULL:!EXPORT:!DES:!"
    "3DES:!MD5:!PSK:!kECDH";

// Null covers only a missing thread: the constructor throws std::runtime_error when no TLS session
// can be made.
SecureSocketStreamMac* SecureSocketStreamMac::Create(SocketThread* thread, EndpointType endpoint) {
  if (!thread) return nullptr;
  return new SecureSocketStreamMac(thread, endpoint);
}

// The state decides what can follow: NewAcceptedStream passes STATE_CLOSED because Accept starts
// only from there.
SecureSocketStreamMac* SecureSocketStreamMac::CreateFromSocket(Socket& socket, SocketThread* thread,
                                                               EndpointType endpoint, State state) {
  if (!thread) return nullptr;
  return new SecureSocketStreamMac(socket, thread, endpoint, state);
}

SecureSocketStreamMac::SecureSocketStreamMac(SocketThread* thread, EndpointType endpoint)
    : SocketStream(thread), m_endpoint(endpoint) {
  PrepareSSL(endpoint, std::string());
}

SecureSocketStreamMac::SecureSocketStreamMac(Socket& socket, SocketThread* thread, EndpointType endpoint,
                                             State state)
    : SocketStream(socket, thread, state), m_endpoint(endpoint) {
  PrepareSSL(endpoint, std::string());
}

SecureSocketStreamMac::~SecureSocketStreamMac() {
  // The session goes before the base class part, whose socket handle it was given.
  m_tls.reset();
  BucketFree(m_sendBuffer);
}

// Builds a fresh session for one side; the constructors and ReInit share it. The allocator hooks
// come first because creating the session may already allocate in the library. A new session knows
// no peer name, so the applied flag is cleared and the next client handshake sets the name again.
void SecureSocketStreamMac::PrepareSSL(EndpointType endpoint, const std::string& cipherList) {
  sslAllocator();
  const std::string list = cipherList.empty() ? std::string(kDefaultCipherList) : cipherList;
  m_tls = platform::TlsSession::Create(
      endpoint == kServerEndpoint ? platform::TlsSession::Side::kServer : platform::TlsSession::Side::kClient,
      ResolvedCipherList(list));
  if (!m_tls) {
    DebugStringPrintf("SSLCreateContext failed\n");
    // Thrown because constructors run this and cannot return a failure; NewAcceptedStream catches
    // it and gives up only that connection.
    throw std::runtime_error("SSLCreateContext failed");
  }
  m_tls->SetDescriptor(m_socket.GetHandle());
  m_peerNameApplied = false;
  SetCipherList(list);
}

// Configuration.

bool SecureSocketStreamMac::UseCertificateFile(const FileSystem::PathString& path) {
  // Nothing is read here: the path is kept for accepted streams, while the session's identity is
  // loaded by UsePrivateKeyFile.
  m_certificateFile = path;
  return true;
}

// Loads a PKCS #12 identity through a temporary buffer. The path is remembered only on success, so
// ReInit and accepted streams reuse a file that has loaded before.
bool SecureSocketStreamMac::UsePrivateKeyFile(const FileSystem::PathString& path) {
  if (!m_tls) return false;
  FileSystem* files = FileSystem::Instance();
  const uint32_t size = files->GetFileSize(path);
  if (size == 0) return false;
  FILE* file = files->FileOpen(path, "rb");
  if (!file) return false;
  void* buffer = ProtocolMemoryManager()->Allocate(size);
  // A short read stops the chain before a partial file reaches the session; buffer and file are
  // released on either outcome.
  bool ok = buffer && fread(buffer, 1, size, file) == size && m_tls->UsePkcs12Identity(buffer, size);
  ProtocolMemoryManager()->Free(buffer);
  fclose(file);
  if (ok) m_privateKeyFile = path;
  return ok;
}

bool SecureSocketStreamMac::UseCAFile(const FileSystem::PathString& path) {
  if (!m_tls || path.empty()) return false;
  // The file is not opened here. VerifyPeerCertificate reads it at each check, so an unreadable
  // file shows up only when a peer is verified.
  m_caFile = path;
  UpdatePeerVerifier();
  return true;
}

// Sets an explicit name, which takes precedence over the host connected to. It is remembered, so
// ApplyPeerName can give it to the session that ReInit creates.
bool SecureSocketStreamMac::SetPeerDomainName(const std::string& name) {
  if (!m_tls || !m_tls->SetPeerHostName(name)) return false;
  m_peerDomainName = name;
  m_peerNameApplied = true;
  return true;
}

// Gives a client session the name to verify. HandshakeStep calls it before every attempt; the flag
// makes retries of a pending handshake skip it, and a false result ends the attempt with
// ERR_SECURITY.
bool SecureSocketStreamMac::ApplyPeerName() {
  if (m_peerNameApplied || m_endpoint != kClientEndpoint) return true;
  // Without a configured name the host connected to is the one the
  // certificate must carry; an upgraded connection has none and fails.
  const std::string& name = m_peerDomainName.empty() ? m_connectHostName : m_peerDomainName;
  if (name.empty() || !m_tls->SetPeerHostName(name)) {
    DebugStringPrintf("[SecureSocketStreamMac][%p] no peer name to verify: handshake refused",
                      static_cast<void*>(this));
    return false;
  }
  m_peerNameApplied = true;
  return true;
}

// The two checks leave kTLSProtocol12 as the one accepted value: anything outside the range fails
// silently, and a lower version such as kSSLProtocol3 fails with a log line. A refusal leaves the
// stored minimum as it was.
bool SecureSocketStreamMac::SetProtocolVersionMin(ProtocolVersion version) {
  if (version < kSSLProtocol3 || version > kTLSProtocol12 || !m_tls) return false;
  if (version < kTLSProtocol12) {
    DebugStringPrintf("[SecureSocketStreamMac] minimum protocol version %d refused: TLS 1.2 is the floor",
                      static_cast<int>(version));
    return false;
  }
  if (!m_tls->SetMinimumVersion(platform::TlsSession::Version::kTls12)) return false;
  m_protocolVersionMin = version;
  return true;
}

bool SecureSocketStreamMac::SetCipherList(const std::string& list) {
  if (!m_tls) return false;
  if (platform::TlsSession::SupportedCipherSuites().empty()) return false;
  if (!m_tls->SetEnabledCipherSuites(ResolvedCipherList(list))) return false;
  // Recorded only after the session took the suites, because ReInit and accepted streams apply
  // this list again.
  m_cipherList = list;
  return true;
}

void SecureSocketStreamMac::SetIgnoreCertificateErrors(bool ignore) {
  if (ignore) {
    DebugStringPrintf("[SecureSocketStreamMac][%p] certificate errors will be ignored (local debug setting)",
                      static_cast<void*>(this));
  }
  m_ignoreCertificateErrors = ignore;
  // The flag helps decide whether a verifier is installed at all, so the choice is made again on
  // every change.
  UpdatePeerVerifier();
}

// The text is compared exactly with what LeafFingerprintSha256 returns, so it must have the same
// form. An empty string withdraws the exception.
void SecureSocketStreamMac::SetAcceptedCertificateFingerprint(const std::string& sha256) {
  m_acceptedFingerprint = sha256;
  UpdatePeerVerifier();
}

// Chooses between the library's own chain check and VerifyPeerCertificate, which is needed once a
// CA file, the ignore flag or an accepted fingerprint is set. The setters of those values call
// this, and so does ReInit, because the choice belongs to the session and is lost with it. Server
// sessions are left alone.
void SecureSocketStreamMac::UpdatePeerVerifier() {
  if (!m_tls || m_tls->GetSide() != platform::TlsSession::Side::kClient) return;
  if (m_caFile.empty() && !m_ignoreCertificateErrors && m_acceptedFingerprint.empty()) {
    // The library checks the chain against the system's anchors itself.
    m_tls->SetPeerVerifier(nullptr);
    return;
  }
  // The callback holds a bare this, which works because the destructor resets the session. Only
  // yes or no goes back; the error number stays in the log.
  m_tls->SetPeerVerifier(
      [this](platform::TlsPeerTrust& trust) { return VerifyPeerCertificate(trust) == kStatusOk; });
}

int SecureSocketStreamMac::VerifyPeerCertificate(platform::TlsPeerTrust& trust) {
  int error = kStatusOk;
  // Recorded before any check, so a refused certificate's fingerprint is known too. The exception
  // mark is cleared because an earlier handshake may have set it.
  m_peerFingerprint = trust.LeafFingerprintSha256();
  m_acceptedByException = false;
  if (!m_caFile.empty()) {
    // A CA file that cannot be used fails closed: nothing else is trusted.
    FileSystem* files = FileSystem::Instance();
    const uint32_t size = files->GetFileSize(m_caFile);
    FILE* file = size > 0 ? files->FileOpen(m_caFile, "rb") : nullptr;
    void* buffer = file ? ProtocolMemoryManager()->Allocate(size) : nullptr;
    if (!buffer || fread(buffer, 1, size, file) != size || !trust.SetAnchorCertificate(buffer, size)) {
      error = errSSLBadCert;
    }
    ProtocolMemoryManager()->Free(buffer);
    if (file) fclose(file);
  }
  if (error == kStatusOk) {
    switch (trust.Evaluate()) {
      case platform::TlsPeerTrust::Evaluation::kProceed:
        break;
      case platform::TlsPeerTrust::Evaluation::kRecoverableFailure:
        error = errSSLXCertChainInvalid;
        break;
      default:
        error = errSSLBadCert;
        break;
    }
  }
  if (error == kStatusOk) return kStatusOk;
  // Tried before the ignore flag, so a match is recorded in m_acceptedByException even when errors
  // are ignored as well. For example, a kRecoverableFailure gives errSSLXCertChainInvalid, and a
  // matching leaf turns that into kStatusOk.
  if (!m_acceptedFingerprint.empty() && m_peerFingerprint == m_acceptedFingerprint) {
    DebugStringPrintf("[SecureSocketStreamMac] Verify Certificate error %d passed by the user's exception for %s",
                      error, m_peerFingerprint.c_str());
    m_acceptedByException = true;
    return kStatusOk;
  }
  if (m_ignoreCertificateErrors) {
    DebugStringPrintf("[SecureSocketStreamMac] Verify Certificate error ignored: %d", error);
    return kStatusOk;
  }
  DebugStringPrintf("[SecureSocketStreamMac] Verify Certificate error: %d", error);
  return error;
}

// Grows the buffer to exactly the length asked and never shrinks it: with a capacity of 4096, a
// request for 1000 returns at once and one for 5000 reallocates. Growth may move the block, so
// Send first makes sure that no parked write still points into it. On failure pointer and capacity
// stay unchanged.
bool SecureSocketStreamMac::PrepareSendBuffer(unsigned long length) {
  if (length <= m_sendBufferCapacity) return true;
  void* grown = BucketRealloc(m_sendBuffer, length);
  if (!grown) return false;
  m_sendBuffer = static_cast<uint8_t*>(grown);
  m_sendBufferCapacity = length;
  return true;
}

// Translates a session result and keeps two side results: the system error for the log lines and,
// on a would-block, the direction the session needs. WaitFor reads that direction, so it must run
// before another session call replaces it.
int SecureSocketStreamMac::TlsStatus(const platform::TlsResult& result) {
  m_lastSysError = result.sysError;
  switch (result.status) {
    case platform::TlsStatus::kOk:
      return kStatusOk;
    case platform::TlsStatus::kWantRead:
      m_tlsWantsRead = true;
      return errSSLWouldBlock;
    case platform::TlsStatus::kWantWrite:
      m_tlsWantsRead = false;
      return errSSLWouldBlock;
    case platform::TlsStatus::kClosed:
      return errSSLClosedGraceful;
    case platform::TlsStatus::kReset:
      return errSSLClosedAbort;
    case platform::TlsStatus::kIoError:
      return ioErr;
    case platform::TlsStatus::kVerifyFailed:
      return errSSLXCertChainInvalid;
    case platform::TlsStatus::kProtocolError:
      break;
  }
  return errSSLProtocol;
}

// Sets one flag of the operation's pair and asks for that readiness. A receive for which the
// session must first write, for example, sets m_recvWaitsWrite and waits for kWrite.
void SecureSocketStreamMac::WaitFor(bool& waitsRead, bool& waitsWrite) {
  if (m_tlsWantsRead) {
    waitsRead = true;
    AddInterest(kRead);
  } else {
    waitsWrite = true;
    AddInterest(kWrite);
  }
}

void SecureSocketStreamMac::ClearWaitFlags() {
  m_clientHandshakeWaitsRead = m_clientHandshakeWaitsWrite = false;
  m_serverHandshakeWaitsRead = m_serverHandshakeWaitsWrite = false;
  m_sendWaitsRead = m_sendWaitsWrite = false;
  m_recvWaitsRead = m_recvWaitsWrite = false;
}

void SecureSocketStreamMac::SetState(State state) {
  // Closing drops every parked wait, so a later readiness event finds nothing to retry.
  if (state == STATE_CLOSED) ClearWaitFlags();
  SocketStream::SetState(state);
}

// Closes the stream before choosing the code, so a failed transfer is final. Callers handle a
// would-block themselves and never pass it here.
long SecureSocketStreamMac::FailTransfer(int status) {
  SetState(STATE_CLOSED);
  if (status == errSSLClosedAbort || status == ioErr) return ERR_FAILED;
  if (status == errSSLClosedGraceful) return ERR_DISCONNECTED;
  return ERR_SECURITY;
}

// Handshakes.

long SecureSocketStreamMac::HandshakeStep(int readiness) {
  // Makes one attempt for ConnectWithTimeout, ReInit and OnHandshakeReadiness. No callback runs
  // here: ERR_IO_PENDING obliges the caller to keep the completion, and with any other result the
  // state is already STATE_CONNECTED or STATE_CLOSED.
  if (!m_tls) {
    SetState(STATE_CLOSED);
    return ERR_FAILED;
  }
  if (!ApplyPeerName()) {
    SetState(STATE_CLOSED);
    return ERR_SECURITY;
  }
  // PrepareSSL may have run before the socket was opened, so the current handle is handed over
  // before each attempt.
  m_tls->SetDescriptor(m_socket.GetHandle());
  const int status = TlsStatus(m_tls->Handshake());
  if (status == kStatusOk) {
    SetState(STATE_CONNECTED);
    return ERR_OK;
  }
  if (status == errSSLWouldBlock) {
    WaitFor(m_clientHandshakeWaitsRead, m_clientHandshakeWaitsWrite);
    return ERR_IO_PENDING;
  }
  if (status == ioErr && readiness != 0) {
    DebugStringPrintf(readiness == kRead ? "SecureSocketStreamMac[%p]::OnSocketThreadRead() state:%d unexpect sys error:%d"
                                         : "SecureSocketStreamMac[%p]::OnSocketThreadWrite() state:%d unexpect sys error:%d",
                      static_cast<void*>(this), static_cast<int>(GetState()), m_lastSysError);
  }
  SetState(STATE_CLOSED);
  return HandshakeFailure(status);
}

void SecureSocketStreamMac::OnHandshakeReadiness(int readiness) {
  // The callback may drop the last outside reference; this one keeps the stream alive until the
  // method returns.
  SmartPointer<SocketStream> self(this);
  if (readiness == kRead) {
    m_clientHandshakeWaitsRead = false;
  } else {
    m_clientHandshakeWaitsWrite = false;
  }
  // Withdrawn before the step; WaitFor then asks for whichever direction the session needs next,
  // which may be the other one.
  RemoveInterest(readiness);
  const long result = HandshakeStep(readiness);
  if (result == ERR_IO_PENDING) return;
  // The connect is over: its time-out no longer applies.
  CancelConnectTimeout();
  // Moved to a local first, so the callback runs from its own storage even if it sets a new
  // completion on the stream.
  if (SocketStreamCallback callback = std::move(m_connectCallback)) {
    callback(this, result);
  }
}

// Starts the server handshake. An immediate outcome is only returned; the callback is kept just
// for ERR_IO_PENDING, and then runs only if the handshake succeeds.
long SecureSocketStreamMac::Accept(SocketStreamCallback callback) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  if (GetState() != STATE_CLOSED || !m_tls) return ERR_FAILED;
  m_tls->SetDescriptor(m_socket.GetHandle());
  const int status = TlsStatus(m_tls->Handshake());
  if (status == kStatusOk) {
    SetState(STATE_CONNECTED);
    return ERR_OK;
  }
  if (status != errSSLWouldBlock) return HandshakeFailure(status);
  if (!callback) return ERR_FAILED;
  // While the handshake is pending the stream holds a reference to itself, so it survives even if
  // the accepting side lets go.
  m_acceptSelf = this;
  m_completionCallback = std::move(callback);
  SetState(STATE_ACCEPTING);
  WaitFor(m_serverHandshakeWaitsRead, m_serverHandshakeWaitsWrite);
  return ERR_IO_PENDING;
}

void SecureSocketStreamMac::OnServerHandshakeReadiness(int readiness) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  SmartPointer<SocketStream> self(this);
  if (readiness == kRead) {
    m_serverHandshakeWaitsRead = false;
  } else {
    m_serverHandshakeWaitsWrite = false;
  }
  RemoveInterest(readiness);
  m_tls->SetDescriptor(m_socket.GetHandle());
  const int status = TlsStatus(m_tls->Handshake());
  if (status == errSSLWouldBlock) {
    WaitFor(m_serverHandshakeWaitsRead, m_serverHandshakeWaitsWrite);
    return;
  }
  // Taken out once the outcome is known, which ends the self-reference; the locals keep the stream
  // alive until the method returns.
  SmartPointer<SecureSocketStreamMac> acceptReference = Take(m_acceptSelf);
  if (status == kStatusOk) {
    SetState(STATE_CONNECTED);
    if (SocketStreamCallback callback = std::move(m_completionCallback)) {
      callback(this, ERR_OK);
    }
    return;
  }
  // A failed server handshake is nobody's business but ours: no callback.
  m_completionCallback = nullptr;
  SetState(STATE_CLOSED);
  Shutdown();
}

// Replaces the session on the existing socket and replays the remembered settings, since the new
// session knows none of them. On a stream that is not connected it stops there with ERR_OK, and a
// later connect or accept runs the handshake.
long SecureSocketStreamMac::ReInit(EndpointType endpoint, SocketStreamCallback callback) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  // The old session goes without a close alert; the new handshake runs
  // directly on the connection.
  m_tls.reset();
  ClearWaitFlags();
  m_endpoint = endpoint;
  PrepareSSL(endpoint, m_cipherList);
  if (!m_privateKeyFile.empty()) UsePrivateKeyFile(m_privateKeyFile);
  if (!m_caFile.empty()) UseCAFile(m_caFile);
  UpdatePeerVerifier();
  if (m_protocolVersionMin >= kSSLProtocol3 && m_protocolVersionMin <= kTLSProtocol12) {
    SetProtocolVersionMin(static_cast<ProtocolVersion>(m_protocolVersionMin));
  }
  if (GetState() != STATE_CONNECTED) return ERR_OK;
  SetState(STATE_CONNECTING);
  const long result = HandshakeStep(0);
  if (result == ERR_IO_PENDING) m_connectCallback = std::move(callback);
  return result;
}

// Connections.

long SecureSocketStreamMac::Connect(const HostAddr& host, SocketStreamCallback callback) {
  return ConnectWithTimeout(host, 0, std::move(callback));
}

long SecureSocketStreamMac::ConnectWithTimeout(const HostAddr& host, int timeoutMs,
                                               SocketStreamCallback callback) {
  // Stored even when a peer name was set explicitly; ApplyPeerName chooses between the two at
  // handshake time.
  m_connectHostName = host.HostName();
  // A bracketed IPv6 literal is checked without its brackets.
  if (m_connectHostName.size() >= 2 && m_connectHostName.front() == '[' &&
      m_connectHostName.back() == ']') {
    // For example, "[::1]" has five characters and becomes "::1", the three starting at index 1.
    m_connectHostName = m_connectHostName.substr(1, m_connectHostName.size() - 2);
  }
  // The base keeps the completion only when its connect pends.
  const long result = ConnectKeeping(host, timeoutMs, callback);
  if (result != ERR_OK) return result;
  // Connected at once: the handshake follows directly. Otherwise it starts
  // when the socket turns writable in the connecting state.
  SetState(STATE_CONNECTING);
  const long handshake = HandshakeStep(0);
  // Kept only now, because an immediate outcome goes back through the return value and must not
  // also reach the callback.
  if (handshake == ERR_IO_PENDING) m_connectCallback = std::move(callback);
  return handshake;
}

long SecureSocketStreamMac::Listen(const SockAddr& address, SocketStreamCallback callback) {
  return SocketStream::Listen(address, std::move(callback));
}

SmartPointer<SocketStream> SecureSocketStreamMac::NewAcceptedStream(Socket& accepted) {
  SmartPointer<SecureSocketStreamMac> stream;
  try {
    stream = CreateFromSocket(accepted, m_thread.get(), kServerEndpoint, STATE_CLOSED);
  } catch (const std::runtime_error&) {
    // Already logged; the connection is closed with the half-made stream.
    return nullptr;
  }
  if (!stream) return nullptr;
  // The listener's settings must be on the new stream before its handshake starts with Accept.
  if (!m_certificateFile.empty()) stream->UseCertificateFile(m_certificateFile);
  if (!m_privateKeyFile.empty()) stream->UsePrivateKeyFile(m_privateKeyFile);
  if (!m_caFile.empty()) stream->UseCAFile(m_caFile);
  if (!m_cipherList.empty()) stream->SetCipherList(m_cipherList);
  stream->SetProtocolVersionMin(static_cast<ProtocolVersion>(m_protocolVersionMin));
  return SmartPointer<SocketStream>(stream.get());
}

void SecureSocketStreamMac::Shutdown() {
  // From another thread the call is only posted, so it returns before anything has been shut down.
  if (!RunsHere()) {
    m_thread->PostClosure(FROM_HERE, BindSmart(this, &SecureSocketStreamMac::Shutdown));
    return;
  }
  // The close alert needs the session and a valid socket, so it is sent before the base shuts the
  // connection down.
  if (m_socket.IsValid() && m_tls) {
    m_tls->SetDescriptor(m_socket.GetHandle());
    m_tls->SendCloseAlert();
  }
  // The session forgets the descriptor, whose number the system may give to another file once the
  // socket is closed.
  if (m_tls) m_tls->SetDescriptor(-1);
  ClearWaitFlags();
  SocketStream::Shutdown();
}

// Like Shutdown, but sends no close alert: the session merely forgets the descriptor before the
// base detaches.
void SecureSocketStreamMac::Detach() {
  if (!RunsHere()) {
    m_thread->PostClosure(FROM_HERE, BindSmart(this, &SecureSocketStreamMac::Detach));
    return;
  }
  if (m_tls) m_tls->SetDescriptor(-1);
  ClearWaitFlags();
  SocketStream::Detach();
}

// Transfers.

long SecureSocketStreamMac::Send(const void* data, unsigned long length,
                                 SocketStreamCallback callback) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  if (GetState() != STATE_CONNECTED) return ERR_DISCONNECTED;
  // One send can be parked at a time, independently of a parked receive.
  if (m_sendCallback) return ERR_BUSY;
  if (!m_tls) return ERR_FAILED;
  if (length == 0) return 0;
  if (!data) return ERR_INVALIDARG;
  if (!m_socket.IsValid()) return FailTransfer(ioErr);
  m_tls->SetDescriptor(m_socket.GetHandle());
  const platform::TlsResult result = m_tls->Write(data, length);
  const int status = TlsStatus(result);
  if (status == kStatusOk) {
    if (m_profiler) m_profiler->OnSocketStreamSend(this, result.bytes);
    return static_cast<long>(result.bytes);
  }
  if (status == errSSLWouldBlock) {
    if (!callback) return ERR_INVALIDARG;
    // Only the pointer is kept, so the data must stay valid and unchanged until the callback; the
    // retry passes the same bytes again.
    m_sendData = data;
    m_sendIterator = nullptr;
    m_sendLength = length;
    m_sendCallback = std::move(callback);
    WaitFor(m_sendWaitsRead, m_sendWaitsWrite);
    return ERR_IO_PENDING;
  }
  return FailTransfer(status);
}

long SecureSocketStreamMac::Send(BlockStream::Iterator& iterator, unsigned long length,
                                 SocketStreamCallback callback) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  if (GetState() != STATE_CONNECTED) return ERR_DISCONNECTED;
  if (m_sendCallback) return ERR_BUSY;
  if (!m_tls) return ERR_FAILED;
  if (!m_socket.IsValid()) return FailTransfer(ioErr);
  const unsigned long remain = iterator.GetRemainSize();
  // Zero, or more than is left, means all that is left: with 300 bytes remaining, lengths 0 and
  // 500 both give 300, while 100 gives 100.
  const unsigned long count = (length == 0 || length > remain) ? remain : length;
  if (count == 0) return 0;
  if (!PrepareSendBuffer(count)) return ERR_FAILED;
  uint32_t copied = 0;
  // Peeking leaves the iterator in place. It moves only by the count the session accepted, so the
  // rest is still there for the next send.
  iterator.PeekData(m_sendBuffer, static_cast<uint32_t>(count), &copied);
  if (copied != count) return ERR_FAILED;
  m_sendBufferUsed = count;
  m_tls->SetDescriptor(m_socket.GetHandle());
  const platform::TlsResult result = m_tls->Write(m_sendBuffer, count);
  const int status = TlsStatus(result);
  if (status == kStatusOk) {
    iterator.Move(static_cast<int32_t>(result.bytes));
    if (m_profiler) m_profiler->OnSocketStreamSend(this, result.bytes);
    return static_cast<long>(result.bytes);
  }
  if (status == errSSLWouldBlock) {
    if (!callback) return ERR_INVALIDARG;
    m_sendData = m_sendBuffer;
    // Kept by address and advanced when the write completes, so the iterator must outlive the
    // pending send.
    m_sendIterator = &iterator;
    m_sendLength = count;
    m_sendCallback = std::move(callback);
    WaitFor(m_sendWaitsRead, m_sendWaitsWrite);
    return ERR_IO_PENDING;
  }
  return FailTransfer(status);
}

long SecureSocketStreamMac::Recv(void* buffer, unsigned long length,
                                 SocketStreamCallback callback) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  if (GetState() != STATE_CONNECTED) return ERR_DISCONNECTED;
  if (m_recvCallback) return ERR_BUSY;
  // A zero length is an error here, whereas Send returns 0 for it.
  if (length == 0 || !buffer) return ERR_INVALIDARG;
  if (!m_tls) return ERR_FAILED;
  // Shut down or detached: the connection is gone.
  if (!m_socket.IsValid()) return FailTransfer(ioErr);
  m_tls->SetDescriptor(m_socket.GetHandle());
  const platform::TlsResult result = m_tls->Read(buffer, length);
  const int status = TlsStatus(result);
  if (status == kStatusOk) {
    if (m_profiler) m_profiler->OnSocketStreamRecv(this, result.bytes);
    return static_cast<long>(result.bytes);
  }
  if (status == errSSLWouldBlock) {
    if (!callback) return ERR_INVALIDARG;
    // The retry in OnTransferReadiness fills the caller's buffer, which must stay valid until the
    // callback.
    m_recvBuffer = buffer;
    m_recvSize = length;
    m_recvCallback = std::move(callback);
    WaitFor(m_recvWaitsRead, m_recvWaitsWrite);
    return ERR_IO_PENDING;
  }
  return FailTransfer(status);
}

void SecureSocketStreamMac::OnTransferReadiness(int readiness) {
  SmartPointer<SocketStream> self(this);
  // Either direction can serve either operation, so the event selects one flag of each pair. The
  // receive is retried first, then the send.
  const bool read = readiness == kRead;
  bool& recvWaits = read ? m_recvWaitsRead : m_recvWaitsWrite;
  bool& sendWaits = read ? m_sendWaitsRead : m_sendWaitsWrite;
  if (!recvWaits && !sendWaits) {
    RemoveInterest(readiness);
    return;
  }
  m_tls->SetDescriptor(m_socket.GetHandle());

  if (recvWaits && m_recvCallback) {
    recvWaits = false;
    // Both operations share the interest, so it goes only if the send is not waiting for the same
    // direction.
    if (!sendWaits) RemoveInterest(readiness);
    const platform::TlsResult result = m_tls->Read(m_recvBuffer, m_recvSize);
    const int status = TlsStatus(result);
    if (status == errSSLWouldBlock) {
      WaitFor(m_recvWaitsRead, m_recvWaitsWrite);
    } else {
      // The parked receive is cleared before the callback, which may call Recv again and park a
      // new buffer.
      SocketStreamCallback callback = std::move(m_recvCallback);
      m_recvBuffer = nullptr;
      m_recvSize = 0;
      if (status == kStatusOk) {
        if (m_profiler) m_profiler->OnSocketStreamRecv(this, result.bytes);
        callback(this, static_cast<long>(result.bytes));
      } else {
        if (status == ioErr && read) {
          DebugStringPrintf("SecureSocketStreamMac[%p]::OnSocketThreadRead() do read state:%d unexpect sys error:%d",
                            static_cast<void*>(this), static_cast<int>(GetState()), m_lastSysError);
        }
        // FailTransfer runs before the callback is entered, so the callback already finds the
        // stream in STATE_CLOSED.
        callback(this, FailTransfer(status));
      }
    }
  }

  // Re-read: the receive callback may have closed the stream or sent.
  bool& sendWaitsNow = read ? m_sendWaitsRead : m_sendWaitsWrite;
  if (GetState() != STATE_CONNECTED || !sendWaitsNow || !m_sendCallback) return;
  sendWaitsNow = false;
  // Read again because the receive may have been parked anew, by WaitFor above or from its
  // callback, and then still needs the interest.
  const bool recvWaitsNow = read ? m_recvWaitsRead : m_recvWaitsWrite;
  if (!recvWaitsNow) RemoveInterest(readiness);
  m_tls->SetDescriptor(m_socket.GetHandle());
  const platform::TlsResult result = m_tls->Write(m_sendData, m_sendLength);
  const int status = TlsStatus(result);
  if (status == errSSLWouldBlock) {
    WaitFor(m_sendWaitsRead, m_sendWaitsWrite);
    return;
  }
  SocketStreamCallback callback = std::move(m_sendCallback);
  BlockStream::Iterator* iterator = m_sendIterator;
  m_sendData = nullptr;
  m_sendIterator = nullptr;
  m_sendLength = 0;
  if (status == kStatusOk) {
    // Only a send from an iterator has one to advance, by the bytes accepted and not by the length
    // asked.
    if (iterator) iterator->Move(static_cast<int32_t>(result.bytes));
    if (m_profiler) m_profiler->OnSocketStreamSend(this, result.bytes);
    callback(this, static_cast<long>(result.bytes));
    return;
  }
  if (status == ioErr && read) {
    DebugStringPrintf("SecureSocketStreamMac[%p]::OnSocketThreadRead() do write state:%d unexpect sys error:%d",
                      static_cast<void*>(this), static_cast<int>(GetState()), m_lastSysError);
  }
  callback(this, FailTransfer(status));
}

// Readiness.

void SecureSocketStreamMac::OnSocketThreadRead(int descriptor) {
  // An event for any descriptor but the registered one must not drive the current connection.
  if (descriptor != m_registeredDescriptor) return;
  // A listener accepts through the base and needs no session; OnServerHandshakeReadiness and
  // OnTransferReadiness use m_tls without a check of their own.
  if (!m_tls && GetState() != STATE_LISTENING) return;
  switch (GetState()) {
    case STATE_LISTENING:
      SocketStream::OnSocketThreadRead(descriptor);
      break;
    case STATE_CONNECTING:
      OnHandshakeReadiness(kRead);
      break;
    case STATE_ACCEPTING:
      OnServerHandshakeReadiness(kRead);
      break;
    case STATE_CONNECTED:
      OnTransferReadiness(kRead);
      break;
    default:
      break;
  }
}

void SecureSocketStreamMac::OnSocketThreadWrite(int descriptor) {
  if (descriptor != m_registeredDescriptor || !m_tls) return;
  // There is no listening case, so a writable event leaves a listener alone.
  switch (GetState()) {
    case STATE_CONNECTING:
      OnHandshakeReadiness(kWrite);
      break;
    case STATE_ACCEPTING:
      OnServerHandshakeReadiness(kWrite);
      break;
    case STATE_CONNECTED:
      OnTransferReadiness(kWrite);
      break;
    default:
      break;
  }
}

uint16_t SecureSocketStreamMac::GetNegotiatedCipherSuiteForTesting() const {
  // Without a session the result is 0, and the version getter gives an empty string.
  return m_tls ? m_tls->GetNegotiatedCipherSuite() : 0;
}

std::string SecureSocketStreamMac::GetNegotiatedVersionForTesting() const {
  return m_tls ? m_tls->GetNegotiatedVersion() : std::string();
}

}  // namespace quorvex
