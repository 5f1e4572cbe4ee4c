/*
 * Draws the kit's modal surfaces: the alert panel, the choice sheet and the edit menu. The
 * builders walk their content once, keep a running offset for the next row or button, and settle
 * the total size last. Button handlers hold a weak reference to their owner plus an index, and
 * lead back into PressButton or Perform. For the sheet and the menu, m_window both owns the
 * surface and tells that it is shown, so it is set only once the surface is built, and dismissal
 * moves it out.
 */
#include "platform/ui/ModalViews.h"

#include <algorithm>

#include "platform/foundation/Device.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/TextField.h"

namespace platform::ui {

namespace {

constexpr double kPanelWidth = 270;
constexpr double kPadding = 16;
constexpr double kButtonHeight = 44;
constexpr double kFieldHeight = 28;
const Color kDim(0, 0, 0, 0.4);
const Color kPanel(0.97, 0.97, 0.97, 1);
const Color kTint(0.0, 0.48, 1, 1);
const Color kDestructive(1, 0.23, 0.19, 1);

// The dimmed view is the window's root view, so callers add their panel to RootView(). Show is
// left to them, once the panel is in place.
std::shared_ptr<Window> MakeDimWindow(double level) {
  auto window = Window::Create();
  window->SetLevel(level);
  auto dim = View::Create(window->Bounds());
  dim->SetBackground(kDim);
  window->SetRootView(dim);
  return window;
}

// The label starts without a height. Its text may wrap freely, so the height is measured for the
// fixed width and rounded up, since a lost fraction could clip the last line. Callers then move
// the label but keep this height.
std::shared_ptr<Label> MakeText(const std::string& text, const TextFont& font, double width) {
  auto label = Label::Create(Rect(0, 0, width, 0), text);
  label->SetFont(font);
  label->SetLines(0);
  label->SetLineBreak(LineBreak::kWordWrap);
  label->SetAlignment(TextAlignment::kCenter);
  label->SetFrame(Rect(0, 0, width, std::ceil(label->PreferredSize(Size{width, 0}).height)));
  return label;
}

// Without a colour the title takes kTint. Callers pass bold for the cancel choice and a colour for
// the destructive one.
std::shared_ptr<Button> MakeChoice(const std::string& title, bool bold, std::optional<Color> color) {
  auto button = Button::Create(Button::Kind::kPlain);
  button->SetTitle(title);
  button->SetFont(bold ? BoldSystemFont(17) : SystemFont(17));
  button->SetTitleColor(color.value_or(kTint));
  button->SetBackgroundColor(Color(0.85, 0.85, 0.87, 1), kStateHighlighted);
  button->SetAccessibilityLabel(title);
  return button;
}

}  // namespace

std::shared_ptr<Window> MakeAlertWindow(AlertDialog& alert, int depth) {
  PLATFORM_MAIN_ONLY();
  auto window = MakeDimWindow(kAlertWindowLevel + depth);
  auto panel = View::Create();
  panel->SetBackground(kPanel);
  panel->Layer()->SetCornerRadius(12);
  panel->SetClipsChildren(true);
  panel->SetTestId("alert");
  const double inner = kPanelWidth - 2 * kPadding;
  double y = kPadding;
  for (auto [text, font] : {std::pair{alert.Title(), BoldSystemFont(17)}, std::pair{alert.Message(), SystemFont(13)}}) {
    // An empty title or message takes up neither a row nor a gap.
    if (text.empty()) continue;
    auto label = MakeText(text, font, inner);
    label->SetFrame(Rect(kPadding, y, inner, label->Frame().height));
    panel->AddChild(label);
    y += label->Frame().height + 6;
  }
  std::shared_ptr<TextField> first;
  for (int i = 0; i < alert.FieldCount(); ++i) {
    auto field = TextField::Create(Rect(kPadding, y + 4, inner, kFieldHeight));
    field->SetFont(SystemFont(14));
    field->SetHorizontalPadding(6);
    field->SetBackground(Color::White());
    field->Layer()->SetBorder(Border{0.5, Color(0.6, 0.6, 0.65, 1)});
    field->Layer()->SetCornerRadius(4);
    field->SetSecure(alert.FieldIsSecure(i));
    field->SetText(alert.FieldText(i));
    field->SetPlaceholder(alert.FieldPlaceholder(i));
    field->SetTestId("alert-field-" + std::to_string(i));
    // The alert's record of the field now leads to its view, under the same index as its text and
    // placeholder.
    alert.m_fields[static_cast<size_t>(i)].view = field;
    panel->AddChild(field);
    if (!first) first = field;
    y += kFieldHeight + 6;
  }
  // A field sits 4 below y and y moves on by 34, which leaves only 2 under its bottom edge. This
  // restores the gap of 6 that text rows leave.
  if (first) y += 4;
  if (const std::shared_ptr<View>& accessory = alert.AccessoryView()) {
    double h = accessory->Frame().height;
    accessory->SetFrame(Rect(kPadding, y + 4, inner, h));
    panel->AddChild(accessory);
    y += h + 8;
  }
  // Text and field rows end with a gap of 6, so adding 10 makes the space above the buttons a full
  // 16.
  y += kPadding - 6;
  const int count = alert.ButtonCount();
  const bool sideBySide = count == 2;
  // Weak because the alert holds this window and, through it, the buttons: a strong reference in a
  // handler would close a cycle and keep both alive.
  Weak<AlertDialog> weak = alert.WeakSelf<AlertDialog>();
  for (int i = 0; i < count; ++i) {
    auto button = MakeChoice(alert.ButtonTitle(i), i == alert.CancelIndex(), std::nullopt);
    // Two buttons share one row, at x 0 and 135, each 135 wide. Any other count stacks rows of
    // full width, so the third of three starts 88 below the first.
    Rect frame = sideBySide ? Rect(i * kPanelWidth / 2, y, kPanelWidth / 2, kButtonHeight)
                            : Rect(0, y + i * kButtonHeight, kPanelWidth, kButtonHeight);
    button->SetFrame(frame);
    button->SetTestId("alert-button-" + std::to_string(i));
    button->AddAction(control_event::kTouchUpInside, [weak, i](const std::shared_ptr<Object>&, const ActionEvent*) {
      if (auto a = weak.Lock()) a->PressButton(i);
    });
    auto rule = View::Create(Rect(frame.x, frame.y, frame.width, 0.5));
    rule->SetBackground(Color(0.8, 0.8, 0.82, 1));
    panel->AddChild(button);
    panel->AddChild(rule);
  }
  // From here y is the panel's height: two buttons add 44, three add 132, none adds nothing.
  y += count == 0 ? 0 : (sideBySide ? kButtonHeight : count * kButtonHeight);
  Rect screen = window->Bounds();
  // Rounding puts the panel on whole coordinates: a height of 201 on a screen 480 high gives
  // 139.5, hence 140.
  panel->SetFrame(Rect(std::round((screen.width - kPanelWidth) / 2), std::round((screen.height - y) / 2), kPanelWidth, y));
  window->RootView()->AddChild(panel);
  window->Show();
  if (first) first->TakeFocus();
  return window;
}

// Choice sheets.

std::shared_ptr<ChoiceSheet> ChoiceSheet::Create(std::string title) {
  PLATFORM_MAIN_ONLY();
  return Make<ChoiceSheet>(std::move(title));
}

int ChoiceSheet::AddButton(std::string title) {
  m_buttons.push_back(std::move(title));
  return static_cast<int>(m_buttons.size()) - 1;
}

std::string ChoiceSheet::ButtonTitle(int index) const {
  return index >= 0 && index < ButtonCount() ? m_buttons[static_cast<size_t>(index)] : std::string();
}

namespace {
bool OnTablet() { return CurrentDeviceProfile().idiom == DeviceIdiom::kPad; }
}  // namespace

void ChoiceSheet::ShowFromRect(const Rect& rect, const std::shared_ptr<View>& view) {
  // Without a tablet, or with a view that is in no window, there is nothing to point at, and rect
  // goes unused.
  if (OnTablet() && view && view->Window()) return ShowAsPopover(rect, view);
  ShowInView(view);
}

void ChoiceSheet::ShowAsPopover(const Rect& rect, const std::shared_ptr<View>& view) {
  PLATFORM_MAIN_ONLY();
  // Showing a sheet that is already shown does nothing.
  if (m_window) return;
  constexpr double kWidth = 270;
  // As wide as the buttons from the start: the popover then sizes it to its
  // content, and buttons that follow its width would grow by a width made
  // from nothing.
  auto list = View::Create(Rect(0, 0, kWidth, 0));
  list->SetBackground(kPanel);
  list->SetTestId("sheet");
  double y = 0;
  if (!m_title.empty()) {
    auto label = MakeText(m_title, SystemFont(13), kWidth - 2 * kPadding);
    label->SetTextColor(Color(0.45, 0.45, 0.5, 1));
    label->SetFrame(Rect(kPadding, 8, kWidth - 2 * kPadding, label->Frame().height));
    list->AddChild(label);
    y = label->Frame().height + 16;
  }
  Weak<ChoiceSheet> weak = WeakSelf<ChoiceSheet>();
  for (int i = 0; i < ButtonCount(); ++i) {
    if (i == m_cancel) continue;  // a tap outside stands for cancel
    auto button = MakeChoice(m_buttons[static_cast<size_t>(i)], false,
                             i == m_destructive ? std::optional<Color>(kDestructive) : std::nullopt);
    button->SetFrame(Rect(0, y, kWidth, kButtonHeight));
    button->SetResizing(kFlexibleWidth);
    button->SetTestId("sheet-button-" + std::to_string(i));
    // The cancel button is skipped but i is not renumbered, so the delegate hears the index that
    // AddButton returned.
    button->AddAction(control_event::kTouchUpInside, [weak, i](const std::shared_ptr<Object>&, const ActionEvent*) {
      if (auto sheet = weak.Lock()) sheet->PressButton(i);
    });
    list->AddChild(button);
    y += kButtonHeight;
  }
  auto controller = ViewController::Create();
  controller->SetView(list);
  controller->SetPreferredContentSize(Size{kWidth, y});
  auto popover = Popover::Create(controller);
  popover->SetDelegate(WeakFrom<PopoverDelegate>(Self<ChoiceSheet>()));
  // When the popover cannot be presented, no member has changed yet: the sheet still counts as not
  // shown and may be shown again.
  if (!popover->PresentFromRect(rect, view, kArrowAny, true)) return;
  m_popover = popover;
  // With the popover's window in m_window, Visible and Dismiss work the same way for both forms of
  // the sheet.
  m_window = popover->PopoverWindow();
  // The sheet owns itself while shown, so callers may drop their pointer. Dismiss has to clear
  // this, or the sheet would never be freed.
  m_keepAlive = Self<ChoiceSheet>();
}

void ChoiceSheet::DidDismissByTapOutside(Popover&) {
  // The popover is gone already; the sheet ends as cancelled.
  m_popover.reset();
  // m_window is still set, which lets Dismiss proceed, and the empty m_popover keeps it from
  // dismissing the popover a second time. If no cancel index was set, the delegate gets kNoButton.
  Dismiss(m_cancel);
}

void ChoiceSheet::ShowInView(const std::shared_ptr<View>& view) {
  PLATFORM_MAIN_ONLY();
  if (m_window) return;
  if (OnTablet() && view && view->Window()) {
    Rect b = view->Bounds();
    // An empty rectangle at the view's centre serves as the anchor.
    return ShowAsPopover(Rect(b.x + b.width / 2, b.y + b.height / 2, 0, 0), view);
  }
  auto window = MakeDimWindow(kSheetWindowLevel);
  Rect screen = window->Bounds();
  auto panel = View::Create();
  panel->SetTestId("sheet");
  panel->SetBackground(kPanel);
  double y = 8;
  if (!m_title.empty()) {
    auto label = MakeText(m_title, SystemFont(13), screen.width - 2 * kPadding);
    label->SetTextColor(Color(0.45, 0.45, 0.5, 1));
    label->SetFrame(Rect(kPadding, y, screen.width - 2 * kPadding, label->Frame().height));
    panel->AddChild(label);
    y += label->Frame().height + 8;
  }
  Weak<ChoiceSheet> weak = WeakSelf<ChoiceSheet>();
  std::vector<int> order;
  for (int i = 0; i < ButtonCount(); ++i)
    if (i != m_cancel) order.push_back(i);
  // Cancel goes last whatever its index: with three buttons and cancel at 0 the order is 1, 2, 0.
  // An index out of range adds no button.
  if (m_cancel >= 0 && m_cancel < ButtonCount()) order.push_back(m_cancel);
  for (int i : order) {
    if (i == m_cancel) y += 8;
    auto button = MakeChoice(m_buttons[static_cast<size_t>(i)], i == m_cancel,
                             i == m_destructive ? std::optional<Color>(kDestructive) : std::nullopt);
    button->SetFrame(Rect(0, y, screen.width, kButtonHeight));
    button->SetTestId("sheet-button-" + std::to_string(i));
    button->AddAction(control_event::kTouchUpInside, [weak, i](const std::shared_ptr<Object>&, const ActionEvent*) {
      if (auto sheet = weak.Lock()) sheet->PressButton(i);
    });
    panel->AddChild(button);
    y += kButtonHeight;
  }
  y += 8;
  // Without a title, two choices and a cancel button give y = 8 + 88 + 8 + 44 + 8 = 156, so on a
  // screen 480 high the panel's top is at 324.
  panel->SetFrame(Rect(0, screen.height - y, screen.width, y));
  window->RootView()->AddChild(panel);
  // The panel rises from the bottom edge.
  View::WithoutAnimation([&] { panel->SetCenter({screen.width / 2, screen.height + y / 2}); });
  // In the same example the centre moves from 558, with the panel wholly below the edge, to 402,
  // which is where SetFrame had put it.
  View::Animate(AnimateOptions{}, [&] { panel->SetCenter({screen.width / 2, screen.height - y / 2}); });
  window->Show();
  m_window = window;
  m_keepAlive = Self<ChoiceSheet>();
}

void ChoiceSheet::PressButton(int index) {
  PLATFORM_MAIN_ONLY();
  if (!m_window || index < 0 || index >= ButtonCount()) return;
  // Dismiss clears m_keepAlive and the delegate may drop its own pointer, so this one keeps the
  // sheet alive until the call returns.
  auto self = Self<ChoiceSheet>();
  if (auto delegate = m_delegate.Lock()) delegate->Clicked(*this, index);
  // If the delegate already dismissed the sheet in Clicked, m_window is empty and this returns at
  // once, so the dismissal notices are not repeated.
  Dismiss(index);
}

void ChoiceSheet::Dismiss(int index) {
  PLATFORM_MAIN_ONLY();
  if (!m_window) return;
  auto self = Self<ChoiceSheet>();
  if (auto delegate = m_delegate.Lock()) delegate->WillDismiss(*this, index);
  // Moved out before the surface is taken down, so Visible() is already false when DidDismiss
  // runs.
  std::shared_ptr<Window> window = std::move(m_window);
  if (std::shared_ptr<Popover> popover = std::move(m_popover))
    popover->Dismiss(false);
  else if (window)
    window->Hide();
  // Cleared before the last notice: a delegate that shows the sheet again from DidDismiss sets a
  // new self-reference, which must survive.
  m_keepAlive.reset();
  if (auto delegate = m_delegate.Lock()) delegate->DidDismiss(*this, index);
}

// Edit menu.

void EditMenu::SetTarget(const Rect& rect, const std::shared_ptr<View>& view) {
  // The target is only stored. A menu on screen stays where it is until SetVisible(true) builds it
  // anew.
  m_rect = rect;
  m_view = view;
}

std::vector<EditMenu::Entry> EditMenu::Collect() const {
  std::vector<Item> all = {{"Cut", edit_action::kCut},
                           {"Copy", edit_action::kCopy},
                           {"Paste", edit_action::kPaste},
                           {"Select", edit_action::kSelect},
                           {"Select All", edit_action::kSelectAll}};
  all.insert(all.end(), m_items.begin(), m_items.end());
  std::shared_ptr<View> view = m_view.Lock();
  std::shared_ptr<ui::Window> window = view ? view->Window() : nullptr;
  std::shared_ptr<Responder> start = window ? window->FocusedResponder() : nullptr;
  // With nothing focused the search starts at the target view. If that is gone too, no item finds
  // a target and the result is empty.
  if (!start) start = view;
  std::vector<Entry> out;
  for (const Item& item : all) {
    for (std::shared_ptr<Responder> r = start; r; r = r->ParentResponder()) {
      auto* target = dynamic_cast<EditTarget*>(r.get());
      if (target && target->AllowsEdit(item.action)) {
        out.push_back({item, r});
        // The nearest willing responder wins. Without the break an item would be listed once for
        // each ancestor that allows it.
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> EditMenu::ShownTitles() const {
  std::vector<std::string> out;
  for (const Entry& e : m_shown) out.push_back(e.item.title);
  return out;
}

void EditMenu::SetVisible(bool visible) {
  PLATFORM_MAIN_ONLY();
  if (!visible) {
    if (std::shared_ptr<Window> window = std::move(m_window)) window->Hide();
    m_shown.clear();
    return;
  }
  // Showing a visible menu takes it down first, so items, targets and position are all worked out
  // afresh.
  if (m_window) SetVisible(false);
  std::shared_ptr<View> view = m_view.Lock();
  if (!view || !view->Window()) return;
  m_shown = Collect();
  if (m_shown.empty()) return;
  auto window = Window::Create();
  window->SetLevel(kEditMenuWindowLevel);
  auto bar = View::Create();
  bar->SetTestId("edit-menu");
  bar->SetBackground(Color(0.1, 0.1, 0.1, 0.9));
  bar->Layer()->SetCornerRadius(8);
  bar->SetClipsChildren(true);
  double x = 0;
  Weak<EditMenu> weak = WeakSelf<EditMenu>();
  for (size_t i = 0; i < m_shown.size(); ++i) {
    auto button = Button::Create(Button::Kind::kPlain);
    button->SetTitle(m_shown[i].item.title);
    button->SetFont(SystemFont(14));
    button->SetTitleColor(Color::White());
    button->SetBackgroundColor(Color(0.3, 0.3, 0.3, 1), kStateHighlighted);
    button->SetAccessibilityLabel(m_shown[i].item.title);
    double w = std::ceil(button->PreferredSize({}).width) + 8;
    button->SetFrame(Rect(x, 0, w, 36));
    // The handler keeps an index into m_shown, so that list must stay unchanged while these
    // buttons are up.
    button->AddAction(control_event::kTouchUpInside, [weak, i](const std::shared_ptr<Object>&, const ActionEvent*) {
      if (auto menu = weak.Lock()) menu->Perform(i);
    });
    bar->AddChild(button);
    x += w;
  }
  // Above the target rectangle, kept on screen.
  Rect target = view->Convert(m_rect, nullptr);
  std::shared_ptr<ui::Window> host = view->Window();
  Point topLeft = host->Layer()->ToSuperlayer().Apply(target.Origin());
  Rect screen = window->Bounds();
  // Centred on the target, at least 4 from the edges: for a bar 200 wide on a screen of 320, a
  // target centred at 290 asks for 190 and gets 116. The inner max keeps the upper bound from
  // falling below 4 for a very wide bar, as std::clamp requires.
  double bx = std::clamp(topLeft.x + target.width / 2 - x / 2, 4.0, std::max(4.0, screen.width - x - 4));
  double by = topLeft.y - 36 - 8;
  // A target at y 60 and 20 high gives 60 - 44 = 16, too near the top, so the bar goes below it,
  // at 88.
  if (by < 24) by = topLeft.y + target.height + 8;
  bar->SetFrame(Rect(bx, by, x, 36));
  window->AddChild(bar);
  // Only the bar takes touches; the rest of the screen stays live.
  window->SetFrame(bar->Frame());
  // The window now starts at the bar's corner, so the bar moves to the window's origin. Its old
  // frame had to be read first, to place the window.
  bar->SetFrame(Rect(0, 0, x, 36));
  window->Show();
  m_window = window;
}

void EditMenu::Perform(size_t index) {
  if (index >= m_shown.size()) return;
  auto self = Self<EditMenu>();
  // A copy, because hiding the menu clears m_shown. Hiding comes before the action, so an action
  // that shows the menu again is not undone here.
  Entry entry = m_shown[index];
  SetVisible(false);
  if (std::shared_ptr<Responder> r = entry.target.Lock())
    if (auto* target = dynamic_cast<EditTarget*>(r.get())) target->PerformEdit(entry.item.action);
}

}  // namespace platform::ui
