#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/security/SecretStore.h"

namespace talvo {

// One slot of the engine's credentials: a generic secret item whose account
// is the slot's key. Holds the item as last read or written; a write that
// changes nothing does not reach the store.
// Threads: used by one thread at a time (ZRCredentialStore holds its lock
// around every use). Owned by the credential store's cache or by the one
// call that made it.
class ZRKeychainItemWrapper {
 public:
  // Opens the item of identifier, or holds an empty one under that account.
  // accessGroup is accepted for the callers' sake; items here belong to this
  // application alone.
  ZRKeychainItemWrapper(platform::SecretStore& store, std::string identifier, std::string_view accessGroup = {});

  // Replaces the held secret and writes the item: kOk when the held value
  // was already equal (nothing written), else the store's status.
  platform::SecretStatus SetSecret(std::string_view secret);
  const std::string& Secret() const { return m_held.data; }
  const std::string& Account() const { return m_held.account; }

  // Deletes the item (a missing one is fine) and empties the held fields.
  void ResetKeychainItem();
  platform::SecretStatus WriteToKeychain();

  // Removes every item of this application whose account starts with prefix,
  // logging each account removed.
  static void RemoveKeychainItems(platform::SecretStore& store, std::string_view prefix);

 private:
  platform::SecretStore& m_store;
  std::string m_identifier;
  platform::GenericSecret m_held;
};

// The engine's credential slots (saved-login passwords, provider and cloud
// tokens, sync credentials) kept as secret items, with a cache of the slots
// in use. Failures never reach the engine: a failed load reads as empty, a
// failed save or delete is logged. Secrets are never logged.
// Threads: any; the engine asks from the main thread and its socket thread,
// so every call holds one lock and answers synchronously. Owned by the
// application object; the store it uses must outlive it.
class ZRCredentialStore {
 public:
  explicit ZRCredentialStore(std::shared_ptr<platform::SecretStore> store = platform::SecretStore::Shared());
  ZRCredentialStore(const ZRCredentialStore&) = delete;
  ZRCredentialStore& operator=(const ZRCredentialStore&) = delete;

  // An empty credential is ignored: only DeleteCredential clears a slot.
  void SaveCredential(std::string_view credential, std::string_view key);
  // "" when the slot is empty or cannot be read.
  std::string LoadCredential(std::string_view key);
  void DeleteCredential(std::string_view key);

  // The app's clear-all-data path: every item whose key starts with prefix.
  void RemoveItemsWithPrefix(std::string_view prefix);

 private:
  const std::shared_ptr<platform::SecretStore> m_store;
  std::mutex m_lock;
  std::map<std::string, std::unique_ptr<ZRKeychainItemWrapper>, std::less<>> m_items;
};

}  // namespace talvo
