/*
 * Draws a button from values kept per control state, and shows plain pictures through a view's
 * layer. Button's setters fill one map per property and ask for a redraw; Draw and the Current
 * getters then pick the value for the present state through ForState, so a state change needs no
 * copying. ImageView does no drawing here: each change goes through Show, which hands the right
 * picture to the layer.
 */
#include "platform/ui/Button.h"

#include <algorithm>

#include "platform/foundation/MainThread.h"
#include "platform/graphics/Path.h"

namespace platform::ui {

std::shared_ptr<Button> Button::Create(Kind kind, const Rect& frame) {
  PLATFORM_MAIN_ONLY();
  auto button = Make<Button>();
  button->m_kind = kind;
  button->SetFrame(frame);
  return button;
}

// Default title colours, which callers can override per state. Selected has none, so it falls back
// to normal.
void Button::DidInit() {
  Control::DidInit();
  m_titleColors[kStateNormal] = Color(0.2, 0.3, 0.5, 1);
  m_titleColors[kStateHighlighted] = Color::White();
  m_titleColors[kStateDisabled] = Color(0.6, 0.6, 0.6, 1);
}

// Gives nothing only when neither the state nor normal has a value, and callers then supply their
// own default. For a highlighted and selected button without an entry for that pair, the
// highlighted value wins over the selected one.
template <class T>
std::optional<T> Button::ForState(const std::map<unsigned, T>& values) const {
  unsigned state = State();
  // The exact state first, then its single bits in order of weight, then normal.
  if (auto it = values.find(state); it != values.end()) return it->second;
  for (unsigned bit : {kStateDisabled, kStateHighlighted, kStateSelected})
    if (state & bit)
      if (auto it = values.find(bit); it != values.end()) return it->second;
  if (auto it = values.find(kStateNormal); it != values.end()) return it->second;
  return std::nullopt;
}

// Only a redraw is requested, not a layout. A parent that sizes the button by its title must be
// laid out separately, as BarItem::SetTitle does.
void Button::SetTitle(std::string title, unsigned state) {
  m_titles[state] = std::move(title);
  InvalidateDrawing();
}
void Button::SetTitleColor(Color color, unsigned state) {
  m_titleColors[state] = color;
  InvalidateDrawing();
}
void Button::SetPicture(Picture picture, unsigned state) {
  m_pictures[state] = std::move(picture);
  InvalidateDrawing();
}
void Button::SetBackgroundPicture(Picture picture, unsigned state) {
  m_backgroundPictures[state] = std::move(picture);
  InvalidateDrawing();
}
void Button::SetBackgroundColor(Color color, unsigned state) {
  m_backgroundColors[state] = color;
  InvalidateDrawing();
}
void Button::SetFont(const TextFont& font) {
  m_font = font;
  InvalidateDrawing();
}

std::string Button::CurrentTitle() const { return ForState(m_titles).value_or(std::string()); }
Color Button::CurrentTitleColor() const { return ForState(m_titleColors).value_or(Color::Black()); }
Picture Button::CurrentPicture() const { return ForState(m_pictures).value_or(Picture()); }

// Picture and title stand side by side, so widths add up and the larger height counts. A 40 by 18
// title with a 20 by 20 picture gives 76 by 32.
Size Button::PreferredSize(Size /*fitting*/) const {
  TextStyle style{m_font, TextAlignment::kCenter, LineBreak::kTruncateMiddle, 1};
  Size text = TextLayout::MeasureText(CurrentTitle(), style);
  Size picture = CurrentPicture().PointSize();
  return Size{text.width + picture.width + 2 * 8, std::max(text.height, picture.height) + 2 * 6};
}

void Button::Draw(GraphicsContext& ctx, const Rect& /*dirty*/) {
  Rect b = Bounds();
  if (m_kind == Kind::kRounded) {
    RefPtr<MutablePath> plate = MutablePath::Create();
    plate->AddRoundedRect(Rect(b.x + 0.5, b.y + 0.5, b.width - 1, b.height - 1), 9, 9);
    ctx.SetFillColor(Highlighted() ? Color(0.2, 0.45, 0.95, 1) : Color::White());
    ctx.BeginPath();
    ctx.AddPath(*plate);
    ctx.FillPath();
    ctx.SetStrokeColor(Color(0.55, 0.55, 0.6, 1));
    ctx.SetLineWidth(1);
    ctx.BeginPath();
    ctx.AddPath(*plate);
    ctx.StrokePath();
  }
  if (auto color = ForState(m_backgroundColors)) {
    ctx.SetFillColor(*color);
    ctx.FillRect(b);
  }
  // An empty picture set for a state is found first and draws nothing, so it hides the normal
  // state's background.
  if (auto background = ForState(m_backgroundPictures); background && *background) background->Draw(ctx, b);

  std::string title = CurrentTitle();
  Picture picture = CurrentPicture();
  TextStyle style{m_font, TextAlignment::kLeft, LineBreak::kTruncateMiddle, 1};
  Size pictureSize = picture.PointSize();
  // The picture keeps its full width and the title is truncated to what remains.
  double room = std::max(0.0, b.width - pictureSize.width);
  std::optional<TextLayout> layout;
  Size textSize;
  if (!title.empty()) {
    layout.emplace(title, style, room);
    textSize = layout->Measure();
  }
  // Centres picture and title as one group, which is why the text itself is left-aligned. At width
  // 100 with a 20 wide picture and a 40 wide title, the picture starts at 20 and the title at 40.
  double x = b.x + (b.width - pictureSize.width - textSize.width) / 2;
  if (picture) picture.Draw(ctx, Rect(x, b.y + (b.height - pictureSize.height) / 2, pictureSize.width, pictureSize.height));
  if (layout)
    layout->Draw(ctx, {x + pictureSize.width, b.y + (b.height - textSize.height) / 2}, CurrentTitleColor());
}

std::shared_ptr<ImageView> ImageView::Create(Picture picture, const Rect& frame) {
  PLATFORM_MAIN_ONLY();
  auto view = Make<ImageView>();
  Rect placed = frame;
  // Sizes are read here, before the picture is moved away below.
  if (frame.width == 0 && frame.height == 0) placed = Rect(frame.x, frame.y, picture.PointSize().width, picture.PointSize().height);
  view->SetFrame(placed);
  view->SetPicture(std::move(picture));
  return view;
}

void ImageView::DidInit() {
  View::DidInit();
  // Picture views start out not taking part in touch handling.
  SetInteractive(false);
}

void ImageView::SetPicture(Picture picture) {
  m_picture = std::move(picture);
  Show();
}

void ImageView::SetHighlightedPicture(Picture picture) {
  m_highlightedPicture = std::move(picture);
  Show();
}

void ImageView::SetHighlighted(bool highlighted) {
  m_highlighted = highlighted;
  Show();
}

void ImageView::Show() {
  // Without a highlighted picture the normal one stays up while highlighted. Image and scale are
  // set together, as the layer needs the scale that belongs to its image.
  const Picture& shown = m_highlighted && m_highlightedPicture ? m_highlightedPicture : m_picture;
  Layer()->SetContents(shown.Image());
  Layer()->SetContentsScale(shown.Scale());
}

// Uses the normal picture even while highlighted, so highlighting does not change the size asked
// for.
Size ImageView::PreferredSize(Size /*fitting*/) const { return m_picture.PointSize(); }

}  // namespace platform::ui
