/*
 * Acts as the user of the shared Application: it finds views by walking the tree of each window,
 * converts their points to display coordinates and sends touches there. Gestures such as Tap and
 * Drag are InputScripts replayed by Run, which meets the single finger calls in Send; both take
 * finger numbers from m_nextFinger, so a script can play while another finger is held down. Send
 * runs a frame after the touches, so the interface can react before the next call. Advance ends
 * with AfterStep, which reports a newly topmost alert to m_onAlert.
 */
#include "testing/ui/Driver.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Timer.h"
#include "platform/ui/AnimationDriver.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Application.h"
#include "platform/ui/Keyboard.h"
#include "platform/ui/Layer.h"
#include "platform/ui/TextArea.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Window.h"

namespace testing_support::ui {

using platform::Point;
using platform::Rect;
using platform::ui::Application;
using platform::ui::Event;
using platform::ui::EventType;
using platform::ui::Touch;
using platform::ui::TouchPhase;
using platform::ui::View;

namespace {
double Now() { return static_cast<double>(platform::Clock::NowMicros()) / 1e6; }

// Visits a view before its children, so callers see the tree in depth-first order with depth 0 at
// the window.
void Walk(const std::shared_ptr<View>& view, const std::function<void(const std::shared_ptr<View>&, int)>& fn,
          int depth) {
  fn(view, depth);
  for (const auto& child : view->Children()) Walk(child, fn, depth + 1);
}

void WalkWindows(const std::function<void(const std::shared_ptr<View>&, int)>& fn) {
  for (const auto& window : Application::Shared()->Windows()) Walk(window, fn, 0);
}
}  // namespace

std::shared_ptr<platform::ui::Window> Driver::MainWindow() const { return Application::Shared()->MainWindow(); }

void Driver::Send(const std::vector<std::pair<int, TouchPhase>>& changes, const std::vector<Point>& points) {
  m_touches.Send(changes, points);
  Frame();
}

void Driver::Run(const platform::ui::InputScript& script) {
  // The script's fingers become new fingers of the driver.
  std::map<int, int> ids;
  // Step times count from this start and not from the previous step, so time spent in frames does
  // not add up. A step at 0.10 with 0.04 already gone waits 0.06.
  const double start = Now();
  for (const auto& step : script.Steps()) {
    const double wait = start + step.at - Now();
    // A step that is already due must not reach Advance, which takes zero or less as a request to
    // run until idle.
    if (wait > 1e-4) Advance(wait);
    std::vector<std::pair<int, TouchPhase>> changes;
    for (auto [finger, phase] : step.changes) {
      if (!ids.count(finger)) ids[finger] = m_nextFinger++;
      changes.emplace_back(ids[finger], phase);
    }
    Send(changes, step.points);
  }
}

void Driver::AfterStep() {
  auto top = platform::ui::AlertDialog::Topmost();
  // Only a change of the topmost alert is reported. When a second alert covers the first and then
  // goes away, the first is reported again.
  if (top && top != m_lastAlert.lock()) {
    // Stored before the callback runs, so a callback that advances the driver is not called again
    // for the same alert.
    m_lastAlert = top;
    if (m_onAlert) m_onAlert(*top);
  }
}

int Driver::FingerDown(Point p) { return FingersDown({p})[0]; }

// Puts all fingers down in one Send, so they begin together. The numbers returned are in the order
// of points and are what the move, up and cancel calls expect.
std::vector<int> Driver::FingersDown(const std::vector<Point>& points) {
  std::vector<int> ids;
  std::vector<std::pair<int, TouchPhase>> changes;
  for (size_t i = 0; i < points.size(); ++i) {
    ids.push_back(m_nextFinger++);
    changes.emplace_back(ids.back(), TouchPhase::kBegan);
  }
  Send(changes, points);
  return ids;
}

void Driver::FingerMove(int finger, Point p) { FingersMove({finger}, {p}); }

// fingers and points run in parallel: the point at an index belongs to the finger at that index.
void Driver::FingersMove(const std::vector<int>& fingers, const std::vector<Point>& points) {
  std::vector<std::pair<int, TouchPhase>> changes;
  for (int id : fingers) changes.emplace_back(id, TouchPhase::kMoved);
  Send(changes, points);
}

void Driver::FingerUp(int finger) { FingersUp({finger}); }

void Driver::FingersUp(const std::vector<int>& fingers) {
  std::vector<std::pair<int, TouchPhase>> changes;
  for (int id : fingers) changes.emplace_back(id, TouchPhase::kEnded);
  Send(changes, {});
}

void Driver::FingerCancel(int finger) { Send({{finger, TouchPhase::kCancelled}}, {}); }

void Driver::Tap(Point p, int taps) { Run(*platform::ui::InputScript::Tap(p, taps)); }

// Taps only if the touch would arrive at view or at one of its descendants, which it learns by
// climbing from the hit view through its parents. Otherwise no touch is sent, and why, when given,
// tells what is in the way.
bool Driver::TapOn(const View& view, std::string* why) {
  Point p = VisibleCenter(view);
  // The touch lands in whichever window is topmost there.
  auto target = Application::Shared()->WindowAt(p, nullptr);
  // HitTest takes the window's own coordinates, while p is in display coordinates.
  std::shared_ptr<View> hit = target ? target->HitTest(target->FromDisplay(p), nullptr) : nullptr;
  bool reaches = false;
  for (std::shared_ptr<View> v = hit; v; v = v->Parent())
    if (v.get() == &view) reaches = true;
  if (!reaches) {
    if (why) {
      char buffer[160];
      snprintf(buffer, sizeof buffer, "the hit test at (%g, %g) reaches %s, not the view", p.x, p.y,
               hit ? hit->Kind().c_str() : "nothing");
      *why = buffer;
    }
    return false;
  }
  Tap(p, 1);
  return true;
}

void Driver::LongPress(Point p, double seconds) { Run(*platform::ui::InputScript::LongPress(p, seconds)); }

void Driver::Drag(Point from, Point to, double seconds) { Run(*platform::ui::InputScript::Drag(from, to, seconds)); }

void Driver::Fling(Point from, Point to, double seconds) { Run(*platform::ui::InputScript::Fling(from, to, seconds)); }

void Driver::Pinch(Point c, double fromDistance, double toDistance, double seconds) {
  Run(*platform::ui::InputScript::Pinch(c, fromDistance, toDistance, seconds));
}

void Driver::MemoryWarning() {
  Application::Shared()->ReceiveMemoryWarning();
  Frame();
}

void Driver::Background() {
  Application::Shared()->EnterBackground();
  Frame();
}

void Driver::Foreground() {
  Application::Shared()->BecomeActive();
  Frame();
}

void Driver::Shake() {
  Event event(EventType::kMotion, Now());
  event.SetMotion(platform::ui::MotionKind::kShake);
  Application::Shared()->SendEvent(event);
  Frame();
}

void Driver::Advance(double seconds) {
  if (seconds > 0) m_env.Advance(seconds);
  else m_env.RunUntilIdle();
  AfterStep();
}

// Runs frames until there is neither an animation nor an active timer. The limit counts kFrame
// steps, and a timer that stays active uses it up and gives false.
bool Driver::Settle(double limitSeconds) {
  for (double t = 0; t <= limitSeconds; t += kFrame) {
    bool still = platform::ui::AnimationDriver::Shared()->IsIdle() && platform::Timer::ActiveCount() == 0;
    if (still) return true;
    Frame();
  }
  return false;
}

Point Driver::ToDisplay(const View& view, Point p) const {
  // Convert with a null target gives window coordinates; the window's layer then maps them to the
  // display. A view without a window gets the converted point as it is.
  Point inWindow = view.Convert(p, nullptr);
  auto window = view.Window();
  return window ? window->Layer()->ToSuperlayer().Apply(inWindow) : inWindow;
}

namespace {

// Scrolls without animation and runs a frame before asking for the cell, so the list can take up
// its new position first. Null for a row outside the section or when the list has no cell for it.
std::shared_ptr<platform::ui::ListCell> RowInSight(Driver& driver, platform::ui::ListView& list,
                                                   platform::ui::IndexPath path) {
  if (path.row < 0 || path.row >= list.RowCount(path.section)) return nullptr;
  list.ScrollToRow(path, platform::ui::ListView::Position::kNone, false);
  driver.Frame();
  return list.CellAt(path);
}

// A view counts as shown only if it is in a window and neither it nor an ancestor is hidden or
// nearly transparent. Each alpha is judged by itself, not multiplied along the chain.
bool Shown(const View& view) {
  for (const View* v = &view; v; v = v->Parent().get())
    if (v->Hidden() || v->Alpha() < 0.01) return false;
  return view.Window() != nullptr;
}

}  // namespace

// Unlike TapOn this makes no hit test, so true means the tap was sent, not that the row reacted.
bool Driver::TapRow(platform::ui::ListView& list, platform::ui::IndexPath path) {
  auto cell = RowInSight(*this, list, path);
  if (!cell) return false;
  const View& content = *cell->ContentView();
  Rect b = content.Bounds();
  // A third of the way across but at most 60 in: a content width of 120 gives 40, and 300 gives
  // 60.
  Tap(ToDisplay(content, Point{b.x + std::min(b.width / 3, 60.0), b.y + b.height / 2}));
  return true;
}

bool Driver::TapAccessory(platform::ui::ListView& list, platform::ui::IndexPath path) {
  auto cell = RowInSight(*this, list, path);
  if (!cell) return false;
  if (cell->AccessoryView()) return TapOn(*cell->AccessoryView());
  if (cell->GetAccessory() == platform::ui::ListCell::Accessory::kNone) return false;
  Rect b = cell->Bounds();
  // A built-in accessory is located by arithmetic from the right edge: 10 in, then half its width.
  // In a cell 320 wide that is 310 less half of kAccessoryWidth.
  Tap(ToDisplay(*cell, Point{b.x + b.width - 10 - platform::ui::ListCell::kAccessoryWidth / 2, b.y + b.height / 2}));
  return true;
}

// Deleting takes two taps: the delete control brings up the confirmation, and the confirmation
// deletes. A row that already shows it skips the first tap. Needs a list in editing mode, and
// false can also come after the first tap has been made.
bool Driver::DeleteRow(platform::ui::ListView& list, platform::ui::IndexPath path) {
  auto cell = RowInSight(*this, list, path);
  if (!cell || !list.Editing() || !Shown(*cell->DeleteControl())) return false;
  if (!cell->ShowingDeleteConfirmation() && !TapOn(*cell->DeleteControl())) return false;
  // Asked again because the first tap may not have brought the confirmation up.
  if (!cell->ShowingDeleteConfirmation() || !TapOn(*cell->DeleteConfirmation())) return false;
  Settle();
  return true;
}

bool Driver::MoveRow(platform::ui::ListView& list, platform::ui::IndexPath from, platform::ui::IndexPath to) {
  auto cell = RowInSight(*this, list, from);
  if (!cell || !list.Editing() || !Shown(*cell->ReorderHandle())) return false;
  // Read after RowInSight has scrolled, since scrolling moves rows on the display. The target row
  // is not scrolled to; an empty rectangle ends the move before any touch.
  Rect target = list.RowRect(to);
  if (target.IsEmpty()) return false;
  const View& handle = *cell->ReorderHandle();
  Point start = VisibleCenter(handle);
  // The handle's centre is the row's middle; it ends on the target row's.
  Point end = ToDisplay(list, Point{handle.Convert(handle.Bounds(), &list).MidX(), target.MidY()});
  Drag(start, end, 0.4);
  Settle();
  return true;
}

bool Driver::SlideTo(platform::ui::Slider& slider, double value) {
  if (!Shown(slider) || !slider.Enabled()) return false;
  Rect thumb = slider.ThumbRect();
  Point from = ToDisplay(slider, Point{thumb.MidX(), thumb.MidY()});
  double range = slider.Maximum() - slider.Minimum();
  // Values beyond the ends are clamped, and a slider whose minimum equals its maximum goes to the
  // left end.
  double t = range > 0 ? std::clamp((value - slider.Minimum()) / range, 0.0, 1.0) : 0;
  Rect b = slider.Bounds();
  // The thumb's centre travels the width less one thumb. With bounds 200 wide from 0, a thumb of
  // 20 and a range of 0 to 10, the value 5 gives 10 + 0.5 * 180 = 100, and 10 gives 190.
  double x = b.x + thumb.width / 2 + t * (b.width - thumb.width);
  Drag(from, ToDisplay(slider, Point{x, thumb.MidY()}));
  return true;
}

bool Driver::TapBarItem(const std::string& title) {
  // Every shown button of that title, in every window (a popover's own
  // included); the topmost one a touch reaches is tapped, so an item of
  // the same title under a popover or its backdrop is passed over.
  std::vector<std::shared_ptr<View>> found;
  for (const auto& bar : FindAll<platform::ui::Toolbar>()) {
    if (!Shown(*bar)) continue;
    for (const auto& item : bar->Items())
      if (auto shown = item->ShownView(); shown && item->TitleText() == title && Shown(*shown)) found.push_back(shown);
  }
  // Starts from the last one found. TapOn sends nothing when another view would take the touch, so
  // trying a covered button has no effect.
  for (auto it = found.rbegin(); it != found.rend(); ++it)
    if (TapOn(**it)) return true;
  return false;
}

bool Driver::TapBack() {
  std::shared_ptr<View> found;
  // Each match overwrites the one before, so the last shown button in walk order is used.
  for (const auto& v : FindWhere([](const View& v) { return v.TestId() == "navigation-back"; }))
    if (Shown(*v)) found = v;
  return found && TapOn(*found);
}

// Gives the centre of the part of the view left after cutting it by its clipping ancestors and the
// root, in display coordinates. A view from 0 to 100 cut off at 60 yields 30, where the plain
// centre of 50 could lie close to or past the edge of a smaller cut.
Point Driver::VisibleCenter(const View& view) const {
  Rect visible = view.Convert(view.Bounds(), nullptr);
  for (std::shared_ptr<View> p = view.Parent(); p; p = p->Parent())
    if (p->ClipsChildren() || !p->Parent()) visible = visible.Intersection(p->Convert(p->Bounds(), nullptr));
  // With nothing left of the view, the centre of its full bounds is used, so callers get a point
  // even for a view out of sight.
  if (visible.IsNull()) visible = view.Convert(view.Bounds(), nullptr);
  Point center{visible.MidX(), visible.MidY()};
  auto window = view.Window();
  return window ? window->Layer()->ToSuperlayer().Apply(center) : center;
}

std::vector<std::shared_ptr<View>> Driver::FindWhere(const std::function<bool(const View&)>& predicate) const {
  std::vector<std::shared_ptr<View>> out;
  WalkWindows([&](const std::shared_ptr<View>& v, int) {
    if (predicate(*v)) out.push_back(v);
  });
  return out;
}

// The first match in walk order, or null. Hidden views are found too, so finding one does not mean
// it can be tapped.
std::shared_ptr<View> Driver::Find(const std::string& testId) const {
  auto all = FindWhere([&](const View& v) { return v.TestId() == testId; });
  return all.empty() ? nullptr : all.front();
}

std::shared_ptr<View> Driver::FindByLabel(const std::string& label) const {
  auto all = FindWhere([&](const View& v) { return v.AccessibilityLabel() == label; });
  return all.empty() ? nullptr : all.front();
}

std::string Driver::DescribeTree() const { return DescribeViewTree(); }

std::string DescribeViewTree() {
  std::string out;
  WalkWindows([&](const std::shared_ptr<View>& v, int depth) {
    Rect f = v->Frame();
    char buffer[200];
    // The starred width pads an empty string, which makes the indent: depth 3 prints six spaces.
    snprintf(buffer, sizeof buffer, "%*s%s (%g, %g, %g, %g)", depth * 2, "", v->Kind().c_str(), f.x, f.y, f.width,
             f.height);
    out += buffer;
    if (!v->TestId().empty()) out += " id=" + v->TestId();
    if (!v->AccessibilityLabel().empty()) out += " label=\"" + v->AccessibilityLabel() + "\"";
    // A text field gives its display text. A secure text area is printed as one bullet per UTF-16
    // unit, so the dump shows its length but not its content.
    if (auto* field = dynamic_cast<const platform::ui::TextField*>(v.get()))
      out += " text=\"" + platform::ui::Utf8FromUtf16(field->DisplayText()) + "\"";
    else if (auto* area = dynamic_cast<const platform::ui::TextArea*>(v.get()))
      out += " text=\"" + (area->Traits().secure ? platform::ui::Utf8FromUtf16(std::u16string(area->Text16().size(), u'\u2022'))
                                              : area->Text()) + "\"";
    if (v->Hidden()) out += " hidden";
    if (v->Alpha() < 1) {
      snprintf(buffer, sizeof buffer, " alpha=%g", v->Alpha());
      out += buffer;
    }
    out += "\n";
  });
  return out;
}

void Driver::Type(const std::string& text) {
  platform::ui::Keyboard::Shared()->Type(text);
  Frame();
}

// Runs a frame after each deletion, so the interface handles them one by one as with separate key
// presses.
void Driver::Backspace(int times) {
  for (int i = 0; i < times; ++i) {
    platform::ui::Keyboard::Shared()->Backspace();
    Frame();
  }
}

void Driver::Compose(const std::string& marked, int64_t caret) {
  platform::ui::Keyboard::Shared()->Compose(marked, caret);
  Frame();
}

void Driver::CommitComposition() {
  platform::ui::Keyboard::Shared()->CommitComposition();
  Frame();
}

void Driver::CancelComposition() {
  platform::ui::Keyboard::Shared()->CancelComposition();
  Frame();
}

void Driver::Return() {
  platform::ui::Keyboard::Shared()->Return();
  Frame();
}

// Presses the button through the alert itself and sends no touch, so it does not check whether the
// button can be reached. Only the topmost alert is searched, and the first button of that title
// wins.
bool Driver::TapAlertButton(const std::string& title) {
  auto alert = platform::ui::AlertDialog::Topmost();
  if (!alert) return false;
  for (int i = 0; i < alert->ButtonCount(); ++i)
    if (alert->ButtonTitle(i) == title) {
      alert->PressButton(i);
      Frame();
      return true;
    }
  return false;
}

}  // namespace testing_support::ui
