/*
 * Keeps one process-wide proxy service and runs PAC scripts for it. Choosing entries for a URL
 * needs only the settings; a PAC entry then goes to RunPac, which takes the script from a small
 * cache, has the evaluator run it and parses the answer. A remote script that is not cached is
 * requested from the fetcher, and RunPac returns nothing until it has been stored, so Prefetch can
 * ask for it early. m_mutex guards the cache, the list of running fetches and the fetcher.
 */
#include "platform/net/ProxyService.h"

#include <algorithm>

#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/Log.h"

namespace platform {

namespace {

struct SharedProxyService {
  std::mutex mutex;
  std::shared_ptr<ProxyService> service;
};

std::optional<std::string> LocalPath(const std::string& url) {
  if (url.starts_with("file://")) return url.substr(7);
  if (url.starts_with("/")) return url;
  return std::nullopt;
}

}  // namespace

std::shared_ptr<ProxyService> ProxyService::Shared() {
  auto slot = Singleton<SharedProxyService>::Shared();
  std::lock_guard<std::mutex> lock(slot->mutex);
  if (!slot->service) slot->service = std::make_shared<SystemProxyService>();
  return slot->service;
}

void ProxyService::SetShared(std::shared_ptr<ProxyService> service) {
  auto slot = Singleton<SharedProxyService>::Shared();
  std::lock_guard<std::mutex> lock(slot->mutex);
  slot->service = std::move(service);
}

SystemProxyService::SystemProxyService(ProxySettings settings, int pacTimeoutMs)
    : m_settings(std::move(settings)), m_evaluator(pacTimeoutMs) {}

void SystemProxyService::SetPacFetcher(PacFetcher fetcher) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_fetcher = std::move(fetcher);
}

void SystemProxyService::Prefetch() {
  if (!m_settings.pacUrl.empty()) ScriptFor(m_settings.pacUrl);
}

std::optional<std::vector<ProxyEntry>> SystemProxyService::ProxiesForUrl(std::string_view url) {
  // The qualifier is needed: the bare name would find this member function instead of the free
  // one.
  return platform::ProxiesForUrl(url, m_settings);
}

void SystemProxyService::StoreScript(const std::string& url, std::optional<std::string> body) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Removed on failure too, so that a later call can try again.
  std::erase(m_fetching, url);
  if (!body) {
    LogWrite("Proxy: fetching the PAC script " + url + " failed");
    return;
  }
  std::erase_if(m_scripts, [&](const auto& entry) { return entry.first == url; });
  m_scripts.insert(m_scripts.begin(), {url, std::move(*body)});
  // New scripts go in front, so the one stored longest ago falls out, however often it is used.
  if (m_scripts.size() > kMaxCachedScripts) m_scripts.pop_back();
}

std::optional<std::string> SystemProxyService::ScriptFor(const std::string& url) {
  // Copied out so that the lock ends before the fetcher is called: StoreScript takes the same
  // mutex, and a fetcher that answers at once would deadlock.
  PacFetcher fetcher;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [cachedUrl, script] : m_scripts) {
      if (cachedUrl == url) return script;
    }
    if (std::find(m_fetching.begin(), m_fetching.end(), url) != m_fetching.end()) return std::nullopt;
    if (!LocalPath(url)) {
      if (!m_fetcher) return std::nullopt;
      fetcher = m_fetcher;
    }
    m_fetching.push_back(url);
  }
  if (auto path = LocalPath(url)) {
    std::optional<std::string> body = ReadWholeFile(*path, PacEvaluator::kMaxScriptBytes);
    StoreScript(url, body);
    return body;
  }
  // Weak, so a slow fetch does not keep the service alive, and an answer after its end is dropped.
  // The service must be owned by a shared_ptr, or this pointer is empty from the start.
  std::weak_ptr<SystemProxyService> weak = weak_from_this();
  fetcher(url, [weak, url](std::optional<std::string> body) {
    if (auto self = weak.lock()) {
      if (body && body->size() > PacEvaluator::kMaxScriptBytes) body.reset();
      self->StoreScript(url, std::move(body));
    }
  });
  return std::nullopt;
}

std::optional<std::vector<ProxyEntry>> SystemProxyService::RunPac(const ProxyEntry& entry, std::string_view url) {
  std::optional<std::string> script;
  if (entry.kind == ProxyKind::kPacScript) script = entry.pac;
  else if (entry.kind == ProxyKind::kPacUrl) script = ScriptFor(entry.pac);
  // A script that is not available yet gives nothing, unlike one that runs and fails, which yields
  // a direct entry below.
  if (!script) return std::nullopt;
  PacEvaluator::Result result = m_evaluator.FindProxy(*script, url);
  std::vector<ProxyEntry> entries;
  if (result.status == PacEvaluator::Status::kOk) entries = ParsePacAnswer(result.answer);
  if (entries.empty()) {
    std::string source = entry.kind == ProxyKind::kPacUrl ? entry.pac : "given as text";
    LogWrite("Proxy: the PAC script (" + source + ") gave no usable answer (" +
             (result.status == PacEvaluator::Status::kOk ? std::string("answer \"") + result.answer + "\""
                                                          : std::string(PacStatusName(result.status))) +
             "); connecting directly");
    entries.push_back(ProxyEntry{});
  }
  return entries;
}

}  // namespace platform
