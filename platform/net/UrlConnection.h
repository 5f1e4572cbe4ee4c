#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Closure.h"

namespace platform {

using UrlHeaderList = std::vector<std::pair<std::string, std::string>>;

struct UrlRequest {
  // Idle time-out when the caller sets none, in seconds.
  static constexpr float kDefaultTimeoutInterval = 60.0f;

  std::string url;
  std::string method = "GET";
  UrlHeaderList headers;  // field names compare without case
  bool hasBody = false;
  std::string body;
  // Seconds the transfer may go without progress.
  float timeoutInterval = kDefaultTimeoutInterval;

  // Replaces the first field of that name (any case), or appends one.
  void SetHeader(const std::string& field, const std::string& value);
};

struct UrlResponse {
  long statusCode = 0;
  UrlHeaderList headerFields;
  std::string textEncodingName;  // the declared charset; empty when none
};

struct UrlError {
  enum Kind {
    kFailed = 1,
    kTimeout = 2,
    // TLS failures, untrusted or unreadable anchors, a secure request
    // redirected to clear text.
    kSecurity = 3,
  };
  Kind kind = kFailed;
  std::string description;
};

// One HTTP(S) request on the process's transfer engine (libcurl driven by the
// main run loop). Configure the public fields, set the completion, then start;
// the answer's fields are filled on the main thread and final once the
// completion runs there.
//
// Threads: configured on any one thread before the start; Start, AsyncStart
// and Cancel from any thread; the transfer itself and the completion run on
// the main thread. Ownership: shared (std::shared_ptr) by its caller and the
// running transfer, which lets go when the transfer ends or is cancelled.
class UrlConnection : public std::enable_shared_from_this<UrlConnection> {
 public:
  UrlConnection() = default;
  UrlConnection(const UrlConnection&) = delete;
  UrlConnection& operator=(const UrlConnection&) = delete;

  // Set up before the start.
  UrlRequest request;
  // Names the server's certificate may match instead of the URL's host;
  // empty: the URL's host.
  std::vector<std::string> hostnames;
  // A DER certificate that becomes the only trust anchor; empty: the
  // system's anchors.
  std::string caFile;
  bool disableRedirect = false;
  uint64_t maxResponseSize = 64ull << 20;

  // Written on the main thread; read once the completion ran.
  bool hasResponse = false;
  UrlResponse response;
  bool hasData = false;
  std::string data;
  bool hasError = false;
  UrlError error;
  // A certificate check against the given names or anchor failed.
  bool isBadCertificate = false;

  // Runs once on the main thread when the transfer ends (finished or
  // failed); never after Cancel.
  void SetCompletion(Closure completion);

  // Starts the transfer on the main thread and waits at most waitMs until it
  // has been started; false when it was not started in time.
  bool Start(uint32_t waitMs);
  void AsyncStart();
  // Drops a completion not yet posted, then stops the transfer. A start
  // still queued finds the connection cancelled and sends nothing.
  void Cancel();
  // Cancels every transfer still running, as a program does before it ends:
  // none of them completes, and the helper threads the transfer engine
  // started for them (name resolution) are joined or let go. Main thread,
  // outside the transfers' own callbacks; transfers started later run as
  // usual.
  static void CancelAll();

  // CA files whose parsed anchor the transfer engine keeps at a time; the
  // least recently used one makes room for another.
  static constexpr size_t kMaxCachedAnchorFiles = 8;

  // Completions handed to the main run loop so far, by every connection.
  static int GetPostedCompletionCountForTesting();
  // Reads of a CA file (each parsed when read) so far, by every connection.
  static int GetAnchorLoadCountForTesting();
  // CA files whose anchor is kept now. Main thread only.
  static size_t GetCachedAnchorCountForTesting();

 private:
  friend class CurlDriver;

  void StartInMainThread();
  void CancelInMainThread();
  void DidReceiveResponse(UrlResponse head);
  void DidReceiveData(const char* bytes, size_t length);
  void DidFinishLoading() { PostCompletion(); }
  void DidFail(UrlError failure);
  Closure TakeCompletion();
  // Posts the completion to the main run loop, at most once.
  void PostCompletion();

  std::mutex m_completionMutex;
  Closure m_completion;
  std::atomic<bool> m_cancelled{false};
  bool m_started = false;       // main thread
  uint64_t m_transferId = 0;    // main thread; 0 when none runs
};

}  // namespace platform
