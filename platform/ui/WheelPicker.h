#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/foundation/Timer.h"
#include "platform/ui/View.h"

namespace platform::ui {

class WheelPicker;

// Where a wheel's components and rows come from.
class WheelPickerDataSource {
 public:
  virtual ~WheelPickerDataSource() = default;
  virtual int ComponentCount(WheelPicker&) = 0;
  virtual int RowCount(WheelPicker&, int component) = 0;
};

// How rows look and what the wheel tells. A row shows RowView's view when it
// gives one (reusing is a view this component showed before and no longer
// shows, or null), else RowTitle's text.
class WheelPickerDelegate {
 public:
  virtual ~WheelPickerDelegate() = default;
  virtual std::string RowTitle(WheelPicker&, int /*row*/, int /*component*/) { return {}; }
  virtual std::shared_ptr<View> RowView(WheelPicker&, int /*row*/, int /*component*/,
                                        const std::shared_ptr<View>& /*reusing*/) {
    return nullptr;
  }
  // Zero or less for the default (44 points; equal shares of the width).
  virtual double RowHeight(WheelPicker&, int /*component*/) { return 0; }
  virtual double ComponentWidth(WheelPicker&, int /*component*/) { return 0; }
  // A user's drag, fling or tap settled on another row.
  virtual void DidSelectRow(WheelPicker&, int /*row*/, int /*component*/) {}
};

// Columns of rows turning on wheels, the selected row of each in the middle
// under the selection indicator. Only rows in sight have views, made or
// reused through the delegate. Drags turn a component; a release spins on
// the loop clock with the finger's speed, settles on a row and tells the
// delegate once; a tap on a row turns to it. SelectRow tells nobody.
// Out-of-range rows and components are ignored with one log line.
// Main thread only. Held like any view; the data source and delegate are weak.
class WheelPicker : public View {
 public:
  static constexpr double kDefaultRowHeight = 44;
  static constexpr double kSettleSeconds = 0.4;

  static std::shared_ptr<WheelPicker> Create(const Rect& frame = {});

  void SetDataSource(Weak<WheelPickerDataSource> source);
  void SetDelegate(Weak<WheelPickerDelegate> delegate);
  void SetShowsSelectionIndicator(bool shows);
  bool ShowsSelectionIndicator() const { return m_indicator; }

  int ComponentCount() const { return static_cast<int>(m_columns.size()); }
  int RowCount(int component) const;
  double RowHeight(int component) const;
  // The row under the indicator, −1 for an empty or unknown component.
  int SelectedRow(int component) const;
  void SelectRow(int row, int component, bool animated);
  void ReloadAll();
  void ReloadComponent(int component);
  // The view showing a row now, when the row is in sight.
  std::shared_ptr<View> ShownRowView(int row, int component) const;
  // The component's column view (its row views are its children).
  std::shared_ptr<View> ColumnView(int component) const;
  bool Spinning() const;

  void Layout() override;
  Size PreferredSize(Size fitting) const override;
  void Draw(GraphicsContext& ctx, const Rect& dirty) override;
  // The wheel takes touches anywhere in a column itself; a subclass may hand
  // a point to a row view (ShownRowView) so that row's gestures see it.
  std::shared_ptr<View> HitTest(Point p, const Event* event) override;

 protected:
  WheelPicker() = default;
  friend struct platform::ObjectAccess;
  void DidInit() override;

 private:
  friend class WheelColumn;
  struct Column {
    std::shared_ptr<View> view;
    int rows = 0;
    double rowHeight = kDefaultRowHeight;
    double offset = 0;  // points: row r is centred at offset r * rowHeight
    std::map<int, std::shared_ptr<View>> shown;
    std::vector<std::shared_ptr<View>> spare;
    // Spinning toward a row.
    bool spinning = false;
    double from = 0, to = 0, start = 0;
    int rowAtTouch = -1;
  };
  void Rebuild();
  void Place(int component);
  void SpinTo(int component, double offset, bool tell);
  void Tick();
  void Settled(int component);
  void TouchBegan(int component, double y, double time);
  void TouchMoved(int component, double y, double time);
  void TouchEnded(int component, double y, double time);
  double MaxOffset(const Column& c) const;

  Weak<WheelPickerDataSource> m_source;
  Weak<WheelPickerDelegate> m_delegate;
  bool m_indicator = true;
  std::vector<Column> m_columns;
  TimerHandle m_ticker;
  std::shared_ptr<View> m_indicatorView;
  // The finger on a column: last positions for the release speed.
  int m_touchComponent = -1;
  double m_touchStartY = 0, m_lastY = 0, m_lastTime = 0, m_velocity = 0, m_moved = 0;
  std::map<int, bool> m_tellOnSettle;
};

}  // namespace platform::ui
