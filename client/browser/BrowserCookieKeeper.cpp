/*
 * Holds the cookie list in memory, oldest at the front, and moves it between the cookie file, new
 * sessions and the server's reports. LoadCookie fills an empty list from the file, filters it,
 * lets the delegate edit it and hands it to the store. Reports enter through the callbacks, hop to
 * the main thread when needed and end in AddCookie, DeleteCookie or UpdateCookie, which may
 * schedule a delayed save. m_cookieBytes shadows the list: code that adds or removes a cookie must
 * adjust it or call RecountAndTrim, since trimming relies on it.
 */
#include "client/browser/BrowserCookieKeeper.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/system/PlatformUtil.h"
#include "base/task/TaskRunner.h"
#include "base/thread/Thread.h"
#include "client/browser/PrivateFile.h"
#include "client/public/BrowserClientDelegate.h"
#include "platform/foundation/Clock.h"

namespace quorvex {

// The list starts empty; the file is first read by LoadCookie.
BrowserCookieKeeper::BrowserCookieKeeper(BrowserClientDelegate* delegate, BrowserClient* client,
                                         FileSystem::PathString file, BrowserCookieKeeperOptions options)
    : m_delegate(delegate), m_client(client), m_file(std::move(file)), m_options(options) {}

BrowserCookieKeeper::~BrowserCookieKeeper() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  // Reports still queued and a delayed save are bound weakly to this keeper; they are cut off
  // while its members still exist.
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

void BrowserCookieKeeper::ReadFile() {
  BlockStream bytes;
  if (private_file::Read(m_file, m_options.maxFileBytes, false, bytes) != private_file::ReadResult::kRead) return;
  BlockStream::Iterator it = bytes.GetIterator();
  // Parsed into a local list, so a damaged file leaves m_cookies as it was.
  Cookies read;
  if (!read.LoadFromStream(it)) {
    DebugStringPrintf("WARNING! BrowserCookieKeeper ignored %s: not a whole cookie list.", m_file.c_str());
    return;
  }
  // Keeps the newest at the back: with 5 cookies read and a bound of 3, the first 2 go.
  if (read.size() > m_options.maxCookies) read.erase(read.begin(), read.end() - m_options.maxCookies);
  m_cookies = std::move(read);
  // A file written under a larger bound is trimmed to this one.
  RecountAndTrim();
}

void BrowserCookieKeeper::RecountAndTrim() {
  m_cookieBytes = 0;
  for (const Cookie& cookie : m_cookies) m_cookieBytes += cookie.RecordBytes();
  TrimToByteBound();
}

uint64_t BrowserCookieKeeper::ByteBound() const {
  constexpr uint64_t kListHead = Cookies::kCookiesSigSize + sizeof(int32_t);
  // The test keeps the unsigned subtraction from wrapping to a huge bound when maxFileBytes is
  // smaller than the list's head.
  const uint64_t fileBound = m_options.maxFileBytes > kListHead ? m_options.maxFileBytes - kListHead : 0;
  return std::min(m_options.maxCookieBytes, fileBound);
}

void BrowserCookieKeeper::TrimToByteBound() {
  const uint64_t bound = ByteBound();
  if (m_cookieBytes <= bound) return;
  DebugStringPrintf("WARNING! BrowserCookieKeeper holds %llu bytes of cookies; the oldest go.",
                    static_cast<unsigned long long>(m_cookieBytes));
  // One pass: the oldest persistent cookies go first, then the oldest
  // session ones while still above the bound.
  uint64_t excess = m_cookieBytes - bound;
  // Marks first and erases later, so indexes stay valid over both passes. With a bound of 100 and
  // persistent 40, session 50, persistent 30 (120 in all), the excess is 20: the first cookie
  // covers it, and 80 bytes remain.
  std::vector<bool> drop(m_cookies.size(), false);
  for (bool persistent : {true, false}) {
    for (size_t i = 0; i < m_cookies.size() && excess > 0; ++i) {
      if (drop[i] || m_cookies[i].persistent != persistent) continue;
      drop[i] = true;
      const uint64_t bytes = m_cookies[i].RecordBytes();
      // Stops at 0, as the last cookie dropped is often larger than the excess left.
      excess = bytes >= excess ? 0 : excess - bytes;
      m_cookieBytes -= bytes;
    }
  }
  size_t index = 0;
  // index is captured by reference, so copies of the predicate share one position; it relies on
  // each cookie being tested once, in list order.
  std::erase_if(m_cookies, [&](const Cookie&) { return drop[index++]; });
}

void BrowserCookieKeeper::LoadCookie(RepCookieStore* store) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  // A list already in memory wins over the file, which may lag behind it.
  if (m_cookies.empty()) ReadFile();
  const long long now = Cookie::ToCookieTime(static_cast<long>(platform::Clock::WallMicros() / 1000000));
  // Keeps persistent cookies that expire strictly after now; one expiring at this very moment
  // goes. The byte count is lowered as each cookie leaves.
  std::erase_if(m_cookies, [this, now](const Cookie& cookie) {
    if (cookie.persistent && cookie.expiry > now) return false;
    m_cookieBytes -= cookie.RecordBytes();
    return true;
  });
  if (m_delegate) {
    m_delegate->OnBrowserClientBeforeUploadCookies(m_client, m_cookies);
    // The delegate may have changed the list.
    RecountAndTrim();
  }
  if (store) store->LoadCookies(m_cookies);
}

bool BrowserCookieKeeper::SaveCookie() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  BlockStream bytes;
  m_cookies.SaveToStream(&bytes, true);
  return private_file::Write(m_file, bytes, false);
}

void BrowserCookieKeeper::ClearCookies() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  m_cookies.clear();
  m_cookieBytes = 0;
  // Written at once, whatever m_persistOnChange says: LoadCookie reads the file whenever the list
  // is empty, so an old file would bring the cookies back.
  SaveCookie();
}

// Works on the file alone; a list held by a live keeper is not changed.
bool BrowserCookieKeeper::ClearFile(const FileSystem::PathString& file) {
  BlockStream bytes;
  Cookies().SaveToStream(&bytes, true);
  return private_file::Write(file, bytes, false);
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
  // One cookie alone above the byte bound is never kept.
  const uint64_t bytes = cookie.RecordBytes();
  // Tested before the list is touched, so a refused cookie leaves its older equivalent in place.
  if (bytes > ByteBound()) {
    DebugStringPrintf("WARNING! BrowserCookieKeeper refused a cookie of %llu bytes.",
                      static_cast<unsigned long long>(bytes));
    return;
  }
  auto equivalent = std::find_if(m_cookies.begin(), m_cookies.end(),
                                 [&cookie](const Cookie& kept) { return kept.IsEquivalent(cookie); });
  // The replaced cookie goes before the count is tested, so replacing one in a full list costs no
  // other cookie. The new one joins at the back and counts as the newest.
  if (equivalent != m_cookies.end()) {
    m_cookieBytes -= equivalent->RecordBytes();
    m_cookies.erase(equivalent);
  }
  // The empty test keeps front() off an empty list when maxCookies is 0.
  if (m_cookies.size() >= m_options.maxCookies && !m_cookies.empty()) {
    DebugStringPrintf("WARNING! BrowserCookieKeeper holds %zu cookies; the oldest goes.", m_cookies.size());
    m_cookieBytes -= m_cookies.front().RecordBytes();
    m_cookies.erase(m_cookies.begin());
  }
  m_cookies.push_back(cookie);
  m_cookieBytes += bytes;
  TrimToByteBound();
  if (m_persistOnChange) DelayedSaveCookie();
}

void BrowserCookieKeeper::DeleteCookie(const Cookie& cookie) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  // Matches on time1 alone, not on IsEquivalent, and removes every cookie that has it.
  std::erase_if(m_cookies, [this, &cookie](const Cookie& kept) {
    if (kept.time1 != cookie.time1) return false;
    m_cookieBytes -= kept.RecordBytes();
    return true;
  });
  if (m_persistOnChange) DelayedSaveCookie();
}

void BrowserCookieKeeper::UpdateCookie(const Cookie& cookie) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  for (Cookie& kept : m_cookies) {
    // Takes over time2 and nothing else; a time1 not in the list adds no cookie.
    if (kept.time1 == cookie.time1) kept.time2 = cookie.time2;
  }
  if (m_persistOnChange) DelayedSaveCookie();
}

void BrowserCookieKeeper::DelayedSaveCookie() {
  // The first change starts the delay and later ones join it without restarting it, so steady
  // changes cannot put the write off. With 5000 ms, changes at 0 and 4000 ms share the write due
  // at 5000 ms.
  if (m_delayedSave.IsPending()) return;
  TaskRunner::PostDelayedClosureInMainThread(
      FROM_HERE, m_delayedSave.Wrap(BindWeak(this, &BrowserCookieKeeper::DoDelayedSaveCookie)), m_options.saveDelayMs);
}

void BrowserCookieKeeper::DoDelayedSaveCookie() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  SaveCookie();
}

}  // namespace quorvex
