#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/BrowserInputEvent.h"
#include "app/RepDevice.h"
#include "base/memory/SmartPointer.h"
#include "base/task/Closure.h"
#include "base/thread/Lock.h"
#include "base/thread/ThreadAnnotations.h"
#include "client/browser/BrowserDeviceSender.h"
#include "client/browser/BrowserProxyServer.h"
#include "client/browser/DownloadProgressPretender.h"
#include "protocol/RepObject.h"

namespace quorvex {

class BrowserBookmarkDelegate;
class BrowserClient;
class BrowserClientDelegate;
class BrowserExtensionDelegate;
class BrowserFrame;
class BrowserProxyRelay;

// The client-wide conversation with the rendering server that arrives
// through the device object: pings with their time-out, download prompts and
// states with simulated progress, tokens for downloading into cloud storage,
// HTTP authentication prompts, bookmark and extension exchanges, the
// clipboard, memory warnings, location and console logs; and the road from
// the server's request channels to the device-side fetcher, which checks
// every destination itself.
//
// Threads: the device's reports arrive on the session's socket thread; those
// that touch state or must reach the delegate on the main thread are posted
// there (bound weakly) with copies of their arguments. The clipboard, the
// location switch, console lines and ping answers go to the delegate from the
// socket thread. The cloud-token states and the waiting cloud downloads
// belong to the main thread alone. The ping fields are guarded by
// m_pingLock, which no delegate call is made under. The fetcher road is
// guarded by m_relayLock and used outside it. The BrowserClient operations
// are called on the main thread. Owned by the browser client and destroyed
// on the main thread; the delegates and the device link must outlive it.
class BrowserDeviceEvents : public DownloadProgressPretenderDelegate, public WeakReceiver {
 public:
  // Token states per cloud-storage provider; absent counts as none.
  enum D2CTokenState : int32_t {
    kD2CTokenNone = 0,
    kD2CTokenRequested = 1,
    kD2CTokenLoaded = 2,
    kD2CTokenValid = 3,
  };
  // Download answers and states that mean something here.
  static constexpr DownloadResponse kResponseRefused = static_cast<DownloadResponse>(1);
  static constexpr DownloadResponse kResponseToCloud = static_cast<DownloadResponse>(3);
  static constexpr DownloadState kStateToCloud = static_cast<DownloadState>(2);
  static constexpr DownloadState kStateFailed = static_cast<DownloadState>(3);
  static constexpr DownloadState kStateFinished = static_cast<DownloadState>(5);
  static constexpr DownloadFailReason kReasonCloudTokenBroken = static_cast<DownloadFailReason>(8);

  // The browser frame of a replicated frame's object id, or null.
  using FrameLookup = Callback<BrowserFrame*(int frameObjectId)>;

  // bookmarkDelegate and extensionDelegate may be null. random feeds the
  // simulated download progress (see DownloadProgressPretender).
  BrowserDeviceEvents(BrowserClientDelegate* delegate, BrowserClient* client,
                      BrowserBookmarkDelegate* bookmarkDelegate, BrowserExtensionDelegate* extensionDelegate,
                      const BrowserDeviceLink& device, FrameLookup frameLookup = FrameLookup(),
                      Callback<int()> random = Callback<int()>());
  ~BrowserDeviceEvents() override;
  BrowserDeviceEvents(const BrowserDeviceEvents&) = delete;
  BrowserDeviceEvents& operator=(const BrowserDeviceEvents&) = delete;

  // ---- BrowserClient operations (main thread) ----
  // Sends a ping unless one is unanswered; after timeoutMs without an answer
  // the delegate hears of the time-out.
  void Ping(uint32_t timeoutMs);
  void RespondAuthResult(const std::string& userName, const std::string& password, bool remember,
                         const std::string& host, const std::string& realm);
  void WriteRemoteClipboard(BrowserInputEvent::ClipboardDataType type, const std::string& data);
  void RestartDownload(const DownloadID& id, const std::string& url, const std::string& referrer);
  // An answer "to cloud storage" waits for the provider's valid token.
  void RespondDownloadPrompt(const DownloadID& id, DownloadResponse response, CloudStorageProvider provider);
  // Asks the server for the provider's token unless one is known or asked.
  void RequestD2CToken(CloudStorageProvider provider);
  // Forgets both providers' tokens, stored and known.
  void ClearDownloadToCloudToken();
  void WriteServerLog(const std::string& type, const std::string& message);

  // ---- The connect sequence (main thread) ----
  // Each new session: the stored cloud tokens go to the device.
  void LoadD2CToken();
  // Each new session: the fetcher that serves the server's request channels
  // from now on (the previous one is shut down).
  void StartFetcher(SmartPointer<BrowserProxyServer> fetcher);
  // Socket thread: the server made a request channel.
  void OnRequestChannelCreated(SmartPointer<RepObject> object);

  // ---- RepDeviceCallback operations (socket thread, or any) ----
  void OnShowAuthPrompt(int frameObjectId, const std::string& host, const std::string& realm);
  void OnReadBookmark();
  void OnWriteBookmark(const std::string& xml);
  // Also sent at each connect.
  void OnReadExtensionList();
  // Also the BrowserClient operation of the same name.
  void OnWriteLocalClipboard(BrowserInputEvent::ClipboardDataType type, const std::string& data);
  void OnAckPing();
  void OnConfirmDownload(const DownloadID& id, const std::string& url, const std::string& referrer,
                         const std::string& fileName, const std::string& mimeType, const std::string& cookie,
                         long long length);
  void OnSetDownloadState(const DownloadID& id, const std::string& text, DownloadState state,
                          DownloadFailReason reason);
  void OnSetDownloadProgress(const DownloadID& id, long long bytes);
  void OnReceiveD2CToken(CloudStorageProvider provider, const std::string& token);
  void OnNotifyD2CTokenIsValid(CloudStorageProvider provider, bool valid);
  void OnCancelD2CTokenRequest(CloudStorageProvider provider);
  void OnWarnMemoryLimit(unsigned int value1, unsigned int value2, unsigned int value3);
  void OnEnableGPS(bool enable);
  void OnReceiveConsoleLog(int level, const std::string& message, const std::string& source, int line);

  // DownloadProgressPretenderDelegate (main thread).
  void ReportDownloadProgress(const DownloadID& id, long long bytes) override;

  // Main thread: for tests and the client's own checks.
  D2CTokenState GetD2CTokenState(CloudStorageProvider provider) const;
  size_t GetPendingCloudDownloadCount() const;
  DownloadProgressPretender* GetDownloadProgressPretender() const { return m_pretender.get(); }

  // The credential key of a provider's download-to-cloud token; empty for
  // providers without one.
  static std::string D2CTokenKey(CloudStorageProvider provider);

 private:
  static bool OnMainThread();
  void PostToMain(Closure closure);
  void OnPingTimeout();
  void ReportPingTimeout(uint32_t elapsedMs);
  void SetState(CloudStorageProvider provider, D2CTokenState state);
  void RespondUnsentDownloads(CloudStorageProvider provider, bool refuse);
  uint32_t ElapsedSincePingLocked() const REQUIRES(m_pingLock);

  BrowserClientDelegate* const m_delegate;
  BrowserClient* const m_client;
  BrowserBookmarkDelegate* const m_bookmarkDelegate;
  BrowserExtensionDelegate* const m_extensionDelegate;
  const BrowserDeviceLink& m_device;
  FrameLookup m_frameLookup;
  SmartPointer<DownloadProgressPretender> m_pretender;

  // Main thread only.
  std::map<CloudStorageProvider, D2CTokenState> m_d2cTokenStates;
  std::vector<std::pair<DownloadID, CloudStorageProvider>> m_pendingCloudDownloads;

  Lock m_pingLock;
  // Runs under m_pingLock when it fires.
  PendingClosure m_pingTimeout GUARDED_BY(m_pingLock);
  int64_t m_pingStartMs GUARDED_BY(m_pingLock) = 0;

  Lock m_relayLock;
  std::shared_ptr<BrowserProxyRelay> m_relay GUARDED_BY(m_relayLock);
};

}  // namespace quorvex
