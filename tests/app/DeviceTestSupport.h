/*
 * Supplies what a device test needs so that it can compare whole strings: callback calls become
 * text lines, device facts and time are pinned, and packages are written and read as hex. The
 * fixture installs the clock and the facts as members, then makes the device in its set-up and
 * waits for the opening packages. From there a test drives the device directly or delivers hex to
 * it, and checks the recorded lines or the packages sent since creation. The pinned facts are
 * shared by the whole process, so only one holder of them should be alive at a time.
 */
#pragma once

// Shared by the device object's tests: a callback that writes every call
// down, the fixed device facts (profile, time zone, system build) that make
// the user-agent strings byte-stable, and a fake replication context playing
// the server.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "app/RepDevice.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Device.h"
#include "testing/Hex.h"
#include "testing/fakes/FakeClock.h"
#include "testing/fakes/FakeRepContext.h"
#include "testing/fixtures/CallRecorder.h"

namespace quorvex {
namespace device_test {

// Every callback operation as one line: "Name(arg|arg|...)".
class RecordingCallback : public RepDeviceCallback {
 public:
  // Returns a copy, so later callbacks do not change a list the test already holds.
  std::vector<std::string> Calls() const { return m_recorder.Calls(); }
  std::string Last() const { return m_recorder.Last(); }
  void Clear() { m_recorder.Clear(); }
  size_t Count() const { return m_recorder.Count(); }

  // Joins the request number and the identifier's hex form with a colon, so request 7 gives a text
  // that starts with "7:". Two ids that share a request number still read differently when their
  // hex differs.
  static std::string Id(const DownloadID& id) { return std::to_string(id.requestId) + ":" + id.ToHexString(); }
  // Flattens the record into 19 comma-separated values; the numbered names sit at their own place,
  // so integer10 is the tenth value and integer18 the eighteenth. Commas inside a value are not
  // escaped, so compare the whole text rather than splitting it.
  static std::string Info(const RepDevice::ClientInfo& i) {
    std::ostringstream out;
    out << i.manufacturer << "," << i.hardwareModel << "," << i.systemName << "," << i.systemVersion << ","
        << i.languages << "," << i.totalDiskSpace << "," << i.screenWidth << "," << i.screenHeight << ","
        << i.networkType << "," << i.integer10 << "," << i.clientType << "," << i.deviceId << "," << i.integer13
        << "," << i.screenScale << "," << i.integer15 << "," << i.clientId << "," << i.localTime << ","
        << i.integer18 << "," << i.applicationVersion;
    return out.str();
  }
  // Floating-point fields print with the stream's default six significant digits: a double of
  // 38.722252 comes out as 38.7223. Expected texts must be written in that rounded form, and
  // positions that differ only beyond it read the same.
  static std::string Position(const GPSRecord& p) {
    std::ostringstream out;
    out << p.latitude << "," << p.longitude << "," << p.altitude << "," << p.accuracy << "," << p.course << ","
        << p.speed << "," << p.time << "," << p.source << "," << p.text;
    return out.str();
  }

  // The pointer is neither recorded nor kept, so the recorder does not prolong the device's life.
  // Like the other handlers here it only writes a line and never calls back into the device.
  void OnDeleteRepDevice(SmartPointer<RepDevice>) override { Add("OnDeleteRepDevice"); }
  void OnUserAgentChanged() override { Add("OnUserAgentChanged"); }
  void OnClearCookies() override { Add("OnClearCookies"); }
  void OnClearFontCache() override { Add("OnClearFontCache"); }
  void OnClearResourceCache() override { Add("OnClearResourceCache"); }
  void OnFlashSupportModeChanged() override { Add("OnFlashSupportModeChanged"); }
  void OnSetClientInfo(const RepDevice::ClientInfo& info) override { Add("OnSetClientInfo", Info(info)); }
  void OnRespond401Auth(const std::string& host, const std::string& realm, bool accepted, const std::string& user,
                        const std::string& password) override {
    Add("OnRespond401Auth", host, realm, accepted, user, password);
  }
  void OnRespondReadBookmark(const std::string& xml) override { Add("OnRespondReadBookmark", xml); }
  void OnRespondWriteBookmark(bool success) override { Add("OnRespondWriteBookmark", success); }
  // Enum arguments are cast to int before recording, here and in the handlers below, so a line
  // holds the enumerator's number. Renumbering an enum therefore changes the expected lines.
  void OnWriteRemoteClipboard(BrowserInputEvent::ClipboardDataType type, const std::string& text) override {
    Add("OnWriteRemoteClipboard", static_cast<int>(type), text);
  }
  void OnRestartDownload(const DownloadID& id, const std::string& url, const std::string& referrer) override {
    Add("OnRestartDownload", Id(id), url, referrer);
  }
  void OnSetCloudStorageProvider(CloudStorageProvider provider, const std::string& token) override {
    Add("OnSetCloudStorageProvider", static_cast<int>(provider), token);
  }
  void OnRespondDownload(DownloadID id, DownloadResponse response, CloudStorageProvider provider) override {
    Add("OnRespondDownload", Id(id), static_cast<int>(response), static_cast<int>(provider));
  }
  // Tag and line are separate arguments, so a test can tell where the tag ends as long as neither
  // contains the separator itself.
  void OnWriteServerLog(const std::string& tag, const std::string& line) override {
    Add("OnWriteServerLog", tag, line);
  }
  void OnRequestD2CToken(CloudStorageProvider provider) override {
    Add("OnRequestD2CToken", static_cast<int>(provider));
  }
  void OnRespondReadExtensionList(const std::string& text) override { Add("OnRespondReadExtensionList", text); }
  void OnSetAuthProvider(AuthProvider provider, const std::string& token) override {
    Add("OnSetAuthProvider", static_cast<int>(provider), token);
  }
  void OnSetEnableTextReflow(bool on) override { Add("OnSetEnableTextReflow", on); }
  void OnSetDoNotTrack(bool on) override { Add("OnSetDoNotTrack", on); }
  void OnSetFixedPosition(bool on) override { Add("OnSetFixedPosition", on); }
  void OnSetFixedPositionConfiguration(RepDevice::FixedPositionConfiguration c) override {
    Add("OnSetFixedPositionConfiguration", static_cast<int>(c));
  }
  void OnUpdatePosition(const GPSRecord& position) override { Add("OnUpdatePosition", Position(position)); }
  void OnSendWebMessageReply(const std::string& text) override { Add("OnSendWebMessageReply", text); }
  void OnSetEnableSpeedOverflowScroll(bool on) override { Add("OnSetEnableSpeedOverflowScroll", on); }
  void OnPromptServerUI(int index) override { Add("OnPromptServerUI", index); }
  void OnRequestOAuth2Code(AuthProvider provider, const std::string& text) override {
    Add("OnRequestOAuth2Code", static_cast<int>(provider), text);
  }
  void OnShowAuthPrompt(int frame, const std::string& host, const std::string& realm) override {
    Add("OnShowAuthPrompt", frame, host, realm);
  }
  void OnReadBookmark() override { Add("OnReadBookmark"); }
  void OnReadExtensionList() override { Add("OnReadExtensionList"); }
  void OnWriteBookmark(const std::string& xml) override { Add("OnWriteBookmark", xml); }
  void OnWriteLocalClipboard(BrowserInputEvent::ClipboardDataType type, const std::string& text) override {
    Add("OnWriteLocalClipboard", static_cast<int>(type), text);
  }
  void OnAckPing() override { Add("OnAckPing"); }
  void OnNotifyWebMessage(const std::string& text) override { Add("OnNotifyWebMessage", text); }
  void OnSendWebMessage(const std::string& text) override { Add("OnSendWebMessage", text); }
  // State and reason are both plain numbers in the line, told apart by position only: the state
  // comes third and the reason last.
  void OnSetDownloadState(const DownloadID& id, const std::string& text, DownloadState state,
                          DownloadFailReason reason) override {
    Add("OnSetDownloadState", Id(id), text, static_cast<int>(state), static_cast<int>(reason));
  }
  void OnSetDownloadProgress(const DownloadID& id, long long bytes) override {
    Add("OnSetDownloadProgress", Id(id), bytes);
  }
  // Recording is all that happens, so the download stays unanswered until the test itself gives
  // the device a response.
  void OnConfirmDownload(DownloadID id, const std::string& url, const std::string& referrer,
                         const std::string& fileName, const std::string& mimeType, const std::string& cookie,
                         long long length) override {
    Add("OnConfirmDownload", Id(id), url, referrer, fileName, mimeType, cookie, length);
  }
  void OnCancelD2CTokenRequest(CloudStorageProvider provider) override {
    Add("OnCancelD2CTokenRequest", static_cast<int>(provider));
  }
  void OnReceiveD2CToken(CloudStorageProvider provider, const std::string& token) override {
    Add("OnReceiveD2CToken", static_cast<int>(provider), token);
  }
  void OnNotifyD2CTokenIsValid(CloudStorageProvider provider, bool valid) override {
    Add("OnNotifyD2CTokenIsValid", static_cast<int>(provider), valid);
  }
  void OnReceiveAuthToken(AuthProvider provider, const std::string& token) override {
    Add("OnReceiveAuthToken", static_cast<int>(provider), token);
  }
  void OnWarnMemoryLimit(unsigned int a, unsigned int b, unsigned int c) override { Add("OnWarnMemoryLimit", a, b, c); }
  void OnResetChromiumSync() override { Add("OnResetChromiumSync"); }
  void OnEnableGPS(bool on) override { Add("OnEnableGPS", on); }
  void OnReceiveConsoleLog(int level, const std::string& message, const std::string& source, int line) override {
    Add("OnReceiveConsoleLog", level, message, source, line);
  }
  void OnRespondOAuth2Code(AuthProvider provider, const std::string& code) override {
    Add("OnRespondOAuth2Code", static_cast<int>(provider), code);
  }

 private:
  // Passes the arguments on unchanged; anything without a plain text form, such as a DownloadID or
  // a GPSRecord, has to go through Id, Info or Position first.
  template <class... Args>
  void Add(const char* name, const Args&... args) {
    m_recorder.Add(name, args...);
  }

  testing_support::CallRecorder m_recorder;
};

// The device facts every device test runs with: a phone on system 16.4.1,
// model "iPhone14,2", locale "pt_BR", zone Europe/Lisbon, build "20E252".
// Restores the process's own facts when it goes.
class FixedDeviceFacts {
 public:
  // Static, so a test can take the same profile without installing it, or change one field and
  // install its own. Fields not set here keep the defaults of DeviceProfile.
  static platform::DeviceProfile Profile() {
    platform::DeviceProfile profile;
    profile.systemVersion = "16.4.1";
    profile.modelId = "iPhone14,2";
    profile.locale = "pt_BR";
    return profile;
  }

  FixedDeviceFacts() {
    const platform::DeviceProfile profile = Profile();
    platform::SetDeviceProfileForTesting(&profile);
    platform::SetTimeZoneForTesting("Europe/Lisbon");
    // The lambda captures nothing, so the installed query does not depend on this object's
    // lifetime.
    RepDevice::SetSystemBuildQueryForTesting([](std::string& build) {
      build = "20E252";
      return true;
    });
  }
  // Undoes the three settings in the reverse order of the constructor. It does not bring back
  // values another holder had installed, so holders must not be nested.
  ~FixedDeviceFacts() {
    RepDevice::SetSystemBuildQueryForTesting(nullptr);
    platform::SetTimeZoneForTesting("");
    platform::SetDeviceProfileForTesting(nullptr);
  }
  // A copy's destructor would reset the facts while the first holder still relies on them.
  FixedDeviceFacts(const FixedDeviceFacts&) = delete;
  FixedDeviceFacts& operator=(const FixedDeviceFacts&) = delete;
};

// Hand-written wire fragments: the tagged string (short form), int32, int64
// and double values, and raw little-endian numbers, as hex.
inline std::string Hex(const std::string& bytes) {
  std::string out;
  // The loop variable is unsigned because a negative char would shift to a negative index. Byte
  // 0xE8 gives digits 14 and 8, "E8", and the space after each byte, the last included, lets
  // fragments be joined with a plain +.
  for (unsigned char b : bytes) {
    static const char* digits = "0123456789ABCDEF";
    out += digits[b >> 4];
    out += digits[b & 15];
    out += ' ';
  }
  return out;
}
// Copies the value's bytes as they lie in memory, which is little-endian order only on a
// little-endian host. T must be trivially copyable. An int32_t of 1 gives "01 00 00 00 ".
template <class T>
std::string RawLE(T value) {
  std::string bytes(sizeof(T), '\0');
  std::memcpy(bytes.data(), &value, sizeof(T));
  return Hex(bytes);
}
// The length takes a single byte, so the text may be at most 255 bytes long; it counts bytes, not
// characters. Text("pt_BR") gives "0B 05 70 74 5F 42 52 ".
inline std::string Text(const std::string& text) {
  return "0B " + Hex(std::string(1, static_cast<char>(text.size()))) + Hex(text);
}
// The argument type fixes the payload width: I32 writes four bytes after its tag, I64 and Dbl
// eight. I32(1) is "02 01 00 00 00 " and Dbl(1.0) is "03 00 00 00 00 00 00 F0 3F ".
inline std::string I32(int32_t value) { return "02 " + RawLE(value); }
inline std::string I64(int64_t value) { return "06 " + RawLE(value); }
inline std::string Dbl(double value) { return "03 " + RawLE(value); }

// The bytes of a package as the fake context recorded it, as hex.
inline std::string Hex(const std::vector<uint8_t>& bytes) {
  // Building the string from a range keeps zero bytes, which a conversion from a C string would
  // stop at.
  return Hex(std::string(bytes.begin(), bytes.end()));
}

// 2024-07-01 00:00:00 UTC: summer time in Lisbon (WEST, +3600).
constexpr int64_t kJuly2024Micros = 1'719'792'000'000'000;

// A device made with NewFromLocal on a fake context under a fake wall clock,
// its creation and locale package already sent.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_context = testing_support::FakeRepContext::Create();
    // The device gets plain pointers to the callback and the context, so the fixture has to keep
    // both alive while the device is in use.
    m_device = RepDevice::NewFromLocal(&m_callback, m_context.get(), "iOS", {"DejaVuSans.ttf"},
                                       {"MTLmr3m.ttf", "NotoSansJP-Regular.otf"});
    // A failure here skips the test body, but TearDown still runs; it copes with a null device
    // because it only needs the context.
    ASSERT_TRUE(m_device);
    m_id = m_device->GetRepObject()->GetObjectId();
    // Must come before the count is taken. If only one of the two packages had been sent by then,
    // the other would later show up as something the test caused.
    ASSERT_TRUE(m_context->WaitForSent(2));
    m_sentBefore = m_context->SentEvents().size();
  }
  void TearDown() override {
    // Drops the fixture's reference while the context still works, then shuts the context down.
    // References a test holds itself are not affected.
    m_device = nullptr;
    m_context->Shutdown();
  }

  // Delivers a server message given as hex and waits until it was handled.
  void Deliver(const std::string& hex) {
    // A failed assertion leaves only this helper, not the calling test; wrap the call in
    // ASSERT_NO_FATAL_FAILURE where the test must stop.
    ASSERT_TRUE(m_context->DeliverPackage(m_id, testing_support::HexBytes(hex)));
  }
  // What the device sent after its creation.
  std::vector<testing_support::FakeRepContext::Sent> SentSinceCreation() const {
    // Takes a snapshot without waiting, so wait on the context first when a package may still be
    // on its way. With two packages before the test and five now, the last three are returned.
    std::vector<testing_support::FakeRepContext::Sent> sent = m_context->SentEvents();
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(m_sentBefore));
    return sent;
  }

  // Declaration order matters: clock and facts are in place before SetUp makes the device, and
  // they are destroyed after the device, context and callback members declared below them.
  testing_support::FakeClock m_clock{1'000'000'000, kJuly2024Micros};
  FixedDeviceFacts m_facts;
  RecordingCallback m_callback;
  SmartPointer<testing_support::FakeRepContext> m_context;
  SmartPointer<RepDevice> m_device;
  uint32_t m_id = 0;
  size_t m_sentBefore = 0;
};

}  // namespace device_test
}  // namespace quorvex
