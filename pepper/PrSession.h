#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "base/memory/SmartPointer.h"
#include "base/net/SocketStream.h"
#include "base/system/FileSystem.h"
#include "base/thread/Lock.h"
#include "protocol/RepSessionHandshake.h"

namespace quorvex {

// Moves the plug-in host handshake's two records over a socket stream: the
// 88-byte request out, then the 24-byte acknowledgement in, each in as many
// partial sends and receives as the stream needs, and reports each outcome
// once through the virtual completions. Keeps the progress per stream in one
// entry, from SendHandshakeRequest until the exchange on that stream ends.
//
// Threads: SendHandshakeRequest, ReceiveHandshakeResponse, CancelHandshake,
// the stream callbacks and the completions run on the stream's socket thread;
// the entry map is that thread's alone. Reference counted: a pending stream
// operation holds a reference through its callback, so the session outlives
// it. The CA file setting may be read and written from any thread.
class PrSession : public SmartObjectBase {
 public:
  static constexpr uint32_t kRequestSize = RepSessionHandshake::kRequestSize;
  static constexpr uint32_t kAckSize = RepSessionHandshake::kReplySize;

  struct HandshakeData {
    uint32_t bytesSent = 0;
    uint32_t bytesReceived = 0;
    RepSessionHandshakeRequest request;
    RepSessionHandshakeAck ack;
  };

  // The CA file plug-in hosts' certificates are verified against (empty:
  // the system's anchors).
  static void SetCACertificateFile(const FileSystem::PathString& path);
  static FileSystem::PathString GetCACertificateFile();

  // Starts sending request on stream, replacing what an earlier exchange on
  // it left.
  void SendHandshakeRequest(SocketStream* stream, const RepSessionHandshakeRequest* request);
  // Starts receiving the acknowledgement; needs the entry a successful send
  // on the same stream left (without one the completion reports failure).
  void ReceiveHandshakeResponse(SocketStream* stream);
  // Forgets the exchange on stream: its pending callbacks complete nothing.
  void CancelHandshake(SocketStream* stream);

  size_t GetHandshakeEntryCountForTesting() const { return m_handshakes.size(); }

 protected:
  PrSession() = default;
  ~PrSession() override = default;

  // Serving side; never called on the device.
  virtual void OnReceiveHandshakeRequestCompleted(SocketStream* stream, const RepSessionHandshakeRequest* request,
                                                  bool success);
  virtual void OnSendHandshakeResponseCompleted(SocketStream* stream, const RepSessionHandshakeRequest* request,
                                                const RepSessionHandshakeAck* ack, bool success);
  // The record pointers point into the entry and are valid during the call.
  virtual void OnSendHandshakeRequestCompleted(SocketStream* stream, const RepSessionHandshakeRequest* request,
                                               bool success);
  virtual void OnReceiveHandshakeResponseCompleted(SocketStream* stream, const RepSessionHandshakeRequest* request,
                                                   const RepSessionHandshakeAck* ack, bool success);

 private:
  void ContinueSend(SocketStream* stream);
  void ContinueReceive(SocketStream* stream);
  void OnSendHandshakeRequest(SocketStream* stream, long result);
  void OnReceiveHandshakeResponse(SocketStream* stream, long result);

  std::map<SocketStream*, HandshakeData> m_handshakes;

  static Lock s_settingsLock;
  static FileSystem::PathString s_sslCACertificateFile GUARDED_BY(s_settingsLock);
};

}  // namespace quorvex
