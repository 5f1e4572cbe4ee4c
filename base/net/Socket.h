#pragma once

#include <sys/socket.h>

#include "base/memory/BlockStream.h"
#include "base/net/SockAddr.h"

namespace quorvex {

// The system calls' failure result.
extern const int kSocketError;

// Owner of one socket descriptor that remembers the errno of its last failed
// call (successful calls leave it alone). Every call that fails returns -1.
// Sends never raise SIGPIPE: MSG_NOSIGNAL is added to every send.
class Socket {
 public:
  Socket() = default;
  // A failure leaves the object without a descriptor and records nothing.
  Socket(int family, int type, int protocol);
  explicit Socket(int handle) : m_handle(handle) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Moves the descriptor and last error into other (closing what other
  // held); this object is left empty with no error.
  void TransferTo(Socket& other);
  // 0 when there is no descriptor; the descriptor is gone either way.
  int Close();
  // Gives the descriptor up without closing it.
  int DetachHandle();

  int Bind(const SockAddr& addr);
  int Connect(const SockAddr& addr);
  int Listen(int backlog);
  // accepted receives the new descriptor (or -1), closing what it held.
  int Accept(SockAddr& from, Socket& accepted);
  // Test seam, any thread: while error is not 0, every Accept of the
  // process fails with it and leaves the connection in the backlog.
  static void SetAcceptErrorForTesting(int error);
  int GetSockName(SockAddr& addr);
  int GetPeerName(SockAddr& addr);

  long Send(const void* data, unsigned long length, int flags);
  // 0 means the peer closed (stream) or an empty datagram arrived.
  long Recv(void* buffer, unsigned long size, int flags);
  // Gathered write of up to count bytes (0: all that remain) from the
  // iterator's position, at most 256 pieces per call. The iterator moves by
  // the bytes written; on failure it stays and kSocketError is returned.
  long SendBlockStream(BlockStream::Iterator& iterator, unsigned long count, int flags);
  long SendTo(const void* data, unsigned long length, int flags, const SockAddr& addr);
  long RecvFrom(void* buffer, unsigned long size, int flags, SockAddr& from);

  int SetSockOpt(int level, int name, const void* value, socklen_t length);
  int GetSockOpt(int level, int name, void* value, socklen_t* length);
  int GetSockOpt(int level, int name, void* value, socklen_t length);
  int SetNonBlock();
  int SetTcpNodelay(bool on);

  int GetHandle() const { return m_handle; }
  bool IsValid() const { return m_handle != -1; }
  int LastError() const { return m_lastError; }

  // True for the errors that mean "try again later": EAGAIN / EWOULDBLOCK
  // and EINPROGRESS.
  static bool IsWouldBlockError(int error);
  // A connected AF_UNIX datagram pair: second receives the pair's first
  // descriptor and first its second. False leaves both unchanged.
  static bool CreatePipe(Socket& first, Socket& second);

  // Most pieces one SendBlockStream call gathers.
  static constexpr int kMaxSendPieces = 256;

 private:
  int Fail();

  int m_handle = -1;
  int m_lastError = 0;
};

}  // namespace quorvex
