/*
 * Keeps generic items, proxy items and one installation UUID in a single file, behind an in-memory
 * cache, and holds the process-wide slot for the store in use. Each public operation of the file
 * store takes the state's mutex, then calls Refresh, which rereads the file only when its identity
 * has changed. Lookups answer from the cache. Changes are made on a copy of the contents and
 * handed to Commit, which writes the whole file anew and replaces the cache only once the write
 * has succeeded. Reading tolerates damage: what still decodes is kept, the rest is counted, and a
 * copy of the damaged bytes is put aside before anything is overwritten.
 */
#include "platform/security/SecretStore.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Uuid.h"
#include "platform/foundation/Value.h"
#include "platform/security/TlsSession.h"

namespace platform {

// The switch has no default, so a compiler can warn when a new status is left out; the "?" after
// it serves a value outside the enumeration.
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
  // Guards store, so that two first callers of Shared cannot each make a store of their own.
  std::mutex mutex;
  std::shared_ptr<SecretStore> store;
};

std::shared_ptr<SharedSecretStore> SharedSlot() { return Singleton<SharedSecretStore>::Shared(); }

// The reverse of StringToBytes. A value that holds no Bytes gives an empty string, so an item
// whose data is missing or of another type is still read, with empty data, and does not count as
// damaged.
std::string BytesToString(const Value& v) {
  if (auto b = v.Get<Bytes>()) return std::string(b->begin(), b->end());
  return {};
}
Value StringToBytes(const std::string& s) { return Value(Bytes(s.begin(), s.end())); }
// A missing or non-string value becomes an empty string. DecodeItem uses this for the optional
// fields; the ones that identify an item are checked by pointer instead.
std::string Text(const Value& v) { return v.StringPtr() ? *v.StringPtr() : std::string(); }

// What tells one state of the file from another without reading it. Two missing files compare
// equal, since every field then keeps its default.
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
  // lstat describes a link itself, not its target. Any failure, not just a missing file, is
  // reported as exists == false.
  if (lstat(path.c_str(), &st) != 0) return id;
  id.exists = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  // Seconds are widened before the multiplication so that it is done in 64 bits: 5 s and 20 ns
  // give 5000000020.
  id.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return id;
}

// "a/b.plist" gives "a"; a bare "b.plist" gives ".", the working directory.
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

std::shared_ptr<SecretStore> SecretStore::Shared() {
  auto slot = SharedSlot();
  std::lock_guard<std::mutex> lock(slot->mutex);
  // The file store is made on first use, unless SetShared has put another store here before. The
  // check and the creation happen under one lock.
  if (!slot->store) slot->store = std::make_shared<FileSecretStore>();
  return slot->store;
}

// Callers that already hold the earlier store keep it alive through their own shared_ptr; only
// later calls of Shared see the new one. Setting null makes the next Shared create a file store
// again.
void SecretStore::SetShared(std::shared_ptr<SecretStore> store) {
  auto slot = SharedSlot();
  std::lock_guard<std::mutex> lock(slot->mutex);
  slot->store = std::move(store);
}

// The cache and what it was read from. The mutex guards all of it and is not recursive: public
// methods lock it, while Refresh and Commit expect it to be held already and must not call a
// public method.
struct FileSecretStore::State {
  struct Contents {
    std::string uuid;
    std::vector<GenericSecret> generic;
    std::vector<ProxySecret> proxies;
  };
  std::mutex mutex;
  // Set once contents reflects the file. Without it a missing file, whose identity equals the
  // default one, would be taken for a file already read.
  bool loaded = false;
  FileIdentity identity;
  Contents contents;
};

std::string FileSecretStore::DefaultPath() { return AppDataRoot() + "/Library/Secrets/secrets.plist"; }

FileSecretStore::FileSecretStore(std::string path) : m_state(std::make_unique<State>()), m_path(std::move(path)) {}
FileSecretStore::~FileSecretStore() = default;

namespace {

using Contents = FileSecretStore::State::Contents;

// The file: a header, then one framed record per item (the UUID, each
// generic item, each proxy item): a mark, the payload's length and the
// first 8 bytes of its SHA-256 (both little-endian), and the payload, a
// binary property list of the one item. A damaged record is found by its
// checksum and skipped, and reading goes on at the next mark, so that
// damage costs the items it touches and no others. A file of the first
// form (one property list of everything) is still read.
constexpr std::string_view kFileHeader{"QVSECRETS2\n", 11};
// The mark may also occur by chance inside a payload. That does no harm in a whole record, because
// the reader jumps over the payload by its length; only after damage are marks searched for byte
// by byte.
constexpr std::string_view kRecordMark{"\xA7QSR", 4};
// Mark, length and checksum: 16 bytes before the payload, so the length lies at offset 4 and the
// checksum at offset 8.
constexpr size_t kRecordHead = 4 + 4 + 8;
// The file holds a few passwords; anything larger is not a store of ours.
constexpr uint64_t kMaxFileBytes = 16ull << 20;
// Set-aside copies tried per damage before giving up.
constexpr int kMaxAsideNames = 1000;

void Checksum(std::string_view payload, unsigned char out[8]) {
  // The library is initialised before its first use here, as a store may be read before any TLS
  // session exists.
  InitTlsLibrary();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), digest);
  memcpy(out, digest, 8);
}

uint32_t LoadLE32(const char* p) {
  uint32_t v = 0;
  // The highest byte goes in first: 2C 01 00 00 gives 0x012C, which is 300. The cast to unsigned
  // char keeps a byte of 0x80 or above from being sign-extended over the bits already gathered.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// One item's dictionary into contents; false when it is not a whole item.
bool DecodeItem(const Dictionary& item, const std::string& kind, Contents* out) {
  // An empty UUID is refused because empty means "none yet" in Contents; Encode likewise leaves
  // the record out.
  if (kind == "uuid") {
    const std::string* uuid = item.Get("uuid").StringPtr();
    if (!uuid || uuid->empty()) return false;
    out->uuid = *uuid;
    return true;
  }
  if (kind == "generic") {
    const std::string* account = item.Get("account").StringPtr();
    if (!account) return false;
    // Accounts are unique in the cache. When a file holds the same one twice, the first stays and
    // the second is reported as not whole, so the caller counts it as damage.
    for (const GenericSecret& g : out->generic) {
      if (g.account == *account) return false;
    }
    out->generic.push_back(
        {*account, Text(item.Get("label")), Text(item.Get("description")), BytesToString(item.Get("data"))});
    return true;
  }
  if (kind == "proxy") {
    const std::string* server = item.Get("server").StringPtr();
    const int64_t protocol = item.Get("protocol").AsInt();
    // The protocol is checked as a plain integer before it is cast, so that no value outside the
    // two known ones enters the cache.
    if (!server || (protocol != int64_t(ProxyProtocol::kHttpProxy) && protocol != int64_t(ProxyProtocol::kHttpsProxy))) {
      return false;
    }
    ProxySecret p{*server, int(item.Get("port").AsInt()), ProxyProtocol(protocol), Text(item.Get("account")),
                  BytesToString(item.Get("data"))};
    for (const ProxySecret& q : out->proxies) {
      // Server, port and protocol together form the key; the account is not part of it, so two
      // accounts for the same proxy count as duplicates.
      if (q.server == p.server && q.port == p.port && q.protocol == p.protocol) return false;
    }
    out->proxies.push_back(std::move(p));
    return true;
  }
  return false;
}

// The first form: every whole item is kept, each damaged one counted.
void DecodeWholeList(const Value& root, Contents* out, int* damaged) {
  const Dictionary* d = root.DictionaryPtr();
  if (!d) {
    ++*damaged;
    return;
  }
  // A missing UUID is not damage: InstallationUuid makes one when it is first asked for.
  if (const std::string* uuid = d->Get("uuid").StringPtr(); uuid && !uuid->empty()) out->uuid = *uuid;
  for (const char* kind : {"generic", "proxy"}) {
    const Array* items = d->Get(kind).ArrayPtr();
    if (!items) continue;
    for (const Value& v : *items) {
      const Dictionary* item = v.DictionaryPtr();
      if (!item || !DecodeItem(*item, kind, out)) ++*damaged;
    }
  }
}

// The records of the file; damaged counts what was skipped.
void DecodeRecords(std::string_view bytes, Contents* out, int* damaged) {
  size_t pos = 0;
  if (bytes.substr(0, kFileHeader.size()) == kFileHeader) {
    pos = kFileHeader.size();
  } else {
    // A wrong or missing header counts as one damaged part, but the scan still starts at byte 0,
    // so records behind a broken header are found. An empty file also ends up here and counts
    // once.
    ++*damaged;
  }
  // With an intact header pos starts at 11. A record there with a 40-byte payload has its payload
  // at 27 and ends at 67, where the next mark is expected.
  while (pos < bytes.size()) {
    const size_t mark = bytes.find(kRecordMark, pos);
    if (mark == std::string_view::npos) {
      ++*damaged;  // bytes after the last record
      break;
    }
    // Bytes between the expected position and the mark found count as one damaged part, however
    // many there are.
    if (mark != pos) ++*damaged;
    bool whole = false;
    size_t end = mark + kRecordHead;
    if (bytes.size() - mark >= kRecordHead) {
      const uint32_t length = LoadLE32(bytes.data() + mark + 4);
      // The length comes from the file and is compared with what remains after the head. The
      // subtraction cannot wrap, since the check above ensures that the head itself fits.
      if (length <= bytes.size() - end) {
        const std::string_view payload = bytes.substr(end, length);
        unsigned char sum[8];
        Checksum(payload, sum);
        if (memcmp(sum, bytes.data() + mark + 8, 8) == 0) {
          std::optional<Value> item = PropertyList::Parse(payload);
          const Dictionary* dict = item ? item->DictionaryPtr() : nullptr;
          // A record with a correct checksum can still be refused here, for an unknown kind, a
          // missing key field or a duplicate. It is then treated like any damaged one.
          whole = dict && DecodeItem(*dict, Text(dict->Get("kind")), out);
          end += length;
        }
      }
    }
    if (!whole) {
      // The search restarts just behind this mark, not behind the stated length, because that
      // length may itself be damaged and could skip good records. Setting pos to the next mark
      // keeps the skipped bytes from being counted a second time as a gap.
      ++*damaged;
      // Read on at the next mark after this one.
      pos = mark + 1;
      const size_t next = bytes.find(kRecordMark, pos);
      if (next == std::string_view::npos) break;
      pos = next;
      continue;
    }
    pos = end;
  }
}

bool AppendRecord(std::string& file, Dictionary item) {
  std::optional<std::string> payload = PropertyList::Serialize(Value(std::move(item)), PropertyList::Format::kBinary);
  // Checked before anything is appended, so a failure leaves file as it was. The length field has
  // 32 bits and could not express a larger payload.
  if (!payload || payload->size() > UINT32_MAX) return false;
  file.append(kRecordMark);
  const auto length = static_cast<uint32_t>(payload->size());
  // Lowest byte first, as LoadLE32 reads it: 300 is written as 2C 01 00 00.
  for (int i = 0; i < 4; ++i) file.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  unsigned char sum[8];
  Checksum(*payload, sum);
  file.append(reinterpret_cast<const char*>(sum), 8);
  file.append(*payload);
  return true;
}

std::optional<std::string> Encode(const Contents& c) {
  std::string file(kFileHeader);
  // One item that cannot be encoded fails the whole encoding, so a file that silently lacks an
  // item is never written.
  if (!c.uuid.empty() && !AppendRecord(file, Dictionary{{"kind", "uuid"}, {"uuid", c.uuid}})) return std::nullopt;
  for (const GenericSecret& g : c.generic) {
    if (!AppendRecord(file, Dictionary{{"kind", "generic"},
                                       {"account", g.account},
                                       {"label", g.label},
                                       {"description", g.description},
                                       {"data", StringToBytes(g.data)}})) {
      return std::nullopt;
    }
  }
  for (const ProxySecret& p : c.proxies) {
    if (!AppendRecord(file, Dictionary{{"kind", "proxy"},
                                       {"server", p.server},
                                       {"port", p.port},
                                       {"protocol", int(p.protocol)},
                                       {"account", p.account},
                                       {"data", StringToBytes(p.data)}})) {
      return std::nullopt;
    }
  }
  return file;
}

// A copy of the damaged bytes beside the file, under a name no earlier copy
// has: "<file>.bad", then "<file>.bad-1", "<file>.bad-2", ... The copy is
// made new (never through a link or over a file), mode 0600.
std::string SetAside(const std::string& path, std::string_view bytes) {
  for (int n = 0; n < kMaxAsideNames; ++n) {
    std::string aside = path + ".bad" + (n == 0 ? std::string() : "-" + std::to_string(n));
    if (WriteNewFile(aside, bytes)) return aside;
    // Only a name already taken leads to the next one; any other error would most likely recur, so
    // the search ends. The empty result makes Refresh fail and leave the damaged file untouched.
    if (errno != EEXIST) return {};
  }
  return {};
}

}  // namespace

static bool Commit(const std::string& path, FileSecretStore::State& s, Contents next);

// Brings the cache up to the file. False when the file exists but cannot be
// read (not a regular file, a link, larger than the bound). A damaged file
// keeps every item that reads back whole: a copy of it is set aside under a
// name of its own, logged, and the whole items are written back.
static bool Refresh(const std::string& path, FileSecretStore::State& s) {
  // Taken before the read. If the file is replaced in between, the cache carries the older
  // identity and the next call reads again.
  FileIdentity now = Identify(path);
  if (s.loaded && now == s.identity) return true;
  Contents fresh;
  // When the file does not exist, fresh stays empty and becomes the cache; a file deleted while
  // the program runs thus empties the store.
  if (now.exists) {
    auto bytes = ReadWholeFile(path, kMaxFileBytes, false);
    if (!bytes) {
      LogWrite("Secret store: cannot read " + path + ": " + strerror(errno));
      return false;
    }
    int damaged = 0;
    // The start of a binary property list marks the first form. An undamaged one is left as it is;
    // the next Commit rewrites it as records.
    if (bytes->starts_with("bplist")) {
      std::optional<Value> root = PropertyList::Parse(*bytes);
      if (root) {
        DecodeWholeList(*root, &fresh, &damaged);
      } else {
        ++damaged;
      }
    } else {
      DecodeRecords(*bytes, &fresh, &damaged);
    }
    if (damaged > 0) {
      const std::string aside = SetAside(path, *bytes);
      if (aside.empty()) {
        LogWrite("Secret store: " + path + " is damaged and could not be set aside");
        // Without a copy nothing may be written back, as that would destroy the only remains of
        // the damaged items. The cache is left unchanged and the calling operation returns a
        // failure.
        return false;
      }
      LogWrite("Secret store: " + path + " is damaged (" + std::to_string(damaged) + " unreadable parts); " +
               std::to_string(fresh.generic.size() + fresh.proxies.size()) + " items read back whole; set aside as " +
               aside);
      // The cache is filled before Commit, which leaves it alone on failure. With identity set to
      // the damaged file, later calls then use the cache and do not set aside another copy each
      // time.
      s.loaded = true;
      s.identity = now;
      s.contents = fresh;
      // Written back so that the next read finds no damage; on failure the
      // items still serve from memory.
      Commit(path, s, std::move(fresh));
      return true;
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
  // Applied at every write, so that a directory that already existed with wider permissions is
  // also closed to other users.
  chmod(dir.c_str(), 0700);
  std::string error;
  const std::optional<std::string> bytes = Encode(next);
  if (!bytes) error = "an item cannot be encoded";
  // The write is skipped when encoding failed, which keeps the message set above for the log.
  if (!bytes || !WriteFileAtomically(path, *bytes, &error)) {
    LogWrite("Secret store: cannot write " + path + ": " + error);
    return false;
  }
  s.contents = std::move(next);
  // The write changed the file's identity. Recording the new one spares the next Refresh from
  // rereading what is already cached.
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
  // A null out turns the call into a mere test for existence.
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
  // The change is made on a copy, so a failed Commit leaves the cache matching the file. The other
  // changing methods follow the same pattern.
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
  // An empty prefix matches every account and so removes all generic items; proxies and the UUID
  // stay.
  std::erase_if(next.generic, [&](const GenericSecret& g) {
    if (!g.account.starts_with(prefix)) return false;
    gone.push_back(g.account);
    return true;
  });
  // When nothing matched, the file is not rewritten and the call still succeeds with an empty
  // list. If the write fails, removed is not touched, so it names only accounts that are really
  // gone.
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
  // The item is found by its key and then replaced whole, so account and data can change, while a
  // new server, port or protocol needs a removal and an addition.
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
  // The new UUID is handed out only once it is stored. Otherwise a caller could keep one that the
  // next call would not return; on failure the result is empty.
  if (!Commit(m_path, *m_state, std::move(next))) return {};
  return m_state->contents.uuid;
}

}  // namespace platform
