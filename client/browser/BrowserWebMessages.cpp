/*
 * Sorts the text messages of web pages into commands, by exact text or by prefix, and carries each
 * one to whoever acts on it. OnNotifyWebMessage takes notices and sends nothing back, while
 * OnSendWebMessage answers through the device sender, either at once or through a reply object
 * handed to the delegate. Sync commands that change or read account state hop to the main thread
 * before they touch the sync target. Text that matches no command goes to the delegate whole.
 */
#include "client/browser/BrowserWebMessages.h"

#include <json/value.h>

#include <utility>

#include "base/encoding/Base64.h"
#include "base/task/TaskRunner.h"
#include "base/thread/ThreadCheck.h"
#include "sync/core/SyncTree.h"

namespace quorvex {

namespace {

// The commands, matched in table order: exact texts and prefixes whose rest
// is the argument.
constexpr char kRefreshCorvelData[] = "RefreshCorvelData";
// The comma belongs to the prefix, so the argument starts right behind it. A bare "AddExtension"
// does not match and ends up with the delegate as an unknown notice.
constexpr char kAddExtension[] = "AddExtension,";
constexpr char kRemoveExtension[] = "RemoveExtension,";
constexpr char kSetWallpaper[] = "SetWallpaper,";
constexpr char kInstallApp[] = "InstallApp,productId=";
constexpr char kUninstallApp[] = "UninstallApp,productId=";
constexpr char kIsAppInstalled[] = "IsAppInstalled,productId=";
constexpr char kRegisterAccount[] = "RegisterTalvoAccount";
// Matched as a prefix although it has no separator of its own; SetAuthData drops the character
// that follows.
constexpr char kSyncSetAuthData[] = "talvo_sync_set_auth_data";
constexpr char kSyncSignIn[] = "talvo_sync_sign_in";
constexpr char kSyncSignOut[] = "talvo_sync_sign_out";
constexpr char kSyncPasscodeExpired[] = "talvo_sync_passcode_expired";
constexpr char kEcho[] = "Echo,";
constexpr char kSyncGetAuthData[] = "talvo_sync_get_auth_data";
constexpr char kSyncGetLastSyncedTime[] = "talvo_sync_get_last_synced_time";

// The server page that signs in to sync.
constexpr int kSyncSignInPage = 5;
// A sign-in notice is a few short strings; anything with more values than
// this is refused before it is parsed.
constexpr uint64_t kMaxAuthDataValues = 64;

// N counts the literal's closing null, so N - 1 characters are compared: for "Echo," N is 6, five
// are compared, and "Echo,hi" leaves "hi". A message shorter than the prefix fails, and an empty
// rest still matches. The argument is written only on a match, which lets one string serve a whole
// chain of tests.
template <size_t N>
bool Prefixed(const std::string& message, const char (&prefix)[N], std::string& argument) {
  if (message.compare(0, N - 1, prefix) != 0) return false;
  argument = message.substr(N - 1);
  return true;
}

// A missing key or a value of another type gives an empty string, so numbers are not converted.
// The caller must pass a JSON object, which SetAuthData checks first.
std::string StringMember(const Json::Value& object, const char* key) {
  const Json::Value* found = object.find(key, key + strlen(key));
  return found && found->isString() ? found->asString() : std::string();
}

}  // namespace

// Call it once at most: the object is gone afterwards. If it is never called, the page gets no
// answer and the object stays allocated.
void BrowserWebMessages::SetBoolResult::SetResult(bool result) {
  m_device->SendWebMessageReply(result ? "true" : "false");
  delete this;
}

void BrowserWebMessages::SetTextResult::SetReply(const std::string& reply) {
  m_device->SendWebMessageReply(reply);
  delete this;
}

BrowserWebMessages::BrowserWebMessages(BrowserClientDelegate* delegate, BrowserClient* client,
                                       BrowserExtensionDelegate* extensionDelegate, const BrowserDeviceLink& device,
                                       BrowserWebSyncTarget* sync, Closure refreshCorvel)
    : m_delegate(delegate),
      m_client(client),
      m_extensionDelegate(extensionDelegate),
      m_device(device),
      m_sync(sync),
      m_refreshCorvel(std::move(refreshCorvel)) {}

BrowserWebMessages::~BrowserWebMessages() { QV_ASSERT_MAIN_THREAD(); }

void BrowserWebMessages::OnNotifyWebMessage(const std::string& message) {
  std::string argument;
  if (message == kRefreshCorvelData) {
    TaskRunner::PostClosureInMainThread(FROM_HERE, BindWeak(this, &BrowserWebMessages::RefreshCorvel));
  } else if (Prefixed(message, kAddExtension, argument)) {
    if (m_extensionDelegate) m_extensionDelegate->OnBrowserExtensionAdd(argument);
  } else if (Prefixed(message, kRemoveExtension, argument)) {
    if (m_extensionDelegate) m_extensionDelegate->OnBrowserExtensionRemove(argument);
  } else if (Prefixed(message, kSetWallpaper, argument)) {
    std::string image;
    // An argument that fails to decode drops the notice without telling the delegate.
    if (Base64Decode(argument, image, false)) m_delegate->OnBrowserClientSetWallpaper(m_client, image);
  } else if (Prefixed(message, kInstallApp, argument)) {
    // The null result tells the notice apart from the request of the same name in
    // OnSendWebMessage, which passes a reply object.
    m_delegate->OnBrowserClientInstallApp(m_client, argument, nullptr);
  } else if (Prefixed(message, kUninstallApp, argument)) {
    m_delegate->OnBrowserClientUninstallApp(m_client, argument, nullptr);
  } else if (message == kRegisterAccount) {
    m_delegate->OnBrowserClientShowTalvoAccountLoginUI(m_client);
  } else if (Prefixed(message, kSyncSetAuthData, argument)) {
    SetAuthData(argument);
  } else if (message == kSyncSignIn) {
    // The local reference holds the sender during the call; with no device connected the notice
    // does nothing.
    if (SmartPointer<BrowserDeviceSender> device = m_device.Get()) device->PromptServerUI(kSyncSignInPage);
  } else if (message == kSyncSignOut) {
    TaskRunner::PostClosureInMainThread(FROM_HERE, BindWeak(this, &BrowserWebMessages::SignOut));
  } else if (message == kSyncPasscodeExpired) {
    // Nothing waits for the passcode's expiry.
  } else {
    m_delegate->OnBrowserClientReceiveWebNotification(m_client, message);
  }
}

void BrowserWebMessages::SetAuthData(const std::string& argument) {
  // One separator character follows the command name.
  if (argument.empty()) return;
  // For "talvo_sync_set_auth_data,{...}" the argument is ",{...}" and the text "{...}". The
  // separator itself is not checked.
  const std::string text = argument.substr(1);
  Json::Value json;
  // The order matters: the value count is limited before the parser builds anything, and
  // StringMember needs an object.
  if (!HasAtMostJsonValues(text, kMaxAuthDataValues) || !ParseJson(text, json) || !json.isObject()) return;
  AuthTokenPack pack{StringMember(json, "auth_token"), StringMember(json, "passcode"), StringMember(json, "user_id")};
  TaskRunner::PostClosureInMainThread(FROM_HERE,
                                      BindWeak(this, &BrowserWebMessages::ProcessAuthToken, std::move(pack)));
}

void BrowserWebMessages::OnSendWebMessage(const std::string& message) {
  // Taken once, so the reply objects and the posted closure below keep this same sender even if
  // m_device changes before they answer.
  SmartPointer<BrowserDeviceSender> device = m_device.Get();
  if (!device) return;
  std::string argument;
  if (Prefixed(message, kEcho, argument)) {
    device->SendWebMessageReply(argument);
  } else if (Prefixed(message, kInstallApp, argument)) {
    m_delegate->OnBrowserClientInstallApp(m_client, argument, new SetBoolResult(device));
  } else if (Prefixed(message, kUninstallApp, argument)) {
    m_delegate->OnBrowserClientUninstallApp(m_client, argument, new SetBoolResult(device));
  } else if (Prefixed(message, kIsAppInstalled, argument)) {
    m_delegate->OnBrowserClientIsAppInstalled(m_client, argument, new SetBoolResult(device));
  } else if (message == kSyncGetAuthData) {
    // The JSON has to be built on the main thread, so the sender travels with the closure and the
    // reply leaves from there.
    TaskRunner::PostClosureInMainThread(FROM_HERE,
                                        BindWeak(this, &BrowserWebMessages::ReplySyncData, std::move(device)));
  } else if (message == kSyncGetLastSyncedTime) {
    // Answered directly on the calling thread, which the target allows for this one call.
    device->SendWebMessageReply(m_sync->LastSyncedTimeForPage());
  } else {
    m_delegate->OnBrowserClientReceiveWebMessage(m_client, message, new SetTextResult(device));
  }
}

void BrowserWebMessages::RefreshCorvel() {
  QV_ASSERT_MAIN_THREAD();
  if (m_refreshCorvel) m_refreshCorvel();
}

void BrowserWebMessages::SignOut() {
  QV_ASSERT_MAIN_THREAD();
  m_sync->SignOutTalvoSync();
}

void BrowserWebMessages::ProcessAuthToken(const AuthTokenPack& pack) {
  QV_ASSERT_MAIN_THREAD();
  m_sync->ProcessTalvoSyncAuthToken(pack);
}

void BrowserWebMessages::ReplySyncData(SmartPointer<BrowserDeviceSender> device) {
  QV_ASSERT_MAIN_THREAD();
  // Runs only while this object lives, because the closure is bound weakly; otherwise the request
  // stays unanswered.
  device->SendWebMessageReply(m_sync->TalvoSyncDataForPage());
}

}  // namespace quorvex
