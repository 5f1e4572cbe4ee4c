#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/security/SecretStore.h"

namespace talvo {

// User names and passwords typed into HTTP authentication prompts, by host
// and realm, so the next prompt for the same pair can be answered. The file
// ".browserAuthCache" in the documents directory (a property list, 0600,
// replaced atomically) keeps host, realm and user name; each password is an
// item of this application in the secret store. Loaded once, saved after
// every store and every reset; a missing or unreadable file gives an empty
// cache, a failed write keeps the entries in memory.
// Threads: main thread only (checked). SharedInstance() belongs to the kit's
// Environment; other instances to whoever made them.
class ZRBrowserAuthCache {
 public:
  static std::shared_ptr<ZRBrowserAuthCache> SharedInstance();

  explicit ZRBrowserAuthCache(std::string path = PersistFilePath(),
                              std::shared_ptr<platform::SecretStore> secrets = platform::SecretStore::Shared());
  ZRBrowserAuthCache(const ZRBrowserAuthCache&) = delete;
  ZRBrowserAuthCache& operator=(const ZRBrowserAuthCache&) = delete;

  static std::string PersistFilePath();

  // Whether the user allows saving passwords (the client settings' flag);
  // until one is installed nothing is saved.
  void SetSavePasswordEnabledQuery(std::function<bool()> query);

  void Load();
  void Save();
  // Forgets every entry and its password; the file then holds an empty
  // dictionary.
  void Reset();

  // Replaces the entry of host and realm; ignored while saving is off.
  void SetCredential(std::string_view username, std::string_view password, std::string_view host,
                     std::string_view realm);
  // False when host and realm (exact texts) have no entry; the outputs are
  // then untouched. Either output may be null.
  bool Query(std::string_view host, std::string_view realm, std::string* username, std::string* password);

 private:
  static std::string KeyOf(std::string_view host, std::string_view realm);
  static std::string SecretAccountOf(const std::string& key);

  const std::string m_path;
  const std::shared_ptr<platform::SecretStore> m_secrets;
  std::function<bool()> m_savePasswordEnabled;
  // "host<TAB>realm" -> user name.
  std::map<std::string, std::string, std::less<>> m_cache;
};

}  // namespace talvo
