#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Outcome of a secret-store call. kNotFound (no such item) is distinct from
// kFailed (the store could not be read or written).
enum class SecretStatus { kOk = 0, kNotFound = 1, kDuplicate = 2, kFailed = 3 };
const char* SecretStatusName(SecretStatus status);

// A generic password item, identified by its account.
struct GenericSecret {
  std::string account;
  std::string label;
  std::string description;
  std::string data;
  bool operator==(const GenericSecret&) const = default;
};

enum class ProxyProtocol { kHttpProxy = 1, kHttpsProxy = 2 };

// A proxy password item, identified by server, port and protocol: an item
// stored for one protocol is never found under the other.
struct ProxySecret {
  std::string server;
  int port = 0;
  ProxyProtocol protocol = ProxyProtocol::kHttpProxy;
  std::string account;
  std::string data;
  bool operator==(const ProxySecret&) const = default;
};

// The application's secrets: generic items and proxy passwords, plus the
// installation's UUID, made on first request and kept with the secrets.
// Items belong to this application alone; removal by prefix never reaches
// another program's items. Secret values are never logged.
// Any thread: every backend serialises its calls. Shared() is owned by the
// Environment (SetShared replaces it, for tests and for an optional backend);
// other instances by whoever made them.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The process's store: a FileSecretStore under the data root unless one
  // was set.
  static std::shared_ptr<SecretStore> Shared();
  static void SetShared(std::shared_ptr<SecretStore> store);

  virtual SecretStatus FindGeneric(std::string_view account, GenericSecret* out) = 0;
  // Every item, in the order they were added.
  virtual SecretStatus AllGeneric(std::vector<GenericSecret>* out) = 0;
  // kDuplicate when an item of that account exists.
  virtual SecretStatus AddGeneric(const GenericSecret& item) = 0;
  // Replaces label, description and data of the item of that account.
  virtual SecretStatus UpdateGeneric(const GenericSecret& item) = 0;
  virtual SecretStatus RemoveGeneric(std::string_view account) = 0;
  // Removes every item whose account starts with prefix; removed (optional)
  // gets their accounts in order. kOk also when none matched.
  virtual SecretStatus RemoveGenericWithPrefix(std::string_view prefix, std::vector<std::string>* removed) = 0;

  virtual SecretStatus FindProxy(std::string_view server, int port, ProxyProtocol protocol, ProxySecret* out) = 0;
  virtual SecretStatus AllProxies(std::vector<ProxySecret>* out) = 0;
  virtual SecretStatus AddProxy(const ProxySecret& item) = 0;
  // Replaces account and data of the item of that server, port and protocol.
  virtual SecretStatus UpdateProxy(const ProxySecret& item) = 0;
  virtual SecretStatus RemoveProxy(std::string_view server, int port, ProxyProtocol protocol) = 0;

  // The installation's UUID (8-4-4-4-12 upper-case), the same on every call
  // and across restarts; empty when the store cannot keep one.
  virtual std::string InstallationUuid() = 0;
};

// The default backend: one file of framed records, one per item, each a
// binary property list with its checksum; mode 0600 in a 0700 directory,
// replaced atomically on every change. Its mode is its only guard. The file
// is read again whenever it changed on disk (another process or instance),
// never through a link, never from a FIFO, at most 16 MiB. In a damaged
// file every item that reads back whole is kept (the UUID too): a copy of
// the file is set aside as "<file>.bad" (or "<file>.bad-1", "-2", ...: a
// name no earlier copy has), logged, and the whole items are written back.
// A file of the first form (one property list of everything) is read the
// same way and written in the framed form at the next change.
class FileSecretStore final : public SecretStore {
 public:
  // <data root>/Library/Secrets/secrets.plist
  static std::string DefaultPath();

  explicit FileSecretStore(std::string path = DefaultPath());
  ~FileSecretStore() override;
  FileSecretStore(const FileSecretStore&) = delete;
  FileSecretStore& operator=(const FileSecretStore&) = delete;

  const std::string& Path() const { return m_path; }

  SecretStatus FindGeneric(std::string_view account, GenericSecret* out) override;
  SecretStatus AllGeneric(std::vector<GenericSecret>* out) override;
  SecretStatus AddGeneric(const GenericSecret& item) override;
  SecretStatus UpdateGeneric(const GenericSecret& item) override;
  SecretStatus RemoveGeneric(std::string_view account) override;
  SecretStatus RemoveGenericWithPrefix(std::string_view prefix, std::vector<std::string>* removed) override;
  SecretStatus FindProxy(std::string_view server, int port, ProxyProtocol protocol, ProxySecret* out) override;
  SecretStatus AllProxies(std::vector<ProxySecret>* out) override;
  SecretStatus AddProxy(const ProxySecret& item) override;
  SecretStatus UpdateProxy(const ProxySecret& item) override;
  SecretStatus RemoveProxy(std::string_view server, int port, ProxyProtocol protocol) override;
  std::string InstallationUuid() override;

  struct State;  // the cache, its lock and the file's identity (in the source)

 private:
  std::unique_ptr<State> m_state;
  const std::string m_path;
};

}  // namespace platform
