/*
 * Keeps a table of host lists per server role and hands out one host at a time in turn. The table
 * starts from the built-in lists, is replaced by the cache file when that is recent enough, and
 * later by an answer fetched over HTTPS or extended by a setting. Text from outside passes through
 * AddHostLocked, which checks key, host and bound, and a table loaded, fetched or extended is kept
 * only if it has the pointer and dispatch roles; otherwise the former or built-in one comes back.
 * Methods ending in Locked expect the caller to hold m_lock.
 */
#include "base/net/ServerAddressManager.h"

#include <arpa/inet.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/encoding/StringUtil.h"
#include "base/net/HostAddr.h"
#include "base/system/PlatformUtil.h"
#include "base/system/TickTimestamp.h"
#include "base/thread/ThreadCheck.h"

namespace quorvex {
namespace {

// With stem set, ServerNameToId accepts whatever follows the name and ServerIdToName appends a
// number. Otherwise the text must match exactly and no number is written.
struct RoleName {
  const char* name;  // the stem, for a stem role
  ServerAddressManager::ServerId id;
  bool stem;
};

// In search order: "corvel2" is tried before the stem "corvel-ha".
constexpr RoleName kRoles[] = {
    {"pointer", ServerAddressManager::kPointerServer, false},
    {"gd", ServerAddressManager::kDispatchServer, true},
    {"bn", ServerAddressManager::kTunnelServer, true},
    {"corvel2", ServerAddressManager::kCorvel2Server, false},
    {"corvel-ha", ServerAddressManager::kCorvelHaServer, true},
    {"tarsel", ServerAddressManager::kTarselServer, false},
    {"quelt", ServerAddressManager::kQueltServer, false},
    {"collector", ServerAddressManager::kCollectorServer, false},
    {"myip", ServerAddressManager::kMyIpServer, false},
    {"uniqush", ServerAddressManager::kUniqushServer, false},
};

// Fields of the cache file and the address answer are at most this long;
// a line with a longer field is ignored.
constexpr size_t kMaxFieldLength = 1023;
// A cache file larger than this is read only this far.
constexpr size_t kMaxCacheFileSize = 4u << 20;

// Allocated once and never destroyed, so the mutex can still be taken while static objects are
// torn down at exit.
std::mutex& InstanceMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
// Both this pointer and g_theme are touched only while InstanceMutex is held.
ServerAddressManager* g_instance = nullptr;
ServerAddressManager::AddressTheme g_theme = ServerAddressManager::kAddressTheme0;
// Atomic because AddHostLocked reads it under m_lock, not InstanceMutex, while another thread may
// be setting it.
std::atomic<size_t> g_maxHostsPerRole{ServerAddressManager::kDefaultMaxHostsPerRole};

ServerAddressDefaults MakePlaceholderDefaults() {
  ServerAddressDefaults defaults;
  defaults.domains[0] = "svc0.example.com";
  defaults.domains[1] = "svc1.example.com";
  defaults.helpHost = "help.example.com";
  // Hosts per role: pointer, gd*, bn*, corvel2, corvel-ha*, quelt, collector,
  // tarsel, myip, uniqush.
  const int counts[2][10] = {{1, 6, 6, 1, 4, 1, 1, 1, 0, 1}, {1, 4, 2, 1, 4, 1, 1, 1, 0, 0}};
  for (int theme = 0; theme < 2; ++theme) {
    for (const RoleName& role : kRoles) {
      // Indexed by ServerId, not by position in kRoles, whose order differs: "tarsel" is the sixth
      // row but has id 7. A count of 0 leaves the role without an entry.
      int count = counts[theme][role.id];
      for (int i = 0; i < count; ++i) {
        // For theme 0 the dispatch count of 6 gives gd0.svc0.example.com to gd5.svc0.example.com,
        // while the pointer role gives just pointer.svc0.example.com.
        std::string label = role.name;
        if (role.stem) label += std::to_string(i);
        defaults.builtIn[theme][role.id].push_back(label + "." + defaults.domains[theme]);
      }
    }
  }
  return defaults;
}

// Reads two white-space separated fields from the start of a line, as
// "%s\t%s" would; false when there are fewer or one is too long.
bool ReadTwoFields(const std::string& text, std::string& first, std::string& second) {
  // Text behind a NUL byte is dropped, as it would be for a C string. Anything after the second
  // field is ignored too.
  std::string line = text.substr(0, text.find('\0'));
  size_t pos = 0;
  std::string* fields[2] = {&first, &second};
  for (std::string* field : fields) {
    while (pos < line.size() && isspace(static_cast<unsigned char>(line[pos]))) ++pos;
    size_t begin = pos;
    while (pos < line.size() && !isspace(static_cast<unsigned char>(line[pos]))) ++pos;
    // The first field may already be filled when this fails on the second, so the outputs count
    // only when the result is true.
    if (pos == begin || pos - begin > kMaxFieldLength) return false;
    field->assign(line, begin, pos - begin);
  }
  return true;
}

// The "%d" after "revision="; false when there is no number in int range.
bool ReadRevision(const std::string& line, int& revision) {
  // The caller must have checked that the line starts with "revision=", since that text is skipped
  // by length alone.
  const char* text = line.c_str() + strlen("revision=");
  while (isspace(static_cast<unsigned char>(*text))) ++text;
  char* end = nullptr;
  // strtol reports overflow through errno, which has to be cleared first to tell a fresh error
  // from an old one. Trailing text is tolerated, so "revision=7x" gives 7; on failure revision
  // keeps its former value.
  errno = 0;
  long value = strtol(text, &end, 10);
  if (end == text || errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
  revision = static_cast<int>(value);
  return true;
}

bool IsValidHostName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  size_t begin = 0;
  std::string lastLabel;
  while (true) {
    size_t dot = name.find('.', begin);
    size_t end = dot == std::string::npos ? name.size() : dot;
    size_t length = end - begin;
    if (length == 0 || length > 63) return false;
    if (name[begin] == '-' || name[end - 1] == '-') return false;
    for (size_t i = begin; i < end; ++i) {
      unsigned char c = static_cast<unsigned char>(name[i]);
      if (!isalnum(c) && c != '-') return false;
    }
    lastLabel = name.substr(begin, length);
    if (dot == std::string::npos) break;
    begin = dot + 1;
  }
  // An all-digit last label is a malformed address, not a name.
  for (unsigned char c : lastLabel) {
    if (!isdigit(c)) return true;
  }
  return false;
}

bool IsValidPort(const std::string& text) {
  unsigned short port = 0;
  return HostAddr::ParsePort(text, port);
}

// The enum type can carry a value other than its two names, so the range is checked before it
// indexes the array.
std::string DomainOf(ServerAddressManager::AddressTheme theme) {
  if (theme < 0 || theme >= ServerAddressDefaults::kThemeCount) return "";
  return ServerAddressDefaults::Get().domains[theme];
}

// Each theme has its own file, such as "serveraddresses.0". The buffer fits every int: 16
// characters of text, at most 11 for the number and the terminator make 28.
FileSystem::PathString CachePathOf(ServerAddressManager::AddressTheme theme) {
  char name[32];
  snprintf(name, sizeof name, "serveraddresses.%d", static_cast<int>(theme));
  return FileSystem::Instance()->GetSystemDirectory(FileSystem::kApplicationSupportDirectory).Append(name);
}

}  // namespace

// The registry copies its domain from here at construction, but reads builtIn at each reload of
// the defaults and helpHost at each look-up.
ServerAddressDefaults& ServerAddressDefaults::Get() {
  static ServerAddressDefaults* defaults = new ServerAddressDefaults(MakePlaceholderDefaults());
  return *defaults;
}

void ServerAddressDefaults::RestoreForTesting() { Get() = MakePlaceholderDefaults(); }

bool ServerAddressManager::IsValidHost(const std::string& host) {
  if (host.empty() || host.size() > 300) return false;
  std::string name;
  std::string port;
  if (host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) return false;
    std::string address = host.substr(1, close - 1);
    unsigned char buffer[sizeof(in6_addr)];
    // 45 characters is the longest text form of an IPv6 address, one with an embedded IPv4 part.
    if (address.empty() || address.size() > 45 ||
        inet_pton(AF_INET6, address.c_str(), buffer) != 1) {
      return false;
    }
    // After the bracket there may be nothing or a colon and a port, so "[::1]" passes and
    // "[::1]443" does not.
    if (close + 1 == host.size()) return true;
    if (host[close + 1] != ':') return false;
    return IsValidPort(host.substr(close + 2));
  }
  // The split is at the first colon, so an IPv6 address must be bracketed to be recognised.
  size_t colon = host.find(':');
  if (colon != std::string::npos) {
    if (!IsValidPort(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  } else {
    name = host;
  }
  unsigned char buffer[sizeof(in_addr)];
  if (inet_pton(AF_INET, name.c_str(), buffer) == 1) return true;
  return IsValidHostName(name);
}

void ServerAddressManager::InitWithAddressTheme(AddressTheme theme) {
  std::lock_guard<std::mutex> lock(InstanceMutex());
  g_theme = theme;
}

// The constructor, cache file reading included, runs with InstanceMutex held. Other first callers
// wait for it, and nothing the constructor reaches may call Instance, or it would wait for itself.
ServerAddressManager* ServerAddressManager::Instance() {
  std::lock_guard<std::mutex> lock(InstanceMutex());
  if (!g_instance) g_instance = new ServerAddressManager(g_theme);
  return g_instance;
}

void ServerAddressManager::ResetForTesting() {
  std::lock_guard<std::mutex> lock(InstanceMutex());
  // The destructor cancels a running update, which asserts the main thread.
  delete g_instance;
  g_instance = nullptr;
  g_theme = kAddressTheme0;
  g_maxHostsPerRole = kDefaultMaxHostsPerRole;
}

// Lists already in the table are not trimmed, and LoadDefaultLocked copies the built-in ones
// whole. With 0 each host of a cache file is left out, so the required roles are missing and the
// defaults are loaded.
void ServerAddressManager::SetMaxHostsPerRole(size_t count) { g_maxHostsPerRole = count; }

void ServerAddressManager::ReportLeftOut(size_t count, const char* source) {
  if (count == 0) return;
  DebugStringPrintf("WARNING: ServerAddressManager left out %zu hosts of the %s past %zu per role.", count,
                    source, g_maxHostsPerRole.load());
}

// m_certificateName is built from m_domain, so m_domain must stay declared before it in the class.
ServerAddressManager::ServerAddressManager(AddressTheme theme)
    : m_theme(theme),
      m_domain(DomainOf(theme)),
      m_certificateName("*." + m_domain),
      m_cachePath(CachePathOf(theme)) {
  ScopeLocker locker(m_lock);
  // Seeds the rand() that picks each role's first host in GetAddress, so the starting place varies
  // between runs.
  srand(GetTickTimestamp().GetMilliseconds());
  LoadCacheLocked();
}

ServerAddressManager::~ServerAddressManager() { CancelUpdate(); }

std::string ServerAddressManager::GetAddress(ServerId id) {
  ScopeLocker locker(m_lock);
  // Answered from the defaults, whatever the table holds for this role. The two look-ups below
  // read only the table.
  if (id == kMyIpServer) return ServerAddressDefaults::Get().helpHost;
  auto it = m_table.find(id);
  if (it == m_table.end() || it->second.empty()) return "";
  const ServerInfo& hosts = it->second;
  if (hosts.size() == 1) return hosts[0];
  auto position = m_rotation.find(id);
  // The first call for a role starts at a random place, later ones at the stored position. With
  // six hosts and rand() giving 20, index 2 is returned and 3 stored; after index 5 the stored 6
  // wraps to 0.
  unsigned start = position == m_rotation.end() ? static_cast<unsigned>(rand()) : position->second;
  // The modulo is taken on reading because the list may have shrunk since the position was stored:
  // a stored 6 with four hosts left gives index 2.
  size_t index = start % hosts.size();
  m_rotation[id] = static_cast<unsigned>(index + 1);
  return hosts[index];
}

std::string ServerAddressManager::GetAddress(ServerId id, int index) {
  ScopeLocker locker(m_lock);
  auto it = m_table.find(id);
  if (it == m_table.end() || it->second.empty()) return "";
  // The cast keeps a negative index in range but does not count from the end: -1 becomes
  // 4294967295, which with six hosts is index 3. The rotation position is not moved.
  return it->second[static_cast<unsigned>(index) % it->second.size()];
}

std::vector<std::string> ServerAddressManager::GetAllAddresses(ServerId id) {
  ScopeLocker locker(m_lock);
  auto it = m_table.find(id);
  return it == m_table.end() ? std::vector<std::string>() : it->second;
}

// Needs no lock, as the string is constant after construction.
std::string ServerAddressManager::GetCertificateCommonNameForZEV() { return m_certificateName; }

// Does not cancel a running update, whose answer may still replace the table afterwards. Rotation
// positions are kept.
void ServerAddressManager::Reset() {
  ScopeLocker locker(m_lock);
  LoadDefaultLocked();
  SaveCacheLocked();
}

void ServerAddressManager::SetCACertificateFile(const FileSystem::PathString& path) {
  ScopeLocker locker(m_lock);
  // Handed to a fetcher only when an update starts, so it must be set before
  // UpdateFromPointerServer.
  m_caFile = path;
}

ServerAddressManager::UpdateResult ServerAddressManager::GetLastUpdateResult() {
  ScopeLocker locker(m_lock);
  return m_lastUpdateResult;
}

// The key must end in a dot and this registry's domain. In "gd3.svc0.example.com" the domain is
// found at 4, key[3] is the dot and 4 + 16 equals the length of 20, so the prefix "gd3" matches
// the stem "gd". The number itself is dropped; order in the list decides a host's place.
int ServerAddressManager::ServerNameToId(const std::string& key) {
  // Searching from 1 keeps key[pos - 1] inside the string.
  size_t pos = key.find(m_domain, 1);
  if (pos == std::string::npos || key[pos - 1] != '.' || pos + m_domain.size() != key.size()) {
    return -1;
  }
  std::string prefix = key.substr(0, pos - 1);
  for (const RoleName& role : kRoles) {
    bool match = role.stem ? prefix.compare(0, strlen(role.name), role.name) == 0
                           : prefix == role.name;
    if (match) return role.id;
  }
  return -1;
}

// For a role without a stem index is ignored, so all its hosts share one key.
std::string ServerAddressManager::ServerIdToName(ServerId id, int index) {
  for (const RoleName& role : kRoles) {
    if (role.id != id) continue;
    std::string name = role.name;
    if (role.stem) name += std::to_string(index);
    return name + "." + m_domain;
  }
  return "";
}

// Changes only the table in memory; the host reaches the cache file with the next save.
bool ServerAddressManager::UpdateServerAddress(const std::string& key, const std::string& host) {
  ScopeLocker locker(m_lock);
  AddResult result = AddHostLocked(key, host);
  if (result == AddResult::kRoleFull) ReportLeftOut(1, "caller");
  return result == AddResult::kAdded;
}

ServerAddressManager::AddResult ServerAddressManager::AddHostLocked(const std::string& key,
                                                              const std::string& host) {
  int id = ServerNameToId(key);
  if (id < 0) return AddResult::kRefused;
  if (!IsValidHost(host)) {
    DebugStringPrintf("WARNING: ServerAddressManager refused an invalid host name (%zu bytes).",
                      host.size());
    return AddResult::kRefused;
  }
  // Reached only with a known key and a valid host, so refused input creates no entry. Duplicates
  // are accepted: a host listed twice uses two places of the bound and gets two turns in the
  // rotation.
  ServerInfo& hosts = m_table[static_cast<ServerId>(id)];
  if (hosts.size() >= g_maxHostsPerRole) return AddResult::kRoleFull;
  hosts.push_back(host);
  return AddResult::kAdded;
}

// Without a pointer host UpdateFromPointerServer would have no address to ask, so such a table
// could not renew itself.
bool ServerAddressManager::HasRequiredRolesLocked() const {
  for (ServerId id : {kPointerServer, kDispatchServer}) {
    auto it = m_table.find(id);
    if (it == m_table.end() || it->second.empty()) return false;
  }
  return true;
}

void ServerAddressManager::LoadDefaultLocked() {
  m_table.clear();
  if (m_theme >= 0 && m_theme < ServerAddressDefaults::kThemeCount) {
    for (const auto& [id, hosts] : ServerAddressDefaults::Get().builtIn[m_theme]) {
      // The table gets no empty lists from here, which would otherwise make it differ from an
      // equal answer in ApplyAnswerLocked.
      if (!hosts.empty()) m_table[static_cast<ServerId>(id)] = hosts;
    }
  }
  m_revision = kBuiltInRevision;
}

void ServerAddressManager::LoadCacheLocked() {
  // Loaded first, so each early return below leaves a usable table.
  LoadDefaultLocked();
  FILE* file = FileSystem::Instance()->FileOpen(m_cachePath, "r");
  if (!file) {
    SaveCacheLocked();
    return;
  }
  std::string content;
  char buffer[4096];
  size_t n;
  while (content.size() < kMaxCacheFileSize && (n = fread(buffer, 1, sizeof buffer, file)) > 0) {
    content.append(buffer, n);
  }
  fclose(file);

  // Stays 0 when there is no readable revision line, which counts as older than the built-in
  // revision.
  int fileRevision = 0;
  // In file order, repeated keys included: SaveCache writes a role's hosts
  // in rotation order, and a role without a stem writes every host under the
  // same key.
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<std::string> lines;
  SplitString(content, '\n', lines);
  for (const std::string& line : lines) {
    if (line.compare(0, strlen("revision="), "revision=") == 0) {
      ReadRevision(line, fileRevision);
      continue;
    }
    std::string key, host;
    if (ReadTwoFields(line, key, host)) pairs.emplace_back(std::move(key), std::move(host));
  }

  // The pairs are collected before this test because the revision line may stand anywhere in the
  // file. A file of revision 6 is overwritten with the defaults of revision 7; one of revision 9
  // is used, and 9 is written back at later saves.
  if (fileRevision < kBuiltInRevision) {
    DebugStringPrintf("INFO: ServerAddressManager default settings updated. Reset to default value.");
    SaveCacheLocked();
    return;
  }
  m_table.clear();
  m_revision = fileRevision;
  size_t leftOut = 0;
  // The comparison adds 1 for each host past the bound; refused lines are not counted.
  for (const auto& [key, host] : pairs) leftOut += AddHostLocked(key, host) == AddResult::kRoleFull;
  ReportLeftOut(leftOut, "cache file");
  if (!HasRequiredRolesLocked()) {
    DebugStringPrintf("ERROR: ServerAddressManager detected bad cache file. Reset to default value.");
    LoadDefaultLocked();
    SaveCacheLocked();
  }
}

// Keys of stem roles are numbered afresh by list position, so a host that arrived under "gd5" but
// stands first is written under "gd0".
void ServerAddressManager::SaveCacheLocked() {
  char line[32];
  snprintf(line, sizeof line, "revision=%d\n", m_revision);
  std::string content = line;
  for (const auto& [id, hosts] : m_table) {
    for (size_t i = 0; i < hosts.size(); ++i) {
      std::string key = ServerIdToName(id, static_cast<int>(i));
      if (key.empty()) continue;
      content += key;
      content += '\t';
      content += hosts[i];
      content += '\n';
    }
  }
  // Written beside the old file and renamed over it, so a failed write
  // leaves the previous table in place. Only the user reads the hosts the
  // service gave.
  FileSystem::Instance()->SaveToFile(m_cachePath, content, 0600);
}

// The fetcher is started and cancelled outside the registry's lock: a cancel
// waits for a completion already running, which takes the registry's lock.
bool ServerAddressManager::UpdateFromPointerServer(Closure done) {
  QV_ASSERT_MAIN_THREAD();
  SmartPointer<URLFetcher> fetcher;
  {
    ScopeLocker locker(m_lock);
    if (m_fetcher) return false;
    // GetAddress takes m_lock again here, so the lock must allow the same thread to enter twice. A
    // non-null m_fetcher is what marks an update as running.
    fetcher = URLFetcher::Create("https://" + GetAddress(kPointerServer) + "/address/");
    fetcher->SetCACertificateFile(m_caFile);
    fetcher->SetTimeoutMS(m_updateTimeoutMs);
    // An answer holds what the cache file holds.
    fetcher->SetMaxResponseSize(kMaxCacheFileSize);
    m_fetcher = fetcher;
    m_updateDone = std::move(done);
  }
  // m_fetcher and m_updateDone are already stored, so the completion finds both.
  fetcher->AsyncStart(this);
  return true;
}

void ServerAddressManager::SetUpdateTimeoutForTesting(long ms) {
  ScopeLocker locker(m_lock);
  m_updateTimeoutMs = ms;
}

// Clearing m_fetcher before the cancel makes a completion that still arrives fail the comparison
// in OnURLFetchCompleted. The last update result is left as it was.
void ServerAddressManager::CancelUpdate() {
  QV_ASSERT_MAIN_THREAD();
  SmartPointer<URLFetcher> fetcher;
  // Destroyed after the lock is left: its captures may call back in.
  Closure dropped;
  {
    ScopeLocker locker(m_lock);
    dropped = std::move(m_updateDone);
    fetcher.swap(m_fetcher);
  }
  if (fetcher) fetcher->AsyncCancel();
}

void ServerAddressManager::OnURLFetchCompleted(SmartPointer<URLFetcher> fetcher,
                                               const std::string& content) {
  QV_ASSERT_MAIN_THREAD();
  Closure done;
  {
    ScopeLocker locker(m_lock);
    // Ignores a fetch that was cancelled or replaced, so its answer cannot touch the table or end
    // a newer update.
    if (!fetcher || fetcher.get() != m_fetcher.get()) return;
    m_lastUpdateResult = ApplyAnswerLocked(*fetcher, content);
    // Cleared before done is posted, so done can start the next update and already sees this one's
    // result.
    m_fetcher = nullptr;
    done = std::move(m_updateDone);
  }
  // Posted rather than called, so done runs after this callback has returned and without m_lock
  // held.
  if (done) TaskRunner::PostClosureInMainThread(FROM_HERE, std::move(done));
}

ServerAddressManager::UpdateResult ServerAddressManager::ApplyAnswerLocked(URLFetcher& fetcher,
                                                                           const std::string& content) {
  long status = fetcher.GetLastHTTPStatuCode();
  // Tested before IsError so that a time-out gets its own result.
  if (fetcher.IsTimeout()) return kUpdateTimeout;
  if (fetcher.IsError()) return kUpdateFailed;
  if (status < 200 || status > 299) return kUpdateBadStatus;
  if (content.empty()) return kUpdateEmpty;

  std::map<ServerId, ServerInfo> old;
  // The answer is built into an empty table and replaces the old one instead of merging: a role it
  // does not list loses its hosts. A revision line in it is ignored and m_revision stays.
  old.swap(m_table);
  std::vector<std::string> pieces;
  SplitString(content, '\n', pieces);
  size_t leftOut = 0;
  for (const std::string& piece : pieces) {
    std::string key, host;
    if (ReadTwoFields(piece, key, host)) leftOut += AddHostLocked(key, host) == AddResult::kRoleFull;
  }
  ReportLeftOut(leftOut, "address answer");
  if (!HasRequiredRolesLocked()) {
    DebugStringPrintf(
        "ERROR: ServerAddressManager get bad configuration from Pointer server. Ignore update.");
    // Puts the old table back, dropping what was read.
    m_table.swap(old);
    return kUpdateFailed;
  }
  // Roles are compared by id as well as by list, so an answer that moves a
  // list to another role is a change.
  if (m_table == old) return kUpdateUnchanged;
  // Written only on a change; the same hosts in another order count as one, since the order drives
  // the rotation.
  SaveCacheLocked();
  return kUpdateChanged;
}

void ServerAddressManager::UpdateFromCorvelSetting(const std::string& setting) {
  ScopeLocker locker(m_lock);
  // Kept for going back, because hosts are added straight into the live table.
  std::map<ServerId, ServerInfo> copy = m_table;
  size_t leftOut = 0;
  size_t pos = 0;
  while (pos < setting.size()) {
    size_t equals = setting.find('=', pos);
    if (equals == std::string::npos) break;
    size_t amp = setting.find('&', equals + 1);
    std::string key = setting.substr(pos, equals - pos);
    std::string host = setting.substr(
        equals + 1, amp == std::string::npos ? std::string::npos : amp - equals - 1);
    // A pair with an empty side ends the reading, but the pairs before it stay added.
    if (key.empty() || host.empty()) break;
    leftOut += AddHostLocked(key, host) == AddResult::kRoleFull;
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  ReportLeftOut(leftOut, "setting");
  // Saves even when no host was added. The same setting given twice appends its hosts twice, up to
  // the bound.
  if (HasRequiredRolesLocked()) {
    SaveCacheLocked();
  } else {
    DebugStringPrintf(
        "ERROR: ServerAddressManager get bad configuration from Corvel server. Ignore update.");
    m_table.swap(copy);
  }
}

}  // namespace quorvex
