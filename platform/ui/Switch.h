#pragma once

#include <map>
#include <memory>
#include <optional>

#include "platform/graphics/Color.h"
#include "platform/ui/Control.h"
#include "platform/ui/Picture.h"

namespace platform::ui {

// An on/off switch: a rounded track with a round thumb. A tap flips it; a
// drag moves the thumb, and at the lift the side the thumb is nearer
// decides. Either way value-changed goes out once, and only when the state
// changed. SetOn from code sends nothing. The thumb slides over
// kSlideSeconds when animated.
// Main thread only. Held like any view.
class Switch : public Control {
 public:
  static constexpr double kWidth = 79;
  static constexpr double kHeight = 27;
  static constexpr double kSlideSeconds = 0.2;

  static std::shared_ptr<Switch> Create(const Rect& frame = Rect(0, 0, kWidth, kHeight));

  bool On() const { return m_on; }
  void SetOn(bool on, bool animated = false);
  Color OnColor() const { return m_onColor; }
  void SetOnColor(Color color);
  // Where the thumb is: 0 at the off end, 1 at the on end.
  double ThumbPosition() const { return m_thumb; }

  Size PreferredSize(Size fitting) const override;
  void Layout() override;
  void Draw(GraphicsContext& ctx, const Rect& dirty) override;
  void OnTouchesBegan(const TouchList& touches, const Event& event) override;
  void OnTouchesMoved(const TouchList& touches, const Event& event) override;
  void OnTouchesEnded(const TouchList& touches, const Event& event) override;
  void OnTouchesCancelled(const TouchList& touches, const Event& event) override;

  // The shared track pictures (entries, bytes), for tests of their bounds.
  static size_t TrackPictureCountForTesting();
  static size_t TrackPictureBytesForTesting();

 protected:
  Switch() = default;
  friend struct platform::ObjectAccess;
  void DidInit() override;

 private:
  void PlaceThumb(double position, bool animated);
  bool m_on = false;
  double m_thumb = 0;
  Color m_onColor{0.2, 0.55, 0.95, 1};
  std::shared_ptr<View> m_thumbView;
  double m_startX = 0, m_startThumb = 0;
  bool m_dragged = false;
};

// A horizontal slider between a minimum and a maximum: a track coloured
// left and right of the thumb, and a thumb (a picture per state, else a
// white disc). A touch on the thumb drags it; the value follows the thumb's
// centre along the track (the bounds less half a thumb at each end),
// clamped. Value-changed goes out while the thumb moves (continuous) or
// once at the lift, and only when the value changed. SetValue from code
// sends nothing.
// Main thread only. Held like any view.
class Slider : public Control {
 public:
  static constexpr double kHeight = 23;
  static constexpr double kThumbSize = 23;
  static constexpr double kSlideSeconds = 0.2;

  static std::shared_ptr<Slider> Create(const Rect& frame = Rect(0, 0, 118, kHeight));

  double Minimum() const { return m_min; }
  double Maximum() const { return m_max; }
  // The value is clamped into the new range.
  void SetRange(double minimum, double maximum);
  double Value() const { return m_value; }
  void SetValue(double value, bool animated = false);
  bool Continuous() const { return m_continuous; }
  void SetContinuous(bool continuous) { m_continuous = continuous; }
  void SetThumbPicture(Picture picture, unsigned state = kStateNormal);
  // The picture for the current state (falling back to normal), may be empty.
  Picture CurrentThumbPicture() const;
  void SetMinimumTrackColor(Color color);
  void SetMaximumTrackColor(Color color);
  // The thumb's frame for the current value, and the value at an x of the
  // bounds (where a thumb centred there stands for).
  Rect ThumbRect() const;
  double ValueAt(double x) const;

  Size PreferredSize(Size fitting) const override;
  void Draw(GraphicsContext& ctx, const Rect& dirty) override;
  void OnTouchesBegan(const TouchList& touches, const Event& event) override;
  void OnTouchesMoved(const TouchList& touches, const Event& event) override;
  void OnTouchesEnded(const TouchList& touches, const Event& event) override;
  void OnTouchesCancelled(const TouchList& touches, const Event& event) override;

 protected:
  Slider() = default;
  friend struct platform::ObjectAccess;
  void StateChanged() override;

 private:
  Size ThumbSize() const;
  void Track(const Touch& touch, const Event& event);
  double m_min = 0, m_max = 1, m_value = 0;
  bool m_continuous = true;
  std::map<unsigned, Picture> m_thumbs;
  Color m_minTrack{0.2, 0.5, 0.95, 1};
  Color m_maxTrack{0.75, 0.75, 0.78, 1};
  bool m_grabbed = false;
  double m_grab = 0;         // finger x less the thumb's centre
  double m_startValue = 0;   // at touch-down
};

}  // namespace platform::ui
