#pragma once

#include <memory>

#include "platform/ui/View.h"

namespace talvo {

// A ring shown briefly where a finger touched the page (a tap), or in its
// drag look where a drag began. Least form: a circle outline that leaves
// its superview after kShowSeconds; its animation comes with the client UI
// kit.
// Threads: main thread only (checked). Ownership: held by the view it is
// shown in, and by its own removal timer until that ran.
class ZRTouchRingView : public platform::ui::View {
 public:
  static constexpr double kDiameter = 44;
  static constexpr double kShowSeconds = 0.3;
  enum Mode : int32_t { kTapMode = 0, kDragMode = 1 };

  // A ring centred at location.
  static std::shared_ptr<ZRTouchRingView> TouchRingAtLocation(platform::Point location);
  void SetMode(int32_t mode);
  int32_t Mode() const { return m_mode; }
  void ShowInView(platform::ui::View& view);
  void Draw(platform::GraphicsContext& ctx, const platform::Rect& dirty) override;

 protected:
  ZRTouchRingView() = default;
  friend struct platform::ObjectAccess;

 private:
  int32_t m_mode = kTapMode;
};

// A seek or progress bar of a media view; the frame views never let their
// scrolling take its touches. Least form: the class (its drawing comes with
// the media views).
// Threads: main thread only. Ownership: as any view.
class ZRProgressBar : public platform::ui::View {
 public:
  static std::shared_ptr<ZRProgressBar> Create(const platform::Rect& frame = {});

 protected:
  ZRProgressBar() = default;
  friend struct platform::ObjectAccess;
};

}  // namespace talvo
