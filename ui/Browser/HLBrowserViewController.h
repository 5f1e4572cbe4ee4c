#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

namespace talvo {

// The browser screen's search-engine list. Least form: the screen's views
// come with the browser screen; here the list the configuration server
// offers (filtered by the device language and cached until the next
// configuration update), the user's choice in caches/"defaultSearchEngine.txt"
// and the chosen engine's search-URL template handed to the client library.
// An engine is a dictionary of its fields ("id", "url", "locale", "name",
// "no_search_tag").
// Main thread only (checked). One per process, held by the kit's
// Environment (SharedInstance).
class HLBrowserViewController {
 public:
  static constexpr const char* kChoiceFile = "defaultSearchEngine.txt";

  static std::shared_ptr<HLBrowserViewController> SharedInstance();
  // Tests and tools: the caches directory of the one made next.
  static void SetCachesDirectory(std::string caches);

  // The engine list, or none when the server disabled it or sent none.
  std::optional<std::vector<platform::Dictionary>> GetSearchEngines();
  // The index of the chosen engine in the cached list; -1 for none.
  int GetDefaultSearchEngine() const;
  // Stores the engine at index (outside the list: forgets the choice and
  // uses the first) and hands its template to the client library.
  void SetDefaultSearchEngine(int index);
  // Forgets the user's choice.
  void ClearSearchEngine();
  // A configuration update: the list is read again and its engine applied.
  void OnCorvelDataUpdated();
  // The device's language ("en-US" when none is set).
  static std::string DeviceLanguage();
  // One configuration value as an engine: TAB-separated key=value fields.
  static platform::Dictionary ParseEngine(const std::string& value);

  HLBrowserViewController();

 private:
  void UpdateSearchEngineUrl(const platform::Dictionary& engine);
  std::string ChoicePath() const;
  std::string m_caches;
  std::optional<std::vector<platform::Dictionary>> m_engines;
};

}  // namespace talvo
