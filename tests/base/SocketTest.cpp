/*
 * Runs Socket and SocketErrorCode against real kernel sockets, so the errno values, byte counts
 * and descriptor states checked here come from Linux itself. Loopback UDP and TCP sockets cover
 * addressing, accepting and handing over descriptors, while Unix stream pairs carry the block
 * stream sends. In those, an iterator passes through successive SendBlockStream calls and its
 * remaining size is compared with the bytes reported as written. Raw descriptor numbers are saved
 * before an operation replaces them, because the Socket no longer knows them afterwards.
 */
#include "base/net/Socket.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/net/SocketErrorCode.h"

namespace quorvex {
namespace {

// Blocking receives in these tests give up after ten seconds instead of
// hanging the suite when the code under test loses data.
void BoundReceives(const Socket& socket) {
  timeval limit{10, 0};
  setsockopt(socket.GetHandle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
}

// F_GETFD fails with EBADF on a closed descriptor. The kernel reuses freed numbers, so call this
// before anything else can open a descriptor.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A stream of count blocks holding one byte each (values 0, 1, 2, ...).
void FillOneByteBlocks(BlockStream& stream, int count) {
  for (int i = 0; i < count; ++i) {
    AutoBlock* block = BlockStream::NewBlock(1, 0);
    ASSERT_NE(nullptr, block);
    // The value wraps at 256: block 255 holds 255, block 256 holds 0 and block 299 holds 43.
    block->GetMutableData()[0] = static_cast<uint8_t>(i);
    ASSERT_TRUE(block->SetSize(1));
    stream.PushBack(block);
  }
}

TEST(SocketTest, CloseWithoutDescriptorIsHarmless) {
  Socket socket;
  EXPECT_FALSE(socket.IsValid());
  EXPECT_EQ(0, socket.Close());
  // A repeated Close returns 0 as well and leaves no EBADF behind.
  EXPECT_EQ(0, socket.Close());
  EXPECT_EQ(0, socket.LastError());
}

TEST(SocketTest, FailureRecordsErrnoAndSuccessKeepsIt) {
  Socket udp(AF_INET, SOCK_DGRAM, 0);
  ASSERT_TRUE(udp.IsValid());
  // Datagram sockets cannot listen, which gives a dependable EOPNOTSUPP.
  EXPECT_EQ(kSocketError, udp.Listen(1));
  EXPECT_EQ(EOPNOTSUPP, udp.LastError());
  EXPECT_EQ(0, udp.SetNonBlock());
  // A success does not reset the stored error, so LastError has meaning only after a call that
  // reported failure.
  EXPECT_EQ(EOPNOTSUPP, udp.LastError());

  Socket none;
  EXPECT_EQ(kSocketError, none.Bind(SockAddr(0x7F000001ul, 0)));
  EXPECT_EQ(EBADF, none.LastError());
  // A failed fcntl read records nothing.
  EXPECT_EQ(kSocketError, none.SetNonBlock());
  EXPECT_EQ(EBADF, none.LastError());

  // The invalid address family makes socket creation fail. The constructor leaves LastError at 0,
  // so callers must test IsValid instead.
  Socket bad(-5, SOCK_DGRAM, 0);
  EXPECT_FALSE(bad.IsValid());
  EXPECT_EQ(0, bad.LastError());
}

TEST(SocketTest, WouldBlockErrorsAreLinuxErrnoValues) {
  struct Case {
    int error;
    bool wouldBlock;
  } cases[] = {
      {EAGAIN, true}, {EWOULDBLOCK, true}, {EINPROGRESS, true}, {EINTR, false},
      {0, false},     {ECONNREFUSED, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.wouldBlock, Socket::IsWouldBlockError(c.error)) << c.error;
  }
  // The other platform's EAGAIN and EINPROGRESS numbers are other errors here.
  EXPECT_FALSE(Socket::IsWouldBlockError(35));
  // On Linux 35 is EDEADLK and 36 is ENAMETOOLONG; treating either as a would-block result would
  // make callers wait and retry on a real failure.
  EXPECT_FALSE(Socket::IsWouldBlockError(36));
}

TEST(SocketTest, ErrorToText) {
  // The named codes run without gaps from -1000 to -1010, besides 0. The neighbours -999 and -1011
  // check both edges of that range, where the text falls back to the decimal number.
  struct Case {
    long code;
    const char* text;
  } cases[] = {
      {0, "ERR_OK"},
      {-1000, "ERR_IO_PENDING"},
      {-1001, "ERR_BUSY"},
      {-1002, "ERR_FAILED"},
      {-1003, "ERR_INVALIDARG"},
      {-1004, "ERR_DISCONNECTED"},
      {-1005, "ERR_SECURITY"},
      {-1006, "ERR_AGAIN"},
      {-1007, "ERR_TIMEOUT"},
      {-1008, "ERR_SHUTDOWN"},
      {-1009, "ERR_PROXY"},
      {-1010, "ERR_PROXY_AUTH"},
      {-1011, "-1011"},
      {-999, "-999"},
      {-1, "-1"},
      {512, "512"},
      {8192, "8192"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, SocketErrorCode::ErrorToText(c.code)) << c.code;
}

TEST(SocketTest, CreatePipeMakesAConnectedDatagramPairAndClosesOldDescriptors) {
  Socket first(AF_INET, SOCK_DGRAM, 0);
  Socket second(AF_INET, SOCK_DGRAM, 0);
  int oldFirst = first.GetHandle();
  int oldSecond = second.GetHandle();
  ASSERT_TRUE(Socket::CreatePipe(first, second));
  // The timeout belongs to the descriptor, so it has to be set after CreatePipe has replaced the
  // old one.
  BoundReceives(second);
  // This holds only if the new pair is opened before the old descriptors are closed; otherwise the
  // kernel could give the same numbers out again.
  EXPECT_FALSE(IsOpen(oldFirst));
  EXPECT_FALSE(IsOpen(oldSecond));

  int type = 0;
  EXPECT_EQ(0, first.GetSockOpt(SOL_SOCKET, SO_TYPE, &type, sizeof(type)));
  EXPECT_EQ(SOCK_DGRAM, type);
  EXPECT_EQ(2, first.Send("ab", 2, 0));
  EXPECT_EQ(3, first.Send("cde", 3, 0));
  char buffer[16];
  // Datagrams keep their boundaries: the 16-byte buffer could take all five bytes, yet the first
  // receive returns 2 and the second 3.
  EXPECT_EQ(2, second.Recv(buffer, sizeof(buffer), 0));
  EXPECT_EQ(3, second.Recv(buffer, sizeof(buffer), 0));
  EXPECT_EQ("cde", std::string(buffer, 3));
}

TEST(SocketTest, TransferAndDetach) {
  Socket source(AF_INET, SOCK_DGRAM, 0);
  source.Listen(1);  // records EOPNOTSUPP
  int fd = source.GetHandle();
  Socket target(AF_INET, SOCK_DGRAM, 0);
  int oldTarget = target.GetHandle();
  source.TransferTo(target);
  EXPECT_FALSE(source.IsValid());
  // The recorded error moves along with the descriptor, leaving the source like a fresh Socket.
  EXPECT_EQ(0, source.LastError());
  EXPECT_EQ(fd, target.GetHandle());
  EXPECT_EQ(EOPNOTSUPP, target.LastError());
  EXPECT_FALSE(IsOpen(oldTarget));

  EXPECT_EQ(fd, target.DetachHandle());
  EXPECT_FALSE(target.IsValid());
  EXPECT_TRUE(IsOpen(fd));
  // DetachHandle gives up the descriptor without closing it, so the test has to.
  close(fd);
}

TEST(SocketTest, ListenAcceptAndAddresses) {
  Socket listener(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel pick a free port, which GetSockName then reports for the client to use.
  ASSERT_EQ(0, listener.Bind(SockAddr(0x7F000001ul, 0)));
  ASSERT_EQ(0, listener.Listen(4));
  SockAddr local;
  ASSERT_EQ(0, listener.GetSockName(local));
  EXPECT_EQ(AF_INET, local.GetFamily());
  EXPECT_NE(0, local.Port());

  // Nothing pending on a non-blocking listener: both sides get the errno.
  ASSERT_EQ(0, listener.SetNonBlock());
  SockAddr from;
  // Starts with a live descriptor to show that even a failed Accept closes what the output socket
  // held.
  Socket accepted(AF_INET, SOCK_DGRAM, 0);
  int previous = accepted.GetHandle();
  EXPECT_EQ(kSocketError, listener.Accept(from, accepted));
  EXPECT_TRUE(Socket::IsWouldBlockError(listener.LastError()));
  EXPECT_EQ(listener.LastError(), accepted.LastError());
  EXPECT_FALSE(accepted.IsValid());
  EXPECT_FALSE(IsOpen(previous));

  Socket client(AF_INET, SOCK_STREAM, 0);
  // The kernel completes the handshake through the listen backlog, so this blocking connect
  // returns before Accept is called.
  ASSERT_EQ(0, client.Connect(local));
  ASSERT_EQ(0, client.SetTcpNodelay(true));
  int nodelay = 0;
  EXPECT_EQ(0, client.GetSockOpt(IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof(nodelay)));
  EXPECT_EQ(1, nodelay);
  SockAddr clientName;
  ASSERT_EQ(0, client.GetSockName(clientName));

  pollfd ready = {listener.GetHandle(), POLLIN, 0};
  // The listener is non-blocking, so wait until the connection is pending or Accept could fail
  // with a would-block error.
  ASSERT_EQ(1, poll(&ready, 1, 5000));
  ASSERT_EQ(0, listener.Accept(from, accepted));
  EXPECT_TRUE(accepted.IsValid());
  BoundReceives(accepted);
  EXPECT_EQ(listener.LastError(), accepted.LastError());
  EXPECT_FALSE(from != clientName);
  SockAddr peer;
  ASSERT_EQ(0, accepted.GetPeerName(peer));
  EXPECT_EQ(clientName.ToString(), peer.ToString());

  EXPECT_EQ(5, client.Send("hello", 5, 0));
  char buffer[8];
  EXPECT_EQ(5, accepted.Recv(buffer, sizeof(buffer), 0));
  client.Close();
  // With "hello" already read, the closed peer shows up as 0, not as kSocketError.
  EXPECT_EQ(0, accepted.Recv(buffer, sizeof(buffer), 0));
}

TEST(SocketTest, SendToAndRecvFrom) {
  Socket a(AF_INET, SOCK_DGRAM, 0);
  Socket b(AF_INET, SOCK_DGRAM, 0);
  BoundReceives(b);
  ASSERT_EQ(0, b.Bind(SockAddr(0x7F000001ul, 0)));
  SockAddr bAddr;
  ASSERT_EQ(0, b.GetSockName(bAddr));
  EXPECT_EQ(4, a.SendTo("ping", 4, 0, bAddr));
  SockAddr aAddr;
  // The sender was never bound; its port exists only once SendTo has made the kernel assign one.
  ASSERT_EQ(0, a.GetSockName(aAddr));
  char buffer[16];
  SockAddr from;
  EXPECT_EQ(4, b.RecvFrom(buffer, sizeof(buffer), 0, from));
  // Only ports are compared, since the unbound sender's own name keeps the wildcard address while
  // the receiver sees 127.0.0.1.
  EXPECT_EQ(aAddr.Port(), from.Port());
  EXPECT_EQ("127.0.0.1", from.IPAddrString());
}

TEST(SocketTest, SendBlockStreamGathersAtMost256Pieces) {
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  Socket writer(pair[0]);
  Socket reader(pair[1]);
  BoundReceives(reader);
  BlockStream stream;
  FillOneByteBlocks(stream, 300);
  BlockStream::Iterator it = stream.GetIterator();

  // A count of 0 sets no byte limit, so the piece limit decides: 256 one-byte blocks go out and
  // 300 - 256 = 44 stay for the next call.
  EXPECT_EQ(256, writer.SendBlockStream(it, 0, 0));
  EXPECT_EQ(44u, it.GetRemainSize());
  EXPECT_EQ(44, writer.SendBlockStream(it, 0, 0));
  EXPECT_TRUE(it.IsEnd());

  std::vector<uint8_t> received(400);
  size_t total = 0;
  // A stream may deliver the bytes in several parts. The buffer has room for 400, so surplus bytes
  // could show up in the total.
  while (total < 300) {
    long n = reader.Recv(received.data() + total, received.size() - total, 0);
    ASSERT_GT(n, 0);
    total += static_cast<size_t>(n);
  }
  ASSERT_EQ(300u, total);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(static_cast<uint8_t>(i), received[i]) << i;
}

TEST(SocketTest, SendBlockStreamHonoursCount) {
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  Socket writer(pair[0]);
  Socket reader(pair[1]);
  BoundReceives(reader);
  BlockStream stream;
  std::string text(3000, 'q');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  stream.PushBack(text.data(), static_cast<uint32_t>(text.size()));
  BlockStream::Iterator it = stream.GetIterator();
  // 2000 bytes span the stream's first two blocks.
  EXPECT_EQ(2000, writer.SendBlockStream(it, 2000, 0));
  EXPECT_EQ(1000u, it.GetRemainSize());
  // Continues inside a block at offset 2000. As 2000 % 26 is 24, these seven bytes are "yzabcde",
  // and a wrong resume position would break the final comparison.
  EXPECT_EQ(7, writer.SendBlockStream(it, 7, 0));
  std::string received(2007, '\0');
  size_t total = 0;
  while (total < received.size()) {
    long n = reader.Recv(&received[total], received.size() - total, 0);
    ASSERT_GT(n, 0);
    total += static_cast<size_t>(n);
  }
  EXPECT_EQ(text.substr(0, 2007), received);
}

TEST(SocketTest, SendBlockStreamPartialWriteMovesByBytesWritten) {
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  Socket writer(pair[0]);
  Socket reader(pair[1]);
  BoundReceives(reader);
  int size = 4096;
  ASSERT_EQ(0, writer.SetSockOpt(SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)));
  // Nobody reads from the other end, so a blocking send of 204800 bytes would hang; non-blocking
  // mode turns the full buffer into a short count.
  ASSERT_EQ(0, writer.SetNonBlock());
  BlockStream stream;
  std::string text(200 * 1024, 'z');
  stream.PushBack(text.data(), static_cast<uint32_t>(text.size()));
  BlockStream::Iterator it = stream.GetIterator();

  long written = writer.SendBlockStream(it, 0, 0);
  ASSERT_GT(written, 0);
  ASSERT_LT(written, static_cast<long>(text.size()));
  EXPECT_EQ(text.size() - static_cast<size_t>(written), it.GetRemainSize());

  // Fill the buffer until the write would block: the iterator must not move.
  long more = 0;
  while ((more = writer.SendBlockStream(it, 0, 0)) > 0) {
  }
  // The loop also ends on 0, so this confirms that it stopped on an error.
  ASSERT_EQ(kSocketError, more);
  EXPECT_TRUE(Socket::IsWouldBlockError(writer.LastError()));
  uint32_t remain = it.GetRemainSize();
  EXPECT_EQ(kSocketError, writer.SendBlockStream(it, 0, 0));
  // An unmoved iterator lets the caller retry later without losing or repeating bytes.
  EXPECT_EQ(remain, it.GetRemainSize());
}

// Atomic because the signal handler changes it.
std::atomic<int> g_sigpipes{0};
void CountSigpipe(int) { g_sigpipes.fetch_add(1); }

TEST(SocketTest, SendsToAClosedPeerNeverRaiseSigpipe) {
  struct sigaction counting = {};
  // The default action of SIGPIPE ends the process; counting instead turns a stray signal into an
  // ordinary test failure.
  counting.sa_handler = CountSigpipe;
  struct sigaction previous = {};
  ASSERT_EQ(0, sigaction(SIGPIPE, &counting, &previous));
  g_sigpipes = 0;

  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  Socket writer(pair[0]);
  close(pair[1]);
  EXPECT_EQ(kSocketError, writer.Send("x", 1, 0));
  EXPECT_EQ(EPIPE, writer.LastError());
  BlockStream stream;
  stream.PushBack("abc", 3);
  BlockStream::Iterator it = stream.GetIterator();
  EXPECT_EQ(kSocketError, writer.SendBlockStream(it, 0, 0));
  EXPECT_EQ(EPIPE, writer.LastError());
  EXPECT_EQ(3u, it.GetRemainSize());
  EXPECT_EQ(0, g_sigpipes.load());

  // Signal handlers are process-wide, so the earlier one is put back for later tests.
  sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
}  // namespace quorvex
