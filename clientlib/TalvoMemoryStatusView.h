#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/foundation/Timer.h"
#include "platform/ui/Label.h"
#include "platform/ui/View.h"

namespace talvo {

// A small translucent panel showing the app's resident size, its peak and
// the count of memory warnings, refreshed every second while shown. Shown
// or hidden, it is where the application's memory warnings reach the
// engine's MemoryWarning registry, so the browser screen always makes one.
// Touches pass through it.
// Threads: main thread only (kit object). Owned by its parent view (or its
// maker); dying ends its refresh and its observation.
class TalvoMemoryStatusView : public platform::ui::View {
 public:
  static std::shared_ptr<TalvoMemoryStatusView> Create();

  // When the panel has a parent and is hidden: shows it at the parent's
  // right edge and starts the refresh.
  void Show();
  void Hide();
  void UpdateLayout();
  void UpdateValue();
  void OnApplicationMemoryLow();

  bool ContainsPoint(platform::Point p, const platform::ui::Event* event) const override;

  // The resident-size reader (tests script it); default: the process's
  // resident set.
  void SetResidentReader(std::function<uint64_t()> reader) { m_readResident = std::move(reader); }

  const platform::ui::Label& UsageLabel() const { return *m_usage; }
  const platform::ui::Label& PeakLabel() const { return *m_peak; }
  const platform::ui::Label& LowLabel() const { return *m_low; }
  bool Refreshing() const { return m_refresh.IsActive(); }

 protected:
  TalvoMemoryStatusView() = default;
  friend struct platform::ObjectAccess;
  void DidInit() override;
  void WillDestroy() override;

 private:
  std::shared_ptr<platform::ui::Label> CreateLabel(const platform::Rect& frame);

  std::shared_ptr<platform::ui::Label> m_usage;
  std::shared_ptr<platform::ui::Label> m_peak;
  std::shared_ptr<platform::ui::Label> m_low;
  float m_memoryPeak = 0;
  int m_memoryLow = 0;
  std::function<uint64_t()> m_readResident;
  platform::TimerHandle m_refresh;
};

}  // namespace talvo
