#include "platform/ui/Switch.h"

#include <algorithm>
#include <cmath>
#include <list>

#include "platform/foundation/MainThread.h"
#include "platform/graphics/Path.h"
#include "platform/ui/DrawingContext.h"
#include "platform/ui/Event.h"

namespace platform::ui {

namespace {

constexpr double kInset = 2;
// A touch that moved less than this is a tap.
constexpr double kTapSlop = 4;

void FillRoundedRect(GraphicsContext& ctx, const Rect& r, double radius) {
  RefPtr<MutablePath> path = MutablePath::Create();
  path->AddRoundedRect(r, radius, radius);
  ctx.BeginPath();
  ctx.AddPath(*path);
  ctx.FillPath();
}

// The switch's round thumb: a white disc with a grey rim.
class ThumbView : public View {
 public:
  void Draw(GraphicsContext& ctx, const Rect& /*dirty*/) override {
    Rect b = Bounds();
    ctx.SetFillColor(Color(0.55, 0.55, 0.58, 1));
    ctx.FillEllipseInRect(b);
    ctx.SetFillColor(Color::White());
    ctx.FillEllipseInRect(b.Inset(1, 1));
  }

 protected:
  ThumbView() = default;
  friend struct platform::ObjectAccess;
};

std::shared_ptr<Touch> First(const TouchList& touches) { return touches.empty() ? nullptr : touches.front(); }

// Draws a switch's track in its bounds space.
void DrawTrack(GraphicsContext& ctx, const Rect& b, bool lit, Color onColor, bool enabled) {
  double radius = b.height / 2;
  ctx.SetFillColor(Color(0.7, 0.7, 0.72, 1));
  FillRoundedRect(ctx, b, radius);
  ctx.SetFillColor(lit ? onColor : Color(0.95, 0.95, 0.96, 1));
  FillRoundedRect(ctx, b.Inset(1, 1), radius - 1);
  if (!enabled) {
    ctx.SetFillColor(Color(1, 1, 1, 0.5));
    FillRoundedRect(ctx, b, radius);
  }
}

// Track pictures as a switch's backing shows them, one per look: rows of
// switches come and go while scrolling and show one of a few looks, which
// are copied rather than filled again each time. Bounded in entries and
// bytes; the least recently used goes first. Main thread only.
class TrackPictures {
 public:
  struct Key {
    Rect bounds;
    int widthPx = 0, heightPx = 0;
    double scale = 0;
    bool lit = false;
    Color onColor;
    bool enabled = true;
    bool operator==(const Key&) const = default;
  };
  static constexpr size_t kMaxEntries = 8;
  static constexpr size_t kMaxBytes = size_t{1} << 20;

  static TrackPictures& Shared() {
    static auto* pictures = new TrackPictures;
    return *pictures;
  }

  // The picture drawn as Layer::Display draws a switch into a fresh backing
  // of key's pixel size; null when it cannot be made or would not fit.
  GraphicsContext* Find(const Key& key) {
    PLATFORM_MAIN_ONLY();
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
      if (!(it->key == key)) continue;
      m_entries.splice(m_entries.begin(), m_entries, it);
      return m_entries.front().picture.get();
    }
    const size_t bytes = static_cast<size_t>(key.widthPx) * static_cast<size_t>(key.heightPx) * 4;
    if (key.widthPx <= 0 || key.heightPx <= 0 || bytes > kMaxBytes / 4) return nullptr;
    RefPtr<GraphicsContext> picture = DrawingContext::MakeFlipped(key.widthPx, key.heightPx, key.scale, false);
    if (!picture) return nullptr;
    picture->TranslateCTM(-key.bounds.x, -key.bounds.y);
    picture->ClipToRect(key.bounds);
    DrawTrack(*picture, key.bounds, key.lit, key.onColor, key.enabled);
    picture->Flush();
    m_entries.push_front(Entry{key, std::move(picture), bytes});
    m_bytes += bytes;
    while (m_entries.size() > kMaxEntries || m_bytes > kMaxBytes) {
      m_bytes -= m_entries.back().bytes;
      m_entries.pop_back();
    }
    return m_entries.empty() ? nullptr : m_entries.front().picture.get();
  }
  size_t Count() const { return m_entries.size(); }
  size_t Bytes() const { return m_bytes; }

 private:
  struct Entry {
    Key key;
    RefPtr<GraphicsContext> picture;
    size_t bytes = 0;
  };
  std::list<Entry> m_entries;
  size_t m_bytes = 0;
};

}  // namespace

// Switches.

std::shared_ptr<Switch> Switch::Create(const Rect& frame) {
  PLATFORM_MAIN_ONLY();
  auto control = Make<Switch>();
  control->SetFrame(frame);
  return control;
}

void Switch::DidInit() {
  Control::DidInit();
  m_thumbView = Make<ThumbView>();
  m_thumbView->SetInteractive(false);
  AddChild(m_thumbView);
}

Size Switch::PreferredSize(Size /*fitting*/) const { return Size{kWidth, kHeight}; }

void Switch::PlaceThumb(double position, bool animated) {
  const bool wasLit = m_thumb >= 0.5;
  m_thumb = std::clamp(position, 0.0, 1.0);
  Rect b = Bounds();
  double d = std::max(0.0, b.height - 2 * kInset);
  Rect frame(b.x + kInset + m_thumb * std::max(0.0, b.width - 2 * kInset - d), b.y + kInset, d, d);
  // The track shows only which side the thumb is on.
  if ((m_thumb >= 0.5) != wasLit) InvalidateDrawing();
  if (!animated) return View::WithoutAnimation([&] { m_thumbView->SetFrame(frame); });
  AnimateOptions options;
  options.duration = kSlideSeconds;
  View::Animate(options, [&] { m_thumbView->SetFrame(frame); });
}

void Switch::Layout() { PlaceThumb(m_thumb, false); }

void Switch::SetOn(bool on, bool animated) {
  PLATFORM_MAIN_ONLY();
  m_on = on;
  PlaceThumb(on ? 1 : 0, animated);
}

void Switch::SetOnColor(Color color) {
  m_onColor = color;
  InvalidateDrawing();
}

void Switch::Draw(GraphicsContext& ctx, const Rect& dirty) {
  const Rect b = Bounds();
  const bool lit = m_thumb >= 0.5;
  // Into the layer's own backing (cleared, upright, at the backing's scale,
  // on whole pixels) the track is the same picture for every switch of its
  // size and look: copied pixel for pixel from the shared one. Elsewhere
  // (prints, other contexts) it is drawn.
  if (&ctx == Layer()->Backing() && ctx.Alpha() == 1) {
    const AffineTransform u = ctx.GetUserSpaceToDeviceSpaceTransform();
    const double scale = u.a;
    auto whole = [](double v) { return std::fabs(v - std::nearbyint(v)) < 1e-9; };
    // Whole pixels only: a clip along a part pixel would weigh the copied
    // edge twice.
    if (u.b == 0 && u.c == 0 && scale > 0 && u.d == scale && whole(u.tx) && whole(u.ty) && whole(b.width * scale) &&
        whole(b.height * scale)) {
      TrackPictures::Key key{b, ctx.Width(), ctx.Height(), scale, lit, m_onColor, Enabled()};
      if (GraphicsContext* picture = TrackPictures::Shared().Find(key)) {
        // The backing is clear where it is redrawn (the clip, dirty), so
        // the picture's pixels there are what compositing it would leave:
        // copied as they are when the backing is the picture's place.
        IntRect whole, box;
        if (WholePixels(ctx, b, whole) && whole == IntRect{0, 0, ctx.Width(), ctx.Height()} &&
            WholePixels(ctx, dirty.Intersection(b), box))
          CopyPixels(*picture, box, ctx, {box.x, box.y});
        else
          DrawLayerUpright(ctx, b, *picture);
        return;
      }
    }
  }
  DrawTrack(ctx, b, lit, m_onColor, Enabled());
}

size_t Switch::TrackPictureCountForTesting() { return TrackPictures::Shared().Count(); }
size_t Switch::TrackPictureBytesForTesting() { return TrackPictures::Shared().Bytes(); }

void Switch::OnTouchesBegan(const TouchList& touches, const Event& event) {
  if (!Enabled() || Tracking()) return;
  auto self = Self<Switch>();
  Control::OnTouchesBegan(touches, event);
  if (auto touch = First(touches)) {
    m_startX = touch->Position(this).x;
    m_startThumb = m_thumb;
    m_dragged = false;
  }
}

void Switch::OnTouchesMoved(const TouchList& touches, const Event& event) {
  if (!Tracking()) return;
  auto self = Self<Switch>();
  Control::OnTouchesMoved(touches, event);
  auto touch = First(touches);
  if (!touch) return;
  double dx = touch->Position(this).x - m_startX;
  if (std::fabs(dx) >= kTapSlop) m_dragged = true;
  if (!m_dragged) return;
  Rect b = Bounds();
  double travel = std::max(1.0, b.width - b.height);
  PlaceThumb(m_startThumb + dx / travel, false);
}

void Switch::OnTouchesEnded(const TouchList& touches, const Event& event) {
  if (!Tracking()) return;
  auto self = Self<Switch>();
  Control::OnTouchesEnded(touches, event);
  if (Tracking()) return;  // another touch ended
  bool was = m_on;
  bool on = m_dragged ? m_thumb >= 0.5 : !m_on;
  SetOn(on, true);
  if (on != was) SendActions(control_event::kValueChanged, &event);
}

void Switch::OnTouchesCancelled(const TouchList& touches, const Event& event) {
  auto self = Self<Switch>();
  Control::OnTouchesCancelled(touches, event);
  SetOn(m_on, true);
}

// Sliders.

std::shared_ptr<Slider> Slider::Create(const Rect& frame) {
  PLATFORM_MAIN_ONLY();
  auto control = Make<Slider>();
  control->SetFrame(frame);
  return control;
}

Size Slider::PreferredSize(Size fitting) const { return Size{fitting.width > 0 ? fitting.width : 118, kHeight}; }

void Slider::SetRange(double minimum, double maximum) {
  m_min = minimum;
  m_max = std::max(minimum, maximum);
  m_value = std::clamp(m_value, m_min, m_max);
  InvalidateDrawing();
}

void Slider::SetValue(double value, bool /*animated*/) {
  PLATFORM_MAIN_ONLY();
  // The slider draws its thumb, so an animated change shows at once.
  m_value = std::isnan(value) ? m_min : std::clamp(value, m_min, m_max);
  InvalidateDrawing();
}

void Slider::SetThumbPicture(Picture picture, unsigned state) {
  m_thumbs[state] = std::move(picture);
  InvalidateDrawing();
}

Picture Slider::CurrentThumbPicture() const {
  unsigned state = State();
  for (unsigned s : {state, state & ~kStateSelected, !Enabled() ? unsigned(kStateDisabled) : state, unsigned(kStateNormal)}) {
    auto it = m_thumbs.find(s);
    if (it != m_thumbs.end() && it->second) return it->second;
  }
  return {};
}

void Slider::SetMinimumTrackColor(Color color) {
  m_minTrack = color;
  InvalidateDrawing();
}

void Slider::SetMaximumTrackColor(Color color) {
  m_maxTrack = color;
  InvalidateDrawing();
}

void Slider::StateChanged() { InvalidateDrawing(); }

Size Slider::ThumbSize() const {
  Picture picture = CurrentThumbPicture();
  return picture ? picture.PointSize() : Size{kThumbSize, kThumbSize};
}

Rect Slider::ThumbRect() const {
  Rect b = Bounds();
  Size thumb = ThumbSize();
  double travel = std::max(0.0, b.width - thumb.width);
  double t = m_max > m_min ? (m_value - m_min) / (m_max - m_min) : 0;
  return Rect(b.x + t * travel, b.y + (b.height - thumb.height) / 2, thumb.width, thumb.height);
}

double Slider::ValueAt(double x) const {
  Rect b = Bounds();
  Size thumb = ThumbSize();
  double travel = b.width - thumb.width;
  if (travel <= 0 || m_max <= m_min) return m_min;
  double t = std::clamp((x - b.x - thumb.width / 2) / travel, 0.0, 1.0);
  return m_min + t * (m_max - m_min);
}

void Slider::Draw(GraphicsContext& ctx, const Rect& /*dirty*/) {
  Rect b = Bounds();
  Rect thumb = ThumbRect();
  double cx = thumb.x + thumb.width / 2, cy = b.y + b.height / 2;
  double left = b.x + 2, right = b.x + b.width - 2;
  ctx.SetFillColor(m_minTrack);
  FillRoundedRect(ctx, Rect(left, cy - 2, std::max(0.0, cx - left), 4), 2);
  ctx.SetFillColor(m_maxTrack);
  FillRoundedRect(ctx, Rect(cx, cy - 2, std::max(0.0, right - cx), 4), 2);
  if (Picture picture = CurrentThumbPicture()) {
    picture.Draw(ctx, thumb);
  } else {
    ctx.SetFillColor(Color(0.55, 0.55, 0.58, 1));
    ctx.FillEllipseInRect(thumb);
    ctx.SetFillColor(Highlighted() ? Color(0.9, 0.9, 0.92, 1) : Color::White());
    ctx.FillEllipseInRect(thumb.Inset(1, 1));
  }
  if (!Enabled()) {
    ctx.SetFillColor(Color(1, 1, 1, 0.5));
    ctx.FillRect(b);
  }
}

void Slider::OnTouchesBegan(const TouchList& touches, const Event& event) {
  auto touch = First(touches);
  if (!Enabled() || Tracking() || !touch) return;
  // Only a touch on the thumb (with a little room around it) moves it.
  Point p = touch->Position(this);
  Rect thumb = ThumbRect().Inset(-10, -10);
  if (!thumb.Contains(p)) return;
  auto self = Self<Slider>();
  m_grabbed = true;
  m_grab = p.x - ThumbRect().MidX();
  m_startValue = m_value;
  Control::OnTouchesBegan(touches, event);
}

void Slider::Track(const Touch& touch, const Event& event) {
  double value = ValueAt(touch.Position(this).x - m_grab);
  if (value == m_value) return;
  m_value = value;
  InvalidateDrawing();
  if (m_continuous) SendActions(control_event::kValueChanged, &event);
}

void Slider::OnTouchesMoved(const TouchList& touches, const Event& event) {
  auto touch = First(touches);
  if (!m_grabbed || !Tracking() || !touch) return;
  auto self = Self<Slider>();
  Control::OnTouchesMoved(touches, event);
  Track(*touch, event);
}

void Slider::OnTouchesEnded(const TouchList& touches, const Event& event) {
  auto touch = First(touches);
  if (!m_grabbed || !touch) return;
  auto self = Self<Slider>();
  Track(*touch, event);
  m_grabbed = false;
  Control::OnTouchesEnded(touches, event);
  if (!m_continuous && m_value != m_startValue) SendActions(control_event::kValueChanged, &event);
}

void Slider::OnTouchesCancelled(const TouchList& touches, const Event& event) {
  if (!m_grabbed) return;
  auto self = Self<Slider>();
  m_grabbed = false;
  Control::OnTouchesCancelled(touches, event);
  if (!m_continuous && m_value != m_startValue) SendActions(control_event::kValueChanged, &event);
}

}  // namespace platform::ui
