#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "clientlib/ZRDownloadRecords.h"
#include "clientlib/ZRPasteboard.h"

namespace talvo {

// What the application object needs of two neighbours that live in later
// parts of the client library: the download manager and the local media
// server's settings (the pasteboard relay is in ZRPasteboard.h). Each is
// the least form of its class: operations that do nothing until its own
// part grows it (tests put recording ones in through the factories).
// Threads: main thread, like their callers.

class ZRDownloadManager {
 public:
  virtual ~ZRDownloadManager() = default;
  using Factory = std::function<std::unique_ptr<ZRDownloadManager>(const std::string& rootDirPath)>;
  // Made by the application object; null restores the plain one.
  static void SetFactory(Factory factory);
  static std::unique_ptr<ZRDownloadManager> Make(const std::string& rootDirPath);

  virtual void ResumeDownloadToLocal() {}
  virtual void EnterBackground() {}
  virtual void EnterForeground() {}
  virtual void UpdateAllDownloadToCloudRecordsAsUnknown() {}
  virtual void RemoveDownload(const std::string& /*uuid*/) {}
  virtual void RestartDownload(const std::string& /*uuid*/) {}
  virtual void RemoveAllDownloads() {}
  virtual void SetUpdateDownloadProgressFrequently(bool /*frequently*/) {}
  virtual void AutoRespondToCloud(const std::string& /*url*/, int32_t /*provider*/) {}
  virtual void SetDownloadState(int32_t /*state*/, std::shared_ptr<ZRDownloadID> /*id*/, int32_t /*reason*/) {}
  virtual void SetDownloadProgress(int64_t /*bytes*/, std::shared_ptr<ZRDownloadID> /*id*/) {}
  virtual void D2CTokenIsCanceled(int32_t /*provider*/) {}
  virtual void DownloadWithRequest(std::shared_ptr<ZRDownloadRequest> /*request*/) {}
};

class ZRVideoProxy {
 public:
  virtual ~ZRVideoProxy() = default;
  static std::shared_ptr<ZRVideoProxy> Shared();
  virtual void SetStoragePath(const std::string& /*path*/) {}
  virtual void SetFallbackServerHost(const std::string& /*host*/, int /*port*/) {}
};

}  // namespace talvo
