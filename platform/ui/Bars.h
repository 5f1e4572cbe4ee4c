#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/graphics/Color.h"
#include "platform/ui/Control.h"
#include "platform/ui/TextLayout.h"

namespace platform::ui {

class Button;
class Toolbar;

// How a bar is painted: 0 default (blue-grey), 1 black, 2 black translucent.
enum class BarStyle { kDefault = 0, kBlack = 1, kBlackTranslucent = 2 };

// One item of a toolbar or navigation bar: a title (plain or bordered), a
// system item (Done, Cancel, Save), a flexible or fixed space, or a custom
// view. The action runs on touch-up-inside while the item is enabled.
// Main thread only. Held by its bars and callers; the bar it shows in holds
// the button made for it.
class BarItem : public Object {
 public:
  enum class Kind { kTitle, kDone, kCancel, kSave, kFlexibleSpace, kFixedSpace, kCustom };
  enum class Style { kPlain, kBordered };
  using Action = std::function<void(BarItem&)>;

  static std::shared_ptr<BarItem> Title(std::string title, Style style = Style::kPlain, Action action = {});
  static std::shared_ptr<BarItem> System(Kind kind, Action action = {});
  static std::shared_ptr<BarItem> FlexibleSpace();
  static std::shared_ptr<BarItem> FixedSpace(double width);
  static std::shared_ptr<BarItem> Custom(std::shared_ptr<View> view);

  Kind GetKind() const { return m_kind; }
  Style GetStyle() const { return m_style; }
  // The shown title: a system item's is its name.
  std::string TitleText() const;
  void SetTitle(std::string title);
  // A fixed space's width, or a title item's when set (0: its text decides).
  double Width() const { return m_width; }
  void SetWidth(double width);
  bool Enabled() const { return m_enabled; }
  void SetEnabled(bool enabled);
  void SetAction(Action action) { m_action = std::move(action); }
  const std::shared_ptr<View>& CustomView() const { return m_custom; }
  // The view showing the item in a bar (a button, the custom view, or none
  // for spaces); made by the bar.
  std::shared_ptr<View> ShownView() const { return m_shown.Lock(); }
  // Runs the action as a press does (nothing while disabled).
  void Press();

 protected:
  BarItem() = default;
  friend struct platform::ObjectAccess;

 private:
  friend class Toolbar;
  Kind m_kind = Kind::kTitle;
  Style m_style = Style::kPlain;
  std::string m_title;
  double m_width = 0;
  bool m_enabled = true;
  Action m_action;
  std::shared_ptr<View> m_custom;
  Weak<View> m_shown;
};

// A bar of items laid out left to right: edges and gaps of fixed size,
// fixed widths for titles, fixed spaces and custom views, and what is left
// shared equally among the flexible spaces.
// Main thread only. Held like any view.
class Toolbar : public View {
 public:
  static constexpr double kHeight = 44;
  static constexpr double kEdge = 6;
  static constexpr double kGap = 8;

  static std::shared_ptr<Toolbar> Create(const Rect& frame = {});

  BarStyle Style() const { return m_style; }
  void SetStyle(BarStyle style);
  bool Translucent() const { return m_translucent; }
  void SetTranslucent(bool translucent);
  std::optional<Color> Tint() const { return m_tint; }
  void SetTint(std::optional<Color> tint);
  const std::vector<std::shared_ptr<BarItem>>& Items() const { return m_items; }
  // Replaces the items; animated fades the new ones in over 0.25 s.
  void SetItems(std::vector<std::shared_ptr<BarItem>> items, bool animated = false);
  // The frame each item has in the bar (spaces included), in item order.
  std::vector<Rect> ItemFrames() const;

  void Layout() override;
  Size PreferredSize(Size fitting) const override;
  void Draw(GraphicsContext& ctx, const Rect& dirty) override;

 protected:
  Toolbar() = default;
  friend struct platform::ObjectAccess;
  void DidInit() override;

 private:
  std::shared_ptr<View> MakeShown(BarItem& item);
  double NaturalWidth(const BarItem& item) const;

  BarStyle m_style = BarStyle::kDefault;
  bool m_translucent = false;
  std::optional<Color> m_tint;
  std::vector<std::shared_ptr<BarItem>> m_items;
  std::vector<std::shared_ptr<View>> m_views;  // per item; null for spaces
};

// A row of titled segments, one of them selected (or none, −1). A tap
// selects the segment under it and sends value-changed when the selection
// changed; in momentary mode every tap sends value-changed and the
// selection goes back to none when the touch lifts.
// Main thread only. Held like any view.
class SegmentBar : public Control {
 public:
  static constexpr int kNoSegment = -1;

  static std::shared_ptr<SegmentBar> Create(std::vector<std::string> titles, const Rect& frame = {});

  int SegmentCount() const { return static_cast<int>(m_titles.size()); }
  std::string SegmentTitle(int index) const;
  void SetSegmentTitle(int index, std::string title);
  int SelectedIndex() const { return m_selected; }
  // Out-of-range indices other than −1 are ignored with one log line.
  void SetSelectedIndex(int index);
  bool Momentary() const { return m_momentary; }
  void SetMomentary(bool momentary) { m_momentary = momentary; }
  BarStyle Style() const { return m_style; }
  void SetStyle(BarStyle style);
  void SetTitleColor(Color color, unsigned state = kStateNormal);
  Color TitleColor(unsigned state) const;
  // The segment at a point of the bounds, or −1.
  int SegmentAt(Point p) const;

  void OnTouchesBegan(const TouchList& touches, const Event& event) override;
  void OnTouchesEnded(const TouchList& touches, const Event& event) override;
  void OnTouchesCancelled(const TouchList& touches, const Event& event) override;
  Size PreferredSize(Size fitting) const override;
  void Draw(GraphicsContext& ctx, const Rect& dirty) override;

 protected:
  SegmentBar() = default;
  friend struct platform::ObjectAccess;

 private:
  std::vector<std::string> m_titles;
  int m_selected = kNoSegment;
  int m_pressed = kNoSegment;
  bool m_momentary = false;
  BarStyle m_style = BarStyle::kDefault;
  std::map<unsigned, Color> m_titleColors;
  TextFont m_font = BoldSystemFont(13);
};

// Logs one line naming an index a call ignored because it was out of range.
void LogIgnoredIndex(const char* what, int index, int count);

}  // namespace platform::ui
