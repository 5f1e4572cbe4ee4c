#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace platform {

// Runs proxy auto-configuration scripts (libpacparser) with a time-out. The
// script engine runs in a helper process of its own (talvo-pac-helper),
// started on first use and kept with the last script loaded, so a query for
// the same script only runs FindProxyForURL. A script that throws gives kScriptError; one that
// runs past the time-out (a loop) gives kTimeout and its child is killed and
// made anew on the next call, so a query never hangs. The helper's address
// space is capped (kHelperAddressSpaceBytes), so a script cannot exhaust
// memory either.
// Any thread: calls are serialised (one script runs at a time). Owned by
// whoever made it; the destructor ends the child.
class PacEvaluator {
 public:
  static constexpr int kDefaultTimeoutMs = 5000;
  // How long a new helper may take to start (not counted in the time-out).
  static constexpr int kStartupTimeoutMs = 10000;
  // Limits on what one query hands over and takes back.
  static constexpr size_t kMaxScriptBytes = 4 * 1024 * 1024;
  static constexpr size_t kMaxAnswerBytes = 64 * 1024;
  static constexpr const char* kHelperName = "talvo-pac-helper";
  // libpacparser keeps a little memory per query; a helper that answered
  // this many is replaced.
  static constexpr int kQueriesPerHelper = 10000;
  // The helper's address space: a script that allocates past it fails (a
  // script error when the engine reports the failed allocation, a failed
  // query when the helper dies of it; the next query starts a new helper).
  static constexpr uint64_t kHelperAddressSpaceBytes = 256ull << 20;

  // $TALVO_PAC_HELPER, else the helper beside the running executable, else
  // the one of this build tree.
  static std::string HelperPath();

  enum class Status { kOk, kScriptError, kTimeout, kFailed };
  struct Result {
    Status status = Status::kFailed;
    std::string answer;  // FindProxyForURL's string when kOk
  };

  explicit PacEvaluator(int timeoutMs = kDefaultTimeoutMs);
  ~PacEvaluator();
  PacEvaluator(const PacEvaluator&) = delete;
  PacEvaluator& operator=(const PacEvaluator&) = delete;

  // FindProxyForURL(url, host) of script; host defaults to the URL's.
  Result FindProxy(std::string_view script, std::string_view url, std::string_view host = {});

  // The child's process id, or -1 when none runs (for tests).
  pid_t ChildForTesting();

 private:
  bool StartChildLocked();
  // Ends the child (killing it if it still runs); its wait status.
  int StopChildLocked();
  // Sends one request and waits, bounded by the time-out, for its reply.
  Result RoundTripLocked(char op, std::string_view payload);
  // Waits up to timeoutMs for one reply.
  Result ReadReplyLocked(int timeoutMs);

  const int m_timeoutMs;
  std::mutex m_mutex;
  pid_t m_child = -1;      // guarded by m_mutex
  int m_fd = -1;           // guarded by m_mutex
  std::string m_script;    // loaded in the child; guarded by m_mutex
  bool m_scriptLoaded = false;
  int m_queries = 0;       // answered by this helper; guarded by m_mutex
};

const char* PacStatusName(PacEvaluator::Status status);

}  // namespace platform
