#pragma once

#include <compare>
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

// A row of a list: text, detail and an image laid out by style, an
// accessory at the right edge, and a selection style.
// Main thread only. Held by its list (shown or kept for reuse) and callers.
class ListCell : public View {
 public:
  enum class Style { kDefault = 0, kValue = 1, kSubtitle = 3 };
  enum class Accessory { kNone = 0, kDisclosure = 1, kDetailButton = 2, kCheckmark = 3 };
  enum class SelectionStyle { kNone = 0, kBlue = 1, kGray = 2 };
  static constexpr double kAccessoryWidth = 36;

  static std::shared_ptr<ListCell> Create(Style style, std::string reuseId);

  Style GetStyle() const { return m_style; }
  const std::string& ReuseId() const { return m_reuseId; }
  const std::shared_ptr<Label>& TextLabel() const { return m_text; }
  const std::shared_ptr<Label>& DetailLabel() const { return m_detail; }
  const std::shared_ptr<ImageView>& Image() const { return m_image; }
  Accessory GetAccessory() const { return m_accessory; }
  void SetAccessory(Accessory accessory);
  SelectionStyle GetSelectionStyle() const { return m_selectionStyle; }
  void SetSelectionStyle(SelectionStyle style) { m_selectionStyle = style; }
  bool Selected() const { return m_selected; }
  void SetSelected(bool selected);
  bool Highlighted() const { return m_highlighted; }
  void SetHighlighted(bool highlighted);

  void Layout() override;
  void Draw(GraphicsContext& ctx, const Rect& dirty) override;
  void OnTouchesBegan(const TouchList& touches, const Event& event) override;
  void OnTouchesEnded(const TouchList& touches, const Event& event) override;
  void OnTouchesCancelled(const TouchList& touches, const Event& event) override;

 protected:
  ListCell() = default;
  friend struct platform::ObjectAccess;
  void DidInit() override;

 private:
  friend class ListView;
  Style m_style = Style::kDefault;
  std::string m_reuseId;
  std::shared_ptr<Label> m_text, m_detail;
  std::shared_ptr<ImageView> m_image;
  Accessory m_accessory = Accessory::kNone;
  SelectionStyle m_selectionStyle = SelectionStyle::kBlue;
  bool m_selected = false, m_highlighted = false;
  IndexPath m_path;
  bool m_touchOnAccessory = false;
};

class ListView;

class ListDataSource {
 public:
  virtual ~ListDataSource() = default;
  virtual int SectionCount(ListView&) { return 1; }
  virtual int RowCount(ListView&, int section) = 0;
  // Usually ListView::DequeueCell, else a new cell.
  virtual std::shared_ptr<ListCell> Cell(ListView&, IndexPath path) = 0;
};

class ListDelegate {
 public:
  virtual ~ListDelegate() = default;
  // Zero or less: the list's row height.
  virtual double RowHeight(ListView&, IndexPath) { return 0; }
  virtual bool ShouldHighlight(ListView&, IndexPath) { return true; }
  // The row to select instead, or none to refuse.
  virtual std::optional<IndexPath> WillSelect(ListView&, IndexPath path) { return path; }
  virtual void DidSelect(ListView&, IndexPath) {}
  virtual void DidDeselect(ListView&, IndexPath) {}
  virtual void AccessoryTapped(ListView&, IndexPath) {}
};

// Rows in sections, stacked on a scroll view. Only rows in sight have cells;
// cells leaving sight are kept by reuse identifier for DequeueCell (at most
// as many as fit on the list). Taps select and deselect in the selection
// mode, telling the delegate; calls by code tell nobody. Out-of-range rows
// and sections are ignored with one log line.
// Main thread only. Held like any view; the data source and delegate are weak.
class ListView : public ScrollView {
 public:
  enum class Selection { kNone, kSingle, kMultiple };
  enum class Position { kNone = 0, kTop = 1, kMiddle = 2, kBottom = 3 };
  static constexpr double kDefaultRowHeight = 44;

  static std::shared_ptr<ListView> Create(const Rect& frame = {});

  void SetDataSource(Weak<ListDataSource> source);
  void SetListDelegate(Weak<ListDelegate> delegate);
  double RowHeight() const { return m_rowHeight; }
  void SetRowHeight(double height);
  Selection SelectionMode() const { return m_selection; }
  void SetSelectionMode(Selection mode);

  int SectionCount() const { return static_cast<int>(m_sections.size()); }
  int RowCount(int section) const;
  std::shared_ptr<ListCell> DequeueCell(const std::string& reuseId);
  // The cell showing a row now.
  std::shared_ptr<ListCell> CellAt(IndexPath path) const;
  std::vector<IndexPath> VisibleRows() const;
  Rect RowRect(IndexPath path) const;
  // How many cells the data source handed over since the last Reload.
  int CellsAsked() const { return m_cellsAsked; }

  void SelectRow(IndexPath path, bool animated, Position position);
  void DeselectRow(IndexPath path, bool animated);
  std::vector<IndexPath> SelectedRows() const { return {m_selected.begin(), m_selected.end()}; }
  void ScrollToRow(IndexPath path, Position position, bool animated);
  void Reload();

  void SetBounds(const Rect& bounds) override;
  void Layout() override;

 protected:
  ListView() = default;
  friend struct platform::ObjectAccess;
  void DidInit() override;

 private:
  friend class ListCell;
  bool Valid(IndexPath path) const;
  void TileRows();
  void CellTapped(ListCell& cell, bool onAccessory);
  void Highlight(ListCell& cell, bool on);

  Weak<ListDataSource> m_source;
  Weak<ListDelegate> m_delegate;
  double m_rowHeight = kDefaultRowHeight;
  Selection m_selection = Selection::kSingle;
  std::vector<std::vector<double>> m_sections;  // row tops, plus the section's end
  std::map<IndexPath, std::shared_ptr<ListCell>> m_shown;
  std::map<std::string, std::vector<std::shared_ptr<ListCell>>> m_spare;
  std::set<IndexPath> m_selected;
  int m_cellsAsked = 0;
};

// A controller whose view is a list; its preferred content size is the
// list's width (320 points) by the height of all its rows.
// Main thread only. Held like any controller.
class ListController : public ViewController {
 public:
  static std::shared_ptr<ListController> Create();
  std::shared_ptr<ListView> List();
  Size PreferredContentSize() const override;
  void LoadView() override;

 protected:
  ListController() = default;
  friend struct platform::ObjectAccess;
};

}  // namespace platform::ui
