/*
 * Keeps a stack of view controllers and shows the top one's view beneath a toolbar. Push and PopTo
 * follow one pattern: change m_stack at once, place the incoming view at its start position, begin
 * the appearance hooks, refresh the bar, then run a finish step directly or after the slide. That
 * step removes the outgoing view, ends the hooks and calls SlideEnded. While m_sliding is set,
 * further pushes and pops go to m_queued, which SlideEnded drains.
 */
#include "platform/ui/NavigationStack.h"

#include "platform/foundation/MainThread.h"

namespace platform::ui {

std::shared_ptr<NavigationStack> NavigationStack::Create(std::shared_ptr<ViewController> root) {
  PLATFORM_MAIN_ONLY();
  auto stack = Make<NavigationStack>(std::move(root));
  // The root is adopted only after Make has returned, when the stack is a complete shared object.
  // A null root leaves the stack empty, and Top() then answers null.
  if (stack->m_root) {
    stack->AddChildController(stack->m_root);
    stack->m_stack.push_back(stack->m_root);
  }
  return stack;
}

void NavigationStack::LoadView() {
  auto view = View::Create(Rect(0, 0, 320, 480));
  view->SetClipsChildren(true);
  m_bar = Toolbar::Create(Rect(0, 0, 320, kBarHeight));
  m_bar->SetTestId("navigation-bar");
  m_title = Label::Create(Rect(0, 0, 160, kBarHeight));
  m_title->SetAlignment(TextAlignment::kCenter);
  m_title->SetFont(BoldSystemFont(18));
  m_title->SetMinimumScale(0.6);
  m_title->SetTextColor(m_titleColor);
  view->AddChild(m_bar);
  // SetView has to come before ContentFrame, which answers an empty area while no view is loaded.
  // The size of 320 x 480 gives the content (0, 44, 320, 436) with the bar shown.
  SetView(view);
  if (auto top = Top()) {
    std::shared_ptr<View> content = top->GetView();
    content->SetFrame(ContentFrame());
    content->SetResizing(kFlexibleWidth | kFlexibleHeight);
    view->InsertChildBelow(content, m_bar);
  }
  UpdateBar();
}

// These four hooks pass the stack's own appearance on to the top controller. Changes of the top
// while the stack is visible are reported by Push and PopTo instead.
void NavigationStack::ViewWillAppear(bool animated) {
  if (auto top = Top()) top->BeginAppearance(true, animated);
}
void NavigationStack::ViewDidAppear(bool animated) {
  if (auto top = Top()) top->EndAppearance(animated);
}
void NavigationStack::ViewWillDisappear(bool animated) {
  if (auto top = Top()) top->BeginAppearance(false, animated);
}
void NavigationStack::ViewDidDisappear(bool animated) {
  if (auto top = Top()) top->EndAppearance(animated);
}

Rect NavigationStack::ContentFrame() const {
  // The check keeps a mere question about the frame from loading the view. The height is held at 0
  // when the view is shorter than the bar.
  Rect b = IsViewLoaded() ? const_cast<NavigationStack*>(this)->GetView()->Bounds() : Rect();
  double top = m_barHidden ? 0 : kBarHeight;
  return Rect(0, top, b.width, std::max(0.0, b.height - top));
}

void NavigationStack::UpdateBar() {
  // Before LoadView there is no bar to fill; LoadView calls this again once there is.
  if (!m_bar) return;
  std::shared_ptr<ViewController> top = Top();
  std::vector<std::shared_ptr<BarItem>> items;
  std::shared_ptr<BarItem> left = top ? top->LeftItem() : nullptr;
  m_back.reset();
  if (!left && m_stack.size() > 1) {
    const std::shared_ptr<ViewController>& below = m_stack[m_stack.size() - 2];
    std::shared_ptr<BarItem> back = below->BackItem();
    if (!back) back = BarItem::Title(below->Title().empty() ? "Back" : below->Title(), BarItem::Style::kBordered);
    Weak<NavigationStack> weak = WeakSelf<NavigationStack>();
    // The action is set on every refresh, also on an item the controller below supplied. It holds
    // the stack weakly, because the stack owns the item through m_back and the bar.
    back->SetAction([weak](BarItem&) {
      if (auto stack = weak.Lock()) stack->Pop(true);
    });
    m_back = back;
    left = back;
  }
  m_title->SetText(top ? top->Title() : std::string());
  m_title->SetFrame(Rect(0, 0, std::min(200.0, m_bar->Bounds().width / 2), kBarHeight));
  if (left) items.push_back(left);
  items.push_back(BarItem::FlexibleSpace());
  items.push_back(BarItem::Custom(m_title));
  items.push_back(BarItem::FlexibleSpace());
  if (std::shared_ptr<BarItem> right = top ? top->RightItem() : nullptr) items.push_back(right);
  m_bar->SetItems(std::move(items));
  // A title that would push the items past the bar's edge gives way (its
  // text shrinks, then is cut).
  std::vector<Rect> frames = m_bar->ItemFrames();
  // Measured after SetItems, from the right edge of the last item. If that lies 30 past the limit,
  // a title 160 wide shrinks to 130, and the bar is laid out again at once so the items after it
  // move back.
  double overflow = frames.empty() ? 0 : frames.back().MaxX() - (m_bar->Bounds().width - Toolbar::kEdge);
  if (overflow > 0) {
    Rect title = m_title->Frame();
    title.width = std::max(0.0, title.width - overflow);
    m_title->SetFrame(title);
    m_bar->InvalidateLayout();
    m_bar->LayoutNow();
  }
  if (m_back)
    if (std::shared_ptr<View> shown = m_back->ShownView()) shown->SetTestId("navigation-back");
}

void NavigationStack::SetTitleColor(Color color) {
  m_titleColor = color;
  // Before the view is loaded the colour is only stored, and LoadView applies it.
  if (m_title) m_title->SetTextColor(color);
}

Size NavigationStack::PreferredContentSize() const {
  Size own = ViewController::PreferredContentSize();
  // A size counts only when both sides are positive. Content of 320 x 400 under a visible bar
  // gives 320 x 444.
  if (own.width > 0 && own.height > 0) return own;
  std::shared_ptr<ViewController> top = Top();
  Size content = top ? top->PreferredContentSize() : Size{};
  if (content.width <= 0 || content.height <= 0) return Size{};
  return Size{content.width, content.height + (m_barHidden ? 0 : kBarHeight)};
}

void NavigationStack::SlideEnded() {
  // Cleared first, or the queued calls would just queue themselves again.
  m_sliding = false;
  // What was asked during the slide runs now, in order, each waiting for
  // the slide of the one before.
  auto self = Self<NavigationStack>();
  while (!m_sliding && !m_queued.empty()) {
    // Taken off the queue before it runs, because an unanimated call finishes on the spot and
    // enters SlideEnded again. An animated one sets m_sliding, which stops the loop until its
    // slide ends.
    std::function<void()> next = std::move(m_queued.front());
    m_queued.erase(m_queued.begin());
    next();
  }
}

void NavigationStack::Push(std::shared_ptr<ViewController> controller, bool animated) {
  PLATFORM_MAIN_ONLY();
  // A controller that already has a parent is refused. A queued push is checked again when it
  // runs, so the same controller queued twice is pushed once.
  if (!controller || controller->ParentController()) return;
  if (m_sliding) {
    Weak<NavigationStack> weak = WeakSelf<NavigationStack>();
    m_queued.push_back([weak, controller, animated] {
      if (auto stack = weak.Lock()) stack->Push(controller, animated);
    });
    return;
  }
  auto self = Self<NavigationStack>();
  std::shared_ptr<View> view = GetView();
  std::shared_ptr<ViewController> old = Top();
  // Read once and captured by finish, so each BeginAppearance gets its EndAppearance even if the
  // stack's visibility changes during the slide.
  bool visible = IsVisible();
  AddChildController(controller);
  m_stack.push_back(controller);
  std::shared_ptr<View> content = controller->GetView();
  Rect frame = ContentFrame();
  content->SetResizing(kFlexibleWidth | kFlexibleHeight);
  // With a width of 320 an animated push starts at x 320 and ends at 0, while the old view drifts
  // a third as far, to about -107.
  View::WithoutAnimation([&] { content->SetFrame(Rect(frame.x + (animated ? frame.width : 0), frame.y, frame.width, frame.height)); });
  view->InsertChildBelow(content, m_bar);
  if (visible) {
    controller->BeginAppearance(true, animated);
    if (old) old->BeginAppearance(false, animated);
  }
  UpdateBar();
  Weak<ViewController> weakOld = old;
  Weak<ViewController> weakNew = controller;
  Weak<NavigationStack> weakSelf = WeakSelf<NavigationStack>();
  // The covered controller loses only its place on screen: it stays in m_stack, and PopTo inserts
  // its view again. SlideEnded comes last because it may start the next push or pop.
  auto finish = [weakOld, weakNew, weakSelf, visible](bool) {
    auto o = weakOld.Lock();
    if (o && o->IsViewLoaded() && visible) {
      o->GetView()->RemoveFromParent();
      o->EndAppearance(true);
    } else if (o && o->IsViewLoaded()) {
      o->GetView()->RemoveFromParent();
    }
    if (auto n = weakNew.Lock(); n && visible) n->EndAppearance(true);
    if (auto stack = weakSelf.Lock()) stack->SlideEnded();
  };
  if (!animated) return finish(true);
  m_sliding = true;
  std::shared_ptr<View> oldView = old ? old->GetView() : nullptr;
  AnimateOptions options;
  options.duration = kSlideSeconds;
  View::Animate(
      options,
      [&] {
        content->SetFrame(frame);
        if (oldView) oldView->SetFrame(Rect(frame.x - frame.width / 3, frame.y, frame.width, frame.height));
      },
      finish);
}

std::shared_ptr<ViewController> NavigationStack::Pop(bool animated) {
  PLATFORM_MAIN_ONLY();
  if (m_sliding) {
    Weak<NavigationStack> weak = WeakSelf<NavigationStack>();
    m_queued.push_back([weak, animated] {
      if (auto stack = weak.Lock()) stack->Pop(animated);
    });
    // Null here means the pop was put off, not refused; the popped controller is then not reported
    // to the caller.
    return nullptr;
  }
  if (m_stack.size() < 2) return nullptr;
  std::shared_ptr<ViewController> top = m_stack.back();
  PopTo(m_stack.size() - 2, animated);
  return top;
}

std::vector<std::shared_ptr<ViewController>> NavigationStack::PopToRoot(bool animated) {
  PLATFORM_MAIN_ONLY();
  if (m_sliding) {
    Weak<NavigationStack> weak = WeakSelf<NavigationStack>();
    m_queued.push_back([weak, animated] {
      if (auto stack = weak.Lock()) stack->PopToRoot(animated);
    });
    return {};
  }
  if (m_stack.size() < 2) return {};
  // Copied before PopTo shortens the stack: root, a, b gives a, b.
  std::vector<std::shared_ptr<ViewController>> popped(m_stack.begin() + 1, m_stack.end());
  PopTo(0, animated);
  return popped;
}

void NavigationStack::PopTo(size_t index, bool animated) {
  auto self = Self<NavigationStack>();
  std::shared_ptr<View> view = GetView();
  std::shared_ptr<ViewController> top = m_stack.back();
  // Controllers between the new top and the old one leave without hooks:
  // they are not on screen.
  for (size_t i = m_stack.size() - 2; i > index; --i) m_stack[i]->RemoveFromParentController();
  m_stack.resize(index + 1);
  std::shared_ptr<ViewController> below = Top();
  bool visible = IsVisible();
  Rect frame = ContentFrame();
  std::shared_ptr<View> belowView = below->GetView();
  belowView->SetResizing(kFlexibleWidth | kFlexibleHeight);
  View::WithoutAnimation([&] { belowView->SetFrame(Rect(frame.x - (animated ? frame.width / 3 : 0), frame.y, frame.width, frame.height)); });
  // Placed under the leaving view, which uncovers it while sliding away to the right.
  view->InsertChildBelow(belowView, top->GetView());
  if (visible) {
    top->BeginAppearance(false, animated);
    below->BeginAppearance(true, animated);
  }
  UpdateBar();
  Weak<ViewController> weakTop = top;
  Weak<ViewController> weakBelow = below;
  Weak<NavigationStack> weakSelf = WeakSelf<NavigationStack>();
  // The top is detached before SlideEnded runs the queue, so a push of that same controller, asked
  // during the slide, no longer finds a parent and goes through.
  auto finish = [weakTop, weakBelow, weakSelf, visible](bool) {
    if (auto t = weakTop.Lock()) {
      t->GetView()->RemoveFromParent();
      if (visible) t->EndAppearance(true);
      t->RemoveFromParentController();
    }
    if (auto b = weakBelow.Lock(); b && visible) b->EndAppearance(true);
    if (auto stack = weakSelf.Lock()) stack->SlideEnded();
  };
  if (!animated) return finish(true);
  m_sliding = true;
  // The popped controller stays alive until its slide ends.
  std::shared_ptr<View> topView = top->GetView();
  AnimateOptions options;
  options.duration = kSlideSeconds;
  View::Animate(
      options,
      [&] {
        topView->SetFrame(Rect(frame.x + frame.width, frame.y, frame.width, frame.height));
        belowView->SetFrame(frame);
      },
      [finish, top](bool done) { finish(done); });
}

void NavigationStack::SetBarHidden(bool hidden, bool animated) {
  PLATFORM_MAIN_ONLY();
  // Set before the view is loaded and before apply runs, as ContentFrame reads it. GetView then
  // makes sure that m_bar exists.
  m_barHidden = hidden;
  GetView();
  AnimateOptions options;
  options.duration = animated ? 0.25 : 0;
  auto apply = [&] {
    m_bar->SetAlpha(hidden ? 0 : 1);
    if (auto top = Top(); top && top->IsViewLoaded()) top->GetView()->SetFrame(ContentFrame());
  };
  if (animated)
    View::Animate(options, apply);
  else
    apply();
  // The hidden bar is only transparent and stays in place, so it must also stop taking touches.
  m_bar->SetInteractive(!hidden);
}

}  // namespace platform::ui
