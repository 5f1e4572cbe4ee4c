#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/ui/ViewController.h"

namespace talvo {

// The browser screen. Least form: the screen's own views come with the
// browser screen; here its main view and modal presentation (over the main
// window until then), the search-engine list the configuration server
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

  // The screen's main content view, the anchor of popovers shown over the
  // screen (the photo picker among them): the main window's root view (the
  // window itself without a root controller); null without a main window.
  std::shared_ptr<platform::ui::View> BrowserView() const;
  // The controller that presents modal pages over the screen: the top of
  // the main window's presentation chain (a page already presented over the
  // root presents the next one); null without a root controller.
  std::shared_ptr<platform::ui::ViewController> PresentingController() const;
  // Presents a page modally over the screen; false when nothing can present
  // it (no main window, or the page is presented already).
  bool PresentViewController(const std::shared_ptr<platform::ui::ViewController>& page, bool animated,
                             std::function<void()> completion = {});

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
