#include "platform/security/TlsSession.h"

#include <errno.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/foundation/Log.h"

namespace platform {

struct TlsSessionAccess {
  static int& TransportError(TlsSession* s) { return s->m_transportError; }
  static bool& TransportEof(TlsSession* s) { return s->m_transportEof; }
  static int Descriptor(TlsSession* s) { return s->m_descriptor; }
  static const TlsSession::PeerVerifier& Verifier(TlsSession* s) { return s->m_verifier; }
  static void Refused(TlsSession* s) { s->m_verifierRefused = true; }
  static bool AskVerifier(TlsSession* s, X509_STORE_CTX* context) {
    TlsPeerTrust trust(context);
    return s->m_verifier(trust);
  }
};

namespace {

// ---------------------------------------------------------------------------
// Descriptor transport. Writes loop until the count is moved or the socket
// would block; a read returns what one call moved (the library reads ahead
// into its buffer, so a short read means the socket is empty for now). Both
// always report what was moved.

int DescriptorWrite(BIO* bio, const char* data, int size) {
  auto* session = static_cast<TlsSession*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const int descriptor = TlsSessionAccess::Descriptor(session);
  int moved = 0;
  while (moved < size) {
    ssize_t n = descriptor < 0 ? (errno = EBADF, -1)
                               : send(descriptor, data + moved, size - moved, MSG_NOSIGNAL);
    if (n > 0) {
      moved += static_cast<int>(n);
      continue;
    }
    if (moved > 0) return moved;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      BIO_set_retry_write(bio);
      return -1;
    }
    TlsSessionAccess::TransportError(session) = n < 0 ? errno : EPIPE;
    return -1;
  }
  return moved;
}

int DescriptorRead(BIO* bio, char* buffer, int size) {
  auto* session = static_cast<TlsSession*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const int descriptor = TlsSessionAccess::Descriptor(session);
  if (size <= 0) return 0;
  for (;;) {
    ssize_t n = descriptor < 0 ? (errno = EBADF, -1) : recv(descriptor, buffer, static_cast<size_t>(size), 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      TlsSessionAccess::TransportEof(session) = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_read(bio);
      return -1;
    }
    TlsSessionAccess::TransportError(session) = errno;
    return -1;
  }
}

long DescriptorControl(BIO*, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

int DescriptorCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* DescriptorMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quorvex descriptor");
    BIO_meth_set_write(m, DescriptorWrite);
    BIO_meth_set_read(m, DescriptorRead);
    BIO_meth_set_ctrl(m, DescriptorControl);
    BIO_meth_set_create(m, DescriptorCreate);
    return m;
  }();
  return method;
}

// ---------------------------------------------------------------------------
// Trust

// The store of the system's anchors that every client context shares. It
// starts empty: parsing the system's bundle costs tens of milliseconds, and
// a client with its own anchor never looks there.
X509_STORE* SystemStore() {
  InitTlsLibrary();
  static X509_STORE* store = X509_STORE_new();
  return store;
}

// Loads the system's anchors into the shared store, once, before the first
// check that consults them. Checks with their own anchors never read the
// store's lookups, so they may run meanwhile.
void LoadSystemAnchors() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (X509_STORE* store = SystemStore()) X509_STORE_set_default_paths(store);
    ERR_clear_error();
  });
}

int VerifyChain(X509_STORE_CTX* context, void*) {
  // The context is shared: the session is the one of the connection whose
  // chain this is.
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* session = ssl ? static_cast<TlsSession*>(SSL_get_app_data(ssl)) : nullptr;
  if (!session) return 0;
  const TlsSession::PeerVerifier& verifier = TlsSessionAccess::Verifier(session);
  if (!verifier) {
    LoadSystemAnchors();
    return X509_verify_cert(context);
  }
  if (!TlsSessionAccess::AskVerifier(session, context)) {
    TlsSessionAccess::Refused(session);
    if (X509_STORE_CTX_get_error(context) == X509_V_OK) {
      X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
    }
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Cipher suites

struct SuiteCatalog {
  struct Suite {
    bool acceptable = false;
    std::string name;  // the library's
  };
  std::vector<uint16_t> order;
  std::map<uint16_t, Suite> suites;
};

bool IsAcceptable(const SSL_CIPHER* cipher) {
  const int cipherNid = SSL_CIPHER_get_cipher_nid(cipher);
  if (cipherNid == NID_undef) return false;  // no encryption
  if (cipherNid == NID_rc4 || cipherNid == NID_des_cbc || cipherNid == NID_des_ede3_cbc) return false;
  if (SSL_CIPHER_get_digest_nid(cipher) == NID_md5) return false;
  if (SSL_CIPHER_get_auth_nid(cipher) == NID_auth_null) return false;
  if (SSL_CIPHER_get_bits(cipher, nullptr) < 128) return false;
  return true;
}

// Never destroyed: socket threads may still look suites up while the
// process runs its exit handlers.
const SuiteCatalog& Catalog() {
  static const SuiteCatalog& catalog = *new SuiteCatalog([] {
    InitTlsLibrary();
    SuiteCatalog c;
    SSL_CTX* context = SSL_CTX_new(TLS_method());
    if (!context) return c;
    if (SSL_CTX_set_cipher_list(context, "ALL:COMPLEMENTOFALL:@SECLEVEL=0") == 1) {
      STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context);
      for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
        if (std::string(SSL_CIPHER_get_version(cipher)) == "TLSv1.3") continue;
        const uint16_t id = SSL_CIPHER_get_protocol_id(cipher);
        c.order.push_back(id);
        c.suites[id] = SuiteCatalog::Suite{IsAcceptable(cipher), SSL_CIPHER_get_name(cipher)};
      }
    }
    SSL_CTX_free(context);
    ERR_clear_error();
    return c;
  }());
  return catalog;
}

void LogLine(const char* format, unsigned value) {
  char line[128];
  snprintf(line, sizeof(line), format, value);
  LogWrite(line);
}

// The library's names of the acceptable suites among these, in their order
// ("A:B:..."); each other one is logged when log is set.
std::string EnabledSuiteNames(const std::vector<uint16_t>& suites, bool log) {
  const SuiteCatalog& catalog = Catalog();
  std::string names;
  for (uint16_t suite : suites) {
    auto found = catalog.suites.find(suite);
    if (found == catalog.suites.end() || !found->second.acceptable) {
      if (log) LogLine("TLS: cipher suite 0x%04X refused", suite);
      continue;
    }
    if (!names.empty()) names += ':';
    names += found->second.name;
  }
  return names;
}

// ---------------------------------------------------------------------------
// Contexts

// What every session of a side shares; everything a session may change is
// set on its own connection object. Making a context costs about as much as
// a handshake, so each side has one for the life of the process.
SSL_CTX* NewContext(TlsSession::Side side) {
  InitTlsLibrary();
  SSL_CTX* context = SSL_CTX_new(side == TlsSession::Side::kServer ? TLS_server_method() : TLS_client_method());
  if (!context) return nullptr;
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  // Whole flights and runs of records in one read instead of a read for
  // each record's header and another for its body.
  SSL_CTX_set_read_ahead(context, 1);
  if (side == TlsSession::Side::kServer) {
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_num_tickets(context, 0);
  } else {
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    if (X509_STORE* store = SystemStore()) SSL_CTX_set1_cert_store(context, store);
    SSL_CTX_set_cert_verify_callback(context, VerifyChain, nullptr);
  }
  return context;
}

// A side's shared context, with a reference for the caller; null when the
// library cannot make one. With cipher names, a context that enables just
// those TLS 1.2 suites: parsing a cipher list costs more than making a
// connection object, and streams use one list or two. Past a few lists the
// caller gets the plain context and sets its list itself (*hasNames false).
SSL_CTX* SharedContext(TlsSession::Side side, const std::string& names, bool* hasNames) {
  constexpr size_t kMaxListContexts = 8;
  static std::mutex mutex;
  static std::map<std::pair<int, std::string>, SSL_CTX*>* contexts = new std::map<std::pair<int, std::string>, SSL_CTX*>;
  const int sideKey = side == TlsSession::Side::kServer ? 1 : 0;
  std::lock_guard<std::mutex> hold(mutex);
  *hasNames = false;
  SSL_CTX* context = nullptr;
  if (!names.empty()) {
    auto found = contexts->find({sideKey, names});
    if (found != contexts->end()) {
      context = found->second;
    } else if (contexts->size() < kMaxListContexts) {
      context = NewContext(side);
      if (context && SSL_CTX_set_cipher_list(context, names.c_str()) != 1) {
        SSL_CTX_free(context);
        context = nullptr;
      }
      ERR_clear_error();
      if (context) contexts->emplace(std::make_pair(sideKey, names), context);
    }
    *hasNames = context != nullptr;
  }
  if (!context) {
    // The plain context of the side is kept under the empty list.
    SSL_CTX*& plain = (*contexts)[{sideKey, std::string()}];
    if (!plain) plain = NewContext(side);
    context = plain;
  }
  if (!context || SSL_CTX_up_ref(context) != 1) {
    *hasNames = false;
    return nullptr;
  }
  return context;
}

// ---------------------------------------------------------------------------
// Parsed certificates and identities

// A server end loads the same PKCS#12 file for every connection it accepts,
// and a client reads the same anchor certificate at every verification:
// parsing runs the key derivation of the file's encryption and MAC, and
// decoding a certificate looks up its algorithms, each time. So the last
// bytes seen and what they parsed into are kept, and the same bytes give
// the same objects again (reference counted, never changed once parsed).
//
// Threads: any thread, under the mutex. One per kind and process, never
// destroyed; each caller gets references of its own.
template <class Parsed>
class LastParsed {
 public:
  // What the bytes parse into, in out; false when they do not.
  bool Find(const unsigned char* data, size_t size, Parsed& out) {
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      if (m_bytes.size() == size && std::equal(m_bytes.begin(), m_bytes.end(), data)) return m_parsed.ShareTo(out);
    }
    Parsed parsed;
    if (!Parsed::Parse(data, size, parsed)) return false;
    std::lock_guard<std::mutex> hold(m_mutex);
    m_bytes.assign(data, data + size);
    m_parsed = std::move(parsed);
    return m_parsed.ShareTo(out);
  }

  static LastParsed& Instance() {
    static LastParsed* instance = new LastParsed;
    return *instance;
  }

 private:
  std::mutex m_mutex;
  std::vector<unsigned char> m_bytes;
  Parsed m_parsed;
};

// The key, certificate and chain of a PKCS#12 file without a passphrase.
struct Identity {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  STACK_OF(X509)* chain = nullptr;

  Identity() = default;
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
  Identity& operator=(Identity&& other) noexcept {
    std::swap(key, other.key);
    std::swap(certificate, other.certificate);
    std::swap(chain, other.chain);
    return *this;
  }
  ~Identity() {
    EVP_PKEY_free(key);
    X509_free(certificate);
    sk_X509_pop_free(chain, X509_free);
  }

  static bool Parse(const unsigned char* data, size_t size, Identity& out) {
    const unsigned char* cursor = data;
    PKCS12* p12 = d2i_PKCS12(nullptr, &cursor, static_cast<long>(size));
    if (!p12) return false;
    const bool ok = PKCS12_parse(p12, "", &out.key, &out.certificate, &out.chain) == 1 && out.key && out.certificate;
    PKCS12_free(p12);
    return ok;
  }
  bool ShareTo(Identity& out) const {
    if (!key || EVP_PKEY_up_ref(key) != 1) return false;
    out.key = key;
    if (X509_up_ref(certificate) != 1) return false;
    out.certificate = certificate;
    return !chain || (out.chain = X509_chain_up_ref(chain)) != nullptr;
  }
};

// One DER certificate, exactly.
struct Certificate {
  X509* certificate = nullptr;

  Certificate() = default;
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;
  Certificate& operator=(Certificate&& other) noexcept {
    std::swap(certificate, other.certificate);
    return *this;
  }
  ~Certificate() { X509_free(certificate); }

  static bool Parse(const unsigned char* data, size_t size, Certificate& out) {
    const unsigned char* cursor = data;
    out.certificate = d2i_X509(nullptr, &cursor, static_cast<long>(size));
    return out.certificate && cursor == data + size;
  }
  bool ShareTo(Certificate& out) const {
    if (!certificate || X509_up_ref(certificate) != 1) return false;
    out.certificate = certificate;
    return true;
  }
};

// ---------------------------------------------------------------------------
// Allocator

void* (*g_allocate)(size_t) = nullptr;
void* (*g_reallocate)(void*, size_t) = nullptr;
void (*g_release)(void*) = nullptr;

void* AllocateHook(size_t size, const char*, int) { return g_allocate(size); }
void* ReallocateHook(void* p, size_t size, const char*, int) { return g_reallocate(p, size); }
void ReleaseHook(void* p, const char*, int) { g_release(p); }

}  // namespace

// ---------------------------------------------------------------------------

TlsPeerTrust::~TlsPeerTrust() {
  if (m_anchors) sk_X509_pop_free(m_anchors, X509_free);
}

bool TlsPeerTrust::SetAnchorCertificate(const void* der, size_t size) {
  if (!der || size == 0 || size > LONG_MAX) return false;
  Certificate anchor;
  const bool parsed = LastParsed<Certificate>::Instance().Find(static_cast<const unsigned char*>(der), size, anchor);
  ERR_clear_error();
  if (!parsed) return false;
  STACK_OF(X509)* anchors = sk_X509_new_null();
  if (!anchors || !sk_X509_push(anchors, anchor.certificate)) {
    if (anchors) sk_X509_free(anchors);
    return false;
  }
  // The stack owns the reference now.
  anchor.certificate = nullptr;
  if (m_anchors) sk_X509_pop_free(m_anchors, X509_free);
  m_anchors = anchors;
  X509_STORE_CTX_set0_trusted_stack(m_context, m_anchors);
  X509_STORE_CTX_set_flags(m_context, X509_V_FLAG_PARTIAL_CHAIN);
  return true;
}

std::string TlsPeerTrust::LeafFingerprintSha256() const {
  X509* leaf = X509_STORE_CTX_get0_cert(m_context);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!leaf || X509_digest(leaf, EVP_sha256(), digest, &length) != 1) {
    ERR_clear_error();
    return std::string();
  }
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0xf]);
  }
  return text;
}

TlsPeerTrust::Evaluation TlsPeerTrust::Evaluate() {
  if (m_evaluated) return m_evaluation;
  m_evaluated = true;
  if (!m_anchors) LoadSystemAnchors();
  const int ok = X509_verify_cert(m_context);
  m_verifyError = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(m_context);
  ERR_clear_error();
  if (ok == 1) {
    m_evaluation = Evaluation::kProceed;
  } else if (ok < 0) {
    m_evaluation = Evaluation::kFatalFailure;
  } else {
    switch (m_verifyError) {
      case X509_V_ERR_HOSTNAME_MISMATCH:
      case X509_V_ERR_IP_ADDRESS_MISMATCH:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      case X509_V_ERR_CERT_HAS_EXPIRED:
      case X509_V_ERR_CERT_NOT_YET_VALID:
      case X509_V_ERR_CERT_UNTRUSTED:
        m_evaluation = Evaluation::kRecoverableFailure;
        break;
      default:
        m_evaluation = Evaluation::kFatalFailure;
        break;
    }
  }
  return m_evaluation;
}

// ---------------------------------------------------------------------------

std::unique_ptr<TlsSession> TlsSession::Create(Side side) { return Create(side, std::vector<uint16_t>()); }

std::unique_ptr<TlsSession> TlsSession::Create(Side side, const std::vector<uint16_t>& suites) {
  InitTlsLibrary();
  ERR_clear_error();
  std::string names = EnabledSuiteNames(suites, false);
  bool contextHasNames = false;
  SSL_CTX* context = SharedContext(side, names, &contextHasNames);
  if (!context) {
    ERR_clear_error();
    return nullptr;
  }
  SSL* ssl = SSL_new(context);
  if (!ssl) {
    SSL_CTX_free(context);
    ERR_clear_error();
    return nullptr;
  }
  std::unique_ptr<TlsSession> session(new TlsSession(side, context, ssl));
  if (contextHasNames) {
    session->m_cipherNames = std::move(names);
  } else if (!names.empty() && SSL_set_cipher_list(ssl, names.c_str()) == 1) {
    session->m_cipherNames = std::move(names);
  }
  SSL_set_app_data(ssl, session.get());
  BIO* bio = BIO_new(DescriptorMethod());
  if (!bio) return nullptr;
  BIO_set_data(bio, session.get());
  SSL_set_bio(ssl, bio, bio);
  if (side == Side::kServer) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
  }
  ERR_clear_error();
  return session;
}

TlsSession::TlsSession(Side side, ssl_ctx_st* context, ssl_st* ssl)
    : m_side(side), m_context(context), m_ssl(ssl) {}

TlsSession::~TlsSession() {
  SSL_free(m_ssl);
  SSL_CTX_free(m_context);
}

void TlsSession::SetDescriptor(int descriptor) { m_descriptor = descriptor < 0 ? -1 : descriptor; }

void TlsSession::UseMemoryTransport() {
  if (m_memoryTransport) return;
  BIO* incoming = BIO_new(BIO_s_mem());
  BIO* outgoing = BIO_new(BIO_s_mem());
  if (!incoming || !outgoing) {
    BIO_free(incoming);
    BIO_free(outgoing);
    return;
  }
  // An empty buffer means "nothing yet", not end of stream.
  BIO_set_mem_eof_return(incoming, -1);
  BIO_set_mem_eof_return(outgoing, -1);
  SSL_set_bio(m_ssl, incoming, outgoing);
  m_memoryTransport = true;
}

size_t TlsSession::PutIncoming(const void* data, size_t size) {
  if (!m_memoryTransport || size == 0 || size > INT_MAX) return 0;
  int n = BIO_write(SSL_get_rbio(m_ssl), data, static_cast<int>(size));
  return n > 0 ? static_cast<size_t>(n) : 0;
}

size_t TlsSession::TakeOutgoing(void* buffer, size_t size) {
  if (!m_memoryTransport || size == 0) return 0;
  int n = BIO_read(SSL_get_wbio(m_ssl), buffer, static_cast<int>(size > INT_MAX ? INT_MAX : size));
  return n > 0 ? static_cast<size_t>(n) : 0;
}

size_t TlsSession::OutgoingSize() const {
  return m_memoryTransport ? BIO_ctrl_pending(SSL_get_wbio(m_ssl)) : 0;
}

bool TlsSession::SetMinimumVersion(Version version) {
  return SSL_set_min_proto_version(m_ssl, version == Version::kTls13 ? TLS1_3_VERSION : TLS1_2_VERSION) == 1;
}

bool TlsSession::SetPeerHostName(const std::string& host) {
  if (host.empty() || host.find('\0') != std::string::npos) return false;
  ERR_clear_error();
  // IP literals are checked against the certificate's addresses and are
  // never sent as server names.
  if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str())) {
    ASN1_OCTET_STRING_free(ip);
    X509_VERIFY_PARAM* param = SSL_get0_param(m_ssl);
    X509_VERIFY_PARAM_set1_host(param, nullptr, 0);
    bool ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    ERR_clear_error();
    return ok;
  }
  ERR_clear_error();
  bool ok = SSL_set_tlsext_host_name(m_ssl, host.c_str()) == 1 && SSL_set1_host(m_ssl, host.c_str()) == 1;
  SSL_set_hostflags(m_ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  ERR_clear_error();
  return ok;
}

const std::vector<uint16_t>& TlsSession::SupportedCipherSuites() { return Catalog().order; }

bool TlsSession::IsAcceptableCipherSuite(uint16_t suite) {
  const SuiteCatalog& catalog = Catalog();
  auto found = catalog.suites.find(suite);
  return found != catalog.suites.end() && found->second.acceptable;
}

bool TlsSession::SetEnabledCipherSuites(const std::vector<uint16_t>& suites) {
  std::string names = EnabledSuiteNames(suites, true);
  if (names.empty()) {
    LogWrite("TLS: no acceptable cipher suite in the list");
    return false;
  }
  // The same list again (an accepted stream gets its listener's; a session
  // made with its list) leaves the connection as it is.
  if (names == m_cipherNames) return true;
  bool ok = SSL_set_cipher_list(m_ssl, names.c_str()) == 1;
  ERR_clear_error();
  if (ok) m_cipherNames = std::move(names);
  return ok;
}

bool TlsSession::UsePkcs12Identity(const void* data, size_t size) {
  if (!data || size == 0 || size > LONG_MAX) return false;
  ERR_clear_error();
  Identity identity;
  bool ok = LastParsed<Identity>::Instance().Find(static_cast<const unsigned char*>(data), size, identity) &&
            SSL_use_cert_and_key(m_ssl, identity.certificate, identity.key, identity.chain, 1) == 1;
  ERR_clear_error();
  return ok;
}

void TlsSession::SetPeerVerifier(PeerVerifier verifier) { m_verifier = std::move(verifier); }

void TlsSession::BeginCall() {
  ERR_clear_error();
  m_transportError = 0;
  m_transportEof = false;
  m_verifierRefused = false;
}

TlsResult TlsSession::Complete(int ret, size_t bytes) {
  TlsResult result;
  if (ret == 1) {
    result.bytes = bytes;
    return result;
  }
  const int error = SSL_get_error(m_ssl, ret);
  const unsigned long queued = ERR_peek_error();
  switch (error) {
    case SSL_ERROR_WANT_READ:
      result.status = TlsStatus::kWantRead;
      break;
    case SSL_ERROR_WANT_WRITE:
      result.status = TlsStatus::kWantWrite;
      break;
    case SSL_ERROR_ZERO_RETURN:
      result.status = TlsStatus::kClosed;
      break;
    default:
      if (m_verifierRefused ||
          (ERR_GET_LIB(queued) == ERR_LIB_SSL && ERR_GET_REASON(queued) == SSL_R_CERTIFICATE_VERIFY_FAILED)) {
        result.status = TlsStatus::kVerifyFailed;
      } else if (m_transportError == ECONNRESET) {
        result.status = TlsStatus::kReset;
        result.sysError = m_transportError;
      } else if (m_transportError == ENOENT) {
        result.status = TlsStatus::kClosed;
      } else if (m_transportError != 0) {
        result.status = TlsStatus::kIoError;
        result.sysError = m_transportError;
      } else if (m_transportEof ||
                 (ERR_GET_LIB(queued) == ERR_LIB_SSL && ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
        result.status = TlsStatus::kClosed;
      } else {
        result.status = TlsStatus::kProtocolError;
      }
      break;
  }
  ERR_clear_error();
  return result;
}

TlsResult TlsSession::Handshake() {
  BeginCall();
  return Complete(SSL_do_handshake(m_ssl), 0);
}

TlsResult TlsSession::Read(void* buffer, size_t size) {
  BeginCall();
  size_t bytes = 0;
  int ret = SSL_read_ex(m_ssl, buffer, size, &bytes);
  return Complete(ret, bytes);
}

TlsResult TlsSession::Write(const void* data, size_t size) {
  if (size == 0) return TlsResult();
  BeginCall();
  size_t bytes = 0;
  int ret = SSL_write_ex(m_ssl, data, size, &bytes);
  return Complete(ret, bytes);
}

void TlsSession::SendCloseAlert() {
  BeginCall();
  if (SSL_is_init_finished(m_ssl)) SSL_shutdown(m_ssl);
  ERR_clear_error();
}

bool TlsSession::IsHandshakeComplete() const { return SSL_is_init_finished(m_ssl) == 1; }

uint16_t TlsSession::GetNegotiatedCipherSuite() const {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(m_ssl);
  return cipher ? SSL_CIPHER_get_protocol_id(cipher) : 0;
}

std::string TlsSession::GetNegotiatedVersion() const { return SSL_get_version(m_ssl); }

size_t TlsSession::BufferedReadable() const {
  int n = SSL_pending(m_ssl);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

void ReleaseTlsThreadState() { OPENSSL_thread_stop(); }

void InitTlsLibrary() {
  static const bool initialised = OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)initialised;
}

bool SetTlsAllocator(void* (*allocate)(size_t), void* (*reallocate)(void*, size_t), void (*release)(void*)) {
  if (!allocate || !reallocate || !release) return false;
  static std::mutex mutex;
  std::lock_guard<std::mutex> hold(mutex);
  if (g_allocate) return false;
  g_allocate = allocate;
  g_reallocate = reallocate;
  g_release = release;
  if (CRYPTO_set_mem_functions(AllocateHook, ReallocateHook, ReleaseHook) == 1) {
    InitTlsLibrary();
    return true;
  }
  g_allocate = nullptr;
  g_reallocate = nullptr;
  g_release = nullptr;
  return false;
}

}  // namespace platform
