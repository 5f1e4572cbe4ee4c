/*
 * Shows alerts, choice sheets and the edit menu, taps them through the driver, and checks both the
 * views on screen and the callbacks that follow. Notes acts as delegate for alerts and sheets and
 * turns callbacks into strings, so comparing one vector checks the kind, the order and the button
 * index together. Editable sits inside Container in the edit-menu test: the two form a focus chain
 * whose members allow different actions, and each logs what it was asked to perform.
 */
#include "platform/ui/ModalViews.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/Compositor.h"
#include "platform/ui/Label.h"
#include "tests/platform/ui/UiTest.h"

namespace platform::ui {
namespace {

// Both delegate interfaces share callback names, so the type of the first parameter selects the
// overload and the string prefix tells which one ran. The alert's WillDismiss is not overridden
// here, so an alert leaves no will-dismiss entry while a sheet does.
class Notes : public Object, public AlertDelegate, public ChoiceSheetDelegate {
 public:
  std::vector<std::string> calls;
  using AlertDelegate::Clicked;
  using AlertDelegate::DidDismiss;
  using AlertDelegate::WillDismiss;
  void Clicked(AlertDialog&, int i) override { calls.push_back("alert-clicked " + std::to_string(i)); }
  void DidDismiss(AlertDialog&, int i) override { calls.push_back("alert-dismissed " + std::to_string(i)); }
  void Clicked(ChoiceSheet&, int i) override { calls.push_back("sheet-clicked " + std::to_string(i)); }
  void WillDismiss(ChoiceSheet&, int i) override { calls.push_back("sheet-will-dismiss " + std::to_string(i)); }
  void DidDismiss(ChoiceSheet&, int i) override { calls.push_back("sheet-dismissed " + std::to_string(i)); }

 protected:
  Notes() = default;
  friend struct platform::ObjectAccess;
};

// A focusable view that edits: copy and paste, and a custom action.
class Editable : public View, public EditTarget {
 public:
  std::vector<std::string> performed;
  bool CanTakeFocus() const override { return true; }
  // "define" is not a standard action, so a custom menu item carrying it is accepted here.
  // Select-all is refused, which leaves it to the enclosing Container.
  bool AllowsEdit(const std::string& action) const override {
    return action == edit_action::kCopy || action == edit_action::kPaste || action == "define";
  }
  void PerformEdit(const std::string& action) override { performed.push_back(action); }

 protected:
  Editable() = default;
  friend struct platform::ObjectAccess;
};

// Allows select-all for everything inside it.
class Container : public View, public EditTarget {
 public:
  std::vector<std::string> performed;
  bool AllowsEdit(const std::string& action) const override { return action == edit_action::kSelectAll; }
  void PerformEdit(const std::string& action) override { performed.push_back(action); }

 protected:
  Container() = default;
  friend struct platform::ObjectAccess;
};

class ModalViewsTest : public UiTest {
 protected:
  // Delegates are handed over as weak pointers, so this member is what keeps the recorder alive
  // during a test.
  std::shared_ptr<Notes> notes = Make<Notes>();
  void TearDown() override {
    // Members of the fixture are destroyed only after TearDown has returned. Without this reset
    // the recorder would still be alive while the base class tears down.
    notes.reset();
    UiTest::TearDown();
  }
};

TEST_F(ModalViewsTest, AlertIsDrawnWithItsAccessoryAndTakesTaps) {
  auto alert = AlertDialog::Create("Memory", "Low on memory");
  auto accessory = Label::Create(Rect(0, 0, 100, 30), "accessory");
  accessory->SetTestId("accessory");
  alert->SetAccessoryView(accessory);
  alert->AddButton("Cancel");
  alert->AddButton("OK");
  alert->SetCancelIndex(0);
  alert->SetDelegate(WeakFrom<AlertDelegate>(notes));
  alert->Show();
  std::shared_ptr<Window> shown = alert->AlertWindow();
  ASSERT_TRUE(shown);
  // The alert lives in a window of its own, and the higher level is what places it above the
  // test's window.
  EXPECT_GT(shown->Level(), window->Level());
  // The accessory sits inside the panel, below the texts and above the buttons.
  auto panel = driver.Find("alert");
  ASSERT_TRUE(panel);
  EXPECT_TRUE(accessory->HasAncestor(panel.get()));
  auto ok = driver.Find("alert-button-1");
  ASSERT_TRUE(ok);
  EXPECT_GT(ok->Frame().y, accessory->Frame().y + accessory->Frame().height);
  // The screen is dimmed around the panel.
  RefPtr<Image> screen = Compositor::RenderScreen({});
  ASSERT_TRUE(screen);
  // The point (2, 2) is in the corner, outside the panel. The top byte is alpha: 0x66 is 102 of
  // 255, so this is black at 40 percent, allowed to differ slightly.
  EXPECT_TRUE(PixelNear(PixelAt(*screen, 2, 2), 0x66000000, 2));

  ASSERT_TRUE(driver.TapOn(*ok));
  // The index is the position in which the button was added: "Cancel" is 0 and "OK" is 1.
  EXPECT_EQ(notes->calls, (std::vector<std::string>{"alert-clicked 1", "alert-dismissed 1"}));
  EXPECT_FALSE(alert->AlertWindow());
  EXPECT_FALSE(driver.Find("alert"));
}

TEST_F(ModalViewsTest, SheetButtonTapped) {
  auto sheet = ChoiceSheet::Create("Open link");
  // The returned index is the button's identity from here on: SetCancelIndex, the delegate calls
  // and the "sheet-button-N" test ids use the same number.
  EXPECT_EQ(sheet->AddButton("Open"), 0);
  EXPECT_EQ(sheet->AddButton("Copy"), 1);
  EXPECT_EQ(sheet->AddButton("Cancel"), 2);
  sheet->SetCancelIndex(2);
  sheet->SetDelegate(WeakFrom<ChoiceSheetDelegate>(notes));
  sheet->ShowInView(window);
  // The weak pointer watches the sheet's lifetime without extending it. It must be live while the
  // sheet is shown and expired once the dismissal has finished.
  std::weak_ptr<ChoiceSheet> weak = sheet;
  sheet.reset();  // a shown sheet keeps itself
  ASSERT_FALSE(weak.expired());
  ASSERT_TRUE(driver.Settle());
  // The cancel button stands last.
  auto copy = driver.Find("sheet-button-1"), cancel = driver.Find("sheet-button-2");
  ASSERT_TRUE(copy && cancel);
  EXPECT_GT(cancel->Frame().y, copy->Frame().y);
  ASSERT_TRUE(driver.TapOn(*copy));
  EXPECT_EQ(notes->calls, (std::vector<std::string>{"sheet-clicked 1", "sheet-will-dismiss 1", "sheet-dismissed 1"}));
  EXPECT_TRUE(weak.expired());
}

TEST_F(ModalViewsTest, EditMenuShowsWhatTheFocusChainAllowsAndPerformsIt) {
  auto container = Make<Container>();
  container->SetFrame(Rect(0, 0, 320, 400));
  auto field = Make<Editable>();
  field->SetFrame(Rect(20, 200, 200, 40));
  container->AddChild(field);
  window->AddChild(container);
  // Focus decides where the search for edit actions starts: at the field, then outward to the
  // container.
  ASSERT_TRUE(field->TakeFocus());

  auto menu = EditMenu::Shared();
  menu->SetItems({{"Define", "define"}, {"Share", "share"}});
  // The rectangle is in the field's own coordinates and covers its whole 200 by 40 area.
  menu->SetTarget(Rect(0, 0, 200, 40), field);
  menu->SetVisible(true);
  ASSERT_TRUE(menu->Visible());
  // Copy and Paste come from the field and Select All from the container, followed by the custom
  // items. Share is missing because neither view allows "share".
  EXPECT_EQ(menu->ShownTitles(), (std::vector<std::string>{"Copy", "Paste", "Select All", "Define"}));
  // The menu sits above the field.
  EXPECT_LT(menu->MenuWindow()->Frame().y, 200);

  auto selectAll = driver.FindByLabel("Select All");
  ASSERT_TRUE(selectAll);
  ASSERT_TRUE(driver.TapOn(*selectAll));
  // The action goes to the view that allowed it, not to the focused field.
  EXPECT_EQ(container->performed, (std::vector<std::string>{edit_action::kSelectAll}));
  EXPECT_FALSE(menu->Visible());

  // Choosing an item hides the menu, so it has to be shown again before the next choice. Items and
  // target are kept from before.
  menu->SetVisible(true);
  auto define = driver.FindByLabel("Define");
  ASSERT_TRUE(define);
  ASSERT_TRUE(driver.TapOn(*define));
  EXPECT_EQ(field->performed, (std::vector<std::string>{"define"}));
  // A tap beside the menu reaches the screen below it.
  menu->SetVisible(true);
  std::string why;
  EXPECT_TRUE(driver.TapOn(*container, &why)) << why;
  menu->SetVisible(false);
}

}  // namespace
}  // namespace platform::ui
