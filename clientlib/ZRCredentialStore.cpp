/*
 * Keeps credentials in the platform's secret store, with one cached wrapper per key in use. Each
 * ZRCredentialStore call takes the lock, finds or makes the wrapper for its key, and lets that
 * wrapper read, write or remove the stored item. A cached wrapper answers loads from its held copy
 * without asking the store again, so removals must also drop the cache entry.
 */
#include "clientlib/ZRCredentialStore.h"

#include <utility>
#include <vector>

#include "platform/foundation/Log.h"

namespace talvo {

using platform::SecretStatus;

ZRKeychainItemWrapper::ZRKeychainItemWrapper(platform::SecretStore& store, std::string identifier,
                                             std::string_view /*accessGroup*/)
    : m_store(store), m_identifier(std::move(identifier)) {
  if (m_store.FindGeneric(m_identifier, &m_held) != SecretStatus::kOk) {
    ResetKeychainItem();
    // The reset leaves the account empty, and ResetKeychainItem skips the store for an empty
    // account. Naming it again lets a later delete still reach the store even though this search
    // failed.
    m_held.account = m_identifier;
  }
}

SecretStatus ZRKeychainItemWrapper::SetSecret(std::string_view secret) {
  if (m_held.data == secret) return SecretStatus::kOk;
  m_held.data = std::string(secret);
  return WriteToKeychain();
}

// Searches first to choose between adding and updating, and returns the status of that write, not
// of the search.
SecretStatus ZRKeychainItemWrapper::WriteToKeychain() {
  platform::GenericSecret found;
  SecretStatus status = m_store.FindGeneric(m_identifier, &found);
  platform::GenericSecret item = m_held;
  // After a reset the held account is empty, so the key is taken from m_identifier, which never
  // changes.
  item.account = m_identifier;
  // Any failed search counts as not found, as when the item was opened.
  if (status != SecretStatus::kOk) {
    status = m_store.AddGeneric(item);
    if (status != SecretStatus::kOk) {
      platform::LogWrite(std::string("Couldn't add the Keychain Item. ") + platform::SecretStatusName(status));
    }
  } else {
    status = m_store.UpdateGeneric(item);
    if (status != SecretStatus::kOk) {
      platform::LogWrite(std::string("Couldn't update the Keychain Item. ") + platform::SecretStatusName(status));
    }
  }
  return status;
}

void ZRKeychainItemWrapper::ResetKeychainItem() {
  if (!m_held.account.empty()) {
    SecretStatus status = m_store.RemoveGeneric(m_held.account);
    // A missing item already meets the goal of a delete, so it is not logged as a problem.
    if (status != SecretStatus::kOk && status != SecretStatus::kNotFound) {
      platform::LogWrite("Problem deleting current dictionary.");
    }
  }
  // Emptied even when the removal failed. With the account gone, a second reset does not touch the
  // store.
  m_held = platform::GenericSecret{};
}

void ZRKeychainItemWrapper::RemoveKeychainItems(platform::SecretStore& store, std::string_view prefix) {
  std::vector<std::string> removed;
  SecretStatus status = store.RemoveGenericWithPrefix(prefix, &removed);
  // Logged before the status is checked, so accounts reported as removed appear even if the call
  // as a whole failed.
  for (const std::string& account : removed) platform::LogWrite("Remove keychain item [" + account + "]");
  if (status != SecretStatus::kOk) {
    platform::LogWrite("Remove keychain item failed. [" + std::string(prefix) + "]");
  }
}

// With a null store, saves and deletes do nothing and loads return an empty string. The wrappers
// keep a plain reference to the store; m_store is declared before m_items, so it is released after
// them.
ZRCredentialStore::ZRCredentialStore(std::shared_ptr<platform::SecretStore> store) : m_store(std::move(store)) {}

void ZRCredentialStore::SaveCredential(std::string_view credential, std::string_view key) {
  if (credential.empty() || !m_store) return;
  std::lock_guard<std::mutex> hold(m_lock);
  auto it = m_items.find(key);
  if (it == m_items.end()) {
    it = m_items.emplace(std::string(key), std::make_unique<ZRKeychainItemWrapper>(*m_store, std::string(key))).first;
  }
  it->second->SetSecret(credential);
}

std::string ZRCredentialStore::LoadCredential(std::string_view key) {
  if (!m_store) return {};
  std::lock_guard<std::mutex> hold(m_lock);
  auto it = m_items.find(key);
  if (it != m_items.end()) return it->second->Secret();
  auto item = std::make_unique<ZRKeychainItemWrapper>(*m_store, std::string(key));
  std::string secret = item->Secret();
  // Only a non-empty secret is cached. An empty or failed read is tried again at the next load, so
  // a slot filled later or readable later is still found.
  if (!secret.empty()) m_items.emplace(std::string(key), std::move(item));
  return secret;
}

void ZRCredentialStore::DeleteCredential(std::string_view key) {
  if (!m_store) return;
  std::lock_guard<std::mutex> hold(m_lock);
  auto it = m_items.find(key);
  if (it != m_items.end()) {
    it->second->ResetKeychainItem();
    m_items.erase(it);
    return;
  }
  // An uncached key may still have a stored item, so a temporary wrapper is opened just to remove
  // it.
  ZRKeychainItemWrapper(*m_store, std::string(key)).ResetKeychainItem();
}

void ZRCredentialStore::RemoveItemsWithPrefix(std::string_view prefix) {
  if (!m_store) return;
  std::lock_guard<std::mutex> hold(m_lock);
  ZRKeychainItemWrapper::RemoveKeychainItems(*m_store, prefix);
  // Cached slots of that prefix would answer loads with removed secrets.
  for (auto it = m_items.begin(); it != m_items.end();) {
    // substr stops at the key's end, so a key shorter than the prefix is kept: \"ab\" does not
    // match \"abc\". An empty prefix matches every key. erase returns the following entry, which
    // keeps the iterator valid.
    it = std::string_view(it->first).substr(0, prefix.size()) == prefix ? m_items.erase(it) : std::next(it);
  }
}

}  // namespace talvo
