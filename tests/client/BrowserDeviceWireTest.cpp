// The device events and web messages over a real device object on a fake
// session: what the server sends reaches them through the device callback
// the browser client forwards, and their answers leave as the device's
// packages.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/browser/BrowserDeviceEvents.h"
#include "client/browser/BrowserWebMessages.h"
#include "platform/foundation/RunLoop.h"
#include "testing/Hex.h"
#include "testing/fakes/FakeClock.h"
#include "testing/fakes/FakeRepContext.h"
#include "testing/fakes/NullRepDeviceCallback.h"
#include "testing/fakes/RecordingBrowserClientDelegate.h"

namespace quorvex {
namespace {

using platform::RunLoop;
using Sent = testing_support::FakeRepContext::Sent;

class NoSync final : public BrowserWebSyncTarget {
 public:
  void ProcessTalvoSyncAuthToken(const AuthTokenPack&) override {}
  void SignOutTalvoSync() override {}
  std::string TalvoSyncDataForPage() override { return std::string(); }
  std::string LastSyncedTimeForPage() override { return std::string(); }
};

// The browser client's forwarding, for the operations these tests use.
class Forwarder final : public testing_support::NullRepDeviceCallback {
 public:
  BrowserDeviceEvents* events = nullptr;
  BrowserWebMessages* messages = nullptr;
  void OnAckPing() override { events->OnAckPing(); }
  void OnReadBookmark() override { events->OnReadBookmark(); }
  void OnNotifyWebMessage(const std::string& text) override { messages->OnNotifyWebMessage(text); }
  void OnSendWebMessage(const std::string& text) override { messages->OnSendWebMessage(text); }
};

class BrowserDeviceWireTest : public testing::Test {
 protected:
  void SetUp() override {
    m_context = testing_support::FakeRepContext::Create();
    m_events = std::make_unique<BrowserDeviceEvents>(&m_delegate, nullptr, nullptr, nullptr, m_link);
    m_messages = std::make_unique<BrowserWebMessages>(&m_delegate, nullptr, nullptr, m_link, &m_sync, Closure());
    m_forwarder.events = m_events.get();
    m_forwarder.messages = m_messages.get();
    m_device = RepDevice::NewFromLocal(&m_forwarder, m_context.get(), "iOS", {}, {});
    ASSERT_TRUE(m_device);
    m_id = m_device->GetRepObject()->GetObjectId();
    m_link.Set(RepDeviceSender::Create(m_device));
    ASSERT_TRUE(m_context->WaitForSent(2));
    m_before = m_context->SentEvents().size();
  }
  void TearDown() override {
    m_link.Set(nullptr);
    m_device = nullptr;
    m_context->Shutdown();
    m_messages.reset();
    m_events.reset();
    RunLoop::Main().RunUntilIdle();
  }
  // The packages the device sent since its creation.
  std::vector<std::vector<uint8_t>> Packages() {
    std::vector<std::vector<uint8_t>> packages;
    const std::vector<Sent> sent = m_context->SentEvents();
    for (size_t i = m_before; i < sent.size(); ++i) {
      if (sent[i].kind == Sent::kPackage) packages.push_back(sent[i].bytes);
    }
    return packages;
  }
  static std::vector<std::vector<uint8_t>> Expect(const char* hex) { return {testing_support::HexBytes(hex)}; }

  testing_support::FakeClock m_clock;
  testing_support::RecordingBrowserClientDelegate m_delegate;
  NoSync m_sync;
  BrowserDeviceLink m_link;
  Forwarder m_forwarder;
  std::unique_ptr<BrowserDeviceEvents> m_events;
  std::unique_ptr<BrowserWebMessages> m_messages;
  SmartPointer<testing_support::FakeRepContext> m_context;
  SmartPointer<RepDevice> m_device;
  uint32_t m_id = 0;
  size_t m_before = 0;
};

// An echo request (kind 40, "Echo,hi") is answered with a reply package
// (kind 41, "hi") on the socket thread.
TEST_F(BrowserDeviceWireTest, EchoRequestIsAnsweredByTheDevice) {
  ASSERT_TRUE(m_context->DeliverPackage(m_id, testing_support::HexBytes("28 0B 07 45 63 68 6F 2C 68 69")));
  ASSERT_TRUE(m_context->WaitForSent(m_before + 1));
  EXPECT_EQ(Packages(), Expect("29 0B 02 68 69"));
}

// A ping (kind 17) and its answer (kind 18) reach the delegate with the time
// between them.
TEST_F(BrowserDeviceWireTest, PingRoundTrip) {
  m_events->Ping(5000);
  ASSERT_TRUE(m_context->WaitForSent(m_before + 1));
  EXPECT_EQ(Packages(), Expect("11"));
  m_clock.AdvanceMillis(25);
  ASSERT_TRUE(m_context->DeliverPackage(m_id, testing_support::HexBytes("12")));
  EXPECT_EQ(m_delegate.Calls(), std::vector<std::string>{"AckPing(25)"});
}

// A bookmark read (kind 11) is answered on the main thread (kind 12) with
// an empty text when the embedder keeps no bookmarks.
TEST_F(BrowserDeviceWireTest, BookmarkReadIsAnsweredFromTheMainThread) {
  ASSERT_TRUE(m_context->DeliverPackage(m_id, testing_support::HexBytes("0B")));
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return m_context->SentEvents().size() > m_before; },
                                       std::chrono::milliseconds(60000)));
  EXPECT_EQ(Packages(), Expect("0C 0B 00"));
}

}  // namespace
}  // namespace quorvex
