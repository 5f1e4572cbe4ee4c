/*
 * Draws form controls into a graphics context: checkboxes, radios, slider thumbs and scrollbar
 * parts from bundled images, buttons and slider tracks from plain shapes. Paint picks the painter
 * by control type. The image painters all go through SlotFor, which maps type and flags to a slot,
 * and ControlImage, which loads that slot's image on first use. The loaded images are shared by
 * the whole process under one mutex.
 */
#include "remote/replay/RxPlatformControlPainter.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/system/PlatformUtil.h"
#include "remote/replay/CGUtils.h"
#include "remote/context/RxConfig.h"
#include "remote/context/RxGeometry.h"
#include "remote/replay/RxRenderContextCG.h"

namespace quorvex {

using platform::GraphicsContext;
using platform::Rect;

namespace {

// Bits of one integer that serves every control type; a painter ignores the bits it has no use
// for. A checkbox with 0x3 is disabled and checked.
enum ControlFlag : int {
  kFlagDisabled = 0x1,
  kFlagChecked = 0x2,
  kFlagStrongBorder = 0x4,
  kFlagReversedGradient = 0x8,
  kFlagIndicator = 0x10,
  kFlagIndicatorLeft = 0x20,
  kFlagVertical = 0x40,
  kFlagDownOrRight = 0x80,
  kFlagDots = 0x200,
};

// Indexes both kImageNames and the loaded images, so a new slot needs its name at the same
// position. kSlotCount is the array size and also SlotFor's answer for a control without an image.
enum ImageSlot : size_t {
  kCheckboxChecked,
  kCheckboxUnchecked,
  kCheckboxCheckedDisabled,
  kCheckboxUncheckedDisabled,
  kRadioOn,
  kRadioOff,
  kRadioOnDisabled,
  kRadioOffDisabled,
  kSliderThumbVertical,
  kSliderThumbHorizontal,
  kScrollbarTrackVertical,
  kScrollbarTrackHorizontal,
  kScrollbarArrowUp,
  kScrollbarArrowDown,
  kScrollbarArrowLeft,
  kScrollbarArrowRight,
  kScrollbarThumbVertical,
  kScrollbarThumbHorizontal,
  kSlotCount,
};

constexpr const char* kImageNames[kSlotCount] = {
    "checkbox_checked.png",           "checkbox_unchecked.png",
    "checkbox_checked_disabled.png",  "checkbox_unchecked_disabled.png",
    "radio_on.png",                   "radio_off.png",
    "radio_on_disabled.png",          "radio_off_disabled.png",
    "slider_thumb_vertical.png",      "slider_thumb_horizontal.png",
    "scrollbar_track_vertical.png",   "scrollbar_track_horizontal.png",
    "scrollbar_arrow_up.png",         "scrollbar_arrow_down.png",
    "scrollbar_arrow_left.png",       "scrollbar_arrow_right.png",
    "scrollbar_thumb_vertical.png",   "scrollbar_thumb_horizontal.png",
};

// The mutex guards both arrays. A slot that is tried but holds null is a failed load, which
// differs from one not yet asked for.
struct ImageSlots {
  std::mutex mutex;
  bool tried[kSlotCount] = {};
  platform::RefPtr<platform::Image> images[kSlotCount];
};

// Kept for the life of the process.
ImageSlots& Slots() {
  static ImageSlots* const slots = new ImageSlots;
  return *slots;
}

// The slot must be below kSlotCount. The lock is held during the load, so two threads never load
// the same image twice. The caller gets its own reference and can draw after the lock is gone.
platform::RefPtr<platform::Image> ControlImage(size_t slot) {
  ImageSlots& slots = Slots();
  std::lock_guard<std::mutex> lock(slots.mutex);
  if (!slots.tried[slot]) {
    // Set before loading, so a missing image is looked for once and not again at every paint.
    slots.tried[slot] = true;
    slots.images[slot] = RxRenderContextCG::LoadImageFromBundle(kImageNames[slot]);
  }
  return slots.images[slot];
}

// A scrollbar arrow with 0xC0 is vertical and down or right, giving kScrollbarArrowDown; with 0x80
// alone it gives kScrollbarArrowRight. Buttons and slider tracks have no slot and fall to the
// default.
size_t SlotFor(RxPlatformControlType type, int flags) {
  const bool vertical = flags & kFlagVertical;
  switch (type) {
    case kControlCheckbox:
      if (flags & kFlagDisabled) return flags & kFlagChecked ? kCheckboxCheckedDisabled : kCheckboxUncheckedDisabled;
      return flags & kFlagChecked ? kCheckboxChecked : kCheckboxUnchecked;
    case kControlRadio:
      if (flags & kFlagDisabled) return flags & kFlagChecked ? kRadioOnDisabled : kRadioOffDisabled;
      return flags & kFlagChecked ? kRadioOn : kRadioOff;
    case kControlSliderThumb:
      return vertical ? kSliderThumbVertical : kSliderThumbHorizontal;
    case kControlScrollbarTrack:
      return vertical ? kScrollbarTrackVertical : kScrollbarTrackHorizontal;
    case kControlScrollbarArrow:
      if (vertical) return flags & kFlagDownOrRight ? kScrollbarArrowDown : kScrollbarArrowUp;
      return flags & kFlagDownOrRight ? kScrollbarArrowRight : kScrollbarArrowLeft;
    case kControlScrollbarThumb:
      return vertical ? kScrollbarThumbVertical : kScrollbarThumbHorizontal;
    default:
      return kSlotCount;
  }
}

// The whole image scaled into the rectangle, upright.
void DrawControlImage(GraphicsContext& context, RxPlatformControlType type, int flags, const RxIntRect& rect) {
  const size_t slot = SlotFor(type, flags);
  // kSlotCount lies past the end of the arrays, so it must be caught before ControlImage.
  if (slot == kSlotCount) return;
  platform::RefPtr<platform::Image> image = ControlImage(slot);
  if (!image) return;
  CGDrawMirrorImage(context, *image, Rect(0, 0, image->Width(), image->Height()), ToPlatform(ToRxFloatRect(rect)),
                    platform::BlendMode::kNormal);
}

platform::Color ColorOf(uint32_t argb) {
  const RxColor c(argb);
  return CGCreateColor(c.Red(), c.Green(), c.Blue(), c.Alpha());
}

}  // namespace

void RxPlatformControlPainter::Paint(GraphicsContext& context, RxPlatformControlType type, int flags,
                                     const RxIntRect& rect) {
  // Switches on the plain number so that the bare values 3, 4 and 5 can stand beside the named
  // types; those three are logged and draw nothing.
  switch (static_cast<uint32_t>(type)) {
    case kControlCheckbox:
      PaintCheckbox(context, flags, rect);
      return;
    case kControlRadio:
      PaintRadio(context, flags, rect);
      return;
    case kControlButtonLike:
      PaintButtonLike(context, flags, rect);
      return;
    case 3:
    case 4:
    case 5:
      DebugStringPrintf("DrawPlatformControl(id:%d, flag:%d, rect:[%d,%d-%dx%d])", static_cast<int>(type), flags,
                        rect.x, rect.y, rect.width, rect.height);
      return;
    case kControlSliderTrack:
      PaintSliderTrack(context, flags, rect);
      return;
    case kControlSliderThumb:
      PaintSliderThumb(context, flags, rect);
      return;
    case kControlScrollbarTrack:
    case kControlScrollbarArrow:
    case kControlScrollbarThumb:
      // Read at each paint, so a change of the setting shows with the next one. The scrollbar
      // painters do not test it themselves, so a direct call to them still draws.
      if (RxConfig::Instance()->suppressScrollbars) return;
      if (type == kControlScrollbarTrack) {
        PaintScrollbarTrack(context, flags, rect);
      } else if (type == kControlScrollbarArrow) {
        PaintScrollbarArrow(context, flags, rect);
      } else {
        PaintScrollbarThumb(context, flags, rect);
      }
      return;
    default:
      return;
  }
}

void RxPlatformControlPainter::PaintCheckbox(GraphicsContext& context, int flags, const RxIntRect& rect) {
  DrawControlImage(context, kControlCheckbox, flags, rect);
}

void RxPlatformControlPainter::PaintRadio(GraphicsContext& context, int flags, const RxIntRect& rect) {
  DrawControlImage(context, kControlRadio, flags, rect);
}

void RxPlatformControlPainter::PaintSliderThumb(GraphicsContext& context, int flags, const RxIntRect& rect) {
  DrawControlImage(context, kControlSliderThumb, flags, rect);
}

void RxPlatformControlPainter::PaintScrollbarTrack(GraphicsContext& context, int flags, const RxIntRect& rect) {
  DrawControlImage(context, kControlScrollbarTrack, flags, rect);
}

void RxPlatformControlPainter::PaintScrollbarArrow(GraphicsContext& context, int flags, const RxIntRect& rect) {
  DrawControlImage(context, kControlScrollbarArrow, flags, rect);
}

void RxPlatformControlPainter::PaintScrollbarThumb(GraphicsContext& context, int flags, const RxIntRect& rect) {
  DrawControlImage(context, kControlScrollbarThumb, flags, rect);
}

// Draws border, gradient and indicator in that order, each over the one before. The gradient runs
// between the base gray and a lighter one with the same hue and saturation.
void RxPlatformControlPainter::PaintButtonLike(GraphicsContext& context, int flags, const RxIntRect& rect) {
  const RxColor base(0xFFDDDDDDu);
  float hue = 0, saturation = 0, lightness = 0;
  base.getHSL(hue, saturation, lightness);
  // The base gray has a lightness of 221/255, about 0.867, which rises to about 0.972. The clamp
  // keeps a brighter base from passing 1.
  const double lighter = std::clamp(static_cast<double>(lightness) + 0.105, 0.0, 1.0);
  const platform::Color light = ColorOf(RxColor::makeRGBAFromHSLA(hue, saturation, lighter, 1.0));
  const float x = static_cast<float>(rect.x);
  const float y = static_cast<float>(rect.y);
  const float w = static_cast<float>(rect.width);
  const float h = static_cast<float>(rect.height);

  context.SaveGState();
  // Too small for a border with a gradient inside it: a flat light fill, without an indicator.
  // This early return needs its own restore to balance the save above.
  if (rect.width <= 4 || rect.height <= 4) {
    context.SetFillColor(light);
    context.FillRect(ToPlatform(ToRxFloatRect(rect)));
    context.RestoreGState();
    return;
  }
  // A one-unit border whatever line width the page's state left behind.
  context.SetLineWidth(1);
  // Black at about half opacity for the strong border, a third for the normal one.
  context.SetStrokeColor(CGCreateColor(0, 0, 0, flags & kFlagStrongBorder ? 128 : 85));
  // The line is centred on a rectangle one unit in, so it covers half a unit on either side. The
  // gradient painted next fills the same rectangle and hides the inner half.
  context.StrokeRect(Rect(x + 1, y + 1, w - 2, h - 2));
  context.RestoreGState();

  platform::Point start{x, y};
  platform::Point end{x, y + h - 1};
  // Swaps the end points, not the colours: normally light at the top, with the flag light at the
  // bottom. For y 20 and height 24 the gradient runs between 20 and 43.
  if (flags & kFlagReversedGradient) std::swap(start, end);
  platform::RefPtr<platform::Gradient> gradient = CGCreateGradient(0, light, 1, ColorOf(base.color));
  // Without a gradient the border and the indicator are still drawn.
  if (gradient) CGDrawGradientRect(context, Rect(x + 1, y + 1, w - 2, h - 2), *gradient, start, end);

  // The left and dots flags only shape the indicator and do nothing without this one.
  if (!(flags & kFlagIndicator)) return;
  context.SaveGState();
  context.SetFillColor(CGGetColor(kCGColorBlack).value_or(platform::Color(0, 0, 0, 1)));
  if (flags & kFlagDots) {
    // Three dots, 2 wide and 4 apart, span 10 units and keep 5 from the chosen side. In a button
    // at x 0 of width 100 they start at 85, 89 and 93 and end at 95.
    const int x0 = flags & kFlagIndicatorLeft ? rect.x + 5 : rect.x + rect.width - 15;
    const int yc = rect.y + rect.height / 2;
    const Rect dots[3] = {Rect(x0, yc, 2, 2), Rect(x0 + 4, yc, 2, 2), Rect(x0 + 8, yc, 2, 2)};
    context.FillRects(dots, 3);
  } else {
    // A triangle 6 wide and 6 high with its tip down, 7 units from the chosen side. At width 100
    // it spans 87 to 93; at height 24 it runs from 9 to 15, centred on 12.
    const int x0 = flags & kFlagIndicatorLeft ? rect.x + 7 : rect.x + rect.width - 13;
    const int y0 = rect.y + rect.height / 2 - 3;
    // Smooths the slanted edges; the restore below puts the earlier setting back.
    context.SetShouldAntialias(true);
    context.BeginPath();
    context.MoveToPoint(platform::Point{static_cast<double>(x0), static_cast<double>(y0)});
    context.AddLineToPoint(platform::Point{static_cast<double>(x0 + 6), static_cast<double>(y0)});
    context.AddLineToPoint(platform::Point{static_cast<double>(x0 + 3), static_cast<double>(y0 + 6)});
    context.ClosePath();
    context.FillPath();
  }
  context.RestoreGState();
}

void RxPlatformControlPainter::PaintSliderTrack(GraphicsContext& context, int flags, const RxIntRect& rect) {
  const float x = static_cast<float>(rect.x);
  const float y = static_cast<float>(rect.y);
  const float w = static_cast<float>(rect.width);
  const float h = static_cast<float>(rect.height);
  context.SaveGState();
  context.SetFillColor(CGCreateColor(227, 221, 216, 255));
  // The bar is 4 units thick and centred across the track: in a height of 20 it covers 8 to 12. A
  // track thinner than 4 gets a negative offset, so the bar sticks out evenly on both sides.
  if (flags & kFlagVertical) {
    context.FillRect(Rect(x + (w - 4) / 2, y, 4, h));
  } else {
    context.FillRect(Rect(x, y + (h - 4) / 2, w, 4));
  }
  context.RestoreGState();
}

// Uses the same SlotFor as the drawing, so the name is that of the image a paint would use. A
// control without an image gives an empty string.
std::string RxPlatformControlPainter::ImageNameFor(RxPlatformControlType type, int flags) {
  const size_t slot = SlotFor(type, flags);
  return slot == kSlotCount ? std::string() : std::string(kImageNames[slot]);
}

// The array is static and has no end marker, so the length comes through count, which may be null.
// Its order is that of ImageSlot.
const char* const* RxPlatformControlPainter::ImageNames(size_t* count) {
  if (count) *count = kSlotCount;
  return kImageNames;
}

void RxPlatformControlPainter::ResetImagesForTesting() {
  ImageSlots& slots = Slots();
  std::lock_guard<std::mutex> lock(slots.mutex);
  for (size_t i = 0; i < kSlotCount; ++i) {
    // Cleared together with the image; otherwise the slot would count as a failed load and never
    // be filled again. Images already handed out live on through their holders' references.
    slots.tried[i] = false;
    slots.images[i] = nullptr;
  }
}

}  // namespace quorvex
