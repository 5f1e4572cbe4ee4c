#pragma once

#include <memory>

#include "platform/ui/View.h"

namespace talvo {

// The pull-to-reload indicator above a page: a ring that closes as the
// page is pulled down (progress 0 to 1) and turns to the highlight colour
// at 1, when letting go reloads; letting go fades it out. Least form of the
// kit's indicator: the ring and its fade.
// Threads: main thread only (checked). Ownership: made and held by the main
// frame view's top margin view (its parent) for the view's life.
class ZRPullReloadView : public platform::ui::View {
 public:
  static constexpr double kFadeSeconds = 0.2;

  static std::shared_ptr<ZRPullReloadView> Create(const platform::Rect& frame);

  // The pull distance as progress, clamped to 0..1 (not finite: 0).
  void PullAtProgress(double progress);
  double Progress() const { return m_progress; }
  // The finger let go: the ring fades away and the progress goes back to 0.
  void PullRelease();
  bool Highlighted() const { return m_progress >= 1.0; }

  void Draw(platform::GraphicsContext& ctx, const platform::Rect& dirty) override;

 protected:
  ZRPullReloadView() = default;
  friend struct platform::ObjectAccess;

 private:
  double m_progress = 0;
};

}  // namespace talvo
