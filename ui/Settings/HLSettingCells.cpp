/*
 * Builds and lays out settings rows that pair a caption with a value label, a switch or a text
 * field. DidInit() adds the subview to the content view, and Layout() runs the base row's layout
 * before placing it. Label and field rows start the subview after the measured caption, while the
 * switch row pins its switch to the right edge and fits the caption to what is left.
 */
#include "ui/Settings/HLSettingCells.h"

#include "platform/foundation/MainThread.h"
#include "platform/ui/TextLayout.h"

namespace talvo {

using platform::ui::Label;
using platform::ui::SystemFont;

namespace {

// The caption of every settings row: 16 points, shrinking to half size.
void StyleCaption(Label& caption) {
  caption.SetFont(SystemFont(16));
  caption.SetMinimumScale(0.5);
}

}  // namespace

// Measures at the caption's full font size: the minimum scale is not passed on, so a caption drawn
// shrunk still reports its unshrunk width.
double HLCaptionWidth(const Label& caption) {
  platform::ui::TextStyle style;
  style.font = caption.Font();
  style.maxLines = 1;
  return platform::ui::TextLayout::MeasureText(caption.Text(), style).width;
}

std::shared_ptr<HLLabelSettingCell> HLLabelSettingCell::Create(Style style, std::string reuseId) {
  PLATFORM_MAIN_ONLY();
  return platform::Make<HLLabelSettingCell>(style, std::move(reuseId));
}

void HLLabelSettingCell::DidInit() {
  HLSideNavigationTableViewCell::DidInit();
  StyleCaption(*TextLabel());
  m_label = Label::Create();
  m_label->SetBackground(platform::Color::Clear());
  platform::ui::TextFont italic = SystemFont(16);
  italic.italic = true;
  m_label->SetFont(italic);
  m_label->SetMinimumScale(0.5);
  m_label->SetTextColor(platform::Color::White());
  m_label->SetAlignment(platform::ui::TextAlignment::kRight);
  m_label->SetOpaque(false);
  ContentView()->AddChild(m_label);
}

void HLLabelSettingCell::Layout() {
  HLSideNavigationTableViewCell::Layout();
  const platform::Rect content = ContentView()->Bounds();
  const double w = content.width, h = content.height;
  // Without a caption the value takes the whole content width, with no gap.
  if (TextLabel()->Text().empty()) {
    m_label->SetFrame({0, (h - 25) / 2 + 1, w, 25});
  } else {
    const double indent = IndentationLevel() * IndentationWidth();
    const double text = HLCaptionWidth(*TextLabel());
    // The label ends 8 points before the right edge: with w = 300, a caption of 80 and no indent,
    // x is 96, the width 196 and the end 292. An accessory adds 12 to the width.
    double width = w - text - 24 - indent;
    if (AccessoryType() != Accessory::kNone) width += 12;
    m_label->SetFrame({indent + text + 16, (h - 25) / 2 + 1, width, 25});
  }
  ContentView()->BringToFront(m_label);
}

std::shared_ptr<HFELabelSettingCell> HFELabelSettingCell::Create(Style style, std::string reuseId) {
  PLATFORM_MAIN_ONLY();
  return platform::Make<HFELabelSettingCell>(style, std::move(reuseId));
}

void HFELabelSettingCell::DidInit() {
  // The inherited DidInit() makes the value label and colours it white, so black must be set after
  // it.
  HLLabelSettingCell::DidInit();
  TextLabel()->SetTextColor(platform::Color::Black());
  ValueLabel()->SetTextColor(platform::Color::Black());
}

std::shared_ptr<HLToggleSwitchSettingCell> HLToggleSwitchSettingCell::Create(Style style, std::string reuseId) {
  PLATFORM_MAIN_ONLY();
  return platform::Make<HLToggleSwitchSettingCell>(style, std::move(reuseId));
}

void HLToggleSwitchSettingCell::DidInit() {
  HLSideNavigationTableViewCell::DidInit();
  StyleCaption(*TextLabel());
  m_switch = platform::ui::Switch::Create();
  m_switch->SetTransform(platform::AffineTransform::MakeScale(0.8, 0.8));
  ContentView()->AddChild(m_switch);
}

void HLToggleSwitchSettingCell::SetTarget(const std::shared_ptr<const void>& owner,
                                          platform::ActionList::Action action) {
  PLATFORM_MAIN_ONLY();
  // Zero means nothing is registered yet. Without the removal a reused cell would also call the
  // action of its former setting.
  if (m_action) m_switch->RemoveAction(m_action);
  m_action = m_switch->AddAction(platform::control_event::kValueChanged, std::move(action), owner);
}

void HLToggleSwitchSettingCell::Layout() {
  HLSideNavigationTableViewCell::Layout();
  const platform::Rect content = ContentView()->Bounds();
  const double w = content.width, h = content.height;
  // The switch keeps its own size and is drawn at 0.8 of it, centred in
  // its 64 x 24-point place.
  const platform::Rect place{w - 64 - 4, (h - 24) / 2, 64, 24};
  m_switch->SetCenter({place.MidX(), place.MidY()});
  ContentView()->BringToFront(m_switch);
  platform::Rect caption = TextLabel()->Frame();
  // The caption ends 4 points short of the switch's place: with w = 320 and x = 16 it is 232 wide
  // and ends at 248, and the place starts at 252.
  TextLabel()->SetFrame({caption.x, caption.y, w - caption.x - 72, caption.height});
}

std::shared_ptr<HLTextFieldSettingCell> HLTextFieldSettingCell::Create(Style style, std::string reuseId) {
  PLATFORM_MAIN_ONLY();
  return platform::Make<HLTextFieldSettingCell>(style, std::move(reuseId));
}

void HLTextFieldSettingCell::DidInit() {
  HLSideNavigationTableViewCell::DidInit();
  StyleCaption(*TextLabel());
  m_field = platform::ui::TextField::Create();
  m_field->SetFont(SystemFont(16));
  m_field->SetMinimumFontSize(8);
  m_field->SetShrinksToFit(true);
  m_field->SetTextColor(platform::Color(1, 1, 1, 0.7));
  ContentView()->AddChild(m_field);
}

void HLTextFieldSettingCell::Layout() {
  HLSideNavigationTableViewCell::Layout();
  const platform::Rect content = ContentView()->Bounds();
  const double w = content.width, h = content.height;
  const double indent = IndentationLevel() * IndentationWidth();
  const double x = TextLabel()->Frame().x;
  const double text = HLCaptionWidth(*TextLabel());
  // Unlike the label row, this also counts the caption's own x: with w = 320, x = 16, a caption of
  // 80 and no indent, the field runs from 112 to 312.
  m_field->SetFrame({indent + x + text + 16, (h - 25) / 2 + 2, w - (x + text) - 24 - indent, 25});
  ContentView()->BringToFront(m_field);
}

}  // namespace talvo
