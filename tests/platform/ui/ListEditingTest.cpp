/*
 * Exercises a list whose rows change under it: deletion, moves, insertion, selection and
 * highlighting while editing, and the reuse of cells. One object, Entries, is both data source and
 * delegate; it holds the row names and logs what the list asks of it. Tests act through the
 * driver's touches or call the list directly, then compare the log, the visible cells and at times
 * rendered pixels with what they expect. Names have to change before the list is told of a
 * deletion or insertion, because it checks its own count against the source's. The fixture makes a
 * new list and Entries for each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/Log.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/Layer.h"
#include "platform/ui/ListView.h"
#include "platform/ui/NavigationStack.h"
#include "platform/ui/Switch.h"
#include "tests/platform/ui/DeviceUiTest.h"

namespace platform::ui {
namespace {

std::string Str(IndexPath p) { return std::to_string(p.row); }

// A custom row: the base cell plus a value label placed right after the
// caption, so its frame shows that the base laid out first.
class ValueCell : public ListCell {
 public:
  std::shared_ptr<Label> value;
  static std::shared_ptr<ValueCell> Create() { return Make<ValueCell>(); }
  void Layout() override {
    ListCell::Layout();
    Rect caption = TextLabel()->Frame();
    // The gap is 4 points: a caption at x 10 and 60 wide puts the value at 74. The base must have
    // run first, or the caption's frame would be that of the previous layout.
    value->SetFrame(Rect(caption.x + caption.width + 4, 0, 40, ContentView()->Bounds().height));
  }
  // The base knows nothing of the value label, so its text has to be emptied here or it would turn
  // up in the next row the cell serves.
  void PrepareForReuse() override {
    ListCell::PrepareForReuse();
    value->SetText({});
  }

 protected:
  // The identifier must be the one Entries::Cell dequeues with, or spare cells would not be found
  // again.
  ValueCell() : ListCell(Style::kDefault, "value") {}
  friend struct platform::ObjectAccess;
  void DidInit() override {
    ListCell::DidInit();
    value = Label::Create();
    ContentView()->AddChild(value);
  }
};

// Named rows in one section that can be deleted and moved; records every
// call the list makes.
class Entries : public Object, public ListDataSource, public ListDelegate {
 public:
  std::vector<std::string> names;
  // Both sets hold row numbers, not names, so an entry stays with its position when rows are
  // deleted or moved.
  std::set<int> readOnly;  // cannot be edited (deleted)
  std::set<int> fixed;     // cannot be moved
  bool refuseMoves = false;
  bool highlightNo = false;
  int targetLimit = -1;    // rows at or past it are no targets: the last row before it is
  // Lines read like "delete 2" or "move 1->6". RowCount, Cell, CanEdit and CanMove are not logged,
  // so a test can compare the whole vector.
  std::vector<std::string> calls;
  // Per row, what to put in the cell beyond its name.
  std::function<void(ListCell&, IndexPath)> decorate;

  Entries() {
    for (int i = 0; i < 20; ++i) names.push_back("Row " + std::to_string(i));
  }
  int RowCount(ListView&, int) override { return static_cast<int>(names.size()); }
  // Answers null for a row past the end of the names, which happens when the names shrink without
  // a reload. Otherwise a spare cell is used before a new one is made, and decorate runs last so
  // it can override what came before.
  std::shared_ptr<ListCell> Cell(ListView& list, IndexPath path) override {
    if (path.row >= static_cast<int>(names.size())) return nullptr;
    std::shared_ptr<ListCell> cell = list.DequeueCell("value");
    if (!cell) cell = ValueCell::Create();
    cell->TextLabel()->SetText(names[static_cast<size_t>(path.row)]);
    if (decorate) decorate(*cell, path);
    return cell;
  }
  bool CanEdit(ListView&, IndexPath path) override { return !readOnly.count(path.row); }
  bool CanMove(ListView&, IndexPath path) override { return !fixed.count(path.row); }
  // The name goes first so that the counts agree when the list checks them: 20 names become 19,
  // and the list's 20 less one deleted row is 19 too.
  void CommitDelete(ListView& list, IndexPath path) override {
    calls.push_back("delete " + Str(path));
    names.erase(names.begin() + path.row);
    list.DeleteRows({path}, true);
  }
  // The target index counts with the row already taken out. Moving 1 to 6 among ten rows erases
  // Row 1, then inserts it at index 6, between Row 6 and Row 7. A refusal reloads instead, so the
  // list goes back to the order of the names.
  void MoveRow(ListView& list, IndexPath from, IndexPath to) override {
    calls.push_back("move " + Str(from) + "->" + Str(to));
    if (refuseMoves) return list.Reload();
    std::string name = names[static_cast<size_t>(from.row)];
    names.erase(names.begin() + from.row);
    names.insert(names.begin() + to.row, name);
  }
  // With a limit of 4, a proposed row 6 is answered with row 3; a proposal below the limit, or any
  // proposal while the limit is -1, comes back unchanged.
  IndexPath TargetForMove(ListView&, IndexPath from, IndexPath proposed) override {
    calls.push_back("target " + Str(from) + "->" + Str(proposed));
    if (targetLimit >= 0 && proposed.row >= targetLimit) return {0, targetLimit - 1};
    return proposed;
  }
  bool ShouldHighlight(ListView&, IndexPath path) override {
    calls.push_back("should-highlight " + Str(path));
    return !highlightNo;
  }
  void DidSelect(ListView&, IndexPath path) override { calls.push_back("did-select " + Str(path)); }
  void AccessoryTapped(ListView&, IndexPath path) override { calls.push_back("accessory " + Str(path)); }
  int Count(const std::string& prefix) const {
    return static_cast<int>(std::count_if(calls.begin(), calls.end(),
                                          [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
  }
};

class ListEditingTest : public DeviceUiTest {
 protected:
  std::shared_ptr<Entries> entries = Make<Entries>();
  std::shared_ptr<ListView> list;
  void SetUp() override {
    DeviceUiTest::SetUp();
    list = ListView::Create(window->Bounds());
    // The list is given only weak references to its source and delegate, so the fixture's own
    // pointer is what keeps Entries alive during a test.
    list->SetDataSource(WeakFrom<ListDataSource>(entries));
    list->SetListDelegate(WeakFrom<ListDelegate>(entries));
    window->AddChild(list);
  }
  void TearDown() override {
    list.reset();
    entries.reset();
    DeviceUiTest::TearDown();
  }
  // Reads the captions in the order of the visible rows and checks on the way that each cell sits
  // at its row's rectangle, so a comparison of names also covers positions.
  std::vector<std::string> ShownNames() const {
    std::vector<std::string> out;
    for (IndexPath p : list->VisibleRows()) {
      auto cell = list->CellAt(p);
      EXPECT_EQ(cell->Frame(), list->RowRect(p)) << p.row;
      out.push_back(cell->TextLabel()->Text());
    }
    return out;
  }
  // Matches ShownNames only while the list is scrolled to its top, since it counts from the first
  // name. A count beyond the names gives them all.
  std::vector<std::string> FirstNames(size_t n) const {
    return {entries->names.begin(), entries->names.begin() + static_cast<std::ptrdiff_t>(std::min(n, entries->names.size()))};
  }
};
TALVO_ON_BOTH_DEVICES(ListEditingTest);

TEST_P(ListEditingTest, DeletingThroughTheControlAndItsConfirmation) {
  struct Case {
    const char* name;
    std::set<int> readOnly;
    int row;
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"a deletable row", {}, 2, true},
      {"the first row", {}, 0, true},
      {"a row the source keeps", {2}, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    entries->names.clear();
    for (int i = 0; i < 8; ++i) entries->names.push_back("Row " + std::to_string(i));
    entries->readOnly = c.readOnly;
    entries->calls.clear();
    // Editing is ended before the reload and begun again after it, so the controls examined belong
    // to this case's rows and not to the ones before.
    list->SetEditing(false, false);
    list->Reload();
    list->SetEditing(true, false);
    for (IndexPath p : list->VisibleRows())
      EXPECT_EQ(list->CellAt(p)->DeleteControl()->Hidden(), c.readOnly.count(p.row) > 0) << p.row;
    // Copied before the tap, because committing the deletion erases from the names themselves.
    std::vector<std::string> expected = entries->names;
    if (c.deleted) expected.erase(expected.begin() + c.row);
    EXPECT_EQ(driver.DeleteRow(*list, {0, c.row}), c.deleted);
    EXPECT_EQ(entries->calls, c.deleted ? std::vector<std::string>{"delete " + std::to_string(c.row)}
                                        : std::vector<std::string>{});
    EXPECT_EQ(list->RowCount(0), static_cast<int>(expected.size()));
    EXPECT_EQ(ShownNames(), expected);
  }
}

TEST_P(ListEditingTest, ADeletedRowFadesWhileTheRowsBelowMoveUp) {
  list->SetEditing(true, false);
  auto doomed = list->CellAt({0, 3});
  auto below = list->CellAt({0, 4});
  ASSERT_TRUE(driver.TapOn(*doomed->DeleteControl()));
  ASSERT_TRUE(doomed->ShowingDeleteConfirmation());
  EXPECT_FALSE(doomed->DeleteConfirmation()->Hidden());
  ASSERT_TRUE(driver.TapOn(*doomed->DeleteConfirmation()));
  EXPECT_EQ(entries->calls, (std::vector<std::string>{"delete 3"}));
  // Half way through the fade: still there, half transparent; the row
  // below is on its way up.
  driver.Advance(ListView::kFadeSeconds / 2 - testing_support::ui::Driver::kFrame);
  const double row = ListView::kDefaultRowHeight;
  EXPECT_EQ(doomed->Parent(), list);
  EXPECT_NEAR(doomed->Layer()->PresentationState().opacity, 0.5, 0.15);
  // The position is that of the layer's middle, so half a row height comes off to get its top
  // edge. That edge must lie between the tops of rows 3 and 4, more than a point from either.
  double y = below->Layer()->PresentationState().position.y - row / 2;
  EXPECT_GT(y, 3 * row + 1);
  EXPECT_LT(y, 4 * row - 1);
  // The numbering changes at once, ahead of the animation: the row below is already row 3, and the
  // fading cell has no row though it is still the list's child.
  EXPECT_EQ(list->PathOf(*below), (IndexPath{0, 3}));
  EXPECT_FALSE(list->PathOf(*doomed));
  driver.Settle();
  EXPECT_EQ(doomed->Parent(), nullptr);
  EXPECT_EQ(below->Frame().y, 3 * row);
  EXPECT_EQ(ShownNames(), FirstNames(list->VisibleRows().size()));
}

TEST_P(ListEditingTest, ATapElsewhereOnlyTakesTheConfirmationAway) {
  list->SetEditing(true, false);
  // Selection is allowed so that the missing selection below can only be due to the open
  // confirmation and not to editing.
  list->SetAllowsSelectionDuringEditing(true);
  auto cell = list->CellAt({0, 1});
  ASSERT_TRUE(driver.TapOn(*cell->DeleteControl()));
  ASSERT_TRUE(cell->ShowingDeleteConfirmation());
  ASSERT_TRUE(driver.TapRow(*list, {0, 5}));
  EXPECT_FALSE(cell->ShowingDeleteConfirmation());
  EXPECT_TRUE(list->SelectedRows().empty());
  EXPECT_EQ(entries->Count("delete"), 0);
  EXPECT_EQ(entries->Count("did-select"), 0);
  EXPECT_EQ(list->RowCount(0), 20);
}

TEST_P(ListEditingTest, MovingARowAsksWhereItMayLand) {
  struct Case {
    const char* name;
    int from, onto;
    int targetLimit;
    bool refuse;
    int lands;                  // where the row ends up
    std::string proposedCall;   // the target call for the drop row
  };
  const std::vector<Case> cases = {
      {"where it was dropped", 1, 6, -1, false, 6, "target 1->6"},
      {"where the delegate answers", 1, 6, 4, false, 3, "target 1->6"},
      {"upwards", 5, 0, -1, false, 0, "target 5->0"},
      {"refused by the source: back where it was", 1, 6, -1, true, 1, "target 1->6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    entries->names.clear();
    for (int i = 0; i < 10; ++i) entries->names.push_back("Row " + std::to_string(i));
    entries->targetLimit = c.targetLimit;
    entries->refuseMoves = c.refuse;
    entries->calls.clear();
    list->SetEditing(false, false);
    list->Reload();
    list->SetEditing(true, false);
    const std::string moved = "Row " + std::to_string(c.from);
    ASSERT_TRUE(driver.MoveRow(*list, {0, c.from}, {0, c.onto}));
    // The log is searched, not compared as a whole, because the drag may also ask about rows it
    // passes on the way.
    EXPECT_NE(std::find(entries->calls.begin(), entries->calls.end(), c.proposedCall), entries->calls.end());
    // A refused move counts as one as well, since the source is asked before it refuses; only a
    // row that stays put without a refusal would count none.
    const int expectedMoves = c.lands != c.from || c.refuse ? 1 : 0;
    EXPECT_EQ(entries->Count("move"), expectedMoves);
    if (expectedMoves) {
      // The log holds the row the source was told, not where the row ended. With a limit of 4 a
      // drop on 6 logs "move 1->3"; the refused case logs "move 1->6" though Row 1 stays at 1.
      EXPECT_EQ(entries->calls.back(), "move " + std::to_string(c.from) + "->" + std::to_string(c.refuse ? 6 : c.lands));
    }
    EXPECT_EQ(list->CellAt({0, c.lands})->TextLabel()->Text(), moved);
    EXPECT_EQ(ShownNames(), FirstNames(list->VisibleRows().size()));
    EXPECT_FALSE(list->MovingRow());
  }
}

TEST_P(ListEditingTest, RowsTheSourceKeepsStillShowNoHandle) {
  entries->fixed = {2};
  list->SetEditing(true, false);
  EXPECT_TRUE(list->CellAt({0, 2})->ReorderHandle()->Hidden());
  EXPECT_FALSE(list->CellAt({0, 3})->ReorderHandle()->Hidden());
  EXPECT_FALSE(driver.MoveRow(*list, {0, 2}, {0, 5}));
  EXPECT_EQ(entries->Count("move"), 0);
  // Leaving editing takes every control away.
  list->SetEditing(false, true);
  // Leaving is animated here, so the controls are looked at only once that has finished.
  driver.Settle();
  for (IndexPath p : list->VisibleRows()) {
    EXPECT_TRUE(list->CellAt(p)->DeleteControl()->Hidden());
    EXPECT_TRUE(list->CellAt(p)->ReorderHandle()->Hidden());
  }
}

TEST_P(ListEditingTest, SelectionWhileEditingFollowsTheList) {
  struct Case {
    bool editing, allow;
    bool selects;
  };
  const std::vector<Case> cases = {{false, false, true}, {true, false, false}, {true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.editing ? "editing" : "not editing") + (c.allow ? ", allowed" : ""));
    list->SetEditing(c.editing, false);
    list->SetAllowsSelectionDuringEditing(c.allow);
    for (IndexPath p : list->SelectedRows()) list->DeselectRow(p, false);
    entries->calls.clear();
    ASSERT_TRUE(driver.TapRow(*list, {0, 4}));
    EXPECT_EQ(entries->Count("did-select"), c.selects ? 1 : 0);
    EXPECT_EQ(list->SelectedRows().size(), c.selects ? 1u : 0u);
  }
}

TEST_P(ListEditingTest, RowsHighlightAccessoriesAndCustomLayout) {
  auto accessorySwitch = Switch::Create();
  entries->decorate = [&](ListCell& cell, IndexPath path) {
    if (path.row == 3) cell.SetAccessory(ListCell::Accessory::kDetailButton);
    if (path.row == 5) cell.SetAccessoryView(accessorySwitch);
    static_cast<ValueCell&>(cell).value->SetText("v");
  };
  list->Reload();
  struct Case {
    const char* name;
    bool highlightNo;
    bool onAccessory;
    int row;
    std::vector<std::string> calls;
    bool selected;
  };
  // The calls are compared in full, so "accessory 3" alone also shows that the touch asked for no
  // highlight and selected nothing. No calls at all for row 5 means the touch went to the switch,
  // whose state is checked after the loop.
  const std::vector<Case> cases = {
      {"should-highlight no: neither highlight nor selection", true, false, 1, {"should-highlight 1"}, false},
      {"should-highlight yes", false, false, 1, {"should-highlight 1", "did-select 1"}, true},
      {"the detail button reports its row", false, true, 3, {"accessory 3"}, false},
      {"an accessory view takes its own touches", false, true, 5, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    entries->highlightNo = c.highlightNo;
    entries->calls.clear();
    for (IndexPath p : list->SelectedRows()) list->DeselectRow(p, false);
    auto cell = list->CellAt({0, c.row});
    if (!c.onAccessory) {
      // While the finger is down the row shows the highlight only if allowed.
      int finger = driver.FingerDown(driver.ToDisplay(*cell, Point{40, 20}));
      // The finger stays down a while so that the highlight has time to show, and the check comes
      // before it lifts, as the highlight must be gone afterwards.
      driver.Advance(0.2);
      EXPECT_EQ(cell->Highlighted(), !c.highlightNo);
      driver.FingerUp(finger);
      driver.Settle();
    } else {
      ASSERT_TRUE(driver.TapAccessory(*list, {0, c.row}));
    }
    EXPECT_EQ(entries->calls, c.calls);
    EXPECT_EQ(!list->SelectedRows().empty(), c.selected);
    EXPECT_FALSE(cell->Highlighted());
  }
  EXPECT_TRUE(accessorySwitch->On());
  // The subclass's label sits after the caption the base laid out.
  auto cell = std::dynamic_pointer_cast<ValueCell>(list->CellAt({0, 0}));
  ASSERT_TRUE(cell);
  cell->LayoutNow();
  Rect caption = cell->TextLabel()->Frame();
  EXPECT_EQ(cell->value->Frame().x, caption.x + caption.width + 4);
  EXPECT_GT(caption.width, 0);
}

TEST_P(ListEditingTest, IndentationMovesTheCaption) {
  struct Case {
    int level;
    double width;
    double shift;
  };
  // The shift is level times width: 2 x 15 gives 30, and 3 at the default width must give 30 too,
  // which holds the default to 10. A width of 0 cancels the level.
  const std::vector<Case> cases = {{0, 15, 0}, {2, 15, 30}, {3, ListCell::kDefaultIndentationWidth, 30}, {1, 0, 0}};
  auto cell = ListCell::Create(ListCell::Style::kDefault, "x");
  cell->TextLabel()->SetText("Folder");
  cell->LayoutNow();
  const double base = cell->TextLabel()->Frame().x;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + " x " + std::to_string(c.width));
    cell->SetIndentationLevel(c.level);
    cell->SetIndentationWidth(c.width);
    cell->LayoutNow();
    EXPECT_EQ(cell->TextLabel()->Frame().x - base, c.shift);
  }
}

TEST_P(ListEditingTest, AReusedCellShowsNothingOfItsEarlierRow) {
  entries->names.resize(200, "more");
  auto background = View::Create();
  entries->decorate = [&](ListCell& cell, IndexPath path) {
    // Rows other than 0 are left as they come, so what the test finds cleared later was cleared by
    // the reuse and not by new settings.
    if (path.row != 0) return;
    static_cast<ValueCell&>(cell).value->SetText("zero");
    cell.DetailLabel()->SetText("detail");
    cell.SetAccessory(ListCell::Accessory::kCheckmark);
    cell.SetAccessoryView(View::Create(Rect(0, 0, 20, 20)));
    cell.SetIndentationLevel(3);
    cell.SetBackgroundView(background);
    cell.SetSelectionStyle(ListCell::SelectionStyle::kGray);
    cell.SetHighlighted(true);
  };
  list->Reload();
  std::shared_ptr<ListCell> first = list->CellAt({0, 0});
  ASSERT_EQ(first->IndentationLevel(), 3);
  // Page down until the cell comes back out of the spares for another row.
  std::optional<IndexPath> now;
  // Tries rows 20, 40 and so on up to 180. PathOf answers nothing while the cell is a spare, so
  // the loop ends as soon as it serves a row again.
  for (int row = 20; row < 200 && !now; row += 20) {
    list->ScrollToRow({0, row}, ListView::Position::kTop, false);
    driver.Frame();
    now = list->PathOf(*first);
  }
  ASSERT_TRUE(now);
  EXPECT_GT(now->row, 0);
  EXPECT_EQ(first->DetailLabel()->Text(), "");
  EXPECT_EQ(first->GetAccessory(), ListCell::Accessory::kNone);
  EXPECT_EQ(first->AccessoryView(), nullptr);
  EXPECT_EQ(first->IndentationLevel(), 0);
  EXPECT_EQ(first->BackgroundView(), nullptr);
  EXPECT_EQ(background->Parent(), nullptr);
  EXPECT_FALSE(first->Highlighted());
  EXPECT_EQ(static_cast<ValueCell&>(*first).value->Text(), "");
}

TEST_P(ListEditingTest, ACountChangedWithoutReloadIsReadAsOfTheLastReload) {
  std::vector<std::string> lines;
  LogHook old = SetLogHook([&](std::string_view line) { lines.emplace_back(line); });
  entries->names.resize(12);
  list->Reload();
  entries->names.resize(5);  // no reload
  list->ScrollToRow({0, 11}, ListView::Position::kBottom, false);
  driver.Frame();
  EXPECT_EQ(list->RowCount(0), 12);
  ASSERT_TRUE(list->CellAt({0, 11}));  // a blank row of the list's own
  EXPECT_TRUE(driver.TapRow(*list, {0, 11}));
  EXPECT_TRUE(lines.empty());
  // A deletion that leaves the counts apart keeps the list's and says so once.
  list->DeleteRows({{0, 0}}, false);
  EXPECT_EQ(list->RowCount(0), 11);
  EXPECT_EQ(lines.size(), 1u);
  // Rows past the end are ignored with one line each.
  lines.clear();
  list->DeleteRows({{0, 40}}, false);
  list->SelectRow({0, 30}, false, ListView::Position::kNone);
  // One line for each call and none besides, although the list's 11 and the source's 5 still
  // differ.
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(list->RowCount(0), 11);
  // The hook writes into a local vector of this test, so the earlier hook is put back at the end.
  SetLogHook(old);
}

TEST_P(ListEditingTest, InsertedRowsFadeInAndTheRowsBelowMoveDown) {
  auto third = list->CellAt({0, 2});
  // The name goes in before the list is told, and the path given is the row's number after the
  // insertion: New takes 1, and the cell that was row 2 becomes row 3.
  entries->names.insert(entries->names.begin() + 1, "New");
  list->InsertRows({{0, 1}}, true);
  auto fresh = list->CellAt({0, 1});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->TextLabel()->Text(), "New");
  EXPECT_EQ(list->PathOf(*third), (IndexPath{0, 3}));
  driver.Advance(ListView::kFadeSeconds / 2);
  EXPECT_GT(fresh->Layer()->PresentationState().opacity, 0.2);
  EXPECT_LT(fresh->Layer()->PresentationState().opacity, 0.8);
  driver.Settle();
  EXPECT_EQ(fresh->Layer()->PresentationState().opacity, 1);
  EXPECT_EQ(ShownNames(), FirstNames(list->VisibleRows().size()));
}

TEST_P(ListEditingTest, HeaderAndFooterViews) {
  entries->names.resize(3);
  list->Reload();
  const double row = ListView::kDefaultRowHeight;
  // Without a footer, empty rows' separators fill the rest of the list.
  auto filler = driver.FindWhere([&](const View& v) { return v.Parent() == list && v.Kind().find("Filler") != std::string::npos; });
  ASSERT_EQ(filler.size(), 1u);
  EXPECT_FALSE(filler[0]->Hidden());
  EXPECT_EQ(filler[0]->Frame().y, 3 * row);
  list->SetHeaderView(View::Create(Rect(0, 0, 10, 30)));
  // Even a footer of no height counts as one: it hides the filler while adding nothing to the
  // content's height, which stays at 30 for the header plus three rows.
  list->SetFooterView(View::Create(Rect(0, 0, 10, 0)));
  EXPECT_EQ(list->RowRect({0, 0}).y, 30);
  EXPECT_EQ(list->CellAt({0, 0})->Frame().y, 30);
  EXPECT_EQ(list->FooterView()->Frame().y, 30 + 3 * row);
  EXPECT_TRUE(filler[0]->Hidden());
  EXPECT_EQ(list->ContentSize().height, 30 + 3 * row);
  entries->names.erase(entries->names.begin());
  list->DeleteRows({{0, 0}}, false);
  EXPECT_EQ(list->FooterView()->Frame().y, 30 + 2 * row);
}

TEST_P(ListEditingTest, EditingAControllersListRetitlesItsItem) {
  auto controller = ListController::Create();
  auto stack = NavigationStack::Create(controller);
  controller->SetRightItem(controller->EditItem());
  controller->List()->SetDataSource(WeakFrom<ListDataSource>(entries));
  window->SetRootController(stack);
  driver.Settle();
  list->RemoveFromParent();  // the fixture's own list would cover the bar
  ASSERT_TRUE(driver.TapBarItem("Edit"));
  driver.Settle();
  EXPECT_TRUE(controller->Editing());
  EXPECT_TRUE(controller->List()->Editing());
  // The same item now reads Done, and tapping it by that title ends editing again.
  EXPECT_EQ(controller->EditItem()->TitleText(), "Done");
  ASSERT_TRUE(driver.TapBarItem("Done"));
  driver.Settle();
  EXPECT_FALSE(controller->List()->Editing());
  window->SetRootController(nullptr);
}

// A label that counts its drawings.
class ReuseCountingLabel : public Label {
 public:
  int draws = 0;
  void Draw(GraphicsContext& ctx, const Rect& dirty) override {
    ++draws;
    Label::Draw(ctx, dirty);
  }

 protected:
  ReuseCountingLabel() = default;
  friend struct platform::ObjectAccess;
};

TEST_P(ListEditingTest, AClearedLabelRedrawsOnlyWhenItLooksOtherwiseAfterwards) {
  list->RemoveFromParent();
  const double scale = Tablet() ? 1 : 2;
  struct Case {
    const char* name;
    std::function<void(Label&)> fill;  // what the owner sets after the clearing
    double scale;                      // composited at
    bool redraws;
  };
  // Clearing empties the text at once, but the old picture can be kept. It serves again only if
  // text, font, colours, width and scale come back the same, so the first case expects no second
  // drawing, while "nothing set again" needs one to wipe the old text.
  const std::vector<Case> cases = {
      {"the same text again", [](Label& l) { l.SetText("On"); }, scale, false},
      {"nothing set again", [](Label&) {}, scale, true},
      {"other text", [](Label& l) { l.SetText("Off"); }, scale, true},
      {"the same text in another font", [](Label& l) { l.SetText("On"), l.SetFont(BoldSystemFont(15)); }, scale, true},
      {"the same text in another colour", [](Label& l) { l.SetText("On"), l.SetTextColor(Color(0.8, 0.1, 0.1, 1)); },
       scale, true},
      {"the same text with a coloured range",
       [](Label& l) { l.SetStyledText("On", {TextSpan{0, 1, std::nullopt, Color(0.8, 0.1, 0.1, 1)}}); }, scale, true},
      {"the same text highlighted", [](Label& l) { l.SetText("On"), l.SetHighlighted(true); }, scale, true},
      {"the same text in another width", [](Label& l) { l.SetText("On"), l.SetFrame(Rect(10, 10, 90, 44)); }, scale,
       true},
      {"the same text at another scale", [](Label& l) { l.SetText("On"); }, scale + 1, true},
  };
  auto setUp = [&](ReuseCountingLabel& label) {
    label.SetFrame(Rect(10, 10, 150, 44));
    label.SetFont(SystemFont(15));
    label.SetAlignment(TextAlignment::kRight);
    label.SetHighlightedTextColor(Color::White());
    label.SetText("On");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reused = Make<ReuseCountingLabel>();
    setUp(*reused);
    window->AddChild(reused);
    ASSERT_TRUE(Compositor::Render(*window, {scale, false}));
    ASSERT_EQ(reused->draws, 1);
    reused->ClearForReuse();
    EXPECT_EQ(reused->Text(), "");
    c.fill(*reused);
    ASSERT_TRUE(Compositor::Render(*window, {c.scale, false}));
    // Counted before the snapshot, which could draw the label on its own account.
    EXPECT_EQ(reused->draws, c.redraws ? 2 : 1);
    RefPtr<Image> shown = reused->Snapshot(c.scale);
    reused->RemoveFromParent();
    // A label that never showed anything else, set up the same way.
    auto fresh = Make<ReuseCountingLabel>();
    setUp(*fresh);
    // The text is emptied directly here, not through ClearForReuse, and the label has not been
    // rendered yet, so it has no earlier picture to fall back on. The match also requires the
    // clearing to leave font, alignment and frame alone.
    fresh->SetText({});
    c.fill(*fresh);
    window->AddChild(fresh);
    RefPtr<Image> expected = fresh->Snapshot(c.scale);
    fresh->RemoveFromParent();
    ASSERT_TRUE(shown && expected);
    EXPECT_EQ(PixelRows(*shown), PixelRows(*expected));
  }
}

TEST_P(ListEditingTest, ReusedRowsLookAsFreshOnes) {
  // Rows differ in caption, detail, accessory and selection; the ones a
  // fling brings in reuse cells of rows that looked otherwise (or alike).
  entries->names.resize(300);
  // Captions repeat every seven rows (0 and 7 both read "Row 0"), so a reused cell can get the
  // caption it had or another.
  for (size_t i = 0; i < entries->names.size(); ++i) entries->names[i] = "Row " + std::to_string(i % 7);
  auto decorate = [](ListCell& cell, IndexPath path) {
    static_cast<ValueCell&>(cell).value->SetText(path.row % 2 ? "On" : "Off");
    if (path.row % 5 == 0) cell.SetAccessory(ListCell::Accessory::kCheckmark);
    // The selection style is the cell's own: set for every row.
    cell.SetSelectionStyle(path.row % 11 == 0 ? ListCell::SelectionStyle::kGray : ListCell::SelectionStyle::kBlue);
  };
  entries->decorate = decorate;
  list->Reload();
  const IndexPath selected{0, 77};  // in sight at the end, gray
  // Selected while it is still out of sight, so its cell must take on the selection when it
  // scrolls in.
  list->SelectRow(selected, false, ListView::Position::kNone);
  const double scale = Tablet() ? 1 : 2;
  ASSERT_TRUE(Compositor::Render(*window, {scale, false}));
  // Rendering at each of the 82 offsets, the last at 2997, gives cells pictures all along the way,
  // so the reuse works on cells that have already been drawn.
  for (double y = 0; y < 3000; y += 37) {
    list->SetContentOffset(Point{0, y}, false);
    ASSERT_TRUE(Compositor::Render(*window, {scale, false}));
  }
  size_t compared = 0;
  for (IndexPath path : list->VisibleRows()) {
    SCOPED_TRACE(path.row);
    std::shared_ptr<ListCell> cell = list->CellAt(path);
    auto fresh = ValueCell::Create();
    fresh->TextLabel()->SetText(entries->names[static_cast<size_t>(path.row)]);
    decorate(*fresh, path);
    fresh->SetSelected(path == selected);
    fresh->SetFrame(cell->Frame());
    RefPtr<Image> shown = cell->Snapshot(scale), expected = fresh->Snapshot(scale);
    ASSERT_TRUE(shown && expected);
    EXPECT_EQ(PixelRows(*shown), PixelRows(*expected));
    ++compared;
  }
  EXPECT_GT(compared, 5u);
  EXPECT_TRUE(list->CellAt(selected));
}

TEST_P(ListEditingTest, EditingWithoutAnimationRedrawsTheAccessoryKind) {
  // The cell draws its accessory kind only outside editing: switching
  // without animation must bring its picture up to date too.
  entries->fixed = {0, 1};  // no reorder handle over the accessory area
  entries->decorate = [](ListCell& cell, IndexPath path) {
    cell.SetAccessory(path.row == 0 ? ListCell::Accessory::kDisclosure : ListCell::Accessory::kCheckmark);
  };
  list->Reload();
  const double scale = Tablet() ? 1 : 2;
  ASSERT_TRUE(Compositor::Render(*window, {scale, false}));
  for (bool editing : {true, false}) {
    SCOPED_TRACE(editing ? "entering editing" : "leaving editing");
    list->SetEditing(editing, false);
    ASSERT_TRUE(Compositor::Render(*window, {scale, false}));
    for (int row : {0, 1}) {
      std::shared_ptr<ListCell> cell = list->CellAt({0, row});
      ASSERT_TRUE(cell);
      // Taken before the forced redraw: this is the picture the switch left. If it equals the one
      // drawn after InvalidateDrawing, the switch had brought it up to date.
      RefPtr<Image> shown = cell->Snapshot(scale);
      cell->InvalidateDrawing();
      RefPtr<Image> drawn = cell->Snapshot(scale);
      ASSERT_TRUE(shown && drawn);
      EXPECT_EQ(PixelRows(*shown), PixelRows(*drawn)) << row;
    }
  }
}

}  // namespace
}  // namespace platform::ui
