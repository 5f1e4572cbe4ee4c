#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/Bars.h"
#include "platform/ui/Label.h"
#include "platform/ui/ViewController.h"

namespace platform::ui {

// A stack of controllers under a bar: the top one's view fills the space
// below the bar (all of it while the bar is hidden). Push slides the new
// view in from the right and Pop slides the top one out (0.3 s when
// animated); the hooks run new will-appear, old will-disappear, then after
// the slide old did-disappear, new did-appear. The bar shows the top
// controller's title between its left and right items; without a left item
// a back item (the one below's, else its title) pops. Pushes and pops
// asked while a slide runs wait and run in order after it. Its preferred
// content size (for a popover) is its own when set, else the top
// controller's with the bar's height added.
// Main thread only. Held like any controller; holds the pushed controllers.
class NavigationStack : public ViewController {
 public:
  static constexpr double kSlideSeconds = 0.3;
  static constexpr double kBarHeight = 44;

  static std::shared_ptr<NavigationStack> Create(std::shared_ptr<ViewController> root);

  const std::vector<std::shared_ptr<ViewController>>& Controllers() const { return m_stack; }
  std::shared_ptr<ViewController> Top() const { return m_stack.empty() ? nullptr : m_stack.back(); }
  void Push(std::shared_ptr<ViewController> controller, bool animated);
  // Pops the top controller (never the root); answers it, or null.
  std::shared_ptr<ViewController> Pop(bool animated);
  // Pops every controller above the root; answers them, bottom first.
  std::vector<std::shared_ptr<ViewController>> PopToRoot(bool animated);
  // Whether a push or pop is sliding now.
  bool Sliding() const { return m_sliding; }

  const std::shared_ptr<Toolbar>& Bar() const { return m_bar; }
  bool BarHidden() const { return m_barHidden; }
  void SetBarHidden(bool hidden, bool animated);
  // Refreshes the bar from the top controller's title and items.
  void UpdateBar();
  Color TitleColor() const { return m_titleColor; }
  void SetTitleColor(Color color);

  Size PreferredContentSize() const override;

  void LoadView() override;
  // The top controller appears and disappears with the stack.
  void ViewWillAppear(bool animated) override;
  void ViewDidAppear(bool animated) override;
  void ViewWillDisappear(bool animated) override;
  void ViewDidDisappear(bool animated) override;

 protected:
  explicit NavigationStack(std::shared_ptr<ViewController> root) : m_root(std::move(root)) {}
  friend struct platform::ObjectAccess;

 private:
  Rect ContentFrame() const;
  // Pops down to the controller at index (index < size - 1).
  void PopTo(size_t index, bool animated);
  void SlideEnded();
  std::vector<std::function<void()>> m_queued;
  bool m_sliding = false;
  Color m_titleColor = Color::White();
  std::shared_ptr<ViewController> m_root;
  std::vector<std::shared_ptr<ViewController>> m_stack;
  std::shared_ptr<Toolbar> m_bar;
  std::shared_ptr<Label> m_title;
  std::shared_ptr<BarItem> m_back;
  bool m_barHidden = false;
};

}  // namespace platform::ui
