#pragma once

// A device callback that takes every report and does nothing, for benches
// and fuzz targets; derive and override what is counted. Header only, no
// GoogleTest. Owned by the caller; called on whatever thread delivers the
// device's messages.

#include <string>

#include "app/RepDevice.h"

namespace testing_support {

class NullRepDeviceCallback : public quorvex::RepDeviceCallback {
 public:
  void OnShowAuthPrompt(int, const std::string&, const std::string&) override {}
  void OnReadBookmark() override {}
  void OnReadExtensionList() override {}
  void OnWriteBookmark(const std::string&) override {}
  void OnWriteLocalClipboard(quorvex::BrowserInputEvent::ClipboardDataType, const std::string&) override {}
  void OnAckPing() override {}
  void OnNotifyWebMessage(const std::string&) override {}
  void OnSendWebMessage(const std::string&) override {}
  void OnSetDownloadState(const quorvex::DownloadID&, const std::string&, quorvex::DownloadState,
                          quorvex::DownloadFailReason) override {}
  void OnSetDownloadProgress(const quorvex::DownloadID&, long long) override {}
  void OnConfirmDownload(quorvex::DownloadID, const std::string&, const std::string&, const std::string&,
                         const std::string&, const std::string&, long long) override {}
  void OnCancelD2CTokenRequest(quorvex::CloudStorageProvider) override {}
  void OnReceiveD2CToken(quorvex::CloudStorageProvider, const std::string&) override {}
  void OnNotifyD2CTokenIsValid(quorvex::CloudStorageProvider, bool) override {}
  void OnReceiveAuthToken(quorvex::AuthProvider, const std::string&) override {}
  void OnWarnMemoryLimit(unsigned int, unsigned int, unsigned int) override {}
  void OnEnableGPS(bool) override {}
  void OnReceiveConsoleLog(int, const std::string&, const std::string&, int) override {}
  void OnRespondOAuth2Code(quorvex::AuthProvider, const std::string&) override {}
};

}  // namespace testing_support
