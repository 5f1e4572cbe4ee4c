#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace talvo {

// A download as the app names it: the engine's request id and its
// identifier as 32 upper-case hexadecimal digits.
struct ZRDownloadID {
  int32_t requestId = 0;
  std::string uuid;
};

// A download the engine asks the app to start or decline. Server address
// and port name the loopback server of a local transfer.
struct ZRDownloadRequest {
  std::shared_ptr<ZRDownloadID> downloadId;
  std::string url;
  std::string referrer;
  std::string filename;
  std::string mimetype;
  std::string cookie;
  uint64_t contentLength = 0;
  std::string serverIp;
  std::string serverPort;
};

// The app's download states and failure reasons.
enum ZRDownloadState : int32_t {
  ZRDownloadStateUnknown = -1,
  ZRDownloadStateInProgress = 1,
  ZRDownloadStateFailed = 2,
  ZRDownloadStateFinished = 3,
  ZRDownloadStateInProgressToCloudStorage = 4,
};

}  // namespace talvo
