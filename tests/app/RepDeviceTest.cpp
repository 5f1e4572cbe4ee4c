/*
 * Exercises the device object mostly without a network: setters and creation end as events
 * recorded by a fake context, while SetRemoteAttribute, DeliverPackage and DeleteRemote play the
 * server and end as recorded callbacks. Time zone and URL quoting are checked against answers
 * computed by Python. The later tests cover lifetime: which device Instance returns, what deletion
 * reports, and what happens when threads or a closing context drop the last reference. The current
 * instance, default search host, device profile, zone and test hooks are shared by the process, so
 * tests that change or depend on them check or restore them.
 */
#include "app/RepDevice.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/RepCookieStore.h"
#include "app/RepDOMStorage.h"
#include "app/RepPasswordStore.h"
#include "base/net/SocketThread.h"
#include "protocol/RepSession.h"
#include "protocol/RepSocketContext.h"
#include "testing/process/SocketTestSupport.h"
#include "testing/peers/PythonOracle.h"
#include "tests/app/DeviceTestSupport.h"

namespace quorvex {
namespace {

using device_test::DeviceTest;
using device_test::FixedDeviceFacts;
using testing_support::FakeRepContext;
using Sent = FakeRepContext::Sent;

// Wraps the texts as an array value in the given order, the form in which the font and white lists
// are written.
PackValue Strings(const std::vector<std::string>& texts) {
  std::vector<PackValue> values;
  for (const std::string& text : texts) values.emplace_back(text);
  return PackValue(values);
}

TEST_F(DeviceTest, CreationCarriesEveryAttributeAtOnceThenTheLocale) {
  const std::vector<Sent> sent = m_context->SentEvents();
  // Two events only: the creation with its attributes already inside, then the locale package. An
  // attribute written after the creation would show up as a third.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].kind, Sent::kCreate);
  EXPECT_EQ(sent[0].objectId, m_id);
  EXPECT_EQ(sent[0].priority, 16u);
  const RepObject::AttributeMap expected = {
      {-1, PackValue("device")},
      {0, PackValue("iOS")},
      {1, PackValue(1)},
      {4, PackValue("iPhone")},
      {5, PackValue("CPU iPhone OS 16_4_1 like Mac OS X")},
      {6, PackValue("Version/16.4.1 Mobile/20E252")},
      {10, PackValue(80)},
      {11, PackValue(0)},
      {12, Strings({"DejaVuSans.ttf"})},
      {13, PackValue(1)},
      {15, PackValue(1)},
      {27, Strings({"MTLmr3m.ttf", "NotoSansJP-Regular.otf"})},
      {"Support video player", PackValue(1)},
      {"Support flash video player", PackValue(1)},
      {"Support VP8 codec", PackValue(1)},
      {"Support Transparent VP8 codec", PackValue(1)},
      {"Support repost form dialog", PackValue(1)},
      {"Timezone name", PackValue("WEST")},
      {"Timezone offset", PackValue(3600)},
  };
  // The loop below only proves that the expected keys are present; the equal size, 19 entries, is
  // what rules out additional ones.
  EXPECT_EQ(sent[0].attributes.size(), expected.size());
  for (const auto& [key, value] : expected) {
    auto it = sent[0].attributes.find(key);
    // Keys are either numbers or names, so the message has to pick the accessor that fits.
    ASSERT_NE(it, sent[0].attributes.end()) << (key.IsNamed() ? key.GetName() : std::to_string(key.GetKey()));
    EXPECT_TRUE(it->second == value) << (key.IsNamed() ? key.GetName() : std::to_string(key.GetKey()));
  }
  // Package kind 1: the locale as a short tagged string.
  EXPECT_EQ(sent[1].kind, Sent::kPackage);
  EXPECT_EQ(sent[1].priority, 16u);
  // Read byte by byte: 01 is the kind, 0B the string's tag, 05 its length, and 70 74 2D 42 52
  // spell "pt-BR".
  EXPECT_EQ(device_test::Hex(sent[1].bytes), "01 0B 05 70 74 2D 42 52 ");
  EXPECT_EQ(m_device->GetUserAgentLocale(), "pt-BR");
  // Key 11 was written before the watchers: construction reports it.
  EXPECT_EQ(m_callback.Calls(), std::vector<std::string>{"OnSetEnableTextReflow(0)"});
  EXPECT_EQ(RepDevice::Instance(), m_device);
}

TEST_F(DeviceTest, ReadersAfterCreation) {
  EXPECT_FALSE(m_device->IsTextReflowEnabled());
  EXPECT_TRUE(m_device->IsSavePasswordEnabled());
  EXPECT_FALSE(m_device->IsFixedPositionEnabled());
  EXPECT_FALSE(m_device->IsEnableSpeedOverflowScroll());
  EXPECT_TRUE(m_device->HasFeature(RepDevice::kSupportVideoPlayer));
  EXPECT_FALSE(m_device->HasFeature(RepDevice::kEnablePopupBlocker));
  // A feature that was never written reads as off rather than as an error.
  EXPECT_FALSE(m_device->HasFeature("never written"));
  EXPECT_EQ(m_device->GetHttpProxyPort(), 80);
  EXPECT_EQ(m_device->GetSearchEngineURL(), "");
  EXPECT_EQ(m_device->GetUserAgentVersions(), (std::vector<std::string>{"534.35", "11.0.696.65", "2.0.4028"}));
  EXPECT_EQ(m_device->GetClientInfo(), RepDevice::ClientInfo());
  EXPECT_EQ(m_device->GetClientInfo().integer13, 19999);
  EXPECT_EQ(m_device->GetPosition(), GPSRecord());
  // Latitudes end at 90 degrees, so a default of 200 cannot be mistaken for a real position.
  EXPECT_EQ(m_device->GetPosition().latitude, 200.0);
  EXPECT_EQ(m_device->GetTalvoAccountEmail(), "");
}

// The rows show how the strings are derived. The pad idiom gives "iPad" even for the model
// "iPhone1,1"; otherwise a model starting with "iPhone", or an empty one, gives "iPhone", and
// other models give "iPod". Dots in the system version become underscores in the processor text
// only, so 16.4.1 appears as 16_4_1 there and unchanged in the version text. Underscores in the
// locale become hyphens, all of them: zh_Hant_TW turns into zh-Hant-TW.
TEST(DeviceUserAgentTest, StringsFollowTheDeviceProfile) {
  FixedDeviceFacts facts;
  struct Case {
    const char* name;
    platform::DeviceIdiom idiom;
    const char* model;
    const char* version;
    const char* locale;
    const char* deviceType;
    const char* processor;
    const char* versionText;
    const char* localeText;
  } cases[] = {
      {"phone", platform::DeviceIdiom::kPhone, "iPhone14,2", "16.4.1", "pt_BR", "iPhone",
       "CPU iPhone OS 16_4_1 like Mac OS X", "Version/16.4.1 Mobile/20E252", "pt-BR"},
      {"pad", platform::DeviceIdiom::kPad, "iPhone1,1", "9.3", "en_US", "iPad", "CPU OS 9_3 like Mac OS X",
       "Version/9.3 Mobile/20E252", "en-US"},
      {"neither phone nor pad", platform::DeviceIdiom::kPhone, "iPod5,1", "12.0", "de_DE", "iPod",
       "CPU iPhone OS 12_0 like Mac OS X", "Version/12.0 Mobile/20E252", "de-DE"},
      {"this machine's model", platform::DeviceIdiom::kPhone, "Linux1,1", "16.0", "en_US", "iPod",
       "CPU iPhone OS 16_0 like Mac OS X", "Version/16.0 Mobile/20E252", "en-US"},
      {"no model name", platform::DeviceIdiom::kPhone, "", "7.1.2", "zh_Hant_TW", "iPhone",
       "CPU iPhone OS 7_1_2 like Mac OS X", "Version/7.1.2 Mobile/20E252", "zh-Hant-TW"},
      {"no idiom answered", platform::DeviceIdiom::kUnspecified, "iPhone5,1", "8.0", "fr", "iPhone",
       "CPU iPhone OS 8_0 like Mac OS X", "Version/8.0 Mobile/20E252", "fr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts afresh from the fixed profile for each row, so the fields not overridden stay the
    // same and the build in the version text is 20E252 throughout.
    platform::DeviceProfile profile = FixedDeviceFacts::Profile();
    profile.idiom = c.idiom;
    profile.modelId = c.model;
    profile.systemVersion = c.version;
    profile.locale = c.locale;
    platform::SetDeviceProfileForTesting(&profile);
    // Filled with a marker so that an output the function leaves untouched fails the comparison.
    std::string deviceType = "x", processor = "x", locale = "x", version = "x";
    RepDevice::GetLocalUserAgentInfo(deviceType, processor, locale, version);
    EXPECT_EQ(deviceType, c.deviceType);
    EXPECT_EQ(processor, c.processor);
    EXPECT_EQ(version, c.versionText);
    EXPECT_EQ(locale, c.localeText);
  }
}

TEST(DeviceUserAgentTest, SystemBuildComesFromTheKernelOrFallsBack) {
  // A query that returns false stands for a kernel that gives no answer, which leads to the fixed
  // fallback text.
  RepDevice::SetSystemBuildQueryForTesting([](std::string&) { return false; });
  EXPECT_EQ(RepDevice::GetSystemBuild(), "10B500");
  // Null puts the normal query back, both for the check below and for later tests.
  RepDevice::SetSystemBuildQueryForTesting(nullptr);
  utsname name;
  ASSERT_EQ(uname(&name), 0);
  EXPECT_EQ(RepDevice::GetSystemBuild(), name.release);
}

// Each row calls one setter and expects exactly one attribute event. Since a write of the value
// already held sends nothing, the rows use values that differ from those at creation: fuzzy spot,
// password saving and landscape start at 1 and are switched off, text reflow starts at 0 and is
// switched on.
TEST_F(DeviceTest, SettersWriteTheirAttributes) {
  using Setter = std::function<void(RepDevice&)>;
  struct Case {
    const char* name;
    Setter set;
    RepObject::Attribute key;
    // Booleans are written as the integers 0 and 1. The configuration row casts -3 to the
    // enumeration to show that a value outside the small positive ones keeps its sign on the way
    // out.
    PackValue value;
  } cases[] = {
      {"fuzzy spot", [](RepDevice& d) { d.SetFuzzySpot(false); }, 1, PackValue(0)},
      {"text reflow", [](RepDevice& d) { d.SetTextReflow(true); }, 11, PackValue(1)},
      {"save password", [](RepDevice& d) { d.SetSavePassword(false); }, 13, PackValue(0)},
      {"do not track", [](RepDevice& d) { d.SetEnableDNT(true); }, 14, PackValue(1)},
      {"landscape", [](RepDevice& d) { d.SetLandscapeMode(false); }, 15, PackValue(0)},
      {"search template", [](RepDevice& d) { d.SetSearchEngineURL("https://s.example/?q={keywords}"); }, 16,
       PackValue("https://s.example/?q={keywords}")},
      {"fixed position", [](RepDevice& d) { d.SetFixedPosition(true); }, 17, PackValue(1)},
      {"overflow scroll", [](RepDevice& d) { d.SetEnableSpeedOverflowScroll(true); }, 19, PackValue(1)},
      {"fixed-position configuration",
       [](RepDevice& d) { d.SetFixedPositionConfiguration(static_cast<RepDevice::FixedPositionConfiguration>(-3)); },
       20, PackValue(-3)},
      {"local white list", [](RepDevice& d) { d.SetLocalWhiteList({"b.example", "a.example"}); }, 21,
       Strings({"b.example", "a.example"})},
      {"first connect", [](RepDevice& d) { d.SetClientFirstConnect(true); }, 24, PackValue(1)},
      {"console log", [](RepDevice& d) { d.SetEnableConsoleLog(true); }, 26, PackValue(1)},
      {"a feature", [](RepDevice& d) { d.SetFeature(RepDevice::kEnablePopupBlocker, true); },
       RepObject::Attribute("Enable Popup Blocker"), PackValue(1)},
      {"upload from the cloud", [](RepDevice& d) { d.SetSupportDropUpload(true); },
       RepObject::Attribute("Support upload from Dropbox"), PackValue(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The number of events so far is also the index of the one this setter is about to cause.
    const size_t before = m_context->SentEvents().size();
    c.set(*m_device);
    // The count is waited for before the event is read by index, which would otherwise run past
    // the end if it had not been recorded yet.
    ASSERT_TRUE(m_context->WaitForSent(before + 1));
    const Sent event = m_context->SentEvents()[before];
    EXPECT_EQ(event.kind, Sent::kAttributes);
    ASSERT_EQ(event.attributes.size(), 1u);
    EXPECT_TRUE(event.attributes.begin()->first == c.key);
    EXPECT_TRUE(event.attributes.begin()->second == c.value);
  }
  // These readers look at what the rows above left behind, so changing a row's value means
  // changing its line here.
  EXPECT_TRUE(m_device->IsTextReflowEnabled());
  EXPECT_FALSE(m_device->IsSavePasswordEnabled());
  EXPECT_TRUE(m_device->IsFixedPositionEnabled());
  EXPECT_TRUE(m_device->IsEnableSpeedOverflowScroll());
  EXPECT_TRUE(m_device->HasFeature(RepDevice::kEnablePopupBlocker));
  EXPECT_TRUE(m_device->HasFeature(RepDevice::kSupportDropboxUpload));
  EXPECT_EQ(m_device->GetSearchEngineURL(), "https://s.example/?q={keywords}");
  // Writing a value the attribute holds already sends nothing.
  const size_t before = m_context->SentEvents().size();
  m_device->SetFixedPosition(true);
  m_device->SetFeature(RepDevice::kEnablePopupBlocker, true);
  EXPECT_EQ(m_context->SentEvents().size(), before);
}

// The server may send an attribute as a different kind of value than the device writes. The
// readers convert numbers of each kind and treat texts and arrays as zero, or as an empty string
// where a text is wanted.
TEST_F(DeviceTest, ReadersTakeEveryNumberKind) {
  struct Case {
    const char* name;
    RepObject::Attribute key;
    PackValue value;
    std::function<std::string(const RepDevice&)> read;
    std::string expected;
  } cases[] = {
      {"port from a 64-bit number", 10, PackValue(70000LL), [](const RepDevice& d) {
         // The port keeps the low 16 bits: 70000 - 65536 = 4464.
         return std::to_string(d.GetHttpProxyPort());
       }, "4464"},
      {"port from a double", 10, PackValue(8080.9), [](const RepDevice& d) {
         // The fraction is cut off, not rounded, so 8080.9 reads as 8080.
         return std::to_string(d.GetHttpProxyPort());
       }, "8080"},
      {"port from text", 10, PackValue("81"), [](const RepDevice& d) {
         // Text is not parsed as a number, even when it holds one.
         return std::to_string(d.GetHttpProxyPort());
       }, "0"},
      {"fixed position from a double", 17, PackValue(0.5), [](const RepDevice& d) {
         // A double is compared with zero before any cut to an integer: 0.5 counts as on, though
         // it would truncate to 0.
         return std::to_string(d.IsFixedPositionEnabled());
       }, "1"},
      {"fixed position from a 64-bit zero", 17, PackValue(0LL), [](const RepDevice& d) {
         return std::to_string(d.IsFixedPositionEnabled());
       }, "0"},
      {"reflow from a blob-less array", 11, Strings({"1"}), [](const RepDevice& d) {
         return std::to_string(d.IsTextReflowEnabled());
       }, "0"},
      {"a feature the server names", RepObject::Attribute("Canvas in server"), PackValue(1LL),
       [](const RepDevice& d) { return std::to_string(d.HasFeature(RepDevice::kCanvasInServer)); }, "1"},
      {"a search template that is no text", 16, PackValue(3), [](const RepDevice& d) {
         return d.GetSearchEngineURL();
       }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the value as if the server had sent it, so it is stored in the kind given here without
    // passing through the device's setters.
    ASSERT_TRUE(m_context->SetRemoteAttribute(m_id, c.key, c.value));
    EXPECT_EQ(c.read(*m_device), c.expected);
  }
}

// Flags are reported as 0 or 1 whatever the number was: 2.0 and -1 both give 1, while the text
// "yes" gives 0. The configuration is reduced to a signed byte: 0x1FF keeps 0xFF, which is -1; 383
// is 0x17F and keeps 0x7F, which is 127; -1.9 is first cut to -1.
TEST_F(DeviceTest, WatchedAttributesReachTheirCallbacks) {
  struct Case {
    int32_t key;
    PackValue value;
    const char* call;
  } cases[] = {
      {11, PackValue(1), "OnSetEnableTextReflow(1)"},
      {14, PackValue(2.0), "OnSetDoNotTrack(1)"},
      {14, PackValue("yes"), "OnSetDoNotTrack(0)"},
      {17, PackValue(1LL), "OnSetFixedPosition(1)"},
      {18, PackValue(1), "OnEnableGPS(1)"},
      {18, PackValue(0), "OnEnableGPS(0)"},
      {19, PackValue(-1), "OnSetEnableSpeedOverflowScroll(1)"},
      {20, PackValue(2), "OnSetFixedPositionConfiguration(2)"},
      {20, PackValue(0x1FFLL), "OnSetFixedPositionConfiguration(-1)"},
      {20, PackValue(-1.9), "OnSetFixedPositionConfiguration(-1)"},
      {20, PackValue(383.0), "OnSetFixedPositionConfiguration(127)"},
  };
  for (const Case& c : cases) {
    m_callback.Clear();
    ASSERT_TRUE(m_context->SetRemoteAttribute(m_id, c.key, c.value));
    // Compared without waiting, because the fake context runs the callback inside
    // SetRemoteAttribute. The whole list is compared, so a second or unrelated call fails too.
    EXPECT_EQ(m_callback.Calls(), std::vector<std::string>{c.call}) << c.key;
  }
  // A key nobody watches changes nothing but the value.
  m_callback.Clear();
  ASSERT_TRUE(m_context->SetRemoteAttribute(m_id, 15, PackValue(0)));
  EXPECT_TRUE(m_callback.Calls().empty());
}

TEST_F(DeviceTest, ZoneOffsetAndLocalTimeAgreeWithZoneinfo) {
  // Times in order (the fake clock only moves on): either side of a
  // daylight-saving change in New York and in Lisbon, and a zone without one.
  struct Case {
    const char* zone;
    int64_t utcSeconds;
  } cases[] = {
      {"America/New_York", 1'719'792'000},  // 2024-07-01 00:00 UTC
      {"America/New_York", 1'730'613'599},  // 2024-11-03 05:59:59 UTC, the last second of summer time
      {"America/New_York", 1'730'613'600},  // the first of standard time
      {"Europe/Lisbon", 1'736'899'200},     // 2025-01-15
      {"Europe/Lisbon", 1'743'297'000},     // 2025-03-30 01:10 UTC, just after springing forward
      {"Asia/Kolkata", 1'743'300'000},
  };
  std::string input;
  // All rows go to Python in one run, one "zone seconds" line each; the answers come back in the
  // same order and are read in step with the loop below.
  for (const Case& c : cases) input += std::string(c.zone) + " " + std::to_string(c.utcSeconds) + "\n";
  std::string output;
  ASSERT_TRUE(testing_support::RunPython(
      "import sys, datetime, zoneinfo\n"
      "for line in sys.stdin:\n"
      "    zone, t = line.split()\n"
      "    d = datetime.datetime.fromtimestamp(int(t), zoneinfo.ZoneInfo(zone))\n"
      "    off = int(d.utcoffset().total_seconds())\n"
      "    print(d.tzname(), off, int(t) + off)\n",
      input, output));
  std::istringstream expected(output);
  // Follows the fake clock in whole seconds, so that each row can move it by the difference to its
  // own time.
  int64_t now = device_test::kJuly2024Micros / 1'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.utcSeconds));
    std::string name;
    int offset = 0;
    int64_t local = 0;
    ASSERT_TRUE(expected >> name >> offset >> local);
    // A row placed out of order would need a negative step; it stops the test here instead.
    ASSERT_GE(c.utcSeconds, now);
    // For example, the step between the two New York rows around the change is a single second,
    // yet the offset goes from -14400 to -18000 and the local time falls back by almost an hour.
    m_clock.AdvanceMicros((c.utcSeconds - now) * 1'000'000);
    now = c.utcSeconds;
    platform::SetTimeZoneForTesting(c.zone);

    // A new device for each row, because the zone's name and offset are written at creation. It is
    // made without a callback, which is allowed.
    SmartPointer<RepDevice> device = RepDevice::NewFromLocal(nullptr, m_context.get(), "iOS", {}, {});
    ASSERT_TRUE(device);
    const RepObject::Attribute nameKey("Timezone name");
    const RepObject::Attribute offsetKey("Timezone offset");
    EXPECT_EQ(device->GetRepObject()->GetAttribute(nameKey).GetString(), name);
    EXPECT_EQ(device->GetRepObject()->GetAttribute(offsetKey).GetInt32(), offset);
    // Local time is the UTC seconds plus the offset: for Kolkata 1743300000 + 19800 = 1743319800,
    // which still fits 32 bits.
    EXPECT_EQ(RepDevice::LocalTimeNow(), static_cast<int32_t>(local));
    // The info passed in is default-built, so the local time read back can only have been filled
    // in by the device.
    device->SetClientInfo(RepDevice::ClientInfo());
    EXPECT_EQ(device->GetClientInfo().localTime, static_cast<int32_t>(local));
  }
}

TEST(DeviceSearchTest, EncodesTheWordsAsUrllibQuotes) {
  // With a device present, BuildSearchURL would use that device's template; these checks are about
  // the default one, so no earlier test may have left a device behind.
  ASSERT_FALSE(RepDevice::Instance());
  const std::vector<std::string> words = {
      "a b&c", "plain", "-._~", "100% sure?", "/slash/and+plus", "tab\there\nline", "caf\xC3\xA9 \xE6\x97\xA5",
      "\x7F\x80\xFF", "", "#q={keywords}", "a\"b'c<d>e",
  };
  std::string input;
  // Hex keeps each word on a line of its own, even those that contain a newline or bytes that are
  // not valid UTF-8.
  for (const std::string& w : words) input += testing_support::ToHex(w) + "\n";
  std::string output;
  ASSERT_TRUE(testing_support::RunPython(
      "import sys, urllib.parse\n"
      "for line in sys.stdin:\n"
      "    print(urllib.parse.quote(bytes.fromhex(line.strip()), safe='-._~'))\n",
      input, output));
  std::istringstream expected(output);
  for (const std::string& w : words) {
    std::string quoted;
    // Read by line and not with >>, which would skip the blank line that answers the empty word
    // and shift the later answers by one.
    std::getline(expected, quoted);
    EXPECT_EQ(RepDevice::BuildSearchURL(w), "https://www.google.com/#q=" + quoted) << w;
  }
  // One answer written out by hand, so the test does not rest on Python alone: the space becomes
  // %20, not a plus, and the ampersand %26.
  EXPECT_EQ(RepDevice::BuildSearchURL("a b&c"), "https://www.google.com/#q=a%20b%26c");
}

TEST(DeviceSearchTest, DefaultHostIsASetting) {
  EXPECT_EQ(RepDevice::GetDefaultSearchHost(), "www.google.com");
  // A port is accepted as part of the host.
  EXPECT_TRUE(RepDevice::SetDefaultSearchHost("search.example:8443"));
  EXPECT_EQ(RepDevice::BuildSearchURL("x y"), "https://search.example:8443/#q=x%20y");
  // Refused are the empty host and those with characters that would end or reshape the host part
  // of the URL, such as a slash, a hash, a question mark, an at sign or a space.
  for (const char* bad : {"", "a/b", "evil.example#", "h st", "user@host", "x?y"}) {
    EXPECT_FALSE(RepDevice::SetDefaultSearchHost(bad)) << bad;
  }
  // The refused values must not have replaced the last good one.
  EXPECT_EQ(RepDevice::GetDefaultSearchHost(), "search.example:8443");
  // The setting outlives the test, and other tests expect the default host in their URLs.
  EXPECT_TRUE(RepDevice::SetDefaultSearchHost("www.google.com"));
}

// Only the first {keywords} is replaced by the quoted words; a second one stays as it is. A
// template without the exact marker, such as one with {keyword}, is returned unchanged and the
// words are dropped.
TEST_F(DeviceTest, SearchTemplateOfTheDevice) {
  struct Case {
    const char* pattern;
    const char* words;
    const char* url;
  } cases[] = {
      {"https://s.example/search?q={keywords}&x={keywords}", "a b", "https://s.example/search?q=a%20b&x={keywords}"},
      {"{keywords}", "\xC3\xA9", "%C3%A9"},
      {"https://s.example/fixed", "ignored", "https://s.example/fixed"},
      {"https://s.example/?q={keyword}", "x", "https://s.example/?q={keyword}"},
  };
  for (const Case& c : cases) {
    m_device->SetSearchEngineURL(c.pattern);
    EXPECT_EQ(RepDevice::BuildSearchURL(c.words), c.url) << c.pattern;
  }
  // An empty template falls back to the default one.
  m_device->SetSearchEngineURL("");
  EXPECT_EQ(RepDevice::BuildSearchURL("q"), "https://www.google.com/#q=q");
}

TEST_F(DeviceTest, ServerDeletionReportsAndLetsTheDeviceGo) {
  // Drops the report made during creation, so that the deletion's callback must be the only one
  // left.
  m_callback.Clear();
  ASSERT_TRUE(m_context->DeleteRemote(m_id));
  EXPECT_EQ(m_callback.Calls(), std::vector<std::string>{"OnDeleteRepDevice()"});
  EXPECT_TRUE(m_device->GetRepObject()->IsDeleted());
  // Still held here: reachable, but nothing more goes out.
  EXPECT_EQ(RepDevice::Instance(), m_device);
  const size_t before = m_context->SentEvents().size();
  m_device->SetTextReflow(true);
  m_device->Ping();
  EXPECT_EQ(m_context->SentEvents().size(), before);
  // The deletion has already ended the device's hold on itself, so this was the last reference and
  // Instance has nothing to return.
  m_device = nullptr;
  EXPECT_FALSE(RepDevice::Instance());
}

// What a closing context's owners report: their deletion, counted.
class ClosingOwners : public RepCookieStoreCallback, public RepPasswordStoreCallback, public RepDOMStorageCallback {
 public:
  void OnDeleteRepCookieStore(SmartPointer<RepCookieStore>) override { ++deleted; }
  void OnAddCookie(const Cookie&) override {}
  void OnDeleteCookie(const Cookie&) override {}
  void OnUpdateCookie(const Cookie&) override {}
  void OnDeleteRepPasswordStore(SmartPointer<RepPasswordStore>) override { ++deleted; }
  void OnAddPasswordForm(const RepPasswordForm&) override {}
  void OnGetPasswordForm(const std::string&) override {}
  void OnDOMStorageRequestAllValues(SmartPointer<RepDOMStorage>) override {}
  void OnDOMStorageCommitChanges(SmartPointer<RepDOMStorage>, bool, const DOMStorageRecords&) override {}
  void OnDOMStorageRemoveFile(SmartPointer<RepDOMStorage>) override {}
  void OnDOMStorageIsDeleted(SmartPointer<RepDOMStorage>) override { ++deleted; }
  // Counts deletions of the three kinds of store; a device reports through RecordingCallback
  // instead.
  std::atomic<int> deleted{0};
};

// The session's socket thread has handled an object's packages; the
// context's last reference then goes on this thread (a program letting its
// session go): each owner is deleted and reports it here.
TEST(ContextCloseTest, AContextLetGoOffTheSocketThreadDeletesEachOwner) {
  testing_support::FakeClock clock{1'000'000'000, device_test::kJuly2024Micros};
  FixedDeviceFacts facts;
  SocketThread* thread = RepSession::GetDefaultThread();
  constexpr uint32_t kServerId = 0x80000001u;
  struct Case {
    const char* name;
    // Makes the owner on the context; answers its object's id.
    std::function<uint32_t(RepSocketContext*, device_test::RecordingCallback&, ClosingOwners&,
                           SmartPointer<SmartObjectBase>&)>
        make;
  };
  const Case cases[] = {
      {"device",
       [](RepSocketContext* context, device_test::RecordingCallback& callback, ClosingOwners&,
          SmartPointer<SmartObjectBase>& held) {
         SmartPointer<RepDevice> device = RepDevice::NewFromLocal(&callback, context, "iOS", {}, {});
         // The common base type lets one loop hold four unrelated kinds of owner. This reference
         // keeps the owner alive once the local pointer goes at the return.
         held = device.get();
         return device->GetRepObject()->GetObjectId();
       }},
      {"cookie store",
       [](RepSocketContext* context, device_test::RecordingCallback&, ClosingOwners& owners,
          SmartPointer<SmartObjectBase>& held) {
         SmartPointer<RepCookieStore> store = RepCookieStore::NewFromLocal(&owners, context);
         held = store.get();
         return store->GetRepObject()->GetObjectId();
       }},
      {"password store",
       [](RepSocketContext* context, device_test::RecordingCallback&, ClosingOwners& owners,
          SmartPointer<SmartObjectBase>& held) {
         SmartPointer<RepPasswordStore> store = RepPasswordStore::NewFromLocal(&owners, context);
         held = store.get();
         return store->GetRepObject()->GetObjectId();
       }},
      {"web storage",
       [thread](RepSocketContext* context, device_test::RecordingCallback&, ClosingOwners& owners,
                SmartPointer<SmartObjectBase>& held) {
         // Web storage starts from an object created by the server, so the server's messages are
         // replayed on the socket thread: first the type attribute, then the creation that takes
         // it up. EXPECT is used because fatal assertions cannot stand in a lambda that returns a
         // value.
         EXPECT_TRUE(testing_support::RunOnLoop(
             thread,
             [&] {
               context->OnMessageControllerSetAttribute(kServerId, RepObject::kTypeAttribute,
                                                        PackValue(RepDOMStorage::s_typeName));
               context->OnMessageControllerCreateObject(kServerId, 3);
             },
             10000));
         SmartPointer<RepDOMStorage> storage = RepDOMStorage::NewFromRemote(&owners, context->GetObject(kServerId));
         held = storage.get();
         return kServerId;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_test::RecordingCallback callback;
    ClosingOwners owners;
    SmartPointer<SmartObjectBase> held;
    SmartPointer<RepSocketContext> context(new RepSocketContext(RepContext::CONTEXT_TYPE_CLIENT, 10, false));
    const uint32_t id = c.make(context.get(), callback, owners, held);
    ASSERT_TRUE(held);
    // Held separately so that the object can still be asked whether it was deleted after the
    // context has gone.
    SmartPointer<RepObject> object = context->GetObject(id);
    ASSERT_TRUE(object);
    // A kind no owner knows, as the server's first package.
    ASSERT_TRUE(testing_support::RunOnLoop(
        thread,
        [&] {
          BlockStream package;
          const signed char kind = 99;
          package.PushBack(&kind, 1);
          context->OnMessageControllerReceivePackage(id, package, nullptr);
        },
        10000));
    // Creating the device records a reflow report; with it cleared, the only call that can remain
    // is the one for the deletion.
    callback.Clear();
    // An empty task works as a barrier: when it returns, the loop is past the package task and no
    // longer busy with it, so the reference dropped next is the last one to the context.
    ASSERT_TRUE(testing_support::RunOnLoop(thread, [] {}, 10000));
    context = nullptr;
    EXPECT_TRUE(object->IsDeleted());
    // One sum serves all rows: the stores add 1 through the owners and nothing through the
    // callback, the device the other way round. A missing report gives 0, a double one 2.
    EXPECT_EQ(1, owners.deleted.load() + static_cast<int>(callback.Calls().size()));
    held = nullptr;
    object = nullptr;
    // The context itself is freed on its thread.
    ASSERT_TRUE(testing_support::RunOnLoop(thread, [] {}, 10000));
  }
  // The device row must not leave an instance behind for later tests.
  EXPECT_FALSE(RepDevice::Instance());
}

TEST_F(DeviceTest, InstanceFollowsTheNewestDevice) {
  SmartPointer<RepDevice> second = RepDevice::NewFromLocal(&m_callback, m_context.get(), "iOS", {}, {});
  ASSERT_TRUE(second);
  EXPECT_EQ(RepDevice::Instance(), second);
  // The first one going leaves the newest in place.
  ASSERT_TRUE(m_context->DeleteRemote(m_id));
  m_device = nullptr;
  EXPECT_EQ(RepDevice::Instance(), second);
  // Let go here, it lives on through its own reference until its object
  // is deleted.
  RepDevice* held = second.get();
  second = nullptr;
  EXPECT_EQ(RepDevice::Instance().get(), held);
}

TEST_F(DeviceTest, InstanceNeverHandsOutADeviceBeingDestroyed) {
  // Asked for while the newest device is already being destroyed (its last
  // reference gone, the destructor not yet through), Instance answers null.
  // Static for the capture-less hook; set afresh for each run of the test.
  static std::atomic<int> asked;
  static std::atomic<bool> handedOut;
  asked.store(0);
  handedOut.store(false);
  RepDevice::SetDestructionHookForTesting([](RepDevice* dying) {
    asked.fetch_add(1);
    // Asking from inside the destructor hits the moment when the object is still in memory but has
    // no references left; handing it out then would bring back a pointer about to dangle.
    if (RepDevice::Instance().get() == dying) handedOut.store(true);
  });
  ASSERT_TRUE(m_context->DeleteRemote(m_id));
  m_device = nullptr;
  // Removed at once, so the destruction of later devices does not reach this hook.
  RepDevice::SetDestructionHookForTesting(nullptr);
  // Proves that the hook ran; otherwise handedOut would stay false without having tested anything.
  EXPECT_EQ(asked.load(), 1);
  EXPECT_FALSE(handedOut.load());
  EXPECT_FALSE(RepDevice::Instance());
}

// Two readers keep fetching and using the current instance while this thread replaces it 150
// times. A device may therefore lose its last reference in a reader, and its data may be read
// while this thread writes it.
TEST_F(DeviceTest, InstanceSurvivesReplacementWhileOtherThreadsUseIt) {
  std::atomic<bool> stop{false};
  std::atomic<int> uses{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // The reference is held for the whole body, so the device cannot be destroyed between
        // these calls even if it is replaced meanwhile.
        if (SmartPointer<RepDevice> device = RepDevice::Instance()) {
          device->GetClientInfo();
          device->GetUserAgentLocale();
          device->HasFeature(RepDevice::kSupportVideoPlayer);
          RepDevice::BuildSearchURL("a b");
          uses.fetch_add(1);
        }
      }
    });
  }
  uint32_t previous = m_id;
  // From here on the fixture's device lives by its own reference alone, until the first pass of
  // the loop deletes it as the previous one.
  m_device = nullptr;
  for (int i = 0; i < 150; ++i) {
    SmartPointer<RepDevice> next = RepDevice::NewFromLocal(nullptr, m_context.get(), "iOS", {}, {});
    ASSERT_TRUE(next);
    ASSERT_EQ(RepDevice::Instance(), next);
    const uint32_t id = next->GetRepObject()->GetObjectId();
    // Writes the locale while readers may be reading it; the changing text makes each pass a real
    // change.
    next->SetUserAgentLocale("xx-" + std::to_string(i));
    next = nullptr;
    // The server deletes the one before: it dies here or in a reader.
    ASSERT_TRUE(m_context->DeleteRemote(previous));
    // And sends the newest one its own locale meanwhile.
    ASSERT_TRUE(m_context->DeliverPackage(id, testing_support::HexBytes("01 " + device_test::Text("yy-YY"))));
    previous = id;
  }
  stop.store(true);
  // The threads refer to stop and uses on this stack, so they must have ended before the test
  // returns.
  for (std::thread& reader : readers) reader.join();
  EXPECT_GT(uses.load(), 0);
  // The last pass wrote "xx-149" locally and then received "yy-YY", so the server's later value
  // must be the one that remains.
  EXPECT_EQ(RepDevice::Instance()->GetUserAgentLocale(), "yy-YY");
}

}  // namespace
}  // namespace quorvex
