/*
 * Collects log lines through a hook installed for the object's lifetime, then puts the previous
 * hook back. Lines may arrive while another thread reads, so one mutex guards the list and readers
 * get copies.
 */
#include "testing/fakes/LogCapture.h"

#include <algorithm>

namespace testing_support {

LogCapture::LogCapture() {
  m_previous = platform::SetLogHook([this](std::string_view line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.emplace_back(line);
  });
}

// Nested captures must end in reverse order, or a hook to a destroyed capture is put back.
LogCapture::~LogCapture() { platform::SetLogHook(std::move(m_previous)); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lines;
}

bool LogCapture::Contains(const std::string& line) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end();
}

std::vector<std::string> LogCapture::ChannelLines(const std::string& name) const {
  const std::string tag = "[" + name + "] ";
  std::vector<std::string> out;
  // Lines() takes the mutex itself, so it is not held here. For the name "net", "12 [net] up"
  // gives "up".
  for (const std::string& line : Lines()) {
    const size_t at = line.find(tag);
    if (at != std::string::npos) out.push_back(line.substr(at + tag.size()));
  }
  return out;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lines.clear();
}

}  // namespace testing_support
