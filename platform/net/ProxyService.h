#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Closure.h"
#include "platform/net/PacEvaluator.h"
#include "platform/net/Proxies.h"

namespace platform {

// Fetches a PAC script's text for the proxy service; installed by the layer
// that owns the HTTP fetcher. The completion may run on any thread, with the
// body or nothing on failure.
using PacFetcher =
    std::function<void(const std::string& url, Callback<void(std::optional<std::string> body)> done)>;

// Which proxies reach a URL. Any thread.
class ProxyService {
 public:
  virtual ~ProxyService() = default;

  // The process's service: a SystemProxyService over the environment unless
  // one was set. Owned by the Environment.
  static std::shared_ptr<ProxyService> Shared();
  static void SetShared(std::shared_ptr<ProxyService> service);

  // The entries for url in the order to try them; nothing when url does not
  // parse.
  virtual std::optional<std::vector<ProxyEntry>> ProxiesForUrl(std::string_view url) = 0;
  // Runs a kPacUrl or kPacScript entry for url: the entries of its answer.
  // A script that throws, answers nothing usable or runs past the time-out
  // gives one direct entry and a log line. Nothing when the script is not at
  // hand yet (a PAC URL whose fetch has not finished) or entry is no PAC.
  virtual std::optional<std::vector<ProxyEntry>> RunPac(const ProxyEntry& entry, std::string_view url) = 0;
};

// The Linux stand-in: the proxy settings of the environment (or given), PAC
// scripts run by a PacEvaluator. A PAC URL's script is fetched ahead by the
// installed fetcher ("file://" URLs and absolute paths are read directly)
// and kept; a query never waits for a fetch.
// Any thread; calls are serialised where they share state. Owned by whoever
// made it (a fetch in flight holds it weakly).
class SystemProxyService final : public ProxyService, public std::enable_shared_from_this<SystemProxyService> {
 public:
  // Scripts kept per service, newest first; an older one is fetched again.
  static constexpr size_t kMaxCachedScripts = 8;

  explicit SystemProxyService(ProxySettings settings = ProxySettings::FromEnvironment(),
                              int pacTimeoutMs = PacEvaluator::kDefaultTimeoutMs);

  void SetPacFetcher(PacFetcher fetcher);
  // Starts fetching the configured PAC URL's script, when there is one.
  void Prefetch();
  const ProxySettings& Settings() const { return m_settings; }

  std::optional<std::vector<ProxyEntry>> ProxiesForUrl(std::string_view url) override;
  std::optional<std::vector<ProxyEntry>> RunPac(const ProxyEntry& entry, std::string_view url) override;

 private:
  // The cached script of url, or nothing (a fetch starts when none runs).
  std::optional<std::string> ScriptFor(const std::string& url);
  void StoreScript(const std::string& url, std::optional<std::string> body);

  const ProxySettings m_settings;
  PacEvaluator m_evaluator;
  std::mutex m_mutex;
  PacFetcher m_fetcher;                              // guarded by m_mutex
  std::vector<std::pair<std::string, std::string>> m_scripts;  // newest first; guarded by m_mutex
  std::vector<std::string> m_fetching;               // guarded by m_mutex
};

}  // namespace platform
