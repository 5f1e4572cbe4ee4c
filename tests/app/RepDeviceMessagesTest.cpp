// The device's packages both ways: every message kind from the server
// decoded into its callback (or its stored copy or reply), messages cut
// short, and every package the device sends, each from hand-written bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/RepDevice.h"
#include "testing/fakes/LogCapture.h"
#include "tests/app/DeviceTestSupport.h"

namespace quorvex {
namespace {

using device_test::DeviceTest;
using device_test::Dbl;
using device_test::I32;
using device_test::RawLE;
using device_test::Text;
using testing_support::FakeRepContext;
using Sent = FakeRepContext::Sent;

// A download id: request 0x01020304, uuid 00 01 .. 0F.
const std::string kDownload = "04 03 02 01 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ";
// The request id prints in decimal, 0x01020304 being 16909060, and the uuid as hex in byte order.
const std::string kDownloadText = "16909060:000102030405060708090A0B0C0D0E0F";

// Four little-endian bytes with no kind byte in front, unlike I32, which writes a tagged value.
// Messages use both, so the two can't be swapped.
std::string Int(int32_t value) { return RawLE(value); }

// Kind 7's 19 tagged values; the scale and sizes as given.
std::string ClientInfoFields(const std::string& model, const std::string& clientType, const std::string& width,
                             const std::string& height, const std::string& scale) {
  // The model and client type come as plain text and are tagged here. Width, height and scale come
  // already encoded, so a test can put a double, a 64-bit number or a text where a whole number is
  // expected.
  return Text("apple") + Text(model) + Text("iOS") + Text("9.0") + Text("en") + I32(64) + width + height +
         I32(1) + I32(0) + Text(clientType) + Text("dev-1") + I32(19999) + scale + I32(0) + Text("cid") +
         I32(1000) + I32(0) + Text("5.1");
}

struct Row {
  std::string fields;  // hex after the kind byte
  std::string call;    // the one callback expected, or empty for none
};

// Gives one complete message for each kind the device handles; the kinds left out are 2, 3, 38 and
// 43 to 50. Several rows fix how a field is read: FE is 254 as the user-agent mode in kind 0 but
// -2 in kind 53, byte 02 in kind 14 becomes a plain true, and FF FF FF FF in kind 35 is
// 4294967295. Field order may differ from argument order: kind 9 sends its number last, but the
// callback takes it first.
std::map<int, Row> EveryListedKind() {
  return {
      {0, {"FE ", "OnUserAgentChanged()"}},
      {1, {Text("fr-FR"), "OnUserAgentChanged()"}},
      {4, {"", "OnClearCookies()"}},
      {5, {"", "OnClearFontCache()"}},
      {6, {"FF ", "OnFlashSupportModeChanged()"}},
      {7,
       {ClientInfoFields("iPhone7,1", "halden-free", I32(750), I32(1334), Dbl(2.0)),
        "OnSetClientInfo(apple,iPhone7,1,iOS,9.0,en,64,750,1334,1,0,halden-free,dev-1,19999,2,0,cid,1000,0,5.1)"}},
      {8, {Text("1.1") + Text("2.2") + Text("3.3"), "OnUserAgentChanged()"}},
      {9, {Text("h.example") + Text("Realm") + Int(77), "OnShowAuthPrompt(77|h.example|Realm)"}},
      {10,
       {"01 " + Text("user") + Text("pw") + Text("h.example") + Text("Realm"),
        "OnRespond401Auth(h.example|Realm|1|user|pw)"}},
      {11, {"", "OnReadBookmark()"}},
      {12, {Text("<b/>"), "OnRespondReadBookmark(<b/>)"}},
      {13, {Text("<w/>"), "OnWriteBookmark(<w/>)"}},
      {14, {"02 ", "OnRespondWriteBookmark(1)"}},
      {15, {Int(0) + Text("paste"), "OnWriteLocalClipboard(0|paste)"}},
      {16, {Int(3) + Text("copy"), "OnWriteRemoteClipboard(3|copy)"}},
      {17, {"", ""}},
      {18, {"", "OnAckPing()"}},
      {19, {Text("note"), "OnNotifyWebMessage(note)"}},
      {20, {kDownload + Text("u") + Text("r"), "OnRestartDownload(" + kDownloadText + "|u|r)"}},
      {21, {Int(1) + Text("tok"), "OnSetCloudStorageProvider(1|tok)"}},
      {22, {kDownload + Text("s") + Int(2) + Int(-5), "OnSetDownloadState(" + kDownloadText + "|s|2|-5)"}},
      {23,
       {kDownload + Text("u") + Text("r") + Text("f.zip") + Text("application/zip") + Text("c=1") +
            RawLE<int64_t>(5'000'000'000LL),
        "OnConfirmDownload(" + kDownloadText + "|u|r|f.zip|application/zip|c=1|5000000000)"}},
      {24, {kDownload + Int(1) + Int(2), "OnRespondDownload(" + kDownloadText + "|1|2)"}},
      {25, {Text("tag") + Text("line"), "OnWriteServerLog(tag|line)"}},
      {26, {Int(2), "OnRequestD2CToken(2)"}},
      {27, {Int(1), "OnCancelD2CTokenRequest(1)"}},
      {28, {Int(2) + Text("t"), "OnReceiveD2CToken(2|t)"}},
      {29, {Int(1) + "00 ", "OnNotifyD2CTokenIsValid(1|0)"}},
      {30, {kDownload + RawLE<int64_t>(-1), "OnSetDownloadProgress(" + kDownloadText + "|-1)"}},
      {31, {"", "OnReadExtensionList()"}},
      {32, {Text("ext"), "OnRespondReadExtensionList(ext)"}},
      {33, {Int(5) + Text("a"), "OnReceiveAuthToken(5|a)"}},
      {34, {Int(3) + Text("b"), "OnSetAuthProvider(3|b)"}},
      {35, {"01 00 00 00 02 00 00 00 FF FF FF FF ", "OnWarnMemoryLimit(1|2|4294967295)"}},
      {36, {kDownload + Text("t") + Int(0) + Int(0), "OnSetDownloadState(" + kDownloadText + "|t|0|0)"}},
      {37, {"", "OnResetChromiumSync()"}},
      {39,
       {RawLE(38.7) + RawLE(-9.1) + RawLE(100.5) + RawLE(10.0) + RawLE(90.0) + RawLE(1.5) + Int(1700000000) +
            "00 " + Text(""),
        "OnUpdatePosition(38.7,-9.1,100.5,10,90,1.5,1700000000,0,)"}},
      {40, {Text("hi"), "OnSendWebMessage(hi)"}},
      {41, {Text("re"), "OnSendWebMessageReply(re)"}},
      {42, {Text("me@example.com"), ""}},
      {51, {Int(2) + Text("msg") + Text("a.js") + Int(12), "OnReceiveConsoleLog(2|msg|a.js|12)"}},
      {52, {Int(4), "OnPromptServerUI(4)"}},
      {53, {"FE " + Text("scope"), "OnRequestOAuth2Code(-2|scope)"}},
      {54, {"04 " + Text("code"), "OnRespondOAuth2Code(4|code)"}},
      {55, {"E8 03 00 00 ", ""}},
      {56, {"", "OnClearResourceCache()"}},
  };
}

// Yields two hex digits and a space, so fields can be appended directly. The cast keeps a single
// byte, which lets 0x80 and 0xFF through as well.
std::string KindByte(int kind) { return device_test::Hex(std::string(1, static_cast<char>(kind))); }

TEST_F(DeviceTest, EveryKindReachesItsCallbackAndUnlistedKindsChangeNothing) {
  const std::map<int, Row> rows = EveryListedKind();
  // Walks every number from 0 to 56, not just the table's keys, so a gap in the table is tested as
  // a kind that must do nothing.
  for (int kind = 0; kind <= 56; ++kind) {
    SCOPED_TRACE("kind " + std::to_string(kind));
    m_callback.Clear();
    testing_support::LogCapture log;
    const auto row = rows.find(kind);
    // Unlisted kinds get three filler bytes, so there is something that could be wrongly read as
    // fields.
    Deliver(KindByte(kind) + (row == rows.end() ? "01 02 03 " : row->second.fields));
    const std::vector<std::string> calls = m_callback.Calls();
    if (row == rows.end() || row->second.call.empty()) {
      // The streamed part of a gtest check is evaluated only when the check fails, so front() is
      // not called on an empty list.
      EXPECT_TRUE(calls.empty()) << calls.front();
    } else {
      EXPECT_EQ(calls, std::vector<std::string>{row->second.call});
    }
    // Unlisted kinds are ignored silently too: the log must stay empty for them as well as for
    // complete messages.
    EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
  }
  // What the messages left behind.
  EXPECT_EQ(m_device->GetUserAgentMode(), 254);
  EXPECT_EQ(m_device->GetUserAgentLocale(), "fr-FR");
  EXPECT_EQ(m_device->GetFlashSupportMode(), 255);
  EXPECT_EQ(m_device->GetUserAgentVersions(), (std::vector<std::string>{"1.1", "2.2", "3.3"}));
  EXPECT_EQ(m_device->GetClientInfo().clientId, "cid");
  EXPECT_EQ(m_device->GetPosition().time, 1700000000);
  EXPECT_EQ(m_device->GetPosition().source, 0);
  EXPECT_EQ(m_device->GetTalvoAccountEmail(), "me@example.com");
  // The only package sent in answer: the ping's.
  const std::vector<Sent> sent = SentSinceCreation();
  // Kind 17 is the ping, and the answer is the single byte 0x12, which is kind 18. None of the
  // other kinds may send anything back.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, Sent::kPackage);
  EXPECT_EQ(device_test::Hex(sent[0].bytes), "12 ");
  EXPECT_EQ(sent[0].priority, 16u);

  // Negative kinds, kinds past 56 and an empty package.
  m_callback.Clear();
  // 57 is the first number past the last listed kind. 0x80 and 0xFF are -128 and -1 when the byte
  // is taken as signed, so a check against the upper limit alone would let them pass.
  for (int kind : {57, 100, 127, 0xFF, 0x80}) Deliver(KindByte(kind) + "00 00 00 00");
  ASSERT_TRUE(m_context->DeliverPackage(m_id, {}));
  EXPECT_TRUE(m_callback.Calls().empty());
  // Still just the ping's answer: neither the unknown kinds nor the empty package were replied to.
  EXPECT_EQ(SentSinceCreation().size(), 1u);
}

TEST_F(DeviceTest, AMessageCutShortIsDroppedWithOneLine) {
  const std::map<int, Row> rows = EveryListedKind();
  for (const auto& [kind, row] : rows) {
    // Without fields only the kind byte is there, and cutting it would leave an empty package
    // instead of a short message.
    if (row.fields.empty()) continue;
    SCOPED_TRACE("kind " + std::to_string(kind));
    const std::vector<uint8_t> whole = testing_support::HexBytes(KindByte(kind) + row.fields);
    // Losing just the last byte leaves the earlier fields readable, so this shows that nothing is
    // applied until the whole message has been read.
    const std::vector<uint8_t> cut(whole.begin(), whole.end() - 1);
    m_callback.Clear();
    testing_support::LogCapture log;
    // The counter belongs to the class and not to one device, so other tests may have raised it
    // already. Only the difference across this delivery means anything, which matters for kind 55.
    const uint64_t bytesBefore = RepDevice::GetServerNetworkBytesRead();
    ASSERT_TRUE(m_context->DeliverPackage(m_id, cut));
    EXPECT_TRUE(m_callback.Calls().empty());
    EXPECT_EQ(RepDevice::GetServerNetworkBytesRead(), bytesBefore);
    // Kind 7 has a warning of its own; the other kinds share one that names the kind in decimal.
    const std::string line = kind == 7 ? "WARNING! RepDevice received bad format ClientInfo."
                                       : "WARNING! RepDevice dropped a truncated message of kind " +
                                             std::to_string(kind) + ".";
    EXPECT_EQ(log.Lines(), std::vector<std::string>{line});
  }
  // The stored copies kept their values.
  EXPECT_EQ(m_device->GetUserAgentLocale(), "pt-BR");
  EXPECT_EQ(m_device->GetUserAgentMode(), 0);
  EXPECT_EQ(m_device->GetClientInfo(), RepDevice::ClientInfo());
  EXPECT_EQ(m_device->GetPosition(), GPSRecord());
  EXPECT_EQ(m_device->GetTalvoAccountEmail(), "");
  EXPECT_TRUE(SentSinceCreation().empty());
}

TEST_F(DeviceTest, TextFieldsTakeEitherStringFormAndSkipOtherKinds) {
  m_callback.Clear();
  // Hex 13 is kind 19, which holds a single text. An int32 in its place, or the bare tag 00 on the
  // next line, gives an empty text, and the callback still runs.
  Deliver("13 " + I32(5));
  Deliver("13 00");
  // A blob, an array and a 64-bit number where text belongs are skipped
  // whole: the next field is read where it starts.
  Deliver("19 0E 02 AA BB " + Text("line"));
  // The array holds two elements, an int32 5 and the text "x". Skipping it means stepping over
  // each element, since the array gives its element count and not its size in bytes.
  Deliver("19 0F 02 02 05 00 00 00 0B 01 78 " + Text("line"));
  Deliver("19 06 01 00 00 00 00 00 00 00 " + Text("line"));
  // The long string form, with a small length.
  Deliver("19 01 03 00 00 00 61 62 63 01 00 00 00 00");
  // Six calls in all: two of kind 19, three of kind 25 with a skipped first field, and one with
  // both texts in the long form, the second of length 0.
  EXPECT_EQ(m_callback.Calls(), (std::vector<std::string>{"OnNotifyWebMessage()", "OnNotifyWebMessage()",
                                                          "OnWriteServerLog(|line)", "OnWriteServerLog(|line)",
                                                          "OnWriteServerLog(|line)", "OnWriteServerLog(abc|)"}));
  // A long form claiming more than the message holds is a message cut
  // short.
  testing_support::LogCapture log;
  // The length claimed is 2147483647, but one byte follows. It must count as truncation and not as
  // an empty text, so there is no seventh call.
  Deliver("19 01 FF FF FF 7F 61");
  EXPECT_EQ(m_callback.Count(), 6u);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"WARNING! RepDevice dropped a truncated message of kind 25."});
}

TEST_F(DeviceTest, AMessageSpreadOverSeveralBlocksReadsTheSame) {
  const std::map<int, Row> rows = EveryListedKind();
  for (int kind : {7, 23, 25, 39}) {
    SCOPED_TRACE("kind " + std::to_string(kind));
    const std::vector<uint8_t> bytes = testing_support::HexBytes(KindByte(kind) + rows.at(kind).fields);
    // A cut at 1 leaves the kind byte alone in the first block, at 3 it falls early in the fields,
    // and the last one puts only the final byte in the second block.
    for (size_t cut : {size_t{1}, size_t{3}, bytes.size() / 2, bytes.size() - 1}) {
      m_callback.Clear();
      SmartPointer<RepObject> object = m_device->GetRepObject();
      // DeliverPackage takes one flat run of bytes, so the test builds the stream itself and calls
      // OnMessage on the socket thread. The lambda captures locals by reference, so it has to
      // finish within this loop pass.
      ASSERT_TRUE(m_context->RunOnSocketThread([&] {
        // Created on the heap and handed to OnMessage; the test neither keeps the pointer nor
        // deletes the stream.
        auto* package = new BlockStream;
        package->PushBack(bytes.data(), static_cast<uint32_t>(cut));
        BlockStream rest;
        rest.PushBack(bytes.data() + cut, static_cast<uint32_t>(bytes.size() - cut));
        package->PushBack(&rest);
        m_device->OnMessage(object, package);
      }));
      EXPECT_EQ(m_callback.Calls(), std::vector<std::string>{rows.at(kind).call}) << cut;
    }
  }
}

TEST_F(DeviceTest, ServerBytesReadAddUpIn64Bits) {
  // Taken first because the total is shared by all devices in the process; the checks below are
  // relative to it.
  const uint64_t start = RepDevice::GetServerNetworkBytesRead();
  Deliver("37 E8 03 00 00");  // 1000
  Deliver("37 F4 01 00 00");  // 500
  EXPECT_EQ(RepDevice::GetServerNetworkBytesRead(), start + 1500u);
  // Kind 55's field is unsigned: this adds 4294967295 and not -1, and takes the total past what 32
  // bits can hold.
  Deliver("37 FF FF FF FF");
  EXPECT_EQ(RepDevice::GetServerNetworkBytesRead(), start + 1500u + 0xFFFFFFFFull);
  EXPECT_TRUE(SentSinceCreation().empty());
}

TEST_F(DeviceTest, AnEmailFromTheServerIsNotSentBack) {
  Deliver("2A " + Text("a@example.com"));
  // The address from the server is already stored, so setting the same one is no change and sends
  // nothing. Otherwise each side could keep echoing it to the other.
  m_device->SetTalvoAccountEmail("a@example.com");
  EXPECT_TRUE(SentSinceCreation().empty());
  m_device->SetTalvoAccountEmail("b@example.com");
  // Repeating the new address sends nothing either, which is why one package is expected and not
  // two.
  m_device->SetTalvoAccountEmail("b@example.com");
  const std::vector<Sent> sent = SentSinceCreation();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(device_test::Hex(sent[0].bytes), "2A " + Text("b@example.com"));
  EXPECT_EQ(m_device->GetTalvoAccountEmail(), "b@example.com");
}

TEST_F(DeviceTest, SendingOperationsWriteTheirFields) {
  DownloadID id;
  id.requestId = 0xAB'01020304ull;  // only the low half travels
  for (int i = 0; i < 16; ++i) id.uuid[i] = static_cast<uint8_t>(i);
  // Only five members are set. The others travel with the record's defaults, so the expected bytes
  // fix those values too.
  GPSRecord position;
  position.latitude = 1.5;
  position.longitude = -2.0;
  position.time = 9;
  position.source = 0x102;  // one byte on the wire
  position.text = "t";
  // The expected hex covers the whole package, kind byte included. The rows give no priority of
  // their own, so each expects the default of 16.
  struct Case {
    const char* name;
    std::function<void(RepDevice&)> send;
    std::string hex;
    unsigned int priority = 16;
  } cases[] = {
      {"user-agent mode", [](RepDevice& d) { d.SetUserAgentMode(RepDevice::kUserAgentModeMobile); }, "00 01 "},
      {"locale", [](RepDevice& d) { d.SetUserAgentLocale("ja-JP"); }, "01 " + Text("ja-JP")},
      {"clear cookies", [](RepDevice& d) { d.ClearCookies(); }, "04 "},
      {"plug-in mode", [](RepDevice& d) { d.SetFlashSupportMode(static_cast<RepDevice::FlashSupportMode>(2)); },
       "06 02 "},
      {"authentication answer", [](RepDevice& d) { d.RespondAuth("h.example", "Realm", true, "user", "pw"); },
       "0A 01 " + Text("user") + Text("pw") + Text("h.example") + Text("Realm")},
      {"cancelled authentication", [](RepDevice& d) { d.RespondAuth("h", "r", false, "", ""); },
       "0A 00 " + Text("") + Text("") + Text("h") + Text("r")},
      {"bookmarks read", [](RepDevice& d) { d.RespondReadBookmark("<x/>"); }, "0C " + Text("<x/>")},
      {"bookmarks written", [](RepDevice& d) { d.RespondWriteBookmark(true); }, "0E 01 "},
      {"server clipboard",
       [](RepDevice& d) { d.WriteRemoteClipboard(BrowserInputEvent::kClipboardPlainText, "clip"); },
       "10 00 00 00 00 " + Text("clip")},
      {"ping", [](RepDevice& d) { d.Ping(); }, "11 "},
      {"restart download", [&](RepDevice& d) { d.RestartDownload(id, "u", "r"); },
       "14 " + kDownload + Text("u") + Text("r")},
      {"cloud storage", [](RepDevice& d) { d.SetCloudStorageProvider(kCloudStorageGoogleDrive, "tok"); },
       "15 02 00 00 00 " + Text("tok")},
      {"download answer",
       [&](RepDevice& d) {
         // Both enums travel as four-byte numbers without a tag: the answer 3 first, then the
         // provider 1.
         d.RespondDownloadPrompt(id, static_cast<DownloadResponse>(3), kCloudStorageDropbox);
       },
       "18 " + kDownload + "03 00 00 00 01 00 00 00 "},
      {"server log", [](RepDevice& d) { d.WriteServerLog("tag", "line"); }, "19 " + Text("tag") + Text("line")},
      {"token request", [](RepDevice& d) { d.RequestD2CToken(kCloudStorageDropbox); }, "1A 01 00 00 00 "},
      {"extension list", [](RepDevice& d) { d.RespondReadExtensionList("e"); }, "20 " + Text("e")},
      {"auth provider", [](RepDevice& d) { d.SetAuthProvider(kAuthProviderTalvoSync, "k"); },
       "22 05 00 00 00 " + Text("k")},
      {"position", [&](RepDevice& d) { d.SetPosition(position); },
       "27 00 00 00 00 00 00 F8 3F 00 00 00 00 00 00 00 C0 00 00 00 00 00 88 C3 C0 00 00 00 00 00 00 F0 BF "
       "00 00 00 00 00 00 F0 BF 00 00 00 00 00 00 F0 BF 09 00 00 00 02 " +
           Text("t")},
      {"web message reply", [](RepDevice& d) { d.SendWebMessageReply("ok"); }, "29 " + Text("ok")},
      {"account e-mail", [](RepDevice& d) { d.SetTalvoAccountEmail("a@b.c"); }, "2A " + Text("a@b.c")},
      {"server page", [](RepDevice& d) { d.PromptServerUI(-1); }, "34 FF FF FF FF "},
      {"clear resource cache", [](RepDevice& d) { d.ClearResourceCache(); }, "38 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows run on one device and add to one list of events, so each looks only at the entry
    // after those already there.
    const size_t before = m_context->SentEvents().size();
    c.send(*m_device);
    ASSERT_TRUE(m_context->WaitForSent(before + 1));
    const std::vector<Sent> sent = m_context->SentEvents();
    // Waiting shows that at least one package went out; the exact size shows that the call sent no
    // second one.
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent[before].kind, Sent::kPackage);
    EXPECT_EQ(device_test::Hex(sent[before].bytes), c.hex);
    EXPECT_EQ(sent[before].priority, c.priority);
  }
  EXPECT_EQ(m_device->GetUserAgentLocale(), "ja-JP");
  // The device keeps the position as the caller gave it, although source 0x102 was cut down to the
  // byte 02 on the wire.
  EXPECT_EQ(m_device->GetPosition(), position);
}

TEST_F(DeviceTest, AuthenticationAnswerReadsBackInTheCallbacksOrder) {
  m_device->RespondAuth("h.example", "Realm", true, "user", "pw");
  const std::vector<Sent> sent = SentSinceCreation();
  ASSERT_EQ(sent.size(), 1u);
  m_callback.Clear();
  // Feeds the device its own package. On the wire the outcome and the credentials come before host
  // and realm, while the callback takes host and realm first, so a mix-up on either side would
  // show here.
  ASSERT_TRUE(m_context->DeliverPackage(m_id, sent[0].bytes));
  EXPECT_EQ(m_callback.Calls(), std::vector<std::string>{"OnRespond401Auth(h.example|Realm|1|user|pw)"});
}

// A scale of 0 means the client gave none. For the two "halden" client types it is then derived
// from the model, and both sizes are multiplied by it: iPhone7,1 gets 3, so 375 x 667 becomes 1125
// x 2001. A model without a match, or another client type, gets 1 and keeps its sizes. A scale
// that was sent, such as 2.0, is kept and the sizes are left alone.
TEST_F(DeviceTest, ClientInfoScaleRepair) {
  // The last three members are what the device must store; width, height and scale are tagged hex
  // that goes into the message unchanged.
  struct Case {
    const char* model;
    const char* clientType;
    std::string width;
    std::string height;
    std::string scale;
    float scaleStored;
    int32_t widthStored;
    int32_t heightStored;
  } cases[] = {
      {"iPhone7,1", "halden-free", I32(375), I32(667), Dbl(0.0), 3.0f, 1125, 2001},
      {"iPhone8,2", "halden", I32(414), I32(736), Dbl(0.0), 3.0f, 1242, 2208},
      {"iPhone3,1", "halden-free", I32(375), I32(667), Dbl(0.0), 1.0f, 375, 667},
      {"iPhone4,1", "halden-free", I32(320), I32(480), Dbl(0.0), 2.0f, 640, 960},
      {"iPhone10,1", "halden-free", I32(320), I32(480), Dbl(0.0), 1.0f, 320, 480},
      {"iPhone\xC3\xA9", "halden-free", I32(320), I32(480), Dbl(0.0), 1.0f, 320, 480},
      {"iPhone", "halden-free", I32(320), I32(480), Dbl(0.0), 1.0f, 320, 480},
      {"iPad3,1", "halden-free", I32(768), I32(1024), Dbl(0.0), 2.0f, 1536, 2048},
      {"iPad2,5", "halden-free", I32(768), I32(1024), Dbl(0.0), 1.0f, 768, 1024},
      {"iPad", "halden-free", I32(768), I32(1024), Dbl(0.0), 1.0f, 768, 1024},
      {"iPhone7,1", "other", I32(375), I32(667), Dbl(0.0), 1.0f, 375, 667},
      {"iPhone7,1", "halden-free", I32(375), I32(667), Dbl(2.0), 2.0f, 375, 667},
      {"iPad3,1", "halden-free", I32(768), I32(1024), I32(0), 2.0f, 1536, 2048},
      // Numbers of every kind, and beyond 32 bits: no wrap, no undefined
      // conversion.
      {"iPhone7,1", "halden-free", device_test::I64((1LL << 32) + 375), Dbl(667.9), Dbl(0.0), 3.0f, 1125, 2001},
      {"iPhone7,1", "halden-free", I32(2147483647), Dbl(-1e300), Dbl(0.0), 3.0f, 2147483647, -2147483647 - 1},
      {"iPhone7,1", "halden-free", Dbl(std::nan("")), Text("wide"), Dbl(0.0), 3.0f, 0, 0},
  };
  // The last three rows fix the number conversions. A 64-bit 2^32 + 375 gives the same 1125 as
  // 375, and 667.9 loses its fraction before the multiplication, giving 2001. Products out of
  // range stop at the int32 limits, and NaN or a text counts as 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + c.clientType);
    m_callback.Clear();
    Deliver("07 " + ClientInfoFields(c.model, c.clientType, c.width, c.height, c.scale));
    const RepDevice::ClientInfo info = m_device->GetClientInfo();
    EXPECT_EQ(info.screenScale, c.scaleStored);
    EXPECT_EQ(info.screenWidth, c.widthStored);
    EXPECT_EQ(info.screenHeight, c.heightStored);
    EXPECT_EQ(info.hardwareModel, c.model);
    ASSERT_EQ(m_callback.Count(), 1u);
    // The callback must receive the repaired record, the same one GetClientInfo returns, and not
    // the numbers as they arrived.
    EXPECT_EQ(m_callback.Last(), "OnSetClientInfo(" + device_test::RecordingCallback::Info(info) + ")");
  }
}

TEST_F(DeviceTest, ShortClientInfoLogsItsWarning) {
  testing_support::LogCapture log;
  // Three of the nineteen values, all well formed: the message ends between two fields and not
  // inside one.
  Deliver("07 " + Text("apple") + Text("iPhone7,1") + I32(3));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"WARNING! RepDevice received bad format ClientInfo."});
  // This call is left from before the delivery, since the test doesn't clear the recorder. The
  // truncation test does clear it and sees no call for a short kind 7.
  EXPECT_EQ(m_callback.Calls(), std::vector<std::string>{"OnSetEnableTextReflow(0)"});
  EXPECT_EQ(m_device->GetClientInfo(), RepDevice::ClientInfo());
}

TEST_F(DeviceTest, SetClientInfoSendsTheLocalTimeInItsPlace) {
  RepDevice::ClientInfo info;
  info.manufacturer = "apple";
  info.hardwareModel = "iPhone14,2";
  info.screenWidth = 1170;
  info.screenScale = 3.0f;
  info.clientType = "halden-free";
  // A value that must not survive: the device puts its own clock's local time over whatever the
  // caller passed.
  info.localTime = 12345;
  info.applicationVersion = "5.1";
  m_device->SetClientInfo(info);
  // 2024-07-01 00:00 UTC in Lisbon (+3600).
  const int32_t local = 1'719'795'600;
  const std::vector<Sent> sent = SentSinceCreation();
  ASSERT_EQ(sent.size(), 1u);
  // The bytes carry the replaced time as the seventeenth value. The scale is a float in the record
  // but travels as a double; 3.0 is exact in both.
  EXPECT_EQ(device_test::Hex(sent[0].bytes),
            "07 " + Text("apple") + Text("iPhone14,2") + Text("") + Text("") + Text("") + I32(0) + I32(1170) +
                I32(0) + I32(0) + I32(0) + Text("halden-free") + Text("") + I32(19999) + Dbl(3.0) + I32(0) +
                Text("") + I32(local) + I32(0) + Text("5.1"));
  // With the time replaced, the rest of the caller's record must match the stored copy, so the
  // time is the only member that changes.
  info.localTime = local;
  EXPECT_EQ(m_device->GetClientInfo(), info);
  // The same bytes from the server store the same record.
  m_callback.Clear();
  // The scale sent is 3 and not 0, so no repair takes place and the width stays at 1170 on the way
  // back.
  ASSERT_TRUE(m_context->DeliverPackage(m_id, sent[0].bytes));
  EXPECT_EQ(m_device->GetClientInfo(), info);
}

TEST(DeviceWithoutCallbackTest, MessagesStillUpdateTheDeviceAndPingsAreAnswered) {
  // Declared first so that it is destroyed last, after the device and the context that are used
  // under it.
  device_test::FixedDeviceFacts facts;
  SmartPointer<FakeRepContext> context = FakeRepContext::Create();
  // The null callback is the point of this test: each message below has to update the device
  // without anyone to notify.
  SmartPointer<RepDevice> device = RepDevice::NewFromLocal(nullptr, context.get(), "iOS", {}, {});
  ASSERT_TRUE(device);
  const uint32_t id = device->GetRepObject()->GetObjectId();
  const std::map<int, Row> rows = EveryListedKind();
  for (const auto& [kind, row] : rows) {
    ASSERT_TRUE(context->DeliverPackage(id, testing_support::HexBytes(KindByte(kind) + row.fields)));
  }
  // An attribute change and, further down, the remote deletion reach the device by other ways than
  // a package, so they are tried without a callback too.
  ASSERT_TRUE(context->SetRemoteAttribute(id, 18, PackValue(1)));
  EXPECT_EQ(device->GetUserAgentLocale(), "fr-FR");
  EXPECT_EQ(device->GetTalvoAccountEmail(), "me@example.com");
  const std::vector<Sent> sent = context->SentEvents();
  ASSERT_FALSE(sent.empty());
  // This list also holds the device's creation, so the test looks at the end of it: the ping's
  // answer must be the last thing sent, although many kinds were delivered after the ping.
  EXPECT_EQ(device_test::Hex(sent.back().bytes), "12 ");
  ASSERT_TRUE(context->DeleteRemote(id));
  // Released before the context shuts down, the same order that the fixtures follow by hand.
  device = nullptr;
  context->Shutdown();
}

TEST(DeviceProviderNamesTest, NamesBothWays) {
  // The numbers 2 to 5 have names. The values on both sides of that range, and a negative one,
  // must fall back to "unknown" and not index outside a table.
  struct Case {
    int provider;
    const char* name;
  } cases[] = {{2, "pocket"}, {3, "dropbox"}, {4, "google_drive"}, {5, "talvo_sync"},
               {0, "unknown"}, {1, "unknown"}, {6, "unknown"},    {-1, "unknown"}};
  for (const Case& c : cases) {
    EXPECT_STREQ(GetAuthProviderString(static_cast<AuthProvider>(c.provider)), c.name) << c.provider;
  }
  // Only the four real names survive the trip through the enum and back.
  for (const char* name : {"pocket", "dropbox", "google_drive", "talvo_sync"}) {
    EXPECT_STREQ(GetAuthProviderString(GetAuthProvider(name)), name);
  }
  // Matching is exact: a capital letter, a trailing space or a missing last letter gives no
  // provider. "unknown" is output only and is not accepted as a name.
  for (const char* other : {"Dropbox", "dropbox ", "", "unknown", "pocke"}) {
    EXPECT_EQ(GetAuthProvider(other), kAuthProviderNone) << other;
  }
  EXPECT_STREQ(ToCloudStorageProviderNameForUsers(kCloudStorageNone), "?");
  EXPECT_STREQ(ToCloudStorageProviderNameForUsers(kCloudStorageDropbox), "Dropbox");
  EXPECT_STREQ(ToCloudStorageProviderNameForUsers(kCloudStorageGoogleDrive), "Google Drive");
  // A number past the known providers gives "unknown", while the known "none" value gives "?".
  EXPECT_STREQ(ToCloudStorageProviderNameForUsers(static_cast<CloudStorageProvider>(3)), "unknown");
  DownloadID id;
  for (int i = 0; i < 16; ++i) id.uuid[i] = static_cast<uint8_t>(0xF0 + i);
  // Upper-case digits, two for each byte, with no separators. The request id is not part of this
  // text.
  EXPECT_EQ(id.ToHexString(), "F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF");
}

}  // namespace
}  // namespace quorvex
