#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/BrowserInputEvent.h"
#include "app/RepDevice.h"
#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/net/ProxySocketStream.h"
#include "client/public/BrowserClient.h"
#include "sync/core/SyncTypes.h"

namespace quorvex {

class BrowserFrame;
class BrowserFrameDelegateFactory;
class BrowserPage;
class BrowserPageDelegateFactory;
class Cookies;

// Imports and exports the embedder's bookmarks as the bookmark XML record.
class BrowserBookmarkDelegate {
 public:
  virtual bool OnBrowserBookmarkImport(const std::string& xml) = 0;
  virtual void OnBrowserBookmarkExport(std::string& xml) = 0;

 protected:
  ~BrowserBookmarkDelegate() = default;
};

// The embedder's browser extensions.
class BrowserExtensionDelegate {
 public:
  virtual void OnBrowserExtensionAdd(const std::string& json) = 0;
  virtual void OnBrowserExtensionRemove(const std::string& id) = 0;
  virtual void OnBrowserExtensionExport(std::string& list) = 0;

 protected:
  ~BrowserExtensionDelegate() = default;
};

// One page the embedder keeps open from an earlier run; its id is not handed
// out again.
struct BrowserPageInfo : public SmartObjectBase {
  int32_t pageId = 0;
  std::string url;
  std::string title;
  std::string referrer;
};

// What the browser client reports to its embedder and asks of it. The
// embedder implements it once and hands it to the client, which keeps the
// pointer (not owned, never deleted through it) and calls it as long as the
// client lives; the engine never counts references on it. Results through
// out-arguments are read when the call returns.
// Threads: each operation names the threads it is called on ("main" or the
// session's socket thread, "protocol"); a protocol-thread call must not
// block for long. Every operation but the credential store and the cookie
// hook has a body that does nothing (or answers "none").
class BrowserClientDelegate {
 public:
  enum ConnectResult : int32_t {
    ConnectResultFirst = 0,
    ConnectResultResumed = 1,
    ConnectResultNew = 2,
  };
  // The session manager's error values (SessionManager::Error), unchanged.
  using ConnectionError = int32_t;

  // One-shot replies the client makes for a question it passes on; the
  // delegate calls the operation exactly once, and the object then deletes
  // itself.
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

  // Main: for every new page and frame.
  virtual BrowserPageDelegateFactory* GetBrowserPageDelegateFactory() { return nullptr; }
  virtual BrowserFrameDelegateFactory* GetBrowserFrameDelegateFactory() { return nullptr; }
  // Asked once, when the client is made.
  virtual BrowserBookmarkDelegate* GetBrowserBookmarkDelegate() { return nullptr; }
  virtual BrowserExtensionDelegate* GetBrowserExtensionDelegate() { return nullptr; }

  // Main: the connection.
  virtual void OnBrowserClientDidChangeConnectionState(BrowserClient* /*client*/,
                                                       BrowserClient::ConnectionState /*state*/) {}
  virtual void OnBrowserClientReportConnectionError(BrowserClient* /*client*/, ConnectionError /*error*/) {}
  virtual void OnBrowserClientReportConnectionProgress(BrowserClient* /*client*/, float /*progress*/) {}
  virtual void OnBrowserClientDidConnect(BrowserClient* /*client*/, ConnectResult /*result*/) {}
  virtual void OnBrowserClientLostConnection(BrowserClient* /*client*/) {}
  virtual void OnBrowserClientLostHeartbeat(BrowserClient* /*client*/) {}
  virtual void OnBrowserClientRecoverHeartbeat(BrowserClient* /*client*/) {}
  virtual void OnBrowserClientSuggestUpgrade(BrowserClient* /*client*/, const std::string& /*version*/,
                                             const std::string& /*url*/) {}
  virtual void OnBrowserClientRequireUpgrade(BrowserClient* /*client*/, const std::string& /*version*/,
                                             const std::string& /*url*/) {}
  // Main: after the page left the client's list.
  virtual void OnBrowserClientDidRemovePage(BrowserClient* /*client*/, BrowserPage* /*page*/) {}
  // Main: the configuration server.
  virtual void OnBrowserClientCorvelClientTalvoIdChanged(BrowserClient* /*client*/, const std::string& /*id*/) {}
  virtual void OnBrowserClientCorvelTalvoFBInstallReferralSet(BrowserClient* /*client*/) {}
  virtual void OnBrowserClientCorvelDataChanged(BrowserClient* /*client*/) {}
  // Main: HTTP authentication is needed (frame may be null).
  virtual void OnBrowserClientNeedShowAuthPrompt(BrowserClient* /*client*/, BrowserFrame* /*frame*/,
                                                 const std::string& /*host*/, const std::string& /*realm*/) {}
  // Protocol: the page copied data.
  virtual void OnBrowserClientWriteLocalClipboard(BrowserClient* /*client*/,
                                                  BrowserInputEvent::ClipboardDataType /*type*/,
                                                  const std::string& /*data*/) {}
  // Main, and protocol for the answer.
  virtual void OnBrowserClientPingTimeout(BrowserClient* /*client*/, uint32_t /*elapsedMs*/) {}
  virtual void OnBrowserClientAckPing(BrowserClient* /*client*/, uint32_t /*elapsedMs*/) {}
  // Main: downloads.
  virtual void OnBrowserClientSetDownloadState(BrowserClient* /*client*/, DownloadID /*id*/,
                                               const std::string& /*text*/, DownloadState /*state*/,
                                               DownloadFailReason /*reason*/) {}
  virtual void OnBrowserClientSetDownloadProgress(BrowserClient* /*client*/, DownloadID /*id*/,
                                                  int64_t /*bytes*/) {}
  virtual void OnBrowserClientNeedShowDownloadPrompt(BrowserClient* /*client*/, DownloadID /*id*/,
                                                     const std::string& /*url*/, const std::string& /*referrer*/,
                                                     const std::string& /*fileName*/,
                                                     const std::string& /*mimeType*/,
                                                     const std::string& /*disposition*/,
                                                     int64_t /*contentLength*/) {}
  // Main: download-to-cloud tokens.
  virtual void OnBrowserClientD2CTokenIsCanceled(CloudStorageProvider /*provider*/) {}
  virtual void OnBrowserClientReceiveD2CToken(CloudStorageProvider /*provider*/, const std::string& /*token*/) {}
  virtual void OnBrowserClientD2CTokenIsValid(CloudStorageProvider /*provider*/, bool /*valid*/) {}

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

  // Main.
  virtual void OnBrowserClientWarnMemoryLimit(BrowserClient* /*client*/, uint32_t /*value1*/, uint32_t /*value2*/,
                                              uint32_t /*value3*/) {}
  // Protocol: the decoded image bytes.
  virtual void OnBrowserClientSetWallpaper(BrowserClient* /*client*/, const std::string& /*image*/) {}
  // Main: the pages kept open from an earlier run, read when the client
  // first hands out a page id; their ids are not handed out again.
  virtual std::vector<SmartPointer<BrowserPageInfo>> GetOpenedPages(BrowserClient* /*client*/) { return {}; }
  // Main: the proxies toward url (none: connect directly).
  virtual std::vector<ProxySocketStream::ProxySetting> OnBrowserClientQueryProxySettings(
      BrowserClient* /*client*/, const std::string& /*url*/) {
    return {};
  }
  virtual void OnBrowserClientNeedProxyAuthentication(
      BrowserClient* /*client*/, const std::vector<ProxySocketStream::ProxyAuthRequest>& /*requests*/) {}
  // Main: answered through BrowserClient::ProceedInsecureConnection.
  virtual void OnBrowserClientPromptInsecureConnection(BrowserClient* /*client*/) {}
  // Protocol: the server's requests to the device. A null result object
  // means no answer is wanted.
  virtual void OnBrowserClientDelegateEnableGPS(BrowserClient* /*client*/, bool /*enable*/) {}
  virtual void OnBrowserClientInstallApp(BrowserClient* /*client*/, const std::string& /*productId*/,
                                         SetAppApiResult* /*result*/) {}
  virtual void OnBrowserClientUninstallApp(BrowserClient* /*client*/, const std::string& /*productId*/,
                                           SetAppApiResult* /*result*/) {}
  virtual void OnBrowserClientIsAppInstalled(BrowserClient* /*client*/, const std::string& /*productId*/,
                                             SetAppApiResult* /*result*/) {}
  virtual void OnBrowserClientShowTalvoAccountLoginUI(BrowserClient* /*client*/) {}
  virtual void OnBrowserClientReceiveWebNotification(BrowserClient* /*client*/, const std::string& /*message*/) {}
  virtual void OnBrowserClientReceiveWebMessage(BrowserClient* /*client*/, const std::string& /*message*/,
                                                SetMessageReply* /*reply*/) {}
  // Main.
  virtual void OnBrowserClientTalvoAccountLoginStatusChanged(BrowserClient* /*client*/) {}
  // Protocol.
  virtual void OnBrowserClientReceiveConsoleLog(BrowserClient* /*client*/, int /*level*/,
                                                const std::string& /*message*/, const std::string& /*source*/,
                                                int /*line*/) {}
  // Main: sync.
  virtual void OnSignInTalvoSync(BrowserClient* /*client*/, bool /*signedIn*/) {}
  virtual void OnTalvoSyncChromeExtensionActivated(BrowserClient* /*client*/, bool /*activated*/) {}
  virtual void OnTalvoSyncDataUpdate(BrowserClient* /*client*/, SyncType /*type*/, bool /*changed*/,
                                     int64_t /*version*/) {}
  // Main thread: the stored cookies about to be sent to a new session; the
  // delegate may change the list.
  virtual void OnBrowserClientBeforeUploadCookies(BrowserClient* client, Cookies& cookies) = 0;

 protected:
  ~BrowserClientDelegate() = default;
};

}  // namespace quorvex
