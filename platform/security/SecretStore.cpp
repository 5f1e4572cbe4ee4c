#include "platform/security/SecretStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Uuid.h"
#include "platform/foundation/Value.h"

namespace platform {

const char* SecretStatusName(SecretStatus status) {
  switch (status) {
    case SecretStatus::kOk: return "ok";
    case SecretStatus::kNotFound: return "not found";
    case SecretStatus::kDuplicate: return "duplicate";
    case SecretStatus::kFailed: return "failed";
  }
  return "?";
}

namespace {

// The Environment's slot for the shared store.
struct SharedSecretStore {
  std::mutex mutex;
  std::shared_ptr<SecretStore> store;
};

std::shared_ptr<SharedSecretStore> SharedSlot() { return Singleton<SharedSecretStore>::Shared(); }

std::string BytesToString(const Value& v) {
  if (auto b = v.Get<Bytes>()) return std::string(b->begin(), b->end());
  return {};
}
Value StringToBytes(const std::string& s) { return Value(Bytes(s.begin(), s.end())); }
std::string Text(const Value& v) { return v.StringPtr() ? *v.StringPtr() : std::string(); }

struct FileIdentity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity Identify(const std::string& path) {
  struct stat st;
  FileIdentity id;
  if (stat(path.c_str(), &st) != 0) return id;
  id.exists = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return id;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

std::shared_ptr<SecretStore> SecretStore::Shared() {
  auto slot = SharedSlot();
  std::lock_guard<std::mutex> lock(slot->mutex);
  if (!slot->store) slot->store = std::make_shared<FileSecretStore>();
  return slot->store;
}

void SecretStore::SetShared(std::shared_ptr<SecretStore> store) {
  auto slot = SharedSlot();
  std::lock_guard<std::mutex> lock(slot->mutex);
  slot->store = std::move(store);
}

struct FileSecretStore::State {
  struct Contents {
    std::string uuid;
    std::vector<GenericSecret> generic;
    std::vector<ProxySecret> proxies;
  };
  std::mutex mutex;
  bool loaded = false;
  FileIdentity identity;
  Contents contents;
};

std::string FileSecretStore::DefaultPath() { return AppDataRoot() + "/Library/Secrets/secrets.plist"; }

FileSecretStore::FileSecretStore(std::string path) : m_state(std::make_unique<State>()), m_path(std::move(path)) {}
FileSecretStore::~FileSecretStore() = default;

namespace {

using Contents = FileSecretStore::State::Contents;

bool Decode(const Value& root, Contents* out) {
  const Dictionary* d = root.DictionaryPtr();
  if (!d) return false;
  out->uuid = Text(d->Get("uuid"));
  if (const Array* items = d->Get("generic").ArrayPtr()) {
    for (const Value& v : *items) {
      const Dictionary* item = v.DictionaryPtr();
      if (!item || !item->Get("account").StringPtr()) return false;
      out->generic.push_back({Text(item->Get("account")), Text(item->Get("label")), Text(item->Get("description")),
                              BytesToString(item->Get("data"))});
    }
  }
  if (const Array* items = d->Get("proxy").ArrayPtr()) {
    for (const Value& v : *items) {
      const Dictionary* item = v.DictionaryPtr();
      if (!item || !item->Get("server").StringPtr()) return false;
      int64_t protocol = item->Get("protocol").AsInt();
      if (protocol != int64_t(ProxyProtocol::kHttpProxy) && protocol != int64_t(ProxyProtocol::kHttpsProxy)) return false;
      out->proxies.push_back({Text(item->Get("server")), int(item->Get("port").AsInt()), ProxyProtocol(protocol),
                              Text(item->Get("account")), BytesToString(item->Get("data"))});
    }
  }
  return true;
}

Value Encode(const Contents& c) {
  Array generic;
  for (const GenericSecret& g : c.generic) {
    generic.Append(Dictionary{{"account", g.account},
                              {"label", g.label},
                              {"description", g.description},
                              {"data", StringToBytes(g.data)}});
  }
  Array proxies;
  for (const ProxySecret& p : c.proxies) {
    proxies.Append(Dictionary{{"server", p.server},
                              {"port", p.port},
                              {"protocol", int(p.protocol)},
                              {"account", p.account},
                              {"data", StringToBytes(p.data)}});
  }
  Dictionary root{{"version", 1}, {"generic", std::move(generic)}, {"proxy", std::move(proxies)}};
  if (!c.uuid.empty()) root.Set("uuid", c.uuid);
  return Value(std::move(root));
}

}  // namespace

// Brings the cache up to the file. False when the file exists but cannot be
// read (a corrupt one is set aside and the store starts empty).
static bool Refresh(const std::string& path, FileSecretStore::State& s) {
  FileIdentity now = Identify(path);
  if (s.loaded && now == s.identity) return true;
  Contents fresh;
  if (now.exists) {
    auto bytes = ReadWholeFile(path);
    if (!bytes) {
      LogWrite("Secret store: cannot read " + path + ": " + strerror(errno));
      return false;
    }
    auto root = PropertyList::Parse(*bytes);
    if (!root || !Decode(*root, &fresh)) {
      std::string aside = path + ".bad";
      if (rename(path.c_str(), aside.c_str()) == 0) {
        LogWrite("Secret store: " + path + " is unreadable and was set aside as " + aside);
      } else {
        LogWrite("Secret store: " + path + " is unreadable and could not be set aside");
        return false;
      }
      now = Identify(path);
      fresh = Contents();
    }
  }
  s.contents = std::move(fresh);
  s.identity = now;
  s.loaded = true;
  return true;
}

// Writes next and makes it the cache; the cache stays as it was on failure.
static bool Commit(const std::string& path, FileSecretStore::State& s, Contents next) {
  std::string dir = DirectoryOf(path);
  if (!MakeDirectories(dir)) {
    LogWrite("Secret store: cannot make " + dir);
    return false;
  }
  chmod(dir.c_str(), 0700);
  std::string error;
  if (!PropertyList::WriteFileAtomically(path, Encode(next), PropertyList::Format::kBinary, &error)) {
    LogWrite("Secret store: cannot write " + path + ": " + error);
    return false;
  }
  s.contents = std::move(next);
  s.identity = Identify(path);
  return true;
}

namespace {

auto GenericByAccount(std::vector<GenericSecret>& items, std::string_view account) {
  return std::find_if(items.begin(), items.end(), [&](const GenericSecret& g) { return g.account == account; });
}
auto ProxyByKey(std::vector<ProxySecret>& items, std::string_view server, int port, ProxyProtocol protocol) {
  return std::find_if(items.begin(), items.end(), [&](const ProxySecret& p) {
    return p.server == server && p.port == port && p.protocol == protocol;
  });
}

}  // namespace

SecretStatus FileSecretStore::FindGeneric(std::string_view account, GenericSecret* out) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (!Refresh(m_path, *m_state)) return SecretStatus::kFailed;
  auto it = GenericByAccount(m_state->contents.generic, account);
  if (it == m_state->contents.generic.end()) return SecretStatus::kNotFound;
  if (out) *out = *it;
  return SecretStatus::kOk;
}

SecretStatus FileSecretStore::AllGeneric(std::vector<GenericSecret>* out) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (!Refresh(m_path, *m_state)) return SecretStatus::kFailed;
  if (out) *out = m_state->contents.generic;
  return SecretStatus::kOk;
}

SecretStatus FileSecretStore::AddGeneric(const GenericSecret& item) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (!Refresh(m_path, *m_state)) return SecretStatus::kFailed;
  Contents next = m_state->contents;
  if (GenericByAccount(next.generic, item.account) != next.generic.end()) return SecretStatus::kDuplicate;
  next.generic.push_back(item);
  return Commit(m_path, *m_state, std::move(next)) ? SecretStatus::kOk : SecretStatus::kFailed;
}

SecretStatus FileSecretStore::UpdateGeneric(const GenericSecret& item) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (!Refresh(m_path, *m_state)) return SecretStatus::kFailed;
  Contents next = m_state->contents;
  auto it = GenericByAccount(next.generic, item.account);
  if (it == next.generic.end()) return SecretStatus::kNotFound;
  *it = item;
  return Commit(m_path, *m_state, std::move(next)) ? SecretStatus::kOk : SecretStatus::kFailed;
}

SecretStatus FileSecretStore::RemoveGeneric(std::string_view account) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (!Refresh(m_path, *m_state)) return SecretStatus::kFailed;
  Contents next = m_state->contents;
  auto it = GenericByAccount(next.generic, account);
  if (it == next.generic.end()) return SecretStatus::kNotFound;
  next.generic.erase(it);
  return Commit(m_path, *m_state, std::move(next)) ? SecretStatus::kOk : SecretStatus::kFailed;
}

SecretStatus FileSecretStore::RemoveGenericWithPrefix(std::string_view prefix, std::vector<std::string>* removed) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (!Refresh(m_path, *m_state)) return SecretStatus::kFailed;
  Contents next = m_state->contents;
  std::vector<std::string> gone;
  std::erase_if(next.generic, [&](const GenericSecret& g) {
    if (!g.account.starts_with(prefix)) return false;
    gone.push_back(g.account);
    return true;
  });
  if (!gone.empty() && !Commit(m_path, *m_state, std::move(next))) return SecretStatus::kFailed;
  if (removed) *removed = std::move(gone);
  return SecretStatus::kOk;
}

SecretStatus FileSecretStore::FindProxy(std::string_view server, int port, ProxyProtocol protocol, ProxySecret* out) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (!Refresh(m_path, *m_state)) return SecretStatus::kFailed;
  auto it = ProxyByKey(m_state->contents.proxies, server, port, protocol);
  if (it == m_state->contents.proxies.end()) return SecretStatus::kNotFound;
  if (out) *out = *it;
  return SecretStatus::kOk;
}

SecretStatus FileSecretStore::AllProxies(std::vector<ProxySecret>* out) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (!Refresh(m_path, *m_state)) return SecretStatus::kFailed;
  if (out) *out = m_state->contents.proxies;
  return SecretStatus::kOk;
}

SecretStatus FileSecretStore::AddProxy(const ProxySecret& item) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (!Refresh(m_path, *m_state)) return SecretStatus::kFailed;
  Contents next = m_state->contents;
  if (ProxyByKey(next.proxies, item.server, item.port, item.protocol) != next.proxies.end()) {
    return SecretStatus::kDuplicate;
  }
  next.proxies.push_back(item);
  return Commit(m_path, *m_state, std::move(next)) ? SecretStatus::kOk : SecretStatus::kFailed;
}

SecretStatus FileSecretStore::UpdateProxy(const ProxySecret& item) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (!Refresh(m_path, *m_state)) return SecretStatus::kFailed;
  Contents next = m_state->contents;
  auto it = ProxyByKey(next.proxies, item.server, item.port, item.protocol);
  if (it == next.proxies.end()) return SecretStatus::kNotFound;
  *it = item;
  return Commit(m_path, *m_state, std::move(next)) ? SecretStatus::kOk : SecretStatus::kFailed;
}

SecretStatus FileSecretStore::RemoveProxy(std::string_view server, int port, ProxyProtocol protocol) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (!Refresh(m_path, *m_state)) return SecretStatus::kFailed;
  Contents next = m_state->contents;
  auto it = ProxyByKey(next.proxies, server, port, protocol);
  if (it == next.proxies.end()) return SecretStatus::kNotFound;
  next.proxies.erase(it);
  return Commit(m_path, *m_state, std::move(next)) ? SecretStatus::kOk : SecretStatus::kFailed;
}

std::string FileSecretStore::InstallationUuid() {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (!Refresh(m_path, *m_state)) return {};
  if (!m_state->contents.uuid.empty()) return m_state->contents.uuid;
  unsigned char raw[16];
  GenerateUuid(raw);
  Contents next = m_state->contents;
  next.uuid = UuidToText(raw);
  if (!Commit(m_path, *m_state, std::move(next))) return {};
  return m_state->contents.uuid;
}

}  // namespace platform
