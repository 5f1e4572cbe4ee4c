/*
 * Keeps saved login forms in a map in memory and in a file, both without passwords, while the
 * passwords themselves go to the delegate's credential storage under a prefixed key.
 * LoadPasswordForm fills the map and hands it to the store; after that the store's reports add
 * forms or ask for one, and the password is joined to the form again only for the answer. Main
 * thread and socket thread share the map, its byte counts and the store pointer under m_lock,
 * which is released before the store, the delegate or the file is used.
 */
#include "client/browser/BrowserPasswordKeeper.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/system/PlatformUtil.h"
#include "base/thread/ThreadCheck.h"
#include "client/browser/BrowserCredentialKeys.h"
#include "client/browser/PrivateFile.h"
#include "client/public/BrowserClientDelegate.h"

namespace quorvex {

BrowserPasswordKeeper::BrowserPasswordKeeper(BrowserClientDelegate* delegate, BrowserClient* client,
                                             FileSystem::PathString file, BrowserPasswordKeeperOptions options)
    : m_delegate(delegate), m_client(client), m_file(std::move(file)), m_options(options) {
  // Made on the main thread; the store's reports come on the socket thread.
  QV_DETACH_FROM_SEQUENCE(m_socketSequence);
}

RepPasswordForms BrowserPasswordKeeper::GetForms() const {
  ScopeLocker locker(m_lock);
  return m_forms;
}

// The file is read only while the map is empty, so a later store gets the forms already in memory.
void BrowserPasswordKeeper::LoadPasswordForm(SmartPointer<RepPasswordStore> store) {
  QV_ASSERT_MAIN_THREAD();
  bool readFile;
  {
    ScopeLocker locker(m_lock);
    m_store = store;
    readFile = m_forms.empty();
  }
  RepPasswordForms read;
  if (readFile) {
    BlockStream bytes;
    if (private_file::Read(m_file, m_options.maxFileBytes, false, bytes) == private_file::ReadResult::kRead) {
      BlockStream::Iterator it = bytes.GetIterator();
      if (!read.LoadFromStream(it)) {
        DebugStringPrintf("WARNING! BrowserPasswordKeeper ignored %s: not a whole form map.", m_file.c_str());
        // Entries read before the failure are dropped too, so a damaged file counts as an empty
        // map.
        read.clear();
      }
    }
    // A file from elsewhere may hold passwords; the map never does.
    for (auto& [key, form] : read) form.password.clear();
  }
  RepPasswordForms forms;
  {
    ScopeLocker locker(m_lock);
    // Checked again because the file was read without the lock: if a form was added meanwhile, the
    // map in memory wins and what was read is discarded.
    if (readFile && m_forms.empty()) {
      while (read.size() > m_options.maxForms) read.erase(std::prev(read.end()));
      TrimAndCount(read);
      m_forms = std::move(read);
    }
    forms = m_forms;
  }
  if (store) store->LoadPasswordForm(forms);
}

// The smaller of the total limit and what the file limit leaves after the map's head. With a total
// limit of 800 and a file limit of 500 bytes above the head, the bound is 500; a file limit no
// larger than the head gives 0.
uint64_t BrowserPasswordKeeper::ByteBound() const {
  constexpr uint64_t kMapHead = RepPasswordForms::kRepPasswordFormsSigSize + sizeof(int32_t);
  const uint64_t fileBound = m_options.maxFileBytes > kMapHead ? m_options.maxFileBytes - kMapHead : 0;
  return std::min(m_options.maxTotalBytes, fileBound);
}

void BrowserPasswordKeeper::TrimAndCount(RepPasswordForms& read) {
  const uint64_t bound = ByteBound();
  m_formBytes.clear();
  m_bytes = 0;
  for (auto it = read.begin(); it != read.end();) {
    const uint64_t bytes = it->second.RecordBytes();
    // m_bytes never passes bound here, so the subtraction can't wrap. With a bound of 1000 and 900
    // counted, a form of 150 is dropped, yet a later one of 80 still fits.
    if (bytes > m_options.maxFormBytes || bytes > bound - m_bytes) {
      DebugStringPrintf("WARNING! BrowserPasswordKeeper dropped a saved login of %llu bytes read from %s.",
                        static_cast<unsigned long long>(bytes), m_file.c_str());
      it = read.erase(it);
      continue;
    }
    m_formBytes[it->first] = bytes;
    m_bytes += bytes;
    ++it;
  }
}

void BrowserPasswordKeeper::ClearPasswords() {
  QV_ASSERT_MAIN_THREAD();
  SmartPointer<RepPasswordStore> store;
  std::vector<std::string> keys;
  {
    ScopeLocker locker(m_lock);
    store = m_store;
    // The keys are copied before the map is emptied, since the credentials are deleted by key
    // after the lock is released.
    for (const auto& [key, form] : m_forms) keys.push_back(key);
    m_forms.clear();
    m_formBytes.clear();
    m_bytes = 0;
  }
  if (store) store->Clear();
  if (m_delegate) {
    for (const std::string& key : keys)
      m_delegate->OnBrowserClientDeleteCredential(m_client, std::string(credential_keys::kPasswordPrefix) + key);
  }
  SavePasswordForm();
}

bool BrowserPasswordKeeper::SavePasswordForm() {
  // Held from the snapshot to the end of the write, so a save on another thread can't put an older
  // map over a newer one. It is taken before m_lock.
  ScopeLocker fileLocker(m_fileLock);
  BlockStream bytes;
  {
    ScopeLocker locker(m_lock);
    m_forms.SaveToStream(&bytes);
  }
  return private_file::Write(m_file, bytes, false);
}

bool BrowserPasswordKeeper::ClearFile(const FileSystem::PathString& file) {
  BlockStream bytes;
  RepPasswordForms().SaveToStream(&bytes);
  return private_file::Write(file, bytes, false);
}

void BrowserPasswordKeeper::OnDeleteRepPasswordStore(SmartPointer<RepPasswordStore> store) {
  // From the thread that closes the context (see the header): only the
  // store pointer changes, under the lock.
  ScopeLocker locker(m_lock);
  // A store set since by LoadPasswordForm stays when an earlier one is deleted.
  if (m_store == store) m_store = nullptr;
}

void BrowserPasswordKeeper::OnAddPasswordForm(const RepPasswordForm& form) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_socketSequence);
  // Counted as it came, its password included.
  const uint64_t bytes = form.RecordBytes();
  if (bytes > m_options.maxFormBytes) {
    DebugStringPrintf("WARNING! BrowserPasswordKeeper refused a saved login of %llu bytes.",
                      static_cast<unsigned long long>(bytes));
    return;
  }
  {
    ScopeLocker locker(m_lock);
    // A full map still takes a form whose key it already holds, as that replaces an entry.
    if (m_forms.size() >= m_options.maxForms && m_forms.find(form.key) == m_forms.end()) {
      DebugStringPrintf("WARNING! BrowserPasswordKeeper holds %zu saved logins; a new one was refused.",
                        m_forms.size());
      return;
    }
    auto counted = m_formBytes.find(form.key);
    const uint64_t others = m_bytes - (counted == m_formBytes.end() ? 0 : counted->second);
    // The form's own old size doesn't count against it: with a bound of 1000, 900 held and 200 of
    // them under this key, up to 300 fit. The min turns an excess into no room instead of a
    // wrapped difference.
    if (bytes > ByteBound() - std::min(others, ByteBound())) {
      DebugStringPrintf("WARNING! BrowserPasswordKeeper holds %llu bytes of saved logins; one of %llu bytes was refused.",
                        static_cast<unsigned long long>(m_bytes), static_cast<unsigned long long>(bytes));
      return;
    }
  }
  // The password is in the credential store before the form is in the map,
  // so a form found in the map has its password saved.
  if (m_delegate)
    m_delegate->OnBrowserClientSaveCredential(m_client, std::string(credential_keys::kPasswordPrefix) + form.key,
                                              form.password);
  RepPasswordForm kept = form;
  kept.password.clear();
  {
    ScopeLocker locker(m_lock);
    // A clear may have come between: the count starts from what is kept now.
    uint64_t& counted = m_formBytes[form.key];
    // A key not counted yet starts at 0, so one formula serves new and replaced forms: 900 - 200 +
    // 250 gives 950.
    m_bytes = m_bytes - counted + bytes;
    counted = bytes;
    m_forms.insert_or_assign(form.key, std::move(kept));
  }
  SavePasswordForm();
}

void BrowserPasswordKeeper::OnGetPasswordForm(const std::string& key) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_socketSequence);
  RepPasswordForm answer;
  SmartPointer<RepPasswordStore> store;
  {
    ScopeLocker locker(m_lock);
    auto found = m_forms.find(key);
    // An unknown key, or no current store, gets no answer at all.
    if (found == m_forms.end() || !m_store) return;
    answer = found->second;
    store = m_store;
  }
  if (m_delegate)
    m_delegate->OnBrowserClientLoadCredential(m_client, std::string(credential_keys::kPasswordPrefix) + key,
                                              answer.password);
  store->GetPasswordFormResult(answer);
}

}  // namespace quorvex
