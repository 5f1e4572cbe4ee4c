#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/net/SocketStream.h"
#include "base/system/FileSystem.h"

namespace platform {
class TlsSession;
class TlsPeerTrust;
struct TlsResult;
}  // namespace platform

namespace quorvex {

// The socket stream that carries TLS: a client or a server end over the
// stream's own descriptor, keeping every stream's asynchronous contract. Made
// fresh (then Connect or Listen), or over a connected or accepted socket with
// CreateFromSocket (then ReInit or Accept), which is how a plain connection
// is upgraded.
//
// Peer verification is never switched off from outside: a configured CA file
// is the only anchor and fails closed; protocol versions below TLS 1.2 and
// weak suites are refused. A client always checks a name: the configured
// peer name, else the host given to Connect; with neither (an upgraded
// connection without a peer name) the handshake fails with ERR_SECURITY. SetIgnoreCertificateErrors is a local debugging
// aid whose every use is logged.
//
// Threads: as SocketStream. Configuration, ReInit, transfers and the
// handshake run on the socket thread; a server stream in its handshake holds
// a reference on itself until the handshake ends.
class SecureSocketStreamMac : public SocketStream {
 public:
  enum EndpointType { kClientEndpoint = 0, kServerEndpoint = 1 };
  enum ProtocolVersion : int { kSSLProtocol3 = 0, kTLSProtocol1 = 1, kTLSProtocol11 = 2, kTLSProtocol12 = 3 };

  // Each returns a new stream with no reference taken yet. Throws
  // std::runtime_error("SSLCreateContext failed") when the TLS context
  // cannot be made.
  static SecureSocketStreamMac* Create(SocketThread* thread, EndpointType endpoint);
  // state: STATE_CONNECTED for an upgrade, STATE_CLOSED for an accepted socket.
  static SecureSocketStreamMac* CreateFromSocket(Socket& socket, SocketThread* thread, EndpointType endpoint,
                                                 State state);

  // Configuration, on the socket thread before the handshake.
  bool UseCertificateFile(const FileSystem::PathString& path);
  // A PKCS#12 identity without passphrase (server end).
  bool UsePrivateKeyFile(const FileSystem::PathString& path);
  // One DER certificate, read when the peer is verified: it becomes the only
  // trusted anchor.
  bool UseCAFile(const FileSystem::PathString& path);
  bool SetPeerDomainName(const std::string& name);
  // Versions below TLS 1.2 are refused (false, logged).
  bool SetProtocolVersionMin(ProtocolVersion version);
  bool SetCipherList(const std::string& list);
  void SetIgnoreCertificateErrors(bool ignore);
  // Trusts one certificate the normal check refuses: the peer's own
  // certificate whose SHA-256 fingerprint (64 lower-case hex digits) this is,
  // after the user chose to proceed past its error. Any other certificate is
  // still checked and refused as before. Empty removes the exception.
  void SetAcceptedCertificateFingerprint(const std::string& sha256);
  // After the handshake's verification: the fingerprint of the certificate
  // the peer showed (empty before, or when none was seen), and whether it
  // was let through only by the exception above.
  const std::string& GetPeerCertificateFingerprint() const { return m_peerFingerprint; }
  bool IsAcceptedByException() const { return m_acceptedByException; }
  // A fresh TLS session on the current connection; starts the handshake at
  // once when connected. 0, ERR_IO_PENDING (callback follows), ERR_FAILED or
  // ERR_SECURITY.
  long ReInit(EndpointType endpoint, SocketStreamCallback callback);

  long Send(const void* data, unsigned long length, SocketStreamCallback callback) override;
  long Send(BlockStream::Iterator& iterator, unsigned long length,
            SocketStreamCallback callback) override;
  long Recv(void* buffer, unsigned long length, SocketStreamCallback callback) override;
  long Connect(const HostAddr& host, SocketStreamCallback callback) override;
  long ConnectWithTimeout(const HostAddr& host, int timeoutMs,
                          SocketStreamCallback callback) override;
  long Listen(const SockAddr& address, SocketStreamCallback callback) override;
  long Accept(SocketStreamCallback callback) override;
  void Shutdown() override;
  void Detach() override;

  void OnSocketThreadRead(int descriptor) override;
  void OnSocketThreadWrite(int descriptor) override;

  // The default cipher list, used when none is given.
  static const char kDefaultCipherList[];

  // What the TLS session negotiated (0 / empty before the handshake).
  uint16_t GetNegotiatedCipherSuiteForTesting() const;
  std::string GetNegotiatedVersionForTesting() const;

 protected:
  SecureSocketStreamMac(SocketThread* thread, EndpointType endpoint);
  SecureSocketStreamMac(Socket& socket, SocketThread* thread, EndpointType endpoint, State state);
  ~SecureSocketStreamMac() override;

  SmartPointer<SocketStream> NewAcceptedStream(Socket& accepted) override;
  void SetState(State state) override;

 private:
  // Makes the TLS session of endpoint with the cipher list (the default one
  // when empty); throws when the session cannot be made.
  void PrepareSSL(EndpointType endpoint, const std::string& cipherList);
  // Client end: gives the session the name to verify before its first
  // handshake step; false when there is none.
  bool ApplyPeerName();
  // Installs or removes the verifier that runs VerifyPeerCertificate.
  void UpdatePeerVerifier();
  int VerifyPeerCertificate(platform::TlsPeerTrust& trust);
  bool PrepareSendBuffer(unsigned long length);
  // The status of one TLS call, recording which readiness it waits for.
  int TlsStatus(const platform::TlsResult& result);

  // One handshake step: 0, ERR_IO_PENDING, ERR_FAILED or ERR_SECURITY.
  // readiness is the event that led to it (0 when none), for the log line.
  long HandshakeStep(int readiness);
  void OnHandshakeReadiness(int readiness);
  void OnServerHandshakeReadiness(int readiness);
  void OnTransferReadiness(int readiness);
  // Registers the readiness a blocked operation waits for.
  void WaitFor(bool& waitsRead, bool& waitsWrite);
  void ClearWaitFlags();
  // Maps a failed transfer's status to its result and closes the stream.
  long FailTransfer(int status);

  std::unique_ptr<platform::TlsSession> m_tls;
  EndpointType m_endpoint;
  bool m_ignoreCertificateErrors = false;
  std::string m_acceptedFingerprint;
  std::string m_peerFingerprint;
  bool m_acceptedByException = false;
  int32_t m_protocolVersionMin = kTLSProtocol12;
  bool m_tlsWantsRead = false;
  bool m_clientHandshakeWaitsRead = false;
  bool m_clientHandshakeWaitsWrite = false;
  bool m_serverHandshakeWaitsRead = false;
  bool m_serverHandshakeWaitsWrite = false;
  bool m_sendWaitsRead = false;
  bool m_sendWaitsWrite = false;
  bool m_recvWaitsRead = false;
  bool m_recvWaitsWrite = false;
  uint8_t* m_sendBuffer = nullptr;
  unsigned long m_sendBufferUsed = 0;
  unsigned long m_sendBufferCapacity = 0;
  FileSystem::PathString m_certificateFile;
  FileSystem::PathString m_privateKeyFile;
  FileSystem::PathString m_caFile;
  std::string m_cipherList;
  std::string m_peerDomainName;
  // The host of the last Connect, brackets removed.
  std::string m_connectHostName;
  // The current TLS session has its peer name.
  bool m_peerNameApplied = false;
  // Errno of the last failed transport call, for the log lines.
  int m_lastSysError = 0;
  // Held while a server handshake runs (Accept to its end).
  SmartPointer<SecureSocketStreamMac> m_acceptSelf;
};

}  // namespace quorvex
