// The fast event channel against a fake session and a UDP socket of the
// test's own playing the server's fast event port: the port from attribute 0,
// the event and probe datagrams byte for byte, the round-trip and clock
// offset estimates on a fake wall clock, the hard-failure remake, Delete,
// events that carry text, and datagrams from elsewhere.

#include "app/FastEventChannel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/RepView.h"
#include "base/memory/MemoryBucketManager.h"
#include "base/net/HostAddr.h"
#include "base/net/SocketStream.h"
#include "platform/foundation/Log.h"
#include "protocol/RepDebug.h"
#include "testing/Hex.h"
#include "testing/fakes/FakeClock.h"
#include "testing/fakes/LoopbackRepContext.h"
#include "testing/fixtures/ViewTestSupport.h"

namespace quorvex {
namespace {

using testing_support::HexBytes;

constexpr int kWaitMs = 60000;
constexpr uint32_t kChannelId = 0x80000021u;

// A UDP socket on 127.0.0.1 standing in for the server's port (or for a
// stranger); every wait is bounded.
class UdpEnd {
 public:
  UdpEnd() {
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
  }
  ~UdpEnd() { close(m_fd); }
  UdpEnd(const UdpEnd&) = delete;
  UdpEnd& operator=(const UdpEnd&) = delete;

  unsigned short Port() const { return m_port; }

  // The next datagram (its sender in from), or nothing after timeoutMs.
  bool Receive(std::vector<uint8_t>& bytes, SockAddr* from = nullptr, int timeoutMs = kWaitMs) {
    pollfd entry{m_fd, POLLIN, 0};
    if (poll(&entry, 1, timeoutMs) != 1) return false;
    uint8_t buffer[4096];
    SockAddr sender;
    socklen_t length = SockAddr::kMaxLength;
    const ssize_t n = recvfrom(m_fd, buffer, sizeof buffer, 0, sender.GetMutableSockAddr(), &length);
    if (n < 0) return false;
    bytes.assign(buffer, buffer + n);
    if (from) *from = sender;
    return true;
  }
  // Whether a datagram waits now (loopback delivers within the send call).
  bool Pending() {
    pollfd entry{m_fd, POLLIN, 0};
    return poll(&entry, 1, 0) == 1;
  }
  void SendTo(const SockAddr& to, const std::vector<uint8_t>& bytes) {
    sendto(m_fd, bytes.data(), bytes.size(), 0, to.GetSockAddr(), to.GetLength());
  }

 private:
  int m_fd = -1;
  unsigned short m_port = 0;
};

// Log lines, waited for with a bound.
class LogWaiter {
 public:
  LogWaiter() {
    m_previous = platform::SetLogHook([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_lines.emplace_back(line);
      m_changed.notify_all();
    });
  }
  ~LogWaiter() { platform::SetLogHook(std::move(m_previous)); }

  // Every line holding fragment, once there are at least count of them.
  std::vector<std::string> WaitFor(const std::string& fragment, size_t count = 1) {
    std::unique_lock<std::mutex> lock(m_mutex);
    std::vector<std::string> found;
    m_changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] {
      found.clear();
      for (const std::string& line : m_lines) {
        if (line.find(fragment) != std::string::npos) found.push_back(line);
      }
      return found.size() >= count;
    });
    return found;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_lines;
  platform::LogHook m_previous;
};

std::vector<uint8_t> U32(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 24)};
}

std::vector<uint8_t> Datagram(uint8_t kind, const std::vector<uint32_t>& fields) {
  std::vector<uint8_t> bytes{kind};
  for (uint32_t field : fields) {
    const std::vector<uint8_t> raw = U32(field);
    bytes.insert(bytes.end(), raw.begin(), raw.end());
  }
  return bytes;
}

// The event's packed form, as the view package carries it too.
std::vector<uint8_t> Packed(const BrowserInputEvent& event) {
  void* data = nullptr;
  uint32_t size = 0;
  void (*freeFunction)(void*) = nullptr;
  EXPECT_TRUE(event.SerializePackData(data, size, freeFunction));
  std::vector<uint8_t> bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
  freeFunction(data);
  return bytes;
}

class FastEventChannelTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (m_channel) m_channel->Delete();
    m_channel = nullptr;
    FastEventChannelClient::SetDisplayObjectIdQuery(nullptr);
    m_context->Shutdown();
  }

  // The server announces the channel with attribute 0 (when given); the
  // client is made on the session's socket thread, as the session does.
  SmartPointer<FastEventChannelClient> Announce(const PackValue* port, uint32_t id = kChannelId) {
    std::map<int32_t, PackValue> attributes;
    if (port) attributes[0] = *port;
    EXPECT_TRUE(m_context->Announce(id, PackValue(FastEventChannel::TypeName()), attributes));
    SmartPointer<RepObject> object = m_context->FindObject(id);
    SmartPointer<FastEventChannelClient> channel;
    EXPECT_TRUE(m_context->RunOnSocketThread([&] { channel = FastEventChannelClient::Create(object); }));
    return channel;
  }

  void Open() {
    const PackValue port(static_cast<int>(m_server.Port()));
    m_channel = Announce(&port);
    ASSERT_TRUE(m_channel);
  }

  // The client's own address, learnt from a probe it sends (checked byte
  // for byte: kind 2, the sequence, the wall-clock stamp).
  SockAddr ProbeFrom(uint32_t sequence, uint32_t stamp) {
    EXPECT_TRUE(m_channel->TestRoundTripTime());
    std::vector<uint8_t> bytes;
    SockAddr client;
    EXPECT_TRUE(m_server.Receive(bytes, &client));
    EXPECT_EQ(bytes, Datagram(2, {sequence, stamp}));
    return client;
  }

  SmartPointer<testing_support::LoopbackRepContext> m_context = testing_support::LoopbackRepContext::Create();
  UdpEnd m_server;
  SmartPointer<FastEventChannelClient> m_channel;
};

TEST_F(FastEventChannelTest, TypeAndPortComeFromTheObject) {
  struct Case {
    const char* what;
    bool present;
    PackValue value;
    unsigned short port;
  };
  const Case cases[] = {
      {"int32 cut to 16 bits", true, PackValue(70000), 4464},
      {"int64 by its low 32 bits", true, PackValue((1ll << 32) + 5000), 5000},
      {"double truncated", true, PackValue(5001.9), 5001},
      {"a text", true, PackValue("80"), 0},
      {"absent", false, PackValue(), 0},
  };
  uint32_t id = kChannelId;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SmartPointer<FastEventChannelClient> channel = Announce(c.present ? &c.value : nullptr, ++id);
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->GetServerAddress().IPAddrString(), "127.0.0.1");
    EXPECT_EQ(channel->GetServerAddress().Port(), c.port);
    EXPECT_TRUE(FastEventChannel::IsObject(channel->GetRepObject()));
    channel->Delete();
  }

  const std::pair<PackValue, bool> types[] = {
      {PackValue("FastEventChannel"), true}, {PackValue("view"), false}, {PackValue(1016), false}};
  for (const auto& [type, expected] : types) {
    ASSERT_TRUE(m_context->Announce(++id, type));
    EXPECT_EQ(FastEventChannel::IsObject(m_context->FindObject(id)), expected);
  }
  EXPECT_FALSE(FastEventChannel::IsObject(nullptr));
  EXPECT_FALSE(FastEventChannelClient::Create(nullptr));
}

TEST_F(FastEventChannelTest, EventDatagramsForPagesAndDisplays) {
  ASSERT_NO_FATAL_FAILURE(Open());
  view_test::CallLog log;
  view_test::ViewRecorder recorder(log);
  SmartPointer<RepView> view = RepView::NewFromLocal(&recorder, m_context.get(), RxIntRect(0, 0, 320, 480),
                                                     "http://page.test/", RepView::InitSettings());
  ASSERT_TRUE(view);
  const uint32_t viewId = view->GetRepObject()->GetObjectId();

  BrowserInputEvent click(BrowserInputEvent::kClick, 5, 6, 7, 8, 0);
  click.timeStamp = 1.5;
  ASSERT_TRUE(m_channel->SendWebViewEvent(view.get(), click));
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(m_server.Receive(bytes));
  // Kind 0, the view's object id, the event as a short tagged blob (tag 14,
  // one length byte) of its packed form.
  std::vector<uint8_t> expected = HexBytes("00");
  const std::vector<uint8_t> id = U32(viewId);
  const std::vector<uint8_t> packed = Packed(click);
  expected.insert(expected.end(), id.begin(), id.end());
  expected.push_back(0x0e);
  expected.push_back(static_cast<uint8_t>(packed.size()));
  expected.insert(expected.end(), packed.begin(), packed.end());
  EXPECT_EQ(bytes, expected);

  // Kind 1 for a display: its object id through the installed query, 0
  // while none is installed.
  auto* display = reinterpret_cast<PrDisplay*>(&m_server);
  const std::vector<BrowserInputEvent::Touch> touches{{0, 1, 10, 20, 10, 20}};
  BrowserInputEvent touch(BrowserInputEvent::kTouchStart, touches, 0);
  ASSERT_TRUE(m_channel->SendFlashFullscreenEvent(display, touch));
  ASSERT_TRUE(m_server.Receive(bytes));
  ASSERT_GE(bytes.size(), 5u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 5), HexBytes("01 00 00 00 00"));
  FastEventChannelClient::SetDisplayObjectIdQuery([](PrDisplay*) { return 0x01020304u; });
  ASSERT_TRUE(m_channel->SendFlashFullscreenEvent(display, touch));
  ASSERT_TRUE(m_server.Receive(bytes));
  ASSERT_GE(bytes.size(), 5u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 5), HexBytes("01 04 03 02 01"));
  view->Delete();
}

TEST_F(FastEventChannelTest, EventsCarryingTextNeverTravelHere) {
  ASSERT_NO_FATAL_FAILURE(Open());
  view_test::CallLog log;
  view_test::ViewRecorder recorder(log);
  SmartPointer<RepView> view = RepView::NewFromLocal(&recorder, m_context.get(), RxIntRect(0, 0, 320, 480),
                                                     "http://page.test/", RepView::InitSettings());
  ASSERT_TRUE(view);
  // The packed form keeps the type's low byte only, so a type whose upper
  // bits are set still reads as text on the wire.
  const int32_t textTypes[] = {
      BrowserInputEvent::kTextEvent1,        BrowserInputEvent::kTextEvent2,      BrowserInputEvent::kTextEvent3,
      BrowserInputEvent::kTextInput,         BrowserInputEvent::kGamePadButtonDown,
      BrowserInputEvent::kGamePadButtonUp,   0x100 | BrowserInputEvent::kTextInput,
      0x7fff0000 | BrowserInputEvent::kTextEvent1, static_cast<int32_t>(0xffffff00u | BrowserInputEvent::kGamePadButtonUp)};
  for (int32_t type : textTypes) {
    SCOPED_TRACE(type);
    BrowserInputEvent event(BrowserInputEvent::kTextInput, std::string("secret"), 0);
    event.type = static_cast<BrowserInputEvent::EventType>(type);
    EXPECT_FALSE(m_channel->SendWebViewEvent(view.get(), event));
    EXPECT_FALSE(m_channel->SendFlashFullscreenEvent(nullptr, event));
  }
  // The first datagram the server sees is the click that followed.
  ASSERT_TRUE(m_channel->SendWebViewEvent(view.get(), BrowserInputEvent(BrowserInputEvent::kMouseDown, 1, 2, 1, 2, 0)));
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(m_server.Receive(bytes));
  ASSERT_GE(bytes.size(), 1u);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_FALSE(m_server.Pending());
  view->Delete();
}

TEST_F(FastEventChannelTest, ProbeAnswersGiveRoundTripAndClockOffset) {
  // The wall clock reads 1000 ms past the epoch's 32-bit wrap.
  testing_support::FakeClock clock(1'000'000'000, 1'000'000);
  LogWaiter log;
  ASSERT_NO_FATAL_FAILURE(Open());
  const SockAddr client = ProbeFrom(1, 1000);
  clock.AdvanceMillis(100);
  // Answers are (sequence, probe stamp T1, server stamp T2), all received at
  // T3 = 1100: RTT = T3 - T1, offset = T1 + RTT / 2 - T2 (halved toward
  // zero), average over the kept offsets.
  struct Case {
    uint32_t t1, t2;
    int rtt, offset, average;
  };
  const Case cases[] = {
      {1000, 5000, 100, -3950, -3950},
      {999, 5000, 101, -3951, -3950},   // 101 halves to 50
      {1201, 1000, -101, 151, -2583},   // -101 halves to -50
  };
  const std::string prefix = "INFO: FastEventChannel status with 127.0.0.1:" + std::to_string(m_server.Port());
  size_t lines = 0;
  for (const Case& c : cases) {
    m_server.SendTo(client, Datagram(3, {1, c.t1, c.t2}));
    const std::vector<std::string> found = log.WaitFor(prefix, ++lines);
    ASSERT_EQ(found.size(), lines);
    EXPECT_EQ(found.back(), prefix + " RTT:" + std::to_string(c.rtt) + " ms, Estimate clock offset:" +
                                std::to_string(c.offset) + " (Avg:" + std::to_string(c.average) + ").");
  }
  // An answer to an older probe is ignored: only the newest probe's answer
  // that follows it is logged.
  ASSERT_NO_FATAL_FAILURE(ProbeFrom(2, 1100));
  m_server.SendTo(client, Datagram(3, {1, 1000, 1000}));
  m_server.SendTo(client, Datagram(3, {2, 1100, 1100}));
  std::vector<std::string> found = log.WaitFor(prefix, ++lines);
  ASSERT_EQ(found.size(), lines);
  EXPECT_EQ(found.back(), prefix + " RTT:0 ms, Estimate clock offset:0 (Avg:-1937).");
}

TEST_F(FastEventChannelTest, TheAverageCoversTheLast32Offsets) {
  testing_support::FakeClock clock(1'000'000'000, 1'000'000);
  LogWaiter log;
  ASSERT_NO_FATAL_FAILURE(Open());
  const SockAddr client = ProbeFrom(1, 1000);
  clock.AdvanceMillis(100);
  const std::string prefix = "INFO: FastEventChannel status with ";
  // One offset of -3950, then 32 of 0: the 32nd answer still averages the
  // first in (-3950 / 32 = -123.4 toward zero), the 33rd has dropped it.
  m_server.SendTo(client, Datagram(3, {1, 1000, 5000}));
  for (int i = 0; i < 32; ++i) m_server.SendTo(client, Datagram(3, {1, 1000, 1050}));
  const std::vector<std::string> found = log.WaitFor(prefix, 33);
  ASSERT_EQ(found.size(), 33u);
  EXPECT_NE(found[0].find("offset:-3950 (Avg:-3950)."), std::string::npos) << found[0];
  EXPECT_NE(found[31].find("offset:0 (Avg:-123)."), std::string::npos) << found[31];
  EXPECT_NE(found[32].find("offset:0 (Avg:0)."), std::string::npos) << found[32];
}

TEST_F(FastEventChannelTest, ProbesFromTheServerAreAnsweredAndStrangersIgnored) {
  testing_support::FakeClock clock(1'000'000'000, 1'000'000);
  LogWaiter log;
  ASSERT_NO_FATAL_FAILURE(Open());
  const SockAddr client = ProbeFrom(1, 1000);
  UdpEnd stranger;
  // A probe and an answer from another port: no answer, no estimate.
  stranger.SendTo(client, Datagram(2, {7, 0xAABBCCDDu}));
  stranger.SendTo(client, Datagram(3, {1, 1000, 1000}));
  // The server's probe is answered with its sequence, its stamp and the
  // device's stamp.
  m_server.SendTo(client, Datagram(2, {7, 0xAABBCCDDu}));
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(m_server.Receive(bytes));
  EXPECT_EQ(bytes, HexBytes("03 07000000 DDCCBBAA E8030000"));
  EXPECT_FALSE(stranger.Pending());
  m_server.SendTo(client, Datagram(3, {1, 1000, 1000}));
  const std::vector<std::string> found = log.WaitFor("INFO: FastEventChannel status with ");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found[0].find("127.0.0.1:" + std::to_string(m_server.Port()) + " RTT:0 ms"), std::string::npos);
  EXPECT_EQ(log.WaitFor("ignores datagrams from 127.0.0.1:" + std::to_string(stranger.Port())).size(), 1u);

  // Other kinds and datagrams cut short are read as far as they go.
  m_server.SendTo(client, HexBytes("09 01000000"));
  m_server.SendTo(client, HexBytes("02 05"));
  ASSERT_TRUE(m_server.Receive(bytes));
  EXPECT_EQ(bytes, HexBytes("03 00000000 00000000 E8030000"));
}

TEST_F(FastEventChannelTest, HardSendFailureRemakesTheSocket) {
  ASSERT_NO_FATAL_FAILURE(Open());
  SmartPointer<SocketDatagram> first = m_channel->GetDatagramForTesting();
  ASSERT_TRUE(first);
  first->Shutdown();
  ASSERT_TRUE(m_context->RunOnSocketThread([] {}));
  const BrowserInputEvent move(BrowserInputEvent::kMouseMove, 1, 2, 1, 2, 0);
  // The closed socket fails hard (-1002): dropped, the send is false.
  EXPECT_FALSE(m_channel->SendFlashFullscreenEvent(nullptr, move));
  EXPECT_FALSE(m_channel->GetDatagramForTesting());
  // The next send makes a new one.
  EXPECT_TRUE(m_channel->SendFlashFullscreenEvent(nullptr, move));
  SmartPointer<SocketDatagram> second = m_channel->GetDatagramForTesting();
  ASSERT_TRUE(second);
  EXPECT_NE(second.get(), first.get());
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(m_server.Receive(bytes));
  EXPECT_EQ(bytes[0], 1);
}

TEST_F(FastEventChannelTest, NothingIsSentAfterDelete) {
  ASSERT_NO_FATAL_FAILURE(Open());
  SmartPointer<SocketDatagram> datagram = m_channel->GetDatagramForTesting();
  ASSERT_TRUE(datagram);
  const BrowserInputEvent move(BrowserInputEvent::kMouseMove, 1, 2, 1, 2, 0);
  m_channel->Delete();
  m_channel->Delete();
  EXPECT_TRUE(m_channel->IsDeleted());
  EXPECT_FALSE(m_channel->SendFlashFullscreenEvent(nullptr, move));
  EXPECT_FALSE(m_channel->TestRoundTripTime());
  EXPECT_FALSE(m_channel->PrepareSocket());
  EXPECT_FALSE(m_channel->GetDatagramForTesting());
  ASSERT_TRUE(m_context->RunOnSocketThread([] {}));
  EXPECT_FALSE(datagram->GetSocket().IsValid());
  EXPECT_FALSE(m_server.Pending());
}

TEST_F(FastEventChannelTest, ProfilingProbesEveryTenSeconds) {
  testing_support::FakeClock clock(1'000'000'000, 1'000'000);
  RepDebug::Instance()->SetProfilingForTesting(true);
  Open();
  RepDebug::Instance()->SetProfilingForTesting(false);
  ASSERT_TRUE(m_channel);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(m_server.Receive(bytes));
  EXPECT_EQ(bytes, Datagram(2, {1, 1000}));
  // The next probe is scheduled once the first has gone out.
  ASSERT_TRUE(m_context->RunOnSocketThread([] {}));
  clock.AdvanceMillis(FastEventChannelClient::kAutoProbeIntervalMs);
  ASSERT_TRUE(m_server.Receive(bytes));
  EXPECT_EQ(bytes, Datagram(2, {2, 11000}));
  // Deleted, the next probe cannot be sent and the chain ends.
  m_channel->Delete();
  clock.AdvanceMillis(FastEventChannelClient::kAutoProbeIntervalMs);
  ASSERT_TRUE(m_context->RunOnSocketThread([] {}));
  EXPECT_FALSE(m_server.Pending());
}

}  // namespace
}  // namespace quorvex
