#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/ui/Gesture.h"
#include "platform/ui/View.h"

namespace talvo {

// A one-finger slide that starts in a narrow band at the left or right
// edge of the screen (its root view) and moves inward, used to pull in a
// side panel. It holds the touch's start from the views until it fails,
// and never starts on the page's own on-screen controls (the mouse pad,
// the tab view's floating buttons, the scroll-to-edge buttons). The frame
// views' scrolling waits for every live recogniser to fail.
// States: began once the finger moved more than 20 points inward, then
// changed with the growing offset, ended at the lift; failed when the touch
// starts elsewhere, ends before, or two fingers take part; cancelled by a
// second finger or a cancel once recognised.
// Threads: main thread only (checked). Held by the view it is added to; the
// registry of live recognisers holds them weakly and forgets each as it
// goes.
class ZREdgeSlideInGestureRecognizer : public platform::ui::Gesture {
 public:
  enum Edge { kNoEdge = 0, kLeftEdge = 2, kRightEdge = 4 };
  // The band spans the root view's height less this much at top and bottom.
  static constexpr double kVerticalMargin = 40;
  static constexpr double kRecogniseOffset = 20;

  static std::shared_ptr<ZREdgeSlideInGestureRecognizer> Create();
  // The live recognisers, oldest first.
  static std::vector<std::shared_ptr<ZREdgeSlideInGestureRecognizer>> Instances();
  // The band's width in points for a hardware model identifier.
  static double BandWidthFor(std::string_view modelId);
  // How the tab view's floating buttons are recognised (installed by their
  // class when the first one is made; none until then).
  static void SetFloatingButtonTest(std::function<bool(const platform::ui::View&)> test);

  // Edge bits from which a slide may start (both after creation).
  int Mask() const { return m_mask; }
  void SetMask(int mask) { m_mask = mask; }
  // The edge of the current slide; kNoEdge when the touch is not one.
  int GetEdge() const { return m_edge; }
  // How far the finger moved inward from where it began, in points.
  double Offset() const { return m_offset; }

 protected:
  ZREdgeSlideInGestureRecognizer() = default;
  friend struct platform::ObjectAccess;
  void WillDestroy() override;
  void TouchesBegan(const platform::ui::TouchList& touches, const platform::ui::Event& event) override;
  void TouchesMoved(const platform::ui::TouchList& touches, const platform::ui::Event& event) override;
  void TouchesEnded(const platform::ui::TouchList& touches, const platform::ui::Event& event) override;
  void TouchesCancelled(const platform::ui::TouchList& touches, const platform::ui::Event& event) override;
  void Reset() override;

 private:
  // Whether p (in the root view) falls on a protected control.
  bool HitsProtectedControl(platform::Point p) const;

  int m_mask = kLeftEdge | kRightEdge;
  int m_edge = kNoEdge;
  double m_offset = 0;
  bool m_detected = false;
  std::shared_ptr<platform::ui::View> m_rootView;
  platform::Point m_beginPosition;
};

}  // namespace talvo
