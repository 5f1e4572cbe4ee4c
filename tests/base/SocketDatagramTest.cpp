/*
 * Runs SocketDatagram against a UDP echo process on the loopback address. The datagram works on a
 * socket thread that reports received data and errors to a DatagramRecorder, and the test thread
 * waits on that log, mostly through NextData, which hands the events out in order. Calls made from
 * the test thread, such as changing the callback or shutting down, take effect on the socket
 * thread, so tests let the loop make its passes before they look at the result. Two further tests
 * follow where the object is destroyed.
 */
#include "base/net/SocketDatagram.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread/WaitableEvent.h"
#include "testing/SourcePath.h"
#include "testing/process/ChildProcess.h"
#include "testing/process/SocketTestSupport.h"

namespace quorvex {
namespace {

// Bounds every wait for the echo peer or the socket thread: only a hang reaches it.
constexpr int kTimeoutMs = 60000;

// testing/peers/udp_echo_peer.py, run with Debian's python3 for at most a
// minute; closing its stdin ends it.
class EchoPeer {
 public:
  // The first line the peer prints is its port. If the process does not start or prints nothing
  // within 10 seconds, the port stays 0, which SetUp treats as failure.
  EchoPeer() {
    if (m_process.Start({"/usr/bin/python3",
                         testing_support::SourcePath("/testing/peers/udp_echo_peer.py"), "60"}) &&
        m_process.ReadUntil([this] { return !m_process.Lines().empty(); }, 10000)) {
      m_port = static_cast<unsigned short>(std::stoi(m_process.Lines()[0]));
    }
  }

  SockAddr Address() const { return SockAddr(0x7F000001ul, m_port); }
  unsigned short Port() const { return m_port; }

 private:
  testing_support::ChildProcess m_process;
  unsigned short m_port = 0;
};

// One callback, either data or an error; code is set for errors, data and from for datagrams.
struct Received {
  bool error;
  int code;
  std::string data;
  SockAddr from;
};

// Turns callbacks on the socket thread into log entries that the test thread can wait for.
class DatagramRecorder : public SocketDatagramRecvFromCallback,
                         public testing_support::WaitableLog<Received> {
 public:
  void OnSocketDatagramRecvFrom(SocketDatagram*, const SockAddr& from, const void* data,
                                unsigned long length) override {
    // Copies the bytes with an explicit length, so zero bytes are kept and nothing refers to the
    // receive buffer afterwards.
    Add(Received{false, 0, std::string(static_cast<const char*>(data), length), from});
  }
  void OnSocketDatagramRecvError(SocketDatagram*, int error) override {
    Add(Received{true, error, std::string(), SockAddr()});
  }
};

using testing_support::RunOnLoop;
using testing_support::SyncPasses;

// Asks the kernel, not the wrapper: F_GETFD fails on a descriptor that has been closed.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A UDP port on 127.0.0.1 that nothing listens on.
SockAddr DeadAddress() {
  // Binding to port 0 makes the kernel choose a free port, which GetSockName then reads back.
  Socket probe(AF_INET, SOCK_DGRAM, 0);
  EXPECT_EQ(0, probe.Bind(SockAddr(0x7F000001ul, 0)));
  SockAddr addr;
  EXPECT_EQ(0, probe.GetSockName(addr));
  return addr;  // the probe closes here
}

// Fills text so that a byte depends on its position. i * 7 alone repeats every 256 bytes; adding i
// / 251 breaks that, so byte 0 is 0 but byte 256 is (1792 + 1) & 0xFF = 1. Blocks that are swapped
// or shifted therefore show up in a comparison.
std::string Pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return text;
}

// Owns the peer, the socket thread and the datagram under test. SetUp creates the thread before
// the datagram that needs it, and TearDown lets go in the opposite order.
class SocketDatagramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(0, m_peer.Port()) << "the echo peer did not start";
    m_thread = SocketThread::Create("DatagramTest");
    ASSERT_TRUE(m_thread->Start());
    m_datagram = SocketDatagram::Create(m_thread);
    ASSERT_TRUE(m_datagram);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at a failed ASSERT, so the pointers may still be null
    // here.
    if (m_datagram) m_datagram->SetRecvFromCallback(nullptr);
    m_datagram = nullptr;
    // Stopped after the datagram was let go, so that its destruction can still take place on the
    // running thread.
    if (m_thread) m_thread->Stop(false);
    m_thread = nullptr;
  }

  // Waits for the next event and checks it is data.
  std::string NextData() {
    // m_seen counts the events already handed out. An event that arrived earlier is returned at
    // once, and a time-out or an error comes back as text, so a failed comparison shows what
    // happened instead.
    size_t next = m_seen + 1;
    if (!m_recorder.WaitForCount(next)) return "<timeout>";
    Received event = m_recorder.Entries()[m_seen++];
    if (event.error) return "<error " + std::to_string(event.code) + ">";
    return event.data;
  }

  EchoPeer m_peer;
  DatagramRecorder m_recorder;
  size_t m_seen = 0;
  SmartPointer<SocketThread> m_thread;
  SmartPointer<SocketDatagram> m_datagram;
};

TEST_F(SocketDatagramTest, EchoRoundTrip) {
  m_datagram->SetRecvFromCallback(&m_recorder);
  EXPECT_EQ(5, m_datagram->SendTo(m_peer.Address(), "hello", 5));
  EXPECT_EQ("hello", NextData());
  // The echo comes from the peer's own port, so the sender must match the address that was sent
  // to.
  Received event = m_recorder.Entries()[0];
  EXPECT_EQ(m_peer.Port(), event.from.Port());
  EXPECT_EQ("127.0.0.1", event.from.IPAddrString());

  // Sends work from the socket thread too.
  long sent = 0;
  // The lambda writes to a local of the test, which is read as soon as RunOnLoop has returned.
  ASSERT_TRUE(RunOnLoop(m_thread, [&] { sent = m_datagram->SendTo(m_peer.Address(), "again", 5); }));
  EXPECT_EQ(5, sent);
  EXPECT_EQ("again", NextData());
}

TEST_F(SocketDatagramTest, DatagramLargerThanTheBufferIsCut) {
  m_datagram->SetRecvFromCallback(&m_recorder);
  const std::string big = Pattern(5000);
  EXPECT_EQ(5000, m_datagram->SendTo(m_peer.Address(), big.data(), big.size()));
  // The first 4096 bytes are delivered; the other 904 are lost, because a UDP read discards what
  // does not fit.
  EXPECT_EQ(big.substr(0, 4096), NextData());
}

TEST_F(SocketDatagramTest, MultiBlockStreamGoesAsOneDatagram) {
  m_datagram->SetRecvFromCallback(&m_recorder);
  const std::string text = Pattern(3000);
  BlockStream stream;
  stream.PushBack(text.data(), static_cast<uint32_t>(text.size()));
  EXPECT_EQ(3000, m_datagram->SendTo(m_peer.Address(), &stream));
  EXPECT_EQ(text, NextData());
  // Sending a stream does not consume it, so iterators can start over from it below.
  EXPECT_EQ(3000u, stream.GetSize());

  // From an iterator: within one block, then across blocks.
  BlockStream::Iterator it = stream.GetIterator();
  ASSERT_TRUE(it.Move(100));
  // The iterator advances by what was sent: 3000 - 100 - 10 leaves 2890.
  EXPECT_EQ(10, m_datagram->SendTo(m_peer.Address(), it, 10));
  EXPECT_EQ(2890u, it.GetRemainSize());
  EXPECT_EQ(text.substr(100, 10), NextData());
  // Continues at offset 110 and stops at 2110, which leaves 890.
  EXPECT_EQ(2000, m_datagram->SendTo(m_peer.Address(), it, 2000));
  EXPECT_EQ(890u, it.GetRemainSize());
  EXPECT_EQ(text.substr(110, 2000), NextData());
}

TEST_F(SocketDatagramTest, SendFailures) {
  m_datagram->SetRecvFromCallback(&m_recorder);
  BlockStream stream;
  stream.PushBack("0123456789", 10);
  BlockStream::Iterator it = stream.GetIterator();
  // One byte more than the stream holds: the whole send is refused and the iterator stays where it
  // was.
  EXPECT_EQ(SocketErrorCode::ERR_FAILED, m_datagram->SendTo(m_peer.Address(), it, 11));
  EXPECT_EQ(10u, it.GetRemainSize());
  // At the end of the data even a single byte is too many.
  ASSERT_TRUE(it.Move(10));
  EXPECT_EQ(SocketErrorCode::ERR_FAILED, m_datagram->SendTo(m_peer.Address(), it, 1));
  EXPECT_EQ(SocketErrorCode::ERR_FAILED,
            m_datagram->SendTo(m_peer.Address(), static_cast<const BlockStream*>(nullptr)));

  SockAddr ipv6;
  ipv6.FromString("[::1]:9");
  // The datagram socket is an IPv4 one, so an IPv6 destination is refused, as is an address
  // without a family.
  EXPECT_EQ(SocketErrorCode::ERR_FAILED, m_datagram->SendTo(ipv6, "x", 1));
  EXPECT_EQ(SocketErrorCode::ERR_FAILED, m_datagram->SendTo(SockAddr(), "x", 1));

  // None of the refused sends reached the peer: the marker echoes first.
  EXPECT_EQ(1, m_datagram->SendTo(m_peer.Address(), "m", 1));
  EXPECT_EQ("m", NextData());
}

TEST_F(SocketDatagramTest, NullCallbackStopsReceivingAndSettingOneRestarts) {
  m_datagram->SetRecvFromCallback(&m_recorder);
  m_datagram->SendTo(m_peer.Address(), "a", 1);
  EXPECT_EQ("a", NextData());

  m_datagram->SetRecvFromCallback(nullptr);
  // The callback is removed on the socket thread. Without this wait the loop might still deliver
  // the next echo to the recorder.
  ASSERT_TRUE(SyncPasses(m_thread));
  m_datagram->SendTo(m_peer.Address(), "b", 1);
  // Wait until the echo sits in the socket, then give the loop its passes.
  pollfd ready = {m_datagram->GetSocket().GetHandle(), POLLIN, 0};
  ASSERT_EQ(1, poll(&ready, 1, kTimeoutMs));
  ASSERT_TRUE(SyncPasses(m_thread));
  EXPECT_EQ(1u, m_recorder.Entries().size());

  m_datagram->SetRecvFromCallback(&m_recorder);
  EXPECT_EQ("b", NextData());
  m_datagram->SendTo(m_peer.Address(), "c", 1);
  EXPECT_EQ("c", NextData());
}

TEST_F(SocketDatagramTest, EmptyDatagramIsReportedAndReceivingGoesOn) {
  m_datagram->SetRecvFromCallback(&m_recorder);
  EXPECT_EQ(0, m_datagram->SendTo(m_peer.Address(), "", 0));
  // A read of 0 bytes is reported with the code that a stream uses for a closed peer. UDP has no
  // such close, so the next datagram must still arrive.
  EXPECT_EQ("<error -1004>", NextData());
  m_datagram->SendTo(m_peer.Address(), "after", 5);
  EXPECT_EQ("after", NextData());
}

// An ICMP refusal of an earlier send is reported once; the channel keeps
// receiving (without the read fallback for POLLERR the loop would spin).
TEST_F(SocketDatagramTest, RefusedSendIsReportedAndReceivingGoesOn) {
  const SockAddr dead = DeadAddress();
  // Linux reports an ICMP refusal to a UDP socket only when it is connected, hence the Connect to
  // the dead address.
  ASSERT_TRUE(RunOnLoop(m_thread, [&] { EXPECT_EQ(0, m_datagram->GetSocket().Connect(dead)); }));
  m_datagram->SetRecvFromCallback(&m_recorder);
  EXPECT_EQ(1, m_datagram->SendTo(dead, "x", 1));
  EXPECT_EQ("<error -1002>", NextData());

  // A connected UDP socket accepts datagrams from its peer alone, so it has to be pointed at the
  // echo peer before an answer can get through.
  ASSERT_TRUE(RunOnLoop(m_thread,
                        [&] { EXPECT_EQ(0, m_datagram->GetSocket().Connect(m_peer.Address())); }));
  m_datagram->SendTo(m_peer.Address(), "y", 1);
  EXPECT_EQ("y", NextData());
}

TEST_F(SocketDatagramTest, ShutdownAndDetachActOnTheSocketThread) {
  SmartPointer<SocketDatagram> other = SocketDatagram::Create(m_thread);
  ASSERT_TRUE(other);
  // Read before Detach, after which the datagram no longer knows its descriptor.
  const int otherFd = other->GetSocket().GetHandle();

  m_datagram->SetRecvFromCallback(&m_recorder);
  m_datagram->Shutdown();
  other->Detach();
  // Shutdown and Detach were called on the test's thread and have to be carried out by the loop
  // first.
  ASSERT_TRUE(SyncPasses(m_thread));
  EXPECT_FALSE(m_datagram->GetSocket().IsValid());
  EXPECT_EQ(SocketErrorCode::ERR_FAILED, m_datagram->SendTo(m_peer.Address(), "x", 1));
  // There is no socket left to watch; the call must simply return.
  m_datagram->SetRecvFromCallback(&m_recorder);

  EXPECT_FALSE(other->GetSocket().IsValid());
  // Detach gives the descriptor up without closing it, so closing is left to the test.
  EXPECT_TRUE(IsOpen(otherFd));
  close(otherFd);
}

// Reports when it is destroyed and whether that happened on its socket thread.
class WatchedDatagram : public SocketDatagram {
 public:
  WatchedDatagram(SocketThread* thread, WaitableEvent* destroyed, bool* onLoop)
      : SocketDatagram(thread), m_destroyed(destroyed), m_onLoop(onLoop) {}
  ~WatchedDatagram() override {
    *m_onLoop = GetThread()->IsCurrentThread();
    // Signalled after the flag is written, so a test that wakes up reads the final value.
    m_destroyed->Set();
  }

 private:
  WaitableEvent* m_destroyed;
  bool* m_onLoop;
};

TEST_F(SocketDatagramTest, LastReleaseElsewhereDestroysOnTheSocketThread) {
  WaitableEvent destroyed(true);
  bool onLoop = false;
  SmartPointer<SocketDatagram> watched(new WatchedDatagram(m_thread, &destroyed, &onLoop));
  watched->SetRecvFromCallback(&m_recorder);
  // Drops the last reference on the test's thread. The destructor is to run on the socket thread,
  // so the test has to wait for it.
  watched = nullptr;
  ASSERT_TRUE(destroyed.WaitForTimeout(kTimeoutMs));
  EXPECT_TRUE(onLoop);
}

TEST_F(SocketDatagramTest, ReleaseAfterTheThreadStoppedDestroysAtOnce) {
  WaitableEvent destroyed(true);
  // Starts as true, so the false expected at the end must have been written by the destructor.
  bool onLoop = true;
  SmartPointer<SocketDatagram> watched(new WatchedDatagram(m_thread, &destroyed, &onLoop));
  // With the loop gone there is nowhere to post the destruction. It has to happen inside the
  // assignment below, which is why the event is checked without waiting.
  ASSERT_TRUE(m_thread->Stop(false));
  watched = nullptr;
  EXPECT_TRUE(destroyed.IsSignaled());
  EXPECT_FALSE(onLoop);
}

}  // namespace
}  // namespace quorvex
