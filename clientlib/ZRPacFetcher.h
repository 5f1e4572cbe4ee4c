#pragma once

#include <cstdint>
#include <string>

#include "platform/net/ProxyService.h"

namespace talvo {

// Fetches PAC scripts for the kit's proxy service through the engine's URL
// fetcher: one request per script, answered on the main thread, bounded in
// size and time; a failure (or a non-200 answer) gives nothing.
// Threads: the fetcher may be asked from any thread; requests start and end
// on the main thread. Each request keeps itself until its answer.
class ZRPacFetcher {
 public:
  static constexpr uint64_t kMaxScriptBytes = 1 << 20;
  static constexpr long kTimeoutMs = 10000;

  // The fetcher, trusting caCertFile for https.
  static platform::PacFetcher Make(std::string caCertFile);
  // Installs it in the process's proxy service (when that is the system one)
  // and starts fetching its PAC script ahead.
  static void InstallAndPrefetch(std::string caCertFile);
  // Fetches the configured script again (after a network change).
  static void Prefetch();
};

}  // namespace talvo
