/*
 * Gives the browser-client callbacks it overrides empty bodies, so control returns to the client
 * at once with nothing changed. The class has no fields, which is why calls may overlap on several
 * threads without a lock. A derived class that gathers what it watches brings its own state and
 * its own locking.
 */
#pragma once

// A browser-client delegate that takes every report and does nothing: no
// credentials are stored, reply objects are left unanswered. For benches and
// tests that need a delegate but watch none of it; derive and override what
// is watched. Header only, no GoogleTest. Owned by the caller; any thread.

#include <string>

#include "client/public/BrowserClientDelegate.h"

namespace testing_support {

// The override keyword on the methods makes a changed signature in the interface a compile error
// here, instead of leaving a method that is no longer called.
class NullBrowserClientDelegate : public quorvex::BrowserClientDelegate {
 public:
  using BrowserClient = quorvex::BrowserClient;

  void OnBrowserClientSaveCredential(BrowserClient*, const std::string&, const std::string&) override {}
  // The last string is passed by non-const reference and left as it came, so a caller that passes
  // it empty reads it back empty.
  void OnBrowserClientLoadCredential(BrowserClient*, const std::string&, std::string&) override {}
  void OnBrowserClientDeleteCredential(BrowserClient*, const std::string&) override {}
  // The cookies can be edited through the reference; here they stay as the client passed them.
  void OnBrowserClientBeforeUploadCookies(BrowserClient*, quorvex::Cookies&) override {}
  void OnBrowserClientNeedShowAuthPrompt(BrowserClient*, quorvex::BrowserFrame*, const std::string&,
                                         const std::string&) override {}
  void OnBrowserClientWriteLocalClipboard(BrowserClient*, quorvex::BrowserInputEvent::ClipboardDataType,
                                          const std::string&) override {}
  void OnBrowserClientPingTimeout(BrowserClient*, uint32_t) override {}
  void OnBrowserClientAckPing(BrowserClient*, uint32_t) override {}
  void OnBrowserClientSetDownloadState(BrowserClient*, const quorvex::DownloadID&, const std::string&,
                                       quorvex::DownloadState, quorvex::DownloadFailReason) override {}
  void OnBrowserClientSetDownloadProgress(BrowserClient*, const quorvex::DownloadID&, long long) override {}
  void OnBrowserClientNeedShowDownloadPrompt(BrowserClient*, const quorvex::DownloadID&, const std::string&,
                                             const std::string&, const std::string&, const std::string&,
                                             const std::string&, long long) override {}
  // This and the next two callbacks carry no client pointer, so an override shared by several
  // clients cannot tell from the arguments which one reported.
  void OnBrowserClientD2CTokenIsCanceled(quorvex::CloudStorageProvider) override {}
  void OnBrowserClientReceiveD2CToken(quorvex::CloudStorageProvider, const std::string&) override {}
  void OnBrowserClientD2CTokenIsValid(quorvex::CloudStorageProvider, bool) override {}
  // The three numbers have the same type, so an override that mixes up their order still compiles.
  void OnBrowserClientWarnMemoryLimit(BrowserClient*, uint32_t, uint32_t, uint32_t) override {}
  void OnBrowserClientSetWallpaper(BrowserClient*, const std::string&) override {}
  void OnBrowserClientDelegateEnableGPS(BrowserClient*, bool) override {}
  // The result pointer is neither used, kept nor deleted, here and in the next two callbacks; a
  // test that waits for the outcome must override them.
  void OnBrowserClientInstallApp(BrowserClient*, const std::string&, SetAppApiResult*) override {}
  void OnBrowserClientUninstallApp(BrowserClient*, const std::string&, SetAppApiResult*) override {}
  void OnBrowserClientIsAppInstalled(BrowserClient*, const std::string&, SetAppApiResult*) override {}
  void OnBrowserClientShowTalvoAccountLoginUI(BrowserClient*) override {}
  void OnBrowserClientReceiveWebNotification(BrowserClient*, const std::string&) override {}
  void OnBrowserClientReceiveWebMessage(BrowserClient*, const std::string&, SetMessageReply*) override {}
  void OnBrowserClientReceiveConsoleLog(BrowserClient*, int, const std::string&, const std::string&, int) override {}
  void OnSignInTalvoSync(BrowserClient*, bool) override {}
  void OnTalvoSyncChromeExtensionActivated(BrowserClient*, bool) override {}
  void OnTalvoSyncDataUpdate(BrowserClient*, quorvex::SyncType, bool, int64_t) override {}
};

}  // namespace testing_support
