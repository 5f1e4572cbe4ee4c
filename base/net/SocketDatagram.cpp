#include "base/net/SocketDatagram.h"

#include <errno.h>

#include <climits>
#include <memory>

#include "base/task/Closure.h"

namespace quorvex {

SmartPointer<SocketDatagram> SocketDatagram::Create(SocketThread* thread) {
  if (!thread) return nullptr;
  SmartPointer<SocketDatagram> datagram(new SocketDatagram(thread));
  if (!datagram->m_socket.IsValid()) return nullptr;
  return datagram;
}

SocketDatagram::SocketDatagram(SocketThread* thread)
    : m_socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP), m_thread(thread) {
  if (!m_socket.IsValid()) return;
  m_socket.SetNonBlock();
  // Linux has no SO_NOSIGPIPE; every send passes MSG_NOSIGNAL instead.
  m_descriptor.store(m_socket.GetHandle(), std::memory_order_release);
}

SocketDatagram::~SocketDatagram() {
  RemoveRegistration();
  m_socket.Close();
}

void SocketDatagram::DeleteThis() const {
  // A loop that is not running cannot run the destruction for us.
  if (m_thread->IsCurrentThread() || m_thread->IsStopped()) {
    delete this;
    return;
  }
  // A closure dropped unrun (the loop stopped first) still destroys the
  // socket, wherever the closure is destroyed.
  struct Destroy {
    void operator()(const SocketDatagram* datagram) const { delete datagram; }
  };
  m_thread->PostClosure(FROM_HERE,
                        [owned = std::unique_ptr<const SocketDatagram, Destroy>(this)] {});
}

void SocketDatagram::RemoveRegistration() {
  int descriptor;
  {
    // Waits for sends still using the descriptor; later ones see -1.
    std::unique_lock<std::shared_mutex> retire(m_descriptorMutex);
    descriptor = m_descriptor.exchange(-1, std::memory_order_acq_rel);
  }
  if (descriptor >= 0) m_thread->SetEvent(descriptor, 0, nullptr);
}

long SocketDatagram::SendBytes(const SockAddr& to, const void* data, unsigned long length) {
  // The raw call, not Socket::SendTo: it may run on any thread and must not
  // write the Socket's last error, which the socket thread owns.
  std::shared_lock<std::shared_mutex> use(m_descriptorMutex);
  int descriptor = m_descriptor.load(std::memory_order_acquire);
  if (descriptor < 0) return ERR_FAILED;
  ssize_t sent =
      ::sendto(descriptor, data, length, MSG_NOSIGNAL, to.GetSockAddr(), to.GetLength());
  if (sent >= 0) return static_cast<long>(sent);
  return Socket::IsWouldBlockError(errno) ? ERR_AGAIN : ERR_FAILED;
}

long SocketDatagram::SendTo(const SockAddr& to, const void* data, unsigned long length) {
  return SendBytes(to, data, length);
}

long SocketDatagram::SendTo(const SockAddr& to, BlockStream::Iterator& iterator,
                            unsigned long length) {
  if (iterator.IsEnd() || iterator.GetRemainSize() < length || length > INT32_MAX) {
    return ERR_FAILED;
  }
  const uint8_t* data = nullptr;
  uint32_t available = 0;
  iterator.GetCurrentBlock(&data, &available);
  long result;
  if (available >= length) {
    result = SendBytes(to, data, length);
  } else {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[length]);
    BlockStream::Iterator cursor = iterator;
    cursor.GetData(copy.get(), static_cast<uint32_t>(length));
    result = SendBytes(to, copy.get(), length);
  }
  if (result >= 0) iterator.Move(static_cast<int32_t>(length));
  return result;
}

long SocketDatagram::SendTo(const SockAddr& to, const BlockStream* stream) {
  if (!stream) return ERR_FAILED;
  BlockStream::Iterator iterator = const_cast<BlockStream*>(stream)->GetIterator();
  return SendTo(to, iterator, stream->GetSize());
}

void SocketDatagram::SetRecvFromCallback(SocketDatagramRecvFromCallback* callback) {
  m_callback.store(callback, std::memory_order_release);
  int descriptor = m_descriptor.load(std::memory_order_acquire);
  if (descriptor < 0) return;
  if (callback) {
    m_thread->SetEvent(descriptor, SocketThread::kEventRead, this);
  } else {
    m_thread->SetEvent(descriptor, 0, nullptr);
  }
}

void SocketDatagram::Shutdown() {
  if (!m_thread->IsCurrentThread() && !m_thread->IsStopped()) {
    m_thread->PostClosure(FROM_HERE, BindSmart(this, &SocketDatagram::Shutdown));
    return;
  }
  RemoveRegistration();
  m_socket.Close();
}

void SocketDatagram::Detach() {
  if (!m_thread->IsCurrentThread() && !m_thread->IsStopped()) {
    m_thread->PostClosure(FROM_HERE, BindSmart(this, &SocketDatagram::Detach));
    return;
  }
  RemoveRegistration();
  m_socket.DetachHandle();
}

void SocketDatagram::OnSocketThreadRead(int descriptor) {
  if (descriptor != m_descriptor.load(std::memory_order_acquire)) {
    // A registration that outlived a shutdown: the descriptor is no longer ours.
    m_thread->SetEvent(descriptor, 0, nullptr);
    return;
  }
  // A callback that drops the last reference must not destroy the buffer it
  // is reading from.
  SmartPointer<SocketDatagram> self(this);
  if (!m_recvBuffer) m_recvBuffer.reset(new unsigned char[kRecvBufferSize]);
  SockAddr from;
  long received = m_socket.RecvFrom(m_recvBuffer.get(), kRecvBufferSize, 0, from);
  SocketDatagramRecvFromCallback* callback = m_callback.load(std::memory_order_acquire);
  if (received > 0) {
    if (callback) {
      callback->OnSocketDatagramRecvFrom(this, from, m_recvBuffer.get(),
                                         static_cast<unsigned long>(received));
    }
    return;
  }
  // An empty datagram is a message like any other on UDP; report it and go on.
  if (received == 0) {
    if (callback) callback->OnSocketDatagramRecvError(this, ERR_DISCONNECTED);
    return;
  }
  const int error = m_socket.LastError();
  // Spurious wake-ups.
  if (Socket::IsWouldBlockError(error) || error == EINTR) return;
  // An ICMP refusal of an earlier send: the channel itself is fine.
  if (error == ECONNREFUSED) {
    if (callback) callback->OnSocketDatagramRecvError(this, ERR_FAILED);
    return;
  }
  m_thread->SetEvent(descriptor, 0, nullptr);
  if (callback) callback->OnSocketDatagramRecvError(this, ERR_FAILED);
}

}  // namespace quorvex
