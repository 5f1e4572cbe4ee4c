/*
 * Keeps the user's recent search words in memory and mirrors them to a property list. Creation
 * reads the file at once on the calling thread; from then on each change edits the list on the
 * main thread and queues a write of the whole list, so the last queued write carries the final
 * state. Suggestions are served from memory alone. Destruction waits for the queued writes.
 */
#include "ui/Search/HLSearchHistory.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <unicode/unistr.h>

#include "platform/foundation/Environment.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/PropertyList.h"
#include "ui/Utility/DirectoryLocations.h"
#include "ui/Utility/HLStoreFiles.h"

namespace talvo {

namespace {

constexpr uint64_t kMaxFileBytes = 4u << 20;

// All or nothing: one element that is not a string rejects the whole array, and Load then treats
// the file as damaged.
std::optional<std::vector<std::string>> KeywordsOf(const std::string& bytes) {
  std::optional<platform::Value> value = platform::PropertyList::Parse(bytes);
  const platform::Array* array = value ? value->ArrayPtr() : nullptr;
  if (!array) return std::nullopt;
  std::vector<std::string> keywords;
  for (const platform::Value& item : *array) {
    const std::string* text = item.StringPtr();
    if (!text) return std::nullopt;
    keywords.push_back(*text);
  }
  return keywords;
}

// Counts code points, not bytes, so "é" counts 1 and not 2 when matches are ordered by length.
int32_t CharacterCount(const std::string& text) { return icu::UnicodeString::fromUTF8(text).countChar32(); }

}  // namespace

std::shared_ptr<HLSearchHistory> HLSearchHistory::SharedInstance() {
  auto made = platform::Environment::Current().GetOrCreate(typeid(HLSearchHistory), [] {
    std::string caches = DirectoryLocations::CachesDirectory();
    return std::static_pointer_cast<void>(Create(caches.empty() ? std::string() : caches + "/" + kFileName));
  });
  return std::static_pointer_cast<HLSearchHistory>(made);
}

std::shared_ptr<HLSearchHistory> HLSearchHistory::Create(std::string path) {
  auto history = platform::Make<HLSearchHistory>(std::move(path));
  history->Load();
  return history;
}

HLSearchHistory::HLSearchHistory(std::string path)
    : m_path(std::move(path)), m_queue(std::make_unique<platform::SerialQueue>("HLSearchHistory")) {}

HLSearchHistory::~HLSearchHistory() { DrainSaves(); }

void HLSearchHistory::Load() {
  // The check parses the bytes and the code below parses them again; since the check passed, the
  // second result is dereferenced without a test.
  auto bytes = HLStoreFiles::ReadOrSetAside(m_path, "HLSearchHistory", kMaxFileBytes,
                                            [](const std::string& b) { return KeywordsOf(b).has_value(); });
  if (!bytes) return;
  m_keywords = *KeywordsOf(*bytes);
  // The front is the most recent, so a longer file loses its oldest entries.
  if (m_keywords.size() > kMaxKeywords) m_keywords.resize(kMaxKeywords);
}

void HLSearchHistory::AddKeyword(const std::string& keyword) {
  PLATFORM_MAIN_ONLY();
  if (keyword.empty()) return;
  // Removing the word first makes a repeat move to the front and frees its place: with 50 words a
  // repeat drops none, while a new word cuts the list to 49 before it goes in.
  m_keywords.erase(std::remove(m_keywords.begin(), m_keywords.end(), keyword), m_keywords.end());
  if (m_keywords.size() >= kMaxKeywords) m_keywords.resize(kMaxKeywords - 1);
  m_keywords.insert(m_keywords.begin(), keyword);
  Save();
}

void HLSearchHistory::RemoveAllKeywords() {
  PLATFORM_MAIN_ONLY();
  m_keywords.clear();
  Save();
}

std::vector<std::string> HLSearchHistory::Suggest(const std::string& text) const {
  PLATFORM_MAIN_ONLY();
  if (text.empty()) return m_keywords;
  std::vector<std::pair<int32_t, std::string>> kept;
  for (const std::string& keyword : m_keywords) {
    if (keyword.compare(0, text.size(), text) == 0) kept.emplace_back(CharacterCount(keyword), keyword);
  }
  // Stable, so among equal lengths the more recent keyword stays first.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [length, keyword] : kept) out.push_back(std::move(keyword));
  return out;
}

void HLSearchHistory::Save() {
  if (m_path.empty()) return;
  // The task gets its own copy of path and list, so it touches no member while the main thread
  // goes on changing the keywords.
  platform::Array copy;
  for (const std::string& keyword : m_keywords) copy.Append(keyword);
  m_queue->Post([path = m_path, copy = std::move(copy)] {
    if (!platform::PropertyList::WriteFileAtomically(path, platform::Value(copy), platform::PropertyList::Format::kXml)) {
      platform::LogWrite("Save search history to '" + path + "' failed.");
    }
  });
}

void HLSearchHistory::DrainSaves() { HLStoreFiles::Drain(*m_queue); }

}  // namespace talvo
