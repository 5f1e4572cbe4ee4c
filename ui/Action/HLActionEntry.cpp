/*
 * Reads an action's JSON description tolerantly: Position goes through GetInfo, which answers one
 * shared null for a missing member or a description that is no object.
 */
#include "ui/Action/HLActionEntry.h"

namespace talvo {

std::shared_ptr<HLActionEntry> HLActionEntry::Create(std::string actionId, Json::Value info) {
  return platform::Make<HLActionEntry>(std::move(actionId), std::move(info));
}

const Json::Value& HLActionEntry::GetInfo(const std::string& key) const {
  static const Json::Value kNull;
  if (!m_info.isObject() || !m_info.isMember(key)) return kNull;
  return m_info[key];
}

long long HLActionEntry::Position() const {
  const Json::Value& position = GetInfo("position");
  if (!position.isNumeric()) return 0;
  double value = position.asDouble();
  // Casting a double outside the long long range is undefined, so 1e19 becomes
  // 9200000000000000000.
  if (value >= 9.2e18 || value <= -9.2e18) return value < 0 ? -9200000000000000000LL : 9200000000000000000LL;
  return static_cast<long long>(value);
}

}  // namespace talvo
