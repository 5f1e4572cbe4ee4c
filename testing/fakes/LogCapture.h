#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Log.h"

namespace testing_support {

// Captures every log line while alive; restores the previous sink after.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines() const;
  bool Contains(const std::string& line) const;
  // The lines of one client log channel ("[name] text"), each from its
  // text on, in order.
  std::vector<std::string> ChannelLines(const std::string& name) const;
  void Clear();

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_lines;
  platform::LogHook m_previous;
};

}  // namespace testing_support
