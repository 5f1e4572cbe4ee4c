#pragma once

#include <compare>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/ViewController.h"

namespace platform::ui {

struct IndexPath {
  int section = 0;
  int row = 0;
  auto operator<=>(const IndexPath&) const = default;
};

// A row of a list: text, detail and an image laid out by style in a
// content view, an accessory at the right edge (one of the four kinds, or a
// view of the caller's), a selection style, an indentation and an optional
// background view. Custom rows subclass it: they add their views to
// ContentView() and lay them out in Layout() after ListCell::Layout(), and
// reset them in PrepareForReuse(). SetSelected and SetHighlighted are
// virtual, so a row may ignore them. While its list edits, a row shows a
// delete control at the left and a reorder handle at the right, as its list
// says, and a "Delete" confirmation after the control is tapped.
// Main thread only. Held by its list (shown, fading out or kept for reuse)
// and callers.
class ListCell : public View {
 public:
  enum class Style { kDefault = 0, kValue = 1, kSubtitle = 3 };
  enum class Accessory { kNone = 0, kDisclosure = 1, kDetailButton = 2, kCheckmark = 3 };
  enum class SelectionStyle { kNone = 0, kBlue = 1, kGray = 2 };
  static constexpr double kAccessoryWidth = 36;
  static constexpr double kEditControlWidth = 32;
  static constexpr double kDefaultIndentationWidth = 10;

  static std::shared_ptr<ListCell> Create(Style style, std::string reuseId);

  Style GetStyle() const { return m_style; }
  const std::string& ReuseId() const { return m_reuseId; }
  // Holds the caption, detail and image; a subclass adds its own views here.
  const std::shared_ptr<View>& ContentView() const { return m_content; }
  const std::shared_ptr<Label>& TextLabel() const { return m_text; }
  const std::shared_ptr<Label>& DetailLabel() const { return m_detail; }
  const std::shared_ptr<ImageView>& Image() const { return m_image; }
  Accessory GetAccessory() const { return m_accessory; }
  void SetAccessory(Accessory accessory);
  // A view shown in the accessory's place instead of the kind (null: the kind).
  const std::shared_ptr<View>& AccessoryView() const { return m_accessoryView; }
  void SetAccessoryView(std::shared_ptr<View> view);
  SelectionStyle GetSelectionStyle() const { return m_selectionStyle; }
  void SetSelectionStyle(SelectionStyle style);
  // The caption and image move right by level x width points.
  int IndentationLevel() const { return m_indentLevel; }
  void SetIndentationLevel(int level);
  double IndentationWidth() const { return m_indentWidth; }
  void SetIndentationWidth(double width);
  // A view behind the content, as large as the row (null: none).
  const std::shared_ptr<View>& BackgroundView() const { return m_backgroundView; }
  void SetBackgroundView(std::shared_ptr<View> view);

  bool Selected() const { return m_selected; }
  virtual void SetSelected(bool selected);
  bool Highlighted() const { return m_highlighted; }
  virtual void SetHighlighted(bool highlighted);
  // Called by DequeueCell before the data source fills the cell again: the
  // base clears texts, image, accessory, indentation, background view,
  // selection and highlight; a subclass clears its own views too.
  virtual void PrepareForReuse();

  // The editing controls (hidden unless the list edits and allows them).
  const std::shared_ptr<Control>& DeleteControl() const { return m_deleteControl; }
  const std::shared_ptr<View>& ReorderHandle() const { return m_reorderHandle; }
  const std::shared_ptr<Button>& DeleteConfirmation() const { return m_deleteButton; }
  bool ShowingDeleteConfirmation() const { return m_confirming; }

  void Layout() override;
  void Draw(GraphicsContext& ctx, const Rect& dirty) override;
  bool DrawLayer(ui::Layer& layer, GraphicsContext& ctx, const Rect& dirty) override;
  void OnTouchesBegan(const TouchList& touches, const Event& event) override;
  void OnTouchesEnded(const TouchList& touches, const Event& event) override;
  void OnTouchesCancelled(const TouchList& touches, const Event& event) override;

 protected:
  ListCell() = default;
  // For subclasses: their style and reuse identifier.
  ListCell(Style style, std::string reuseId) : m_style(style), m_reuseId(std::move(reuseId)) {}
  friend struct platform::ObjectAccess;
  void DidInit() override;
  // Whether the selection (or highlight) colour shows now.
  bool ShowsSelection() const;

 private:
  friend class ListView;
  friend class ListReorderHandle;
  void SetEditingControls(bool deletable, bool movable, bool animated);
  void SetConfirming(bool confirming);
  // The right edge of the content view.
  double ContentRight() const;
  // Whether the base cell paints anything (selection, accessory kind).
  bool Paints() const;
  // Invalidates the cell's drawing unless it paints nothing, as last time.
  void Repaint();

  Style m_style = Style::kDefault;
  std::string m_reuseId;
  std::shared_ptr<View> m_content, m_separator;
  std::shared_ptr<Label> m_text, m_detail;
  std::shared_ptr<ImageView> m_image;
  Accessory m_accessory = Accessory::kNone;
  std::shared_ptr<View> m_accessoryView;
  std::shared_ptr<View> m_backgroundView;
  std::shared_ptr<Control> m_deleteControl;
  std::shared_ptr<View> m_reorderHandle;
  std::shared_ptr<Button> m_deleteButton;
  SelectionStyle m_selectionStyle = SelectionStyle::kBlue;
  int m_indentLevel = 0;
  double m_indentWidth = kDefaultIndentationWidth;
  bool m_selected = false, m_highlighted = false;
  bool m_editing = false, m_deletable = false, m_movable = false, m_confirming = false;
  // Whether the last drawing into the cell's backing painted anything
  // (unknown, so true, until it is drawn).
  bool m_painted = true;
  IndexPath m_path;
  bool m_touchOnAccessory = false;
  bool m_mayHighlight = false;
};

class ListView;

// Required: the counts and cells. The editing calls are optional: rows are
// deletable unless CanEdit says no and movable only where CanMove says yes;
// CommitDelete is asked after the user confirmed a deletion (the source
// removes its row and calls DeleteRows), MoveRow after a row was dropped at
// another place (a source that refuses reloads the list, which puts the
// row back).
class ListDataSource {
 public:
  virtual ~ListDataSource() = default;
  virtual int SectionCount(ListView&) { return 1; }
  virtual int RowCount(ListView&, int section) = 0;
  // Usually ListView::DequeueCell, else a new cell.
  virtual std::shared_ptr<ListCell> Cell(ListView&, IndexPath path) = 0;
  virtual bool CanEdit(ListView&, IndexPath) { return true; }
  virtual bool CanMove(ListView&, IndexPath) { return false; }
  virtual void CommitDelete(ListView&, IndexPath) {}
  virtual void MoveRow(ListView&, IndexPath /*from*/, IndexPath /*to*/) {}
};

class ListDelegate {
 public:
  virtual ~ListDelegate() = default;
  // Zero or less: the list's row height.
  virtual double RowHeight(ListView&, IndexPath) { return 0; }
  // No: the touch neither highlights nor selects the row (asked once per
  // touch, when it begins).
  virtual bool ShouldHighlight(ListView&, IndexPath) { return true; }
  // The row to select instead, or none to refuse.
  virtual std::optional<IndexPath> WillSelect(ListView&, IndexPath path) { return path; }
  virtual void DidSelect(ListView&, IndexPath) {}
  virtual void DidDeselect(ListView&, IndexPath) {}
  virtual void AccessoryTapped(ListView&, IndexPath) {}
  // Where a row dragged from `from` lands when dropped on `proposed`.
  virtual IndexPath TargetForMove(ListView&, IndexPath /*from*/, IndexPath proposed) { return proposed; }
};

// Rows in sections, stacked on a scroll view between an optional header and
// footer view. Only rows in sight have cells; cells leaving sight are kept
// by reuse identifier for DequeueCell (at most as many as fit on the list).
// Below the last row the list draws empty rows' separators unless it has a
// footer view. Taps select and deselect in the selection mode, telling the
// delegate; calls by code tell nobody. In editing mode rows show delete
// controls and reorder handles as the data source allows; deleting and
// inserting rows fades them out and in over kFadeSeconds while the rows
// below move. Counts are read at Reload (and checked at DeleteRows and
// InsertRows): a count that changed without them, and rows past the end,
// are read as of the last reload with one log line.
// Main thread only. Held like any view; the data source and delegate are weak.
class ListView : public ScrollView {
 public:
  enum class Selection { kNone, kSingle, kMultiple };
  enum class Position { kNone = 0, kTop = 1, kMiddle = 2, kBottom = 3 };
  static constexpr double kDefaultRowHeight = 44;
  static constexpr double kFadeSeconds = 0.25;

  static std::shared_ptr<ListView> Create(const Rect& frame = {});

  void SetDataSource(Weak<ListDataSource> source);
  void SetListDelegate(Weak<ListDelegate> delegate);
  // The delegate (empty when none), for rows that report their own controls.
  std::shared_ptr<ListDelegate> GetListDelegate() const { return m_delegate.Lock(); }
  double RowHeight() const { return m_rowHeight; }
  void SetRowHeight(double height);
  Selection SelectionMode() const { return m_selection; }
  void SetSelectionMode(Selection mode);

  int SectionCount() const { return static_cast<int>(m_sections.size()); }
  int RowCount(int section) const;
  std::shared_ptr<ListCell> DequeueCell(const std::string& reuseId);
  // The cell showing a row now (null when the row is out of sight).
  std::shared_ptr<ListCell> CellAt(IndexPath path) const;
  std::shared_ptr<ListCell> VisibleCell(IndexPath path) const { return CellAt(path); }
  // The row a shown cell stands for.
  std::optional<IndexPath> PathOf(const ListCell& cell) const;
  std::vector<IndexPath> VisibleRows() const;
  Rect RowRect(IndexPath path) const;
  // How many cells the data source handed over since the last Reload.
  int CellsAsked() const { return m_cellsAsked; }

  void SelectRow(IndexPath path, bool animated, Position position);
  void DeselectRow(IndexPath path, bool animated);
  std::vector<IndexPath> SelectedRows() const { return {m_selected.begin(), m_selected.end()}; }
  void ScrollToRow(IndexPath path, Position position, bool animated);
  void Reload();

  // Editing: only the rows in sight are asked about, so the cost does not
  // grow with the rows.
  bool Editing() const { return m_editing; }
  void SetEditing(bool editing, bool animated);
  bool AllowsSelectionDuringEditing() const { return m_selectWhileEditing; }
  void SetAllowsSelectionDuringEditing(bool allow) { m_selectWhileEditing = allow; }
  // The data source has already removed or added these rows.
  void DeleteRows(std::vector<IndexPath> paths, bool animated);
  void InsertRows(std::vector<IndexPath> paths, bool animated);
  // The row a drag of a reorder handle is moving, if any.
  std::optional<IndexPath> MovingRow() const;

  const std::shared_ptr<View>& HeaderView() const { return m_header; }
  void SetHeaderView(std::shared_ptr<View> view);
  const std::shared_ptr<View>& FooterView() const { return m_footer; }
  void SetFooterView(std::shared_ptr<View> view);

  void SetBounds(const Rect& bounds) override;
  void Layout() override;
  bool MayBegin(Gesture& gesture) override;
  bool MayCancelContentTouches(View& view) override;

 protected:
  ListView() = default;
  friend struct platform::ObjectAccess;
  void DidInit() override;

 private:
  friend class ListCell;
  friend class ListReorderHandle;
  struct Move {
    std::shared_ptr<ListCell> cell;
    IndexPath from, target;
    double grab = 0;  // finger y less the cell's top
  };
  bool Valid(IndexPath path) const;
  void TileRows();
  void PlaceHeaderAndFooter();
  double RowsTop() const;
  double RowsEnd() const;
  void Restack(size_t fromSection);
  void ConfigureEditing(ListCell& cell, bool animated);
  void CellTapped(ListCell& cell, bool onAccessory);
  void CellTouchBegan(ListCell& cell);
  void Highlight(ListCell& cell, bool on);
  void DeleteTapped(ListCell& cell);
  void ConfirmTapped(ListCell& cell);
  bool DismissConfirmation();
  void MoveBegan(ListCell& cell, Point inList);
  void MoveChanged(Point inList);
  void MoveEnded(bool cancelled);
  IndexPath RowNear(double y) const;
  void CheckCounts(const char* what);
  void Recycle(const std::shared_ptr<ListCell>& cell);
  // Moves shown cells and selections to the rows `to` answers (none: gone).
  void RemapRows(const std::function<std::optional<IndexPath>(IndexPath)>& to);
  // Animates shown cells to their rows' rectangles.
  void MoveCellsToRows();

  Weak<ListDataSource> m_source;
  Weak<ListDelegate> m_delegate;
  double m_rowHeight = kDefaultRowHeight;
  Selection m_selection = Selection::kSingle;
  // Per section the row tops, plus the section's end.
  std::vector<std::vector<double>> m_sections;
  std::map<IndexPath, std::shared_ptr<ListCell>> m_shown;
  std::map<std::string, std::vector<std::shared_ptr<ListCell>>> m_spare;
  std::set<IndexPath> m_selected;
  int m_cellsAsked = 0;
  unsigned m_reloads = 0;
  bool m_editing = false;
  bool m_selectWhileEditing = false;
  bool m_heldBeforeEditing = true;
  std::optional<IndexPath> m_confirming;
  std::optional<Move> m_move;
  std::shared_ptr<View> m_header, m_footer, m_filler;
};

// A controller whose view is a list; its preferred content size is the
// list's width (320 points) by the height of all its rows. SetEditing
// switches the list's editing mode and retitles EditItem ("Edit", "Done"),
// a bordered item the controller may put on its bar; subclasses override
// SetEditing to change their items too.
// Main thread only. Held like any controller.
class ListController : public ViewController {
 public:
  static std::shared_ptr<ListController> Create();
  std::shared_ptr<ListView> List();
  Size PreferredContentSize() const override;
  void LoadView() override;

  bool Editing() const { return m_editing; }
  virtual void SetEditing(bool editing, bool animated);
  std::shared_ptr<BarItem> EditItem();

 protected:
  ListController() = default;
  friend struct platform::ObjectAccess;

 private:
  bool m_editing = false;
  std::shared_ptr<BarItem> m_editItem;
};

}  // namespace platform::ui
