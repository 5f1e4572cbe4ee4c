#pragma once

#include <string>

#include "app/BrowserInputEvent.h"
#include "app/RepDevice.h"
#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/thread/Lock.h"
#include "base/thread/ThreadAnnotations.h"

namespace quorvex {

// What the browser client's device events, web messages and sync send to
// the rendering server through one session's device object. Every operation
// may be called from any thread. Reference counted: a reply object keeps the
// sender of the session its request came from.
class BrowserDeviceSender : public SmartObjectBase {
 public:
  virtual void Ping() = 0;
  virtual void RespondAuth(const std::string& host, const std::string& realm, bool accepted,
                           const std::string& userName, const std::string& password) = 0;
  virtual void RespondReadBookmark(const std::string& xml) = 0;
  virtual void RespondWriteBookmark(bool success) = 0;
  virtual void RespondReadExtensionList(const std::string& list) = 0;
  virtual void WriteRemoteClipboard(BrowserInputEvent::ClipboardDataType type, const std::string& data) = 0;
  virtual void RestartDownload(const DownloadID& id, const std::string& url, const std::string& referrer) = 0;
  virtual void RespondDownloadPrompt(const DownloadID& id, DownloadResponse response,
                                     CloudStorageProvider provider) = 0;
  virtual void RequestD2CToken(CloudStorageProvider provider) = 0;
  virtual void SetCloudStorageProvider(CloudStorageProvider provider, const std::string& token) = 0;
  virtual void WriteServerLog(const std::string& type, const std::string& message) = 0;
  virtual void SendWebMessageReply(const std::string& text) = 0;
  virtual void PromptServerUI(int index) = 0;

 protected:
  ~BrowserDeviceSender() override = default;
};

// The sender over a RepDevice.
class RepDeviceSender final : public BrowserDeviceSender {
 public:
  static SmartPointer<BrowserDeviceSender> Create(SmartPointer<RepDevice> device);

  void Ping() override;
  void RespondAuth(const std::string& host, const std::string& realm, bool accepted, const std::string& userName,
                   const std::string& password) override;
  void RespondReadBookmark(const std::string& xml) override;
  void RespondWriteBookmark(bool success) override;
  void RespondReadExtensionList(const std::string& list) override;
  void WriteRemoteClipboard(BrowserInputEvent::ClipboardDataType type, const std::string& data) override;
  void RestartDownload(const DownloadID& id, const std::string& url, const std::string& referrer) override;
  void RespondDownloadPrompt(const DownloadID& id, DownloadResponse response, CloudStorageProvider provider) override;
  void RequestD2CToken(CloudStorageProvider provider) override;
  void SetCloudStorageProvider(CloudStorageProvider provider, const std::string& token) override;
  void WriteServerLog(const std::string& type, const std::string& message) override;
  void SendWebMessageReply(const std::string& text) override;
  void PromptServerUI(int index) override;

 private:
  explicit RepDeviceSender(SmartPointer<RepDevice> device) : m_device(std::move(device)) {}
  ~RepDeviceSender() override = default;

  const SmartPointer<RepDevice> m_device;
};

// The current session's sender, shared by the browser client's parts: set
// at each connect, read wherever a message goes out (null: no device, the
// message is dropped).
// Threads: any; the pointer is guarded by m_lock and handed out as a copy.
// Owned by the browser client, which outlives the parts it lends it to.
class BrowserDeviceLink {
 public:
  void Set(SmartPointer<BrowserDeviceSender> sender) {
    ScopeLocker locker(m_lock);
    m_sender = std::move(sender);
  }
  SmartPointer<BrowserDeviceSender> Get() const {
    ScopeLocker locker(m_lock);
    return m_sender;
  }

 private:
  mutable Lock m_lock;
  SmartPointer<BrowserDeviceSender> m_sender GUARDED_BY(m_lock);
};

}  // namespace quorvex
