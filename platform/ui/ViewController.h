#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/ui/Responder.h"
#include "platform/ui/View.h"

namespace platform::ui {

class BarItem;

// Manages one view, made on first use (LoadView, then ViewDidLoad), and
// tells it when it appears and disappears: will-appear and will-disappear
// before a change, did-appear and did-disappear after it. Child controllers
// (containment) get the hooks of their parent while their views are in the
// parent's. A controller can present another over the whole window: the
// presented one appears, the presenter disappears, and Dismiss reverses it.
// Animated presentations slide the presented view up from the bottom edge in
// kPresentSeconds on the loop clock; completions run once the change is
// complete, after the hooks (at once when not animated).
// Main thread only. Held by its parent controller, its presenter or its
// window (strongly), and by callers; holds its view, children and presented
// controller; parents, presenters and the view's link back are weak.
class ViewController : public Responder {
 public:
  static constexpr double kPresentSeconds = 0.3;

  static std::shared_ptr<ViewController> Create();

  // The view, loaded on first use.
  std::shared_ptr<ui::View> GetView();
  bool IsViewLoaded() const { return static_cast<bool>(m_view); }
  // Replaces the view (before it is shown).
  void SetView(const std::shared_ptr<ui::View>& view);
  bool IsVisible() const { return m_appearance == Appearance::kShown || m_appearance == Appearance::kAppearing; }

  // Containment: the caller adds the child's view where it belongs.
  void AddChildController(const std::shared_ptr<ViewController>& child);
  void RemoveFromParentController();
  std::shared_ptr<ViewController> ParentController() const { return m_parent.Lock(); }
  const std::vector<std::shared_ptr<ViewController>>& ChildControllers() const { return m_children; }

  // Presents over the window of this controller's view; false when nothing
  // can be shown (no window, or something is already presented).
  bool Present(const std::shared_ptr<ViewController>& controller, bool animated,
               std::function<void()> completion = {});
  // Dismisses what this controller presented, or, for a presented
  // controller, itself; a child controller asks its nearest ancestor that
  // presented something or was presented.
  void Dismiss(bool animated, std::function<void()> completion = {});
  std::shared_ptr<ViewController> Presented() const { return m_presented; }
  std::shared_ptr<ViewController> Presenting() const { return m_presenting.Lock(); }

  std::shared_ptr<Responder> ParentResponder() const override;

  // The size the controller's content would like when shown in a box of
  // its own (a popover); zero for no preference.
  virtual Size PreferredContentSize() const { return m_preferredContentSize; }
  void SetPreferredContentSize(Size size) { m_preferredContentSize = size; }

  // What a navigation stack's bar shows while this controller is on top:
  // the title and the left and right items; the back item stands for this
  // controller on the bar of the one pushed above it.
  const std::string& Title() const { return m_title; }
  void SetTitle(std::string title) { m_title = std::move(title); }
  std::shared_ptr<BarItem> LeftItem() const { return m_leftItem; }
  void SetLeftItem(std::shared_ptr<BarItem> item) { m_leftItem = std::move(item); }
  std::shared_ptr<BarItem> RightItem() const { return m_rightItem; }
  void SetRightItem(std::shared_ptr<BarItem> item) { m_rightItem = std::move(item); }
  std::shared_ptr<BarItem> BackItem() const { return m_backItem; }
  void SetBackItem(std::shared_ptr<BarItem> item) { m_backItem = std::move(item); }

  // Hooks for subclasses.
  virtual void LoadView();
  virtual void ViewDidLoad() {}
  virtual void ViewWillAppear(bool /*animated*/) {}
  virtual void ViewDidAppear(bool /*animated*/) {}
  virtual void ViewWillDisappear(bool /*animated*/) {}
  virtual void ViewDidDisappear(bool /*animated*/) {}
  virtual void WillMoveToParentController(const std::shared_ptr<ViewController>& /*parent*/) {}
  virtual void DidMoveToParentController(const std::shared_ptr<ViewController>& /*parent*/) {}

  // Runs the hooks of an appearance change on this controller and its
  // children: begin (will-appear or will-disappear), then end (did-...).
  // Windows and presentations call these; containers that show and hide
  // children call them too.
  void BeginAppearance(bool appearing, bool animated);
  void EndAppearance(bool animated);

 protected:
  ViewController() = default;
  friend struct platform::ObjectAccess;
  void WillDestroy() override;
  std::shared_ptr<Window> FocusWindow() const override;

 private:
  enum class Appearance { kHidden, kAppearing, kShown, kDisappearing };
  Size m_preferredContentSize;
  std::string m_title;
  std::shared_ptr<BarItem> m_leftItem, m_rightItem, m_backItem;
  void FinishPresent(bool animated, std::function<void()> completion);
  void FinishDismiss(const std::shared_ptr<ViewController>& presented, bool animated, std::function<void()> completion);

  std::shared_ptr<ui::View> m_view;
  Weak<ViewController> m_parent;
  std::vector<std::shared_ptr<ViewController>> m_children;
  std::shared_ptr<ViewController> m_presented;
  Weak<ViewController> m_presenting;
  Appearance m_appearance = Appearance::kHidden;
  bool m_transitioning = false;
};

}  // namespace platform::ui
