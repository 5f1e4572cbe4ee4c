#pragma once

#include <memory>
#include <string>

#include <json/json.h>

#include "platform/foundation/Object.h"

namespace talvo {

// One installed page action: its id and its description as received; the
// object of the "HLActionDidSelectToExecute" notification.
// Immutable once made; main thread (where kit objects die). Held by the
// action manager and whoever received it.
class HLActionEntry : public platform::Object {
 public:
  static std::shared_ptr<HLActionEntry> Create(std::string actionId, Json::Value info);

  const std::string& ActionId() const { return m_actionId; }
  const Json::Value& Info() const { return m_info; }
  // The member, or null.
  const Json::Value& GetInfo(const std::string& key) const;
  // "position" as an integer; absent (or not a number) counts as 0.
  long long Position() const;
  // What the action runs with: always empty.
  std::string GetArgument() const { return {}; }

 protected:
  HLActionEntry(std::string actionId, Json::Value info) : m_actionId(std::move(actionId)), m_info(std::move(info)) {}
  friend struct platform::ObjectAccess;

 private:
  std::string m_actionId;
  Json::Value m_info;
};

}  // namespace talvo
