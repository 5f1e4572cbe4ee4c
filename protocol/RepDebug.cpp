#include "protocol/RepDebug.h"

#include <string>

namespace quorvex {

RepDebug* RepDebug::Instance() {
  static RepDebug s_instance;
  return &s_instance;
}

void RepDebug::SetCollectorForTesting(RepProfileCollector* collector) {
  ScopeLocker locker(m_lock);
  m_collector = collector;
}

std::string RepDebug::FormatProfileLine(const RepMessageProfileData& data) {
  auto msOf = [&](int event) {
    TickTimestamp stamp = data.GetTimestamp(static_cast<RepMessage::ProfileEvent>(event));
    return std::to_string(stamp.IsNull() ? 0u : stamp.GetMilliseconds());
  };
  std::string line(1, static_cast<char>('A' + data.GetConnectionId()));
  for (int event = 1; event <= 12; ++event) line += "\t" + msOf(event);
  line += "\t" + std::to_string(data.GetFirstSequence());
  line += "\t" + std::to_string(data.GetLastSequence());
  line += "\t" + std::to_string(data.GetSize());
  line += "\t" + RepMessageProfileData::TagToString(data.GetTag());
  int highest = 0;
  for (const auto& entry : data.Events()) {
    if (entry.first >= 64 && entry.first <= 79) highest = entry.first;
  }
  for (int event = 64; highest && event <= highest; ++event) line += "\t" + msOf(event);
  line += "\n";
  return line;
}

bool RepDebug::AddProfileData(const RepMessageProfileData& data) {
  ScopeLocker locker(m_lock);
  if (!m_collector) return false;
  m_collector->OnProfileLine(FormatProfileLine(data));
  return true;
}

}  // namespace quorvex
