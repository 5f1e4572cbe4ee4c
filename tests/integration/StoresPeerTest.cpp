// The cookie store, saved-login store, DOM storage, upload stream and the
// request channel with the device's fetcher over a real session with the
// independent rendering peer, which decodes their packages by kind from its
// own reading of the wire format and sends packages built the same way.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/RepCookieStore.h"
#include "app/RepDOMStorage.h"
#include "app/RepFileStream.h"
#include "app/RepPasswordStore.h"
#include "client/browser/BrowserProxyRelay.h"
#include "client/browser/BrowserProxyServerImpl.h"
#include "testing/Hex.h"
#include "testing/servers/Nginx.h"
#include "tests/integration/IntegrationTestSupport.h"

namespace quorvex {
namespace {

using integration_test::Has;

// Every call as one line.
class Calls {
 public:
  // Callbacks may arrive on another thread than the one the test waits on, so the list is touched
  // only under the mutex.
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(call);
  }
  // A snapshot that doesn't wait. It means something only once the last expected call has been
  // waited for.
  size_t Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls.size();
  }
  // Matches a whole line, not a part of it, anywhere in the log. A call recorded before the wait
  // began counts, and the same line recorded twice can't be told from once.
  bool WaitFor(const std::string& call) {
    // The lock is taken inside the condition and not around the wait. Held across the wait, it
    // would block Add, and the awaited call could never be recorded.
    return replication_test::Eventually([&] {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (const std::string& c : m_calls) {
        if (c == call) return true;
      }
      return false;
    });
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_calls;
};

// One object takes the callbacks of all four interfaces and turns each into a line in a single
// log, so a test can count calls across several stores. The line formats are what the tests
// compare with: cookie a with value 1 and domain d gives "add a=1@d".
class StoreCallbacks : public RepCookieStoreCallback,
                       public RepPasswordStoreCallback,
                       public RepDOMStorageCallback,
                       public RepFileStreamSenderCallback {
 public:
  void OnAddCookie(const Cookie& c) override { calls.Add("add " + c.name + "=" + c.value + "@" + c.domain); }
  void OnDeleteCookie(const Cookie& c) override { calls.Add("delete " + c.name); }
  void OnUpdateCookie(const Cookie& c) override { calls.Add("update " + c.name); }
  void OnAddPasswordForm(const RepPasswordForm& form) override { calls.Add("save form " + form.key); }
  void OnGetPasswordForm(const std::string& key) override { calls.Add("get form " + key); }
  // Answers from within the callback, before logging, so once the log line is visible the reply
  // has already been handed to the storage. The one record reaches the peer as {"k":"v"}.
  void OnDOMStorageRequestAllValues(SmartPointer<RepDOMStorage> storage) override {
    DOMStorageRecords records;
    records["k"] = {"v", false};
    storage->ReturnAllValues(records);
    calls.Add("all values of " + storage->GetFileName());
  }
  // Only the number of changed records is logged, with "clear" put in when the flag is set: a
  // clearing commit of one record reads "commit clear 1".
  void OnDOMStorageCommitChanges(SmartPointer<RepDOMStorage>, bool clear, const DOMStorageRecords& changes) override {
    calls.Add(std::string("commit ") + (clear ? "clear " : "") + std::to_string(changes.size()));
  }
  void OnDOMStorageRemoveFile(SmartPointer<RepDOMStorage>) override { calls.Add("remove file"); }
  void OnDOMStorageIsDeleted(SmartPointer<RepDOMStorage>) override { calls.Add("storage deleted"); }
  void OnFileStreamAccepted(RepFileStream*) override { calls.Add("accepted"); }
  // An upload that is refused shows up with its reason here, while the wait for "accepted" fails.
  void OnFileStreamRejected(RepFileStream*, unsigned int reason, const std::string& message) override {
    calls.Add("rejected " + std::to_string(reason) + " " + message);
  }
  void OnFileStreamAckSendData(RepFileStream*, unsigned long bytes) override {
    calls.Add("ack " + std::to_string(bytes));
  }
  Calls calls;
};

class StoresPeerTest : public integration_test::PeerSessionTest {
 protected:
  StoresPeerTest() : PeerSessionTest("stores-peer-test") {}

  // The comma after the id ends the number, so id 12 doesn't match an event for id 123. When line
  // is given, it receives the matching event for closer checks.
  bool WaitForPackage(uint32_t id, const std::string& fragment, std::string* line = nullptr) {
    return WaitForEvent({"\"event\":\"store_package\"", "\"id\":" + std::to_string(id) + ",", fragment}, line);
  }
  // The fields text is pasted in unquoted, so it must itself be a JSON object. The default suits
  // kinds that carry nothing, such as "accepted".
  std::string Store(uint32_t id, const std::string& kind, const std::string& fields = "{}") {
    return "{\"cmd\":\"store\",\"id\":" + std::to_string(id) + ",\"kind\":\"" + kind + "\",\"fields\":" + fields +
           "}";
  }

  // The stores and streams get a plain pointer to this, so it belongs to the fixture, which
  // outlasts the test body.
  StoreCallbacks m_callbacks;
};

TEST_F(StoresPeerTest, CookiesBothWays) {
  // A fatal failure inside Connect only leaves Connect. Without this wrapper the test would run on
  // without a session.
  ASSERT_NO_FATAL_FAILURE(Connect());
  SmartPointer<RepCookieStore> store = RepCookieStore::NewFromLocal(&m_callbacks, m_session->GetContext().get());
  ASSERT_TRUE(store);
  // The device creates this object, so the test has to ask for its id before it can address the
  // peer's commands to it.
  const uint32_t id = store->GetRepObject()->GetObjectId();
  Cookie kept;
  kept.name = "session";
  kept.value = "abc";
  kept.domain = ".example.org";
  kept.path = "/";
  // Unix seconds become microseconds since 1601: (2000000000 + 11644473600) * 1000000 =
  // 13644473600000000, the expiry expected in the peer's line below.
  kept.expiry = Cookie::ToCookieTime(2000000000);
  kept.persistent = true;
  store->LoadCookies(Cookies{kept});
  std::string line;
  ASSERT_TRUE(WaitForPackage(id, "\"name\":\"load_cookies\"", &line));
  EXPECT_TRUE(Has(line, "\"type\":\"cookie_store\",\"channel\":16,\"kind\":3,"));
  // The cookie fields the test left unset still travel, as empty texts, zeros and false.
  EXPECT_TRUE(Has(line, "{\"cookies\":[{\"name\":\"session\",\"value\":\"abc\",\"domain\":\".example.org\",\"path\":\"/\","
                        "\"text5\":\"\",\"text6\":\"\",\"time1\":0,\"time2\":0,\"expiry\":13644473600000000,"
                        "\"persistent\":true,\"flag2\":false,\"flag3\":false}]}"))
      << line;
  ASSERT_TRUE(Command(Store(id, "add_cookie", "{\"cookie\":{\"name\":\"a\",\"value\":\"1\",\"domain\":\"d\"}}")));
  ASSERT_TRUE(Command(Store(id, "delete_cookie", "{\"cookie\":{\"name\":\"a\"}}")));
  EXPECT_TRUE(m_callbacks.calls.WaitFor("add a=1@d"));
  EXPECT_TRUE(m_callbacks.calls.WaitFor("delete a"));
}

TEST_F(StoresPeerTest, TextLengthsNearFourGibibytesAreRefusedNotAllocated) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  SmartPointer<RepCookieStore> cookies = RepCookieStore::NewFromLocal(&m_callbacks, m_session->GetContext().get());
  SmartPointer<RepPasswordStore> logins =
      RepPasswordStore::NewFromLocal(&m_callbacks, m_session->GetContext().get());
  ASSERT_TRUE(cookies && logins);
  const uint32_t cookiesId = cookies->GetRepObject()->GetObjectId();
  const uint32_t loginsId = logins->GetRepObject()->GetObjectId();
  // A text's four length bytes announce 2^32 - 5 or 2^32 - 1 bytes: with
  // the five head bytes the sum wraps to 0 or 4.
  const std::vector<std::pair<uint32_t, std::string>> hostile = {
      {cookiesId, "0001fbffffff"},              // an added cookie's name
      {cookiesId, "0201ffffffff61626364"},      // an updated cookie's name
      {loginsId, "0101fbffffff"},               // a requested form's key
      {loginsId, "0101ffffffff6b657900"},       // the same, four bytes follow
  };
  // Added up in 32 bits, a total of 0 or 4 would seem to fit the few bytes present, so the length
  // has to be refused without relying on that sum.
  for (const auto& [id, hex] : hostile) {
    ASSERT_TRUE(Command("{\"cmd\":\"package\",\"id\":" + std::to_string(id) + ",\"priority\":16,\"hex\":\"" + hex +
                        "\"}"));
  }
  // Whole packages after them still arrive, and only they (typed here: the
  // peer may not have seen the stores' creation yet).
  auto typed = [](const std::string& command, const std::string& type) {
    // Drops the command's closing brace, appends the two members and closes it again, so the
    // command must end in exactly one brace of its own with nothing after it.
    return command.substr(0, command.size() - 1) + ",\"type\":\"" + type + "\",\"priority\":16}";
  };
  ASSERT_TRUE(Command(typed(Store(loginsId, "get_form", "{\"key\":\"after\"}"), "password_store")));
  ASSERT_TRUE(Command(typed(
      Store(cookiesId, "add_cookie", "{\"cookie\":{\"name\":\"after\",\"value\":\"1\",\"domain\":\"d\"}}"),
      "cookie_store")));
  EXPECT_TRUE(m_callbacks.calls.WaitFor("get form after"));
  EXPECT_TRUE(m_callbacks.calls.WaitFor("add after=1@d"));
  // Read only after both waits. The malformed packages were sent earlier at the same priority, so
  // a callback from one of them would raise the count above 2.
  EXPECT_EQ(m_callbacks.calls.Count(), 2u);
}

TEST_F(StoresPeerTest, SavedLoginsUploadsAndStorage) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  SmartPointer<RepPasswordStore> logins =
      RepPasswordStore::NewFromLocal(&m_callbacks, m_session->GetContext().get());
  ASSERT_TRUE(logins);
  const uint32_t loginsId = logins->GetRepObject()->GetObjectId();
  RepPasswordForms forms;
  // The map key and the form's own key are set separately; the peer's line is checked for the
  // latter.
  forms["site"].key = "site";
  forms["site"].password = "pw";
  logins->LoadPasswordForm(forms);
  std::string line;
  ASSERT_TRUE(WaitForPackage(loginsId, "\"name\":\"load_forms\"", &line));
  // The peer reports the password by digest (of "pw").
  EXPECT_TRUE(Has(line, "\"key\":\"site\"")) << line;
  EXPECT_TRUE(Has(line, "\"password\":{\"length\":2,\"sha256\":"
                        "\"30c952fab122c3f9759f02a6d95c3758b246b4fee239957b2d4fee46e26170c4\"}"))
      << line;
  ASSERT_TRUE(Command(Store(loginsId, "get_form", "{\"key\":\"site\"}")));
  EXPECT_TRUE(m_callbacks.calls.WaitFor("get form site"));

  SmartPointer<RepFileStream> upload = RepFileStream::NewFromLocal(&m_callbacks, m_session->GetContext().get());
  ASSERT_TRUE(upload);
  const uint32_t uploadId = upload->GetRepObject()->GetObjectId();
  // The order of these calls is the order of the five packages compared one by one below.
  upload->SetMimeType("text/plain");
  ASSERT_TRUE(upload->SetFileSize(3));
  upload->SendStart("a.txt");
  upload->SendData("abc", 3);
  upload->SendStop();
  // Stop is sent last, so once it is logged the four packages before it can be collected too.
  ASSERT_TRUE(WaitForPackage(uploadId, "\"name\":\"stop\""));
  const std::vector<std::string> sent =
      m_peer.LinesWith({"\"event\":\"store_package\"", "\"id\":" + std::to_string(uploadId) + ","});
  // Must be fatal: the loop below indexes expected by the size of sent, and a sixth package would
  // read past its end.
  ASSERT_EQ(sent.size(), 5u);
  // Kinds don't follow sending order: data is 4 and goes out before stop, which is 3. The bytes of
  // "abc" are reported in hex as 616263.
  const char* expected[] = {"\"channel\":24,\"kind\":0,\"name\":\"mime_type\",\"fields\":{\"mime_type\":\"text/plain\"}",
                            "\"kind\":1,\"name\":\"file_size\",\"fields\":{\"size\":3}",
                            "\"kind\":2,\"name\":\"start\",\"fields\":{\"name\":\"a.txt\"}",
                            "\"kind\":4,\"name\":\"data\",\"fields\":{\"data\":\"616263\"}",
                            "\"kind\":3,\"name\":\"stop\""};
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(Has(sent[i], expected[i])) << sent[i];
  ASSERT_TRUE(Command(Store(uploadId, "accepted")));
  ASSERT_TRUE(Command(Store(uploadId, "acknowledged", "{\"bytes\":3}")));
  EXPECT_TRUE(m_callbacks.calls.WaitFor("accepted"));
  EXPECT_TRUE(m_callbacks.calls.WaitFor("ack 3"));
  upload->Close();

  // The other direction: the peer creates the object under an id the test picks, and the device
  // wraps it. Attribute 0 comes back as the storage's file name, "area-1".
  ASSERT_TRUE(Command("{\"cmd\":\"create\",\"id\":7001,\"priority\":16,\"type\":\"dom_storage\","
                      "\"attributes\":{\"0\":\"area-1\"}}"));
  SmartPointer<RepObject> object = WaitForObject(7001);
  ASSERT_TRUE(object);
  // The callbacks must be attached before the peer asks for the values, since the reply comes from
  // OnDOMStorageRequestAllValues.
  SmartPointer<RepDOMStorage> storage = RepDOMStorage::NewFromRemote(&m_callbacks, object);
  ASSERT_TRUE(storage);
  ASSERT_TRUE(Command(Store(7001, "request_all_values")));
  ASSERT_TRUE(WaitForPackage(7001, "\"name\":\"all_values\",\"fields\":{\"records\":{\"k\":\"v\"}}"));
  EXPECT_TRUE(m_callbacks.calls.WaitFor("all values of area-1"));
  // A null record still counts as one change, hence "commit clear 1".
  ASSERT_TRUE(Command(Store(7001, "commit_changes", "{\"clear\":true,\"records\":{\"x\":null}}")));
  EXPECT_TRUE(m_callbacks.calls.WaitFor("commit clear 1"));
  ASSERT_TRUE(Command("{\"cmd\":\"delete\",\"id\":7001}"));
  EXPECT_TRUE(m_callbacks.calls.WaitFor("storage deleted"));
}

TEST_F(StoresPeerTest, ServerHasTheDeviceFetchAPage) {
  // Both directories are declared before nginx, so they are destroyed after it and the server
  // never loses its files while running.
  testing_support::TempDir root;
  // The temporary stream closes at the end of the statement, so the page is fully written before
  // the server starts.
  std::ofstream(root.path() + "/page.html") << "<p>fetched on the device</p>";
  testing_support::TempDir dir;
  testing_support::Nginx nginx;
  testing_support::Nginx::Options options;
  options.root = root.path();
  ASSERT_TRUE(nginx.Start(dir.path(), options));
  ASSERT_NO_FATAL_FAILURE(Connect());
  BrowserProxyServerSettings settings;
  settings.allowLoopback = true;
  BrowserProxyRelay relay(BrowserProxyServerImpl::Create(settings));
  ASSERT_TRUE(Command("{\"cmd\":\"create\",\"id\":7002,\"priority\":16,\"type\":\"RepProxy\"}"));
  SmartPointer<RepObject> object = WaitForObject(7002);
  ASSERT_TRUE(object);
  ASSERT_TRUE(relay.AddServerChannel(object));
  // "Connection: close" has the server end the connection after the reply instead of keeping it
  // open for another request.
  const std::string request = "GET /page.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  // The request number is 2^32 + 5. Cut to 32 bits anywhere on the way it would come back as 5,
  // and the checks below would fail.
  ASSERT_TRUE(Command(Store(7002, "begin_request",
                            "{\"request\":4294967301,\"protocol\":\"http\",\"host\":\"127.0.0.1\",\"port\":" +
                                std::to_string(nginx.Port()) + "}")));
  ASSERT_TRUE(Command(Store(7002, "request_data",
                            "{\"request\":4294967301,\"data\":\"" + testing_support::ToHex(request) + "\"}")));
  ASSERT_TRUE(Command(Store(7002, "end_request", "{\"request\":4294967301,\"code\":0}")));
  // The end of the response follows its data, so after this wait the data packages can be gathered
  // without missing a late one.
  ASSERT_TRUE(WaitForPackage(7002, "\"name\":\"end_response\",\"fields\":{\"request\":4294967301,\"code\":0}"));
  std::string response;
  // The reply may be split over several packages at any point, so the pieces are joined in order
  // before the text is checked.
  for (const std::string& line : m_peer.LinesWith({"\"event\":\"store_package\"", "\"name\":\"response_data\""})) {
    EXPECT_TRUE(Has(line, "\"request\":4294967301")) << line;
    // 8 is the length of the searched text "data":" with its quotes, so at points to the first hex
    // digit. Hex contains no quotes, so the next one ends the value.
    const size_t at = line.find("\"data\":\"") + 8;
    response += testing_support::FromHex(line.substr(at, line.find('"', at) - at));
  }
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
  EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
  EXPECT_TRUE(Has(response, "\r\n\r\n<p>fetched on the device</p>")) << response;
  // A request the fetcher cannot serve ends at once.
  ASSERT_TRUE(Command(Store(7002, "begin_request", "{\"request\":9,\"protocol\":\"ftp\",\"host\":\"h\",\"port\":21}")));
  EXPECT_TRUE(WaitForPackage(7002, "\"name\":\"end_response\",\"fields\":{\"request\":9,\"code\":-1}"));
}

}  // namespace
}  // namespace quorvex
