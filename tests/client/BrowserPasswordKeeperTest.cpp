/*
 * Drives the browser client's saved-login keeper and its sign-in tokens against a fake session
 * context: packages go in as hex, and the tests compare the packages sent back, the calls on a
 * recording delegate and the bytes on disk. A password goes to the delegate's credentials, while
 * the map and the file keep the same form with an empty password. The helpers run in order:
 * MakeKeeper, then Connect, then Deliver with the object id Connect returned. Tests about the file
 * alone build a local keeper and load it with a null store.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/RepDevice.h"
#include "client/browser/BrowserAuthTokens.h"
#include "client/browser/BrowserPasswordKeeper.h"
#include "testing/fakes/RecordingBrowserClientDelegate.h"
#include "testing/fakes/FakeRepContext.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fakes/NullRepDeviceCallback.h"
#include "testing/fakes/TempDir.h"
#include "tests/client/PersistTestSupport.h"

namespace quorvex {
namespace {

using namespace persist_test;
using testing_support::FakeRepContext;

// Fifteen bytes with the closing zero. The trailing space matters: Hex() ends its output with one
// too, so pieces joined by plain concatenation compare equal to it.
constexpr char kSignature[] = "70 61 73 73 77 6F 72 64 66 6F 72 6D 56 31 00 ";  // "passwordformV1", 0

// A form of key "k", user "u", the password given (hex of a tagged string).
std::string Form(const std::string& key, const std::string& passwordHex) {
  // The length byte before the key is fixed at 01, so the key must be a single byte. The password
  // hex carries its own tag and length and has no trailing space, since one is added here. With
  // key "61" and an empty password the record is 3 + 3 + 10 + 2 + 10 = 28 bytes.
  return "0B 01 " + key + " 0B 01 75 0B 00 0B 00 0B 00 0B 00 0B 00 " + passwordHex + " 00 00 00 00 00 00 00 00 00 00 ";
}
const std::string kSecret = "0B 06 73 65 63 72 65 74";     // "secret"
const std::string kHunter = "0B 07 68 75 6E 74 65 72 32";  // "hunter2"
// A string of length 0: what the form's password field looks like in the file and in the map sent
// to a session.
const std::string kEmpty = "0B 00";

// Every file under root holds none of these texts.
void ExpectInNoFile(const std::string& root, const std::vector<std::string>& texts) {
  // The walk is recursive, so leftovers beside the saved file, such as a temporary file from a
  // save, would be searched as well.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = ReadBytes(entry.path().string());
    for (const std::string& text : texts) {
      EXPECT_EQ(bytes.find(text), std::string::npos) << text << " in " << entry.path();
    }
  }
}

// Shared state for the keeper tests. The keeper holds a pointer to the delegate and is itself the
// callback of the store, so the teardown order below is part of the fixture's contract.
class PasswordKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override { m_context = FakeRepContext::Create(); }
  void TearDown() override {
    // The store's object goes first: the keeper is its callback.
    m_context->Shutdown();
    m_store = nullptr;
    m_keeper.reset();
  }
  BrowserPasswordKeeper& MakeKeeper(BrowserPasswordKeeperOptions options = {}) {
    // Making a second keeper destroys the first, so a store that still has the first as its
    // callback must be gone by then.
    m_keeper = std::make_unique<BrowserPasswordKeeper>(&m_delegate, nullptr, m_file, options);
    return *m_keeper;
  }

  // Picks one object's packages out of everything the context has sent, in the order of the sent
  // list, as hex. Events of other kinds and of other objects are skipped, which lets two sessions'
  // stores share one context.
  std::vector<std::string> PackagesOf(uint32_t objectId) const {
    std::vector<std::string> packages;
    for (const auto& sent : m_context->SentEvents()) {
      if (sent.kind == FakeRepContext::Sent::kPackage && sent.objectId == objectId) packages.push_back(Hex(sent.bytes));
    }
    return packages;
  }
  // A store for the session, loaded through the keeper; its object id.
  uint32_t Connect(BrowserPasswordKeeper& keeper) {
    m_store = RepPasswordStore::NewFromLocal(&keeper, m_context.get());
    // An EXPECT with an explicit return, because the ASSERT macros return without a value and
    // cannot be used in a function that returns one. A caller then gets id 0.
    EXPECT_TRUE(m_store);
    if (!m_store) return 0;
    keeper.LoadPasswordForm(m_store);
    return m_store->GetRepObject()->GetObjectId();
  }
  // The ASSERT leaves just this helper when a delivery fails; the calling test goes on and fails
  // at its own comparisons.
  void Deliver(uint32_t id, const std::string& hex) {
    ASSERT_TRUE(m_context->DeliverPackage(id, testing_support::HexBytes(hex)));
  }

  testing_support::TempDir m_dir;
  // Initialised from m_dir, so it must stay declared after it. The "profile" directory does not
  // exist yet: a save creates it, and a test that plants a file first has to make it itself.
  const std::string m_file = m_dir.path() + "/profile/passwordForm.dat";
  testing_support::RecordingBrowserClientDelegate m_delegate;
  SmartPointer<FakeRepContext> m_context;
  SmartPointer<RepPasswordStore> m_store;
  std::unique_ptr<BrowserPasswordKeeper> m_keeper;
};

// Follows one password through add, request, replacement and a second request. The leading byte
// names the package: 00 adds a form, 01 asks for one by key, 02 answers with the form, and 03
// carries the whole map when a store is loaded.
TEST_F(PasswordKeeperTest, AddRequestAddAgainAndThePasswordIsInNoFileByte) {
  BrowserPasswordKeeper& keeper = MakeKeeper();
  const uint32_t id = Connect(keeper);
  Deliver(id, "00 " + Form("6B", kSecret));
  EXPECT_EQ(m_delegate.Credentials(), (std::map<std::string, std::string>{{"_quorvex_password_k", "secret"}}));
  // The count is 1 and the record is the one delivered, except that "0B 00" stands where the
  // password was.
  EXPECT_EQ(Hex(ReadBytes(m_file)), std::string(kSignature) + "01 00 00 00 " + Form("6B", kEmpty));
  EXPECT_EQ(ModeOf(m_file), 0600);
  EXPECT_EQ(ModeOf(m_dir.path() + "/profile"), 0700);

  // The answer has to join the map's form with the password held by the delegate, as the map has
  // none. Asking again after the second add shows that the replaced password is used and not an
  // earlier copy.
  Deliver(id, "01 0B 01 6B");
  Deliver(id, "00 " + Form("6B", kHunter));
  Deliver(id, "01 0B 01 6B");
  // An unknown key gets no answer.
  Deliver(id, "01 0B 01 7A");
  // Three packages for five deliveries: the empty map from the load, then one answer for each
  // request for "k". The adds are not acknowledged.
  EXPECT_EQ(PackagesOf(id), (std::vector<std::string>{"03 " + std::string(kSignature) + "00 00 00 00 ",
                                                      "02 " + Form("6B", kSecret), "02 " + Form("6B", kHunter)}));
  EXPECT_EQ(m_delegate.Credentials(), (std::map<std::string, std::string>{{"_quorvex_password_k", "hunter2"}}));
  EXPECT_EQ(Hex(ReadBytes(m_file)), std::string(kSignature) + "01 00 00 00 " + Form("6B", kEmpty));
  // The map never holds a password, also after answering.
  const RepPasswordForms forms = keeper.GetForms();
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(forms.at("k").password, "");
  // Searches for the plain text, where the comparison above looked at the file's layout.
  ExpectInNoFile(m_dir.path(), {"secret", "hunter2"});
}

// A clear has four effects to keep together: a delete per key at the delegate, an empty map in
// memory, a file with count 0, and the one-byte package 04 to the connected store.
TEST_F(PasswordKeeperTest, ClearTellsTheStoreDeletesThePasswordsAndSavesAnEmptyMap) {
  BrowserPasswordKeeper& keeper = MakeKeeper();
  const uint32_t id = Connect(keeper);
  Deliver(id, "00 " + Form("61", kSecret));
  Deliver(id, "00 " + Form("62", kHunter));
  // Forgets the calls the two adds made, so that the comparison below sees the deletes alone.
  m_delegate.ClearCalls();
  keeper.ClearPasswords();
  EXPECT_EQ(m_delegate.Calls(),
            (std::vector<std::string>{"Delete(_quorvex_password_a)", "Delete(_quorvex_password_b)"}));
  EXPECT_TRUE(m_delegate.Credentials().empty());
  EXPECT_TRUE(keeper.GetForms().empty());
  EXPECT_EQ(Hex(ReadBytes(m_file)), std::string(kSignature) + "00 00 00 00 ");
  EXPECT_EQ(PackagesOf(id).back(), "04 ");
}

TEST_F(PasswordKeeperTest, TheFileIsReadOnceAndAPasswordInItNeverReachesTheMap) {
  // The file is planted before a keeper has saved anything, so its directory has to be made here.
  ASSERT_EQ(mkdir((m_dir.path() + "/profile").c_str(), 0700), 0);
  // Written elsewhere, with a password in it.
  WriteBytes(m_file, Bytes(std::string(kSignature) + "02 00 00 00 " + Form("61", kSecret) + Form("62", kEmpty)));
  BrowserPasswordKeeper& keeper = MakeKeeper();
  const uint32_t first = Connect(keeper);
  // Waits for two sent events per connect, hence 2 here and 4 below; PackagesOf then keeps the one
  // that is a package of this store.
  ASSERT_TRUE(m_context->WaitForSent(2));
  // Form "61" was written with "secret" and leaves with an empty password, so the password is
  // dropped while loading and not just when saving.
  EXPECT_EQ(PackagesOf(first), std::vector<std::string>{"03 " + std::string(kSignature) + "02 00 00 00 " +
                                                        Form("61", kEmpty) + Form("62", kEmpty)});
  // A later session sends the map in memory; the file is not read again.
  WriteBytes(m_file, Bytes(std::string(kSignature) + "00 00 00 00 "));
  const uint32_t second = Connect(keeper);
  ASSERT_TRUE(m_context->WaitForSent(4));
  // Reading the file again would have produced a count of 0 and no forms for the second session.
  EXPECT_EQ(PackagesOf(second), PackagesOf(first));
}

TEST_F(PasswordKeeperTest, ACorruptOrShortFileLoadsAsEmptyWithALogLine) {
  ASSERT_EQ(mkdir((m_dir.path() + "/profile").c_str(), 0700), 0);
  // Two ways to be short: four bytes, which end inside the signature, and a good signature with a
  // count of 2 followed by a single form. In the second case the form that could be read is not
  // kept either.
  for (const std::string& bytes :
       {std::string("70 61 73 73"), std::string(kSignature) + "02 00 00 00 " + Form("61", kEmpty)}) {
    WriteBytes(m_file, Bytes(bytes));
    testing_support::LogCapture log;
    BrowserPasswordKeeper keeper(&m_delegate, nullptr, m_file);
    // With no store there is no session to send the map to, and the call just reads the file.
    keeper.LoadPasswordForm(nullptr);
    EXPECT_TRUE(keeper.GetForms().empty()) << bytes;
    EXPECT_TRUE(Logged(log, "BrowserPasswordKeeper ignored")) << bytes;
  }
}

// Runs the same load and save against a symbolic link to a well-formed file and against a FIFO.
// The target holds one valid form, so following the link would show up as a non-empty map.
TEST_F(PasswordKeeperTest, LinksAndFifosAreNeitherReadNorWrittenThrough) {
  ASSERT_EQ(mkdir((m_dir.path() + "/profile").c_str(), 0700), 0);
  const std::string target = m_dir.path() + "/target";
  const std::string targetBytes = Bytes(std::string(kSignature) + "01 00 00 00 " + Form("61", kEmpty));
  for (const Planted& c : kLinkAndFifo) {
    PlantLinkOrFifo(m_file, target, targetBytes, c.link);
    testing_support::LogCapture log;
    BrowserPasswordKeeper keeper(&m_delegate, nullptr, m_file);
    // Read neither through the link nor from the FIFO (which would block).
    keeper.LoadPasswordForm(nullptr);
    EXPECT_TRUE(keeper.GetForms().empty()) << c.name;
    if (c.link) {
      // The save replaces the link with a file of its own.
      EXPECT_TRUE(keeper.SavePasswordForm());
      EXPECT_EQ(ModeOf(m_file), 0600);  // a regular file now (lstat)
      EXPECT_EQ(Hex(ReadBytes(m_file)), std::string(kSignature) + "00 00 00 00 ");
    } else {
      // A FIFO is refused where a link is replaced: the save reports failure and leaves it in
      // place.
      EXPECT_FALSE(keeper.SavePasswordForm());
      EXPECT_TRUE(Logged(log, "not a regular file")) << c.name;
    }
    // The target must keep both its bytes and its mode. A write through the link would change the
    // first, and setting 0600 on an open link the second.
    EXPECT_EQ(ReadBytes(target), targetBytes) << c.name;
    EXPECT_EQ(ModeOf(target), 0644) << c.name;
    // Clears the path for the next planting. It must succeed in both cases, as the link was
    // replaced by a file and the FIFO was left standing.
    ASSERT_EQ(unlink(m_file.c_str()), 0);
  }
}

// With room for one form, "b" is refused before its password reaches the delegate, while a new
// password for "a" is a change and not an addition.
TEST_F(PasswordKeeperTest, NewKeysPastTheBoundAreRefused) {
  BrowserPasswordKeeperOptions options;
  options.maxForms = 1;
  BrowserPasswordKeeper& keeper = MakeKeeper(options);
  const uint32_t id = Connect(keeper);
  testing_support::LogCapture log;
  Deliver(id, "00 " + Form("61", kSecret));
  Deliver(id, "00 " + Form("62", kSecret));
  // The key already kept may still change.
  Deliver(id, "00 " + Form("61", kHunter));
  EXPECT_EQ(m_delegate.Credentials(), (std::map<std::string, std::string>{{"_quorvex_password_a", "hunter2"}}));
  EXPECT_EQ(keeper.GetForms().size(), 1u);
  EXPECT_TRUE(Logged(log, "a new one was refused"));
}

// Saved logins bounded in bytes: one form alone (its password included), and
// all of them together, never above what the file may hold, so the file
// written always loads. A form of key "a" with "secret" is 34 record bytes,
// with "hunter2" 35; "clear" clears between forms.
TEST_F(PasswordKeeperTest, SavedLoginsAreBoundedInBytesPerFormAndInAll) {
  struct Case {
    const char* label;
    uint64_t maxFormBytes;
    uint64_t maxTotalBytes;
    uint64_t maxFileBytes;
    std::vector<std::pair<std::string, std::string>> steps;  // key hex, password hex; "clear"
    std::map<std::string, std::string> credentials;
    const char* logged;
  };
  // 15 signature bytes and 4 count bytes, the part of the file that does not depend on the forms.
  constexpr uint64_t kMapHead = 19;  // signature and count
  // The totals are sums of 34 and 35. 68 holds two "secret" forms, so a third would make 102, and
  // growing one to "hunter2" would make 69; both are refused. 69 allows that growth. After a
  // clear, 68 again holds two. In the last case the file bound of 19 + 34 = 53 leaves 34 bytes for
  // forms, so the second is refused although the total bound is 1 MiB.
  const std::vector<Case> cases = {
      {"one form past the per-form bound is refused, nothing of it kept",
       34, 1 << 20, 64 << 20,
       {{"61", kSecret}, {"62", kHunter}},
       {{"_quorvex_password_a", "secret"}},
       "refused a saved login of 35 bytes"},
      {"a new key past the total is refused; a kept key may not grow past it either",
       1 << 10, 68, 64 << 20,
       {{"61", kSecret}, {"62", kSecret}, {"63", kSecret}, {"62", kHunter}},
       {{"_quorvex_password_a", "secret"}, {"_quorvex_password_b", "secret"}},
       "bytes of saved logins; one of 34 bytes was refused"},
      {"a kept key may change within the total",
       1 << 10, 69, 64 << 20,
       {{"61", kSecret}, {"62", kSecret}, {"62", kHunter}},
       {{"_quorvex_password_a", "secret"}, {"_quorvex_password_b", "hunter2"}},
       nullptr},
      {"a clear gives the bytes back",
       1 << 10, 68, 64 << 20,
       {{"61", kSecret}, {"62", kSecret}, {"clear", ""}, {"63", kSecret}, {"64", kSecret}},
       {{"_quorvex_password_c", "secret"}, {"_quorvex_password_d", "secret"}},
       nullptr},
      {"the file's bound caps the total so the file written loads",
       1 << 10, 1 << 20, kMapHead + 34,
       {{"61", kSecret}, {"62", kSecret}},
       {{"_quorvex_password_a", "secret"}},
       "one of 34 bytes was refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    m_delegate.ClearCalls();
    // The delegate outlives the cases, so credentials left by the previous one would appear in
    // this one's comparison.
    for (const auto& [key, password] : m_delegate.Credentials()) m_delegate.OnBrowserClientDeleteCredential(nullptr, key);
    unlink(m_file.c_str());
    BrowserPasswordKeeperOptions options;
    options.maxFormBytes = c.maxFormBytes;
    options.maxTotalBytes = c.maxTotalBytes;
    options.maxFileBytes = c.maxFileBytes;
    {
      BrowserPasswordKeeper keeper(&m_delegate, nullptr, m_file, options);
      SmartPointer<RepPasswordStore> store = RepPasswordStore::NewFromLocal(&keeper, m_context.get());
      ASSERT_TRUE(store);
      keeper.LoadPasswordForm(store);
      const uint32_t id = store->GetRepObject()->GetObjectId();
      // Starts after the load, so a line found below comes from the steps.
      testing_support::LogCapture log;
      for (const auto& [key, password] : c.steps) {
        if (key == "clear") {
          keeper.ClearPasswords();
        } else {
          Deliver(id, "00 " + Form(key, password));
        }
      }
      EXPECT_EQ(m_delegate.Credentials(), c.credentials);
      EXPECT_EQ(keeper.GetForms().size(), c.credentials.size());
      if (c.logged) {
        EXPECT_TRUE(Logged(log, c.logged));
      }
      // The saved file is smaller than the bytes counted, since each "secret" form is written as
      // 28 bytes and counted as 34.
      ASSERT_TRUE(keeper.SavePasswordForm());
      EXPECT_LE(ReadBytes(m_file).size(), c.maxFileBytes);
      // The file written loads whole under the same bounds.
      BrowserPasswordKeeper again(&m_delegate, nullptr, m_file, options);
      again.LoadPasswordForm(nullptr);
      EXPECT_EQ(again.GetForms(), keeper.GetForms());
      // Done before the local store and keeper leave scope, the same order as in TearDown. The
      // next case needs a fresh context because this one is shut down.
      m_context->Shutdown();
      m_context = FakeRepContext::Create();
    }
  }
}

TEST_F(PasswordKeeperTest, AFileWrittenUnderLargerBoundsLoadsTrimmedToTheseInKeyOrder) {
  // Loading must apply the bounds as well, since the file may come from a keeper with larger ones.
  // Forms that do not fit are left out one by one, and the rest of the file is still used.
  ASSERT_EQ(mkdir((m_dir.path() + "/profile").c_str(), 0700), 0);
  // Three forms of 28 bytes each, then "ddddd" of 32 (its password is
  // dropped as read, so it does not count).
  const std::string ddddd = "0B 05 64 64 64 64 64 0B 01 75 0B 00 0B 00 0B 00 0B 00 0B 00 0B 04 6C 6F 6E 67 "
                            "00 00 00 00 00 00 00 00 00 00 ";
  WriteBytes(m_file, Bytes(std::string(kSignature) + "04 00 00 00 " + Form("61", kEmpty) + Form("62", kEmpty) +
                           Form("63", kEmpty) + ddddd));
  struct Case {
    const char* label;
    uint64_t maxFormBytes;
    uint64_t maxTotalBytes;
    std::vector<std::string> kept;
  };
  // The four forms count 28 + 28 + 28 + 32 = 116 bytes, so 1024 holds them all. 56 is exactly two
  // of 28. A form bound of 31 lets 28 through and drops the one of 32.
  const std::vector<Case> cases = {
      {"all fit", 1 << 10, 1 << 10, {"a", "b", "c", "ddddd"}},
      {"the total keeps the first in key order", 1 << 10, 56, {"a", "b"}},
      {"one form too large goes alone", 31, 1 << 10, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    BrowserPasswordKeeperOptions options;
    options.maxFormBytes = c.maxFormBytes;
    options.maxTotalBytes = c.maxTotalBytes;
    testing_support::LogCapture log;
    BrowserPasswordKeeper keeper(&m_delegate, nullptr, m_file, options);
    keeper.LoadPasswordForm(nullptr);
    std::vector<std::string> kept;
    for (const auto& [key, form] : keeper.GetForms()) kept.push_back(key);
    EXPECT_EQ(kept, c.kept) << c.label;
    // The log line is tied to an actual drop: it must be absent when all four forms are kept.
    EXPECT_EQ(Logged(log, "dropped a saved login"), c.kept.size() < 4) << c.label;
  }
}

// A client shutting down lets go of the session's context from the main
// thread; the context then deletes the store there, after the store's
// reports came on the socket thread. The keeper forgets the store, and a
// later clear sends nothing through it.
TEST_F(PasswordKeeperTest, TheStoresDeleteMayComeFromTheThreadClosingTheContext) {
  BrowserPasswordKeeper& keeper = MakeKeeper();
  const uint32_t id = Connect(keeper);
  Deliver(id, "00 " + Form("6B", kSecret));
  // Taken before the store is forgotten, so the clear's package 04 would raise the count if it
  // were still sent.
  const size_t sent = PackagesOf(id).size();
  keeper.OnDeleteRepPasswordStore(m_store);
  keeper.ClearPasswords();
  EXPECT_EQ(PackagesOf(id).size(), sent);
  EXPECT_TRUE(keeper.GetForms().empty());
}

TEST_F(PasswordKeeperTest, SavesFromTheSocketThreadAndClearsFromTheMainThreadLeaveTheFileMatchingTheMap) {
  BrowserPasswordKeeper& keeper = MakeKeeper();
  const uint32_t id = Connect(keeper);
  // Plays the server, delivering adds while the test's own thread clears. Each side changes the
  // map and then the file, and a save that wrote an older map last would leave the two different.
  std::thread server([&] {
    for (int i = 0; i < 60; ++i) {
      // Sixty adds over twenty keys, "a" to "t", so each key is added three times and both new and
      // replaced forms meet the clears.
      const char key = static_cast<char>('a' + i % 20);
      static constexpr char kDigits[] = "0123456789ABCDEF";
      // Spells the key byte as two hex digits: 'a' is 0x61, giving "6" and then "1".
      const std::string keyHex = std::string(1, kDigits[key >> 4]) + kDigits[key & 15];
      EXPECT_TRUE(m_context->DeliverPackage(id, testing_support::HexBytes("00 " + Form(keyHex, kSecret))));
    }
  });
  for (int i = 0; i < 20; ++i) keeper.ClearPasswords();
  server.join();
  // Whatever the interleaving, the file ends with the map, and neither holds
  // a password.
  BlockStream expected;
  const RepPasswordForms forms = keeper.GetForms();
  // How many forms survive depends on timing, so the expected bytes are made from the final map
  // instead of being written out.
  forms.SaveToStream(&expected);
  std::string expectedBytes(expected.GetSize(), '\0');
  BlockStream::Iterator it = expected.GetIterator();
  it.GetData(expectedBytes.data(), static_cast<uint32_t>(expectedBytes.size()));
  EXPECT_EQ(Hex(ReadBytes(m_file)), Hex(expectedBytes));
  for (const auto& [key, form] : forms) EXPECT_EQ(form.password, "") << key;
  ExpectInNoFile(m_dir.path(), {"secret"});
}

// ------------------------------------------------------------ sign-in tokens

class AuthTokensTest : public PasswordKeeperTest {
 protected:
  void SetUp() override {
    // The base goes first because the device is created in the context it makes.
    PasswordKeeperTest::SetUp();
    m_device = RepDevice::NewFromLocal(&m_deviceCallback, m_context.get(), "iOS", {}, {});
    ASSERT_TRUE(m_device);
  }
  // The device's token packages (kind 34).
  std::vector<std::string> TokenPackages() const {
    std::vector<std::string> packages;
    for (const std::string& package : PackagesOf(m_device->GetRepObject()->GetObjectId())) {
      // 34 is 0x22, and rfind with start 0 matches at the beginning alone, so a 22 further inside
      // a package does not count.
      if (package.rfind("22 ", 0) == 0) packages.push_back(package);
    }
    return packages;
  }

  testing_support::NullRepDeviceCallback m_deviceCallback;
  // Declared after its callback and therefore released before the callback is destroyed.
  SmartPointer<RepDevice> m_device;
};

// Loading asks the delegate about all five providers in turn, but a package goes out just for the
// two with a stored token. Its body is the provider as a four-byte little-endian number, pocket
// being 2 and talvo_sync 5, followed by the token as a tagged string.
TEST_F(AuthTokensTest, StoredTokensGoToEachNewSessionsDevice) {
  m_delegate.SetCredential("_quorvex_auth_provider_pocket", "p1");
  m_delegate.SetCredential("_quorvex_auth_provider_talvo_sync", "s5");
  BrowserAuthTokens tokens(&m_delegate, nullptr);
  tokens.LoadAuthToken(m_device.get());
  EXPECT_EQ(m_delegate.Calls(), (std::vector<std::string>{
                                    "Load(_quorvex_auth_provider_unknown)", "Load(_quorvex_auth_provider_pocket)",
                                    "Load(_quorvex_auth_provider_dropbox)", "Load(_quorvex_auth_provider_google_drive)",
                                    "Load(_quorvex_auth_provider_talvo_sync)"}));
  ASSERT_TRUE(m_context->WaitForSent(1));
  EXPECT_EQ(TokenPackages(), (std::vector<std::string>{"22 02 00 00 00 0B 02 70 31 ", "22 05 00 00 00 0B 02 73 35 "}));
}

// Clearing works on all providers and not on those known to have a token: one was received, yet
// five deletes and five packages are expected.
TEST_F(AuthTokensTest, ReceivedTokensAreSavedAndClearDeletesEveryProvidersIncludingUnknown) {
  BrowserAuthTokens tokens(&m_delegate, nullptr);
  tokens.OnReceiveAuthToken(kAuthProviderDropbox, "d3");
  EXPECT_EQ(tokens.GetProviderToken(kAuthProviderDropbox), "d3");
  EXPECT_EQ(tokens.GetProviderToken(kAuthProviderPocket), "");
  m_delegate.ClearCalls();
  tokens.ClearAuthToken(m_device.get());
  EXPECT_EQ(
      m_delegate.Calls(),
      (std::vector<std::string>{"Delete(_quorvex_auth_provider_unknown)", "Delete(_quorvex_auth_provider_pocket)",
                                "Delete(_quorvex_auth_provider_dropbox)", "Delete(_quorvex_auth_provider_google_drive)",
                                "Delete(_quorvex_auth_provider_talvo_sync)"}));
  EXPECT_TRUE(m_delegate.Credentials().empty());
  // The device is told of a cleared token by an empty one, "0B 00", for each provider number from
  // 1 to 5.
  EXPECT_EQ(TokenPackages(),
            (std::vector<std::string>{"22 01 00 00 00 0B 00 ", "22 02 00 00 00 0B 00 ", "22 03 00 00 00 0B 00 ",
                                      "22 04 00 00 00 0B 00 ", "22 05 00 00 00 0B 00 "}));
  // Without a device only the store is cleared.
  tokens.OnReceiveAuthToken(kAuthProviderPocket, "p");
  tokens.ClearAuthToken(nullptr);
  EXPECT_TRUE(m_delegate.Credentials().empty());
}

// Without a browser client the file alone is cleared: an empty list in its
// place whatever stood there, a link replaced rather than written through.
TEST_F(PasswordKeeperTest, ClearFileLeavesAnEmptyListNeverWritingThroughALink) {
  // The shared helper plants the given bytes, runs the clear through the lambda and expects count
  // 0 with no forms. ClearFile is called on the class, so no keeper or delegate is involved.
  ExpectClearLeavesAnEmptyList(m_dir.path(), m_file, Bytes(std::string(kSignature) + "01 00 00 00 " + Form("61", kEmpty)),
                               std::string(kSignature) + "00 00 00 00 ",
                               [](const std::string& file) { return BrowserPasswordKeeper::ClearFile(file); });
}

}  // namespace
}  // namespace quorvex
