/*
 * Keeps generic secrets, proxy passwords and an installation UUID as items in the desktop's secret
 * service, through libsecret. Each operation takes m_mutex, describes the wanted items as a map of
 * text attributes and goes through Search, Store or Clear, which make the blocking library calls
 * and log their failures. Found items are copied into Item and then turned into the caller's
 * types. The lock spans a search and the write that depends on it, so no other holder of the mutex
 * gets in between. It is not recursive, so the locking methods must not call one another.
 */
#include "platform/security/LibsecretStore.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "platform/foundation/Log.h"
#include "platform/foundation/Uuid.h"

namespace platform {

namespace {

// Attribute values are text; "kind" tells generic items, proxy passwords and
// the installation UUID apart, "added" orders items by when they were added.
const SecretSchema* Schema() {
  // With SECRET_SCHEMA_DONT_MATCH_NAME the library compares attributes only, not the schema's
  // name. "application" and "kind" therefore have to be in each query to keep other items out. The
  // null entry ends the attribute list.
  static const SecretSchema schema = {
      LibsecretStore::kSchemaName,
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"description", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"port", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"protocol", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"added", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

using Attributes = std::map<std::string, std::string>;

// The table owns copies of the strings and frees them with g_free, so the map may go away first.
// The caller releases the table with g_hash_table_unref.
GHashTable* ToTable(const Attributes& attributes) {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  for (const auto& [key, value] : attributes) g_hash_table_insert(table, g_strdup(key.c_str()), g_strdup(value.c_str()));
  return table;
}

// Takes ownership of error and frees it; the caller must not touch it afterwards. A null error is
// logged as "unknown".
void LogError(const char* what, GError* error) {
  // The message names the failure, never an item's secret.
  LogWrite(std::string("Secret store (libsecret): ") + what + " failed: " + (error ? error->message : "unknown"));
  if (error) g_error_free(error);
}

// Microseconds since the epoch, padded with zeros to 20 characters: 1700000000000000 becomes
// "00001700000000000000". Without the padding "999" would sort after "1000". The min keeps the
// unsigned subtraction from wrapping.
std::string AddedStamp() {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::string text = std::to_string(micros);
  return std::string(20 - std::min<size_t>(20, text.size()), '0') + text;  // sorts as text
}

// These texts are stored in the items and are part of the proxy search key, so changing one would
// leave existing items unfound. ToProxy maps them back.
const char* ProtocolText(ProxyProtocol protocol) { return protocol == ProxyProtocol::kHttpsProxy ? "https" : "http"; }

}  // namespace

// Plain copy of one found item, independent of the library's objects, which Search releases before
// it returns.
struct LibsecretStore::Item {
  Attributes attributes;
  std::string label;
  std::string secret;
};

namespace {

// Items matching attributes, oldest first; false on failure.
bool Search(const Attributes& attributes, std::vector<LibsecretStore::Item>* out) {
  GError* error = nullptr;
  GHashTable* table = ToTable(attributes);
  // SECRET_SEARCH_ALL asks for every match instead of just one, and SECRET_SEARCH_LOAD_SECRETS
  // fetches the values along with the attributes. SECRET_SEARCH_UNLOCK may make the call wait for
  // the user to unlock the collection.
  GList* found = secret_password_searchv_sync(
      Schema(), table, SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
      nullptr, &error);
  g_hash_table_unref(table);
  if (error) {
    LogError("search", error);
    return false;
  }
  out->clear();
  for (GList* l = found; l; l = l->next) {
    auto* retrievable = SECRET_RETRIEVABLE(l->data);
    LibsecretStore::Item item;
    GHashTable* attrs = secret_retrievable_get_attributes(retrievable);
    GHashTableIter iter;
    gpointer key, value;
    g_hash_table_iter_init(&iter, attrs);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
      item.attributes[static_cast<const char*>(key)] = static_cast<const char*>(value);
    }
    g_hash_table_unref(attrs);
    gchar* label = secret_retrievable_get_label(retrievable);
    item.label = label ? label : "";
    g_free(label);
    SecretValue* secret = secret_retrievable_retrieve_secret_sync(retrievable, nullptr, &error);
    // One unreadable item fails the whole search. out may then hold some of the items, so callers
    // use it only after true.
    if (error) {
      g_list_free_full(found, g_object_unref);
      LogError("reading an item", error);
      return false;
    }
    if (secret) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(secret, &length);
      // The length is passed along because a secret is binary and may contain zero bytes.
      item.secret.assign(bytes, length);
      secret_value_unref(secret);
    }
    out->push_back(std::move(item));
  }
  g_list_free_full(found, g_object_unref);
  // Relies on "added" being present, since at() throws without it: the paths that store a new item
  // set it and the updates carry it over. Equal stamps keep the order the service returned.
  std::stable_sort(out->begin(), out->end(), [](const auto& a, const auto& b) {
    return a.attributes.at("added") < b.attributes.at("added");
  });
  return true;
}

// The library replaces an existing item only when its attributes match the ones given here. As
// these include "added" and "description", a changed item would be stored next to the old one;
// callers check for duplicates or clear the old item first.
bool Store(const Attributes& attributes, const std::string& label, const std::string& data) {
  GError* error = nullptr;
  GHashTable* table = ToTable(attributes);
  SecretValue* value = secret_value_new(data.data(), gssize(data.size()), "application/octet-stream");
  gboolean ok = secret_password_storev_binary_sync(Schema(), table, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                   nullptr, &error);
  secret_value_unref(value);
  g_hash_table_unref(table);
  if (!ok) LogError("storing an item", error);
  return ok;
}

// kOk when something was removed, kNotFound when nothing matched.
SecretStatus Clear(const Attributes& attributes) {
  GError* error = nullptr;
  GHashTable* table = ToTable(attributes);
  gboolean removed = secret_password_clearv_sync(Schema(), table, nullptr, &error);
  g_hash_table_unref(table);
  // A false result also means that nothing matched, so only error tells a failure from an empty
  // match.
  if (error) {
    LogError("removing an item", error);
    return SecretStatus::kFailed;
  }
  return removed ? SecretStatus::kOk : SecretStatus::kNotFound;
}

GenericSecret ToGeneric(const LibsecretStore::Item& item) {
  auto get = [&](const char* key) {
    auto it = item.attributes.find(key);
    return it == item.attributes.end() ? std::string() : it->second;
  };
  return {get("account"), item.label, get("description"), item.secret};
}

// Reverses ProxyKey: the port goes from text back to a number, 0 when the attribute is absent, and
// a protocol other than "https" reads as kHttpProxy.
ProxySecret ToProxy(const LibsecretStore::Item& item) {
  auto get = [&](const char* key) {
    auto it = item.attributes.find(key);
    return it == item.attributes.end() ? std::string() : it->second;
  };
  return {get("server"), atoi(get("port").c_str()),
          get("protocol") == "https" ? ProxyProtocol::kHttpsProxy : ProxyProtocol::kHttpProxy, get("account"),
          item.secret};
}

}  // namespace

LibsecretStore::LibsecretStore(std::string application) : m_application(std::move(application)) {}
LibsecretStore::~LibsecretStore() = default;

// When several items match, the oldest one is returned. out may be null to test only for
// existence, and is written only on kOk.
SecretStatus LibsecretStore::FindGeneric(std::string_view account, GenericSecret* out) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<Item> items;
  if (!Search({{"application", m_application}, {"kind", "generic"}, {"account", std::string(account)}}, &items))
    return SecretStatus::kFailed;
  if (items.empty()) return SecretStatus::kNotFound;
  if (out) *out = ToGeneric(items.front());
  return SecretStatus::kOk;
}

SecretStatus LibsecretStore::AllGeneric(std::vector<GenericSecret>* out) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<Item> items;
  if (!Search({{"application", m_application}, {"kind", "generic"}}, &items)) return SecretStatus::kFailed;
  if (out) {
    out->clear();
    for (const Item& item : items) out->push_back(ToGeneric(item));
  }
  return SecretStatus::kOk;
}

SecretStatus LibsecretStore::AddGeneric(const GenericSecret& item) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<Item> items;
  // The key holds just the identifying attributes. Searching with the description or the stamp
  // included would miss an existing item of the same account and let a duplicate in.
  Attributes key = {{"application", m_application}, {"kind", "generic"}, {"account", item.account}};
  if (!Search(key, &items)) return SecretStatus::kFailed;
  if (!items.empty()) return SecretStatus::kDuplicate;
  Attributes attributes = key;
  attributes["description"] = item.description;
  attributes["added"] = AddedStamp();
  return Store(attributes, item.label, item.data) ? SecretStatus::kOk : SecretStatus::kFailed;
}

SecretStatus LibsecretStore::UpdateGeneric(const GenericSecret& item) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<Item> items;
  Attributes key = {{"application", m_application}, {"kind", "generic"}, {"account", item.account}};
  if (!Search(key, &items)) return SecretStatus::kFailed;
  if (items.empty()) return SecretStatus::kNotFound;
  Attributes attributes = items.front().attributes;  // keeps its place ("added")
  attributes["description"] = item.description;
  // The old item goes first, because a new description makes the attributes differ and Store would
  // then add a second item. A kNotFound here is no obstacle: the item is already gone.
  if (Clear(key) == SecretStatus::kFailed) return SecretStatus::kFailed;
  return Store(attributes, item.label, item.data) ? SecretStatus::kOk : SecretStatus::kFailed;
}

SecretStatus LibsecretStore::RemoveGeneric(std::string_view account) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return Clear({{"application", m_application}, {"kind", "generic"}, {"account", std::string(account)}});
}

// The service matches attribute values exactly, so a prefix needs the full list of generic items
// and one Clear for each matching account. An empty prefix matches all of them. Unlike
// RemoveGeneric, this returns kOk when nothing matched, with an empty list.
SecretStatus LibsecretStore::RemoveGenericWithPrefix(std::string_view prefix, std::vector<std::string>* removed) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<Item> items;
  if (!Search({{"application", m_application}, {"kind", "generic"}}, &items)) return SecretStatus::kFailed;
  std::vector<std::string> gone;
  for (const Item& item : items) {
    const std::string& account = item.attributes.at("account");
    if (!account.starts_with(prefix)) continue;
    SecretStatus status = Clear({{"application", m_application}, {"kind", "generic"}, {"account", account}});
    // Stops at the first failure without writing removed, although accounts handled before it are
    // already cleared.
    if (status == SecretStatus::kFailed) return status;
    gone.push_back(account);
  }
  if (removed) *removed = std::move(gone);
  return SecretStatus::kOk;
}

namespace {
// Identifies a proxy by server, port and protocol; port 8080 is stored as "8080". The account is
// left out, so there is one entry per proxy and a new account name is an update, not an addition.
Attributes ProxyKey(const std::string& application, std::string_view server, int port, ProxyProtocol protocol) {
  return {{"application", application},
          {"kind", "proxy"},
          {"server", std::string(server)},
          {"port", std::to_string(port)},
          {"protocol", ProtocolText(protocol)}};
}
}  // namespace

SecretStatus LibsecretStore::FindProxy(std::string_view server, int port, ProxyProtocol protocol, ProxySecret* out) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<Item> items;
  if (!Search(ProxyKey(m_application, server, port, protocol), &items)) return SecretStatus::kFailed;
  if (items.empty()) return SecretStatus::kNotFound;
  if (out) *out = ToProxy(items.front());
  return SecretStatus::kOk;
}

SecretStatus LibsecretStore::AllProxies(std::vector<ProxySecret>* out) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<Item> items;
  if (!Search({{"application", m_application}, {"kind", "proxy"}}, &items)) return SecretStatus::kFailed;
  if (out) {
    out->clear();
    for (const Item& item : items) out->push_back(ToProxy(item));
  }
  return SecretStatus::kOk;
}

SecretStatus LibsecretStore::AddProxy(const ProxySecret& item) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<Item> items;
  Attributes key = ProxyKey(m_application, item.server, item.port, item.protocol);
  if (!Search(key, &items)) return SecretStatus::kFailed;
  if (!items.empty()) return SecretStatus::kDuplicate;
  Attributes attributes = key;
  attributes["account"] = item.account;
  attributes["added"] = AddedStamp();
  return Store(attributes, "Proxy " + item.server, item.data) ? SecretStatus::kOk : SecretStatus::kFailed;
}

SecretStatus LibsecretStore::UpdateProxy(const ProxySecret& item) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<Item> items;
  Attributes key = ProxyKey(m_application, item.server, item.port, item.protocol);
  if (!Search(key, &items)) return SecretStatus::kFailed;
  if (items.empty()) return SecretStatus::kNotFound;
  // Starting from the stored attributes keeps the "added" stamp, and with it the item's place in
  // AllProxies.
  Attributes attributes = items.front().attributes;
  attributes["account"] = item.account;
  if (Clear(key) == SecretStatus::kFailed) return SecretStatus::kFailed;
  return Store(attributes, "Proxy " + item.server, item.data) ? SecretStatus::kOk : SecretStatus::kFailed;
}

SecretStatus LibsecretStore::RemoveProxy(std::string_view server, int port, ProxyProtocol protocol) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return Clear(ProxyKey(m_application, server, port, protocol));
}

std::string LibsecretStore::InstallationUuid() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<Item> items;
  Attributes key = {{"application", m_application}, {"kind", "installation"}};
  // A failed search must not lead to a new UUID, as one may already be stored. The empty string
  // reports the failure.
  if (!Search(key, &items)) return {};
  if (!items.empty()) return items.front().secret;
  unsigned char raw[16];
  GenerateUuid(raw);
  std::string uuid = UuidToText(raw);
  Attributes attributes = key;
  attributes["added"] = AddedStamp();
  // The new UUID is handed out only once it is stored; otherwise the next call would return a
  // different one.
  return Store(attributes, "Installation", uuid) ? uuid : std::string();
}

}  // namespace platform
