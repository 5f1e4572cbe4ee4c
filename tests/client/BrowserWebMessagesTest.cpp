/*
 * Feeds BrowserWebMessages page messages as plain text and checks which calls they cause on the
 * recording delegate, stores, sync target and device sender. The fixture drains the main run loop
 * and merges the recorders' calls into one list of lines, so a table row needs just a message and
 * its expected lines. Notices have no answer, while requests carry a reply. That reply belongs to
 * the device that was linked when the request arrived, even if the link holds another one by then.
 */
#include "client/browser/BrowserWebMessages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/RunLoop.h"
#include "testing/fakes/RecordingBrowserClientDelegate.h"
#include "tests/client/BrowserDeviceTestSupport.h"

namespace quorvex {
namespace {

using device_events_test::RecordingDeviceSender;
using device_events_test::RecordingStores;
using platform::RunLoop;
using Lines = std::vector<std::string>;

// The two getters for the page record nothing; what they return shows up as the text of a device
// reply instead.
class RecordingSync final : public BrowserWebSyncTarget {
 public:
  void ProcessTalvoSyncAuthToken(const AuthTokenPack& pack) override {
    calls.push_back("AuthToken(" + pack.authToken + "|" + pack.passcode + "|" + pack.userId + ")");
  }
  void SignOutTalvoSync() override { calls.push_back("SignOut()"); }
  std::string TalvoSyncDataForPage() override { return "{\"error_code\": 1}"; }
  std::string LastSyncedTimeForPage() override { return lastSynced; }
  Lines calls;
  std::string lastSynced;
};

class BrowserWebMessagesTest : public testing::Test {
 protected:
  void SetUp() override {
    m_sender = new RecordingDeviceSender;
    m_link.Set(m_sender);
    Make(&m_stores);
  }
  // A test may call this again to replace the object under test, as the one without an extension
  // delegate does. The refresh callback writes into the sync's list, so its line appears among the
  // sync's calls.
  void Make(BrowserExtensionDelegate* extensions) {
    m_messages = std::make_unique<BrowserWebMessages>(&m_delegate, nullptr, extensions, m_link, &m_sync,
                                                      [this] { m_sync.calls.push_back("RefreshCorvel()"); });
  }
  // Everything the message caused, once the main thread ran what it posted:
  // the delegate's calls, then the stores', the sync's and the device's.
  Lines Effects() {
    RunLoop::Main().RunUntilIdle();
    Lines lines = m_delegate.Calls();
    // Each recorder is emptied once read, so a table row sees just the calls of its own message.
    m_delegate.ClearCalls();
    for (auto* list : {&m_stores.calls, &m_sync.calls}) {
      lines.insert(lines.end(), list->begin(), list->end());
      list->clear();
    }
    for (const std::string& line : m_sender->Calls()) lines.push_back("device " + line);
    m_sender->Clear();
    return lines;
  }

  testing_support::RecordingBrowserClientDelegate m_delegate;
  RecordingStores m_stores;
  RecordingSync m_sync;
  // Kept beside the link so that a test can still read this sender's calls after it has linked
  // another.
  SmartPointer<RecordingDeviceSender> m_sender;
  BrowserDeviceLink m_link;
  // Declared last and so destroyed first, while the delegate, stores, sync and link handed to it
  // still exist.
  std::unique_ptr<BrowserWebMessages> m_messages;
};

struct Case {
  std::string message;
  Lines effects;
};

// Message names must match whole and with their separator: RefreshCorvelData2 and a bare
// AddExtension fall through to WebNotification. Malformed payloads of known messages are dropped
// without any call. In the sync data a missing passcode or a user_id that is a number becomes an
// empty string, giving AuthToken(t||). The null after the product id shows that a notice hands
// over no reply object.
TEST_F(BrowserWebMessagesTest, NoticesAsATable) {
  const std::vector<Case> cases = {
      {"RefreshCorvelData", {"RefreshCorvel()"}},
      {"RefreshCorvelData2", {"WebNotification(RefreshCorvelData2)"}},
      {"AddExtension,{\"id\":\"e\"}", {"AddExtension({\"id\":\"e\"})"}},
      {"AddExtension", {"WebNotification(AddExtension)"}},
      {"RemoveExtension,e7", {"RemoveExtension(e7)"}},
      {"SetWallpaper,aW1hZ2U=", {"Wallpaper(image)"}},
      {"SetWallpaper,!!", {}},
      {"InstallApp,productId=p1", {"InstallApp(p1|null)"}},
      {"InstallApp,productId=", {"InstallApp(|null)"}},
      {"UninstallApp,productId=p2", {"UninstallApp(p2|null)"}},
      {"RegisterTalvoAccount", {"AccountLoginUI()"}},
      {"talvo_sync_set_auth_data:{\"auth_token\":\"t\",\"user_id\":\"u\",\"passcode\":\"p\"}",
       {"AuthToken(t|p|u)"}},
      {"talvo_sync_set_auth_data {/* a comment */ \"auth_token\":\"t\", \"user_id\": 5}", {"AuthToken(t||)"}},
      {"talvo_sync_set_auth_data:{\"auth_token\":", {}},
      {"talvo_sync_set_auth_data:[1]", {}},
      {"talvo_sync_set_auth_data", {}},
      {"talvo_sync_sign_in", {"device PromptServerUI(5)"}},
      {"talvo_sync_sign_out", {"SignOut()"}},
      {"talvo_sync_passcode_expired", {}},
      {"anything", {"WebNotification(anything)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    m_messages->OnNotifyWebMessage(c.message);
    EXPECT_EQ(Effects(), c.effects);
  }
}

// Without an extension delegate both messages vanish; they do not fall back to WebNotification.
TEST_F(BrowserWebMessagesTest, ExtensionNoticesNeedAnExtensionDelegate) {
  Make(nullptr);
  m_messages->OnNotifyWebMessage("AddExtension,{}");
  m_messages->OnNotifyWebMessage("RemoveExtension,e");
  EXPECT_EQ(Effects(), Lines{});
}

// Echo answers with everything after its first comma, so later commas and empty parts survive, and
// "Echo," gives an empty reply. talvo_sync_passcode_expired causes nothing as a notice but is
// passed on to the delegate as a request.
TEST_F(BrowserWebMessagesTest, RequestsAsATable) {
  m_sync.lastSynced = "1700000000000 1";
  const std::vector<Case> cases = {
      {"Echo,", {"device Reply()"}},
      {"Echo,a,b,,c", {"device Reply(a,b,,c)"}},
      {"Echo", {"WebMessage(Echo)"}},
      {"InstallApp,productId=p1", {"InstallApp(p1|reply)"}},
      {"UninstallApp,productId=p2", {"UninstallApp(p2|reply)"}},
      {"IsAppInstalled,productId=p3", {"IsAppInstalled(p3|reply)"}},
      {"talvo_sync_get_auth_data", {"device Reply({\"error_code\": 1})"}},
      {"talvo_sync_get_last_synced_time", {"device Reply(1700000000000 1)"}},
      {"talvo_sync_passcode_expired", {"WebMessage(talvo_sync_passcode_expired)"}},
      {"hello", {"WebMessage(hello)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    m_messages->OnSendWebMessage(c.message);
    EXPECT_EQ(Effects(), c.effects);
  }
  // The reply objects answer once each, in any order, to the device their
  // request came from even after a new session replaced it.
  std::vector<BrowserClientDelegate::SetAppApiResult*> results = m_delegate.BoolReplies();
  std::vector<BrowserClientDelegate::SetMessageReply*> replies = m_delegate.TextReplies();
  // InstallApp, UninstallApp and IsAppInstalled left the three boolean results; Echo without a
  // comma, the passcode message and hello left the three text replies. The indexes below rely on
  // these counts.
  ASSERT_EQ(results.size(), 3u);
  ASSERT_EQ(replies.size(), 3u);
  SmartPointer<RecordingDeviceSender> next = new RecordingDeviceSender;
  m_link.Set(next);
  results[1]->SetResult(false);
  results[0]->SetResult(true);
  replies[2]->SetReply("world");
  results[2]->SetResult(true);
  replies[0]->SetReply("");
  replies[1]->SetReply("x");
  EXPECT_EQ(Effects(), (Lines{"device Reply(false)", "device Reply(true)", "device Reply(world)",
                              "device Reply(true)", "device Reply()", "device Reply(x)"}));
  EXPECT_EQ(next->Calls(), Lines{});
}

// Even hello, which the delegate would otherwise get, causes no call, and no reply object is made.
TEST_F(BrowserWebMessagesTest, RequestsWithoutADeviceAreDropped) {
  m_link.Set(nullptr);
  for (const char* message : {"Echo,x", "InstallApp,productId=p", "talvo_sync_get_auth_data", "hello"}) {
    m_messages->OnSendWebMessage(message);
  }
  EXPECT_EQ(Effects(), Lines{});
  EXPECT_TRUE(m_delegate.BoolReplies().empty());
}

// The sync-data reply goes to the device the request came from, after the
// main thread built it.
TEST_F(BrowserWebMessagesTest, SyncDataRepliesToTheAskingDevice) {
  m_messages->OnSendWebMessage("talvo_sync_get_auth_data");
  SmartPointer<RecordingDeviceSender> next = new RecordingDeviceSender;
  // The link changes before the main loop runs again, so the answer is delivered after the swap
  // and must still find the first sender.
  m_link.Set(next);
  EXPECT_EQ(Effects(), Lines{"device Reply({\"error_code\": 1})"});
  EXPECT_EQ(next->Calls(), Lines{});
}

}  // namespace
}  // namespace quorvex
