// The rendering peer playing a hostile server against the device's fetcher
// and the device object over a real session: a fetch flood it never reads,
// and a write of the device's local host list.

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "app/RepDevice.h"
#include "client/browser/BrowserProxyRelay.h"
#include "client/browser/BrowserProxyServerImpl.h"
#include "testing/Hex.h"
#include "testing/fakes/LogCapture.h"
#include "tests/app/DeviceTestSupport.h"
#include "tests/integration/IntegrationTestSupport.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TALVO_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TALVO_SANITIZER_ALLOCATOR 1
#endif
#endif
#ifdef TALVO_SANITIZER_ALLOCATOR
// The sanitizers' allocator statistics (their runtimes define it; g++ ships
// no header that declares it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace quorvex {
namespace {

using integration_test::Has;

constexpr uint32_t kChannel = 7002;

std::string TextField(const std::string& line, const std::string& key) {
  const size_t at = line.find("\"" + key + "\":\"");
  if (at == std::string::npos) return std::string();
  const size_t begin = at + key.size() + 4;
  return line.substr(begin, line.find('"', begin) - begin);
}

// The bytes the process's allocator has handed out and not taken back: the
// sanitizers' allocator counts its own (freed blocks waiting in quarantine
// are not in use), glibc's counts its arenas and mapped blocks.
uint64_t AllocatedBytes() {
#ifdef TALVO_SANITIZER_ALLOCATOR
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

class HostileServerPeerTest : public integration_test::PeerSessionTest {
 protected:
  HostileServerPeerTest() : PeerSessionTest("hostile-server-peer-test") {}

  // The server's request channel, wrapped by the relay.
  void OpenChannel(BrowserProxyRelay& relay) {
    ASSERT_TRUE(Command("{\"cmd\":\"create\",\"id\":" + std::to_string(kChannel) +
                        ",\"priority\":16,\"type\":\"RepProxy\"}"));
    SmartPointer<RepObject> object = WaitForObject(kChannel);
    ASSERT_TRUE(object);
    ASSERT_TRUE(relay.AddServerChannel(object));
  }
  std::string Store(const std::string& kind, const std::string& fields) {
    return "{\"cmd\":\"store\",\"id\":" + std::to_string(kChannel) + ",\"kind\":\"" + kind +
           "\",\"fields\":" + fields + "}";
  }
  bool Fetch(long long request, const std::string& host, int port, const std::string& path) {
    const std::string id = "{\"request\":" + std::to_string(request);
    const std::string bytes = "GET " + path + " HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n";
    return Command(Store("begin_request",
                         id + ",\"protocol\":\"http\",\"host\":\"" + host + "\",\"port\":" + std::to_string(port) + "}")) &&
           Command(Store("request_data", id + ",\"data\":\"" + testing_support::ToHex(bytes) + "\"}")) &&
           Command(Store("end_request", id + ",\"code\":0}"));
  }

  // The peer's HTTP origin, serving bodyBytes a response, at *port; the
  // peer reports no data packages and stops reading the session.
  void StartOriginAndStopReading(int bodyBytes, int* port) {
    ASSERT_TRUE(Command("{\"cmd\":\"config\",\"quiet_data\":true}"));
    std::string origin;
    ASSERT_TRUE(m_peer.Send("{\"cmd\":\"origin\",\"size\":" + std::to_string(bodyBytes) + "}"));
    ASSERT_TRUE(WaitForEvent({"\"event\":\"origin\""}, &origin));
    *port = static_cast<int>(testing_support::RenderPeerProcess::IntField(origin, "port"));
    ASSERT_GT(*port, 0);
    ASSERT_TRUE(Command("{\"cmd\":\"config\",\"reading\":false}"));
  }

  // Outlives the session, which deletes the device with its context.
  device_test::RecordingCallback m_deviceCallback;
};

// The server asks for 32 large responses from a fast origin and stops
// reading: the fetcher stops reading the origins once the session holds its
// budget of queued bytes, so the queue never grows past it; once the server
// reads again every response arrives whole, in order, and ends with 0.
TEST_F(HostileServerPeerTest, AFetchFloodTheServerDoesNotReadStaysWithinTheBudget) {
  constexpr int kRequests = 32;
  constexpr uint64_t kBudget = 1 << 20;
  constexpr int kBody = 2 << 20;
  ASSERT_NO_FATAL_FAILURE(Connect());
  BrowserProxyServerSettings settings;
  settings.allowLoopback = true;
  settings.maxQueuedResponseBytes = kBudget;
  SmartPointer<BrowserProxyServerImpl> fetcher = BrowserProxyServerImpl::Create(settings);
  BrowserProxyRelay relay(fetcher);
  ASSERT_NO_FATAL_FAILURE(OpenChannel(relay));
  int port = 0;
  ASSERT_NO_FATAL_FAILURE(StartOriginAndStopReading(kBody, &port));
  for (int i = 1; i <= kRequests; ++i) ASSERT_TRUE(Fetch(i, "127.0.0.1", port, "/r/" + std::to_string(i)));

  // Every request ends up waiting for room: nothing leaves the device.
  SmartPointer<RepContext> context = m_session->GetContext();
  ASSERT_TRUE(context);
  uint64_t peak = 0;
  const bool stalled = replication_test::Eventually([&] {
    peak = std::max(peak, context->GetQueuedSendBytes());
    return fetcher->GetWaitingCountForTesting() == static_cast<size_t>(kRequests);
  });
  peak = std::max(peak, context->GetQueuedSendBytes());
  EXPECT_TRUE(stalled) << fetcher->GetWaitingCountForTesting() << " waiting";
  // The deflated packages and their framing add a little to what was read.
  EXPECT_LE(peak, kBudget + kBudget / 16);
  EXPECT_GE(fetcher->GetWaitsForTesting(), static_cast<uint64_t>(kRequests));

  // The server reads again: the session recovers and every response comes
  // whole, as the origin sent it.
  ASSERT_TRUE(Command("{\"cmd\":\"config\",\"reading\":true}"));
  ASSERT_TRUE(m_peer.WaitForCount({"\"event\":\"fetch_response\""}, kRequests, 120000));
  ASSERT_TRUE(m_peer.WaitForCount({"\"event\":\"origin_sent\""}, kRequests, 120000));
  std::map<std::string, std::string> sent;
  for (const std::string& line : m_peer.LinesWith({"\"event\":\"origin_sent\""})) {
    sent[TextField(line, "path")] = TextField(line, "sha256");
  }
  for (const std::string& line : m_peer.LinesWith({"\"event\":\"fetch_response\""})) {
    const long request = testing_support::RenderPeerProcess::IntField(line, "request");
    EXPECT_TRUE(Has(line, "\"code\":0,")) << line;
    EXPECT_GT(testing_support::RenderPeerProcess::IntField(line, "bytes"), kBody) << line;
    EXPECT_EQ(TextField(line, "sha256"), sent["/r/" + std::to_string(request)]) << line;
  }
  EXPECT_EQ(fetcher->GetRequestCountForTesting(), 0u);
}

// The flood as a hostile server makes it, with the fetcher's own budget: 32
// responses of 10 MiB from a fast origin (320 MiB, which would all pile up
// in the session's queue without the budget), the server not reading. What
// the process's allocator hands out meanwhile stays far below 300 MB over
// what it held before. Then the flood ends in order, as at a session's end:
// the fetcher goes (its requests end quietly), the server reads what was
// queued, and the memory comes back.
TEST_F(HostileServerPeerTest, AFetchFloodTheServerDoesNotReadKeepsTheProcessSmall) {
  constexpr int kRequests = 32;
  constexpr int kBody = 10 << 20;
  constexpr uint64_t kLimit = 300'000'000;
  ASSERT_NO_FATAL_FAILURE(Connect());
  BrowserProxyServerSettings settings;
  settings.allowLoopback = true;
  SmartPointer<BrowserProxyServerImpl> fetcher = BrowserProxyServerImpl::Create(settings);
  auto relay = std::make_unique<BrowserProxyRelay>(fetcher);
  ASSERT_NO_FATAL_FAILURE(OpenChannel(*relay));
  int port = 0;
  ASSERT_NO_FATAL_FAILURE(StartOriginAndStopReading(kBody, &port));
  SmartPointer<RepContext> context = m_session->GetContext();
  ASSERT_TRUE(context);

  const uint64_t before = AllocatedBytes();
  // Sampled at each look at the fetcher, up to and at the stall, where the
  // flood holds the most.
  uint64_t stalledPeak = before;
  for (int i = 1; i <= kRequests; ++i) ASSERT_TRUE(Fetch(i, "127.0.0.1", port, "/f/" + std::to_string(i)));
  // The flood holds once the last request is under way and every request
  // still reading waits for room (those whose whole response fitted in the
  // budget have ended).
  const bool stalled = replication_test::Eventually([&] {
    stalledPeak = std::max(stalledPeak, AllocatedBytes());
    const size_t waiting = fetcher->GetWaitingCountForTesting();
    return waiting > 0 && waiting == fetcher->GetRequestCountForTesting() &&
           fetcher->GetRequestStateForTesting(kRequests) != -1;
  });
  stalledPeak = std::max(stalledPeak, AllocatedBytes());
  EXPECT_TRUE(stalled) << fetcher->GetWaitingCountForTesting() << " of " << fetcher->GetRequestCountForTesting()
                       << " waiting";
  const uint64_t queued = context->GetQueuedSendBytes();
  const uint64_t grown = stalledPeak > before ? stalledPeak - before : 0;
  EXPECT_LT(grown, kLimit);

  relay.reset();
  EXPECT_EQ(fetcher->GetRequestCountForTesting(), 0u);
  ASSERT_TRUE(Command("{\"cmd\":\"config\",\"reading\":true}"));
  EXPECT_TRUE(replication_test::Eventually([&] { return context->GetQueuedSendBytes() == 0; }))
      << context->GetQueuedSendBytes() << " bytes still queued";
  const uint64_t after = AllocatedBytes();
  std::printf("fetch flood: allocated %llu bytes before, peak %llu (+%llu; %llu queued in the session) while the "
              "server does not read, %llu after it read again\n",
              static_cast<unsigned long long>(before), static_cast<unsigned long long>(stalledPeak),
              static_cast<unsigned long long>(grown), static_cast<unsigned long long>(queued),
              static_cast<unsigned long long>(after));
  EXPECT_LT(after, before + settings.maxQueuedResponseBytes / 2);
}

// A server that writes the device's local host list does not widen what the
// fetcher may reach: the list the client set is the one that counts.
TEST_F(HostileServerPeerTest, TheServersLocalHostListIsIgnored) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  SmartPointer<RepDevice> device =
      RepDevice::NewFromLocal(&m_deviceCallback, m_session->GetContext().get(), "iOS", {}, {});
  ASSERT_TRUE(device);
  device->SetLocalWhiteList({"intranet.example"});
  const std::string id = std::to_string(device->GetRepObject()->GetObjectId());
  ASSERT_TRUE(WaitForEvent({"\"event\":\"device_package\"", "\"id\":" + id + ",", "\"kind\":1,"}));
  testing_support::LogCapture log;
  ASSERT_TRUE(Command("{\"cmd\":\"set\",\"id\":" + id + ",\"priority\":" +
                      std::to_string(device->GetRepObject()->GetPriority()) +
                      ",\"attributes\":{\"21\":[\"10.0.0.1\",\"Intranet.Example\"]}}"));
  ASSERT_TRUE(replication_test::Eventually(
      [&] { return log.Contains("WARNING! RepDevice ignored the server's local host list."); }));
  EXPECT_TRUE(device->IsLocalHost("INTRANET.example"));
  EXPECT_FALSE(device->IsLocalHost("10.0.0.1"));

  BrowserProxyServerSettings settings;
  BrowserProxyRelay relay(BrowserProxyServerImpl::Create(settings));
  ASSERT_NO_FATAL_FAILURE(OpenChannel(relay));
  ASSERT_TRUE(Fetch(5, "10.0.0.1", 80, "/"));
  ASSERT_TRUE(WaitForEvent({"\"event\":\"store_package\"", "\"name\":\"end_response\"",
                            "\"fields\":{\"request\":5,\"code\":-1}"}));
  EXPECT_TRUE(log.Contains("WARNING! BrowserProxyServer refused request 5 to 10.0.0.1 (10.0.0.1): private address "
                           "of a host not on the local list."));
}

}  // namespace
}  // namespace quorvex
