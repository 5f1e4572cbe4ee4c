#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/NotificationHub.h"
#include "platform/foundation/Object.h"
#include "ui/Action/HLActionEntry.h"

namespace talvo {

// The installed page actions ("Add-ons"): by id, and in display order
// (ascending "position", equal positions in the order of adding). Kept in
// documents/"actions.json" ({"actions": {id: info}}), seeded on first use
// from the bundle's "defaultActions.json"; one server request writes the
// file once. Answers the client library's add, remove and list requests.
// Threads: main thread only (checked). Ownership: DefaultManager belongs to
// the kit's Environment; Create makes one the caller owns.
class HLActionManager : public platform::Object {
 public:
  static constexpr const char* kFileName = "actions.json";

  struct Locations {
    std::string documents;  // empty: nothing stored
    std::string seed;       // path of "defaultActions.json"
  };

  static std::shared_ptr<HLActionManager> DefaultManager();
  static std::shared_ptr<HLActionManager> Create(Locations locations);
  static Locations DefaultLocations();

  // Every action of the text's "actions" object added or replaced; false
  // (nothing changed) for text that is not a JSON object.
  bool AddAction(const std::string& json);
  // Every action named in the text's "actions" object removed.
  bool RemoveAction(const std::string& json);
  // The installed ids as a JSON array, in id order.
  std::string GetAction() const;
  // Adds every action of the file; writes the documents file once.
  void LoadActionFile(const std::string& path);
  void LoadActionsFile();

  const std::map<std::string, std::shared_ptr<HLActionEntry>>& Actions() const { return m_actions; }
  const std::vector<std::string>& ActionIds() const { return m_actionIds; }
  std::vector<std::shared_ptr<HLActionEntry>> ActionValues() const;

 protected:
  explicit HLActionManager(Locations locations) : m_locations(std::move(locations)) {}
  friend struct platform::ObjectAccess;
  void DidInit() override;

 private:
  // One action into the map and the ordered list; no write.
  void Add(const std::string& id, const Json::Value& info);
  void Remove(const std::string& id);
  bool Apply(const std::string& json, bool add);
  std::string Path() const;
  void Save() const;

  const Locations m_locations;
  std::map<std::string, std::shared_ptr<HLActionEntry>> m_actions;
  std::vector<std::string> m_actionIds;
  std::vector<platform::Observation> m_observations;
};

}  // namespace talvo
