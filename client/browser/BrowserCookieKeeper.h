#pragma once

#include <cstddef>
#include <cstdint>

#include "app/RepCookieStore.h"
#include "base/system/FileSystem.h"
#include "base/task/Closure.h"
#include "base/task/SequenceChecker.h"

namespace quorvex {

class BrowserClient;
class BrowserClientDelegate;

struct BrowserCookieKeeperOptions {
  // Cookies kept at once; an add beyond it drops the oldest first. No honest
  // profile comes near it.
  size_t maxCookies = 20000;
  // A cookie file larger than this is not read (it loads as empty).
  uint64_t maxFileBytes = 64ull << 20;
  // Record bytes of the cookies kept at once (session cookies included); an
  // add beyond it drops the oldest persistent cookies first, then the oldest
  // session ones. Never more than the file bound less the list's head, so
  // that the file written always loads.
  uint64_t maxCookieBytes = 64ull << 20;
  // With persistOnChange, the delay from a change to the one write that
  // carries it and every change after it.
  int saveDelayMs = 5000;
};

// The device's cookie list: kept across sessions, uploaded to each new one,
// changed by the server's reports and written to the cookie file ("cookiesV3"
// list form, persistent cookies only, replaced atomically, mode 0600, never
// read or written through a link). The list is bounded in count and in bytes
// so that the file written is always one that loads.
//
// Threads: every operation on the main thread (checked), except the
// RepCookieStoreCallback operations, which the store calls on the session's
// socket thread; they carry a copy of the cookie to the main thread, bound
// weakly, so a report still queued when the keeper dies is dropped. Owned by
// the browser client for the life of the process; dies on the main thread.
class BrowserCookieKeeper final : public RepCookieStoreCallback, public WeakReceiver {
 public:
  // delegate is not owned and must outlive the keeper; client is only passed
  // back to it (may be null).
  BrowserCookieKeeper(BrowserClientDelegate* delegate, BrowserClient* client, FileSystem::PathString file,
                      BrowserCookieKeeperOptions options = {});
  ~BrowserCookieKeeper();
  BrowserCookieKeeper(const BrowserCookieKeeper&) = delete;
  BrowserCookieKeeper& operator=(const BrowserCookieKeeper&) = delete;

  // Write the file a delay after each change (the configuration's
  // persistCookiesOnChange).
  void SetPersistOnChange(bool on);

  // For each new session once its store exists: reads the file when the list
  // is empty, drops session cookies and those expired by now, lets the
  // delegate change the list and uploads it through store (when not null).
  void LoadCookie(RepCookieStore* store);
  // Writes the persistent cookies to the file now. False when nothing was
  // written; the list stays and goes with the next save.
  bool SaveCookie();
  // Empties the list and saves it.
  void ClearCookies();
  // Without a keeper (no browser client): replaces the cookie file with an
  // empty list, never through a link. Any thread; false when nothing was
  // written.
  static bool ClearFile(const FileSystem::PathString& file);

  const Cookies& GetCookies() const;
  bool IsSavePending() const;

  // RepCookieStoreCallback.
  void OnAddCookie(const Cookie& cookie) override;
  void OnDeleteCookie(const Cookie& cookie) override;
  void OnUpdateCookie(const Cookie& cookie) override;

 private:
  void AddCookie(const Cookie& cookie);
  void DeleteCookie(const Cookie& cookie);
  void UpdateCookie(const Cookie& cookie);
  void DelayedSaveCookie();
  void DoDelayedSaveCookie();
  void ReadFile();
  // Drops cookies, oldest persistent ones first, until the list's record
  // bytes are within the bound.
  void TrimToByteBound();
  // Counts the list's record bytes afresh, then trims.
  void RecountAndTrim();
  uint64_t ByteBound() const;

  BrowserClientDelegate* const m_delegate;
  BrowserClient* const m_client;
  const FileSystem::PathString m_file;
  const BrowserCookieKeeperOptions m_options;
  bool m_persistOnChange = false;
  Cookies m_cookies;
  // The record bytes of m_cookies.
  uint64_t m_cookieBytes = 0;
  // The one delayed save; pending from a change until it runs.
  PendingClosure m_delayedSave;
  QV_SEQUENCE_CHECKER(m_sequence);
};

}  // namespace quorvex
