/*
 * Loads, changes and stores the installed page actions, keeping a map by id and a list of ids in
 * display order in step. Start-up reads the stored file, seeding it first when it is unreadable,
 * and then subscribes to three notifications. Their handlers do the work on the main thread and
 * write the answer back into the request object they received. Add and Remove alone change the two
 * containers; a request or a load changes memory first and then writes everything through Save.
 */
#include "ui/Action/HLActionManager.h"

#include <algorithm>

#include "clientlib/ZRBrowserClientApp.h"
#include "clientlib/ZRRecords.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "ui/Utility/DirectoryLocations.h"
#include "ui/Utility/HLBackgroundJobs.h"
#include "ui/Utility/HLStoreFiles.h"

namespace talvo {

namespace {

// 16 * 1,048,576 = 16,777,216 bytes, the read limit for the stored file and the seed alike.
constexpr uint64_t kMaxActionsFileBytes = 16u << 20;
constexpr long kMainWaitMs = 10000;

// A bare number or an array parses too, so callers test isObject before looking up a member, which
// jsoncpp refuses on such values.
bool Parse(const std::string& text, Json::Value& root, std::string& errors) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
}

}  // namespace

HLActionManager::Locations HLActionManager::DefaultLocations() {
  Locations locations;
  locations.documents = DirectoryLocations::DocumentDirectory();
  locations.seed = platform::Bundle::Named("halden").Root() + "/defaultActions.json";
  return locations;
}

std::shared_ptr<HLActionManager> HLActionManager::DefaultManager() {
  PLATFORM_MAIN_ONLY();
  // The Environment holds the manager as void under its typeid, so the cast back below is right
  // only while this factory makes exactly an HLActionManager.
  auto made = platform::Environment::Current().GetOrCreate(typeid(HLActionManager), [] {
    return std::static_pointer_cast<void>(platform::Make<HLActionManager>(DefaultLocations()));
  });
  return std::static_pointer_cast<HLActionManager>(made);
}

std::shared_ptr<HLActionManager> HLActionManager::Create(Locations locations) {
  PLATFORM_MAIN_ONLY();
  return platform::Make<HLActionManager>(std::move(locations));
}

// A documents file that exists but does not read is set aside, and the
// manager starts as on a first start: from the seed.
void HLActionManager::DidInit() {
  std::string path = Path();
  // Only the root's type is tested: {} counts as readable and gives an empty list, while [] leads
  // to the seed.
  bool readable = !path.empty() && HLStoreFiles::ReadOrSetAside(path, "HLActionManager", kMaxActionsFileBytes,
                                                                [](const std::string& bytes) {
                                                                  Json::Value root;
                                                                  std::string errors;
                                                                  return Parse(bytes, root, errors) && root.isObject();
                                                                })
                                                       .has_value();
  if (!readable) {
    platform::LogWrite("Setup with default actions");
    LoadActionFile(m_locations.seed);
    // LoadActionFile returns without writing when the seed is missing or does not parse; this
    // write then still stores an empty actions object.
    Save();
  }
  LoadActionsFile();

  auto hub = platform::NotificationHub::Default();
  auto weak = WeakSelf<HLActionManager>();
  for (const char* name : {notify::kAddAction, notify::kRemoveAction, notify::kGetAction}) {
    // Held weakly, so the handler does not keep the manager alive; if it is gone when the main
    // thread gets here, the request stays as it came.
    m_observations.emplace_back(hub, hub->Observe(nullptr, name, nullptr, [weak, name](const platform::Notification& note) {
      auto request = std::dynamic_pointer_cast<ZRBrowserAction>(note.info.Get("action").ObjectValue());
      if (!request) return;
      RunOnMainAndWait(
          [&] {
            auto self = weak.Lock();
            if (!self) return;
            if (name == std::string(notify::kAddAction)) {
              request->success = self->AddAction(request->actionJSON);
            } else if (name == std::string(notify::kRemoveAction)) {
              request->success = self->RemoveAction(request->actionJSON);
            } else {
              request->actionJSON = self->GetAction();
              request->success = true;
            }
          },
          kMainWaitMs);
    }));
  }
}

std::string HLActionManager::Path() const {
  return m_locations.documents.empty() ? std::string() : m_locations.documents + "/" + kFileName;
}

std::vector<std::shared_ptr<HLActionEntry>> HLActionManager::ActionValues() const {
  std::vector<std::shared_ptr<HLActionEntry>> values;
  for (const std::string& id : m_actionIds) values.push_back(m_actions.at(id));
  return values;
}

void HLActionManager::Add(const std::string& id, const Json::Value& info) {
  // emplace would keep an existing entry and the list would get the id twice, so the old one goes
  // first. The id must not refer into m_actions or m_actionIds, since this erase would leave it
  // dangling.
  Remove(id);
  std::shared_ptr<HLActionEntry> entry = HLActionEntry::Create(id, info);
  long long position = entry->Position();
  m_actions.emplace(id, std::move(entry));
  // After every entry of the same position.
  auto at = std::upper_bound(m_actionIds.begin(), m_actionIds.end(), position,
                             [this](long long p, const std::string& other) { return p < m_actions.at(other)->Position(); });
  // With positions 1, 2, 2, 5 a new 2 goes in before the 5. The search needs each listed id in
  // m_actions, as at() throws otherwise.
  m_actionIds.insert(at, id);
}

void HLActionManager::Remove(const std::string& id) {
  // The map decides whether the id is known; the find below must succeed, as erasing end() is
  // undefined.
  if (m_actions.erase(id) == 0) return;
  m_actionIds.erase(std::find(m_actionIds.begin(), m_actionIds.end(), id));
}

bool HLActionManager::Apply(const std::string& json, bool add) {
  PLATFORM_MAIN_ONLY();
  Json::Value root;
  std::string errors;
  if (!Parse(json, root, errors)) {
    platform::LogWrite("HLActionManager parsing actionJSON fail " + errors);
    return false;
  }
  if (root.isObject() && root["actions"].isObject()) {
    const Json::Value& actions = root["actions"];
    for (const std::string& id : actions.getMemberNames()) {
      if (add) {
        Add(id, actions[id]);
      } else {
        Remove(id);
      }
    }
  }
  // One write for the whole request.
  Save();
  return true;
}

bool HLActionManager::AddAction(const std::string& json) { return Apply(json, true); }

bool HLActionManager::RemoveAction(const std::string& json) { return Apply(json, false); }

std::string HLActionManager::GetAction() const {
  PLATFORM_MAIN_ONLY();
  Json::Value ids(Json::arrayValue);
  for (const auto& [id, entry] : m_actions) ids.append(id);
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, ids);
}

// Merges into what is loaded: ids already present are replaced, others stay. The result goes to
// the documents file, whatever path was read.
void HLActionManager::LoadActionFile(const std::string& path) {
  PLATFORM_MAIN_ONLY();
  std::optional<std::string> bytes = HLStoreFiles::Exists(path) ? HLStoreFiles::Read(path, kMaxActionsFileBytes)
                                                                 : std::nullopt;
  if (!bytes) {
    platform::LogWrite("HLActionManager " + path + " didn't existed");
    return;
  }
  Json::Value root;
  std::string errors;
  if (!Parse(*bytes, root, errors)) {
    platform::LogWrite("HLActionManager parsing actionJSON fail " + errors);
    return;
  }
  if (root.isObject() && root["actions"].isObject()) {
    const Json::Value& actions = root["actions"];
    for (const std::string& id : actions.getMemberNames()) Add(id, actions[id]);
  }
  Save();
}

void HLActionManager::LoadActionsFile() { LoadActionFile(Path()); }

void HLActionManager::Save() const {
  std::string path = Path();
  if (path.empty()) return;
  Json::Value actions(Json::objectValue);
  // The order among equal positions is not stored. jsoncpp lists members in id order, so after a
  // fresh load such ties follow the id.
  for (const auto& [id, entry] : m_actions) actions[id] = entry->Info();
  Json::Value root(Json::objectValue);
  root["actions"] = std::move(actions);
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  std::string text = Json::writeString(builder, root);
  std::string error;
  // A failed write is only logged: the change stays in memory and the next successful Save stores
  // it.
  if (!platform::WriteFileAtomically(path, text, &error)) {
    platform::LogWrite("HLActionManager save actions fail " + error);
  }
}

}  // namespace talvo
