/*
 * Keeps a client's cookies in memory and mirrors the list to one private file. LoadCookie fills
 * the list from that file, drops dead entries and hands the rest to the store; add, delete and
 * update notices then change the list, moving to the main thread first if they come from
 * elsewhere. With m_persistOnChange set, a change arms a delayed save, so a burst of changes ends
 * in one write.
 */
#include "client/BrowserCookieKeeper.h"

#include <algorithm>
#include <utility>

#include "base/system/PlatformUtil.h"
#include "base/task/TaskRunner.h"
#include "base/thread/Thread.h"
#include "client/PrivateFile.h"
#include "client/public/BrowserClientDelegate.h"
#include "platform/foundation/Clock.h"

namespace quorvex {

BrowserCookieKeeper::BrowserCookieKeeper(BrowserClientDelegate* delegate, BrowserClient* client,
                                         FileSystem::PathString file, BrowserCookieKeeperOptions options)
    : m_delegate(delegate), m_client(client), m_file(std::move(file)), m_options(options) {}

BrowserCookieKeeper::~BrowserCookieKeeper() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  // Posted changes and the delayed save are bound weakly to this keeper; cutting the bindings here
  // keeps them from running on a destroyed object.
  InvalidateWeakBindings();
}

void BrowserCookieKeeper::SetPersistOnChange(bool on) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  m_persistOnChange = on;
}

const Cookies& BrowserCookieKeeper::GetCookies() const {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  return m_cookies;
}

bool BrowserCookieKeeper::IsSavePending() const {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  return m_delayedSave.IsPending();
}

// Replaces m_cookies only after the whole file has parsed; a failed read or a broken list leaves
// it as it was.
void BrowserCookieKeeper::ReadFile() {
  BlockStream bytes;
  if (private_file::Read(m_file, m_options.maxFileBytes, true, bytes) != private_file::ReadResult::kRead) return;
  BlockStream::Iterator it = bytes.GetIterator();
  Cookies read;
  if (!read.LoadFromStream(it)) {
    DebugStringPrintf("WARNING! BrowserCookieKeeper ignored %s: not a whole cookie list.", m_file.c_str());
    return;
  }
  // AddCookie appends, so the front holds the oldest: with 5 read and a limit of 3, the first 2
  // go.
  if (read.size() > m_options.maxCookies) read.erase(read.begin(), read.end() - m_options.maxCookies);
  m_cookies = std::move(read);
}

void BrowserCookieKeeper::LoadCookie(RepCookieStore* store) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  // A filled list is not read again, as the file may lack changes that are still unsaved.
  if (m_cookies.empty()) ReadFile();
  const long long now = Cookie::ToCookieTime(static_cast<long>(platform::Clock::WallMicros() / 1000000));
  // Session cookies go too, and an expiry equal to now already counts as expired.
  std::erase_if(m_cookies, [now](const Cookie& cookie) { return !cookie.persistent || cookie.expiry <= now; });
  if (m_delegate) m_delegate->OnBrowserClientBeforeUploadCookies(m_client, m_cookies);
  if (store) store->LoadCookies(m_cookies);
}

bool BrowserCookieKeeper::SaveCookie() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  BlockStream bytes;
  m_cookies.SaveToStream(&bytes, true);
  return private_file::Write(m_file, bytes, true);
}

void BrowserCookieKeeper::ClearCookies() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  m_cookies.clear();
  // Saved at once, whatever m_persistOnChange says: LoadCookie reads the file when the list is
  // empty and would bring the old cookies back.
  SaveCookie();
}

void BrowserCookieKeeper::OnAddCookie(const Cookie& cookie) {
  if (!WaitableThread::InMainThread()) {
    TaskRunner::PostClosureInMainThread(FROM_HERE, BindWeak(this, &BrowserCookieKeeper::AddCookie, cookie));
    return;
  }
  AddCookie(cookie);
}

void BrowserCookieKeeper::OnDeleteCookie(const Cookie& cookie) {
  if (!WaitableThread::InMainThread()) {
    TaskRunner::PostClosureInMainThread(FROM_HERE, BindWeak(this, &BrowserCookieKeeper::DeleteCookie, cookie));
    return;
  }
  DeleteCookie(cookie);
}

void BrowserCookieKeeper::OnUpdateCookie(const Cookie& cookie) {
  if (!WaitableThread::InMainThread()) {
    TaskRunner::PostClosureInMainThread(FROM_HERE, BindWeak(this, &BrowserCookieKeeper::UpdateCookie, cookie));
    return;
  }
  UpdateCookie(cookie);
}

void BrowserCookieKeeper::AddCookie(const Cookie& cookie) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  auto equivalent = std::find_if(m_cookies.begin(), m_cookies.end(),
                                 [&cookie](const Cookie& kept) { return kept.IsEquivalent(cookie); });
  // Erasing before the size check means a replacement evicts nothing: with 3 of 3 held, the list
  // drops to 2 and returns to 3, the new cookie last.
  if (equivalent != m_cookies.end()) m_cookies.erase(equivalent);
  // The empty check matters for a limit of 0, where there may be nothing to erase; the newest
  // cookie is then still kept.
  if (m_cookies.size() >= m_options.maxCookies && !m_cookies.empty()) {
    DebugStringPrintf("WARNING! BrowserCookieKeeper holds %zu cookies; the oldest goes.", m_cookies.size());
    m_cookies.erase(m_cookies.begin());
  }
  m_cookies.push_back(cookie);
  if (m_persistOnChange) DelayedSaveCookie();
}

void BrowserCookieKeeper::DeleteCookie(const Cookie& cookie) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  std::erase_if(m_cookies, [&cookie](const Cookie& kept) { return kept.time1 == cookie.time1; });
  if (m_persistOnChange) DelayedSaveCookie();
}

void BrowserCookieKeeper::UpdateCookie(const Cookie& cookie) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  // Takes over time2 alone and leaves the position, so an update does not save a cookie from
  // eviction. An unknown cookie is not added.
  for (Cookie& kept : m_cookies) {
    if (kept.time1 == cookie.time1) kept.time2 = cookie.time2;
  }
  if (m_persistOnChange) DelayedSaveCookie();
}

// Later changes do not push a pending save back: with a delay of 1000 ms, changes at 0 and 300 ms
// are both written at about 1000.
void BrowserCookieKeeper::DelayedSaveCookie() {
  if (m_delayedSave.IsPending()) return;
  TaskRunner::PostDelayedClosureInMainThread(
      FROM_HERE, m_delayedSave.Wrap(BindWeak(this, &BrowserCookieKeeper::DoDelayedSaveCookie)), m_options.saveDelayMs);
}

void BrowserCookieKeeper::DoDelayedSaveCookie() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  SaveCookie();
}

}  // namespace quorvex
