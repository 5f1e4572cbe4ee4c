/*
 * Wraps the socket system calls around one owned descriptor. Failures mostly pass through Fail,
 * which turns errno into the stored last error and the -1 result. TransferTo, Accept and
 * CreatePipe hand descriptors from one object to another and close what the receiver held before
 * overwriting it. The objects take no lock, so threads that share one must order their calls
 * themselves; only the accept error for tests is atomic.
 */
#include "base/net/Socket.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

namespace quorvex {

const int kSocketError = -1;

Socket::Socket(int family, int type, int protocol) : m_handle(::socket(family, type, protocol)) {
  // IsValid, Close and the destructor test for exactly -1.
  if (m_handle < 0) m_handle = -1;
}

Socket::~Socket() {
  if (m_handle != -1) ::close(m_handle);
}

// Must directly follow the failed call, since another library call may overwrite errno.
int Socket::Fail() {
  m_lastError = errno;
  return kSocketError;
}

void Socket::TransferTo(Socket& other) {
  // Without this, a transfer to itself would close the very descriptor it is meant to move.
  if (&other == this) return;
  other.Close();
  other.m_handle = m_handle;
  other.m_lastError = m_lastError;
  m_handle = -1;
  m_lastError = 0;
}

int Socket::Close() {
  if (m_handle == -1) return 0;
  int result = ::close(m_handle);
  if (result != 0) m_lastError = errno;
  // Cleared even when close fails: Linux has released the number by then, and a second close could
  // hit a descriptor opened since.
  m_handle = -1;
  return result;
}

int Socket::DetachHandle() {
  int handle = m_handle;
  m_handle = -1;
  return handle;
}

int Socket::Bind(const SockAddr& addr) {
  return ::bind(m_handle, addr.GetSockAddr(), addr.GetLength()) == 0 ? 0 : Fail();
}

int Socket::Connect(const SockAddr& addr) {
  return ::connect(m_handle, addr.GetSockAddr(), addr.GetLength()) == 0 ? 0 : Fail();
}

int Socket::Listen(int backlog) { return ::listen(m_handle, backlog) == 0 ? 0 : Fail(); }

namespace {

std::atomic<int> s_acceptErrorForTesting{0};

}  // namespace

void Socket::SetAcceptErrorForTesting(int error) { s_acceptErrorForTesting.store(error); }

int Socket::Accept(SockAddr& from, Socket& accepted) {
  if (const int injected = s_acceptErrorForTesting.load(std::memory_order_relaxed)) {
    accepted.Close();
    m_lastError = injected;
    accepted.m_lastError = injected;
    return kSocketError;
  }
  socklen_t length = SockAddr::kMaxLength;
  // Close-on-exec like every other descriptor the engine opens, so that a
  // child process started later does not keep the connection open.
  int handle = ::accept4(m_handle, from.GetMutableSockAddr(), &length, SOCK_CLOEXEC);
  // Saved first because closing accepted's old descriptor can change errno.
  int error = errno;
  accepted.Close();
  accepted.m_handle = handle < 0 ? -1 : handle;
  if (handle < 0) {
    m_lastError = error;
    accepted.m_lastError = error;
    return kSocketError;
  }
  // Replaces whatever accepted recorded earlier, including an error from closing its old
  // descriptor, with the listener's last error.
  accepted.m_lastError = m_lastError;
  return 0;
}

int Socket::GetSockName(SockAddr& addr) {
  socklen_t length = SockAddr::kMaxLength;
  return ::getsockname(m_handle, addr.GetMutableSockAddr(), &length) == 0 ? 0 : Fail();
}

int Socket::GetPeerName(SockAddr& addr) {
  socklen_t length = SockAddr::kMaxLength;
  return ::getpeername(m_handle, addr.GetMutableSockAddr(), &length) == 0 ? 0 : Fail();
}

long Socket::Send(const void* data, unsigned long length, int flags) {
  ssize_t n = ::send(m_handle, data, length, flags | MSG_NOSIGNAL);
  return n < 0 ? Fail() : static_cast<long>(n);
}

long Socket::Recv(void* buffer, unsigned long size, int flags) {
  ssize_t n = ::recv(m_handle, buffer, size, flags);
  return n < 0 ? Fail() : static_cast<long>(n);
}

long Socket::SendBlockStream(BlockStream::Iterator& iterator, unsigned long count, int /*flags*/) {
  if (count == 0) count = iterator.GetRemainSize();
  iovec pieces[kMaxSendPieces];
  int used = 0;
  unsigned long gathered = 0;
  // The copy walks the blocks while the caller's iterator stays put until the write's result is
  // known.
  BlockStream::Iterator cursor = iterator;
  while (gathered < count && used < kMaxSendPieces) {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    if (!cursor.GetCurrentBlock(&data, &length) || length == 0) break;
    // Trims the last piece: with count 1000 and blocks of 600 bytes, the pieces are 600 and 400.
    if (length > count - gathered) length = static_cast<uint32_t>(count - gathered);
    pieces[used].iov_base = const_cast<uint8_t*>(data);
    pieces[used].iov_len = length;
    ++used;
    gathered += length;
    if (!cursor.Move(static_cast<int32_t>(length))) break;
  }
  // With nothing to gather no system call is made, so 0 here is not a failure.
  if (used == 0) return 0;
  // sendmsg is writev with flags, so a closed peer cannot raise SIGPIPE;
  // descriptors that are not sockets get the plain writev.
  msghdr message = {};
  message.msg_iov = pieces;
  message.msg_iovlen = used;
  ssize_t written = ::sendmsg(m_handle, &message, MSG_NOSIGNAL);
  if (written < 0 && errno == ENOTSOCK) written = ::writev(m_handle, pieces, used);
  if (written < 0) return Fail();
  // A short write moves the iterator by what was taken: 300 of 1000 leaves it 300 bytes on, and
  // the next call resumes there.
  iterator.Move(static_cast<int32_t>(written));
  return static_cast<long>(written);
}

long Socket::SendTo(const void* data, unsigned long length, int flags, const SockAddr& addr) {
  ssize_t n = ::sendto(m_handle, data, length, flags | MSG_NOSIGNAL, addr.GetSockAddr(),
                       addr.GetLength());
  return n < 0 ? Fail() : static_cast<long>(n);
}

long Socket::RecvFrom(void* buffer, unsigned long size, int flags, SockAddr& from) {
  socklen_t length = SockAddr::kMaxLength;
  ssize_t n = ::recvfrom(m_handle, buffer, size, flags, from.GetMutableSockAddr(), &length);
  return n < 0 ? Fail() : static_cast<long>(n);
}

int Socket::SetSockOpt(int level, int name, const void* value, socklen_t length) {
  return ::setsockopt(m_handle, level, name, value, length) == 0 ? 0 : Fail();
}

int Socket::GetSockOpt(int level, int name, void* value, socklen_t* length) {
  return ::getsockopt(m_handle, level, name, value, length) == 0 ? 0 : Fail();
}

int Socket::GetSockOpt(int level, int name, void* value, socklen_t length) {
  // The size the system writes back lands in this function's copy and does not reach the caller.
  return GetSockOpt(level, name, value, &length);
}

int Socket::SetNonBlock() {
  // Sets O_NONBLOCK in one call, where reading and writing the flags take two.
  int on = 1;
  return ::ioctl(m_handle, FIONBIO, &on) == 0 ? 0 : Fail();
}

int Socket::SetTcpNodelay(bool on) {
  int value = on ? 1 : 0;
  return SetSockOpt(IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value));
}

bool Socket::IsWouldBlockError(int error) {
  // EINPROGRESS is what a non-blocking connect reports while under way, so callers can wait for it
  // as for a blocked read or write.
  return error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS;
}

bool Socket::CreatePipe(Socket& first, Socket& second) {
  int pair[2];
  // Both objects are touched only after the pair exists. Datagrams keep message boundaries, so one
  // send is matched by one receive.
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  second.Close();
  second.m_handle = pair[0];
  first.Close();
  first.m_handle = pair[1];
  return true;
}

}  // namespace quorvex
