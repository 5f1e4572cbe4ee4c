/*
 * Turns profile records into tab-separated text lines and passes them to the attached collector,
 * if there is one. One lock guards both setting and calling the collector, while formatting is
 * static and needs no lock.
 */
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
  std::string line(1, static_cast<char>('A' + data.GetConnectionId()));
  auto field = [&line](const std::string& text) {
    line += '\t';
    line += text;
  };
  auto msOf = [&](int event) {
    TickTimestamp stamp = data.GetTimestamp(static_cast<RepMessage::ProfileEvent>(event));
    return std::to_string(stamp.IsNull() ? 0u : stamp.GetMilliseconds());
  };
  for (int event = 1; event <= 12; ++event) field(msOf(event));
  field(std::to_string(data.GetFirstSequence()));
  field(std::to_string(data.GetLastSequence()));
  field(std::to_string(data.GetSize()));
  field(RepMessageProfileData::TagToString(data.GetTag()));
  int highest = 0;
  // Finds where the optional columns end: with only event 66 recorded, columns 64 and 65 are still
  // written, as 0, so positions stay fixed. The last match wins, which relies on Events() running
  // in ascending order.
  for (const auto& entry : data.Events()) {
    if (entry.first >= 64 && entry.first <= 79) highest = entry.first;
  }
  for (int event = 64; highest && event <= highest; ++event) field(msOf(event));
  line += '\n';
  return line;
}

bool RepDebug::AddProfileData(const RepMessageProfileData& data) {
  ScopeLocker locker(m_lock);
  if (!m_collector) return false;
  m_collector->OnProfileLine(FormatProfileLine(data));
  return true;
}

}  // namespace quorvex
