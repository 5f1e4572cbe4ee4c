#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "app/RepPasswordStore.h"
#include "base/memory/SmartPointer.h"
#include "base/system/FileSystem.h"
#include "base/task/SequenceChecker.h"
#include "base/thread/Lock.h"
#include "base/thread/ThreadAnnotations.h"

namespace quorvex {

class BrowserClient;
class BrowserClientDelegate;

struct BrowserPasswordKeeperOptions {
  // Saved logins kept at once; a new key beyond it is refused (logged).
  size_t maxForms = 10000;
  // A saved-login file larger than this is not read (it loads as empty).
  uint64_t maxFileBytes = 64ull << 20;
  // Record bytes of one saved login as the server sends it, its password
  // included; a larger one is refused (logged) and nothing of it is kept.
  uint64_t maxFormBytes = 16ull << 10;
  // Record bytes of the saved logins kept at once, each counted as it came
  // (its password included: it goes to the credential store; a form read
  // from the file counts without it). A form that would pass it is refused
  // (logged). Never more than the file bound less the map's head, so the
  // file written always loads.
  uint64_t maxTotalBytes = 8ull << 20;
};

// The device's saved logins: a map from key to form that never holds a
// password. A password the server saves goes to the delegate's credential
// store under credential_keys::kPasswordPrefix and the key; the answer to the server's request
// for a form carries a filled copy. The map is written to the saved-login file
// ("passwordformV1" map form, replaced atomically, mode 0600) and sent to each
// new session. The map is bounded in count and in bytes, per form and in
// all.
//
// Threads: LoadPasswordForm and ClearPasswords on the main thread at connect
// and on the user's clear; the store's add and get reports on the sessions'
// socket thread (both checked); the store's delete report on whichever
// thread closes the session's context (its socket thread, or the thread
// letting go of the context last when a client shuts down), so it is not
// bound to that thread; SavePasswordForm and GetForms on either. The map and the current store are guarded by
// m_lock, which no delegate call is made under; file writes are serialised by
// m_fileLock, so the file always ends with the newest map. A clear racing a
// save of the same key may leave that key without a password (asked for, it
// is answered with an empty one). Owned by the browser client for the life
// of the process; the credential store (the delegate) must outlive it.
class BrowserPasswordKeeper final : public RepPasswordStoreCallback {
 public:
  BrowserPasswordKeeper(BrowserClientDelegate* delegate, BrowserClient* client, FileSystem::PathString file,
                        BrowserPasswordKeeperOptions options = {});
  BrowserPasswordKeeper(const BrowserPasswordKeeper&) = delete;
  BrowserPasswordKeeper& operator=(const BrowserPasswordKeeper&) = delete;

  // For each new session: store becomes the one answers go through; the map
  // is read from the file when empty and sent through store, without
  // passwords.
  void LoadPasswordForm(SmartPointer<RepPasswordStore> store);
  // Tells the current store, deletes every saved password from the
  // credential store, empties the map and saves it.
  void ClearPasswords();
  // Writes the map to the file now; false when nothing was written.
  bool SavePasswordForm();
  // Without a keeper (no browser client): replaces the saved-login file with
  // an empty map, never through a link. The passwords are the credential
  // store's to remove. Any thread; false when nothing was written.
  static bool ClearFile(const FileSystem::PathString& file);

  // A copy of the map (no passwords).
  RepPasswordForms GetForms() const;

  // RepPasswordStoreCallback.
  void OnDeleteRepPasswordStore(SmartPointer<RepPasswordStore> store) override;
  void OnAddPasswordForm(const RepPasswordForm& form) override;
  void OnGetPasswordForm(const std::string& key) override;

 private:
  // The smaller of the byte bounds: the options' and the file's.
  uint64_t ByteBound() const;
  // Drops the forms of read past the per-form and total byte bounds (in key
  // order, the last go) and counts the rest.
  void TrimAndCount(RepPasswordForms& read) REQUIRES(m_lock);

  BrowserClientDelegate* const m_delegate;
  BrowserClient* const m_client;
  const FileSystem::PathString m_file;
  const BrowserPasswordKeeperOptions m_options;
  mutable Lock m_lock;
  RepPasswordForms m_forms GUARDED_BY(m_lock);
  SmartPointer<RepPasswordStore> m_store GUARDED_BY(m_lock);
  // The bytes counted for each kept key, and their sum.
  std::map<std::string, uint64_t> m_formBytes GUARDED_BY(m_lock);
  uint64_t m_bytes GUARDED_BY(m_lock) = 0;
  // Held from taking the map's bytes to the end of their write.
  Lock m_fileLock;
  QV_SEQUENCE_CHECKER(m_socketSequence);
};

}  // namespace quorvex
