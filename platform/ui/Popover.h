#pragma once

#include <memory>

#include "platform/foundation/Object.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace platform::ui {

// Directions a popover's arrow may point, in any mix.
enum PopoverArrow : unsigned {
  kArrowNone = 0,
  kArrowUp = 1,
  kArrowDown = 2,
  kArrowLeft = 4,
  kArrowRight = 8,
  kArrowAny = 15,
};

inline constexpr double kPopoverWindowLevel = 1400;

// Where a popover goes: the arrow chosen, the box and the arrow's tip, in
// display coordinates.
struct PopoverPlacement {
  unsigned arrow = kArrowNone;
  Rect box;
  Point tip;
};

// Chooses among the permitted arrows (none permitted means any) the one
// whose side of the anchor holds the largest part of the content size; ties
// go to up, down, left, right in that order. When no permitted side has
// room, any side is taken rather than covering the anchor. The box is cut to what fits
// and kept inside the display, below the status bar, a margin from the edges.
PopoverPlacement PlacePopover(const Rect& anchor, Size content, unsigned arrows, const Rect& display,
                              double statusBar);

class Popover;

class PopoverDelegate {
 public:
  virtual ~PopoverDelegate() = default;
  // A tap outside the box dismissed the popover (never called for a
  // dismissal by code).
  virtual void DidDismissByTapOutside(Popover&) {}
};

// A box with an arrow pointing at a rectangle of a view, showing a
// controller at its preferred content size (320 x 480 points when it has
// none), in a window of its own above the screen. A tap outside the box
// dismisses it and tells the delegate; Dismiss tells nobody.
// Main thread only. Held by itself while shown (and by callers); holds its
// controller; the delegate is weak.
class Popover : public Object {
 public:
  static constexpr double kArrowSize = 13;
  static constexpr double kMargin = 10;
  // The frame around the content: the box is the content size grown by it.
  static constexpr double kBorder = 3;

  static std::shared_ptr<Popover> Create(std::shared_ptr<ViewController> content);

  const std::shared_ptr<ViewController>& Content() const { return m_content; }
  void SetDelegate(Weak<PopoverDelegate> delegate) { m_delegate = std::move(delegate); }
  // Shows the popover pointing at rect (in view's coordinates); false when
  // already shown or the view is in no window.
  bool PresentFromRect(const Rect& rect, const std::shared_ptr<View>& view, unsigned arrows, bool animated);
  void Dismiss(bool animated);
  bool Visible() const { return static_cast<bool>(m_window); }
  // The arrow chosen by the last presentation, and the box in display
  // coordinates.
  unsigned Arrow() const { return m_placement.arrow; }
  Rect BoxFrame() const { return m_placement.box; }
  std::shared_ptr<Window> PopoverWindow() const { return m_window; }

 protected:
  explicit Popover(std::shared_ptr<ViewController> content) : m_content(std::move(content)) {}
  friend struct platform::ObjectAccess;

 private:
  friend class PopoverBackdrop;
  void TapOutside();

  std::shared_ptr<ViewController> m_content;
  Weak<PopoverDelegate> m_delegate;
  PopoverPlacement m_placement;
  std::shared_ptr<Window> m_window;
  std::shared_ptr<Popover> m_keepAlive;
};

}  // namespace platform::ui
