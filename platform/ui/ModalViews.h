#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Environment.h"
#include "platform/foundation/Object.h"
#include "platform/ui/AlertDialog.h"
#include "platform/ui/Popover.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace platform::ui {

// Window levels of the kit's modal surfaces.
inline constexpr double kSheetWindowLevel = 1500;
inline constexpr double kEditMenuWindowLevel = 1800;
inline constexpr double kAlertWindowLevel = 2000;

// The window an alert is drawn in: a dimmed screen and a centred panel with
// the title, the message, the accessory view and one button per index
// (side by side when there are two, else stacked). Shown at once; depth
// stacks newer alerts above older ones. Main thread only; the alert holds it
// while visible.
std::shared_ptr<Window> MakeAlertWindow(AlertDialog& alert, int depth);

class ChoiceSheet;

// Optional notices of a choice sheet's delegate.
class ChoiceSheetDelegate {
 public:
  virtual ~ChoiceSheetDelegate() = default;
  virtual void Clicked(ChoiceSheet&, int /*buttonIndex*/) {}
  virtual void WillDismiss(ChoiceSheet&, int /*buttonIndex*/) {}
  virtual void DidDismiss(ChoiceSheet&, int /*buttonIndex*/) {}
};

// A list of choices by index, rising from the bottom of the screen over a
// dimmed window; a tap on a button chooses it and dismisses the sheet. The
// cancel button stands apart at the bottom, the destructive one in red.
// Shown in a view or from a rectangle of one (the same on phones). On
// tablets the sheet is a popover pointing at the rectangle (or the view's
// centre) without the cancel button; a tap outside it dismisses with the
// cancel index.
// Main thread only. Held by itself while shown (and by callers); the
// delegate is weak.
class ChoiceSheet : public Object, public PopoverDelegate {
 public:
  static constexpr int kNoButton = -1;

  static std::shared_ptr<ChoiceSheet> Create(std::string title = {});

  const std::string& Title() const { return m_title; }
  int AddButton(std::string title);
  int ButtonCount() const { return static_cast<int>(m_buttons.size()); }
  std::string ButtonTitle(int index) const;
  void SetCancelIndex(int index) { m_cancel = index; }
  int CancelIndex() const { return m_cancel; }
  void SetDestructiveIndex(int index) { m_destructive = index; }
  int DestructiveIndex() const { return m_destructive; }
  void SetDelegate(Weak<ChoiceSheetDelegate> delegate) { m_delegate = std::move(delegate); }

  void ShowInView(const std::shared_ptr<View>& view);
  void ShowFromRect(const Rect& rect, const std::shared_ptr<View>& view);
  bool Visible() const { return static_cast<bool>(m_window); }
  // Clicked, then dismissal with that index.
  void PressButton(int index);
  void Dismiss(int index);
  std::shared_ptr<Window> SheetWindow() const { return m_window; }
  // The popover showing the sheet on a tablet, while shown.
  std::shared_ptr<Popover> SheetPopover() const { return m_popover; }
  void DidDismissByTapOutside(Popover&) override;

 protected:
  explicit ChoiceSheet(std::string title) : m_title(std::move(title)) {}
  friend struct platform::ObjectAccess;

 private:
  std::string m_title;
  std::vector<std::string> m_buttons;
  int m_cancel = kNoButton;
  int m_destructive = kNoButton;
  Weak<ChoiceSheetDelegate> m_delegate;
  std::shared_ptr<Window> m_window;
  std::shared_ptr<Popover> m_popover;
  std::shared_ptr<ChoiceSheet> m_keepAlive;

  void ShowAsPopover(const Rect& rect, const std::shared_ptr<View>& view);
};

// What an edit-menu item does: its responder's PerformEdit gets the action.
namespace edit_action {
inline constexpr const char* kCut = "cut";
inline constexpr const char* kCopy = "copy";
inline constexpr const char* kPaste = "paste";
inline constexpr const char* kSelect = "select";
inline constexpr const char* kSelectAll = "selectAll";
}  // namespace edit_action

// Responders that take part in editing answer these.
class EditTarget {
 public:
  virtual ~EditTarget() = default;
  virtual bool AllowsEdit(const std::string& action) const = 0;
  virtual void PerformEdit(const std::string& action) = 0;
};

// The menu of edit actions above a rectangle: the standard actions, then
// custom items, each shown when some responder along the focus chain (the
// focused responder, then its parent responders) is an EditTarget that
// allows it; a tap performs it there and hides the menu.
// Main thread only. One per environment (EditMenu::Shared()).
class EditMenu : public Object {
 public:
  struct Item {
    std::string title;
    std::string action;
  };

  static std::shared_ptr<EditMenu> Shared() { return Singleton<EditMenu>::Shared(); }

  void SetItems(std::vector<Item> items) { m_items = std::move(items); }
  // Where the menu points: rect in view's coordinates.
  void SetTarget(const Rect& rect, const std::shared_ptr<View>& view);
  void SetVisible(bool visible);
  bool Visible() const { return static_cast<bool>(m_window); }
  // The items shown now (titles), after the focus chain was asked.
  std::vector<std::string> ShownTitles() const;
  std::shared_ptr<Window> MenuWindow() const { return m_window; }

 protected:
  EditMenu() = default;
  friend struct platform::ObjectAccess;

 private:
  struct Entry {
    Item item;
    Weak<Responder> target;
  };
  std::vector<Entry> Collect() const;
  void Perform(size_t index);

  std::vector<Item> m_items;
  Rect m_rect;
  Weak<View> m_view;
  std::vector<Entry> m_shown;
  std::shared_ptr<Window> m_window;
};

}  // namespace platform::ui
