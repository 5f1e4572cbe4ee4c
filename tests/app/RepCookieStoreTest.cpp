/*
 * Checks cookies in their byte form and the store that passes them between two sides. The
 * CookieTest cases need no connection: they write a cookie or a list to a BlockStream and compare
 * it with hand-written hex, or read it back through an iterator. The CookieStoreTest cases create
 * a store on a fake context, deliver packages as if from the remote end, and compare the recorded
 * callbacks or the packages sent. Both groups use the same hand-written record and list signature,
 * so a change to the byte form shows up in both.
 */
#include "app/RepCookieStore.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "testing/peers/PythonOracle.h"
#include "tests/app/StoreTestSupport.h"

namespace quorvex {
namespace {

using store_test::CallLog;
using store_test::ContextTest;
using store_test::SpacedHex;
using store_test::StreamBytes;

// One record written out by hand: name "n", value "v", domain ".d", path "/",
// two empty texts, times 1, 2 and 0x0102030405060708, flags 1, 0, 1.
const char kRecordHex[] =
    "0B 01 6E 0B 01 76 0B 02 2E 64 0B 01 2F 0B 00 0B 00 "
    "01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 08 07 06 05 04 03 02 01 "
    "01 00 01 ";
// Ten bytes that open a list; loading compares the closing zero too. A four-byte little-endian
// count and then the records follow.
const char kSignatureHex[] = "63 6F 6F 6B 69 65 73 56 33 00 ";

// Builds the cookie that kRecordHex spells out. flag2 and the two unnamed texts keep their
// defaults, which appear there as 0 and as empty texts.
Cookie RecordCookie() {
  Cookie cookie;
  cookie.name = "n";
  cookie.value = "v";
  cookie.domain = ".d";
  cookie.path = "/";
  cookie.time1 = 1;
  cookie.time2 = 2;
  cookie.expiry = 0x0102030405060708LL;
  cookie.persistent = true;
  cookie.flag3 = true;
  return cookie;
}

// Leaves out time1, time2, text5 and text6, so tests that must cover the whole cookie compare the
// objects instead.
std::string Describe(const Cookie& c) {
  return c.name + "," + c.value + "," + c.domain + "," + c.path + "," + std::to_string(c.expiry) + "," +
         (c.persistent ? "p" : "-") + (c.flag2 ? "2" : "-") + (c.flag3 ? "3" : "-");
}

// Reads into the caller's list, so a test can pass one that is already filled and see what a
// failed load does to it.
bool Load(Cookies& cookies, const std::string& hex) {
  BlockStream stream;
  store_test::FillStream(stream, testing_support::HexBytes(hex));
  BlockStream::Iterator it = stream.GetIterator();
  return cookies.LoadFromStream(it);
}

TEST(CookieTest, RecordFormMatchesTheHandWrittenBytes) {
  BlockStream stream;
  RecordCookie().WriteTo(stream);
  EXPECT_EQ(SpacedHex(StreamBytes(stream)), kRecordHex);
  Cookies read;
  ASSERT_TRUE(Load(read, std::string(kSignatureHex) + "01 00 00 00 " + kRecordHex));
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0], RecordCookie());
}

TEST(CookieTest, ListLoadingTable) {
  // The starting cookie tells the outcomes apart: a successful load replaces the list, giving 0
  // here, while a failed one must leave the old cookie in place, giving 1.
  Cookies before;
  before.push_back(RecordCookie());
  std::string badSignature = kSignatureHex;
  struct Case {
    const char* name;
    std::string hex;
    bool loads;
    size_t count;  // after the call
  };
  // In the last two rows the length plus its five head bytes no longer fits in 32 bits: 4294967291
  // + 5 becomes 0 and 4294967295 + 5 becomes 4. A bounds check on such a sum would let the record
  // through.
  const std::vector<Case> cases = {
      {"empty list", std::string(kSignatureHex) + "00 00 00 00 ", true, 0},
      {"negative count", std::string(kSignatureHex) + "FF FF FF FF ", true, 0},
      {"changed first byte", "64" + std::string(kSignatureHex).substr(2) + "00 00 00 00 ", false, 1},
      {"changed zero byte", "63 6F 6F 6B 69 65 73 56 33 01 00 00 00 00 ", false, 1},
      {"missing count", std::string(kSignatureHex) + "00 00 ", false, 1},
      {"short signature", "63 6F 6F ", false, 1},
      {"count beyond the records", std::string(kSignatureHex) + "02 00 00 00 " + kRecordHex, false, 1},
      {"huge count, no records", std::string(kSignatureHex) + "FF FF FF 7F ", false, 1},
      {"record cut short", std::string(kSignatureHex) + "01 00 00 00 0B 01 6E 0B", false, 1},
      // Lengths whose sum with the five head bytes wraps to 0 and to 4.
      {"name of 2^32 - 5 bytes", std::string(kSignatureHex) + "01 00 00 00 01 FB FF FF FF", false, 1},
      {"name of 2^32 - 1 bytes", std::string(kSignatureHex) + "01 00 00 00 01 FF FF FF FF 61 62 63 64", false, 1},
  };
  for (const Case& c : cases) {
    Cookies cookies = before;
    EXPECT_EQ(Load(cookies, c.hex), c.loads) << c.name;
    EXPECT_EQ(cookies.size(), c.count) << c.name;
  }
}

TEST(CookieTest, FlagsAreTrueOnlyForOneAndOtherKindsReadAsEmptyText) {
  // Persistent byte 2, flag bytes 0 and 1; the name is an int32 value.
  const std::string record =
      "02 05 00 00 00 0B 01 76 0B 00 0B 00 0B 00 0B 00 "
      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
      "02 00 01 ";
  Cookies cookies;
  ASSERT_TRUE(Load(cookies, std::string(kSignatureHex) + "01 00 00 00 " + record));
  ASSERT_EQ(cookies.size(), 1u);
  // The int32 name is stepped over and reads as empty, so the value after it still arrives.
  // Persistent byte 2 counts as false, hence "--3".
  EXPECT_EQ(Describe(cookies[0]), ",v,,,0,--3");
}

TEST(CookieTest, SavingAllOrPersistentOnly) {
  Cookies cookies;
  Cookie session = RecordCookie();
  session.name = "s";
  session.persistent = false;
  cookies.push_back(session);
  BlockStream none;
  // The count written must be that of the cookies kept, not of the list: one session cookie saved
  // with the persistent-only flag gives a count of 0.
  Cookies({session}).SaveToStream(&none, true);
  EXPECT_EQ(SpacedHex(StreamBytes(none)), std::string(kSignatureHex) + "00 00 00 00 ");
  cookies.push_back(RecordCookie());
  BlockStream persistent;
  cookies.SaveToStream(&persistent, true);
  EXPECT_EQ(SpacedHex(StreamBytes(persistent)), std::string(kSignatureHex) + "01 00 00 00 " + kRecordHex);
  BlockStream all;
  cookies.SaveToStream(&all, false);
  Cookies read;
  BlockStream::Iterator it = all.GetIterator();
  ASSERT_TRUE(read.LoadFromStream(it));
  EXPECT_EQ(read, cookies);
}

TEST(CookieTest, RandomListsRoundTrip) {
  // A fixed seed repeats the same sequence of numbers, so a failing round can be run again.
  std::mt19937 random(47);
  auto text = [&] {
    // Lengths run from 0 to 299. Those above 255 don't fit the short text form's one-byte length,
    // so the long form is exercised as well.
    std::string t(random() % 300, '\0');
    for (char& c : t) c = static_cast<char>(random());
    return t;
  };
  for (int round = 0; round < 20; ++round) {
    Cookies cookies;
    const int count = static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) {
      Cookie c;
      c.name = text();
      c.value = text();
      c.domain = text();
      c.path = text();
      c.text5 = text();
      c.text6 = text();
      // Fills the upper half too, so the sign bit can be set; time2 below is zero or negative.
      c.time1 = static_cast<long long>((static_cast<uint64_t>(random()) << 32) | random());
      c.time2 = -static_cast<long long>(random());
      c.expiry = static_cast<long long>(random());
      c.persistent = random() & 1;
      c.flag2 = random() & 1;
      c.flag3 = random() & 1;
      cookies.push_back(c);
    }
    BlockStream stream;
    cookies.SaveToStream(&stream, false);
    Cookies read;
    BlockStream::Iterator it = stream.GetIterator();
    ASSERT_TRUE(read.LoadFromStream(it));
    // The list must end exactly where its bytes do; a leftover byte would mean that writing and
    // reading disagree on the size.
    EXPECT_TRUE(it.IsEnd());
    EXPECT_EQ(read, cookies);
  }
}

TEST(CookieTest, CookieTimeAgreesWithPython) {
  for (long seconds : {0L, 1L, 1700000000L, -1L}) {
    std::string output;
    ASSERT_TRUE(testing_support::RunPython(
        "import datetime,sys\n"
        "s=int(sys.stdin.read())\n"
        "d=datetime.datetime(1970,1,1)-datetime.datetime(1601,1,1)\n"
        "print((d.days*86400+s)*1000000)\n",
        std::to_string(seconds), output));
    // Python's print ends its output with a newline, so one is added before comparing.
    EXPECT_EQ(std::to_string(Cookie::ToCookieTime(seconds)) + "\n", output) << seconds;
  }
  // 1601-01-01 lies 134774 days before 1970-01-01: 134774 * 86400 = 11644473600 seconds, counted
  // in microseconds. One second more adds 1000000.
  EXPECT_EQ(Cookie::ToCookieTime(0), 11644473600000000LL);
  EXPECT_EQ(Cookie::ToCookieTime(1), 11644473601000000LL);
}

TEST(CookieTest, EquivalenceIsNameDomainAndPath) {
  Cookie a = RecordCookie();
  Cookie b = a;
  b.value = "other";
  b.expiry = 0;
  EXPECT_TRUE(a.IsEquivalent(b));
  // Changes one identifying field at a time through a member pointer, so each of the three must
  // break the match by itself.
  for (std::string Cookie::*field : {&Cookie::name, &Cookie::domain, &Cookie::path}) {
    Cookie c = a;
    c.*field += "x";
    EXPECT_FALSE(a.IsEquivalent(c));
  }
}

class RecordingCookieCallback : public RepCookieStoreCallback {
 public:
  // Records only the name and keeps no copy of the pointer; a kept one would raise the reference
  // count that the deletion test checks.
  void OnDeleteRepCookieStore(SmartPointer<RepCookieStore>) override { log.Add("OnDeleteRepCookieStore"); }
  void OnAddCookie(const Cookie& c) override { log.Add("OnAddCookie", Describe(c)); }
  void OnDeleteCookie(const Cookie& c) override { log.Add("OnDeleteCookie", Describe(c)); }
  void OnUpdateCookie(const Cookie& c) override { log.Add("OnUpdateCookie", Describe(c)); }
  void OnLoadCookies(const Cookies& list) override { log.Add("OnLoadCookies", list.size()); }
  CallLog log;
};

class CookieStoreTest : public ContextTest {
 protected:
  void SetUp() override {
    // The base fixture must run first, because the store is created on its m_context.
    ContextTest::SetUp();
    m_store = RepCookieStore::NewFromLocal(&m_callback, m_context.get());
    ASSERT_TRUE(m_store);
    m_id = m_store->GetRepObject()->GetObjectId();
  }
  void TearDown() override {
    // Lets go of the store while the context it was created on is still there.
    m_store = nullptr;
    ContextTest::TearDown();
  }

  RecordingCookieCallback m_callback;
  SmartPointer<RepCookieStore> m_store;
  uint32_t m_id = 0;
};

TEST_F(CookieStoreTest, CreationCarriesTheTypeAtPriority16) {
  ASSERT_TRUE(m_context->WaitForSent(1));
  const auto sent = m_context->SentEvents();
  ASSERT_EQ(sent[0].kind, testing_support::FakeRepContext::Sent::kCreate);
  EXPECT_EQ(sent[0].priority, 16u);
  // The type name travels as an ordinary packed value under attribute key -1.
  EXPECT_TRUE(sent[0].attributes.at(-1) == PackValue("cookie_store"));
}

TEST_F(CookieStoreTest, LoadingAnEmptyListSendsFifteenBytes) {
  m_store->LoadCookies(Cookies());
  // The first event is the store's creation, so the list package is the second. Its fifteen bytes
  // are one for the kind, ten for the signature and four for the count.
  ASSERT_TRUE(m_context->WaitForSent(2));
  EXPECT_EQ(PackagesOf(m_id), std::vector<std::string>{"03 " + std::string(kSignatureHex) + "00 00 00 00 "});
}

// The first byte picks the callback: 0 adds, 1 deletes, 2 updates and 3 loads a list. The
// malformed packages that follow must add nothing to the log.
TEST_F(CookieStoreTest, PackagesReachTheirCallbacks) {
  Deliver(m_id, std::string("00 ") + kRecordHex);
  Deliver(m_id, std::string("01 ") + kRecordHex);
  Deliver(m_id, std::string("02 ") + kRecordHex);
  Deliver(m_id, std::string("03 ") + kSignatureHex + "01 00 00 00 " + kRecordHex);
  Deliver(m_id, "03 64 6F");                  // wrong signature: nothing
  Deliver(m_id, "04 00 00");                  // unknown kind
  Deliver(m_id, "");                          // empty package
  Deliver(m_id, "00 0B 01 6E 0B 01 76 0B");   // cut short
  Deliver(m_id, "00 01 FB FF FF FF");         // a length that wraps the sum to 0
  Deliver(m_id, "02 01 FF FF FF FF 00 00 00 00");  // ... and to 4
  const std::string expected = Describe(RecordCookie());
  EXPECT_EQ(m_callback.log.Calls(),
            (std::vector<std::string>{"OnAddCookie(" + expected + ")", "OnDeleteCookie(" + expected + ")",
                                      "OnUpdateCookie(" + expected + ")", "OnLoadCookies(1)"}));
}

TEST_F(CookieStoreTest, DeletionIsReportedOnceAndLetsTheStoreGo) {
  RepCookieStore* raw = m_store.get();
  ASSERT_TRUE(m_context->DeleteRemote(m_id));
  // A second deletion is still delivered, yet the callback must not hear of it again.
  ASSERT_TRUE(m_context->DeleteRemote(m_id));
  EXPECT_EQ(m_callback.log.Calls(), std::vector<std::string>{"OnDeleteRepCookieStore()"});
  // Only the test's pointer holds the store now.
  EXPECT_EQ(raw->GetRefCountForTesting(), 1);
}

}  // namespace
}  // namespace quorvex
