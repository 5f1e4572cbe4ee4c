/*
 * Prints one block of facts with printf: the installation's identity, the proxies for a URL, and
 * memory and disk sizes. The proxy part takes its settings from the environment, lets a given PAC
 * file replace their PAC address, and runs each PAC entry to get the proxies behind it.
 */
#include "tools/demo/ServicesReport.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "platform/net/ProxyService.h"
#include "platform/security/SecretStore.h"
#include "platform/services/DeviceFacts.h"

namespace {

std::string Size(uint64_t bytes) {
  char text[32];
  // From 1 GiB up the unit is GiB: 1610612736 bytes read "1.5 GiB", while 524288 read "0.5 MiB".
  if (bytes >= (uint64_t(1) << 30)) {
    snprintf(text, sizeof text, "%.1f GiB", double(bytes) / double(uint64_t(1) << 30));
  } else {
    snprintf(text, sizeof text, "%.1f MiB", double(bytes) / double(uint64_t(1) << 20));
  }
  return text;
}

std::string Describe(const std::vector<platform::ProxyEntry>& entries) {
  std::string out;
  for (const platform::ProxyEntry& e : entries) out += (out.empty() ? "" : ", ") + platform::DescribeProxy(e);
  return out.empty() ? "(none)" : out;
}

}  // namespace

void PrintServicesReport(const std::string& serverUrl, const std::string& pacFile) {
  std::string uuid = platform::SecretStore::Shared()->InstallationUuid();
  printf("services: installation UUID %s (secret store)\n", uuid.empty() ? "unavailable" : uuid.c_str());

  platform::ProxySettings settings = platform::ProxySettings::FromEnvironment();
  if (!pacFile.empty()) {
    // A file URL needs an absolute path. realpath returns null when the file cannot be resolved,
    // and the path is then used as given; its result is allocated and must be freed, which null
    // allows.
    char* absolute = realpath(pacFile.c_str(), nullptr);
    settings.pacUrl = "file://" + std::string(absolute ? absolute : pacFile.c_str());
    free(absolute);
  }
  auto proxies = std::make_shared<platform::SystemProxyService>(settings);
  std::optional<std::vector<platform::ProxyEntry>> entries = proxies->ProxiesForUrl(serverUrl);
  if (!entries) {
    printf("services: proxies for %s: the URL does not parse\n", serverUrl.c_str());
  } else {
    std::vector<platform::ProxyEntry> resolved;
    for (const platform::ProxyEntry& entry : *entries) {
      // PAC entries name a script, not a proxy. Its answer is inserted where the entry stood,
      // which keeps the order of the list; an unreadable script adds nothing.
      if (entry.kind != platform::ProxyKind::kPacUrl && entry.kind != platform::ProxyKind::kPacScript) {
        resolved.push_back(entry);
        continue;
      }
      std::optional<std::vector<platform::ProxyEntry>> answer = proxies->RunPac(entry, serverUrl);
      printf("services: PAC script %s answers %s\n", entry.pac.c_str(),
             answer ? Describe(*answer).c_str() : "nothing (the script could not be read)");
      if (answer) resolved.insert(resolved.end(), answer->begin(), answer->end());
    }
    printf("services: proxies for %s: %s (%s)\n", serverUrl.c_str(), Describe(resolved).c_str(),
           pacFile.empty() ? "from the environment" : "from the PAC file");
  }

  auto facts = platform::services::DeviceFacts::Shared();
  printf("services: memory %s physical, %s available, %s resident; disk %s, %s free\n",
         Size(facts->PhysicalMemory()).c_str(), Size(facts->AvailableMemory()).c_str(),
         Size(facts->ResidentSize()).c_str(), Size(facts->DiskSize()).c_str(), Size(facts->DiskAvailable()).c_str());
  // Output to a pipe stays buffered, so without this the report could appear late.
  fflush(stdout);
}
