/*
 * Tests SocketStream over real loopback connections, with host names answered by a fake resolver
 * backend. Streams live on a socket thread: OnLoop runs a function there and waits for its result,
 * while completions are written to CallbackLogs that the test thread waits on. A call that returns
 * -1000 is pending and reports through its completion later; another result is final and comes
 * without one. The fixture's Connect builds a listener, a client and the accepted server end,
 * which most tests start from. Tests about time-outs use a fake clock that they move by hand.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/net/SocketStream.h"
#include "base/task/Closure.h"
#include "base/thread/WaitableEvent.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "platform/net/HostResolver.h"
#include "testing/fakes/FakeClock.h"
#include "testing/fakes/FakeHostResolverBackend.h"
#include "testing/process/SocketTestSupport.h"

namespace quorvex {
namespace {

// Bounds waits in real time; it is not a time that a test expects to pass.
constexpr int kTimeoutMs = 60000;
// The result when the lookup uses up the time allowed, as opposed to -1007 when the address is
// known but the connection does not come about.
constexpr long kErrResolve = -1011;

using testing_support::CallbackLog;
using testing_support::Record;
using testing_support::RefusingPort;
using testing_support::RunOnLoop;
using testing_support::SyncLoop;

// Port 0 makes the kernel choose a free port at bind.
const SockAddr kLoopback(0x7F000001ul, 0);

// A loopback listener with a backlog of 0 whose one queue place is taken by
// a filler connection and that never accepts: the kernel drops further SYNs,
// so a connect to it stays in progress.
class FullBacklogListener {
 public:
  FullBacklogListener() {
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    SockAddr any = kLoopback;
    EXPECT_EQ(0, bind(m_listener, any.GetSockAddr(), any.GetLength()));
    EXPECT_EQ(0, listen(m_listener, 0));
    SockAddr bound;
    socklen_t length = SockAddr::kMaxLength;
    // The kernel has chosen the port, so it must be read back. length goes in as the room
    // available and comes back as the size used.
    getsockname(m_listener, bound.GetMutableSockAddr(), &length);
    m_port = bound.Port();
    m_filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // This blocking connect returns although nobody accepts, since the kernel finishes the
    // handshake itself. The queue is thus full before the constructor ends.
    EXPECT_EQ(0, connect(m_filler, bound.GetSockAddr(), bound.GetLength()));
  }
  ~FullBacklogListener() {
    close(m_filler);
    close(m_listener);
  }
  unsigned short Port() const { return m_port; }

 private:
  int m_listener = -1;
  int m_filler = -1;
  unsigned short m_port = 0;
};

// Binds to ::1 instead of just creating a socket, because a machine may know the IPv6 family
// without having the loopback address.
bool Ipv6LoopbackAvailable() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  SockAddr any;
  any.FromString("[::1]:0");
  bool ok = bind(fd, any.GetSockAddr(), any.GetLength()) == 0;
  close(fd);
  return ok;
}

// Looks without reading, so the data stays for the stream's next Recv. A close by the peer counts
// as readable too.
bool WaitReadable(int fd) {
  pollfd entry = {fd, POLLIN, 0};
  return poll(&entry, 1, kTimeoutMs) == 1;
}

// Shared with pending sends, which may read it until their callback.
const std::vector<char>& FillBuffer() {
  // Static, so the memory is still there for a send that is pending when a test stops early.
  static const std::vector<char> buffer(64 * 1024, 'f');
  return buffer;
}

// Sends from the fill buffer until a send has to wait; the result of that
// send (ERR_IO_PENDING, or the failure that stopped it).
// Every send gets a completion that forwards to callback (none when it is
// empty); only the one that waits is kept by the stream.
long SendUntilPending(SocketStream* stream, SocketStreamCallback callback) {
  const std::vector<char>& buffer = FillBuffer();
  // Each send takes its completion by move, so the one callback is shared and every send gets a
  // small forwarder to it.
  auto shared = std::make_shared<SocketStreamCallback>(std::move(callback));
  for (int i = 0; i < 100000; ++i) {
    SocketStreamCallback forward;
    // An empty callback has to reach Send as an empty one. A forwarder wrapped around nothing
    // would look like a real completion, and the refusal with -1003 would not show.
    if (*shared) forward = [shared](SocketStream* s, long r) { (*shared)(s, r); };
    long result = stream->Send(buffer.data(), buffer.size(), std::move(forward));
    // Covers both outcomes: pending, which is -1000, and an error.
    if (result < 0) return result;
  }
  // 100000 sends of 64 KiB were all taken at once, about 6.5 GB; callers see 0 as a failure
  // because they expect a negative result.
  return 0;
}

// Small buffers make an operation wait after little data. Linux doubles the requested size and
// applies a minimum, so no test counts on an exact amount.
void SetBuffers(SocketStream* stream, int size) {
  stream->GetSocket().SetSockOpt(SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  stream->GetSocket().SetSockOpt(SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

// Owns the thread, the resolver backend and the streams. The order in SetUp and TearDown matters:
// the clock and the backend are in place before the thread starts, and are removed after it has
// stopped.
class SocketStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (UseFakeClock()) m_clock = std::make_unique<testing_support::FakeClock>();
    m_backend = std::make_shared<testing_support::FakeHostResolverBackend>();
    platform::HostResolver::SetBackendForTesting(m_backend);
    m_thread = SocketThread::Create("StreamTest");
    ASSERT_TRUE(m_thread->Start());
  }
  void TearDown() override {
    // Streams go on the socket thread, while it still runs.
    RunOnLoop(m_thread.get(), [this] {
      // Released here, on the streams' own thread, so that they are destroyed right away and not
      // by a task that would have to be posted.
      m_client = nullptr;
      {
        // The accept callback uses the same two members on this thread, and tests read them from
        // theirs.
        std::lock_guard<std::mutex> lock(m_serverMutex);
        m_server = nullptr;
        // The first accepted stream is held both here and in m_server, so both must go for it to
        // be destroyed.
        m_accepted.clear();
      }
      m_listener = nullptr;
      m_stream = nullptr;
      m_stream2 = nullptr;
    });
    // Lets the loop work off whatever the releases have queued before it is stopped.
    SyncLoop(m_thread.get());
    m_thread->Stop(false);
    m_thread = nullptr;
    // Resolver answers are delivered through the main loop; those still waiting are run off before
    // the fake backend is taken away.
    platform::RunLoop::Main().RunUntilIdle();
    platform::HostResolver::SetBackendForTesting(nullptr);
    m_clock.reset();
  }
  // Asked by SetUp before it creates anything, so a derived fixture decides by overriding it.
  virtual bool UseFakeClock() const { return false; }

  // A listener on a loopback port, m_client connected to it and m_server the
  // accepted end.
  void Connect() {
    ASSERT_TRUE(RunOnLoop(m_thread.get(), [&] {
      m_listener = SocketStream::Create(m_thread.get());
      ASSERT_EQ(0, m_listener->Listen(kLoopback,
                                      Record(&m_accepts, "accept", [this](SocketStream* s, long) {
                                        // Runs on the socket thread, while tests read these
                                        // members on their own.
                                        std::lock_guard<std::mutex> lock(m_serverMutex);
                                        // The accept callback keeps what it wants.
                                        if (!m_server) m_server = s;
                                        // Keeps every accepted end, including the first, so a test
                                        // that opens a second connection finds its peer at the
                                        // back.
                                        m_accepted.push_back(s);
                                      })));
      // The listener was given port 0, so the real port has to be asked for.
      ASSERT_EQ(0, m_listener->GetSockName(m_listenAddr));
    }));
    // A failed ASSERT inside the lambda leaves only the lambda, not this method. The port is still
    // 0 in that case, so the failure is caught here.
    ASSERT_NE(0, m_listenAddr.Port());
    long result = 0;
    ASSERT_TRUE(RunOnLoop(m_thread.get(), [&] {
      m_client = SocketStream::Create(m_thread.get());
      result = m_client->ConnectWithTimeout(HostAddr(m_listenAddr), kTimeoutMs,
                                            Record(&m_connects, "connect"));
    }));
    // A loopback connect may finish at once or later. In the second case the real result is in the
    // log.
    if (result == -1000) {
      ASSERT_TRUE(m_connects.WaitForCount(1));
      result = m_connects.Entries()[0].result;
    }
    ASSERT_EQ(0, result);
    // The client can be connected before the listener's callback has run, so the server end needs
    // a wait of its own.
    ASSERT_TRUE(m_accepts.WaitForCount(1));
    EXPECT_EQ(0, m_accepts.Entries()[0].result);
    std::lock_guard<std::mutex> lock(m_serverMutex);
    ASSERT_TRUE(m_server);
  }

  // Runs function on the socket thread and returns its result. If it never ran, the odd 12345
  // comes back and stands out in the failed comparison.
  long OnLoop(std::function<long()> function) {
    long result = 12345;
    EXPECT_TRUE(RunOnLoop(m_thread.get(), [&] { result = function(); }));
    return result;
  }

  std::unique_ptr<testing_support::FakeClock> m_clock;
  std::shared_ptr<testing_support::FakeHostResolverBackend> m_backend;
  SmartPointer<SocketThread> m_thread;
  SmartPointer<SocketStream> m_listener;
  SmartPointer<SocketStream> m_client;
  SmartPointer<SocketStream> m_server;
  SockAddr m_listenAddr;
  // Logs outlive every stream (TearDown releases the streams first), so a
  // test that stops early leaves no callback pointing at a dead m_log2.
  CallbackLog m_log;
  CallbackLog m_log2;
  CallbackLog m_accepts;
  CallbackLog m_connects;
  std::mutex m_serverMutex;
  // Streams that a test creates itself. As members they are released by TearDown on the socket
  // thread even when an ASSERT ends the test early.
  SmartPointer<SocketStream> m_stream;
  SmartPointer<SocketStream> m_stream2;
  std::vector<SmartPointer<SocketStream>> m_accepted;
};

// Connect and lookup time-outs run on the fake clock and fire only when the
// test moves it: a test that waits for a connect or an answer is not ended by
// its time-out when the machine stalls.
class SocketStreamFakeClockTest : public SocketStreamTest {
 protected:
  // Makes SetUp install the clock before the socket thread exists.
  bool UseFakeClock() const override { return true; }
};

TEST_F(SocketStreamTest, ConnectAcceptAndAddresses) {
  Connect();
  OnLoop([&] {
    EXPECT_EQ(SocketStream::STATE_LISTENING, m_listener->GetState());
    EXPECT_TRUE(m_client->IsConnected());
    EXPECT_TRUE(m_server->IsConnected());
    SockAddr clientLocal, serverLocal;
    HostAddr clientPeer, serverPeer, listenerPeer;
    EXPECT_EQ(0, m_client->GetSockName(clientLocal));
    EXPECT_EQ(0, m_server->GetSockName(serverLocal));
    EXPECT_EQ(0, m_client->GetPeerName(clientPeer));
    EXPECT_EQ(0, m_server->GetPeerName(serverPeer));
    EXPECT_TRUE(clientPeer.IsResolved());
    // Each end must name the other's local address as its peer.
    EXPECT_EQ(serverLocal.ToString(), clientPeer.GetSockAddr().ToString());
    EXPECT_EQ(clientLocal.ToString(), serverPeer.GetSockAddr().ToString());
    // An accepted connection keeps the port of its listener.
    EXPECT_EQ(m_listenAddr.Port(), serverLocal.Port());
    // A listener has a local address but no peer. The fresh stream below has neither, as it has no
    // socket yet.
    EXPECT_EQ(-1004, m_listener->GetPeerName(listenerPeer));
    SmartPointer<SocketStream> fresh = SocketStream::Create(m_thread.get());
    SockAddr none;
    EXPECT_EQ(-1004, fresh->GetSockName(none));
    EXPECT_EQ(-1004, fresh->GetPeerName(listenerPeer));
    EXPECT_FALSE(fresh->GetSocket().IsValid());
    EXPECT_TRUE(m_client->GetSocket().IsValid());
    return 0;
  });
}

// Counts the completions that reach it; bound weakly.
class WeakOwner : public WeakReceiver {
 public:
  explicit WeakOwner(std::atomic<int>* runs) : m_runs(runs) {}
  // Atomic because completions run on the socket thread and the test reads the total on its own.
  void OnDone(SocketStream*, long) { m_runs->fetch_add(1); }

 private:
  std::atomic<int>* m_runs;
};

// Sets up one receive per case, ends it by data or by a shutdown, and counts whether the owner was
// reached. The stream must complete the receive in any case; just the weak binding may drop the
// call.
TEST_F(SocketStreamTest, ACompletionBoundWeaklyToAReleasedOwnerIsDropped) {
  Connect();
  struct Case {
    const char* name;
    bool releaseOwner;
    bool endByShutdown;  // else by data arriving
    int runs;
  };
  // The shutdown case last: it ends the stream.
  const Case cases[] = {
      {"owner alive, data arrives", false, false, 1},
      {"owner released, data arrives", true, false, 0},
      {"owner released, stream shut down", true, true, 0},
  };
  // Static, because a receive may still be pending on it when an ASSERT leaves the test early.
  static char buffer[8];
  for (const Case& c : cases) {
    std::atomic<int> runs{0};
    auto owner = std::make_unique<WeakOwner>(&runs);
    // Set once the stream has called its completion, whatever the binding
    // did with it.
    auto fired = std::make_shared<WaitableEvent>(true);
    // The wrapper calls the weak binding first and signals afterwards, so runs has its final value
    // once fired is set.
    ASSERT_EQ(-1000, OnLoop([&] {
      return m_client->Recv(buffer, sizeof(buffer),
                            [fired, weak = BindWeak(owner.get(), &WeakOwner::OnDone)](
                                SocketStream* stream, long result) mutable {
                              weak(stream, result);
                              fired->Set();
                            });
    })) << c.name;
    // Released on the socket thread, where its completions run.
    if (c.releaseOwner) OnLoop([&] {
        owner.reset();
        return 0;
      });
    OnLoop([&] {
      if (!c.endByShutdown) return m_server->Send("x", 1, nullptr);
      m_client->Shutdown();
      // 0L and not 0: both returns of the lambda must have the type that Send returns.
      return 0L;
    });
    ASSERT_TRUE(fired->WaitForTimeout(kTimeoutMs)) << c.name;
    EXPECT_EQ(c.runs, runs.load()) << c.name;
    // Destroys the owner that is still alive in the first case; in the other cases it is already
    // gone and this does nothing.
    OnLoop([&] {
      owner.reset();
      return 0;
    });
  }
}

TEST_F(SocketStreamTest, RecvPendsThenGetsDataOrReturnsItAtOnce) {
  Connect();
  static char buffer[64];
  // Nothing has been sent yet, so the receive has to wait.
  EXPECT_EQ(-1000,
            OnLoop([&] { return m_client->Recv(buffer, sizeof(buffer), Record(&m_log, "recv")); }));
  EXPECT_TRUE(OnLoop([&] { return m_client->IsRecvBusy() ? 1 : 0; }));
  EXPECT_EQ(3, OnLoop([&] { return m_server->Send("abc", 3, nullptr); }));
  ASSERT_TRUE(m_log.WaitForCount(1));
  EXPECT_EQ(3, m_log.Entries()[0].result);
  EXPECT_TRUE(m_log.Entries()[0].onSocketThread);
  EXPECT_EQ("abc", std::string(buffer, 3));

  // Data already waiting comes back at once, without a callback.
  EXPECT_EQ(5, OnLoop([&] { return m_server->Send("hello", 5, nullptr); }));
  // Makes sure the bytes have reached the client's socket, so that the Recv below takes the
  // immediate path and not the pending one.
  ASSERT_TRUE(WaitReadable(OnLoop([&] { return m_client->GetSocket().GetHandle(); })));
  EXPECT_EQ(5,
            OnLoop([&] { return m_client->Recv(buffer, sizeof(buffer), Record(&m_log, "recv")); }));
  EXPECT_EQ("hello", std::string(buffer, 5));
  // Gives a callback that was queued by mistake the time to show up. The log must still hold just
  // the one from the first receive.
  ASSERT_TRUE(SyncLoop(m_thread.get()));
  EXPECT_EQ(1u, m_log.Count());
  EXPECT_FALSE(OnLoop([&] { return m_client->IsRecvBusy() ? 1 : 0; }));
}

TEST_F(SocketStreamTest, SecondPendingOperationIsBusyAndNoCallbackIsInvalid) {
  Connect();
  static char buffer[16];
  OnLoop([&] {
    SetBuffers(m_client.get(), 4096);
    // Would wait without a callback: refused and nothing left pending.
    EXPECT_EQ(-1003, m_client->Recv(buffer, sizeof(buffer), nullptr));
    EXPECT_FALSE(m_client->IsRecvBusy());
    // A zero-byte read would be mistaken for the peer closing.
    EXPECT_EQ(-1003, m_client->Recv(buffer, 0, Record(&m_log, "empty")));
    EXPECT_TRUE(m_client->IsConnected());
    // Fills the connection until a send would have to wait. Without a callback that send is
    // refused, so -1003 comes back instead of -1000.
    EXPECT_EQ(-1003, SendUntilPending(m_client.get(), nullptr));
    EXPECT_FALSE(m_client->IsSendBusy());

    EXPECT_EQ(-1000, m_client->Recv(buffer, sizeof(buffer), Record(&m_log, "recv1")));
    EXPECT_EQ(-1001, m_client->Recv(buffer, sizeof(buffer), Record(&m_log, "recv2")));
    // The kernel may have moved queued bytes on to the server's socket
    // meanwhile and take more at once: send until one waits.
    EXPECT_EQ(-1000, SendUntilPending(m_client.get(), Record(&m_log, "send1")));
    EXPECT_EQ(-1001,
              m_client->Send(FillBuffer().data(), FillBuffer().size(), Record(&m_log, "send2")));
    // Busy is reported ahead of the missing callback: -1001, not -1003.
    EXPECT_EQ(-1001, m_client->Send("x", 1, nullptr));
    EXPECT_TRUE(m_client->IsSendBusy());
    EXPECT_TRUE(m_client->IsRecvBusy());
    return 0;
  });
  // The first receive is still the one waiting. The pending send may finish
  // first: the kernel can free send-buffer space without the server reading.
  EXPECT_EQ(2, OnLoop([&] { return m_server->Send("ok", 2, nullptr); }));
  // Entries are looked up by tag because the order in which the receive and the send finish is not
  // fixed.
  const auto find = [](const std::vector<CallbackLog::Entry>& entries, const std::string& tag) {
    return std::find_if(entries.begin(), entries.end(),
                        [&](const CallbackLog::Entry& entry) { return entry.tag == tag; });
  };
  ASSERT_TRUE(m_log.WaitUntil([&](const auto& entries) { return find(entries, "recv1") != entries.end(); }));
  EXPECT_EQ(2, find(m_log.Entries(), "recv1")->result);
  // Drain the server side until the send completes.
  static char sink[65536];
  const auto sent = [&](const auto& entries) { return find(entries, "send1") != entries.end(); };
  // Reads without a callback: when nothing has arrived, the call is refused and the next round
  // tries again. The count bounds the loop if the send never completes.
  for (int i = 0; i < 1000 && !sent(m_log.Entries()); ++i) {
    OnLoop([&] { return m_server->Recv(sink, sizeof(sink), nullptr); });
  }
  ASSERT_TRUE(m_log.WaitUntil(sent));
  ASSERT_TRUE(SyncLoop(m_thread.get()));
  // recv2 and send2 were refused as busy: only the first of each called back.
  const std::vector<CallbackLog::Entry> entries = m_log.Entries();
  ASSERT_EQ(2u, entries.size());
  const long sendResult = find(entries, "send1")->result;
  // A send that waited may complete in part, so any count from 1 to the 65536 bytes offered is
  // right.
  EXPECT_GT(sendResult, 0);
  EXPECT_LE(sendResult, static_cast<long>(FillBuffer().size()));
}

// Drives a sender through its stream's callbacks, one pending send at a time.
class Sender : public SmartObjectBase {
 public:
  // Keeps references to data and done and a plain pointer to the stream, so the caller must keep
  // all three alive until done is signalled.
  Sender(SocketStream* stream, const std::string& data, bool fromBlockStream, size_t chunk,
         WaitableEvent* done)
      : m_stream(stream),
        m_data(data),
        m_fromBlockStream(fromBlockStream),
        m_chunk(chunk),
        m_done(done) {
    m_blocks.PushBack(m_data.data(), static_cast<uint32_t>(m_data.size()));
    m_iterator = m_blocks.GetIterator();
  }
  void Start() { Pump(); }
  // Completion of a send that had to wait: books the bytes and goes on pumping.
  void OnSent(SocketStream*, long result) {
    // One callback per pending send, and none without one.
    if (!m_pending) ++m_unexpectedCallbacks;
    // Cleared before Pump, which sets it again if the next send has to wait.
    m_pending = false;
    ++m_callbacks;
    if (result < 0) {
      m_error = result;
      // Signalled on failure too, so the test can look at m_error at once and does not run into
      // its time-out.
      m_done->Set();
      return;
    }
    Advance(result);
    Pump();
  }
  size_t Sent() const { return m_offset; }
  int Pendings() const { return m_pendings; }
  int Callbacks() const { return m_callbacks; }
  int UnexpectedCallbacks() const { return m_unexpectedCallbacks; }
  long Error() const { return m_error; }

 private:
  // Sends until everything is gone or a send has to wait. Immediate results are handled by the
  // loop, without recursion; after -1000 it returns and OnSent carries on from there.
  void Pump() {
    while (m_offset < m_data.size()) {
      long result;
      if (m_fromBlockStream) {
        // m_chunk plays no part here. How much was taken is known from the result, and Advance
        // checks that the iterator moved by as much.
        result = m_stream->Send(m_iterator, 0, BindSmart(this, &Sender::OnSent));
      } else {
        // Starts at the first unsent byte, so a send that took only part of its chunk is continued
        // correctly. The last chunk is cut to what is left.
        result = m_stream->Send(m_data.data() + m_offset,
                                std::min(m_chunk, m_data.size() - m_offset),
                                BindSmart(this, &Sender::OnSent));
      }
      if (result == -1000) {
        m_pending = true;
        ++m_pendings;
        return;
      }
      if (result < 0) {
        m_error = result;
        break;
      }
      Advance(result);
    }
    // Reached when all is sent or a send failed at once; m_error tells the two apart.
    m_done->Set();
  }
  void Advance(long bytes) {
    m_offset += static_cast<size_t>(bytes);
    // What the iterator has left must equal the bytes not yet sent. The error value 1 is positive,
    // so it cannot be taken for a negative socket result.
    if (m_fromBlockStream && m_iterator.GetRemainSize() != m_data.size() - m_offset) {
      m_error = 1;  // the iterator did not move by what was sent
    }
  }

  SocketStream* m_stream;
  // A reference to the caller's string, not a copy; pending sends read from it.
  const std::string& m_data;
  const bool m_fromBlockStream;
  const size_t m_chunk;
  WaitableEvent* m_done;
  BlockStream m_blocks;
  BlockStream::Iterator m_iterator;
  size_t m_offset = 0;
  bool m_pending = false;
  // Compared with m_callbacks at the end: the two are equal if each wait was answered once.
  int m_pendings = 0;
  int m_callbacks = 0;
  int m_unexpectedCallbacks = 0;
  long m_error = 0;
};

// Reads in small pieces and pauses now and then, so the sender keeps
// running into a full connection.
class SlowReader : public SmartObjectBase {
 public:
  SlowReader(SocketStream* stream, size_t expected, WaitableEvent* done)
      : m_stream(stream), m_expected(expected), m_done(done) {}
  void Start() { Pump(); }
  // Completion of a receive that had to wait. The bytes are moved out of m_buffer before Pump
  // starts the next receive into the same memory.
  void OnReceived(SocketStream*, long result) {
    if (!m_pending) ++m_unexpectedCallbacks;
    m_pending = false;
    ++m_callbacks;
    if (result <= 0) {
      m_error = result;
      m_done->Set();
      return;
    }
    m_data.append(m_buffer, static_cast<size_t>(result));
    m_sincePause += static_cast<size_t>(result);
    Pump();
  }
  void Pump() {
    while (m_data.size() < m_expected) {
      // Pauses after 32 KiB: 33 full reads of 1000 bytes make 33000, which is past 32768. The
      // pause is a delayed task and not a sleep, because the sender runs on this same thread and
      // must get its turn.
      if (m_sincePause >= 32 * 1024) {
        // Reset before posting, or the delayed Pump would find the limit still reached and pause
        // again without reading.
        m_sincePause = 0;
        m_stream->GetThread()->PostDelayedClosure(FROM_HERE, BindSmart(this, &SlowReader::Pump),
                                                  1);
        return;
      }
      long result = m_stream->Recv(m_buffer, sizeof(m_buffer),
                                   BindSmart(this, &SlowReader::OnReceived));
      if (result == -1000) {
        m_pending = true;
        ++m_pendings;
        return;
      }
      // The peer's close or an error ends the reading early; the test then sees too few bytes.
      if (result <= 0) {
        m_error = result;
        break;
      }
      m_data.append(m_buffer, static_cast<size_t>(result));
      m_sincePause += static_cast<size_t>(result);
    }
    m_done->Set();
  }
  const std::string& Data() const { return m_data; }
  int Pendings() const { return m_pendings; }
  int Callbacks() const { return m_callbacks; }
  int UnexpectedCallbacks() const { return m_unexpectedCallbacks; }
  long Error() const { return m_error; }

 private:
  SocketStream* m_stream;
  const size_t m_expected;
  WaitableEvent* m_done;
  // The target of the pending receive, so this object has to live until that receive has
  // completed.
  char m_buffer[1000];
  std::string m_data;
  size_t m_sincePause = 0;
  bool m_pending = false;
  int m_pendings = 0;
  int m_callbacks = 0;
  int m_unexpectedCallbacks = 0;
  long m_error = 0;
};

// Adds up what the stream reports as moved. The totals are plain integers: the test takes the
// profiler off the stream on the socket thread before it reads them.
class ByteCounter final : public SocketStream::Profiler {
 public:
  void OnSocketStreamSend(SocketStream*, unsigned long bytes) override { sent += bytes; }
  void OnSocketStreamRecv(SocketStream*, unsigned long bytes) override { received += bytes; }
  unsigned long sent = 0;
  unsigned long received = 0;
};

// The parameter chooses between sending from an iterator over a BlockStream (true) and from a
// plain buffer (false).
class SocketStreamTransferTest : public SocketStreamTest,
                                 public ::testing::WithParamInterface<bool> {};

TEST_P(SocketStreamTransferTest, MegabytesThroughASlowReaderArriveIntact) {
  const bool fromBlockStream = GetParam();
  Connect();
  // The extra 17 bytes keep the size from being a multiple of the buffer sizes, so the end of the
  // data falls inside a read.
  std::string data(4 * 1024 * 1024 + 17, '\0');
  // Fixed seeds, so a run can be repeated with the same bytes.
  std::mt19937 random(fromBlockStream ? 7 : 11);
  for (char& c : data) c = static_cast<char>(random());

  WaitableEvent sent(true), received(true);
  SmartPointer<Sender> sender(new Sender(m_client.get(), data, fromBlockStream, 1343 * 7, &sent));
  SmartPointer<SlowReader> reader(new SlowReader(m_server.get(), data.size(), &received));
  ByteCounter sendCounter, recvCounter;
  ASSERT_TRUE(RunOnLoop(m_thread.get(), [&] {
    // 16 KiB of buffer against 4 MiB of data: the sender must run into a full connection many
    // times.
    SetBuffers(m_client.get(), 16 * 1024);
    SetBuffers(m_server.get(), 16 * 1024);
    m_client->SetProfiler(&sendCounter);
    m_server->SetProfiler(&recvCounter);
    // The reader starts while nothing has been sent, so its first receive is certain to wait.
    reader->Start();
    sender->Start();
  }));
  ASSERT_TRUE(sent.WaitForTimeout(60000));
  ASSERT_TRUE(received.WaitForTimeout(60000));
  // The counters are locals of this test, so the streams must let go of them on their own thread
  // first.
  ASSERT_TRUE(RunOnLoop(m_thread.get(), [&] {
    m_client->SetProfiler(nullptr);
    m_server->SetProfiler(nullptr);
  }));
  EXPECT_EQ(0, sender->Error());
  EXPECT_EQ(0, reader->Error());
  EXPECT_EQ(data.size(), sender->Sent());
  ASSERT_EQ(data.size(), reader->Data().size());
  // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of data.
  EXPECT_TRUE(data == reader->Data());
  // Both sides had to wait, and every wait ended in exactly one callback.
  EXPECT_GT(sender->Pendings(), 0);
  EXPECT_GT(reader->Pendings(), 0);
  EXPECT_EQ(sender->Pendings(), sender->Callbacks());
  EXPECT_EQ(reader->Pendings(), reader->Callbacks());
  EXPECT_EQ(0, sender->UnexpectedCallbacks());
  EXPECT_EQ(0, reader->UnexpectedCallbacks());
  EXPECT_EQ(data.size(), sendCounter.sent);
  EXPECT_EQ(data.size(), recvCounter.received);
  // The client only sent, so nothing may be booked as received there.
  EXPECT_EQ(0u, sendCounter.received);
}

INSTANTIATE_TEST_SUITE_P(BufferAndBlockStream, SocketStreamTransferTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "BlockStream" : "Buffer";
                         });

TEST_F(SocketStreamTest, PeerCloseEndsReceiveWithDisconnectedAndSendWithShutdown) {
  Connect();
  static char buffer[16];
  OnLoop([&] {
    SetBuffers(m_client.get(), 4096);
    SetBuffers(m_server.get(), 4096);
    // The server never reads, so once the buffers are full the send stays pending.
    EXPECT_EQ(-1000, SendUntilPending(m_client.get(), Record(&m_log, "send")));
    EXPECT_EQ(-1000, m_client->Recv(buffer, sizeof(buffer), Record(&m_log, "recv")));
    // The peer ends its side without reading what was sent.
    EXPECT_EQ(0, shutdown(m_server->GetSocket().GetHandle(), SHUT_WR));
    return 0;
  });
  ASSERT_TRUE(m_log.WaitForCount(2));
  ASSERT_TRUE(SyncLoop(m_thread.get()));
  // The receive notices the close and gets -1004. That ends the stream, and the send still pending
  // is failed with -1008 after it.
  EXPECT_EQ((std::vector<std::string>{"recv:-1004", "send:-1008"}), m_log.Summary());
  // The stream is already closed when the first of the two completions runs.
  EXPECT_EQ(SocketStream::STATE_CLOSED, m_log.Entries()[0].state);
  EXPECT_EQ(SocketStream::STATE_CLOSED, OnLoop([&] { return m_client->GetState(); }));
  // Closed: nothing more moves, and no address is known.
  EXPECT_EQ(-1004, OnLoop([&] { return m_client->Send("x", 1, nullptr); }));
  EXPECT_EQ(-1004, OnLoop([&] { return m_client->Recv(buffer, 1, nullptr); }));
  SockAddr local;
  EXPECT_EQ(-1004, OnLoop([&] { return m_client->GetSockName(local); }));
  EXPECT_EQ(2u, m_log.Count());
}

TEST_F(SocketStreamTest, PeerCloseSeenByAnImmediateReceive) {
  Connect();
  // The descriptor is taken out of the stream before closing it, so the stream does not go on
  // using or closing a number it no longer owns.
  OnLoop([&] { return close(m_server->GetSocket().DetachHandle()); });
  ASSERT_TRUE(WaitReadable(OnLoop([&] { return m_client->GetSocket().GetHandle(); })));
  char buffer[8];
  // No callback is needed, as the close has already arrived and the result comes at once.
  EXPECT_EQ(-1004, OnLoop([&] { return m_client->Recv(buffer, sizeof(buffer), nullptr); }));
  EXPECT_EQ(SocketStream::STATE_CLOSED, OnLoop([&] { return m_client->GetState(); }));
}

TEST_F(SocketStreamTest, ShutdownFromAnotherThreadFailsSendThenReceive) {
  Connect();
  static char buffer[16];
  OnLoop([&] {
    SetBuffers(m_client.get(), 4096);
    SetBuffers(m_server.get(), 4096);
    EXPECT_EQ(-1000, m_client->Recv(buffer, sizeof(buffer), Record(&m_log, "recv")));
    EXPECT_EQ(-1000, SendUntilPending(m_client.get(), Record(&m_log, "send")));
    return 0;
  });
  m_client->Shutdown();  // from the test's thread
  ASSERT_TRUE(m_log.WaitForCount(2));
  ASSERT_TRUE(SyncLoop(m_thread.get()));
  const std::vector<CallbackLog::Entry> entries = m_log.Entries();
  // The pending send is failed first although the receive was started before it.
  EXPECT_EQ((std::vector<std::string>{"send:-1008", "recv:-1008"}), m_log.Summary());
  EXPECT_TRUE(entries[0].onSocketThread);
  EXPECT_TRUE(entries[1].onSocketThread);
  OnLoop([&] {
    EXPECT_FALSE(m_client->GetSocket().IsValid());
    // The state value stays until the next transfer fails.
    EXPECT_EQ(SocketStream::STATE_CONNECTED, m_client->GetState());
    // The socket is gone, so the transfer fails with -1002, and this is what moves the state to
    // closed. A peer's close gives -1004 instead.
    EXPECT_EQ(-1002, m_client->Send("x", 1, nullptr));
    EXPECT_EQ(SocketStream::STATE_CLOSED, m_client->GetState());
    // Never reconnects.
    EXPECT_EQ(-1002, m_client->ConnectWithTimeout(HostAddr(m_listenAddr), 1000,
                                                  Record(&m_log, "connect")));
    m_client->Shutdown();  // a second one does nothing
    return 0;
  });
  // The refused connect was answered directly and the second Shutdown found nothing pending, so
  // the log must not grow.
  ASSERT_TRUE(SyncLoop(m_thread.get()));
  EXPECT_EQ(2u, m_log.Count());
}

TEST_F(SocketStreamTest, DetachHandsTheOpenDescriptorOver) {
  Connect();
  static char buffer[16];
  int handle = -1;
  OnLoop([&] {
    EXPECT_EQ(-1000, m_client->Recv(buffer, sizeof(buffer), Record(&m_log, "recv")));
    // Read before Detach, after which the stream no longer knows the descriptor.
    handle = m_client->GetSocket().GetHandle();
    m_client->Detach();
    return 0;
  });
  ASSERT_TRUE(m_log.WaitForCount(1));
  // The pending receive fails as it would on a shutdown, although the connection itself stays
  // open.
  EXPECT_EQ("recv:-1008", m_log.Summary()[0]);
  EXPECT_FALSE(OnLoop([&] { return m_client->GetSocket().IsValid() ? 1 : 0; }));
  // Still open and still the connection.
  ASSERT_GE(handle, 0);
  // With MSG_NOSIGNAL a broken connection gives an error here and not a SIGPIPE, which would end
  // the whole test process.
  EXPECT_EQ(4, send(handle, "pass", 4, MSG_NOSIGNAL));
  static char got[8];
  // The four bytes may already be there or still be on their way, so both an immediate and a
  // pending result are handled.
  long result = OnLoop([&] { return m_server->Recv(got, sizeof(got), Record(&m_log, "server")); });
  if (result == -1000) {
    ASSERT_TRUE(m_log.WaitForCount(2));
    result = m_log.Entries()[1].result;
  }
  EXPECT_EQ(4, result);
  EXPECT_EQ("pass", std::string(got, 4));
  // After Detach the descriptor belongs to the test.
  close(handle);
}

TEST_F(SocketStreamFakeClockTest, RefusedConnectFails) {
  RefusingPort refusing;
  const long result = OnLoop([&] {
    m_stream = SocketStream::Create(m_thread.get());
    return m_stream->ConnectWithTimeout(HostAddr("127.0.0.1", refusing.Port()), 5000,
                                        Record(&m_log2, "connect"));
  });
  // The kernel may report the refusal during the call or later. Both ways are right, but the
  // failure must be told once: through the result or through the callback.
  if (result == -1000) {
    ASSERT_TRUE(m_log2.WaitForCount(1));
    EXPECT_EQ("connect:-1002", m_log2.Summary()[0]);
  } else {
    EXPECT_EQ(-1002, result);
  }
  ASSERT_TRUE(SyncLoop(m_thread.get()));
  EXPECT_LE(m_log2.Count(), 1u);
  EXPECT_EQ(SocketStream::STATE_CLOSED, OnLoop([&] { return m_stream->GetState(); }));
  // Released on the socket thread, so the stream is destroyed here and now.
  OnLoop([&] {
    m_stream = nullptr;
    return 0;
  });
}

TEST_F(SocketStreamFakeClockTest, RetryFromTheFailureCallbackIsNotEndedByTheOldClose) {
  Connect();
  RefusingPort refusing;
  // The retry waits for its name, so the clean-up queued by the failed
  // attempt's close runs while the retry is pending.
  m_backend->SetHold("retry.test");
  const HostAddr retryHost("retry.test", m_listenAddr.Port());
  const long result = OnLoop([&] {
    m_stream = SocketStream::Create(m_thread.get());
    return m_stream->ConnectWithTimeout(
        HostAddr("127.0.0.1", refusing.Port()), 5000,
        Record(&m_log2, "first", [this, retryHost](SocketStream* s, long) {
          // Runs on the socket thread inside the failure callback, while the first attempt is
          // still being wound up.
          long retry = s->ConnectWithTimeout(retryHost, 5000, Record(&m_log2, "retry"));
          // Logs what the retry call returned, as an entry of its own between the two completions.
          m_log2.Add({"retry-returned", retry, s, s->GetState(), true});
        }));
  });
  // The rest of the test depends on the failure arriving through the callback, so an immediate
  // result stops it here.
  ASSERT_EQ(-1000, result);
  ASSERT_TRUE(m_log2.WaitForCount(2));
  // Lets the clean-up of the first attempt run. The retry must still be resolving after it, with
  // no further log entry.
  ASSERT_TRUE(SyncLoop(m_thread.get()));
  EXPECT_EQ((std::vector<std::string>{"first:-1002", "retry-returned:-1000"}), m_log2.Summary());
  EXPECT_EQ(SocketStream::STATE_RESOLVING, OnLoop([&] { return m_stream->GetState(); }));
  // Exactly one lookup was waiting; the answer leads the retry to the fixture's listener.
  EXPECT_EQ(1, m_backend->CompleteHeld("retry.test", {"127.0.0.1"}));
  // The answer travels through the main loop, which this thread has to run itself. Simply waiting
  // on the log would block it.
  ASSERT_TRUE(platform::RunLoop::Main().RunUntil([&] { return m_log2.Count() > 2; },
                                                 std::chrono::milliseconds(kTimeoutMs)));
  ASSERT_TRUE(SyncLoop(m_thread.get()));
  EXPECT_EQ((std::vector<std::string>{"first:-1002", "retry-returned:-1000", "retry:0"}),
            m_log2.Summary());
  EXPECT_TRUE(OnLoop([&] { return m_stream->IsConnected() ? 1 : 0; }));
}

TEST_F(SocketStreamFakeClockTest, ConnectThroughTheResolverFromAnotherThread) {
  Connect();
  m_backend->SetAddresses("loop.test", {"127.0.0.1"});
  m_stream = SocketStream::Create(m_thread.get());
  // Called on the test's (main) thread: carried out on the socket thread.
  EXPECT_EQ(-1000, m_stream->ConnectWithTimeout(HostAddr("loop.test", m_listenAddr.Port()), 5000,
                                                Record(&m_log2, "connect")));
  // The first call already holds the stream, so the second is refused directly and its callback is
  // never used.
  EXPECT_EQ(-1002, m_stream->ConnectWithTimeout(HostAddr("loop.test", m_listenAddr.Port()), 5000,
                                                Record(&m_log2, "second")));
  ASSERT_TRUE(platform::RunLoop::Main().RunUntil([&] { return m_log2.Count() > 0; },
                                                 std::chrono::milliseconds(kTimeoutMs)));
  ASSERT_TRUE(SyncLoop(m_thread.get()));
  EXPECT_EQ((std::vector<std::string>{"connect:0"}), m_log2.Summary());
  EXPECT_TRUE(m_log2.Entries()[0].onSocketThread);
  HostAddr peer;
  EXPECT_EQ(0, OnLoop([&] { return m_stream->GetPeerName(peer); }));
  EXPECT_EQ(m_listenAddr.ToString(), peer.GetSockAddr().ToString());
  // The refused call must not have started a lookup.
  EXPECT_EQ((std::vector<std::string>{"loop.test"}), m_backend->LookedUp());
  OnLoop([&] {
    m_stream = nullptr;
    return 0;
  });
}

// Counts where its connect entry runs.
class HookedStream : public SocketStream {
 public:
  explicit HookedStream(SocketThread* thread) : SocketStream(thread) {}
  long ConnectWithTimeout(const HostAddr& host, int timeoutMs,
                          SocketStreamCallback callback) override {
    (GetThread()->IsCurrentThread() ? onThread : offThread).fetch_add(1);
    // Off the socket thread the base class posts the call, which comes back through this virtual
    // method on the socket thread. One call from outside is thus counted once in each counter.
    return SocketStream::ConnectWithTimeout(host, timeoutMs, std::move(callback));
  }
  std::atomic<int> onThread{0};
  std::atomic<int> offThread{0};
};

TEST_F(SocketStreamFakeClockTest, ConnectFromAnotherThreadRunsTheOverrideOnTheSocketThread) {
  Connect();
  // m_stream owns the object; the plain pointer is kept to reach the counters.
  HookedStream* hooked = new HookedStream(m_thread.get());
  m_stream = hooked;
  EXPECT_EQ(-1000,
            m_stream->ConnectWithTimeout(HostAddr(m_listenAddr), 5000, Record(&m_log2, "c")));
  ASSERT_TRUE(m_log2.WaitForCount(1));
  EXPECT_EQ("c:0", m_log2.Summary()[0]);
  EXPECT_EQ(1, hooked->offThread.load());
  EXPECT_EQ(1, hooked->onThread.load());

  // A stream that was shut down refuses through the callback.
  m_stream2 = SocketStream::Create(m_thread.get());
  m_stream2->Shutdown();
  // Shutdown was called from this thread, so the loop has to carry it out before the connect is
  // tried.
  ASSERT_TRUE(SyncLoop(m_thread.get()));
  // From this thread the call can only answer -1000; the refusal with -1002 follows in the
  // callback. On the socket thread the same refusal is returned directly.
  EXPECT_EQ(-1000,
            m_stream2->ConnectWithTimeout(HostAddr(m_listenAddr), 5000, Record(&m_log2, "d")));
  ASSERT_TRUE(m_log2.WaitForCount(2));
  EXPECT_EQ("d:-1002", m_log2.Summary()[1]);
  EXPECT_EQ(SocketStream::STATE_CLOSED, OnLoop([&] { return m_stream2->GetState(); }));
}

TEST_F(SocketStreamFakeClockTest, NameResolvingToIPv6Connects) {
  if (!Ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback";
  m_backend->SetAddresses("loop6.test", {"::1"});
  SockAddr listenAddr;
  ASSERT_TRUE(RunOnLoop(m_thread.get(), [&] {
    m_stream2 = SocketStream::Create(m_thread.get());
    SockAddr any;
    any.FromString("[::1]:0");
    ASSERT_EQ(0, m_stream2->Listen(any, Record(&m_accepts, "accept")));
    ASSERT_EQ(0, m_stream2->GetSockName(listenAddr));
    // A stream without a socket gives 0 here, which fails the comparison; otherwise the family of
    // the bound address is checked.
    EXPECT_EQ(AF_INET6, m_stream2->GetSocket().GetHandle() >= 0 ? listenAddr.GetFamily() : 0);
    m_stream = SocketStream::Create(m_thread.get());
    // Pending for certain, because the name has to be looked up first.
    EXPECT_EQ(-1000, m_stream->ConnectWithTimeout(HostAddr("loop6.test", listenAddr.Port()), 5000,
                                                  Record(&m_log2, "connect")));
  }));
  ASSERT_TRUE(platform::RunLoop::Main().RunUntil([&] { return m_log2.Count() > 0; },
                                                 std::chrono::milliseconds(kTimeoutMs)));
  EXPECT_EQ("connect:0", m_log2.Summary()[0]);
  ASSERT_TRUE(m_accepts.WaitForCount(1));
  SockAddr local;
  EXPECT_EQ(0, OnLoop([&] { return m_stream->GetSockName(local); }));
  // The client's own address is IPv6 too, so its socket was made for the family of the resolved
  // address.
  EXPECT_EQ(AF_INET6, local.GetFamily());
  OnLoop([&] {
    m_stream2 = nullptr;
    m_stream = nullptr;
    return 0;
  });
}

TEST_F(SocketStreamFakeClockTest, SecondConnectWhileResolvingFailsAndShutdownEndsTheFirst) {
  m_backend->SetHold("held.test");
  OnLoop([&] {
    m_stream = SocketStream::Create(m_thread.get());
    // Neither a missing callback nor an empty host may change the stream. It stays closed, and the
    // valid connect after them still works.
    EXPECT_EQ(-1003, m_stream->ConnectWithTimeout(HostAddr("held.test", 80), 5000, nullptr));
    EXPECT_EQ(-1003, m_stream->ConnectWithTimeout(HostAddr(), 5000, Record(&m_log2, "empty")));
    EXPECT_EQ(SocketStream::STATE_CLOSED, m_stream->GetState());
    EXPECT_EQ(-1000, m_stream->ConnectWithTimeout(HostAddr("held.test", 80), 5000,
                                                  Record(&m_log2, "first")));
    EXPECT_EQ(SocketStream::STATE_RESOLVING, m_stream->GetState());
    // This address needs no lookup, but the stream is busy resolving and refuses any further
    // connect or listen.
    EXPECT_EQ(-1002, m_stream->ConnectWithTimeout(HostAddr("10.0.0.1", 80), 5000,
                                                  Record(&m_log2, "second")));
    EXPECT_EQ(-1002, m_stream->Listen(kLoopback, Record(&m_log2, "listen")));
    return 0;
  });
  // Called from the test's thread; the pending connect is then failed with -1008 by the socket
  // thread.
  m_stream->Shutdown();
  ASSERT_TRUE(m_log2.WaitForCount(1));
  // A late answer changes nothing.
  m_backend->CompleteHeld("held.test", {"127.0.0.1"});
  platform::RunLoop::Main().RunUntilIdle();
  // The name's late answer has passed the main loop and may have reached this one. The stream must
  // ignore it, so the log keeps its single entry.
  ASSERT_TRUE(SyncLoop(m_thread.get()));
  EXPECT_EQ((std::vector<std::string>{"first:-1008"}), m_log2.Summary());
  OnLoop([&] {
    m_stream = nullptr;
    return 0;
  });
}

TEST_F(SocketStreamTest, ListenOnAPortInUseFails) {
  Connect();
  OnLoop([&] {
    // Destroyed at the end of the lambda, and therefore on the socket thread.
    SmartPointer<SocketStream> second = SocketStream::Create(m_thread.get());
    EXPECT_EQ(-1002, second->Listen(m_listenAddr, Record(&m_log2, "accept")));
    EXPECT_EQ(SocketStream::STATE_CLOSED, second->GetState());
    SockAddr none;
    // The failed Listen leaves the stream without a socket and so without an address.
    EXPECT_EQ(-1004, second->GetSockName(none));
    // A stream that already listens refuses to listen again, even on a free port.
    EXPECT_EQ(-1002, m_listener->Listen(kLoopback, Record(&m_log2, "again")));
    return 0;
  });
  EXPECT_EQ(0u, m_log.Count());
}

// Notes the thread it was destroyed on.
class ObservedStream : public SocketStream {
 public:
  ObservedStream(SocketThread* thread, std::atomic<int>* onSocketThread, WaitableEvent* gone)
      : SocketStream(thread), m_onSocketThread(onSocketThread), m_gone(gone) {}
  // The result is stored before the event is set, so a test that wakes up reads the final value.
  ~ObservedStream() override {
    m_onSocketThread->store(GetThread()->IsCurrentThread() ? 1 : 0);
    m_gone->Set();
  }

 private:
  std::atomic<int>* m_onSocketThread;
  WaitableEvent* m_gone;
};

TEST_F(SocketStreamFakeClockTest, LastReleaseElsewhereDestroysOnTheSocketThread) {
  Connect();
  // -1 means the destructor has not run; it stores 1 on the socket thread and 0 elsewhere.
  std::atomic<int> onSocketThread{-1};
  WaitableEvent gone(true);
  {
    SmartPointer<SocketStream> stream(new ObservedStream(m_thread.get(), &onSocketThread, &gone));
    // Connected and waiting for data, so it is registered with the thread.
    EXPECT_EQ(-1000,
              stream->ConnectWithTimeout(HostAddr(m_listenAddr), 5000, Record(&m_log2, "c")));
    ASSERT_TRUE(m_log2.WaitForCount(1));
    // Static, as the receive is still pending on it when the stream goes away.
    static char buffer[8];
    EXPECT_EQ(-1000,
              OnLoop([&] { return stream->Recv(buffer, sizeof(buffer), Record(&m_log2, "r")); }));
  }  // released on the test's thread
  ASSERT_TRUE(gone.WaitForTimeout(kTimeoutMs));
  EXPECT_EQ(1, onSocketThread.load());
  // Destruction drops pending callbacks without calling them.
  ASSERT_TRUE(SyncLoop(m_thread.get()));
  // The receive has no entry: the log shows the connect and nothing else.
  EXPECT_EQ((std::vector<std::string>{"c:0"}), m_log2.Summary());
}

// Readiness that reaches the loop in the same pass as the destruction a last
// release on another thread posted is not handed to the dying stream: its
// completion would give out references that the destruction ignores.
TEST_F(SocketStreamFakeClockTest, ReadinessAfterTheLastReleaseElsewhereIsNotDispatched) {
  Connect();
  std::atomic<int> onSocketThread{-1};
  WaitableEvent gone(true);
  SmartPointer<SocketStream> stream(new ObservedStream(m_thread.get(), &onSocketThread, &gone));
  EXPECT_EQ(-1000, stream->ConnectWithTimeout(HostAddr(m_listenAddr), 5000, Record(&m_log2, "c")));
  ASSERT_TRUE(m_log2.WaitForCount(1));
  // The first accept belongs to the fixture's Connect, the second to this stream, so its peer is
  // the last one in m_accepted.
  ASSERT_TRUE(m_accepts.WaitForCount(2));
  SmartPointer<SocketStream> peer;
  {
    std::lock_guard<std::mutex> lock(m_serverMutex);
    peer = m_accepted.back();
  }
  static char buffer[8];
  // The completion keeps the stream it is given, as a receiver may.
  EXPECT_EQ(-1000, OnLoop([&] { return stream->Recv(buffer, sizeof(buffer), testing_support::RecordAndKeep(&m_log2, "r")); }));

  // At the end of a pass the loop makes the stream readable and waits until
  // this thread has let go of it, so that its next poll sees the readiness
  // and the posted destruction together.
  testing_support::Event readable;
  testing_support::Event released;
  // The hook runs at the end of every pass, but its work must be done once.
  std::atomic<bool> armed{true};
  const int hook = static_cast<int>(OnLoop([&] {
    // The hook refers to locals of this test, which is why it is removed on the socket thread
    // before the test ends.
    return m_thread->AddPassHookForTesting([&] {
      if (!armed.exchange(false)) return;
      EXPECT_EQ(1, peer->Send("x", 1, nullptr));
      readable.Signal();
      // The loop stands still here until released is signalled. Until then the test must not use
      // OnLoop or SyncLoop, which would wait for it in vain.
      EXPECT_TRUE(released.Wait());
    });
  }));
  ASSERT_TRUE(readable.Wait());
  // The last reference has to go before the signal. The destruction is then already queued when
  // the loop wakes up and polls.
  stream = nullptr;
  released.Signal();
  ASSERT_TRUE(gone.WaitForTimeout(kTimeoutMs));
  OnLoop([&] {
    m_thread->RemovePassHookForTesting(hook);
    return 0;
  });
  EXPECT_EQ(1, onSocketThread.load());
  // The byte did arrive, yet the receive's completion was not called.
  EXPECT_EQ((std::vector<std::string>{"c:0"}), m_log2.Summary());
}

TEST_F(SocketStreamFakeClockTest, ResolverThatNeverAnswersGivesResolveErrorAfterDefaultTimeout) {
  m_backend->SetHold("held.test");
  OnLoop([&] {
    m_stream = SocketStream::Create(m_thread.get());
    // 0 means the default 32000 ms.
    EXPECT_EQ(-1000,
              m_stream->ConnectWithTimeout(HostAddr("held.test", 80), 0, Record(&m_log2, "c")));
    return 0;
  });
  // One millisecond short of the limit. The pass after it shows that nothing fires early; the next
  // millisecond reaches 32000.
  m_clock->AdvanceMillis(31999);
  ASSERT_TRUE(SyncLoop(m_thread.get()));
  EXPECT_EQ(0u, m_log2.Count());
  m_clock->AdvanceMillis(1);
  ASSERT_TRUE(m_log2.WaitForCount(1));
  ASSERT_TRUE(SyncLoop(m_thread.get()));
  const std::vector<CallbackLog::Entry> entries = m_log2.Entries();
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ(kErrResolve, entries[0].result);
  // The callback saw the stream before it closed.
  EXPECT_EQ(SocketStream::STATE_RESOLVING, entries[0].state);
  // The log notes the state during the callback; closing comes after it.
  EXPECT_EQ(SocketStream::STATE_CLOSED, OnLoop([&] { return m_stream->GetState(); }));
  OnLoop([&] {
    m_stream = nullptr;
    return 0;
  });
}

TEST_F(SocketStreamFakeClockTest, ConnectThatCannotCompleteTimesOut) {
  FullBacklogListener full;
  OnLoop([&] {
    m_stream = SocketStream::Create(m_thread.get());
    // Connect has no time-out parameter and uses the same 32000 ms default, as the two steps of
    // the clock show.
    EXPECT_EQ(-1000, m_stream->Connect(HostAddr("127.0.0.1", full.Port()), Record(&m_log2, "c")));
    // The host is given as an address, so no lookup takes place and the stream is connecting at
    // once.
    EXPECT_EQ(SocketStream::STATE_CONNECTING, m_stream->GetState());
    return 0;
  });
  m_clock->AdvanceMillis(31999);
  ASSERT_TRUE(SyncLoop(m_thread.get()));
  EXPECT_EQ(0u, m_log2.Count());
  EXPECT_EQ(SocketStream::STATE_CONNECTING, OnLoop([&] { return m_stream->GetState(); }));
  m_clock->AdvanceMillis(1);
  ASSERT_TRUE(m_log2.WaitForCount(1));
  ASSERT_TRUE(SyncLoop(m_thread.get()));
  const std::vector<CallbackLog::Entry> entries = m_log2.Entries();
  ASSERT_EQ(1u, entries.size());
  // The address was known, so the time-out is reported as -1007 and not as a resolve error.
  EXPECT_EQ(-1007, entries[0].result);
  EXPECT_EQ(SocketStream::STATE_CONNECTING, entries[0].state);
  EXPECT_EQ(SocketStream::STATE_CLOSED, OnLoop([&] { return m_stream->GetState(); }));
  OnLoop([&] {
    m_stream = nullptr;
    return 0;
  });
}

TEST_F(SocketStreamFakeClockTest, NameWithoutAddressWaitsForTheTimeout) {
  // Unlike a held name this one does get an answer, but one without addresses.
  m_backend->SetNoAddress("nowhere.test");
  OnLoop([&] {
    m_stream = SocketStream::Create(m_thread.get());
    EXPECT_EQ(-1000, m_stream->ConnectWithTimeout(HostAddr("nowhere.test", 80), 2000,
                                                  Record(&m_log2, "c")));
    return 0;
  });
  // Runs the main loop so that the answer is delivered. It must not end the connect, and the log
  // stays empty.
  platform::RunLoop::Main().RunUntilIdle();
  ASSERT_TRUE(SyncLoop(m_thread.get()));
  EXPECT_EQ(0u, m_log2.Count());
  m_clock->AdvanceMillis(2000);
  ASSERT_TRUE(m_log2.WaitForCount(1));
  // When the time is up the result is the same as for a resolver that never answers.
  EXPECT_EQ("c:-1011", m_log2.Summary()[0]);
  OnLoop([&] {
    m_stream = nullptr;
    return 0;
  });
}

}  // namespace
}  // namespace quorvex
