/*
 * Remembers HTTP authentication logins in two halves joined by one key made from host and realm.
 * SetCredential puts the user name in the map and the password in the secret store, then rewrites
 * the whole file from the map; Query finds the user name first and fetches the password by the
 * same key. Load runs from the constructor, and Reset clears both halves before it saves.
 */
#include "clientlib/ZRBrowserAuthCache.h"

#include <utility>

#include "clientlib/TalvoClientConfig.h"
#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/String.h"

namespace talvo {

namespace {
// Starts the account name of each password item made here, so that Reset can remove them by prefix
// without knowing their keys. Items stored under another prefix would no longer be found or
// removed.
constexpr std::string_view kSecretPrefix = "_talvo_http_auth_";

bool Persistable(std::string_view text) {
  return platform::IsValidUtf8(text) && text.find('\0') == std::string_view::npos;
}
}  // namespace

std::shared_ptr<ZRBrowserAuthCache> ZRBrowserAuthCache::SharedInstance() {
  PLATFORM_MAIN_ONLY();
  // Asked before Shared() makes the instance, so the query is installed once and a later call does
  // not replace one set by other code.
  bool made = !platform::Singleton<ZRBrowserAuthCache>::IfExists();
  auto cache = platform::Singleton<ZRBrowserAuthCache>::Shared();
  if (made) {
    // The user's choice in the client settings; off while there are none.
    cache->SetSavePasswordEnabledQuery([] {
      auto settings = TalvoClientConfig::IfExists();
      return settings && settings->EnableSavePassword();
    });
  }
  return cache;
}

ZRBrowserAuthCache::ZRBrowserAuthCache(std::string path, std::shared_ptr<platform::SecretStore> secrets)
    : m_path(std::move(path)), m_secrets(std::move(secrets)) {
  PLATFORM_MAIN_ONLY();
  Load();
}

std::string ZRBrowserAuthCache::PersistFilePath() {
  return platform::StandardDirectoryPath(platform::StandardDirectory::kDocuments) + "/.browserAuthCache";
}

void ZRBrowserAuthCache::SetSavePasswordEnabledQuery(std::function<bool()> query) {
  PLATFORM_MAIN_ONLY();
  m_savePasswordEnabled = std::move(query);
}

// The tab keeps host and realm apart: "a" with "bc" and "ab" with "c" would otherwise share the
// key "abc".
std::string ZRBrowserAuthCache::KeyOf(std::string_view host, std::string_view realm) {
  std::string key(host);
  key += '\t';
  key += realm;
  return key;
}

std::string ZRBrowserAuthCache::SecretAccountOf(const std::string& key) { return std::string(kSecretPrefix) + key; }

void ZRBrowserAuthCache::Load() {
  PLATFORM_MAIN_ONLY();
  m_cache.clear();
  std::optional<platform::Value> root = platform::PropertyList::ReadFile(m_path);
  const platform::Dictionary* entries = root ? root->DictionaryPtr() : nullptr;
  // The map is already cleared here, so a file without a dictionary at its root leaves no entries
  // from an earlier load.
  if (!entries) return;
  for (const auto& [key, value] : *entries) {
    const platform::Dictionary* entry = value.DictionaryPtr();
    // An entry that is not a dictionary, or has no text as its user name, is skipped and the
    // others still load.
    const std::string* username = entry ? entry->Get("username").StringPtr() : nullptr;
    if (username) m_cache[key] = *username;
  }
}

void ZRBrowserAuthCache::Save() {
  PLATFORM_MAIN_ONLY();
  platform::Dictionary entries;
  for (const auto& [key, username] : m_cache) {
    // A property list holds UTF-8 without NUL only: one such entry must not
    // keep every other from the file (it lives in memory until the exit).
    if (!Persistable(key) || !Persistable(username)) continue;
    entries.Set(key, platform::Dictionary{{"username", username}});
  }
  std::string directory = m_path.substr(0, m_path.rfind('/'));
  if (!directory.empty()) platform::MakeDirectories(directory);
  platform::PropertyList::WriteFileAtomically(m_path, platform::Value(std::move(entries)),
                                              platform::PropertyList::Format::kXml);
}

void ZRBrowserAuthCache::Reset() {
  PLATFORM_MAIN_ONLY();
  m_cache.clear();
  if (m_secrets) m_secrets->RemoveGenericWithPrefix(kSecretPrefix, nullptr);
  Save();
}

void ZRBrowserAuthCache::SetCredential(std::string_view username, std::string_view password, std::string_view host,
                                       std::string_view realm) {
  PLATFORM_MAIN_ONLY();
  if (!m_savePasswordEnabled || !m_savePasswordEnabled()) return;
  std::string key = KeyOf(host, realm);
  m_cache[key] = std::string(username);
  if (m_secrets) {
    platform::GenericSecret item{SecretAccountOf(key), "", "", std::string(password)};
    // An update that does not succeed, as when the item does not exist yet, is followed by an add.
    if (m_secrets->UpdateGeneric(item) != platform::SecretStatus::kOk) m_secrets->AddGeneric(item);
  }
  Save();
}

bool ZRBrowserAuthCache::Query(std::string_view host, std::string_view realm, std::string* username,
                               std::string* password) {
  PLATFORM_MAIN_ONLY();
  std::string key = KeyOf(host, realm);
  auto it = m_cache.find(key);
  if (it == m_cache.end()) return false;
  if (username) *username = it->second;
  if (password) {
    platform::GenericSecret item;
    // A user name can be found without its password, for instance when there is no secret store;
    // Query then still returns true and hands back an empty password.
    bool found = m_secrets && m_secrets->FindGeneric(SecretAccountOf(key), &item) == platform::SecretStatus::kOk;
    *password = found ? item.data : std::string();
  }
  return true;
}

}  // namespace talvo
