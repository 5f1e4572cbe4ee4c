/*
 * Turns each callback of the first class into one text line in a shared log, so a test can compare
 * a whole sequence of calls. The credential callbacks also work on an in-memory map, and a load
 * hands its result back through the reference argument. Callbacks that carry a reply object store
 * its pointer before they log. The simpler events go through Add, which takes the mutex itself and
 * so must be called without it. The second class forwards the credential and cookie callbacks to a
 * member instance of the first, which tests can seed and inspect directly.
 */
#pragma once

// A browser-client delegate for tests: an in-memory credential store, a
// hook on the cookies before an upload, and a log of every call (keys only,
// never a stored value or token). The reply objects of web messages are kept
// for the test to answer. Header only, no GoogleTest.
//
// Threads: any; the store and the log are guarded by one mutex, and the
// cookie hook is called without it. Owned by the test; it must outlive
// whatever it was given to.

#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/RepCookieStore.h"
#include "client/public/BrowserClientDelegate.h"

namespace testing_support {

class RecordingBrowserClientDelegate final : public quorvex::BrowserClientDelegate {
 public:
  // Lines "Save(key)", "Load(key)", "Delete(key)", "BeforeUpload(count)":
  // keys only, never a stored value.
  std::vector<std::string> Calls() const {
    // The copy is made under the lock, so the caller's result stays unchanged while other threads
    // go on logging.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  // Empties only the log; stored credentials and kept reply objects survive, so a test can drop
  // the noise of its setup and still use both.
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
  }
  std::map<std::string, std::string> Credentials() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_credentials;
  }
  // Seeds or overwrites an entry without adding a log line, so setup does not show up among the
  // calls under test.
  void SetCredential(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_credentials[key] = value;
  }
  // Runs on the list before each upload.
  void SetCookieHook(std::function<void(quorvex::Cookies&)> hook) { m_cookieHook = std::move(hook); }

  void OnBrowserClientSaveCredential(quorvex::BrowserClient*, const std::string& key,
                                     const std::string& value) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back("Save(" + key + ")");
    m_credentials[key] = value;
  }
  // A missing key sets value to an empty string, replacing whatever the caller had in it. The
  // caller therefore cannot tell a missing credential from one stored as empty, but the Load line
  // is written in both cases.
  void OnBrowserClientLoadCredential(quorvex::BrowserClient*, const std::string& key, std::string& value) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back("Load(" + key + ")");
    auto found = m_credentials.find(key);
    value = found == m_credentials.end() ? std::string() : found->second;
  }
  void OnBrowserClientDeleteCredential(quorvex::BrowserClient*, const std::string& key) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back("Delete(" + key + ")");
    // Erasing an absent key does nothing, yet the Delete line above has already recorded the
    // attempt.
    m_credentials.erase(key);
  }
  void OnBrowserClientBeforeUploadCookies(quorvex::BrowserClient*, quorvex::Cookies& cookies) override {
    {
      // The inner block releases the mutex before the hook runs. The mutex is not recursive, so a
      // hook that calls Calls() or SetCredential() would otherwise block on its own thread.
      std::lock_guard<std::mutex> lock(m_mutex);
      // The count is taken before the hook changes the list: with two cookies and a hook that adds
      // a third, the line reads BeforeUpload(2).
      m_calls.push_back("BeforeUpload(" + std::to_string(cookies.size()) + ")");
    }
    // The hook is optional; calling an empty std::function would throw.
    if (m_cookieHook) m_cookieHook(cookies);
  }

  // ---- Device events, web messages and sync: one line each,
  // "Name(arg|arg|...)" ----

  // The reply objects handed over so far, in order (null ones included).
  std::vector<SetAppApiResult*> BoolReplies() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_boolReplies;
  }
  std::vector<SetMessageReply*> TextReplies() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_textReplies;
  }
  // Log lines identify a download by requestId alone.
  static std::string Id(const quorvex::DownloadID& id) { return std::to_string(id.requestId); }

  void OnBrowserClientNeedShowAuthPrompt(quorvex::BrowserClient*, quorvex::BrowserFrame* frame,
                                         const std::string& host, const std::string& realm) override {
    // Only the presence of the frame is logged, because a pointer value would differ from run to
    // run and could not be compared with expected text.
    Add("AuthPrompt", frame ? "frame" : "null", host, realm);
  }
  void OnBrowserClientWriteLocalClipboard(quorvex::BrowserClient*, quorvex::BrowserInputEvent::ClipboardDataType type,
                                          const std::string& data) override {
    // The cast logs the enum as its number: type 1 with the data "abc" gives
    // LocalClipboard(1&#124;abc).
    Add("LocalClipboard", static_cast<int>(type), data);
  }
  void OnBrowserClientPingTimeout(quorvex::BrowserClient*, uint32_t ms) override { Add("PingTimeout", ms); }
  void OnBrowserClientAckPing(quorvex::BrowserClient*, uint32_t ms) override { Add("AckPing", ms); }
  void OnBrowserClientSetDownloadState(quorvex::BrowserClient*, quorvex::DownloadID id, const std::string& text,
                                       quorvex::DownloadState state,
                                       quorvex::DownloadFailReason reason) override {
    Add("DownloadState", Id(id), text, static_cast<int>(state), static_cast<int>(reason));
  }
  void OnBrowserClientSetDownloadProgress(quorvex::BrowserClient*, quorvex::DownloadID id, int64_t bytes) override {
    Add("DownloadProgress", Id(id), bytes);
  }
  void OnBrowserClientNeedShowDownloadPrompt(quorvex::BrowserClient*, quorvex::DownloadID id, const std::string& url,
                                             const std::string& referrer, const std::string& fileName,
                                             const std::string& mimeType, const std::string& cookie,
                                             int64_t length) override {
    Add("DownloadPrompt", Id(id), url, referrer, fileName, mimeType, cookie, length);
  }
  void OnBrowserClientD2CTokenIsCanceled(quorvex::CloudStorageProvider provider) override {
    Add("D2CTokenCanceled", static_cast<int>(provider));
  }
  void OnBrowserClientReceiveD2CToken(quorvex::CloudStorageProvider provider, const std::string&) override {
    // The token parameter is left unnamed and only the provider's number is logged.
    Add("ReceiveD2CToken", static_cast<int>(provider));
  }
  void OnBrowserClientD2CTokenIsValid(quorvex::CloudStorageProvider provider, bool valid) override {
    // The stream prints a bool as 1 or 0, so provider 2 with valid true gives
    // D2CTokenValid(2&#124;1).
    Add("D2CTokenValid", static_cast<int>(provider), valid);
  }
  void OnBrowserClientWarnMemoryLimit(quorvex::BrowserClient*, uint32_t a, uint32_t b, uint32_t c) override {
    Add("MemoryLimit", a, b, c);
  }
  void OnBrowserClientSetWallpaper(quorvex::BrowserClient*, const std::string& image) override {
    Add("Wallpaper", image);
  }
  void OnBrowserClientDelegateEnableGPS(quorvex::BrowserClient*, bool enable) override { Add("EnableGPS", enable); }
  void OnBrowserClientInstallApp(quorvex::BrowserClient*, const std::string& id, SetAppApiResult* result) override {
    // The reply is stored before the line is logged, under two separate locks. A thread that sees
    // the InstallApp line in Calls() will therefore find the reply in BoolReplies(). The two other
    // app callbacks keep the same order.
    KeepBool(result);
    Add("InstallApp", id, result ? "reply" : "null");
  }
  void OnBrowserClientUninstallApp(quorvex::BrowserClient*, const std::string& id, SetAppApiResult* result) override {
    KeepBool(result);
    Add("UninstallApp", id, result ? "reply" : "null");
  }
  void OnBrowserClientIsAppInstalled(quorvex::BrowserClient*, const std::string& id,
                                     SetAppApiResult* result) override {
    KeepBool(result);
    Add("IsAppInstalled", id, result ? "reply" : "null");
  }
  void OnBrowserClientShowTalvoAccountLoginUI(quorvex::BrowserClient*) override { Add("AccountLoginUI"); }
  void OnBrowserClientReceiveWebNotification(quorvex::BrowserClient*, const std::string& message) override {
    Add("WebNotification", message);
  }
  void OnBrowserClientReceiveWebMessage(quorvex::BrowserClient*, const std::string& message,
                                        SetMessageReply* reply) override {
    {
      // This lock must end before Add, which locks the same non-recursive mutex. Storing first
      // also means that a logged WebMessage already has its entry in TextReplies().
      std::lock_guard<std::mutex> lock(m_mutex);
      m_textReplies.push_back(reply);
    }
    // The line does not say whether a reply object came along; a null one shows only in
    // TextReplies().
    Add("WebMessage", message);
  }
  void OnBrowserClientReceiveConsoleLog(quorvex::BrowserClient*, int level, const std::string& message,
                                        const std::string& source, int line) override {
    Add("ConsoleLog", level, message, source, line);
  }
  void OnSignInTalvoSync(quorvex::BrowserClient*, bool signedIn) override { Add("SignInTalvoSync", signedIn); }
  void OnTalvoSyncChromeExtensionActivated(quorvex::BrowserClient*, bool activated) override {
    Add("ExtensionActivated", activated);
  }
  void OnTalvoSyncDataUpdate(quorvex::BrowserClient*, quorvex::SyncType type, bool fromStart,
                             int64_t version) override {
    Add("SyncDataUpdate", static_cast<int>(type), fromStart, version);
  }

 private:
  // Formats the line in a local stream and locks only for the append, so lines from different
  // threads never mix. Each argument needs a stream operator. The fold runs from left to right and
  // index is zero only for the first argument, so the separator goes between arguments: 1, 2, 3
  // under "MemoryLimit" gives MemoryLimit(1&#124;2&#124;3), and no arguments give
  // AccountLoginUI().
  template <class... Args>
  void Add(const char* name, const Args&... args) {
    std::ostringstream out;
    out << name << "(";
    int index = 0;
    ((out << (index++ ? "|" : "") << args), ...);
    out << ")";
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(out.str());
  }
  // Stores the pointer without using or deleting it. Null is kept too, so that in calls made one
  // after another the nth app callback matches the nth entry.
  void KeepBool(SetAppApiResult* result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_boolReplies.push_back(result);
  }

  // Shared by the install, uninstall and is-installed callbacks, so entries follow call order
  // across all three.
  std::vector<SetAppApiResult*> m_boolReplies;
  std::vector<SetMessageReply*> m_textReplies;
  // Mutable so that the const getters can lock it.
  mutable std::mutex m_mutex;
  std::vector<std::string> m_calls;
  std::map<std::string, std::string> m_credentials;
  std::function<void(quorvex::Cookies&)> m_cookieHook;
};

// A delegate whose credentials and cookie hook live in a recording store;
// tests derive from it and override only what they watch. Same threads and
// lifetime as the store.
class StoreBackedBrowserClientDelegate : public quorvex::BrowserClientDelegate {
 public:
  // Calls forwarded below appear in store.Calls(). A derived class that overrides one of them must
  // forward to the store itself to keep the log and credentials up to date. Other events are not
  // forwarded, so they leave no line there.
  RecordingBrowserClientDelegate store;

  void OnBrowserClientSaveCredential(quorvex::BrowserClient* client, const std::string& key,
                                     const std::string& value) override {
    store.OnBrowserClientSaveCredential(client, key, value);
  }
  void OnBrowserClientLoadCredential(quorvex::BrowserClient* client, const std::string& key,
                                     std::string& value) override {
    store.OnBrowserClientLoadCredential(client, key, value);
  }
  void OnBrowserClientDeleteCredential(quorvex::BrowserClient* client, const std::string& key) override {
    store.OnBrowserClientDeleteCredential(client, key);
  }
  void OnBrowserClientBeforeUploadCookies(quorvex::BrowserClient* client, quorvex::Cookies& cookies) override {
    store.OnBrowserClientBeforeUploadCookies(client, cookies);
  }
};

}  // namespace testing_support
