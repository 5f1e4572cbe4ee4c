#pragma once

#include <cstdint>
#include <string>

#include "app/BrowserInputEvent.h"
#include "app/RepDevice.h"
#include "sync/core/SyncTypes.h"

namespace quorvex {

class BrowserClient;
class BrowserFrame;
class Cookies;

// What the browser client reports to its embedder and asks of it. The
// embedder implements it once and hands it to the client, which keeps the
// pointer (not owned, never deleted through it) and calls it as long as the
// client lives; the engine never counts references on it.
// Threads: each operation names the threads it is called on.
class BrowserClientDelegate {
 public:
  // The credential store: saved-login passwords, sign-in tokens and the
  // account password live only here, never in the client's own files, under
  // fixed key names. Called from the main thread (connect, clearing, the
  // account) and from the session's socket thread (saved logins, tokens the
  // server sends), so the store must be safe from both; a load is answered
  // before it returns, and a missing key leaves value empty (an empty value
  // counts as missing).
  virtual void OnBrowserClientSaveCredential(BrowserClient* client, const std::string& key,
                                             const std::string& value) = 0;
  virtual void OnBrowserClientLoadCredential(BrowserClient* client, const std::string& key, std::string& value) = 0;
  virtual void OnBrowserClientDeleteCredential(BrowserClient* client, const std::string& key) = 0;
  // Main thread: the stored cookies about to be sent to a new session; the
  // delegate may change the list.
  virtual void OnBrowserClientBeforeUploadCookies(BrowserClient* client, Cookies& cookies) = 0;

  // ---- Device events, downloads, web messages and sync ----

  // One-shot reply objects the client hands out with a web page's request:
  // the delegate calls the one operation exactly once, from any thread, and
  // the object deletes itself then. One never called stays alive.
  class SetAppApiResult {
   public:
    virtual void SetResult(bool result) = 0;

   protected:
    virtual ~SetAppApiResult() = default;
  };
  class SetMessageReply {
   public:
    virtual void SetReply(const std::string& reply) = 0;

   protected:
    virtual ~SetMessageReply() = default;
  };

  // Main thread: the server needs HTTP authentication for a frame (null when
  // no frame of this client matches); answered with RespondAuthResult.
  virtual void OnBrowserClientNeedShowAuthPrompt(BrowserClient* client, BrowserFrame* frame, const std::string& host,
                                                 const std::string& realm) = 0;
  // Socket thread: the page copied data.
  virtual void OnBrowserClientWriteLocalClipboard(BrowserClient* client, BrowserInputEvent::ClipboardDataType type,
                                                  const std::string& data) = 0;
  // Main thread: no answer to the ping within its time-out.
  virtual void OnBrowserClientPingTimeout(BrowserClient* client, uint32_t elapsedMs) = 0;
  // Socket thread: the ping's answer, also after a time-out.
  virtual void OnBrowserClientAckPing(BrowserClient* client, uint32_t elapsedMs) = 0;
  // Main thread: downloads.
  virtual void OnBrowserClientSetDownloadState(BrowserClient* client, const DownloadID& id, const std::string& text,
                                               DownloadState state, DownloadFailReason reason) = 0;
  virtual void OnBrowserClientSetDownloadProgress(BrowserClient* client, const DownloadID& id, long long bytes) = 0;
  // Answered with RespondDownloadPrompt.
  virtual void OnBrowserClientNeedShowDownloadPrompt(BrowserClient* client, const DownloadID& id,
                                                     const std::string& url, const std::string& referrer,
                                                     const std::string& fileName, const std::string& mimeType,
                                                     const std::string& cookie, long long contentLength) = 0;
  // Main thread: the download-to-cloud token of a provider was refused,
  // arrived, or was checked.
  virtual void OnBrowserClientD2CTokenIsCanceled(CloudStorageProvider provider) = 0;
  virtual void OnBrowserClientReceiveD2CToken(CloudStorageProvider provider, const std::string& token) = 0;
  virtual void OnBrowserClientD2CTokenIsValid(CloudStorageProvider provider, bool valid) = 0;
  // Main thread: the server is short of memory for this client.
  virtual void OnBrowserClientWarnMemoryLimit(BrowserClient* client, uint32_t value1, uint32_t value2,
                                              uint32_t value3) = 0;
  // Socket thread: a service page set the wallpaper (the decoded image).
  virtual void OnBrowserClientSetWallpaper(BrowserClient* client, const std::string& image) = 0;
  // Socket thread: the server wants the device's position (or no more).
  virtual void OnBrowserClientDelegateEnableGPS(BrowserClient* client, bool enable) = 0;
  // Socket thread. Web pages are not trusted: the delegate asks the user
  // before it installs or removes anything. result may be null (no reply
  // wanted); otherwise the delegate answers through it.
  virtual void OnBrowserClientInstallApp(BrowserClient* client, const std::string& productId,
                                         SetAppApiResult* result) = 0;
  virtual void OnBrowserClientUninstallApp(BrowserClient* client, const std::string& productId,
                                           SetAppApiResult* result) = 0;
  virtual void OnBrowserClientIsAppInstalled(BrowserClient* client, const std::string& productId,
                                             SetAppApiResult* result) = 0;
  virtual void OnBrowserClientShowTalvoAccountLoginUI(BrowserClient* client) = 0;
  // Socket thread: web messages the client does not handle itself.
  virtual void OnBrowserClientReceiveWebNotification(BrowserClient* client, const std::string& message) = 0;
  virtual void OnBrowserClientReceiveWebMessage(BrowserClient* client, const std::string& message,
                                                SetMessageReply* reply) = 0;
  // Socket thread: a page's console line.
  virtual void OnBrowserClientReceiveConsoleLog(BrowserClient* client, int level, const std::string& message,
                                                const std::string& source, int line) = 0;
  // Main thread: the sync account was signed in (true) or signed out by the
  // client because the server refused the account (false).
  virtual void OnSignInTalvoSync(BrowserClient* client, bool signedIn) = 0;
  // Main thread: the desktop browser's extension synced its data (or the
  // wait for it failed).
  virtual void OnTalvoSyncChromeExtensionActivated(BrowserClient* client, bool activated) = 0;
  // Main thread: new synced data; fromStart with version -1 after a start,
  // else the server's new version.
  virtual void OnTalvoSyncDataUpdate(BrowserClient* client, SyncType type, bool fromStart, int64_t version) = 0;

 protected:
  ~BrowserClientDelegate() = default;
};

}  // namespace quorvex
