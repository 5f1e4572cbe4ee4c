#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/BrowserInputEvent.h"
#include "app/RepDeviceConstants.h"
#include "base/encoding/PackValue.h"
#include "base/memory/BlockStream.h"
#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/task/SequenceChecker.h"
#include "base/thread/Lock.h"
#include "base/thread/RecursiveLock.h"
#include "base/thread/ThreadAnnotations.h"
#include "protocol/RepContext.h"
#include "protocol/RepObject.h"

namespace quorvex {

class RepDeviceCallback;
namespace device_internal {
class MessageFields;
}

// Token providers of the account and sharing services; any number may
// arrive from the server and is passed on unchanged.
enum AuthProvider : int32_t {
  kAuthProviderNone = 0,
  kAuthProviderPocket = 2,
  kAuthProviderDropbox = 3,
  kAuthProviderGoogleDrive = 4,
  kAuthProviderTalvoSync = 5,
};

enum CloudStorageProvider : int32_t {
  kCloudStorageNone = 0,
  kCloudStorageDropbox = 1,
  kCloudStorageGoogleDrive = 2,
};

// Their values belong to the browser client and its delegate; the device
// passes them through.
enum DownloadResponse : int32_t {};
enum DownloadState : int32_t {};
enum DownloadFailReason : int32_t {};

// The provider's name as the server and the credential store know it;
// "unknown" for any other value.
const char* GetAuthProviderString(AuthProvider provider);
// The provider of an exact name; kAuthProviderNone for any other text.
AuthProvider GetAuthProvider(const std::string& name);
// The cloud-storage name shown to the user.
const char* ToCloudStorageProviderNameForUsers(CloudStorageProvider provider);

// A device position. The initial values stand for "unknown".
struct GPSRecord {
  double latitude = 200.0;
  double longitude = 200.0;
  double altitude = -10000.0;
  double accuracy = -1.0;
  double course = -1.0;
  double speed = -1.0;
  int32_t time = 0;
  // One byte on the wire; a location-service fix has source 0.
  int32_t source = 2;
  std::string text;
  bool operator==(const GPSRecord&) const = default;
};

// A server-side download: only the low 32 bits of the request id travel.
struct DownloadID {
  uint64_t requestId = 0;
  uint8_t uuid[16] = {};
  // The uuid as 32 upper-case hexadecimal digits.
  std::string ToHexString() const;
  bool operator==(const DownloadID&) const = default;
};

// The wire form: uint32 request id, then the 16 uuid bytes.
void AppendDownloadID(BlockStream& stream, const DownloadID& id);
// Reads the wire form (the request id's high half becomes 0); a short read
// sets the iterator's parse error.
void GetDownloadID(BlockStream::Iterator& it, DownloadID& id);

// The device-side half of the one replicated object per session that
// describes the device to the rendering server: creation attributes,
// settings, the client information, and the device-wide packages both ways.
//
// Threads: the setters, readers and sending operations may be called from
// any thread (the browser client calls them from the main thread); the
// stored copies (client information, user-agent state, position, account
// e-mail) are guarded by m_lock and read as copies. The server's messages,
// the attribute watchers and the server's deletion arrive on the session's
// socket thread (checked for messages and deletion by m_receiveSequence),
// and every RepDeviceCallback operation is called there with no lock of the
// device held; the deletion by a closing context (its last reference let
// go) comes, with OnDeleteRepDevice, on the thread that let it go. Ownership: reference counted; the object holds one reference on
// itself from construction until its replicated object is deleted (by the
// server or with its context), and lives on while others hold it. Instance
// answers the newest device through a lock and SmartPointer::TryTake, so
// a device being destroyed is never handed out.
class RepDevice : public SmartObjectBase {
 public:
  enum UserAgentMode : int32_t { kUserAgentModeDefault = 0, kUserAgentModeMobile = 1 };
  enum FlashSupportMode : int32_t {};
  enum FixedPositionConfiguration : int8_t {};

  // The client information record, fields in wire order.
  struct ClientInfo {
    std::string manufacturer;
    std::string hardwareModel;
    std::string systemName;
    std::string systemVersion;
    std::string languages;
    int32_t totalDiskSpace = 0;
    int32_t screenWidth = 0;
    int32_t screenHeight = 0;
    int32_t networkType = 0;
    int32_t integer10 = 0;
    std::string clientType;
    std::string deviceId;
    int32_t integer13 = 19999;
    float screenScale = 0.0f;
    int32_t integer15 = 0;
    std::string clientId;
    int32_t localTime = 0;
    int32_t integer18 = 0;
    std::string applicationVersion;
    bool operator==(const ClientInfo&) const = default;
  };

  static constexpr const char* kSupportVideoPlayer = device_wire::kSupportVideoPlayer;
  static constexpr const char* kSupportFlashVideoPlayer = device_wire::kSupportFlashVideoPlayer;
  static constexpr const char* kEnablePopupBlocker = device_wire::kEnablePopupBlocker;
  static constexpr const char* kRemoveFocusOnPageLoad = device_wire::kRemoveFocusOnPageLoad;
  static constexpr const char* kSupportVP8Codec = device_wire::kSupportVP8Codec;
  static constexpr const char* kSupportTransparentVP8Codec = device_wire::kSupportTransparentVP8Codec;
  static constexpr const char* kForceWindowedFlashPlugin = device_wire::kForceWindowedFlashPlugin;
  static constexpr const char* kSupportDropboxUpload = device_wire::kSupportDropboxUpload;
  static constexpr const char* kCanvasInServer = device_wire::kCanvasInServer;
  static constexpr const char* kParseVideoInClient = device_wire::kParseVideoInClient;
  static constexpr const char* kSendExtraRenderLayerInfo = device_wire::kSendExtraRenderLayerInfo;
  static constexpr const char* kSupportRepostFormDialog = device_wire::kSupportRepostFormDialog;
  static constexpr const char* s_typeName = device_wire::kTypeName;

  // Makes the session's device object: its creation goes to the server with
  // every attribute at once, then the locale package. Null when the context
  // gives no object.
  static SmartPointer<RepDevice> NewFromLocal(RepDeviceCallback* callback, RepContext* context,
                                              const std::string& platform, const std::vector<std::string>& engineFonts,
                                              const std::vector<std::string>& ownFonts);
  // The newest device object, or null (none yet, or it is gone).
  static SmartPointer<RepDevice> Instance();
  // Called with each device as its destruction starts (null: nothing).
  using DestructionHook = void (*)(RepDevice* dying);
  static void SetDestructionHookForTesting(DestructionHook hook);

  // The user-agent strings of this device: its type ("iPad", "iPhone",
  // "iPod"), processor text, locale and version text.
  static void GetLocalUserAgentInfo(std::string& deviceType, std::string& processor, std::string& locale,
                                    std::string& version);
  // The system's build text; "10B500" when it cannot be read.
  static std::string GetSystemBuild();
  // Replaces how the system build is read (null: from the kernel).
  using SystemBuildQuery = bool (*)(std::string& build);
  static void SetSystemBuildQueryForTesting(SystemBuildQuery query);

  // The search URL for the words: the current device's template, else the
  // built-in default, with its first "{keywords}" replaced by the words
  // percent-encoded. A template without the placeholder comes back as it is.
  static std::string BuildSearchURL(const std::string& words);
  // The host of the built-in default template (https, path "/", fragment
  // "#q={keywords}"). False, changing nothing, for a text that is not a host
  // name with an optional port.
  static bool SetDefaultSearchHost(const std::string& host);
  static std::string GetDefaultSearchHost();

  // Bytes the server read on the client's behalf over the process's life
  // (64-bit: no wrap at 4 GiB).
  static uint64_t GetServerNetworkBytesRead();

  // The local time the client information carries: wall-clock seconds plus
  // the local offset from UTC, as a 32-bit number.
  static int32_t LocalTimeNow();

  // Attribute setters.
  void SetFuzzySpot(bool on);
  void SetTextReflow(bool on);
  void SetSavePassword(bool on);
  void SetEnableDNT(bool on);
  void SetLandscapeMode(bool on);
  void SetSearchEngineURL(const std::string& url);
  void SetFixedPosition(bool on);
  void SetEnableSpeedOverflowScroll(bool on);
  void SetFixedPositionConfiguration(FixedPositionConfiguration configuration);
  // The hosts the device's fetcher may reach at private addresses. The
  // copy the client set is kept apart: a server write to the attribute is
  // ignored (one log line).
  void SetLocalWhiteList(std::vector<std::string> hosts);
  void SetClientFirstConnect(bool first);
  void SetEnableConsoleLog(bool on);
  void SetFeature(const std::string& name, bool on);
  void SetSupportDropUpload(bool on);

  // Attribute readers: false, 0 or empty when absent or of another kind.
  bool IsTextReflowEnabled() const;
  bool IsSavePasswordEnabled() const;
  bool IsFixedPositionEnabled() const;
  bool IsEnableSpeedOverflowScroll() const;
  bool HasFeature(const std::string& name) const;
  std::string GetSearchEngineURL() const;
  // The host is on the list the client set (any case).
  bool IsLocalHost(const std::string& host) const;
  uint16_t GetHttpProxyPort() const;

  // Copies of the stored records.
  ClientInfo GetClientInfo() const;
  GPSRecord GetPosition() const;
  std::string GetUserAgentLocale() const;
  int32_t GetUserAgentMode() const;
  // The three user-agent version strings, in order.
  std::vector<std::string> GetUserAgentVersions() const;
  int32_t GetFlashSupportMode() const;
  std::string GetTalvoAccountEmail() const;

  // Packages to the server, at the object's send priority unless noted.
  void SetUserAgentMode(UserAgentMode mode);
  void SetUserAgentLocale(const std::string& locale);
  void ClearCookies();
  void SetFlashSupportMode(FlashSupportMode mode);
  // Sends the record with the current local time in place of its local time
  // field, then stores it so.
  void SetClientInfo(const ClientInfo& info);
  void RespondAuth(const std::string& host, const std::string& realm, bool accepted, const std::string& userName,
                   const std::string& password);
  void RespondReadBookmark(const std::string& xml);
  void RespondWriteBookmark(bool success);
  void WriteRemoteClipboard(BrowserInputEvent::ClipboardDataType type, const std::string& text);
  // At send priority 16; the server answers with a ping answer.
  void Ping();
  void RestartDownload(DownloadID id, const std::string& url, const std::string& referrer);
  void SetCloudStorageProvider(CloudStorageProvider provider, const std::string& token);
  void RespondDownloadPrompt(DownloadID id, DownloadResponse response, CloudStorageProvider provider);
  void WriteServerLog(const std::string& tag, const std::string& line);
  void RequestD2CToken(CloudStorageProvider provider);
  void RespondReadExtensionList(const std::string& text);
  void SetAuthProvider(AuthProvider provider, const std::string& token);
  void SetPosition(const GPSRecord& position);
  void SendWebMessageReply(const std::string& text);
  // Sends only an e-mail that differs from the stored one.
  void SetTalvoAccountEmail(const std::string& email);
  void PromptServerUI(int index);
  void ClearResourceCache();

  // The package receiver: decodes one server message and owns the stream.
  void OnMessage(SmartPointer<RepObject> object, BlockStream* stream);

  const SmartPointer<RepObject>& GetRepObject() const { return m_object; }

 protected:
  RepDevice(SmartPointer<RepObject> object, RepDeviceCallback* callback);
  ~RepDevice() override;

 private:
  void Send(BlockStream* package);
  void SetBoolAttribute(const RepObject::Attribute& key, bool value);
  bool ReadBool(const RepObject::Attribute& key) const;

  void OnObjectDeleted(SmartPointer<RepObject> object);
  void OnSetEnableTextReflow(SmartPointer<RepObject> object, const PackValue& value);
  void OnSetDoNotTrack(SmartPointer<RepObject> object, const PackValue& value);
  void OnSetFixedPosition(SmartPointer<RepObject> object, const PackValue& value);
  void OnEnableGPS(SmartPointer<RepObject> object, const PackValue& value);
  void OnSetEnableSpeedOverflowScroll(SmartPointer<RepObject> object, const PackValue& value);
  void OnSetFixedPositionConfiguration(SmartPointer<RepObject> object, const PackValue& value);
  void OnServerLocalWhiteList(SmartPointer<RepObject> object, const PackValue& value);
  // Reads kind 7 (after its kind byte) and stores it; false when the record
  // was cut short.
  bool ReceiveClientInfo(device_internal::MessageFields& in);

  RepDeviceCallback* const m_callback;
  const SmartPointer<RepObject> m_object;

  mutable RecursiveLock m_lock;
  // Released when the replicated object is deleted.
  SmartPointer<RepDevice> m_self GUARDED_BY(m_lock);
  ClientInfo m_clientInfo GUARDED_BY(m_lock);
  int32_t m_userAgentMode GUARDED_BY(m_lock) = 0;
  std::string m_userAgentLocale GUARDED_BY(m_lock) = device_wire::kDefaultLocale;
  std::string m_userAgentVersion1 GUARDED_BY(m_lock) = device_wire::kDefaultVersion1;
  std::string m_userAgentVersion2 GUARDED_BY(m_lock) = device_wire::kDefaultVersion2;
  std::string m_userAgentVersion3 GUARDED_BY(m_lock) = device_wire::kDefaultVersion3;
  int32_t m_flashSupportMode GUARDED_BY(m_lock) = 0;
  GPSRecord m_position GUARDED_BY(m_lock);
  std::string m_accountEmail GUARDED_BY(m_lock);
  // The local host list as the client set it.
  std::vector<std::string> m_localHosts GUARDED_BY(m_lock);

  QV_SEQUENCE_CHECKER(m_receiveSequence);
};

// What the device reports, on the session's socket thread (OnDeleteRepDevice
// of a closing context on the thread closing it: see RepDevice). The operations
// with a body are optional; the others the browser client implements.
// Implementations are not deleted through this interface.
class RepDeviceCallback {
 public:
  virtual void OnDeleteRepDevice(SmartPointer<RepDevice>) {}
  virtual void OnUserAgentChanged() {}
  virtual void OnClearCookies() {}
  virtual void OnClearFontCache() {}
  virtual void OnClearResourceCache() {}
  virtual void OnFlashSupportModeChanged() {}
  virtual void OnSetClientInfo(const RepDevice::ClientInfo&) {}
  virtual void OnRespond401Auth(const std::string& /*host*/, const std::string& /*realm*/, bool /*accepted*/,
                                const std::string& /*userName*/, const std::string& /*password*/) {}
  virtual void OnRespondReadBookmark(const std::string&) {}
  virtual void OnRespondWriteBookmark(bool) {}
  virtual void OnWriteRemoteClipboard(BrowserInputEvent::ClipboardDataType, const std::string&) {}
  virtual void OnRestartDownload(const DownloadID&, const std::string& /*url*/, const std::string& /*referrer*/) {}
  virtual void OnSetCloudStorageProvider(CloudStorageProvider, const std::string& /*token*/) {}
  virtual void OnRespondDownload(DownloadID, DownloadResponse, CloudStorageProvider) {}
  virtual void OnWriteServerLog(const std::string& /*tag*/, const std::string& /*line*/) {}
  virtual void OnRequestD2CToken(CloudStorageProvider) {}
  virtual void OnRespondReadExtensionList(const std::string&) {}
  virtual void OnSetAuthProvider(AuthProvider, const std::string& /*token*/) {}
  virtual void OnSetEnableTextReflow(bool) {}
  virtual void OnSetDoNotTrack(bool) {}
  virtual void OnSetFixedPosition(bool) {}
  virtual void OnSetFixedPositionConfiguration(RepDevice::FixedPositionConfiguration) {}
  virtual void OnUpdatePosition(const GPSRecord&) {}
  virtual void OnSendWebMessageReply(const std::string&) {}
  virtual void OnSetEnableSpeedOverflowScroll(bool) {}
  virtual void OnPromptServerUI(int) {}
  virtual void OnRequestOAuth2Code(AuthProvider, const std::string&) {}
  virtual void OnShowAuthPrompt(int frameObjectId, const std::string& host, const std::string& realm) = 0;
  virtual void OnReadBookmark() = 0;
  virtual void OnReadExtensionList() = 0;
  virtual void OnWriteBookmark(const std::string& xml) = 0;
  virtual void OnWriteLocalClipboard(BrowserInputEvent::ClipboardDataType type, const std::string& text) = 0;
  virtual void OnAckPing() = 0;
  virtual void OnNotifyWebMessage(const std::string& text) = 0;
  virtual void OnSendWebMessage(const std::string& text) = 0;
  virtual void OnSetDownloadState(const DownloadID& id, const std::string& text, DownloadState state,
                                  DownloadFailReason reason) = 0;
  virtual void OnSetDownloadProgress(const DownloadID& id, long long bytes) = 0;
  virtual void OnConfirmDownload(DownloadID id, const std::string& url, const std::string& referrer,
                                 const std::string& fileName, const std::string& mimeType,
                                 const std::string& cookie, long long length) = 0;
  virtual void OnCancelD2CTokenRequest(CloudStorageProvider provider) = 0;
  virtual void OnReceiveD2CToken(CloudStorageProvider provider, const std::string& token) = 0;
  virtual void OnNotifyD2CTokenIsValid(CloudStorageProvider provider, bool valid) = 0;
  virtual void OnReceiveAuthToken(AuthProvider provider, const std::string& token) = 0;
  virtual void OnWarnMemoryLimit(unsigned int value1, unsigned int value2, unsigned int value3) = 0;
  virtual void OnResetChromiumSync() {}
  virtual void OnEnableGPS(bool on) = 0;
  virtual void OnReceiveConsoleLog(int level, const std::string& message, const std::string& source, int line) = 0;
  virtual void OnRespondOAuth2Code(AuthProvider provider, const std::string& code) = 0;

 protected:
  ~RepDeviceCallback() = default;
};

}  // namespace quorvex
