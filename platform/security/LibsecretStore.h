#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/security/SecretStore.h"

namespace platform {

// The secret store in the desktop's secret service (libsecret, built with
// TALVO_LIBSECRET). Items use our own schema, whose "application" attribute
// names this application: searches, and so removal by prefix, never reach
// another program's items. Needs a session bus with a secret service whose
// default collection is unlocked; without one every call fails (kFailed).
// Any thread: calls are serialised.
class LibsecretStore final : public SecretStore {
 public:
  static constexpr const char* kSchemaName = "org.talvo.Secret";
  static constexpr const char* kApplication = "talvo";

  // application scopes the items (tests use their own).
  explicit LibsecretStore(std::string application = kApplication);
  ~LibsecretStore() override;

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

  struct Item;  // one found item (in the source)

 private:
  const std::string m_application;
  std::mutex m_mutex;
};

}  // namespace platform
