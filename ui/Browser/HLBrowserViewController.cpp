/*
 * Presents modal pages over the main window and picks the search engine whose URL template the
 * client library uses. GetSearchEngines builds the list from configuration values and caches it in
 * m_engines; GetDefaultSearchEngine and SetDefaultSearchEngine work on that cache, so it has to be
 * filled before them. The user's choice is stored as an engine's id rather than its index, so it
 * can be found again in a list with another order. A configuration update drops the cache,
 * rebuilds it and applies the chosen engine, or the first one.
 */
#include "ui/Browser/HLBrowserViewController.h"

#include <strings.h>
#include <unistd.h>

#include "clientlib/TalvoClient.h"
#include "clientlib/TalvoClientConfig.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "ui/Utility/DirectoryLocations.h"
#include "ui/Utility/HLStringUtils.h"

namespace talvo {

using platform::Dictionary;
using platform::Value;

namespace {

// Carries the directory from SetCachesDirectory to the constructor, which copies it once; a later
// change does not reach a controller that already exists.
struct BrowserRegistry {
  std::string caches;
};

// A missing key and a value without text both read as an empty string.
std::string StringOf(const Dictionary& engine, const char* key) {
  const Value* value = engine.Find(key);
  const std::string* text = value ? value->StringPtr() : nullptr;
  return text ? *text : std::string();
}

}  // namespace

std::shared_ptr<HLBrowserViewController> HLBrowserViewController::SharedInstance() {
  PLATFORM_MAIN_ONLY();
  return platform::Singleton<HLBrowserViewController>::Shared();
}

void HLBrowserViewController::SetCachesDirectory(std::string caches) {
  platform::Singleton<BrowserRegistry>::Shared()->caches = std::move(caches);
}

HLBrowserViewController::HLBrowserViewController() {
  m_caches = platform::Singleton<BrowserRegistry>::Shared()->caches;
  if (m_caches.empty()) m_caches = DirectoryLocations::CachesDirectory();
}

std::shared_ptr<platform::ui::View> HLBrowserViewController::BrowserView() const {
  PLATFORM_MAIN_ONLY();
  auto window = platform::ui::Application::Shared()->MainWindow();
  if (!window) return nullptr;
  auto root = window->RootController();
  return root ? root->GetView() : std::static_pointer_cast<platform::ui::View>(window);
}

std::shared_ptr<platform::ui::ViewController> HLBrowserViewController::PresentingController() const {
  PLATFORM_MAIN_ONLY();
  auto window = platform::ui::Application::Shared()->MainWindow();
  std::shared_ptr<platform::ui::ViewController> top = window ? window->RootController() : nullptr;
  while (top && top->Presented()) top = top->Presented();
  return top;
}

bool HLBrowserViewController::PresentViewController(const std::shared_ptr<platform::ui::ViewController>& page,
                                                    bool animated, std::function<void()> completion) {
  PLATFORM_MAIN_ONLY();
  auto presenter = PresentingController();
  // The tests run left to right, so completion is handed on only when there is a presenter and the
  // page is not itself the top of the chain.
  return presenter && page && presenter != page && presenter->Present(page, animated, std::move(completion));
}

std::string HLBrowserViewController::ChoicePath() const { return m_caches + "/" + kChoiceFile; }

std::string HLBrowserViewController::DeviceLanguage() {
  const auto& languages = platform::CurrentDeviceProfile().languages;
  if (languages.empty()) return "en-US";
  if (languages.front() == "zh-Hant") return "zh-TW";
  if (languages.front() == "zh-Hans") return "zh-CN";
  return languages.front();
}

// Splits each field at its first '=', so a URL value keeps its later ones: "url=a?q=b" gives the
// key "url" and the text "a?q=b". A field without '=' becomes a key with an empty Value, a flag.
// References are decoded after the cut at tabs, so one that decodes to a tab stays inside its
// field.
Dictionary HLBrowserViewController::ParseEngine(const std::string& value) {
  Dictionary engine;
  size_t start = 0;
  for (;;) {
    const size_t end = value.find('\t', start);
    const std::string field = HLStringUtils::DecodeHtmlCharacterReferences(
        std::string_view(value).substr(start, end == std::string::npos ? std::string::npos : end - start));
    const size_t equals = field.find('=');
    if (equals == std::string::npos) {
      engine.Set(field, Value());
    } else {
      engine.Set(field.substr(0, equals), Value(field.substr(equals + 1)));
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return engine;
}

std::optional<std::vector<Dictionary>> HLBrowserViewController::GetSearchEngines() {
  PLATFORM_MAIN_ONLY();
  auto client = TalvoClient::SharedInstance();
  const std::vector<std::string> enabled = client->QueryCorvelDataWithKey("search_engine_enabled");
  // Tested before the cache, so switching the feature off hides a list that was already built.
  if (enabled.empty() || enabled.front() != "1") return std::nullopt;
  if (m_engines) return m_engines;
  const std::vector<std::string> values = client->QueryCorvelDataWithKey("search_engine");
  if (values.empty()) return std::nullopt;
  const std::string language = DeviceLanguage();
  // Three ranks of match, of which the first non-empty one is used alone. With the device language
  // "en-US", the locale "en-us" is exact, "en" is a prefix, and an engine without a locale is
  // global.
  std::vector<Dictionary> exact, prefix, global;
  for (const std::string& value : values) {
    Dictionary engine = ParseEngine(value);
    const Value* locale = engine.Find("locale");
    if (!locale) {
      global.push_back(std::move(engine));
      continue;
    }
    // A flag "locale" (no text) matches no language.
    const std::string* text = locale->StringPtr();
    if (!text || text->empty()) continue;
    if (strcasecmp(text->c_str(), language.c_str()) == 0) {
      exact.push_back(std::move(engine));
    } else if (language.compare(0, text->size(), *text) == 0) {
      prefix.push_back(std::move(engine));
    }
  }
  for (auto* list : {&exact, &prefix, &global}) {
    if (!list->empty()) {
      m_engines = std::move(*list);
      break;
    }
  }
  // Still unset when no engine matched; the next call then parses the values again.
  return m_engines;
}

int HLBrowserViewController::GetDefaultSearchEngine() const {
  PLATFORM_MAIN_ONLY();
  auto text = platform::ReadWholeFile(ChoicePath(), 4096, false);
  if (!text || !m_engines) return -1;
  for (size_t i = 0; i < m_engines->size(); ++i) {
    if (StringOf((*m_engines)[i], "id") == *text) return static_cast<int>(i);
  }
  return -1;
}

void HLBrowserViewController::SetDefaultSearchEngine(int index) {
  PLATFORM_MAIN_ONLY();
  if (!m_engines || m_engines->empty()) return;
  const bool inList = index >= 0 && index < static_cast<int>(m_engines->size());
  if (inList) {
    platform::WriteFileAtomically(ChoicePath(), StringOf((*m_engines)[index], "id"));
  } else {
    unlink(ChoicePath().c_str());
  }
  // An index outside the list applies the first engine, the same fallback that OnCorvelDataUpdated
  // uses when no choice is stored.
  UpdateSearchEngineUrl((*m_engines)[inList ? index : 0]);
}

// Only the stored choice goes; the client library keeps its current template until an engine is
// applied again.
void HLBrowserViewController::ClearSearchEngine() {
  PLATFORM_MAIN_ONLY();
  unlink(ChoicePath().c_str());
}

void HLBrowserViewController::OnCorvelDataUpdated() {
  PLATFORM_MAIN_ONLY();
  // The reset has to come first, or GetSearchEngines would return the old list. That call also
  // fills m_engines, which GetDefaultSearchEngine needs below.
  m_engines.reset();
  auto list = GetSearchEngines();
  if (!list || list->empty()) return;
  const int index = GetDefaultSearchEngine();
  UpdateSearchEngineUrl((*list)[index >= 0 ? index : 0]);
}

void HLBrowserViewController::UpdateSearchEngineUrl(const Dictionary& engine) {
  const Value* url = engine.Find("url");
  // An engine without a template leaves the one in use.
  if (!url || !url->StringPtr()) return;
  std::string text = *url->StringPtr();
  const std::string language = DeviceLanguage();
  const size_t dash = language.find('-');
  // "en-US" gives the country "US"; a language without a dash, such as "en", gives an empty one.
  const std::string country = dash == std::string::npos ? "" : language.substr(dash + 1);
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"{language}", language}, {"{country}", country}}) {
    // The search resumes behind the inserted text, so a replacement is not scanned again for the
    // same placeholder.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  TalvoClientConfig::SharedInstance()->SetSearchEngineURL(text);
}

}  // namespace talvo
