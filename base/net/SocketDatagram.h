#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>

#include "base/memory/BlockStream.h"
#include "base/memory/SmartPointer.h"
#include "base/net/SockAddr.h"
#include "base/net/Socket.h"
#include "base/net/SocketErrorCode.h"
#include "base/net/SocketThread.h"

namespace quorvex {

class SocketDatagram;

// Receiver of a datagram socket's traffic, called on its socket thread. The
// data pointer is valid only during the call.
class SocketDatagramRecvFromCallback {
 public:
  virtual void OnSocketDatagramRecvFrom(SocketDatagram* datagram, const SockAddr& from,
                                        const void* data, unsigned long length) = 0;
  virtual void OnSocketDatagramRecvError(SocketDatagram* datagram, int error) = 0;

 protected:
  ~SocketDatagramRecvFromCallback() = default;
};

// An unbound UDP (IPv4) endpoint on a socket thread. Sends are synchronous and
// may come from any thread; while a receive callback is set every arriving
// datagram is handed to it on the socket thread.
class SocketDatagram : public SmartObjectBase, public SocketErrorCode, public SocketThreadCallback {
 public:
  // Null when thread is null or no socket can be opened.
  static SmartPointer<SocketDatagram> Create(SocketThread* thread);

  // One sendto: the byte count, ERR_AGAIN when it would block, ERR_FAILED
  // otherwise. Nothing is queued.
  long SendTo(const SockAddr& to, const void* data, unsigned long length);
  // The iterator's next length bytes as one datagram; the iterator moves past
  // them once sent. ERR_FAILED when fewer bytes remain.
  long SendTo(const SockAddr& to, BlockStream::Iterator& iterator, unsigned long length);
  // The whole stream as one datagram.
  long SendTo(const SockAddr& to, const BlockStream* stream);

  // Any thread. A callback starts receiving, null stops it.
  void SetRecvFromCallback(SocketDatagramRecvFromCallback* callback);

  // Both act on the socket thread (posted there from elsewhere). Shutdown
  // closes the socket; Detach gives the descriptor up without closing it.
  virtual void Shutdown();
  virtual void Detach();
  virtual SocketThread* GetThread() { return m_thread.get(); }
  virtual Socket& GetSocket() { return m_socket; }

  static constexpr unsigned long kRecvBufferSize = 4096;

 protected:
  explicit SocketDatagram(SocketThread* thread);
  ~SocketDatagram() override;
  // Destroys at once on the socket thread, else posts the destruction there.
  void DeleteThis() const override;

  void OnSocketThreadRead(int descriptor) override;
  const SmartObjectBase* GetDispatchOwner() const override { return this; }

 private:
  long SendBytes(const SockAddr& to, const void* data, unsigned long length);
  void RemoveRegistration();

  Socket m_socket;
  const SmartPointer<SocketThread> m_thread;
  // The descriptor as registered and used by SendTo; -1 once shut down or
  // detached.
  std::atomic<int> m_descriptor{-1};
  // Held shared by each send for its system call and taken exclusively to
  // retire the descriptor, so no send can reach a number that was closed and
  // reused by another socket meanwhile.
  std::shared_mutex m_descriptorMutex;
  std::atomic<SocketDatagramRecvFromCallback*> m_callback{nullptr};
  std::unique_ptr<unsigned char[]> m_recvBuffer;
};

}  // namespace quorvex
