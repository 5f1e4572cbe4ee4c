/*
 * Loads a controller's view on demand, keeps the tree of controllers and runs presentations over a
 * window. Present and Dismiss take the same path: begin hooks on both controllers, a slide of the
 * presented view when animated, then FinishPresent or FinishDismiss, which runs the end hooks and
 * the completion. m_appearance keeps begin and end in order and drops repeated calls, while
 * m_transitioning refuses another presentation or dismissal by the same presenter during a slide.
 */
#include "platform/ui/ViewController.h"

#include <algorithm>

#include "platform/foundation/Device.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/Window.h"

namespace platform::ui {

std::shared_ptr<ViewController> ViewController::Create() {
  PLATFORM_MAIN_ONLY();
  return Make<ViewController>();
}

void ViewController::WillDestroy() {
  // Other holders can keep the view after its controller is gone, so its link back is cleared
  // here.
  if (m_view) m_view->m_controller = Weak<ViewController>();
  Responder::WillDestroy();
}

std::shared_ptr<ui::View> ViewController::GetView() {
  PLATFORM_MAIN_ONLY();
  if (!m_view) {
    LoadView();
    // An override of LoadView that sets no view gets an empty one. ViewDidLoad runs with m_view
    // already set, so a call to GetView from that hook returns the view instead of loading again.
    if (!m_view) SetView(View::Create());
    ViewDidLoad();
  }
  return m_view;
}

void ViewController::LoadView() {
  DeviceProfile profile = CurrentDeviceProfile();
  auto view = View::Create(Rect(0, 0, profile.displayWidth, profile.displayHeight));
  view->SetResizing(kFlexibleWidth | kFlexibleHeight);
  SetView(view);
}

void ViewController::SetView(const std::shared_ptr<ui::View>& view) {
  PLATFORM_MAIN_ONLY();
  // Clearing comes before setting, so passing the current view again leaves it linked.
  if (m_view) m_view->m_controller = Weak<ViewController>();
  m_view = view;
  if (m_view) m_view->m_controller = WeakSelf<ViewController>();
}

void ViewController::AddChildController(const std::shared_ptr<ViewController>& child) {
  PLATFORM_MAIN_ONLY();
  if (!child || child.get() == this) return;
  auto self = Self<ViewController>();
  if (child->ParentController() == self) return;
  // Leaving the old parent first keeps a child in one list at a time, and its hooks for leaving
  // run before those for joining.
  child->RemoveFromParentController();
  child->WillMoveToParentController(self);
  m_children.push_back(child);
  child->m_parent = WeakSelf<ViewController>();
  child->DidMoveToParentController(self);
}

void ViewController::RemoveFromParentController() {
  PLATFORM_MAIN_ONLY();
  std::shared_ptr<ViewController> parent = ParentController();
  if (!parent) return;
  // The parent's list may hold the last strong reference, so this one keeps the controller alive
  // until the last hook has run.
  auto self = Self<ViewController>();
  // The will hook still finds the old parent through ParentController; the did hook runs once both
  // links are gone.
  WillMoveToParentController(nullptr);
  auto& siblings = parent->m_children;
  siblings.erase(std::remove(siblings.begin(), siblings.end(), self), siblings.end());
  m_parent = Weak<ViewController>();
  DidMoveToParentController(nullptr);
}

void ViewController::BeginAppearance(bool appearing, bool animated) {
  PLATFORM_MAIN_ONLY();
  auto self = Self<ViewController>();
  if (appearing) {
    // A change can turn round half way: a controller in kAppearing that is told to disappear goes
    // to kDisappearing without a did-appear.
    if (m_appearance == Appearance::kShown || m_appearance == Appearance::kAppearing) return;
    m_appearance = Appearance::kAppearing;
    ViewWillAppear(animated);
  } else {
    if (m_appearance == Appearance::kHidden || m_appearance == Appearance::kDisappearing) return;
    m_appearance = Appearance::kDisappearing;
    ViewWillDisappear(animated);
  }
  // The hooks may add or remove child controllers, so the loop walks a copy.
  std::vector<std::shared_ptr<ViewController>> children = m_children;
  for (const auto& child : children)
    if (child->IsViewLoaded() && m_view && child->m_view->HasAncestor(m_view.get()))
      child->BeginAppearance(appearing, animated);
}

void ViewController::EndAppearance(bool animated) {
  PLATFORM_MAIN_ONLY();
  auto self = Self<ViewController>();
  if (m_appearance == Appearance::kAppearing) {
    m_appearance = Appearance::kShown;
    ViewDidAppear(animated);
  } else if (m_appearance == Appearance::kDisappearing) {
    m_appearance = Appearance::kHidden;
    ViewDidDisappear(animated);
  } else {
    // Nothing was begun, so an extra call ends here and doesn't reach the children.
    return;
  }
  std::vector<std::shared_ptr<ViewController>> children = m_children;
  for (const auto& child : children) child->EndAppearance(animated);
}

// Doesn't load the view: before loading, or outside a window, there is no window and Present
// returns false.
std::shared_ptr<Window> ViewController::FocusWindow() const { return m_view ? m_view->Window() : nullptr; }

std::shared_ptr<Responder> ViewController::ParentResponder() const {
  if (m_view)
    if (std::shared_ptr<View> parent = m_view->Parent()) return parent;
  // Reached only when the view is not loaded or has no parent; a presented view in its window
  // answers to the window.
  if (std::shared_ptr<ViewController> presenting = Presenting()) return presenting;
  return nullptr;
}

bool ViewController::Present(const std::shared_ptr<ViewController>& controller, bool animated,
                             std::function<void()> completion) {
  PLATFORM_MAIN_ONLY();
  if (!controller || m_presented || m_transitioning || controller->Presenting()) return false;
  std::shared_ptr<Window> window = FocusWindow();
  if (!window) return false;
  // Both links are set before GetView, so LoadView and ViewDidLoad can already ask for Presenting.
  m_presented = controller;
  controller->m_presenting = WeakSelf<ViewController>();
  std::shared_ptr<ui::View> view = controller->GetView();
  Rect bounds = window->Bounds();
  view->SetFrame(bounds);
  view->SetResizing(kFlexibleWidth | kFlexibleHeight);
  // The view goes into the window itself, not the presenter's view, and before the hooks, so
  // will-appear finds it in place.
  window->AddChild(view);
  controller->BeginAppearance(true, animated);
  BeginAppearance(false, animated);
  if (!animated) {
    FinishPresent(false, std::move(completion));
    return true;
  }
  m_transitioning = true;
  // Starts just below the window: with y 0 and height 800 the centre is at 1200, so the top edge
  // is at 800, and the slide ends with the centre at 400. Switching capture off keeps this jump
  // from being animated by a surrounding Animate.
  View::WithoutAnimation([&] { view->SetCenter({bounds.x + bounds.width / 2, bounds.y + bounds.height * 1.5}); });
  AnimateOptions options;
  options.duration = kPresentSeconds;
  Weak<ViewController> weak = WeakSelf<ViewController>();
  View::Animate(options, [&] { view->SetCenter({bounds.x + bounds.width / 2, bounds.y + bounds.height / 2}); },
                [weak, completion = std::move(completion)](bool) mutable {
                  // The flag is ignored, so a replaced animation finishes the presentation too. If
                  // the presenter is gone, neither the end hooks nor the completion run.
                  if (auto self = weak.Lock()) self->FinishPresent(true, std::move(completion));
                });
  return true;
}

void ViewController::FinishPresent(bool animated, std::function<void()> completion) {
  auto self = Self<ViewController>();
  m_transitioning = false;
  // A hook run by EndAppearance may dismiss and reset m_presented, so the controller is held here.
  std::shared_ptr<ViewController> presented = m_presented;
  EndAppearance(animated);
  if (presented) presented->EndAppearance(animated);
  if (completion) completion();
}

void ViewController::Dismiss(bool animated, std::function<void()> completion) {
  PLATFORM_MAIN_ONLY();
  if (!m_presented) {
    if (std::shared_ptr<ViewController> presenting = Presenting()) {
      presenting->Dismiss(animated, std::move(completion));
      return;
    }
    // A child (a stack's second controller) dismisses what its nearest
    // presented or presenting ancestor stands for.
    for (std::shared_ptr<ViewController> up = ParentController(); up; up = up->ParentController())
      if (up->m_presented || up->Presenting()) return up->Dismiss(animated, std::move(completion));
    // With no presentation found up the chain, nothing changes and the completion is not called.
    return;
  }
  if (m_transitioning) return;
  // What the presented controller presented goes first, without animation.
  if (m_presented->m_presented) m_presented->Dismiss(false);
  std::shared_ptr<ViewController> presented = m_presented;
  presented->BeginAppearance(false, animated);
  BeginAppearance(true, animated);
  // A controller without a loaded view finishes at once, since GetView below would load one just
  // to slide it away.
  if (!animated || !presented->IsViewLoaded()) {
    FinishDismiss(presented, false, std::move(completion));
    return;
  }
  m_transitioning = true;
  std::shared_ptr<ui::View> view = presented->GetView();
  Rect frame = view->Frame();
  AnimateOptions options;
  options.duration = kPresentSeconds;
  Weak<ViewController> weak = WeakSelf<ViewController>();
  View::Animate(options, [&] { view->SetCenter({frame.x + frame.width / 2, frame.y + frame.height * 1.5}); },
                [weak, presented, completion = std::move(completion)](bool) mutable {
                  // The presented controller lives until it is off screen.
                  if (auto self = weak.Lock()) self->FinishDismiss(presented, true, std::move(completion));
                });
}

void ViewController::FinishDismiss(const std::shared_ptr<ViewController>& presented, bool animated,
                                   std::function<void()> completion) {
  auto self = Self<ViewController>();
  m_transitioning = false;
  // The view leaves the window before the end hooks, so did-disappear runs with it already out of
  // the tree.
  if (presented->IsViewLoaded()) presented->GetView()->RemoveFromParent();
  if (m_presented == presented) m_presented.reset();
  // Present refuses a controller that still has a presenter, so clearing this lets it be presented
  // again.
  presented->m_presenting = Weak<ViewController>();
  presented->EndAppearance(animated);
  EndAppearance(animated);
  if (completion) completion();
}

}  // namespace platform::ui
