#pragma once

#include <functional>
#include <memory>
#include <string>

namespace talvo {

// The analytics facade. Still to come with the app shell: the web-analytics
// and usage-analytics wrappers themselves; here each is a sink that may be
// absent (then nothing is sent to it).
// Main thread only (checked). SharedInstance() belongs to the kit's
// Environment.
class HLAnalytics {
 public:
  using Sink = std::function<void(const std::string& label, const std::string& screen)>;

  static std::shared_ptr<HLAnalytics> SharedInstance();

  // The label and screen name to the web-analytics sink, the label to the
  // usage-analytics sink (screen empty).
  void LogSettingChange(const std::string& label, const std::string& screenName);
  void SetWebAnalytics(Sink sink) { m_web = std::move(sink); }
  void SetUsageAnalytics(Sink sink) { m_usage = std::move(sink); }

 private:
  Sink m_web, m_usage;
};

}  // namespace talvo
