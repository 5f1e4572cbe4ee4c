/*
 * Puts switches and sliders on a window, works them with simulated fingers or from code, and
 * checks the state, the thumb and the value-changed events that follow. The fixture's Record hooks
 * a control to the vector values, which the cases of a test share, so a loop that counts events
 * per case clears it first. Gestures are aimed in display coordinates, converted from the
 * control's own. The last test leaves gestures aside and compares bytes: what a switch's layer
 * holds against the same switch drawn into a separate context.
 */
#include "platform/ui/Switch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/graphics/Image.h"
#include "platform/ui/DrawingContext.h"
#include "tests/platform/ui/DeviceUiTest.h"

namespace platform::ui {
namespace {

// A square picture of one colour, side points wide at scale 1.
Picture Square(int side, uint32_t argb) {
  std::vector<uint32_t> pixels(static_cast<size_t>(side * side), argb);
  // Rows are packed at four bytes a pixel, so a side of 20 gives a stride of 80 bytes. The vector
  // dies at the return, so the image has to hold pixels of its own.
  return Picture(Image::CreateCopyOfData(pixels.data(), side, side, side * 4, PixelFormat::kPremultipliedBGRA), 1);
}

class SwitchSliderTest : public DeviceUiTest {
 protected:
  std::vector<double> values;  // value-changed events, with the value then
  // The action holds the control weakly. The control keeps its actions, so a shared_ptr captured
  // here would form a cycle and the control would never be destroyed.
  void Record(const std::shared_ptr<Switch>& control) {
    Weak<Switch> weak = control;
    control->AddAction(control_event::kValueChanged, [this, weak](const auto&, const auto*) {
      // On is stored as 1 and off as 0, so switches and sliders can share one vector. The state is
      // read while the event is being sent, not after the gesture.
      if (auto s = weak.Lock()) values.push_back(s->On() ? 1 : 0);
    });
  }
  // Stores the value as it stands at the moment of the event, which lets a test check the order of
  // the values as well as their number.
  void Record(const std::shared_ptr<Slider>& control) {
    Weak<Slider> weak = control;
    control->AddAction(control_event::kValueChanged, [this, weak](const auto&, const auto*) {
      if (auto s = weak.Lock()) values.push_back(s->Value());
    });
  }
};
TALVO_ON_BOTH_DEVICES(SwitchSliderTest);

TEST_P(SwitchSliderTest, ASwitchFlipsOnceForATapOrADrag) {
  enum class Gesture { kTap, kTapOnScaled, kDragAcross, kDragAndBack, kCode };
  // Here on is the state before the gesture, after the state expected once it is over, and events
  // how many value-changed events it may send.
  struct Case {
    const char* name;
    bool on, enabled;
    Gesture gesture;
    bool after;
    size_t events;
  };
  const std::vector<Case> cases = {
      {"a tap turns it on", false, true, Gesture::kTap, true, 1},
      {"a tap turns it off", true, true, Gesture::kTap, false, 1},
      {"a 0.8-scaled switch tapped at its visible centre", false, true, Gesture::kTapOnScaled, true, 1},
      {"disabled, a tap does nothing", false, false, Gesture::kTap, false, 0},
      {"the thumb dragged across", false, true, Gesture::kDragAcross, true, 1},
      {"the thumb dragged and brought back", false, true, Gesture::kDragAndBack, false, 0},
      {"set from code", false, true, Gesture::kCode, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    values.clear();
    auto control = Switch::Create(Rect(100, 100, Switch::kWidth, Switch::kHeight));
    if (c.gesture == Gesture::kTapOnScaled) {
      // As a settings row does: a frame of 64 x 24 under a 0.8 scale.
      control->SetTransform(AffineTransform::MakeScale(0.8, 0.8));
      control->SetFrame(Rect(100, 100, 64, 24));
    }
    // The starting state is set before Record is called, so this setup cannot add to the events
    // counted.
    control->SetOn(c.on, false);
    control->SetEnabled(c.enabled);
    Record(control);
    window->AddChild(control);
    const Rect b = control->Bounds();
    // Both points lie half the height in from an end, where a round thumb as high as the switch
    // has its centre. Bounds of 80 x 30 at the origin would give x 15 and x 65, both at y 15.
    const Point left = driver.ToDisplay(*control, Point{b.x + b.height / 2, b.y + b.height / 2});
    const Point right = driver.ToDisplay(*control, Point{b.x + b.width - b.height / 2, b.y + b.height / 2});
    switch (c.gesture) {
      case Gesture::kTap:
        driver.Tap(*control);
        break;
      case Gesture::kTapOnScaled: {
        std::string why;
        ASSERT_TRUE(driver.TapOn(*control, &why)) << why;
        break;
      }
      case Gesture::kDragAcross:
        driver.Drag(left, right);
        break;
      case Gesture::kDragAndBack: {
        // The finger goes 15 to the right and returns to its start before it lifts. The case
        // expects no event at all, so a flip reported in mid-drag and then undone would fail too.
        int finger = driver.FingerDown(left);
        driver.FingerMove(finger, Point{left.x + 15, left.y});
        driver.FingerMove(finger, left);
        driver.FingerUp(finger);
        break;
      }
      case Gesture::kCode:
        control->SetOn(true, true);
        break;
    }
    // Settling comes before the checks because the thumb position is compared exactly with 0 or 1;
    // a thumb still under way would stand somewhere between.
    driver.Settle();
    EXPECT_EQ(control->On(), c.after);
    EXPECT_EQ(values.size(), c.events);
    EXPECT_EQ(control->ThumbPosition(), c.after ? 1 : 0);
    // The next case puts its switch at the same place, so this one must be out of the way of its
    // touches.
    control->RemoveFromParent();
  }
}

TEST_P(SwitchSliderTest, ASliderDraggedFromTheMinimumSendsRisingValues) {
  struct Case {
    const char* name;
    bool continuous;
    // A fraction of the track for values up to 1. Anything greater only selects the drag past the
    // right end; the 3 itself is not used as a distance.
    double to;
    double expected;
  };
  const std::vector<Case> cases = {
      {"to the middle, continuously", true, 0.5, 0.5},
      {"to the middle, at the lift", false, 0.5, 0.5},
      {"past the end: clamped", true, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    values.clear();
    auto slider = Slider::Create(Rect(40, 120, 200, Slider::kHeight));
    slider->SetContinuous(c.continuous);
    Record(slider);
    window->AddChild(slider);
    // The slider is 200 wide and the finger ends at x 400 in its coordinates, so the value has to
    // stop at the maximum.
    if (c.to > 1) {
      // Beyond the track: the finger goes on past the right end.
      Rect thumb = slider->ThumbRect();
      driver.Drag(driver.ToDisplay(*slider, Point{thumb.MidX(), thumb.MidY()}),
                  driver.ToDisplay(*slider, Point{400, thumb.MidY()}));
    } else {
      ASSERT_TRUE(driver.SlideTo(*slider, c.to));
    }
    driver.Settle();
    EXPECT_NEAR(slider->Value(), c.expected, 0.01);
    ASSERT_FALSE(values.empty());
    // A continuous slider reports during the drag, so several events must arrive; otherwise one
    // event is sent, at the lift.
    if (c.continuous)
      EXPECT_GT(values.size(), 3u);
    else
      EXPECT_EQ(values.size(), 1u);
    // Strictly rising also means no repeats: while the finger moves on past the end, the maximum
    // must not be sent again. With a single value the loop does nothing.
    for (size_t i = 1; i < values.size(); ++i) EXPECT_GT(values[i], values[i - 1]);
    EXPECT_EQ(values.back(), slider->Value());
    // The value is where the thumb stands.
    EXPECT_NEAR(slider->ValueAt(slider->ThumbRect().MidX()), slider->Value(), 1e-9);
    slider->RemoveFromParent();
  }
}

TEST_P(SwitchSliderTest, SliderValuesAreClampedAndCodeSendsNothing) {
  auto slider = Slider::Create(Rect(40, 120, 200, Slider::kHeight));
  Record(slider);
  window->AddChild(slider);
  // One slider takes the steps in turn. A value outside the range becomes the nearer bound: 0.9 in
  // 0.15 to 0.66 gives 0.66, and 0 gives 0.15.
  struct Step {
    double minimum, maximum, set, expected;
  };
  const std::vector<Step> steps = {
      {0, 1, 2, 1}, {0, 1, -1, 0}, {0, 1, 0.25, 0.25}, {1, 4, 2.6, 2.6}, {0.15, 0.66, 0.9, 0.66}, {0.15, 0.66, 0, 0.15},
  };
  for (const Step& s : steps) {
    slider->SetRange(s.minimum, s.maximum);
    slider->SetValue(s.set, true);
    // Compared exactly, since the result must be the very number set or the very bound, with no
    // rounding on the way.
    EXPECT_EQ(slider->Value(), s.expected) << s.set;
  }
  // A narrower range clamps the value it holds.
  slider->SetRange(0, 1);
  slider->SetValue(0.9);
  slider->SetRange(0, 0.5);
  EXPECT_EQ(slider->Value(), 0.5);
  EXPECT_TRUE(values.empty());
  // Disabled: a drag moves nothing.
  slider->SetEnabled(false);
  // SlideTo reports that it could not move a disabled slider. The plain drag below makes no such
  // check, so there it is the slider itself that must ignore the finger.
  EXPECT_FALSE(driver.SlideTo(*slider, 0));
  Rect thumb = slider->ThumbRect();
  driver.Drag(driver.ToDisplay(*slider, Point{thumb.MidX(), thumb.MidY()}), driver.ToDisplay(*slider, Point{0, thumb.MidY()}));
  EXPECT_EQ(slider->Value(), 0.5);
  EXPECT_TRUE(values.empty());
}

TEST_P(SwitchSliderTest, TheThumbPictureFollowsTheState) {
  auto slider = Slider::Create(Rect(40, 120, 200, Slider::kHeight));
  window->AddChild(slider);
  EXPECT_FALSE(slider->CurrentThumbPicture());  // the drawn disc
  // The pictures differ in size, so the width found later tells which one is in use: 20 for
  // normal, 30 for highlighted.
  slider->SetThumbPicture(Square(20, 0xff3366ffu));
  slider->SetThumbPicture(Square(30, 0xffff3366u), kStateHighlighted);
  struct Case {
    const char* name;
    bool tracking, enabled;
    double side;
  };
  const std::vector<Case> cases = {
      {"normal", false, true, 20},
      {"while the thumb is held", true, true, 30},
      {"disabled, without its own: the normal one", false, false, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slider->SetEnabled(c.enabled);
    // Stays at -1 when no finger is put down, so that the end of the loop lifts only a finger that
    // exists.
    int finger = -1;
    if (c.tracking) {
      Rect thumb = slider->ThumbRect();
      finger = driver.FingerDown(driver.ToDisplay(*slider, Point{thumb.MidX(), thumb.MidY()}));
    }
    EXPECT_EQ(slider->CurrentThumbPicture().PointSize().width, c.side);
    // The thumb takes its size from the picture, so the area it covers must change together with
    // it.
    EXPECT_EQ(slider->ThumbRect().width, c.side);
    if (finger >= 0) driver.FingerUp(finger);
  }
  // The last case left the slider disabled, so a picture set for that state must replace the
  // normal one at once.
  slider->SetThumbPicture(Square(10, 0xff000000u), kStateDisabled);
  EXPECT_EQ(slider->CurrentThumbPicture().PointSize().width, 10);
}

// The bytes of a bitmap context's pixels, row by row without padding.
std::vector<uint8_t> SwitchPixels(GraphicsContext& ctx) {
  std::vector<uint8_t> out;
  const uint8_t* data = ctx.BitmapData();
  if (!data) return out;
  for (int y = 0; y < ctx.Height(); ++y)
    out.insert(out.end(), data + static_cast<size_t>(y) * ctx.BytesPerRow(),
               data + static_cast<size_t>(y) * ctx.BytesPerRow() + static_cast<size_t>(ctx.Width()) * 4);
  return out;
}

TEST_P(SwitchSliderTest, ATrackCopiedFromTheSharedPicturesEqualsOneDrawn) {
  // Each case changes one thing the track's look depends on; the backing
  // must then hold what drawing the track afresh gives, byte for byte.
  struct Case {
    const char* name;
    Rect frame;
    bool on, enabled;
    Color onColor;
    double scale;
  };
  const Color blue{0.2, 0.55, 0.95, 1}, green{0.2, 0.8, 0.3, 1};
  const std::vector<Case> cases = {
      {"off", Rect(0, 0, 64, 24), false, true, blue, 2},
      {"on", Rect(0, 0, 64, 24), true, true, blue, 2},
      {"on in another colour", Rect(0, 0, 64, 24), true, true, green, 2},
      {"disabled", Rect(0, 0, 64, 24), true, false, green, 2},
      {"at scale 1", Rect(0, 0, 64, 24), true, false, green, 1},
      {"wider", Rect(0, 0, 79, 27), true, true, green, 1},
      {"a width of part pixels (drawn)", Rect(0, 0, 63.3, 24.25), false, true, green, 2},
      {"a width of half pixels at scale 2", Rect(0, 0, 63.5, 24.5), false, true, green, 2},
      {"at scale 3", Rect(0, 0, 63.3, 24.25), true, true, blue, 3},
  };
  // One switch goes through every case (each change must show); a fresh
  // one per case checks the picture shared between switches.
  auto kept = Switch::Create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = Switch::Create();
    for (const auto& control : {kept, fresh}) {
      control->SetFrame(c.frame);
      control->SetOn(c.on);
      control->SetEnabled(c.enabled);
      control->SetOnColor(c.onColor);
      control->Layer()->Display(c.scale);
      // A copied track (one on whole pixels) drawn again in part, over
      // what the backing shows.
      if (std::fmod(c.frame.width * c.scale, 1) == 0 && std::fmod(c.frame.height * c.scale, 1) == 0) {
        control->InvalidateDrawing(Rect(4, 3, 20, 9));
        control->Layer()->Display(c.scale);
      }
      GraphicsContext* backing = control->Layer()->Backing();
      ASSERT_TRUE(backing);
      // What Layer::Display does, into a context that is not the backing,
      // where the switch draws its track.
      const Rect b = control->Bounds();
      // The size is taken from the backing, not worked out from the frame, so both pixel buffers
      // agree even where the frame ends inside a pixel.
      RefPtr<GraphicsContext> drawn = DrawingContext::MakeFlipped(backing->Width(), backing->Height(), c.scale, false);
      drawn->SaveGState();
      drawn->TranslateCTM(-b.x, -b.y);
      drawn->ClipToRect(b);
      control->Draw(*drawn, b);
      drawn->RestoreGState();
      // SwitchPixels reads memory directly, so drawing still pending in either context has to be
      // written out first.
      drawn->Flush();
      backing->Flush();
      EXPECT_EQ(SwitchPixels(*backing), SwitchPixels(*drawn));
    }
  }
  // Shows that shared pictures were really in use; without any, the loop would only have compared
  // drawing with drawing.
  EXPECT_GE(Switch::TrackPictureCountForTesting(), 1u);
  // Many looks: the shared pictures stay within their bounds.
  for (int i = 0; i < 40; ++i) {
    // Width and colour both change with i, from 40 to 79 points and from red 0 to 0.975, so no two
    // of the 40 switches look the same.
    auto control = Switch::Create(Rect(0, 0, 40 + i, 24));
    control->SetOnColor(Color(i / 40.0, 0.5, 0.5, 1));
    control->SetOn(i % 2 == 0);
    control->Layer()->Display(2);
  }
  // Far fewer than the 40 looks just shown, so older pictures must have been dropped. The byte
  // limit is 1 MiB.
  EXPECT_LE(Switch::TrackPictureCountForTesting(), 8u);
  EXPECT_LE(Switch::TrackPictureBytesForTesting(), size_t{1} << 20);
}

}  // namespace
}  // namespace platform::ui
