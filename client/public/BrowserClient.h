#pragma once

#include <string>
#include <vector>

#include "app/BrowserInputEvent.h"
#include "app/RepDevice.h"
#include "app/RepView.h"
#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/net/HostAddr.h"
#include "client/public/BrowserClientConfig.h"
#include "client/public/BrowserPage.h"
#include "remote/context/RxValueTypes.h"

namespace quorvex {

class BrowserClientDelegate;
class RepContext;

// The engine's one client object: it connects to the rendering servers,
// makes pages, takes setting changes and the application's background and
// foreground notices, and clears what it stores.
//
// Threads: every operation on the main thread. Ownership: Create returns
// the one implementation, which holds a reference on itself from the start
// and so lives for the rest of the process. The delegate is not owned and
// must outlive the client. Operations that need the session's device object
// do nothing while no session has made one, except the server's clears of
// cookies and of the resource cache, which wait for the next session.
class BrowserClient : public SmartObjectBase {
 public:
  enum ConnectionState : int32_t {
    ConnectionNotStarted = 0,
    // Started, or a lost session is being re-established.
    ConnectionConnecting = 1,
    ConnectionConnected = 2,
  };

  static SmartPointer<BrowserClient> Create(const BrowserClientConfig& config, BrowserClientDelegate* delegate);
  // The server's clears of this device's cookies and of its resource cache,
  // asked while no client exists: remembered as a set of flags (each clear
  // at most once, however often asked) and sent by the device object of the
  // next session any client of the process makes. Any thread.
  static void RememberServerClears(bool cookies, bool resourceCache);

  // Configures and starts the session manager.
  virtual void Start() = 0;
  virtual void Reconnect() = 0;
  // The state, or the state a pending change is about to give.
  virtual ConnectionState GetConnectionState() = 0;
  virtual void Suspend() = 0;
  virtual void Resume() = 0;
  // A page the embedder opens; pageId below 1 takes a free id. dialogInfo
  // may be null.
  virtual SmartPointer<BrowserPage> NewPage(const std::string& url, const RxIntSize& size,
                                            BrowserPage::BrowserMode mode, void* creator, int pageId,
                                            bool incognito, const RepView::DialogInfo* dialogInfo) = 0;
  // The open pages in creation order.
  virtual std::vector<SmartPointer<BrowserPage>> GetPages() = 0;
  virtual const BrowserClientConfig& GetConfig() = 0;
  // Before the first session only stores the record; afterwards also sends
  // the device settings, and reloads every page (active ones first) when a
  // setting that changes layout changed.
  virtual void SetConfig(const BrowserClientConfig& config) = 0;
  virtual BrowserClientDelegate* GetDelegate() = 0;
  // The current session's replication context; null before the first one.
  virtual RepContext* GetRepContext() = 0;
  virtual void ClearCookies() = 0;
  virtual void ClearPasswords() = 0;
  virtual void ClearAuthToken() = 0;
  virtual void ClearImageCache() = 0;
  virtual void FreeImageResourceMemory() = 0;
  virtual HostAddr GetVideoProxyServerAddr() = 0;
  // A value (or all values) of the configuration server's settings.
  virtual bool QueryCorvelData(const std::string& key, std::string& value) = 0;
  virtual void QueryCorvelData(const std::string& key, std::vector<std::string>& values) = 0;
  virtual void RespondAuthResult(const std::string& userName, const std::string& password, bool remember,
                                 const std::string& host, const std::string& realm) = 0;
  virtual void ProceedInsecureConnection(bool proceed) = 0;
  virtual void OnWriteLocalClipboard(BrowserInputEvent::ClipboardDataType type, const std::string& data) = 0;
  virtual void WriteRemoteClipboard(BrowserInputEvent::ClipboardDataType type, const std::string& data) = 0;
  virtual void Ping(int timeoutMs) = 0;
  virtual void RestartDownload(DownloadID id, const std::string& url, const std::string& referrer) = 0;
  virtual void RespondDownloadPrompt(DownloadID id, DownloadResponse response, CloudStorageProvider provider) = 0;
  virtual void RequestD2CToken(CloudStorageProvider provider) = 0;
  virtual void ClearDownloadToCloudToken() = 0;
  virtual void WriteServerLog(const std::string& type, const std::string& message) = 0;
  virtual void SetLandscapeMode(bool landscape) = 0;
  virtual void SignOutTalvoSync() = 0;
  virtual bool IsSignedInTalvoSync() = 0;
  virtual bool IsTalvoSyncError() = 0;
  virtual void RestartTalvoSyncIfNeed() = 0;
  virtual std::string GetChromeBookmarks() = 0;
  // Nested notices count; only the first background and the last foreground
  // act.
  virtual void OnApplicationEnterBackground() = 0;
  virtual void OnApplicationEnterForeground() = 0;

 protected:
  ~BrowserClient() override = default;
};

}  // namespace quorvex
