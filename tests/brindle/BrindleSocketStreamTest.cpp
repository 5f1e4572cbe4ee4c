/*
 * Drives a tunnelled socket stream from both sides without a real tunnel server. The test plays
 * the caller through connect, send, receive and shutdown, and plays the two HTTP requests through
 * the downlink and uplink interfaces. Downlink writes feed receives, while sends fill a bounded
 * buffer that uplink reads empty. Request-side events are run on the socket thread, and callback
 * results land in a log that the tests wait on before they check. A reference count back at 1
 * shows that both requests have let go of the stream.
 */
#include "brindle/BrindleSocketStream.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Clock.h"
#include "testing/fakes/FakeClock.h"
#include "tests/brindle/TunnelTestSupport.h"

namespace quorvex {
namespace {

using namespace tunnel_test;

// The target is left out of the path when it equals the tunnel server. Type 0 drops the whole
// query even though group is 33, while group 0 drops only its own part.
TEST(BrindleSocketStreamUrlTest, UrlTable) {
  const HostAddr server("198.51.100.7", 443);
  const HostAddr render("10.0.0.2", 5900);
  const std::string id = "00112233445566778899AABBCCDDEEFF";
  struct Case {
    const char* name;
    const char* kind;
    HostAddr target;
    int type;
    int group;
    std::string url;
  };
  const Case cases[] = {
      {"the usual values", "downlink", render, 1, 33,
       "https://198.51.100.7:443/downlink/" + id + "/10.0.0.2:5900?type=1&group=33"},
      {"uplink", "uplink", render, 1, 33,
       "https://198.51.100.7:443/uplink/" + id + "/10.0.0.2:5900?type=1&group=33"},
      {"target is the tunnel server", "downlink", server, 1, 33,
       "https://198.51.100.7:443/downlink/" + id + "?type=1&group=33"},
      {"type 0 gives no query", "uplink", render, 0, 33,
       "https://198.51.100.7:443/uplink/" + id + "/10.0.0.2:5900"},
      {"group 0 gives the type alone", "downlink", render, 1, 0,
       "https://198.51.100.7:443/downlink/" + id + "/10.0.0.2:5900?type=1"},
      {"other numbers in decimal", "downlink", HostAddr("render.example.net", 80), 7, -2,
       "https://198.51.100.7:443/downlink/" + id + "/render.example.net:80?type=7&group=-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.url, BrindleSocketStream::BuildRequestURL(server, c.kind, id, c.target, c.type, c.group));
  }
}

// Each id has 32 digits, as many as 16 bytes need, and two made one after the other must differ.
TEST(BrindleSocketStreamUrlTest, SessionIdsAreFreshUpperCaseHex) {
  std::string first, second;
  ASSERT_TRUE(BrindleSocketStream::MakeSessionId(first));
  ASSERT_TRUE(BrindleSocketStream::MakeSessionId(second));
  for (const std::string& id : {first, second}) {
    EXPECT_EQ(32u, id.size());
    EXPECT_EQ(std::string::npos, id.find_first_not_of("0123456789ABCDEF")) << id;
  }
  EXPECT_NE(first, second);
}

// The counters are plain integers without a lock, so the tests read them only after the transfers
// they count have finished.
class CountingProfiler : public SocketStream::Profiler {
 public:
  void OnSocketStreamSend(SocketStream*, unsigned long bytes) override { sent += bytes; }
  void OnSocketStreamRecv(SocketStream*, unsigned long bytes) override { received += bytes; }
  unsigned long sent = 0;
  unsigned long received = 0;
};

// The stream's own logic, driven through its data-stream side as the
// requests would drive it. Its real requests connect to a listener that
// never answers, so they stay connecting and report nothing on their own.
// The clock is manual: time-outs fire when the test says.
class BrindleSocketStreamTest : public ::testing::Test {
 protected:
  // The clock is made before the thread starts and, in TearDown, goes after the thread has
  // stopped, so the loop never runs outside the clock's lifetime.
  void SetUp() override {
    m_clock = std::make_unique<testing_support::FakeClock>();
    m_thread = SocketThread::Create("BrindleTest");
    ASSERT_TRUE(m_thread->Start());
    m_stream = BrindleSocketStream::Create(m_thread.get(), HostAddr("127.0.0.1", m_stalled.Port()), 1, 33);
    ASSERT_TRUE(m_stream);
  }
  // The order matters: close the stream, wait until the fixture holds the only reference, drop it
  // while the loop still runs, and only then stop the thread.
  void TearDown() override {
    if (m_stream) {
      m_stream->Shutdown();
      // Both requests end and let go of the stream.
      EXPECT_TRUE(WaitOnLoop(m_thread.get(), [&] { return m_stream->GetRefCountForTesting() == 1; }));
      m_stream = nullptr;
    }
    // Gives tasks still queued on the loop a chance to run before it stops.
    Sync();
    m_thread->Stop(false);
    m_thread = nullptr;
    m_clock.reset();
  }

  // A timeoutMs of 0 sets no limit on the connect. The result goes to m_log, so a test that
  // connects this way finds it in entry 0.
  long Connect(int timeoutMs) {
    return m_stream->ConnectWithTimeout(m_target, timeoutMs, Record(&m_log, "connect"));
  }
  // Must return only after the function has run, since callers capture locals by reference and
  // Drain reads its count straight afterwards. A failed ASSERT here leaves only this helper; the
  // calling test goes on.
  void OnLoop(std::function<void()> function) { ASSERT_TRUE(RunOnLoop(m_thread.get(), function)); }
  // Goes through the loop three times, so that a task posted by another task can run too. Tests
  // call it before checking that nothing was reported; without it such a check could pass just
  // because the loop had not got there yet.
  void Sync() {
    for (int i = 0; i < 3; ++i) RunOnLoop(m_thread.get(), [] {});
  }
  // Hands out the stream as the interface a downlink request sees, so the tests can act as that
  // request.
  HTTPDownlinkDataStream* Down() { return m_stream.get(); }
  HTTPUplinkDataStream* Up() { return m_stream.get(); }
  // Leaves exactly the connect result in the log, which is why later results in these tests start
  // at entry 1 and their waits at a count of 2.
  void ConnectBoth() {
    ASSERT_EQ(SocketErrorCode::ERR_IO_PENDING, Connect(0));
    OnLoop([&] {
      Down()->HTTPDownlinkDataStreamConnect();
      Up()->HTTPUplinkDataStreamConnect();
    });
    ASSERT_TRUE(m_log.WaitForCount(1));
    ASSERT_EQ(SocketStream::STATE_CONNECTED, m_stream->GetState());
  }
  void Write(const std::string& bytes) {
    OnLoop([&] { EXPECT_TRUE(Down()->HTTPDownlinkDataStreamWrite(bytes.data(), bytes.size())); });
  }
  // What the uplink would take in one read.
  std::string Drain(unsigned long most) {
    // The read writes straight into the string, so it is sized to the maximum first and then cut
    // to the count returned. An empty result means there was nothing to take.
    std::string out(most, '\0');
    unsigned long count = 0;
    OnLoop([&] { count = Up()->HTTPUplinkDataStreamRead(out.data(), most); });
    out.resize(count);
    return out;
  }

  std::unique_ptr<testing_support::FakeClock> m_clock;
  RawServer m_stalled;
  SmartPointer<SocketThread> m_thread;
  SmartPointer<BrindleSocketStream> m_stream;
  const HostAddr m_target{"10.0.0.2", 5900};
  CallbackLog m_log;
};

// Refusals come back as the return value and leave the state alone. A refused first attempt does
// not use the stream up: the valid connect below works on the same stream.
TEST_F(BrindleSocketStreamTest, ConnectRefusals) {
  EXPECT_EQ(SocketErrorCode::ERR_FAILED, m_stream->ConnectWithTimeout(HostAddr(), 0, Record(&m_log, "c")));
  EXPECT_EQ(SocketErrorCode::ERR_FAILED, m_stream->ConnectWithTimeout(m_target, 0, nullptr));
  EXPECT_EQ(SocketStream::STATE_CLOSED, m_stream->GetState());
  ASSERT_EQ(SocketErrorCode::ERR_IO_PENDING, Connect(0));
  EXPECT_EQ(SocketStream::STATE_CONNECTING, m_stream->GetState());
  // Kept so that the refused second connect can be shown not to have started a new session.
  const std::string id = m_stream->GetSessionIdForTesting();
  // A second connect while connecting changes nothing.
  EXPECT_EQ(SocketErrorCode::ERR_FAILED, Connect(0));
  EXPECT_EQ(id, m_stream->GetSessionIdForTesting());
  EXPECT_EQ(SocketStream::STATE_CONNECTING, m_stream->GetState());
  // Not connected: no transfers.
  char buffer[8];
  EXPECT_EQ(SocketErrorCode::ERR_FAILED, m_stream->Send("x", 1, nullptr));
  EXPECT_EQ(SocketErrorCode::ERR_FAILED, m_stream->Recv(buffer, sizeof buffer, Record(&m_log, "r")));
  // Once closed, a stream never connects again.
  m_stream->Shutdown();
  // Shutdown ends the pending connect through its callback; the wait makes sure that has happened
  // before another connect is tried.
  ASSERT_TRUE(m_log.WaitForCount(1));
  EXPECT_EQ(SocketErrorCode::ERR_FAILED, Connect(0));
  // Operations a tunnel does not have.
  EXPECT_EQ(SocketErrorCode::ERR_FAILED, m_stream->Listen(SockAddr(), Record(&m_log, "l")));
  EXPECT_EQ(SocketErrorCode::ERR_FAILED, m_stream->Accept(Record(&m_log, "a")));
  EXPECT_FALSE(m_stream->GetSocket().IsValid());
}

TEST_F(BrindleSocketStreamTest, ConnectedOnceBothRequestsAreInEitherOrder) {
  for (bool downlinkFirst : {true, false}) {
    SCOPED_TRACE(downlinkFirst ? "downlink first" : "uplink first");
    // The second round needs a fresh stream because a closed one refuses to connect. The old one
    // is shut down and left by its requests before it is replaced.
    if (!downlinkFirst) {
      m_stream->Shutdown();
      ASSERT_TRUE(WaitOnLoop(m_thread.get(), [&] { return m_stream->GetRefCountForTesting() == 1; }));
      m_stream = BrindleSocketStream::Create(m_thread.get(), HostAddr("127.0.0.1", m_stalled.Port()), 1, 33);
    }
    CallbackLog log;
    ASSERT_EQ(SocketErrorCode::ERR_IO_PENDING,
              m_stream->ConnectWithTimeout(m_target, 1000, Record(&log, "connect")));
    OnLoop([&] {
      if (downlinkFirst) {
        Down()->HTTPDownlinkDataStreamConnect();
      } else {
        Up()->HTTPUplinkDataStreamConnect();
      }
    });
    // One request alone must not complete the connect, and the loop gets time to show a wrong
    // report before the count is checked.
    Sync();
    EXPECT_EQ(0u, log.Count());
    EXPECT_EQ(SocketStream::STATE_CONNECTING, m_stream->GetState());
    OnLoop([&] {
      if (downlinkFirst) {
        Up()->HTTPUplinkDataStreamConnect();
      } else {
        Down()->HTTPDownlinkDataStreamConnect();
      }
      // A repeated report changes nothing.
      Down()->HTTPDownlinkDataStreamConnect();
    });
    ASSERT_TRUE(log.WaitForCount(1));
    EXPECT_EQ(0, log.Entries()[0].result);
    EXPECT_TRUE(log.Entries()[0].onSocketThread);
    EXPECT_EQ(SocketStream::STATE_CONNECTED, m_stream->GetState());
    // The time-out was cancelled.
    m_clock->AdvanceMillis(5000);
    Sync();
    EXPECT_EQ(1u, log.Count());
    EXPECT_EQ(SocketStream::STATE_CONNECTED, m_stream->GetState());
  }
}

TEST_F(BrindleSocketStreamTest, TimeOutStopsBothRequests) {
  ASSERT_EQ(SocketErrorCode::ERR_IO_PENDING, Connect(1000));
  // With the uplink in and the downlink missing, the stream is still connecting, so the time-out
  // must still apply.
  OnLoop([&] { Up()->HTTPUplinkDataStreamConnect(); });
  // Checks the limit from both sides: nothing at 999 ms, and the time-out once one more
  // millisecond makes it 1000.
  m_clock->AdvanceMillis(999);
  Sync();
  EXPECT_EQ(0u, m_log.Count());
  m_clock->AdvanceMillis(1);
  ASSERT_TRUE(m_log.WaitForCount(1));
  EXPECT_EQ(SocketErrorCode::ERR_TIMEOUT, m_log.Entries()[0].result);
  EXPECT_TRUE(m_log.Entries()[0].onSocketThread);
  EXPECT_EQ(SocketStream::STATE_CLOSED, m_stream->GetState());
  // Both requests were stopped: each reported its end and let go.
  EXPECT_TRUE(WaitOnLoop(m_thread.get(), [&] { return m_stream->GetRefCountForTesting() == 1; }));
  // Closing again reports nothing.
  m_stream->Shutdown();
  Sync();
  EXPECT_EQ(1u, m_log.Count());
}

// A limit of 0 arms no timer for the stream itself, but its requests have their own. The clock
// therefore stops 1000 ms short of theirs, or the connect would end for a different reason.
TEST_F(BrindleSocketStreamTest, NoTimeOutBelowOneMillisecond) {
  ASSERT_EQ(SocketErrorCode::ERR_IO_PENDING, Connect(0));
  // Just short of the requests' own TCP and TLS connect time-out.
  m_clock->AdvanceMillis(SocketStream::kDefaultConnectTimeoutMs - 1000);
  Sync();
  EXPECT_EQ(0u, m_log.Count());
  EXPECT_EQ(SocketStream::STATE_CONNECTING, m_stream->GetState());
}

// A close reports ERR_SHUTDOWN to whichever callback is waiting, and does so on the socket thread
// even when the main thread calls Shutdown.
TEST_F(BrindleSocketStreamTest, ShutdownReportsShutdownToPendingCallbacks) {
  struct Case {
    const char* name;
    bool connect;
    bool receive;
    bool fromSocketThread;
  };
  const Case cases[] = {
      {"while connecting, from the main thread", false, false, false},
      {"while connecting, on the socket thread", false, false, true},
      {"with a receive pending", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the last reference to the previous stream. That is fine here because SetUp's stream
    // was never connected, and each row ends by waiting until the requests have let go of theirs.
    m_stream = BrindleSocketStream::Create(m_thread.get(), HostAddr("127.0.0.1", m_stalled.Port()), 1, 33);
    CallbackLog log;
    ASSERT_EQ(SocketErrorCode::ERR_IO_PENDING,
              m_stream->ConnectWithTimeout(m_target, 0, Record(&log, "connect")));
    char buffer[16];
    if (c.connect) {
      OnLoop([&] {
        Down()->HTTPDownlinkDataStreamConnect();
        Up()->HTTPUplinkDataStreamConnect();
      });
      ASSERT_TRUE(log.WaitForCount(1));
      ASSERT_EQ(SocketErrorCode::ERR_IO_PENDING,
                m_stream->Recv(buffer, sizeof buffer, Record(&log, "recv")));
      EXPECT_TRUE(m_stream->IsRecvBusy());
    }
    // Called on the loop, Shutdown runs inside a task of the very thread that has to deliver the
    // callback.
    if (c.fromSocketThread) {
      OnLoop([&] { m_stream->Shutdown(); });
    } else {
      m_stream->Shutdown();
    }
    // The connected row logs its successful connect first and then the ended receive; the other
    // rows log only the ended connect.
    const size_t expected = c.connect ? 2 : 1;
    ASSERT_TRUE(log.WaitForCount(expected));
    EXPECT_EQ(c.receive ? "recv" : "connect", log.Entries().back().tag);
    EXPECT_EQ(SocketErrorCode::ERR_SHUTDOWN, log.Entries().back().result);
    EXPECT_TRUE(log.Entries().back().onSocketThread);
    EXPECT_EQ(SocketStream::STATE_CLOSED, m_stream->GetState());
    // A second close must add no entry, which the count after Sync confirms.
    m_stream->Shutdown();
    Sync();
    EXPECT_EQ(expected, log.Count());
    EXPECT_TRUE(WaitOnLoop(m_thread.get(), [&] { return m_stream->GetRefCountForTesting() == 1; }));
  }
}

// A callback that, while it runs, waits for another thread's call into the
// stream, as a session's callback waits for its own lock while another
// thread holds that lock and calls the stream. Notes whether that call got
// through in time: it does only when the callback runs without the stream's
// lock.
class LockProbe {
 public:
  // The other threads, joined by their owner once the stream is idle.
  struct Threads {
    std::mutex mutex;
    std::vector<std::thread> threads;
    // Joins without taking the mutex, so it may run only when no probe can add a thread any more.
    // A helper blocked on the stream's lock gets on once the callback returns, so the join belongs
    // here and not inside the callback. The stream must outlive this object, because the helpers
    // hold a bare pointer to it.
    ~Threads() {
      for (std::thread& thread : threads) thread.join();
    }
  };

  // Keeps bare pointers and no threads of its own, so a probe can be copied, which a std::thread
  // member would prevent.
  LockProbe(BrindleSocketStream* stream, CallbackLog* log, Threads* threads, std::string tag)
      : m_stream(stream), m_log(log), m_threads(threads), m_tag(std::move(tag)) {}
  void operator()(SocketStream* stream, long result) {
    // Shared with the helper thread because the wait below can give up first; the helper would
    // then call Set after this function has returned.
    auto entered = std::make_shared<WaitableEvent>(true);
    {
      std::lock_guard<std::mutex> lock(m_threads->mutex);
      m_threads->threads.emplace_back([target = m_stream, entered] {
        // The answer is thrown away; the call is made because it needs the stream's lock.
        target->IsRecvBusy();
        entered->Set();
      });
    }
    // The bounded wait turns a lock held during the callback into a "lock held" tag. An unbounded
    // one would hang, with the callback waiting for the helper and the helper for the lock.
    const bool lockFree = entered->WaitForTimeout(3000);
    m_log->Add({m_tag + (lockFree ? " lock free" : " lock held"), result, stream, stream->GetState(),
                stream->GetThread()->IsCurrentThread()});
  }

 private:
  BrindleSocketStream* m_stream;
  CallbackLog* m_log;
  Threads* m_threads;
  std::string m_tag;
};

// Covers four ways a callback is run: both requests connected, downlink data, room made by the
// uplink, and a request's end. Each is waited for before the next begins, so the log order is
// fixed.
TEST_F(BrindleSocketStreamTest, CallbacksRunWithoutTheStreamsLock) {
  // Being local to the test body, this is destroyed and its threads joined before TearDown
  // releases the stream.
  LockProbe::Threads threads;
  ASSERT_EQ(SocketErrorCode::ERR_IO_PENDING,
            m_stream->ConnectWithTimeout(
                m_target, 0, LockProbe(m_stream.get(), &m_log, &threads, "connect")));
  OnLoop([&] {
    Down()->HTTPDownlinkDataStreamConnect();
    Up()->HTTPUplinkDataStreamConnect();
  });
  ASSERT_TRUE(m_log.WaitForCount(1));
  // A receive completed by the downlink.
  char buffer[16];
  ASSERT_EQ(SocketErrorCode::ERR_IO_PENDING,
            m_stream->Recv(buffer, sizeof buffer,
                           LockProbe(m_stream.get(), &m_log, &threads, "recv")));
  Write("abc");
  ASSERT_TRUE(m_log.WaitForCount(2));
  // A send that waited for room, completed by the uplink's read.
  const std::string payload(BrindleSocketStream::kSendBufferLimit, 's');
  // Fills the buffer to its limit, so that the next send has to wait.
  ASSERT_EQ(static_cast<long>(payload.size()), m_stream->Send(payload.data(), payload.size(), nullptr));
  ASSERT_EQ(SocketErrorCode::ERR_IO_PENDING,
            m_stream->Send("more", 4,
                           LockProbe(m_stream.get(), &m_log, &threads, "send")));
  // Frees up to 16384 bytes, more than the four that the waiting send needs.
  Drain(16384);
  ASSERT_TRUE(m_log.WaitForCount(3));
  // A receive ended by the close.
  ASSERT_EQ(SocketErrorCode::ERR_IO_PENDING,
            m_stream->Recv(buffer, sizeof buffer,
                           LockProbe(m_stream.get(), &m_log, &threads, "close")));
  OnLoop([&] { Down()->HTTPDownlinkDataStreamClose(0); });
  ASSERT_TRUE(m_log.WaitForCount(4));
  std::vector<std::string> seen;
  for (const CallbackLog::Entry& entry : m_log.Entries()) {
    EXPECT_TRUE(entry.onSocketThread) << entry.tag;
    seen.push_back(entry.tag + " " + std::to_string(entry.result));
  }
  // The positive results are byte counts: 3 for "abc" and 4 for "more".
  EXPECT_EQ((std::vector<std::string>{"connect lock free 0", "recv lock free 3", "send lock free 4",
                                      "close lock free -1004"}),
            seen);
}

// The downlink can deliver before the uplink is connected. Those bytes are accepted while the
// stream is still connecting and kept, and the first receive then returns all 5 at once instead of
// waiting.
TEST_F(BrindleSocketStreamTest, EarlyDownlinkBytesWaitForTheFirstReceive) {
  ASSERT_EQ(SocketErrorCode::ERR_IO_PENDING, Connect(0));
  OnLoop([&] { Down()->HTTPDownlinkDataStreamConnect(); });
  Write("early");
  OnLoop([&] { Up()->HTTPUplinkDataStreamConnect(); });
  ASSERT_TRUE(m_log.WaitForCount(1));
  char buffer[100];
  ASSERT_EQ(5, m_stream->Recv(buffer, sizeof buffer, Record(&m_log, "recv")));
  EXPECT_EQ("early", std::string(buffer, 5));
}

TEST_F(BrindleSocketStreamTest, PendingReceiveGetsExactlyItsLengthAndTheRestWaits) {
  CountingProfiler profiler;
  m_stream->SetProfiler(&profiler);
  ConnectBoth();
  char small[4];
  ASSERT_EQ(SocketErrorCode::ERR_IO_PENDING, m_stream->Recv(small, sizeof small, Record(&m_log, "recv")));
  // Only one receive may wait at a time; the second is refused and leaves the first in place.
  EXPECT_EQ(SocketErrorCode::ERR_BUSY, m_stream->Recv(small, sizeof small, Record(&m_log, "recv2")));
  // Of the 8 bytes, 4 fill the waiting receive and 4 stay in the stream for the next one.
  Write("abcdefgh");
  ASSERT_TRUE(m_log.WaitForCount(2));
  EXPECT_EQ(4, m_log.Entries()[1].result);
  EXPECT_TRUE(m_log.Entries()[1].onSocketThread);
  EXPECT_EQ("abcd", std::string(small, 4));
  char rest[100];
  // A receive returns what is there, 4 bytes for a buffer of 100, and does not wait for the buffer
  // to fill.
  ASSERT_EQ(4, m_stream->Recv(rest, sizeof rest, Record(&m_log, "recv3")));
  EXPECT_EQ("efgh", std::string(rest, 4));
  EXPECT_EQ(8u, profiler.received);
  // The profiler is a local, and TearDown still uses the stream after it is gone, so it has to be
  // detached here.
  m_stream->SetProfiler(nullptr);
}

// Either request's end closes the whole stream, since a tunnel needs both directions.
TEST_F(BrindleSocketStreamTest, RequestEndWhileConnectedDisconnects) {
  for (bool downlink : {true, false}) {
    SCOPED_TRACE(downlink ? "downlink ends" : "uplink ends");
    m_stream = BrindleSocketStream::Create(m_thread.get(), HostAddr("127.0.0.1", m_stalled.Port()), 1, 33);
    CallbackLog log;
    ASSERT_EQ(SocketErrorCode::ERR_IO_PENDING,
              m_stream->ConnectWithTimeout(m_target, 0, Record(&log, "connect")));
    OnLoop([&] {
      Down()->HTTPDownlinkDataStreamConnect();
      Up()->HTTPUplinkDataStreamConnect();
    });
    ASSERT_TRUE(log.WaitForCount(1));
    char buffer[16];
    // Gives the close a waiting callback through which to report.
    ASSERT_EQ(SocketErrorCode::ERR_IO_PENDING, m_stream->Recv(buffer, sizeof buffer, Record(&log, "recv")));
    OnLoop([&] {
      if (downlink) {
        Down()->HTTPDownlinkDataStreamClose(SocketErrorCode::ERR_FAILED);
      } else {
        Up()->HTTPUplinkDataStreamClose(SocketErrorCode::ERR_FAILED);
      }
    });
    ASSERT_TRUE(log.WaitForCount(2));
    // Once connected, the request's own code, here ERR_FAILED, is reported as ERR_DISCONNECTED.
    // During a connect the code is passed on instead, as the next test shows.
    EXPECT_EQ(SocketErrorCode::ERR_DISCONNECTED, log.Entries()[1].result);
    EXPECT_EQ(SocketErrorCode::ERR_FAILED, m_stream->Send("x", 1, nullptr));
    EXPECT_EQ(SocketErrorCode::ERR_FAILED, m_stream->Recv(buffer, sizeof buffer, Record(&log, "r")));
    // Bytes after the close are dropped.
    OnLoop([&] { EXPECT_FALSE(Down()->HTTPDownlinkDataStreamWrite("late", 4)); });
    EXPECT_TRUE(WaitOnLoop(m_thread.get(), [&] { return m_stream->GetRefCountForTesting() == 1; }));
  }
}

// A request's error code reaches the connect callback unchanged, except that 0 becomes ERR_FAILED,
// because a result of 0 would mean that the connect had succeeded. Challenges from either request
// end up in the same stored list.
TEST_F(BrindleSocketStreamTest, RequestEndWhileConnectingReachesTheConnectCallback) {
  ProxySocketStream::ProxyAuthRequest challenge;
  challenge.kind = ProxySocketStream::KIND_HTTP_PROXY;
  challenge.host = "proxy.example.net";
  challenge.port = 3128;
  challenge.realm = "corp";
  struct Case {
    const char* name;
    bool downlink;
    long error;
    bool challenges;
    long expected;
  };
  const Case cases[] = {
      {"downlink ends without a code", true, 0, false, SocketErrorCode::ERR_FAILED},
      {"uplink's TLS fails", false, SocketErrorCode::ERR_SECURITY, false, SocketErrorCode::ERR_SECURITY},
      {"downlink's proxy wants credentials", true, SocketErrorCode::ERR_PROXY_AUTH, true,
       SocketErrorCode::ERR_PROXY_AUTH},
      {"uplink's proxy wants credentials", false, SocketErrorCode::ERR_PROXY_AUTH, true,
       SocketErrorCode::ERR_PROXY_AUTH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_stream = BrindleSocketStream::Create(m_thread.get(), HostAddr("127.0.0.1", m_stalled.Port()), 1, 33);
    CallbackLog log;
    ASSERT_EQ(SocketErrorCode::ERR_IO_PENDING,
              m_stream->ConnectWithTimeout(m_target, 0, Record(&log, "connect")));
    OnLoop([&] {
      // An empty list never replaces the stored challenges.
      if (c.challenges) {
        if (c.downlink) {
          Down()->HTTPDownlinkDataStreamNeedProxyAuth({challenge});
          Down()->HTTPDownlinkDataStreamNeedProxyAuth({});
        } else {
          Up()->HTTPUplinkDataStreamNeedProxyAuth({challenge});
          Up()->HTTPUplinkDataStreamNeedProxyAuth({});
        }
      }
      if (c.downlink) {
        Down()->HTTPDownlinkDataStreamClose(c.error);
      } else {
        Up()->HTTPUplinkDataStreamClose(c.error);
      }
    });
    ASSERT_TRUE(log.WaitForCount(1));
    EXPECT_EQ(c.expected, log.Entries()[0].result);
    const std::vector<ProxySocketStream::ProxyAuthRequest> stored = m_stream->GetProxyAuthRequests();
    // Has to stop the test on a mismatch, since stored[0] is read next.
    ASSERT_EQ(c.challenges ? 1u : 0u, stored.size());
    if (c.challenges) {
      EXPECT_EQ(challenge.kind, stored[0].kind);
      EXPECT_EQ(challenge.host, stored[0].host);
      EXPECT_EQ(challenge.port, stored[0].port);
      EXPECT_EQ(challenge.realm, stored[0].realm);
    }
    EXPECT_TRUE(WaitOnLoop(m_thread.get(), [&] { return m_stream->GetRefCountForTesting() == 1; }));
  }
}

// There is a peer name only between connect and close. It is known while still connecting, as the
// target asked for, and the downlink can replace it before the connect is complete.
TEST_F(BrindleSocketStreamTest, PeerNameIsTheTargetUntilTheServerNamesAnother) {
  HostAddr peer;
  EXPECT_EQ(-1, m_stream->GetPeerName(peer));
  ASSERT_EQ(SocketErrorCode::ERR_IO_PENDING, Connect(0));
  ASSERT_EQ(0, m_stream->GetPeerName(peer));
  EXPECT_EQ(m_target, peer);
  OnLoop([&] { Down()->HTTPDownlinkDataStreamUpdatePeerAddr(HostAddr("10.9.8.7", 5901)); });
  ASSERT_EQ(0, m_stream->GetPeerName(peer));
  EXPECT_EQ(HostAddr("10.9.8.7", 5901), peer);
  m_stream->Shutdown();
  EXPECT_EQ(-1, m_stream->GetPeerName(peer));
}

TEST_F(BrindleSocketStreamTest, SendBufferIsBoundedAndTheUplinkDrainsIt) {
  CountingProfiler profiler;
  m_stream->SetProfiler(&profiler);
  ConnectBoth();
  EXPECT_FALSE(Up()->HTTPUplinkDataStreamHasDataAvailable());
  // An empty send returns 0 at once, needs no callback and puts nothing in the buffer.
  EXPECT_EQ(0, m_stream->Send("", 0, nullptr));
  const uint32_t limit = BrindleSocketStream::kSendBufferLimit;
  // 100000 bytes more than the buffer holds, so the payload cannot go in one send and has to pass
  // through the partial and waiting paths.
  const std::string payload = RandomBytes(limit + 100000, 5);
  // Takes what fits, returns that count.
  ASSERT_EQ(static_cast<long>(limit), m_stream->Send(payload.data(), payload.size(), nullptr));
  EXPECT_TRUE(Up()->HTTPUplinkDataStreamHasDataAvailable());
  // Full: a send without a callback cannot wait; with one it waits.
  EXPECT_EQ(SocketErrorCode::ERR_INVALIDARG, m_stream->Send(payload.data() + limit, 10, nullptr));
  // Asks for 100000 bytes with no room left. The send completes as soon as there is some room, not
  // when all of it is taken, so its result below is only the 16384 bytes the drain freed.
  ASSERT_EQ(SocketErrorCode::ERR_IO_PENDING,
            m_stream->Send(payload.data() + limit, payload.size() - limit, Record(&m_log, "send")));
  EXPECT_TRUE(m_stream->IsSendBusy());
  EXPECT_EQ(SocketErrorCode::ERR_BUSY, m_stream->Send("x", 1, Record(&m_log, "send2")));
  // The uplink's read makes room; the waiting send takes it.
  std::string drained = Drain(16384);
  ASSERT_TRUE(m_log.WaitForCount(2));
  EXPECT_EQ(16384, m_log.Entries()[1].result);
  EXPECT_TRUE(m_log.Entries()[1].onSocketThread);
  EXPECT_FALSE(m_stream->IsSendBusy());
  // What the first two sends took. That leaves 100000 - 16384 = 83616 bytes for the iterator.
  size_t accepted = limit + 16384;
  // The caller sends the rest through the iterator form, looping on partial
  // counts as the uplink makes room.
  BlockStream rest;
  rest.PushBack(payload.data() + accepted, static_cast<uint32_t>(payload.size() - accepted));
  BlockStream::Iterator iterator = rest.GetIterator();
  while (drained.size() < payload.size()) {
    // Starts a send only when none is waiting, as a second one would get ERR_BUSY. The drain that
    // follows makes the room a waiting send needs, so each round moves the data on.
    if (!iterator.IsEnd() && !m_stream->IsSendBusy()) {
      const long result = m_stream->Send(iterator, iterator.GetRemainSize(), Record(&m_log, "rest"));
      ASSERT_TRUE(result > 0 || result == SocketErrorCode::ERR_IO_PENDING) << result;
    }
    const std::string more = Drain(16384);
    // Keeps the loop from running forever if the uplink has nothing to give while bytes are still
    // owed.
    ASSERT_FALSE(more.empty());
    drained += more;
  }
  // Sends that had to wait finish through the log, so a failure among them would show only here.
  for (const CallbackLog::Entry& entry : m_log.Entries()) {
    if (entry.tag != "connect") {
      EXPECT_GT(entry.result, 0) << entry.tag;
    }
  }
  EXPECT_TRUE(iterator.IsEnd());
  // Compared inside EXPECT_TRUE so that a failure does not print both large binary strings.
  EXPECT_TRUE(drained == payload);
  EXPECT_FALSE(Up()->HTTPUplinkDataStreamHasDataAvailable());
  // Each byte is counted once however the payload was split: the limit, then 16384, then 83616.
  EXPECT_EQ(payload.size(), profiler.sent);
  m_stream->SetProfiler(nullptr);
}

TEST_F(BrindleSocketStreamTest, IteratorSendTakesBlockByBlock) {
  ConnectBoth();
  BlockStream data;
  const std::string payload = RandomBytes(5000, 9);
  data.PushBack(payload.data(), static_cast<uint32_t>(payload.size()));
  BlockStream::Iterator iterator = data.GetIterator();
  // No callback is needed while the bytes fit. The send moves the caller's iterator on by what it
  // took, so 5000 - 1500 = 3500 bytes remain.
  ASSERT_EQ(1500, m_stream->Send(iterator, 1500, nullptr));
  EXPECT_EQ(3500u, iterator.GetRemainSize());
  // 0 takes all that remains.
  ASSERT_EQ(3500, m_stream->Send(iterator, 0, nullptr));
  EXPECT_TRUE(iterator.IsEnd());
  // One read of up to 16384 bytes takes all 5000, which shows that the two sends were joined in
  // order with nothing lost between them.
  EXPECT_TRUE(Drain(16384) == payload);
}

TEST_F(BrindleSocketStreamTest, ShutdownEndsAWaitingSend) {
  ConnectBoth();
  const std::string payload(BrindleSocketStream::kSendBufferLimit, 's');
  ASSERT_EQ(static_cast<long>(payload.size()), m_stream->Send(payload.data(), payload.size(), nullptr));
  ASSERT_EQ(SocketErrorCode::ERR_IO_PENDING, m_stream->Send("more", 4, Record(&m_log, "send")));
  // The buffer still holds kSendBufferLimit accepted bytes at this point. The close drops them
  // along with the waiting send, so the drain at the end comes back empty.
  m_stream->Shutdown();
  ASSERT_TRUE(m_log.WaitForCount(2));
  EXPECT_EQ("send", m_log.Entries()[1].tag);
  EXPECT_EQ(SocketErrorCode::ERR_SHUTDOWN, m_log.Entries()[1].result);
  // A read after the close takes nothing.
  EXPECT_EQ("", Drain(16384));
}

}  // namespace
}  // namespace quorvex
