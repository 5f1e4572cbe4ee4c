// The saved-login store, DOM storage, request channel and upload stream,
// each against a fake context playing the server.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/RepDOMStorage.h"
#include "app/RepFileStream.h"
#include "app/RepPasswordStore.h"
#include "app/RepProxy.h"
#include "testing/fakes/LogCapture.h"
#include "testing/process/ThreadTestSupport.h"
#include "tests/app/StoreTestSupport.h"

namespace quorvex {
namespace {

using store_test::CallLog;
using store_test::ContextTest;
using store_test::SpacedHex;
using store_test::StreamBytes;
using Sent = testing_support::FakeRepContext::Sent;

// Each hex constant ends with a space, so constants and literal byte groups can be joined into one
// package without a separator. The signature is 15 bytes long, its closing zero included.
const char kFormsSignatureHex[] = "70 61 73 73 77 6F 72 64 66 6F 72 6D 56 31 00 ";
// Key "k", six empty strings, password "pw", number 7, flags 1 and 0.
const char kFormHex[] =
    "0B 01 6B 0B 00 0B 00 0B 00 0B 00 0B 00 0B 00 0B 02 70 77 "
    "07 00 00 00 00 00 00 00 01 00 ";

// Shows only part of the form, so two forms that differ in another text field look the same in the
// log. The sample form gives "k,,pw,7,10": key, empty text2, password, number, then the two flags
// side by side.
std::string Describe(const RepPasswordForm& f) {
  return f.key + "," + f.text2 + "," + f.password + "," + std::to_string(f.number) + "," + (f.flag1 ? "1" : "0") +
         (f.flag2 ? "1" : "0");
}

// ------------------------------------------------------------ saved logins

class RecordingPasswordCallback : public RepPasswordStoreCallback {
 public:
  // The store passed in is not kept, so the recorder adds no reference that would upset the
  // reference count checked after a deletion.
  void OnDeleteRepPasswordStore(SmartPointer<RepPasswordStore>) override { log.Add("OnDeleteRepPasswordStore"); }
  void OnAddPasswordForm(const RepPasswordForm& f) override { log.Add("OnAddPasswordForm", Describe(f)); }
  void OnGetPasswordForm(const std::string& key) override { log.Add("OnGetPasswordForm", key); }
  void OnGetPasswordFormResult(const RepPasswordForm& f) override {
    log.Add("OnGetPasswordFormResult", Describe(f));
  }
  void OnLoadPasswordForm(const RepPasswordForms& forms) override {
    std::string keys;
    // Joins key and password, so a test can tell which of two forms with the same key survived in
    // the map.
    for (const auto& [key, form] : forms) keys += key + "=" + form.password + ";";
    log.Add("OnLoadPasswordForm", keys);
  }
  void OnClear() override { log.Add("OnClear"); }
  CallLog log;
};

// The store here is the side that creates the replicated object. Its id is kept because both
// directions are addressed by it: Deliver plays a package from the server to that object, and
// PackagesOf lists what the store sent through it.
class PasswordStoreTest : public ContextTest {
 protected:
  void SetUp() override {
    // The base class goes first because the store is created on m_context.
    ContextTest::SetUp();
    m_store = RepPasswordStore::NewFromLocal(&m_callback, m_context.get());
    ASSERT_TRUE(m_store);
    m_id = m_store->GetRepObject()->GetObjectId();
  }
  void TearDown() override {
    // The store is let go before the base class tears down, the reverse of the order in SetUp.
    m_store = nullptr;
    ContextTest::TearDown();
  }
  RecordingPasswordCallback m_callback;
  SmartPointer<RepPasswordStore> m_store;
  uint32_t m_id = 0;
};

// Fixes the outgoing format against bytes written by hand rather than against the reading code, so
// a mistake made alike in writer and reader would still show.
TEST_F(PasswordStoreTest, SentPackagesMatchTheHandWrittenBytes) {
  RepPasswordForm form;
  form.key = "k";
  form.password = "pw";
  form.number = 7;
  form.flag1 = true;
  m_store->LoadPasswordForm(RepPasswordForms());
  m_store->GetPasswordFormResult(form);
  m_store->Clear();
  // Four events: the creation of the object and the three packages sent above. Without the wait
  // the list could be read before everything has been sent.
  ASSERT_TRUE(m_context->WaitForSent(4));
  const auto sent = m_context->SentEvents();
  EXPECT_EQ(sent[0].kind, Sent::kCreate);
  EXPECT_EQ(sent[0].priority, 16u);
  // Attribute -1 carries the type name by which the other side recognises the object.
  EXPECT_TRUE(sent[0].attributes.at(-1) == PackValue("password_store"));
  // Kind 3 with no forms is still the signature and a zero count, kind 2 is the bare form, and
  // kind 4 is the kind byte alone.
  EXPECT_EQ(PackagesOf(m_id), (std::vector<std::string>{"03 " + std::string(kFormsSignatureHex) + "00 00 00 00 ",
                                                        "02 " + std::string(kFormHex), "04 "}));
  // One kind byte, 15 signature bytes and a four-byte count make 20.
  EXPECT_EQ(testing_support::HexBytes(PackagesOf(m_id)[0]).size(), 20u);
}

TEST_F(PasswordStoreTest, PackagesAsATable) {
  // A form whose second key repeats the first: the later one stays.
  std::string second = kFormHex;
  // Replaces four bytes, which are 11 characters with their spaces, so only the password changes
  // and the key stays "k".
  second.replace(second.find("0B 02 70 77"), 11, "0B 02 71 71");
  struct Case {
    const char* name;
    std::string hex;
    std::vector<std::string> calls;
  };
  // A text is written as 0B with a one-byte length or as 01 with a four-byte length. Numbers are
  // little-endian, so the count FE FF FF FF is -2; it reads as no forms and is still reported,
  // whereas a count of 2 with one form behind it drops the whole package. The sample form ends in
  // "01 00 ", so six characters from the end is the first flag; a value of 2 there reads as false.
  const std::vector<Case> cases = {
      {"save form", "00 " + std::string(kFormHex), {"OnAddPasswordForm(k,,pw,7,10)"}},
      {"request form", "01 0B 03 6B 65 79", {"OnGetPasswordForm(key)"}},
      {"form result", "02 " + std::string(kFormHex), {"OnGetPasswordFormResult(k,,pw,7,10)"}},
      {"saved forms", "03 " + std::string(kFormsSignatureHex) + "02 00 00 00 " + kFormHex + second,
       {"OnLoadPasswordForm(k=qq;)"}},
      {"saved forms, negative count", "03 " + std::string(kFormsSignatureHex) + "FE FF FF FF ",
       {"OnLoadPasswordForm()"}},
      {"saved forms, changed signature", "03 71" + std::string(kFormsSignatureHex).substr(2) + "00 00 00 00 ", {}},
      {"saved forms, count beyond the forms", "03 " + std::string(kFormsSignatureHex) + "02 00 00 00 " + kFormHex,
       {}},
      {"clear", "04 ", {"OnClear()"}},
      {"flag byte 2 reads false", "00 " + std::string(kFormHex).replace(std::string(kFormHex).size() - 6, 2, "02"),
       {"OnAddPasswordForm(k,,pw,7,00)"}},
      {"unknown kind", "05 ", {}},
      {"empty", "", {}},
      {"cut short", "00 0B 01 6B 0B", {}},
      // Text lengths whose sum with the five head bytes wraps to 0 and to 4.
      {"request form, key of 2^32 - 5 bytes", "01 01 FB FF FF FF", {}},
      {"request form, key of 2^32 - 1 bytes", "01 01 FF FF FF FF 6B 65 79 00", {}},
      {"save form, password of 2^32 - 1 bytes",
       "00 0B 01 6B 0B 00 0B 00 0B 00 0B 00 0B 00 0B 00 01 FF FF FF FF 70 77 00 00", {}},
  };
  // The log is emptied before each package, so every row is judged alone. An empty list of calls
  // means that the package must be dropped without a partial report.
  for (const Case& c : cases) {
    m_callback.log.Clear();
    Deliver(m_id, c.hex);
    EXPECT_EQ(m_callback.log.Calls(), c.calls) << c.name;
  }
}

// The same map is used for the good and the bad read. That is how the test shows that a refused
// stream leaves earlier content in place instead of clearing it.
TEST(PasswordFormsTest, EmptyFormsRoundTripAndWrongSignatureKeepsTheMap) {
  RepPasswordForms forms;
  forms["a"] = RepPasswordForm();
  // The saved bytes hold no separate map key, only the key inside each form. It has to equal the
  // map key, or the map read back would differ. The form under the empty key needs no such line,
  // as its key is empty already.
  forms["a"].key = "a";
  forms[""] = RepPasswordForm();
  BlockStream stream;
  forms.SaveToStream(&stream);
  RepPasswordForms read;
  BlockStream::Iterator it = stream.GetIterator();
  ASSERT_TRUE(read.LoadFromStream(it));
  EXPECT_EQ(read, forms);
  // An all-empty form is eight empty strings, eight zero bytes and two flags.
  BlockStream empty;
  RepPasswordForm().WriteTo(empty);
  EXPECT_EQ(SpacedHex(StreamBytes(empty)),
            "0B 00 0B 00 0B 00 0B 00 0B 00 0B 00 0B 00 0B 00 00 00 00 00 00 00 00 00 00 00 ");
  BlockStream wrong;
  // Only the fourteenth signature byte differs, 32 in place of 31. The closing zero and a valid
  // count of zero follow, so the signature alone can be the reason for the refusal.
  store_test::FillStream(wrong, testing_support::HexBytes("70 61 73 73 77 6F 72 64 66 6F 72 6D 56 32 00 00 00 00 00"));
  BlockStream::Iterator wrongIt = wrong.GetIterator();
  EXPECT_FALSE(read.LoadFromStream(wrongIt));
  EXPECT_EQ(read, forms);
}

// The second deletion also succeeds in the context but must not reach the callback. A count of 1
// afterwards means that m_store is the last holder, so the store has given up any reference kept
// for the life of its object.
TEST_F(PasswordStoreTest, DeletionIsReportedOnce) {
  ASSERT_TRUE(m_context->DeleteRemote(m_id));
  ASSERT_TRUE(m_context->DeleteRemote(m_id));
  EXPECT_EQ(m_callback.log.Calls(), std::vector<std::string>{"OnDeleteRepPasswordStore()"});
  EXPECT_EQ(m_store->GetRefCountForTesting(), 1);
}

// ------------------------------------------------------------ DOM storage

std::string Describe(const DOMStorageRecords& records) {
  // A removed entry prints as "x-" and a stored one as "k=v". A removed entry's value is left out,
  // since a removal carries none in the package.
  std::string text;
  for (const auto& [key, entry] : records) text += key + (entry.removed ? "-" : "=" + entry.value) + ";";
  return text;
}

class RecordingStorageCallback : public RepDOMStorageCallback {
 public:
  void OnDOMStorageRequestAllValues(SmartPointer<RepDOMStorage>) override { log.Add("RequestAllValues"); }
  // The clear flag is logged ahead of the changes, so "1|" is a clear with no changes and "0|x-;"
  // a removal without a clear.
  void OnDOMStorageCommitChanges(SmartPointer<RepDOMStorage>, bool clear, const DOMStorageRecords& changes) override {
    log.Add("CommitChanges", clear, Describe(changes));
  }
  void OnDOMStorageRemoveFile(SmartPointer<RepDOMStorage>) override { log.Add("RemoveFile"); }
  void OnDOMStorageIsDeleted(SmartPointer<RepDOMStorage>) override { log.Add("IsDeleted"); }
  CallLog log;
};

// Here the server owns the object and the storage only wraps it, so nothing can be built in SetUp:
// each test first announces the object with the attributes it needs.
class DOMStorageTest : public ContextTest {
 protected:
  static constexpr uint32_t kId = 900;
  // Attribute 0 holds the file name. An ASSERT in this helper ends only the helper, not the test
  // that called it.
  void Wrap(const std::map<int32_t, PackValue>& attributes = {{0, PackValue("area.db")}}) {
    ASSERT_TRUE(m_context->Announce(kId, PackValue("dom_storage"), attributes));
    m_storage = RepDOMStorage::NewFromRemote(&m_callback, m_context->FindObject(kId));
    ASSERT_TRUE(m_storage);
  }
  void TearDown() override {
    // Delete also runs on a storage that a test has already deleted, so it has to stand being
    // called again without a second report.
    if (m_storage) m_storage->Delete();
    m_storage = nullptr;
    ContextTest::TearDown();
  }
  RecordingStorageCallback m_callback;
  SmartPointer<RepDOMStorage> m_storage;
};

// The wrapper goes by the type attribute. Another name and a value that is no string are both
// refused with a null pointer, while a missing file name is accepted and reads as empty.
TEST_F(DOMStorageTest, OnlyItsTypeIsWrappedAndTheFileNameIsReported) {
  ASSERT_TRUE(m_context->Announce(901, PackValue("cookie_store")));
  EXPECT_FALSE(RepDOMStorage::NewFromRemote(&m_callback, m_context->FindObject(901)));
  ASSERT_TRUE(m_context->Announce(902, PackValue(5)));
  EXPECT_FALSE(RepDOMStorage::NewFromRemote(&m_callback, m_context->FindObject(902)));
  Wrap();
  EXPECT_EQ(m_storage->GetFileName(), "area.db");
  ASSERT_TRUE(m_context->Announce(903, PackValue("dom_storage")));
  SmartPointer<RepDOMStorage> unnamed = RepDOMStorage::NewFromRemote(&m_callback, m_context->FindObject(903));
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->GetFileName(), "");
  // TearDown looks after m_storage only, so this second wrapper has to be deleted here.
  unnamed->Delete();
}

TEST_F(DOMStorageTest, RecordsFormMatchesTheHandWrittenBytes) {
  Wrap();
  DOMStorageRecords records;
  m_storage->ReturnAllValues(records);
  // Added in the order b, a, to show that the package follows the key order of the map and not the
  // order of insertion.
  records["b"] = {"v", false};
  records["a"] = {"", true};
  m_storage->ReturnAllValues(records);
  // Two events are enough, because the server created the object and no creation is sent from this
  // side.
  ASSERT_TRUE(m_context->WaitForSent(2));
  // After kind 1 and a four-byte count, each entry is its key, a removed flag and, only when the
  // flag is 0, its value. So "a" ends with its flag 01, while "b" has flag 00 followed by "v".
  EXPECT_EQ(PackagesOf(kId), (std::vector<std::string>{"01 00 00 00 00 ",
                                                       "01 02 00 00 00 0B 01 61 01 0B 01 62 00 0B 01 76 "}));
}

TEST_F(DOMStorageTest, PackagesAsATable) {
  Wrap();
  struct Case {
    const char* name;
    const char* hex;
    std::vector<std::string> calls;
  };
  // A commit is kind 2, the clear flag, a four-byte count and then the entries. A count of 5 with
  // one entry present drops the whole commit, so the callback never sees half of a change set. The
  // oversized lengths probe the key and the value apart, since each is read by its own step.
  const std::vector<Case> cases = {
      {"request all values", "00", {"RequestAllValues()"}},
      {"commit, clear, no changes", "02 01 00 00 00 00", {"CommitChanges(1|)"}},
      {"commit: removal carries no value", "02 00 01 00 00 00 0B 01 78 01", {"CommitChanges(0|x-;)"}},
      {"commit: a key twice keeps the last",
       "02 00 02 00 00 00 0B 01 6B 00 0B 01 31 0B 01 6B 00 0B 01 32", {"CommitChanges(0|k=2;)"}},
      {"commit: count beyond the entries", "02 00 05 00 00 00 0B 01 6B 00 0B 01 31", {}},
      {"commit: missing flag", "02", {}},
      {"commit: key of 2^32 - 5 bytes", "02 00 01 00 00 00 01 FB FF FF FF", {}},
      {"commit: value of 2^32 - 1 bytes", "02 00 01 00 00 00 0B 01 6B 00 01 FF FF FF FF 31 32 33 34", {}},
      {"remove file", "03", {"RemoveFile()"}},
      {"unknown kind", "04", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    m_callback.log.Clear();
    Deliver(kId, c.hex);
    EXPECT_EQ(m_callback.log.Calls(), c.calls) << c.name;
  }
}

// Kind 1 runs in both directions: ReturnAllValues sends it, and one that arrives is kept in the
// storage. HasServerRecords tells "nothing received yet" apart from records that have come in.
TEST_F(DOMStorageTest, ServerValuesAreKeptAndSignalled) {
  Wrap();
  EXPECT_FALSE(m_storage->HasServerRecords());
  Deliver(kId, "01 01 00 00 00 0B 01 6B 00 0B 01 76");
  EXPECT_TRUE(m_storage->HasServerRecords());
  EXPECT_EQ(Describe(m_storage->GetServerRecords()), "k=v;");
}

// The server deletes first and the local Delete follows; the callback must hear of it once. The
// remaining count of 1 is m_storage itself.
TEST_F(DOMStorageTest, DeletionByEitherSideIsReportedOnce) {
  Wrap();
  ASSERT_TRUE(m_context->DeleteRemote(kId));
  m_storage->Delete();
  EXPECT_EQ(m_callback.log.Calls(), std::vector<std::string>{"IsDeleted()"});
  EXPECT_TRUE(m_storage->IsDeleted());
  EXPECT_EQ(m_storage->GetRefCountForTesting(), 1);
}

// ------------------------------------------------------------ request channel

class RecordingProxyCallback : public RepProxyCallback {
 public:
  void OnProxyBeginRequest(SmartPointer<RepProxy>, long long id, const std::string& protocol, const std::string& host,
                           int port) override {
    log.Add("BeginRequest", id, protocol, host, port);
  }
  void OnProxyReceiveRequest(SmartPointer<RepProxy>, long long id, const std::string& data) override {
    log.Add("ReceiveRequest", id, data);
  }
  void OnProxyEndRequest(SmartPointer<RepProxy>, long long id, int code) override { log.Add("EndRequest", id, code); }
  void OnProxyBeginResponse(SmartPointer<RepProxy>, long long id) override { log.Add("BeginResponse", id); }
  // Response data arrives as an iterator over the rest of the package, not as a finished string.
  // The bytes left are therefore counted first and then copied out, and a response without data
  // skips the copy but is still logged.
  void OnProxyReceiveResponse(SmartPointer<RepProxy>, long long id, BlockStream::Iterator& it) override {
    std::string data(it.GetRemainSize(), '\0');
    if (!data.empty()) it.GetData(data.data(), static_cast<uint32_t>(data.size()));
    log.Add("ReceiveResponse", id, data);
  }
  void OnProxyEndResponse(SmartPointer<RepProxy>, long long id, int code) override {
    log.Add("EndResponse", id, code);
  }
  void OnProxyDelete() override { log.Add("Delete"); }
  CallLog log;
};

// There is no SetUp, because each test chooses the client or the server role. The pointer may stay
// null where a test keeps its channel in a local variable, hence the check in TearDown.
class ProxyTest : public ContextTest {
 protected:
  void TearDown() override {
    if (m_proxy) m_proxy->Delete();
    m_proxy = nullptr;
    ContextTest::TearDown();
  }
  RecordingProxyCallback m_callback;
  SmartPointer<RepProxy> m_proxy;
};

TEST_F(ProxyTest, ClientChannelSendsEveryKindAsWritten) {
  m_proxy = RepProxy::NewClient(&m_callback, m_context.get());
  ASSERT_TRUE(m_proxy);
  const uint32_t id = m_proxy->GetRepObject()->GetObjectId();
  // Eight different bytes make the byte order visible: the id goes out as 08 07 06 05 04 03 02 01.
  const long long requestId = 0x0102030405060708LL;
  EXPECT_TRUE(m_proxy->BeginRequest(requestId, "url", "", 80));
  EXPECT_TRUE(m_proxy->SendRequest(requestId, "ab", 2));
  // A null pointer with length 0 is a valid send and still produces a package of kind and id. The
  // id -1 goes out as eight FF bytes.
  EXPECT_TRUE(m_proxy->SendRequest(-1, nullptr, 0));
  EXPECT_TRUE(m_proxy->EndRequest(requestId, 0));
  EXPECT_TRUE(m_proxy->BeginResponse(2));
  EXPECT_TRUE(m_proxy->SendResponse(2, "x", 1));
  EXPECT_TRUE(m_proxy->EndResponse(2, -1));
  // One creation and seven packages.
  ASSERT_TRUE(m_context->WaitForSent(8));
  const auto sent = m_context->SentEvents();
  EXPECT_EQ(sent[0].kind, Sent::kCreate);
  EXPECT_EQ(sent[0].priority, 16u);
  EXPECT_TRUE(sent[0].attributes.at(-1) == PackValue("RepProxy"));
  EXPECT_EQ(PackagesOf(id), (std::vector<std::string>{
                                "00 08 07 06 05 04 03 02 01 0B 03 75 72 6C 0B 00 50 00 00 00 ",
                                "01 08 07 06 05 04 03 02 01 61 62 ",
                                "01 FF FF FF FF FF FF FF FF ",
                                "02 08 07 06 05 04 03 02 01 00 00 00 00 ",
                                "03 02 00 00 00 00 00 00 00 ",
                                "04 02 00 00 00 00 00 00 00 78 ",
                                "05 02 00 00 00 00 00 00 00 FF FF FF FF ",
                            }));
}

TEST_F(ProxyTest, ServerPackagesAsATable) {
  ASSERT_TRUE(m_context->Announce(700, PackValue("RepProxy")));
  m_proxy = RepProxy::NewServer(&m_callback, m_context->FindObject(700));
  ASSERT_TRUE(m_proxy);
  struct Case {
    const char* name;
    const char* hex;
    std::vector<std::string> calls;
  };
  // Ids are signed 64-bit values: 05 with 80 as the top byte is -2^63 + 5, or
  // -9223372036854775803. The port BB 01 00 00 is 0x01BB, or 443. A protocol of the wrong value
  // type reads as empty and the request is still reported, whereas a package that ends inside a
  // fixed field is dropped. Missing data is not an error for request or response data, which
  // simply take whatever is left.
  const std::vector<Case> cases = {
      {"begin request", "00 05 00 00 00 00 00 00 80 0B 04 68 74 74 70 0B 01 68 BB 01 00 00",
       {"BeginRequest(-9223372036854775803|http|h|443)"}},
      {"begin request, protocol an integer", "00 01 00 00 00 00 00 00 00 02 07 00 00 00 0B 01 68 50 00 00 00",
       {"BeginRequest(1||h|80)"}},
      {"request data", "01 01 00 00 00 00 00 00 00 47 45 54", {"ReceiveRequest(1|GET)"}},
      {"request data, none", "01 01 00 00 00 00 00 00 00", {"ReceiveRequest(1|)"}},
      {"end request", "02 01 00 00 00 00 00 00 00 FF FF FF FF", {"EndRequest(1|-1)"}},
      {"begin response", "03 01 00 00 00 00 00 00 00", {"BeginResponse(1)"}},
      {"response data", "04 01 00 00 00 00 00 00 00 6F 6B", {"ReceiveResponse(1|ok)"}},
      {"response data, none", "04 01 00 00 00 00 00 00 00", {"ReceiveResponse(1|)"}},
      {"end response", "05 01 00 00 00 00 00 00 00 00 00 00 00", {"EndResponse(1|0)"}},
      {"kind 6", "06 01 00 00 00 00 00 00 00", {}},
      {"negative kind", "FF 01 00 00 00 00 00 00 00", {}},
      {"id cut short", "03 01 00 00", {}},
      {"end request without its code", "02 01 00 00 00 00 00 00 00 00 00", {}},
      {"begin request without its port", "00 01 00 00 00 00 00 00 00 0B 00 0B 00 50", {}},
      {"empty", "", {}},
      {"begin request, protocol of 2^32 - 5 bytes", "00 01 00 00 00 00 00 00 00 01 FB FF FF FF", {}},
      {"begin request, host of 2^32 - 1 bytes",
       "00 01 00 00 00 00 00 00 00 0B 00 01 FF FF FF FF 50 00 00 00", {}},
  };
  for (const Case& c : cases) {
    m_callback.log.Clear();
    Deliver(700, c.hex);
    EXPECT_EQ(m_callback.log.Calls(), c.calls) << c.name;
  }
}

// Runs both orders, local deletion before the server's and after it, with the local one made twice
// each time. Whichever comes first makes the single report.
TEST_F(ProxyTest, DeleteIsReportedOnceAndSendsFailAfterIt) {
  for (bool serverFirst : {false, true}) {
    m_callback.log.Clear();
    m_proxy = RepProxy::NewClient(&m_callback, m_context.get());
    ASSERT_TRUE(m_proxy);
    const uint32_t id = m_proxy->GetRepObject()->GetObjectId();
    if (serverFirst) {
      ASSERT_TRUE(m_context->DeleteRemote(id));
    }
    m_proxy->Delete();
    m_proxy->Delete();
    if (!serverFirst) {
      ASSERT_TRUE(m_context->DeleteRemote(id));
    }
    EXPECT_EQ(m_callback.log.Calls(), std::vector<std::string>{"Delete()"}) << serverFirst;
    EXPECT_TRUE(m_proxy->IsDeleted());
    // Taken after the deletion, so that only the six refused sends below are measured. They must
    // return false and also leave nothing behind in the context.
    const size_t sentBefore = m_context->SentEvents().size();
    EXPECT_FALSE(m_proxy->BeginRequest(1, "http", "h", 80));
    EXPECT_FALSE(m_proxy->SendRequest(1, "x", 1));
    EXPECT_FALSE(m_proxy->EndRequest(1, 0));
    EXPECT_FALSE(m_proxy->BeginResponse(1));
    EXPECT_FALSE(m_proxy->SendResponse(1, "x", 1));
    EXPECT_FALSE(m_proxy->EndResponse(1, 0));
    EXPECT_EQ(m_context->SentEvents().size(), sentBefore);
    EXPECT_EQ(m_proxy->GetRefCountForTesting(), 1);
  }
}

// A callback whose response deliveries can be held inside the call, and
// which may delete its channel from inside one.
class HoldingProxyCallback : public RepProxyCallback {
 public:
  // Logs on entry and again just before returning, so the place of "Delete()" in the log shows
  // whether the deletion was reported during the delivery or after it. Entry is signalled before
  // anything that can block, and an inner Delete comes before the hold.
  void OnProxyEndResponse(SmartPointer<RepProxy> channel, long long id, int) override {
    log.Add("EndResponse", id);
    entered.Signal();
    if (deleteInside) channel->Delete();
    if (hold) {
      EXPECT_TRUE(release.Wait());
    }
    log.Add("EndResponseReturns", id);
  }
  void OnProxyDelete() override { log.Add("Delete"); }

  // Plain flags read by the delivering thread, so they must be set before a delivery can start.
  bool hold = false;
  bool deleteInside = false;
  testing_support::Event entered;
  testing_support::Event release;
  CallLog log;
};

// OnProxyDelete comes only after every delivery under way has returned, so
// the callback may die once it has heard it; deleting from inside a
// delivery does not wait for itself.
TEST_F(ProxyTest, DeleteWaitsForTheDeliveryUnderWayAndNothingFollowsIt) {
  struct Case {
    const char* name;
    bool deleteFromAnotherThread;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"deleted by another thread mid-delivery", true,
       {"EndResponse(1)", "EndResponseReturns(1)", "Delete()"}},
      {"deleted by the callback inside the delivery", false,
       {"EndResponse(1)", "Delete()", "EndResponseReturns(1)"}},
  };
  // Raised before each use, so the cases run on objects 801 and 802 and the second does not meet
  // the deleted object of the first.
  uint32_t objectId = 800;
  for (const Case& c : cases) {
    // Declared before the channel, so it is destroyed after it; the channel calls into this
    // object.
    HoldingProxyCallback callback;
    callback.hold = c.deleteFromAnotherThread;
    callback.deleteInside = !c.deleteFromAnotherThread;
    ASSERT_TRUE(m_context->Announce(++objectId, PackValue("RepProxy")));
    SmartPointer<RepProxy> proxy = RepProxy::NewServer(&callback, m_context->FindObject(objectId));
    ASSERT_TRUE(proxy);
    // The delivery needs a thread of its own, because in the first case it stays blocked inside
    // the callback until the test releases it.
    std::thread server([&] { Deliver(objectId, "05 01 00 00 00 00 00 00 00 00 00 00 00"); });
    // From here to the join the checks are EXPECT and not ASSERT: an early return would destroy a
    // running std::thread, which ends the whole process.
    EXPECT_TRUE(callback.entered.Wait()) << c.name;
    if (c.deleteFromAnotherThread) {
      std::thread deleter([&] { proxy->Delete(); });
      // Either the deletion reached the callback at once (the fault), or it
      // waits for the delivery: only then is the delivery let go.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testing_support::kDefaultWaitMs);
      // A log count of 2 means that "Delete()" came in while the delivery was still held. The
      // deadline keeps the loop from spinning forever if neither sign appears.
      while (!proxy->IsDeleteWaitingForTesting() && callback.log.Count() < 2 &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      // Signalled however the loop ended, since otherwise neither thread could be joined.
      callback.release.Signal();
      deleter.join();
    }
    // The delivery has to return before the next package is sent and the log compared, or
    // "EndResponseReturns(1)" might be missing.
    server.join();
    // A package after the deletion reaches nobody.
    Deliver(objectId, "05 02 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(callback.log.Calls(), c.calls) << c.name;
    EXPECT_TRUE(proxy->IsDeleted());
  }
}

// A channel let go from inside a delivery dies as that delivery returns;
// packages the object had already taken up for it with the same call reach
// nothing (the object's call must not reach the freed channel).
TEST_F(ProxyTest, PackagesTakenUpBeforeTheChannelDiedReachNothing) {
  HoldingProxyCallback callback;
  callback.deleteInside = true;
  // Both switches are on: the delivery deletes the channel first and then waits, so the test
  // decides when that last reference goes.
  callback.hold = true;
  ASSERT_TRUE(m_context->Announce(900, PackValue("RepProxy")));
  // Queued before the channel exists: its package callback takes up both in
  // one batch.
  Deliver(900, "05 01 00 00 00 00 00 00 00 00 00 00 00");
  Deliver(900, "05 02 00 00 00 00 00 00 00 00 00 00 00");
  // Only the channel's own reference keeps it: the first delivery, held
  // until this one is gone, holds the last.
  ASSERT_TRUE(RepProxy::NewServer(&callback, m_context->FindObject(900)));
  // The temporary pointer from the line above is gone once that statement ends, so by the release
  // below the test holds no reference to the channel.
  ASSERT_TRUE(callback.entered.Wait());
  callback.release.Signal();
  // An empty task used as a barrier: it gets its turn on the socket thread after the batch of
  // deliveries, so the log is complete when it is read.
  ASSERT_TRUE(m_context->RunOnSocketThread([] {}));
  // No entry for id 2: the second package had been taken up already, but its channel was gone.
  EXPECT_EQ(callback.log.Calls(), (std::vector<std::string>{"EndResponse(1)", "Delete()", "EndResponseReturns(1)"}));
}

// ------------------------------------------------------------ upload stream

class RecordingUploadCallback : public RepFileStreamSenderCallback {
 public:
  void OnFileStreamAccepted(RepFileStream*) override { log.Add("Accepted"); }
  void OnFileStreamRejected(RepFileStream*, unsigned int reason, const std::string& message) override {
    log.Add("Rejected", reason, message);
  }
  void OnFileStreamAckSendData(RepFileStream*, unsigned long bytes) override { log.Add("Ack", bytes); }
  CallLog log;
};

// The stream is created on this side like the login store, but it is ended with Close. The null
// check is needed because one test lets go of the stream itself.
class FileStreamTest : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    m_stream = RepFileStream::NewFromLocal(&m_callback, m_context.get());
    ASSERT_TRUE(m_stream);
    m_id = m_stream->GetRepObject()->GetObjectId();
  }
  void TearDown() override {
    if (m_stream) m_stream->Close();
    m_stream = nullptr;
    ContextTest::TearDown();
  }
  RecordingUploadCallback m_callback;
  SmartPointer<RepFileStream> m_stream;
  uint32_t m_id = 0;
};

TEST_F(FileStreamTest, PackagesLeaveInCallOrderAtPriority24) {
  m_stream->SetMimeType("a/b");
  EXPECT_TRUE(m_stream->SetFileSize(0x01020304));
  m_stream->SendStart("f.txt");
  m_stream->SendData("xyz", 3);
  m_stream->SendData(nullptr, 0);
  m_stream->SendStop();
  m_stream->SendAbort();
  // One creation and seven packages. Stop and abort are both sent, as one does not hold back the
  // other.
  ASSERT_TRUE(m_context->WaitForSent(8));
  const auto sent = m_context->SentEvents();
  EXPECT_EQ(sent[0].kind, Sent::kCreate);
  EXPECT_TRUE(sent[0].attributes.at(-1) == PackValue("file_stream"));
  // The creation must carry priority 24 too, not only the packages.
  for (const Sent& event : sent) EXPECT_EQ(event.priority, 24u);
  EXPECT_EQ(PackagesOf(m_id), (std::vector<std::string>{"00 0B 03 61 2F 62 ", "01 04 03 02 01 ",
                                                        "02 0B 05 66 2E 74 78 74 ", "04 78 79 7A ", "04 ", "03 ",
                                                        "05 "}));
  // The path is the name handed to SendStart.
  EXPECT_EQ(m_stream->GetPath(), "f.txt");
}

TEST_F(FileStreamTest, SharedDataSendsItsRangeAndLetsGoOnceSent) {
  auto data = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e', 'f'});
  // Watches the bytes without owning them, so the end of the test can tell whether anyone still
  // holds them.
  const std::weak_ptr<const std::vector<uint8_t>> watch = data;
  struct Case {
    uint64_t offset;
    unsigned length;
    bool sent;
  };
  // The buffer has 6 bytes. Offset 6 with length 0 touches the end and sends a bare kind byte,
  // while 4+3 ends at 7 and is refused, as is offset 7 even with no length. UINT64_MAX+1 wraps to
  // 0, so a check on the plain sum would let it through.
  for (const Case& c : {Case{1, 3, true}, Case{0, 6, true}, Case{6, 0, true}, Case{4, 3, false},
                        Case{7, 0, false}, Case{UINT64_MAX, 1, false}}) {
    EXPECT_EQ(m_stream->SendData(data, c.offset, c.length), c.sent) << c.offset << "+" << c.length;
  }
  EXPECT_FALSE(m_stream->SendData(nullptr, 0, 0));
  // Drops the test's own reference, so only packages still waiting can keep the bytes alive.
  data = nullptr;
  ASSERT_TRUE(m_context->WaitForSent(4));
  EXPECT_EQ(PackagesOf(m_id), (std::vector<std::string>{"04 62 63 64 ", "04 61 62 63 64 65 66 ", "04 "}));
  // The context has dropped the packages, and with them the bytes.
  EXPECT_TRUE(watch.expired());
}

TEST_F(FileStreamTest, FilesOfFourGibibytesOrMoreAreRefused) {
  // The largest size the 32-bit field holds goes out; 4 GiB and beyond are
  // refused with a log line and send nothing.
  testing_support::LogCapture log;
  EXPECT_TRUE(m_stream->SetFileSize(0xFFFFFFFFull));
  // Cut to 32 bits, this size would go out as 0 and the next one as 1, a false but plausible size.
  // They must fail instead.
  EXPECT_FALSE(m_stream->SetFileSize(0x100000000ull));
  EXPECT_FALSE(m_stream->SetFileSize(0x100000001ull));
  ASSERT_TRUE(m_context->WaitForSent(2));
  EXPECT_EQ(PackagesOf(m_id), std::vector<std::string>{"01 FF FF FF FF "});
  // The refused sizes leave the last accepted one in place.
  EXPECT_EQ(m_stream->GetFileSize(), 0xFFFFFFFFu);
  EXPECT_TRUE(log.Contains("ERROR! RepFileStream cannot upload a file of 4294967296 bytes: 4 GiB or more."));
}

TEST_F(FileStreamTest, AnswersAsATable) {
  struct Case {
    const char* name;
    const char* hex;
    std::vector<std::string> calls;
  };
  // The acknowledged count 00 90 01 00 is 0x19000, or 102400. Kind 4 is what this side sends as
  // data, so one that arrives is ignored. A rejection whose message is no string still reports its
  // reason with an empty message, but one with an impossible length is dropped.
  const std::vector<Case> cases = {
      {"accepted", "06", {"Accepted()"}},
      {"rejected", "07 05 00 00 00 0B 02 6E 6F", {"Rejected(5|no)"}},
      {"rejected, message not a string", "07 05 00 00 00 02 01 00 00 00", {"Rejected(5|)"}},
      {"acknowledged", "08 00 90 01 00", {"Ack(102400)"}},
      {"acknowledged, cut short", "08 00 90", {}},
      {"receiving role's data", "04 61 62", {}},
      {"kind 9", "09", {}},
      {"empty", "", {}},
      {"rejected, message of 2^32 - 1 bytes", "07 05 00 00 00 01 FF FF FF FF 6E 6F 00 00", {}},
  };
  for (const Case& c : cases) {
    m_callback.log.Clear();
    Deliver(m_id, c.hex);
    EXPECT_EQ(m_callback.log.Calls(), c.calls) << c.name;
  }
  // A type whose length wraps the sum leaves the one kept.
  Deliver(m_id, "00 0B 01 73");
  // FB FF FF FF plus the five head bytes wraps to 0. The package must be dropped before it touches
  // the type "s" stored just above.
  Deliver(m_id, "00 01 FB FF FF FF");
  EXPECT_EQ(m_stream->GetMimeType(), "s");
  // A valid type after the refused one shows that the stream still takes updates; the size package
  // after it stores 0x10, or 16.
  Deliver(m_id, "00 0B 01 74");
  Deliver(m_id, "01 10 00 00 00");
  EXPECT_EQ(m_stream->GetMimeType(), "t");
  EXPECT_EQ(m_stream->GetFileSize(), 16u);
}

// Close alone, even twice, leaves the object alive. It is the release of the last stream reference
// that deletes it.
TEST_F(FileStreamTest, TheLastReleaseAfterCloseDeletesTheObject) {
  // Held separately, so the object can still be asked for its state once the stream is gone.
  SmartPointer<RepObject> object = m_stream->GetRepObject();
  m_stream->Close();
  m_stream->Close();
  EXPECT_FALSE(object->IsDeleted());
  m_stream = nullptr;
  EXPECT_TRUE(object->IsDeleted());
}

}  // namespace
}  // namespace quorvex
