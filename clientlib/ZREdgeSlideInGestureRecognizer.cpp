/*
 * Recognises a one-finger slide inward from the left or right edge. TouchesBegan finds the root
 * view, picks the edge whose band holds the touch and rejects touches on protected controls;
 * TouchesMoved then measures the inward distance and reports the slide once it passes the
 * threshold. TouchesEnded and TouchesCancelled close it according to m_detected, and m_edge at
 * kNoEdge makes the later handlers ignore a refused touch. A process-wide list of weak references
 * lets other code find the live recognisers.
 */
#include "clientlib/ZREdgeSlideInGestureRecognizer.h"

#include <algorithm>
#include <map>
#include <string>

#include "clientlib/DeviceHardware.h"
#include "clientlib/ZRBrowserPageView.h"
#include "clientlib/ZRMousePadView.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/Window.h"

namespace talvo {

namespace {

// Allocated once and never freed, so the list remains usable while other static objects are being
// destroyed at exit.
std::vector<platform::Weak<ZREdgeSlideInGestureRecognizer>>& Registry() {
  static auto* registry = new std::vector<platform::Weak<ZREdgeSlideInGestureRecognizer>>();
  return *registry;
}

std::function<bool(const platform::ui::View&)>& FloatingButtonTest() {
  static auto* test = new std::function<bool(const platform::ui::View&)>();
  return *test;
}

// The band of the device the process runs on, worked out once per model.
double BandWidth() {
  static auto* bands = new std::map<std::string, double>();
  const std::string model = DeviceHardware::Platform();
  auto it = bands->find(model);
  if (it == bands->end()) it = bands->emplace(model, ZREdgeSlideInGestureRecognizer::BandWidthFor(model)).first;
  return it->second;
}

// Containment with the left and top edges in, the right and bottom out.
bool InRect(const platform::Rect& r, platform::Point p) {
  // For a band 20 wide starting at 0, x = 0 is inside and x = 20 is outside.
  return p.x >= r.x && p.x < r.MaxX() && p.y >= r.y && p.y < r.MaxY();
}

// Searches depth first, converting the point into each child's coordinates. A hidden view rules
// out its whole subtree, and so does a point outside the view's bounds, even where a child extends
// beyond them. Stacking is not considered: a control covered by a sibling still counts.
bool HitsControl(const platform::ui::View& v, platform::Point q,
                 const std::function<bool(const platform::ui::View&)>& isControl) {
  if (v.Hidden()) return false;
  if (!InRect(v.Bounds(), q)) return false;
  if (isControl(v)) return true;
  for (const auto& child : v.Children()) {
    if (HitsControl(*child, child->ConvertFrom(q, &v), isControl)) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<ZREdgeSlideInGestureRecognizer> ZREdgeSlideInGestureRecognizer::Create() {
  PLATFORM_MAIN_ONLY();
  auto recognizer = platform::Make<ZREdgeSlideInGestureRecognizer>();
  // Touches reach the views only once the slide has failed.
  recognizer->SetHoldsTouchStart(true);
  Registry().push_back(recognizer);
  return recognizer;
}

void ZREdgeSlideInGestureRecognizer::WillDestroy() {
  PLATFORM_MAIN_ONLY();
  auto& registry = Registry();
  // Drops this recogniser whether or not its weak reference can still be locked at this stage, and
  // clears any other dead entries on the way.
  registry.erase(std::remove_if(registry.begin(), registry.end(),
                                [this](const auto& weak) {
                                  auto strong = weak.Lock();
                                  return !strong || strong.get() == this;
                                }),
                 registry.end());
  Gesture::WillDestroy();
}

std::vector<std::shared_ptr<ZREdgeSlideInGestureRecognizer>> ZREdgeSlideInGestureRecognizer::Instances() {
  PLATFORM_MAIN_ONLY();
  std::vector<std::shared_ptr<ZREdgeSlideInGestureRecognizer>> live;
  for (const auto& weak : Registry()) {
    if (auto strong = weak.Lock()) live.push_back(std::move(strong));
  }
  return live;
}

double ZREdgeSlideInGestureRecognizer::BandWidthFor(std::string_view modelId) {
  // The first test is a prefix and covers a whole family of models; the next two need the exact
  // identifier, and all others get 5.
  if (modelId.starts_with("iPad")) return 20;
  if (modelId == "iPhone7,1") return 13;
  if (modelId == "iPhone7,2") return 9;
  return 5;
}

void ZREdgeSlideInGestureRecognizer::SetFloatingButtonTest(std::function<bool(const platform::ui::View&)> test) {
  PLATFORM_MAIN_ONLY();
  // An empty function turns this check off, since HitsProtectedControl tests it before calling.
  FloatingButtonTest() = std::move(test);
}

bool ZREdgeSlideInGestureRecognizer::HitsProtectedControl(platform::Point p) const {
  // Needs m_rootView, so TouchesBegan sets it before calling here. The point must be in that
  // view's coordinates.
  const platform::ui::View& root = *m_rootView;
  if (HitsControl(root, p, [](const platform::ui::View& v) { return dynamic_cast<const ZRMousePadView*>(&v); })) {
    return true;
  }
  if (const auto& isFloating = FloatingButtonTest(); isFloating && HitsControl(root, p, isFloating)) return true;
  return HitsControl(root, p,
                     [](const platform::ui::View& v) { return dynamic_cast<const ZRScrollToEdgeButton*>(&v); });
}

void ZREdgeSlideInGestureRecognizer::TouchesBegan(const platform::ui::TouchList& touches,
                                                  const platform::ui::Event& event) {
  PLATFORM_MAIN_ONLY();
  // The event is asked as well because a second finger can arrive in a separate call, where
  // touches holds just one.
  if (touches.size() >= 2 || event.TouchesFor(this).size() >= 2) {
    SetState(platform::ui::GestureState::kFailed);
    return;
  }
  std::shared_ptr<platform::ui::View> root = GetView();
  if (!root || touches.empty()) {
    SetState(platform::ui::GestureState::kFailed);
    return;
  }
  // Climbs to the topmost view below the window, or to the topmost view if there is no window, so
  // the bands lie at that view's edges wherever the recogniser is attached.
  while (auto parent = root->Parent()) {
    if (dynamic_cast<platform::ui::Window*>(parent.get())) break;
    root = parent;
  }
  m_rootView = root;
  const platform::Point p = touches[0]->Position(root.get());
  const platform::Rect b = root->Bounds();
  const double s = BandWidth();
  // With a root of 1024 by 768 and a band of 20, the height is 688: the left band covers x from 0
  // up to 20, the right one x from 1004 up to 1024, both for y from 40 up to 728.
  const double bandHeight = b.height - 2 * kVerticalMargin;
  m_edge = kNoEdge;
  if ((m_mask & kLeftEdge) && InRect(platform::Rect(0, kVerticalMargin, s, bandHeight), p)) m_edge = kLeftEdge;
  // Tested second, so the right edge wins if a very narrow root makes the bands overlap.
  if ((m_mask & kRightEdge) && InRect(platform::Rect(b.width - s, kVerticalMargin, s, bandHeight), p)) {
    m_edge = kRightEdge;
  }
  if (m_edge != kNoEdge && !HitsProtectedControl(p)) {
    m_beginPosition = p;
    m_offset = 0;
    m_detected = false;
    return;
  }
  // Clearing the edge makes the move, end and cancel handlers return early for this touch.
  m_edge = kNoEdge;
  SetState(platform::ui::GestureState::kFailed);
}

void ZREdgeSlideInGestureRecognizer::TouchesMoved(const platform::ui::TouchList& touches,
                                                  const platform::ui::Event& event) {
  PLATFORM_MAIN_ONLY();
  if (m_edge == kNoEdge || touches.empty()) return;
  if (touches.size() >= 2 || event.TouchesFor(this).size() >= 2) {
    m_detected = false;
    SetState(platform::ui::GestureState::kCancelled);
    return;
  }
  const double x = touches[0]->Position(m_rootView.get()).x;
  // Inward is positive for both edges: from x = 5 to 30 at the left, or from 1020 to 995 at the
  // right, gives 25. Moving outward past the start gives a negative offset.
  m_offset = m_edge == kLeftEdge ? x - m_beginPosition.x : m_beginPosition.x - x;
  // Once recognised, every further one-finger move reports a change, even if the finger returns
  // below the threshold.
  if (m_detected) {
    SetState(platform::ui::GestureState::kChanged);
  } else if (m_offset > kRecogniseOffset) {
    // The offset must exceed the threshold: exactly 20 keeps waiting, 21 begins the slide.
    m_detected = true;
    SetState(platform::ui::GestureState::kBegan);
  }
}

void ZREdgeSlideInGestureRecognizer::TouchesEnded(const platform::ui::TouchList& /*touches*/,
                                                  const platform::ui::Event& /*event*/) {
  PLATFORM_MAIN_ONLY();
  if (m_edge == kNoEdge) return;
  if (m_detected) {
    m_detected = false;
    SetState(platform::ui::GestureState::kEnded);
  } else {
    // Lifting before recognition must fail the gesture, because the held touch reaches the views
    // only on failure.
    SetState(platform::ui::GestureState::kFailed);
  }
}

void ZREdgeSlideInGestureRecognizer::TouchesCancelled(const platform::ui::TouchList& /*touches*/,
                                                      const platform::ui::Event& /*event*/) {
  PLATFORM_MAIN_ONLY();
  if (m_edge == kNoEdge) return;
  // A slide not yet recognised simply ends.
  SetState(m_detected ? platform::ui::GestureState::kCancelled : platform::ui::GestureState::kFailed);
  // Cleared last, since the state above is chosen from it.
  m_detected = false;
}

// The next accepted touch sets the edge, offset and detected flag afresh, and TouchesBegan finds
// the root again before anything uses it.
void ZREdgeSlideInGestureRecognizer::Reset() {
  // The edge and offset stay readable after the slide ended; the root view
  // is let go.
  m_rootView.reset();
}

}  // namespace talvo
