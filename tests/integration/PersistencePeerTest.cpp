// The browser client's cookie, saved-login and storage-area keepers over a
// real session with the independent rendering peer, which builds the
// server's packages and decodes the device's from its own reading of the
// wire format (passwords only by length and digest).

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/RepCookieStore.h"
#include "app/RepPasswordStore.h"
#include "client/browser/BrowserCookieKeeper.h"
#include "client/browser/BrowserDOMStorage.h"
#include "client/browser/BrowserPasswordKeeper.h"
#include "platform/foundation/RunLoop.h"
#include "testing/fakes/RecordingBrowserClientDelegate.h"
#include "testing/fakes/TempDir.h"
#include "tests/client/PersistTestSupport.h"
#include "tests/integration/IntegrationTestSupport.h"

namespace quorvex {
namespace {

using integration_test::Has;
using namespace persist_test;

// Drives each keeper from both ends of one session. A test connects first, because a store needs
// the session's context, then sends the peer a JSON command. The peer turns it into a package for
// the store object with that id, and the keeper behind that object acts on it. Results are read
// back in two ways: from the peer's event lines for what the device sent, and from the keeper, the
// delegate or the files for what it kept.
class PersistencePeerTest : public integration_test::PeerSessionTest {
 protected:
  PersistencePeerTest() : PeerSessionTest("persistence-peer-test") {}

  // The comma after the id ends the number, so waiting for 710 does not match a line about 7101.
  bool WaitForPackage(uint32_t id, const std::string& fragment, std::string* line = nullptr) {
    return WaitForEvent({"\"event\":\"store_package\"", "\"id\":" + std::to_string(id) + ",", fragment}, line);
  }
  // The fields are spliced in as raw JSON, so they must already be a valid object. The text has to
  // end in the outer brace, since Command inserts the request number just before the last
  // character.
  std::string Store(uint32_t id, const std::string& kind, const std::string& fields = "{}") {
    return "{\"cmd\":\"store\",\"id\":" + std::to_string(id) + ",\"kind\":\"" + kind + "\",\"fields\":" + fields +
           "}";
  }

  // The keepers outlive the session's objects, whose callbacks they are.
  testing_support::TempDir m_dir;
  // Built before the keepers, which take its address, and so destroyed after them.
  testing_support::RecordingBrowserClientDelegate m_delegate;
  BrowserCookieKeeper m_cookies{&m_delegate, nullptr, m_dir.path() + "/cookies.dat"};
  BrowserPasswordKeeper m_logins{&m_delegate, nullptr, m_dir.path() + "/passwordForm.dat"};
};

TEST_F(PersistencePeerTest, CookiesFromTheServerAreKeptAndOnlyPersistentOnesGoToTheNextSession) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  SmartPointer<RepCookieStore> store = RepCookieStore::NewFromLocal(&m_cookies, m_session->GetContext().get());
  ASSERT_TRUE(store);
  const uint32_t id = store->GetRepObject()->GetObjectId();
  m_cookies.LoadCookie(store.get());
  ASSERT_TRUE(WaitForPackage(id, "\"name\":\"load_cookies\",\"fields\":{\"cookies\":[]}"));
  ASSERT_TRUE(Command(Store(id, "add_cookie",
                            "{\"cookie\":{\"name\":\"kept\",\"value\":\"1\",\"domain\":\"d\",\"path\":\"/\","
                            "\"time1\":5,\"expiry\":13644473600000000,\"persistent\":true}}")));
  ASSERT_TRUE(Command(Store(id, "add_cookie", "{\"cookie\":{\"name\":\"session\",\"value\":\"2\",\"time1\":6}}")));
  // Command returns once the peer has done its part, which says nothing about the device, so the
  // main loop is run until the keeper holds both cookies.
  ASSERT_TRUE(platform::RunLoop::Main().RunUntil([&] { return m_cookies.GetCookies().size() == 2; },
                                                 std::chrono::seconds(10)));
  ASSERT_TRUE(m_cookies.SaveCookie());

  // The next session: the list is sent again without the session cookie.
  SmartPointer<RepCookieStore> next = RepCookieStore::NewFromLocal(&m_cookies, m_session->GetContext().get());
  ASSERT_TRUE(next);
  m_cookies.LoadCookie(next.get());
  std::string line;
  // The new store has its own object id, which keeps the empty list sent for the first store from
  // matching here.
  ASSERT_TRUE(WaitForPackage(next->GetRepObject()->GetObjectId(), "\"name\":\"load_cookies\"", &line));
  // The match runs to the closing brackets, so a second cookie in the list would fail it. Fields
  // the server left out, such as text5 and time2, come back as empty, zero or false.
  EXPECT_TRUE(Has(line, "{\"cookies\":[{\"name\":\"kept\",\"value\":\"1\",\"domain\":\"d\",\"path\":\"/\","
                        "\"text5\":\"\",\"text6\":\"\",\"time1\":5,\"time2\":0,\"expiry\":13644473600000000,"
                        "\"persistent\":true,\"flag2\":false,\"flag3\":false}]}"))
      << line;
  // A keeper of a later run finds the persistent cookie in the file.
  BrowserCookieKeeper later(&m_delegate, nullptr, m_dir.path() + "/cookies.dat");
  // With no store to send to, the load only fills the keeper from the file.
  later.LoadCookie(nullptr);
  ASSERT_EQ(later.GetCookies().size(), 1u);
  EXPECT_EQ(later.GetCookies()[0].name, "kept");
}

TEST_F(PersistencePeerTest, ASavedPasswordIsAnsweredFromTheCredentialStoreAndInNoFile) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  SmartPointer<RepPasswordStore> store = RepPasswordStore::NewFromLocal(&m_logins, m_session->GetContext().get());
  ASSERT_TRUE(store);
  const uint32_t id = store->GetRepObject()->GetObjectId();
  m_logins.LoadPasswordForm(store);
  ASSERT_TRUE(WaitForPackage(id, "\"name\":\"load_forms\",\"fields\":{\"forms\":[]}"));
  ASSERT_TRUE(Command(Store(id, "add_form", "{\"form\":{\"key\":\"site\",\"text2\":\"user\",\"password\":"
                                            "\"correct horse\"}}")));
  ASSERT_TRUE(replication_test::Eventually([&] { return m_logins.GetForms().count("site") == 1; }));
  ASSERT_TRUE(Command(Store(id, "get_form", "{\"key\":\"site\"}")));
  std::string line;
  ASSERT_TRUE(WaitForPackage(id, "\"name\":\"form_result\"", &line));
  EXPECT_TRUE(Has(line, "\"key\":\"site\",\"text2\":\"user\"")) << line;
  // The length is that of "correct horse": 7 + 1 + 5 = 13.
  EXPECT_TRUE(Has(line, "\"password\":{\"length\":13,\"sha256\":"
                        "\"4104d36f8da2c254349f85836793ebe029e0c957063a34c91c2e9203187b5631\"}"))
      << line;
  // The credential's name is a fixed prefix followed by the form's key, here "site".
  EXPECT_EQ(m_delegate.Credentials().at("_quorvex_password_site"), "correct horse");
  EXPECT_EQ(m_logins.GetForms().at("site").password, "");
  const std::string file = ReadBytes(m_dir.path() + "/passwordForm.dat");
  // Finding the key first shows that the form was written, so the missing password below is not
  // just the result of an empty file.
  EXPECT_NE(file.find("site"), std::string::npos);
  EXPECT_EQ(file.find("correct horse"), std::string::npos);
}

TEST_F(PersistencePeerTest, AStorageAreaWithATraversalNameStaysInItsDirectory) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  const std::string directory = m_dir.path() + "/dom_storage";
  // Here the peer creates the object and the device attaches a keeper to it, the reverse of the
  // cookie and password tests. Attribute 0 carries the area's name.
  ASSERT_TRUE(Command("{\"cmd\":\"create\",\"id\":7101,\"priority\":16,\"type\":\"dom_storage\","
                      "\"attributes\":{\"0\":\"../escape\"}}"));
  SmartPointer<RepObject> object = WaitForObject(7101);
  ASSERT_TRUE(object);
  SmartPointer<BrowserDOMStorage> keeper = BrowserDOMStorage::CreateFromRemote(object, directory, {});
  ASSERT_TRUE(keeper->HoldsArea());
  // The file is named by a digest of the area's name, so the "../" in it never becomes part of a
  // path.
  const std::string file = directory + "/eff671f98d3ddf23e2b99f9ced261c7d";  // MD5 of "../escape"
  ASSERT_TRUE(Command(Store(7101, "commit_changes", "{\"clear\":false,\"records\":{\"b\":\"2\",\"a\":\"1\"}}")));
  ASSERT_TRUE(replication_test::Eventually([&] { return Exists(file); }));
  EXPECT_EQ(Hex(ReadBytes(file)), "0B 02 76 31 02 00 00 00 0B 01 61 00 0B 01 31 0B 01 62 00 0B 01 32 ");
  // Used directly as a path, "../escape" under dom_storage would have landed here, one level up.
  EXPECT_FALSE(Exists(m_dir.path() + "/escape"));
  // A null value removes that one record. As clear is false the others stay, which leaves only b
  // for the request below.
  ASSERT_TRUE(Command(Store(7101, "commit_changes", "{\"clear\":false,\"records\":{\"a\":null}}")));
  ASSERT_TRUE(Command(Store(7101, "request_all_values")));
  ASSERT_TRUE(WaitForPackage(7101, "\"name\":\"all_values\",\"fields\":{\"records\":{\"b\":\"2\"}}"));
  ASSERT_TRUE(Command(Store(7101, "remove_file")));
  ASSERT_TRUE(replication_test::Eventually([&] { return !Exists(file); }));
  // Removing the file left the object in place; deleting the object is what makes the keeper give
  // up its area.
  ASSERT_TRUE(Command("{\"cmd\":\"delete\",\"id\":7101}"));
  ASSERT_TRUE(replication_test::Eventually([&] { return !keeper->HoldsArea(); }));
}

}  // namespace
}  // namespace quorvex
