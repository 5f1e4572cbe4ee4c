#pragma once

#include <string>

#include "base/task/Closure.h"
#include "client/browser/BrowserDeviceSender.h"
#include "client/public/BrowserClientDelegate.h"
#include "sync/core/SyncTypes.h"

namespace quorvex {

class BrowserClient;
class BrowserExtensionDelegate;

// What web messages ask of the bookmark sync (BrowserSyncGlue).
class BrowserWebSyncTarget {
 public:
  // Main thread.
  virtual void ProcessTalvoSyncAuthToken(const AuthTokenPack& pack) = 0;
  virtual void SignOutTalvoSync() = 0;
  // Main thread: the JSON reply to "talvo_sync_get_auth_data".
  virtual std::string TalvoSyncDataForPage() = 0;
  // Any thread: the reply to "talvo_sync_get_last_synced_time".
  virtual std::string LastSyncedTimeForPage() = 0;

 protected:
  ~BrowserWebSyncTarget() = default;
};

// The commands the service's own pages send the device: one-way notices and
// requests that expect a text reply. A fixed set is handled here, the rest
// goes to the delegate. Messages carry no sender origin, so nothing here
// trusts them: what installs or removes goes to the delegate, which asks the
// user, and no reply carries a credential.
//
// Threads: OnNotifyWebMessage and OnSendWebMessage on the session's socket
// thread (they keep no state); the sync commands and the configuration
// refresh are posted to the main thread, bound weakly. Owned by the browser
// client and destroyed on the main thread; the delegate, the extension
// delegate, the device link and the sync target must outlive it.
class BrowserWebMessages : public WeakReceiver {
 public:
  // Reply objects: each sends its reply through the sender of the session
  // its request came from, then deletes itself.
  class SetBoolResult final : public BrowserClientDelegate::SetAppApiResult {
   public:
    explicit SetBoolResult(SmartPointer<BrowserDeviceSender> device) : m_device(std::move(device)) {}
    void SetResult(bool result) override;

   private:
    ~SetBoolResult() override = default;
    SmartPointer<BrowserDeviceSender> m_device;
  };
  class SetTextResult final : public BrowserClientDelegate::SetMessageReply {
   public:
    explicit SetTextResult(SmartPointer<BrowserDeviceSender> device) : m_device(std::move(device)) {}
    void SetReply(const std::string& reply) override;

   private:
    ~SetTextResult() override = default;
    SmartPointer<BrowserDeviceSender> m_device;
  };

  // extensionDelegate may be null (extension notices are then dropped);
  // refreshCorvel asks the configuration server again (main thread).
  BrowserWebMessages(BrowserClientDelegate* delegate, BrowserClient* client,
                     BrowserExtensionDelegate* extensionDelegate, const BrowserDeviceLink& device,
                     BrowserWebSyncTarget* sync, Closure refreshCorvel);
  ~BrowserWebMessages();
  BrowserWebMessages(const BrowserWebMessages&) = delete;
  BrowserWebMessages& operator=(const BrowserWebMessages&) = delete;

  // A one-way notice: never replies.
  void OnNotifyWebMessage(const std::string& message);
  // A request: each recognised command replies once, at once or later
  // through a reply object; without a device it is dropped.
  void OnSendWebMessage(const std::string& message);

 private:
  void SetAuthData(const std::string& argument);
  void RefreshCorvel();
  void SignOut();
  void ProcessAuthToken(const AuthTokenPack& pack);
  void ReplySyncData(SmartPointer<BrowserDeviceSender> device);

  BrowserClientDelegate* const m_delegate;
  BrowserClient* const m_client;
  BrowserExtensionDelegate* const m_extensionDelegate;
  const BrowserDeviceLink& m_device;
  BrowserWebSyncTarget* const m_sync;
  Closure m_refreshCorvel;
};

}  // namespace quorvex
