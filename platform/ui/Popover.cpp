/*
 * Places and shows a controller's view in a box with an arrow. Presenting converts the anchor to
 * display coordinates, has the placement chosen, builds the backdrop, frame, content and arrow,
 * and shows the window between the controller's appearance calls. The backdrop turns a tap outside
 * the box into a dismissal that the delegate hears of. m_window tells whether the popover is shown
 * and m_keepAlive holds it meanwhile, so both are set on presenting and cleared on dismissal.
 */
#include "platform/ui/Popover.h"

#include <algorithm>
#include <array>

#include "platform/foundation/Device.h"
#include "platform/foundation/MainThread.h"
#include "platform/graphics/Path.h"

namespace platform::ui {

namespace {

constexpr Size kDefaultContent{320, 480};

// When hi is below lo the result is lo, where std::clamp would be undefined: Clamp(5, 8, 2) is 8.
// Ranges turn out like that when the box is too short for the arrow.
double Clamp(double v, double lo, double hi) { return std::max(lo, std::min(v, hi)); }

// The triangle of the arrow, drawn in its own small view pointing at the tip.
class ArrowView : public View {
 public:
  unsigned direction = kArrowUp;
  void Draw(GraphicsContext& ctx, const Rect& /*dirty*/) override {
    Rect b = Bounds();
    RefPtr<MutablePath> path = MutablePath::Create();
    double r = b.x + b.width, bottom = b.y + b.height, mx = b.x + b.width / 2, my = b.y + b.height / 2;
    // The two corners of the base come first and the tip last; y grows downward, so the up arrow
    // has its tip at b.y.
    std::array<Point, 3> p;
    switch (direction) {
      case kArrowDown:
        p = {Point{b.x, b.y}, Point{r, b.y}, Point{mx, bottom}};
        break;
      case kArrowLeft:
        p = {Point{r, b.y}, Point{r, bottom}, Point{b.x, my}};
        break;
      case kArrowRight:
        p = {Point{b.x, b.y}, Point{b.x, bottom}, Point{r, my}};
        break;
      default:
        p = {Point{b.x, bottom}, Point{r, bottom}, Point{mx, b.y}};
        break;
    }
    path->MoveTo(p[0]);
    path->AddLineTo(p[1]);
    path->AddLineTo(p[2]);
    path->CloseSubpath();
    // The same colour as the frame in PresentFromRect, so that box and arrow look like one shape.
    ctx.SetFillColor(Color(0.1, 0.12, 0.16, 0.95));
    ctx.BeginPath();
    ctx.AddPath(*path);
    ctx.FillPath();
  }

 protected:
  ArrowView() = default;
  friend struct platform::ObjectAccess;
};

}  // namespace

// Covers the display around the box; a finger lifting on it is a tap
// outside. Touches the content leaves unhandled come up the responder chain
// too; those that began inside the box are not taps outside.
class PopoverBackdrop : public View {
 public:
  Weak<Popover> popover;
  Rect box;
  void OnTouchesBegan(const TouchList& touches, const Event& /*event*/) override {
    // The first touch decides, at the moment it comes down; where it lifts does not matter.
    m_outside = !touches.empty() && !box.Contains(touches.front()->Position(this));
  }
  void OnTouchesEnded(const TouchList& /*touches*/, const Event& /*event*/) override {
    if (!m_outside) return;
    // Cleared before the call, so that a second finger lifting later does not report the same tap
    // again.
    m_outside = false;
    if (auto p = popover.Lock()) p->TapOutside();
  }
  void OnTouchesCancelled(const TouchList& /*touches*/, const Event& /*event*/) override { m_outside = false; }

 private:
  bool m_outside = false;

 protected:
  PopoverBackdrop() = default;
  friend struct platform::ObjectAccess;
};

// Scores each permitted side by the area of content that fits between the anchor and the display's
// margins. On a 320 x 480 display with a status bar of 20, an anchor at (100, 100) of 40 x 40 and
// content of 200 x 300, the room below is 317 high and holds all 60000; above only 67 are left,
// which makes 13400. The up arrow wins, with the box at (20, 153) and the tip at (120, 140).
PopoverPlacement PlacePopover(const Rect& anchor, Size content, unsigned arrows, const Rect& display,
                              double statusBar) {
  if ((arrows & kArrowAny) == 0) arrows = kArrowAny;
  const double a = Popover::kArrowSize;
  Rect d(display.x + Popover::kMargin, display.y + std::max(Popover::kMargin, statusBar), 0, 0);
  d.width = std::max(0.0, display.x + display.width - Popover::kMargin - d.x);
  d.height = std::max(0.0, display.y + display.height - Popover::kMargin - d.y);
  const double dr = d.x + d.width, db = d.y + d.height;
  // The anchor's middle and edges, kept on the display.
  double ax = Clamp(anchor.x, d.x, dr), ay = Clamp(anchor.y, d.y, db);
  double ar = Clamp(anchor.x + anchor.width, d.x, dr), ab = Clamp(anchor.y + anchor.height, d.y, db);
  double mx = (ax + ar) / 2, my = (ay + ab) / 2;
  struct Candidate {
    unsigned arrow;
    Rect room;
  };
  // The arrow points from the box to the anchor, so an up arrow means the room below it. Each room
  // starts kArrowSize away from the anchor to leave space for the arrow.
  const std::array<Candidate, 4> candidates = {{
      {kArrowUp, Rect(d.x, ab + a, d.width, db - ab - a)},
      {kArrowDown, Rect(d.x, d.y, d.width, ay - a - d.y)},
      {kArrowLeft, Rect(ar + a, d.y, dr - ar - a, d.height)},
      {kArrowRight, Rect(d.x, d.y, ax - a - d.x, d.height)},
  }};
  PopoverPlacement best;
  // Below zero, so that even content without area takes a side that has room.
  double bestArea = -1;
  for (const Candidate& c : candidates) {
    if (!(arrows & c.arrow) || c.room.width <= 0 || c.room.height <= 0) continue;
    Size fitted{std::min(content.width, c.room.width), std::min(content.height, c.room.height)};
    double area = fitted.width * fitted.height;
    // A later side must be strictly larger, which is how the order of the table settles ties.
    if (area <= bestArea) continue;
    bestArea = area;
    PopoverPlacement p;
    p.arrow = c.arrow;
    const Rect& r = c.room;
    double rr = r.x + r.width, rb = r.y + r.height;
    switch (c.arrow) {
      case kArrowUp:
        p.box = Rect(Clamp(mx - fitted.width / 2, r.x, rr - fitted.width), r.y, fitted.width, fitted.height);
        p.tip = Point{mx, ab};
        break;
      case kArrowDown:
        p.box = Rect(Clamp(mx - fitted.width / 2, r.x, rr - fitted.width), rb - fitted.height, fitted.width,
                     fitted.height);
        p.tip = Point{mx, ay};
        break;
      case kArrowLeft:
        p.box = Rect(r.x, Clamp(my - fitted.height / 2, r.y, rb - fitted.height), fitted.width, fitted.height);
        p.tip = Point{ar, my};
        break;
      default:
        p.box = Rect(rr - fitted.width, Clamp(my - fitted.height / 2, r.y, rb - fitted.height), fitted.width,
                     fitted.height);
        p.tip = Point{ax, my};
        break;
    }
    best = p;
  }
  // The call below passes kArrowAny, which fails this test, so there is one further call at most.
  if (best.arrow == kArrowNone && arrows != kArrowAny) {
    // No permitted side has room: any side rather than covering the anchor.
    return PlacePopover(anchor, content, kArrowAny, display, statusBar);
  }
  if (best.arrow == kArrowNone) {
    // No side has room: the box is centred on the display, no arrow.
    Size fitted{std::min(content.width, d.width), std::min(content.height, d.height)};
    best.box = Rect(d.x + (d.width - fitted.width) / 2, d.y + (d.height - fitted.height) / 2, fitted.width,
                    fitted.height);
    best.tip = Point{mx, my};
  }
  return best;
}

std::shared_ptr<Popover> Popover::Create(std::shared_ptr<ViewController> content) {
  PLATFORM_MAIN_ONLY();
  return Make<Popover>(std::move(content));
}

bool Popover::PresentFromRect(const Rect& rect, const std::shared_ptr<View>& view, unsigned arrows, bool animated) {
  PLATFORM_MAIN_ONLY();
  if (m_window || !view || !m_content) return false;
  std::shared_ptr<Window> host = view->Window();
  if (!host) return false;
  Rect inWindow = view->Convert(rect, nullptr);
  // The host window need not start at the display's origin, so its layer's transform takes the
  // point from window to display coordinates.
  Point origin = host->Layer()->ToSuperlayer().Apply(inWindow.Origin());
  Rect anchor(origin, inWindow.GetSize());

  auto window = Window::Create();
  window->SetLevel(kPopoverWindowLevel);
  Rect display = window->Frame();
  Size content = m_content->PreferredContentSize();
  // One missing dimension replaces both: 400 x 0 becomes 320 x 480.
  if (content.width <= 0 || content.height <= 0) content = kDefaultContent;
  content = Size{content.width + 2 * kBorder, content.height + 2 * kBorder};
  m_placement = PlacePopover(anchor, content, arrows, display, CurrentDeviceProfile().statusBarHeight);

  auto backdrop = Make<PopoverBackdrop>();
  backdrop->popover = WeakSelf<Popover>();
  window->SetRootView(backdrop);
  // Window coordinates are display coordinates less the window's origin.
  Rect box = m_placement.box;
  box.x -= display.x;
  box.y -= display.y;
  backdrop->box = box;
  auto frame = View::Create(box);
  frame->SetTestId("popover");
  frame->SetBackground(Color(0.1, 0.12, 0.16, 0.95));
  frame->Layer()->SetCornerRadius(8);
  frame->SetClipsChildren(true);
  std::shared_ptr<View> contentView = m_content->GetView();
  // The box may have been cut to less than its two borders, hence the floor at zero.
  contentView->SetFrame(
      Rect(kBorder, kBorder, std::max(0.0, box.width - 2 * kBorder), std::max(0.0, box.height - 2 * kBorder)));
  contentView->SetResizing(kFlexibleWidth | kFlexibleHeight);
  frame->AddChild(contentView);
  backdrop->AddChild(frame);
  if (m_placement.arrow != kArrowNone) {
    auto arrow = Make<ArrowView>();
    arrow->direction = m_placement.arrow;
    Point tip{m_placement.tip.x - display.x, m_placement.tip.y - display.y};
    const double a = kArrowSize, w = 2 * kArrowSize;
    switch (m_placement.arrow) {
      case kArrowUp:
        // Centres the 26-point base on the tip, then keeps it 8 points, the corner radius, from
        // the ends of the box. With the tip at x 120 and a box from 20 to 220, the arrow starts at
        // 107, within the limits 28 and 186.
        arrow->SetFrame(Rect(Clamp(tip.x - a, box.x + 8, box.x + box.width - 8 - w), box.y - a, w, a));
        break;
      case kArrowDown:
        arrow->SetFrame(Rect(Clamp(tip.x - a, box.x + 8, box.x + box.width - 8 - w), box.y + box.height, w, a));
        break;
      case kArrowLeft:
        arrow->SetFrame(Rect(box.x - a, Clamp(tip.y - a, box.y + 8, box.y + box.height - 8 - w), a, w));
        break;
      default:
        arrow->SetFrame(Rect(box.x + box.width, Clamp(tip.y - a, box.y + 8, box.y + box.height - 8 - w), a, w));
        break;
    }
    arrow->SetTestId("popover-arrow");
    // The arrow lies outside the backdrop's box, so a tap on it dismisses the popover too.
    arrow->SetInteractive(false);
    backdrop->AddChild(arrow);
  }
  m_content->BeginAppearance(true, animated);
  if (animated) {
    // Sets the starting value without animation, so that the fade below runs from 0 to 1.
    View::WithoutAnimation([&] { backdrop->SetAlpha(0); });
    View::Animate(AnimateOptions{}, [&] { backdrop->SetAlpha(1); });
  }
  window->Show();
  m_content->EndAppearance(animated);
  m_window = window;
  // A reference to itself, so the popover lives on when the caller drops its pointer; until
  // Dismiss clears it, the object cannot be freed.
  m_keepAlive = Self<Popover>();
  return true;
}

void Popover::Dismiss(bool animated) {
  PLATFORM_MAIN_ONLY();
  if (!m_window) return;
  // m_keepAlive may be the last owner, and resetting it below would then destroy the object inside
  // its own method.
  auto self = Self<Popover>();
  // Moved out first, so Visible is already false during the appearance calls and a nested Dismiss
  // returns at once.
  std::shared_ptr<Window> window = std::move(m_window);
  m_content->BeginAppearance(false, animated);
  window->Hide();
  // Takes the content view out of the old frame; the controller stays held, and a later
  // presentation puts its view into a new frame.
  if (m_content->IsViewLoaded()) m_content->GetView()->RemoveFromParent();
  m_content->EndAppearance(animated);
  m_keepAlive.reset();
}

void Popover::TapOutside() {
  if (!m_window) return;
  // Dismiss gives up m_keepAlive, yet the delegate is handed this object afterwards, so it has to
  // outlive both calls.
  auto self = Self<Popover>();
  Dismiss(true);
  if (auto delegate = m_delegate.Lock()) delegate->DidDismissByTapOutside(*this);
}

}  // namespace platform::ui
