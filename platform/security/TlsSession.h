#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;
struct x509_store_ctx_st;
struct stack_st_X509;

namespace platform {

// Outcome of one TLS operation.
enum class TlsStatus {
  kOk,             // done; Read / Write moved TlsResult::bytes
  kWantRead,       // would block until the transport is readable
  kWantWrite,      // would block until the transport is writable
  kClosed,         // the peer closed (close alert or end of stream)
  kReset,          // the connection was reset (ECONNRESET)
  kIoError,        // another transport failure; TlsResult::sysError tells which
  kVerifyFailed,   // the peer's certificate was refused
  kProtocolError,  // any other TLS failure (alert, no common suite, ...)
};

struct TlsResult {
  TlsStatus status = TlsStatus::kOk;
  size_t bytes = 0;
  int sysError = 0;  // errno of the failing transport call (kReset, kIoError)

  bool WouldBlock() const { return status == TlsStatus::kWantRead || status == TlsStatus::kWantWrite; }
};

// The peer's certificate chain while a client session decides whether to
// trust it. Lives only for the duration of the verifier call.
class TlsPeerTrust {
 public:
  enum class Evaluation {
    kProceed,             // chain and name check out
    kRecoverableFailure,  // untrusted root, wrong name, expired, ...
    kFatalFailure,        // malformed or otherwise unusable chain
  };

  ~TlsPeerTrust();
  TlsPeerTrust(const TlsPeerTrust&) = delete;
  TlsPeerTrust& operator=(const TlsPeerTrust&) = delete;

  // Makes the one DER certificate in der the only trusted anchor (the
  // system's anchors are no longer consulted; the anchor need not be a
  // root). False when the bytes are not exactly one certificate.
  bool SetAnchorCertificate(const void* der, size_t size);
  // Checks the chain up to the anchors and the peer name set on the session.
  // Evaluates once; later calls repeat the first answer.
  Evaluation Evaluate();
  // The library's verification error of the evaluation (0 when it passed).
  int VerifyError() const { return m_verifyError; }
  // SHA-256 of the peer's own (leaf) certificate in DER form, as 64
  // lower-case hex digits; empty when the peer sent none.
  std::string LeafFingerprintSha256() const;

 private:
  friend struct TlsSessionAccess;
  explicit TlsPeerTrust(x509_store_ctx_st* context) : m_context(context) {}

  x509_store_ctx_st* m_context;
  stack_st_X509* m_anchors = nullptr;
  bool m_evaluated = false;
  Evaluation m_evaluation = Evaluation::kFatalFailure;
  int m_verifyError = 0;
};

// One TLS endpoint (client or server) over OpenSSL, driven by its owner:
// every operation is tried at once and reports whether it has to wait for
// the transport. The transport is either a non-blocking socket descriptor
// that the session reads and writes itself, or two memory buffers the owner
// pumps. Protocol floor TLS 1.2; TLS 1.3 is allowed.
//
// A client verifies the server: by default against the system's anchors and
// the peer host name; with a verifier installed, the verifier decides. A
// server does not ask for client certificates.
//
// The sessions of a side share the library's context, made once per process
// (one per cipher list for sessions made with one); whatever a session is
// given is its own. Parsed PKCS#12 identities and anchor certificates are
// kept by their bytes, so loading the same file again costs a comparison.
class TlsSession {
 public:
  enum class Side { kClient, kServer };
  enum class Version { kTls12, kTls13 };
  using PeerVerifier = std::function<bool(TlsPeerTrust& trust)>;

  // Null when the library cannot make a context.
  static std::unique_ptr<TlsSession> Create(Side side);
  // The same, starting with the suites SetEnabledCipherSuites(suites) would
  // enable (without its log lines): sessions of one list share the parsed
  // list instead of parsing it each.
  static std::unique_ptr<TlsSession> Create(Side side, const std::vector<uint16_t>& suites);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  Side GetSide() const { return m_side; }

  // Descriptor transport (the default). -1 leaves the session without one:
  // operations then fail as I/O errors (EBADF). The descriptor is never
  // closed here; writes never raise SIGPIPE.
  void SetDescriptor(int descriptor);
  int GetDescriptor() const { return m_descriptor; }

  // Memory transport: the owner feeds what arrived from the peer and takes
  // what is to be sent to it.
  void UseMemoryTransport();
  size_t PutIncoming(const void* data, size_t size);
  size_t TakeOutgoing(void* buffer, size_t size);
  size_t OutgoingSize() const;

  // Below TLS 1.2 is not offered at all.
  bool SetMinimumVersion(Version version);
  // Client: server name indication (host names only) and the name the
  // peer's certificate must carry (a host name or an IP literal).
  bool SetPeerHostName(const std::string& host);
  // Enables exactly these TLS 1.2 suites (IANA numbers) in this order of
  // preference. Weak suites (no encryption, RC4, DES, 3DES, MD5, anonymous,
  // under 128 bits) and unknown numbers are refused and logged; false when
  // nothing acceptable remains. TLS 1.3 suites keep the library's defaults.
  bool SetEnabledCipherSuites(const std::vector<uint16_t>& suites);
  // Every TLS 1.2-and-earlier suite the library knows, in its order of
  // preference, weak ones included.
  static const std::vector<uint16_t>& SupportedCipherSuites();
  static bool IsAcceptableCipherSuite(uint16_t suite);
  // Installs the certificate, key and chain of a PKCS#12 file without a
  // passphrase. False leaves the earlier identity in force.
  bool UsePkcs12Identity(const void* data, size_t size);
  // Client only: replaces the library's own chain check.
  void SetPeerVerifier(PeerVerifier verifier);

  TlsResult Handshake();
  TlsResult Read(void* buffer, size_t size);
  // Returns after the first record has gone out (partial writes). After a
  // would-block the next Write must repeat the same bytes.
  TlsResult Write(const void* data, size_t size);
  // Sends the close alert once, without waiting for the peer's.
  void SendCloseAlert();

  bool IsHandshakeComplete() const;
  // IANA number of the negotiated suite; 0 before the handshake.
  uint16_t GetNegotiatedCipherSuite() const;
  // "TLSv1.2", "TLSv1.3", ...
  std::string GetNegotiatedVersion() const;
  // Decrypted bytes waiting inside the session.
  size_t BufferedReadable() const;

 private:
  friend struct TlsSessionAccess;
  TlsSession(Side side, ssl_ctx_st* context, ssl_st* ssl);

  TlsResult Complete(int ret, size_t bytes);
  void BeginCall();

  Side m_side;
  ssl_ctx_st* m_context;
  ssl_st* m_ssl;
  int m_descriptor = -1;
  bool m_memoryTransport = false;
  PeerVerifier m_verifier;
  // The TLS 1.2 suites last enabled, in the library's names.
  std::string m_cipherNames;
  // Set by the transport and the verify hook during one operation.
  int m_transportError = 0;
  bool m_transportEof = false;
  bool m_verifierRefused = false;
};

// Frees the TLS library's state of the calling thread. Threads that ran TLS
// call it before they end, so the state is not freed again at process exit.
void ReleaseTlsThreadState();

// Initialises the TLS library so that it keeps its global state until the
// process is gone, instead of freeing it from an exit handler: a thread that
// nobody waits for (a socket thread ending itself) may still release its
// state, which takes the library's global locks, while the process exits.
// The library's first initialisation decides this, so every path that may
// be first to use it calls this before anything else of the library (after
// SetTlsAllocator when that is used). Any thread; cheap after the first call.
void InitTlsLibrary();

// Routes the library's allocations through the given functions. Only
// possible before the library allocated anything; false otherwise.
bool SetTlsAllocator(void* (*allocate)(size_t), void* (*reallocate)(void*, size_t),
                     void (*release)(void*));

}  // namespace platform
