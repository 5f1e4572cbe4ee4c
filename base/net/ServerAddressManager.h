#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/memory/SmartPointer.h"
#include "base/net/URLFetcher.h"
#include "base/system/FileSystem.h"
#include "base/task/TaskRunner.h"
#include "base/thread/Lock.h"
#include "base/thread/ThreadAnnotations.h"

namespace quorvex {

// Deployment values the registry starts from: the domain of each address
// theme, the built-in host lists per theme and role, and the help-site host.
// Neutral placeholders until the edition sets them, before the registry is
// first used.
struct ServerAddressDefaults {
  static constexpr int kThemeCount = 2;

  std::string domains[kThemeCount];
  // Per theme: ServerId -> hosts in rotation order.
  std::map<int, std::vector<std::string>> builtIn[kThemeCount];
  std::string helpHost;

  static ServerAddressDefaults& Get();
  // Puts the placeholders back.
  static void RestoreForTesting();
};

// Process-wide registry of the service's host names per server role, kept in
// the cache file "serveraddresses.<theme>" and updated from the address
// server or a configuration-server setting.
//
// Threads: the look-ups, Reset, the setters and UpdateFromCorvelSetting may
// come from any thread; they take m_lock, which guards the table, the
// rotation positions and the update's state. The address-server update
// (UpdateFromPointerServer, CancelUpdate, the fetch's completion) runs on the
// main thread, checked in code. Owned by the process: made by the first
// Instance and never destroyed, except by ResetForTesting on the main
// thread, which cancels a running update first.
class ServerAddressManager final : public URLFetcherCallback {
 public:
  enum ServerId : int {
    kPointerServer = 0,    // "pointer": the address server
    kDispatchServer = 1,   // "gd*"
    kTunnelServer = 2,     // "bn*"
    kCorvel2Server = 3,    // "corvel2"
    kCorvelHaServer = 4,   // "corvel-ha*"
    kQueltServer = 5,      // "quelt"
    kCollectorServer = 6,  // "collector"
    kTarselServer = 7,     // "tarsel"
    kMyIpServer = 8,       // "myip": the help site, fixed
    kUniqushServer = 9,    // "uniqush"
  };

  enum AddressTheme : int {
    kAddressTheme0 = 0,
    kAddressTheme1 = 1,
  };

  enum UpdateResult : int {
    kUpdateNone = 0,       // no update has completed
    kUpdateUnchanged = 1,  // answer valid, table unchanged
    kUpdateChanged = 2,    // answer valid, table changed and saved
    kUpdateFailed = 3,     // fetch failed, or the answer lacked role 0 or 1
    kUpdateTimeout = 4,
    kUpdateBadStatus = 5,  // HTTP status outside 200..299
    kUpdateEmpty = 6,
  };

  // Host names of one role, in rotation order.
  using ServerInfo = std::vector<std::string>;

  static constexpr int kBuiltInRevision = 7;
  // Hosts one role holds at most unless set otherwise; the built-in lists
  // hold up to six.
  static constexpr size_t kDefaultMaxHostsPerRole = 64;

  // Chooses the theme the registry is made with; no effect once it exists.
  static void InitWithAddressTheme(AddressTheme theme);
  static ServerAddressManager* Instance();
  // Test-only, main thread: destroys the registry (cancelling its update),
  // forgets the rotation positions, the theme and the bound below, so the
  // next Instance starts afresh.
  static void ResetForTesting();
  // Bounds the hosts of each role, for every later load of the cache file,
  // address answer and setting: hosts past it are left out (one log line per
  // file, answer or setting). Any thread; process-wide.
  static void SetMaxHostsPerRole(size_t count);

  // One host of the role, in rotation; empty when the role has none.
  std::string GetAddress(ServerId id);
  // The host at index modulo the list length; empty when the role has none.
  std::string GetAddress(ServerId id, int index);
  std::vector<std::string> GetAllAddresses(ServerId id);
  std::string GetCertificateCommonNameForZEV();

  // Reloads the built-in table and rewrites the cache file.
  void Reset();
  void SetCACertificateFile(const FileSystem::PathString& path);

  // Starts the address-server update; done is posted to the main thread when
  // it ends. False (done destroyed unrun) while an update runs. Main thread.
  bool UpdateFromPointerServer(Closure done);
  // Drops the running update; its closure is destroyed unrun. Main thread.
  void CancelUpdate();
  UpdateResult GetLastUpdateResult();
  // Test-only: the update's time-out without progress (8000 ms otherwise), so
  // that a test against a real server on a busy machine can make it generous.
  void SetUpdateTimeoutForTesting(long ms);
  static bool IsUpdateFailed(UpdateResult result) { return result > kUpdateChanged; }

  // Adds the hosts of a "key=host&key=host" setting after the existing ones.
  void UpdateFromCorvelSetting(const std::string& setting);

  void OnURLFetchCompleted(SmartPointer<URLFetcher> fetcher, const std::string& content) override;

  // Key text <-> role. -1 / "" when nothing matches.
  int ServerNameToId(const std::string& key);
  std::string ServerIdToName(ServerId id, int index);
  // Appends host to the role the key names; false for an unknown key, a
  // host that is not a valid host name or address, or a full role.
  bool UpdateServerAddress(const std::string& key, const std::string& host);

  // A host name, an IPv4 address or a bracketed IPv6 address, each with an
  // optional ":port".
  static bool IsValidHost(const std::string& host);

 private:
  explicit ServerAddressManager(AddressTheme theme);
  ~ServerAddressManager();

  enum class AddResult { kAdded, kRefused, kRoleFull };
  // UpdateServerAddress, telling a full role apart and logging only an
  // invalid host.
  AddResult AddHostLocked(const std::string& key, const std::string& host) REQUIRES(m_lock);
  // One line when hosts past the bound were left out of what source gave.
  static void ReportLeftOut(size_t count, const char* source);

  void LoadDefaultLocked() REQUIRES(m_lock);
  void LoadCacheLocked() REQUIRES(m_lock);
  void SaveCacheLocked() REQUIRES(m_lock);
  bool HasRequiredRolesLocked() const REQUIRES(m_lock);
  // The table update an address answer makes, and its result.
  UpdateResult ApplyAnswerLocked(URLFetcher& fetcher, const std::string& content) REQUIRES(m_lock);

  Lock m_lock;
  // Fixed by the theme at construction; read without the lock.
  const AddressTheme m_theme;
  const std::string m_domain;
  const std::string m_certificateName;
  const FileSystem::PathString m_cachePath;

  std::map<ServerId, ServerInfo> m_table GUARDED_BY(m_lock);
  // Next rotation position per role, shared by every caller.
  std::map<int, unsigned> m_rotation GUARDED_BY(m_lock);
  int m_revision GUARDED_BY(m_lock) = kBuiltInRevision;
  UpdateResult m_lastUpdateResult GUARDED_BY(m_lock) = kUpdateNone;
  SmartPointer<URLFetcher> m_fetcher GUARDED_BY(m_lock);
  Closure m_updateDone GUARDED_BY(m_lock);
  long m_updateTimeoutMs GUARDED_BY(m_lock) = 8000;
  FileSystem::PathString m_caFile GUARDED_BY(m_lock);
};

}  // namespace quorvex
