// Filter effects of the render context: canvas geometry, each effect's pixels
// against a numpy reference, drop shadows, nesting, hostile parameters, and
// the effect budget they share with transparency layers.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/foundation/Device.h"
#include "remote/replay/RxRenderContextCG.h"
#include "testing/fakes/LogCapture.h"
#include "testing/peers/PythonOracle.h"
#include "tests/platform/graphics/GraphicsTestSupport.h"

using namespace quorvex;
using graphics_test::Bgra;
using graphics_test::PixelAt;
using platform::GraphicsContext;
using platform::RefPtr;

namespace {

// The numpy prelude repeats these as W and H, and kEffectRect as RX, RY, RW and RH; change them
// together or the references no longer line up with the page.
constexpr int kW = 64, kH = 48;
const RxFloatRect kEffectRect(10, 8, 40, 30);

// Sets the screen scale for one scope. The profile is handed over by address, so the object must
// outlive the drawing that uses it, and the destructor resets to null rather than to an earlier
// profile, so two of these should not be nested.
class ScreenScale {
 public:
  explicit ScreenScale(double scale) {
    m_profile.screenScale = scale;
    platform::SetDeviceProfileForTesting(&m_profile);
  }
  ~ScreenScale() { platform::SetDeviceProfileForTesting(nullptr); }

 private:
  platform::DeviceProfile m_profile;
};

// Rows run top-down, so row 0 of the bitmap is the top of the page. The B, G, R, A byte order is
// what the numpy code swaps on the way in and out.
RefPtr<GraphicsContext> Page(int w = kW, int h = kH) {
  return GraphicsContext::CreateBitmap(w, h, platform::PixelFormat::kPremultipliedBGRA,
                                       platform::ContextOrigin::kTopDown);
}

// Sets only the type and the amount; the meaning of the amount depends on the type, and the value
// is passed on unchecked so that tests can use out-of-range numbers.
RxFilterEffect Effect(int32_t type, float amount) {
  RxFilterEffect e;
  e.type = type;
  e.amount = amount;
  return e;
}

RxFilterEffect Blur(float deviation) {
  RxFilterEffect e;
  e.type = RxFilterEffect::kBlur;
  e.stdDeviation = deviation;
  return e;
}

// The colour is 0xAARRGGBB: 0xC0000080 is blue 128 at alpha 192. Positive dx moves the shadow
// right and positive dy moves it down.
RxFilterEffect DropShadow(float deviation, float dx, float dy, uint32_t argb) {
  RxFilterEffect e;
  e.type = RxFilterEffect::kDropShadow;
  e.stdDeviation = deviation;
  e.dx = dx;
  e.dy = dy;
  e.color = RxColor(argb);
  return e;
}

// Opaque and translucent colours, partly outside the effect rectangle (that
// part is cut by a canvas) and partly overlapping.
void DrawContent(RxRenderContextCG& rc) {
  // The effect rectangle spans x 10 to 50 and y 8 to 38, so this one, starting at 4,4, loses its
  // left and top strips to a canvas. The next two rectangles overlap their predecessors, and the
  // last stands alone, so its translucent white blends with nothing.
  rc.GCFillRect(RxFloatRect(4, 4, 30, 20), RxColor(0xFFC83214u), RxColorSpace{});
  rc.GCFillRect(RxFloatRect(20, 14, 24, 18), RxColor(0x9914A0DCu), RxColorSpace{});
  rc.GCFillRect(RxFloatRect(38, 28, 8, 6), RxColor(0xFF30F040u), RxColorSpace{});
  rc.GCFillRect(RxFloatRect(14, 26, 6, 8), RxColor(0xC0FFFFFFu), RxColorSpace{});
}

// Copies row by row, because BytesPerRow may be larger than four bytes per pixel; the padding then
// stays out of comparisons and out of the data sent to Python.
std::string Bytes(GraphicsContext& page) {
  std::string out;
  for (int y = 0; y < page.Height(); ++y)
    out.append(reinterpret_cast<const char*>(page.BitmapData() + y * page.BytesPerRow()), page.Width() * 4);
  return out;
}

// The content drawn without any effect.
std::string Unfiltered() {
  // Drawn by the same render context as the filtered pages, so that a difference from the numpy
  // result comes from the effect and not from how rectangles are painted.
  RefPtr<GraphicsContext> page = Page();
  SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
  DrawContent(*rc);
  rc->StopRender();
  return Bytes(*page);
}

// numpy helpers over premultiplied B, G, R, A rows of the page. `img` is the
// unfiltered content as float premultiplied RGBA in 0..1; the case's code
// sets `out` (same form).
const char* kNumpyPrelude = R"PY(
import sys, math
import numpy as np
W, H = 64, 48
raw = np.frombuffer(sys.stdin.buffer.read(), np.uint8).reshape(H, W, 4).astype(np.float64) / 255
img = raw[..., [2, 1, 0, 3]].copy()
RX, RY, RW, RH = 10, 8, 40, 30

def straight(p):
    a = p[..., 3:4]
    return np.where(a > 0, p[..., :3] / np.maximum(a, 1e-12), 0), p[..., 3:4]

def pre(rgb, a):
    a = np.clip(a, 0, 1)
    return np.concatenate([np.clip(rgb, 0, 1) * a, a], axis=-1)

def matrix(p, m, bias=(0, 0, 0)):
    rgb, a = straight(p)
    return pre(rgb @ np.array(m, np.float64).T + np.array(bias), a)

def controls(p, sat=1.0, contrast=1.0):
    L = np.array([0.2125, 0.7154, 0.0721])
    m = np.outer(np.ones(3), L) * (1 - sat) + np.eye(3) * sat
    rgb, a = straight(p)
    return pre((rgb @ m.T - 0.5) * contrast + 0.5, a)

def hue(p, t):
    c, s = math.cos(t), math.sin(t)
    m = [[0.213 + c * 0.787 - s * 0.213, 0.715 - c * 0.715 - s * 0.715, 0.072 - c * 0.072 + s * 0.928],
         [0.213 - c * 0.213 + s * 0.143, 0.715 + c * 0.285 + s * 0.140, 0.072 - c * 0.072 - s * 0.283],
         [0.213 - c * 0.213 - s * 0.787, 0.715 - c * 0.715 + s * 0.715, 0.072 + c * 0.928 + s * 0.072]]
    return matrix(p, m)

def gauss(plane, sigma):
    r = int(math.ceil(4 * sigma))
    k = np.exp(-np.arange(-r, r + 1) ** 2 / (2 * sigma * sigma))
    k /= k.sum()
    pad = np.pad(plane, ((r, r), (r, r)) + ((0, 0),) * (plane.ndim - 2))
    out = np.zeros_like(pad)
    for i in range(2 * r + 1):
        out[:, r:-r] += k[i] * pad[:, i:i + plane.shape[1]]
    out2 = np.zeros_like(pad)
    for i in range(2 * r + 1):
        out2[r:-r, :] += k[i] * out[i:i + plane.shape[0], :]
    return out2[r:-r, r:-r]

def cut(p):
    out = np.zeros_like(p)
    out[RY:RY + RH, RX:RX + RW] = p[RY:RY + RH, RX:RX + RW]
    return out

GREY = lambda o: [[0.2126 + 0.7874 * o, 0.7152 - 0.7152 * o, 0.0722 - 0.0722 * o],
                  [0.2126 - 0.2126 * o, 0.7152 + 0.2848 * o, 0.0722 - 0.0722 * o],
                  [0.2126 - 0.2126 * o, 0.7152 - 0.7152 * o, 0.0722 + 0.9278 * o]]
SEPIA = lambda o: [[0.393 + 0.607 * o, 0.769 - 0.769 * o, 0.189 - 0.189 * o],
                   [0.349 - 0.349 * o, 0.686 + 0.314 * o, 0.168 - 0.168 * o],
                   [0.272 - 0.272 * o, 0.534 - 0.534 * o, 0.131 + 0.869 * o]]
)PY";

// Runs the prelude, then the case's code, then a tail that rounds `out` to bytes and swaps it back
// to B, G, R, A. The unfiltered page goes in on stdin and the result comes back on stdout, 64 * 48
// * 4 = 12288 bytes when the script succeeds. A failed run is recorded together with the case's
// code.
std::vector<uint8_t> NumpyReference(const std::string& code) {
  std::string script = std::string(kNumpyPrelude) + code +
                       "\nq = np.clip(np.rint(out * 255), 0, 255).astype(np.uint8)[..., [2, 1, 0, 3]]\n"
                       "sys.stdout.buffer.write(q.tobytes())\n";
  std::string out;
  EXPECT_TRUE(testing_support::RunPython(script, Unfiltered(), out, 60)) << code;
  return std::vector<uint8_t>(out.begin(), out.end());
}

// Draws the standard content inside one effect over kEffectRect. The effect is already closed on
// return, so a test that wants to look at the open layer has to make its own context.
RefPtr<GraphicsContext> DrawFiltered(const std::vector<RxFilterEffect>& effects) {
  RefPtr<GraphicsContext> page = Page();
  SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
  rc->GCBeginFilterEffect(kEffectRect, effects);
  DrawContent(*rc);
  rc->GCEndFilterEffect();
  // Checks that the End matched the Begin; a leftover layer would mean the page does not yet hold
  // the result.
  EXPECT_EQ(rc->GetFilterDepth(), 0u);
  return page;
}

}  // namespace

TEST(RxRenderContextCGFilterTest, BlurCanvasCoversTheOutsetsAtScreenScale) {
  // Has to exist before the Begin, where the canvas is sized.
  ScreenScale retina(2);
  RefPtr<GraphicsContext> page = Page(200, 100);
  SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
  // A blur widens the rectangle by twice its deviation on each side: 2 * 3 = 6, so 100 by 50
  // becomes 112 by 62 starting at 4,4. At scale 2 that makes a canvas of 224 by 124 pixels.
  rc->GCBeginFilterEffect(RxFloatRect(10, 10, 100, 50), {Blur(3)});
  // Describes the innermost open effect, so its fields are read before GCEndFilterEffect closes
  // it.
  const RxRenderContextCG::FilterLayer* layer = rc->GetFilterLayer();
  ASSERT_TRUE(layer);
  ASSERT_TRUE(layer->canvas);
  EXPECT_EQ(layer->canvas->Width(), 224);
  EXPECT_EQ(layer->canvas->Height(), 124);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((std::vector<float>{layer->expandedX, layer->expandedY, layer->expandedWidth, layer->expandedHeight}),
            (std::vector<float>{4, 4, 112, 62}));
  // While the effect is open, drawing goes to the canvas; the page waits in savedContext and
  // becomes the current context again at the End.
  EXPECT_EQ(rc->GetPlatformContext(), layer->canvas.get());
  EXPECT_EQ(layer->savedContext.get(), page.get());
  // A flat area wider than the blur keeps its colour and lands in place.
  rc->GCFillRect(RxFloatRect(0, 0, 200, 100), RxColor(0xFF2040C0u), RxColorSpace{});
  rc->GCEndFilterEffect();
  EXPECT_EQ(rc->GetPlatformContext(), page.get());
  EXPECT_EQ(PixelAt(*page, 60, 35), (Bgra{0xC0, 0x40, 0x20, 0xFF}));
  // Colour beyond the outsets is not in the canvas: the corners lose a little.
  EXPECT_GE(PixelAt(*page, 10, 10).a, 240);
  EXPECT_GE(PixelAt(*page, 109, 59).a, 240);
  // The rectangle covers x 10 to 109 and y 10 to 59. The outsets only feed the blur: the first
  // pixel past an edge stays empty although the fill reached it.
  EXPECT_EQ(PixelAt(*page, 9, 35).a, 0);
  EXPECT_EQ(PixelAt(*page, 110, 35).a, 0);
  EXPECT_EQ(PixelAt(*page, 60, 60).a, 0);
}

TEST(RxRenderContextCGFilterTest, EachEffectMatchesTheNumpyReference) {
  // At scale 1 a canvas pixel matches a page pixel, so the comparison needs no allowance for
  // resampling.
  ScreenScale single(1);
  struct Case {
    const char* name;
    std::vector<RxFilterEffect> effects;
    // GREY and SEPIA take the share of the original colour that is kept, one minus the effect's
    // amount: grey scale 0.3 is GREY(0.7). The other helpers take the amount itself.
    const char* numpy;
    // Zero where the page must equal the unfiltered bytes, small where only rounding differs,
    // larger where the blur is an approximation.
    int tolerance;
  };
  // Inversion by a gives c * (1 - a) + (1 - c) * a: at 1 that is 1 - c, at 0.5 it is 0.5 whatever
  // the colour. The last case expects img without cut, because without an effective filter nothing
  // limits the content to the rectangle.
  const Case cases[] = {
      {"grey scale 1", {Effect(RxFilterEffect::kGrayscale, 1)}, "out = cut(matrix(img, GREY(0)))", 2},
      {"grey scale 0.3", {Effect(RxFilterEffect::kGrayscale, 0.3f)}, "out = cut(matrix(img, GREY(0.7)))", 2},
      {"grey scale above 1 clamps", {Effect(RxFilterEffect::kGrayscale, 4)}, "out = cut(matrix(img, GREY(0)))", 2},
      {"sepia 0.6", {Effect(RxFilterEffect::kSepia, 0.6f)}, "out = cut(matrix(img, SEPIA(0.4)))", 2},
      {"saturation 0.3", {Effect(RxFilterEffect::kSaturate, 0.3f)}, "out = cut(controls(img, sat=0.3))", 2},
      {"saturation 2", {Effect(RxFilterEffect::kSaturate, 2)}, "out = cut(controls(img, sat=2))", 2},
      {"hue rotation", {Effect(RxFilterEffect::kHueRotate, 1.2f)}, "out = cut(hue(img, 1.2))", 2},
      {"inversion 1", {Effect(RxFilterEffect::kInvert, 1)}, "out = cut(matrix(img, -np.eye(3), (1, 1, 1)))", 2},
      {"inversion 0.5 is half grey", {Effect(RxFilterEffect::kInvert, 0.5f)},
       "out = cut(matrix(img, 0 * np.eye(3), (0.5, 0.5, 0.5)))", 2},
      {"opacity 0.4", {Effect(RxFilterEffect::kOpacity, 0.4f)},
       "rgb, a = straight(img)\nout = cut(pre(rgb, a * 0.4))", 2},
      {"brightness 1.5", {Effect(RxFilterEffect::kBrightness, 1.5f)}, "out = cut(matrix(img, 1.5 * np.eye(3)))", 2},
      {"contrast 1.7", {Effect(RxFilterEffect::kContrast, 1.7f)}, "out = cut(controls(img, contrast=1.7))", 2},
      // Larger deviations blur with three boxes, within a few percent.
      {"blur 2", {Blur(2)}, "out = cut(gauss(img, 2))", 12},
      {"blur 4", {Blur(4)}, "out = cut(gauss(img, 4))", 12},
      {"blur 0.8", {Blur(0.8f)}, "out = cut(gauss(img, 0.8))", 3},
      {"effects in order", {Effect(RxFilterEffect::kInvert, 1), Effect(RxFilterEffect::kGrayscale, 1)},
       "out = cut(matrix(matrix(img, -np.eye(3), (1, 1, 1)), GREY(0)))", 3},
      {"none and unknown types draw unfiltered", {Effect(RxFilterEffect::kNone, 1), Effect(77, 1)}, "out = img",
       0},
  };
  for (const Case& c : cases) {
    RefPtr<GraphicsContext> page = DrawFiltered(c.effects);
    std::vector<uint8_t> want = NumpyReference(c.numpy);
    EXPECT_TRUE(graphics_test::Matches(*page, want, c.tolerance)) << c.name;
  }
}

TEST(RxRenderContextCGFilterTest, LoneDropShadowFallsBelowWithoutACanvas) {
  ScreenScale single(1);
  RefPtr<GraphicsContext> page = Page();
  SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
  // A single drop shadow needs no pixel processing, so it is expected to use a transparency layer
  // on the page with a shadow set, rather than a canvas.
  rc->GCBeginFilterEffect(kEffectRect, {DropShadow(1.5f, 3, 5, 0xC0000080u)});
  const RxRenderContextCG::FilterLayer* layer = rc->GetFilterLayer();
  ASSERT_TRUE(layer);
  EXPECT_FALSE(layer->canvas);
  EXPECT_TRUE(layer->shadowLayerOpen);
  // The layer groups the content, so the shadow is cast by the whole shape once and overlapping
  // rectangles do not shadow one another.
  EXPECT_EQ(page->TransparencyLayerDepth(), 1);
  DrawContent(*rc);
  rc->GCEndFilterEffect();
  EXPECT_EQ(page->TransparencyLayerDepth(), 0);
  // A shadow left on the page would also fall from whatever is drawn after the effect.
  EXPECT_FALSE(page->GetShadow());
  // The shadow is the content's alpha blurred with the deviation, moved right
  // and down, under the content; nothing is cut to the rectangle.
  std::vector<uint8_t> want = NumpyReference(
      "sh = np.zeros_like(img[..., 3])\n"
      "sh[5:, 3:] = gauss(img[..., 3], 1.5)[:-5, :-3]\n"
      "col = np.array([0, 0, 128 / 255, 1.0]) * (192 / 255)\n"
      "out = img + sh[..., None] * col * (1 - img[..., 3:4])\n");
  // In the reference, sh[5:, 3:] moves rows by dy 5 and columns by dx 3, and the factor of one
  // minus the content's alpha puts the shadow underneath.
  EXPECT_TRUE(graphics_test::Matches(*page, want, 8));
}

TEST(RxRenderContextCGFilterTest, DropShadowWithColourEffectsIsCutToTheRectangle) {
  ScreenScale single(1);
  // The reference holds only the last shadow of the list, and grey scale applies to it too,
  // although the shadow comes later in the list. The red one, 40 to the left, must not show.
  RefPtr<GraphicsContext> page = DrawFiltered(
      {DropShadow(9, -40, 2, 0xFFFF0000u), Effect(RxFilterEffect::kGrayscale, 1), DropShadow(1, 2, 3, 0xFF0000FFu)});
  std::vector<uint8_t> want = NumpyReference(
      "sh = np.zeros_like(img[..., 3])\n"
      "sh[3:, 2:] = gauss(img[..., 3], 1)[:-3, :-2]\n"
      "p = img + sh[..., None] * np.array([0, 0, 1, 1.0]) * (1 - img[..., 3:4])\n"
      "out = cut(matrix(p, GREY(0)))\n");
  EXPECT_TRUE(graphics_test::Matches(*page, want, 8));

  // The outsets cover both shadows: the first one's offset, the second's blur.
  RefPtr<GraphicsContext> other = Page();
  // A second page is needed because DrawFiltered has already closed its effect, and the outsets
  // can be read only while it is open.
  SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(other.get());
  // An offset widens only the side it points to: dx -40 makes the left 36 + 40 = 76 and leaves the
  // right at 36. The second shadow needs at most 2 * 2 + 3 = 7, so the larger value per side is
  // taken, not the sum.
  rc->GCBeginFilterEffect(kEffectRect, {DropShadow(9, -40, 2, 0xFFFF0000u), Effect(RxFilterEffect::kGrayscale, 1),
                                        DropShadow(1, 2, 3, 0xFF0000FFu)});
  const RxRenderContextCG::FilterLayer* layer = rc->GetFilterLayer();
  ASSERT_TRUE(layer && layer->canvas);
  // Blurs b = 18 and 2: left 2 * 18 + 40, top 36, right 36, bottom 36 + 2.
  EXPECT_EQ((std::vector<float>{layer->expandedX, layer->expandedY, layer->expandedWidth, layer->expandedHeight}),
            (std::vector<float>{10 - 76, 8 - 36, 40 + 76 + 36, 30 + 36 + 38}));
  // Ends the render with the effect still open; no GCEndFilterEffect is needed first.
  rc->StopRender();
}

TEST(RxRenderContextCGFilterTest, NestedEffectsDrawInnerIntoOuter) {
  ScreenScale single(1);
  RefPtr<GraphicsContext> page = Page();
  SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
  rc->GCBeginFilterEffect(kEffectRect, {Effect(RxFilterEffect::kGrayscale, 1)});
  // The inner effect must save this canvas, not the page, or its result would bypass the grey
  // scale.
  GraphicsContext* outer = rc->GetPlatformContext();
  // Runs from y 12 to 52, but the outer rectangle ends at 8 + 30 = 38, which leaves a height of
  // 26.
  rc->GCBeginFilterEffect(RxFloatRect(16, 12, 20, 40), {Effect(RxFilterEffect::kInvert, 1)});
  // The inner rectangle is cut to the outer canvas.
  EXPECT_EQ(rc->GetFilterLayer()->rect, RxFloatRect(16, 12, 20, 26));
  EXPECT_EQ(rc->GetFilterLayer()->savedContext.get(), outer);
  // One entry to start with and one for each open effect.
  EXPECT_EQ(rc->GetStateDepth(), 3u);
  // What the inner effect draws outside its rectangle is cut.
  DrawContent(*rc);
  rc->GCEndFilterEffect();
  EXPECT_EQ(rc->GetPlatformContext(), outer);
  rc->GCEndFilterEffect();
  EXPECT_EQ(rc->GetPlatformContext(), page.get());
  EXPECT_EQ(rc->GetStateDepth(), 1u);
  // Numpy indexes rows first: [12:38, 16:36] is the inner rectangle after the cut. The inversion
  // is confined to it, then the outer grey scale runs over the result.
  std::vector<uint8_t> want = NumpyReference(
      "p = np.zeros_like(img)\n"
      "p[12:38, 16:36] = matrix(img, -np.eye(3), (1, 1, 1))[12:38, 16:36]\n"
      "out = cut(matrix(p, GREY(0)))\n");
  EXPECT_TRUE(graphics_test::Matches(*page, want, 3));
}

TEST(RxRenderContextCGFilterTest, EffectsThatChangeNothingOnlyKeepTheirStateEntry) {
  ScreenScale single(1);
  // Compared byte for byte below, with no tolerance, since these cases must leave the drawing as
  // it is.
  const std::string plain = Unfiltered();
  struct Case {
    const char* name;
    RxFloatRect rect;
    std::vector<RxFilterEffect> effects;
  };
  // Either the list has nothing to apply or the rectangle covers nothing of the page: 100,100 lies
  // beyond 64 by 48, and a zero, negative or NaN size has no area. Such a rectangle does not cut
  // the content either.
  const Case cases[] = {
      {"only type 0", kEffectRect, {Effect(RxFilterEffect::kNone, 1), Effect(RxFilterEffect::kNone, 0)}},
      {"no effects", kEffectRect, {}},
      {"outside the clip", RxFloatRect(100, 100, 20, 20), {Blur(2), DropShadow(2, 1, 1, 0xFF000000u)}},
      {"zero width", RxFloatRect(10, 8, 0, 30), {Effect(RxFilterEffect::kInvert, 1)}},
      {"negative height", RxFloatRect(10, 8, 40, -30), {Effect(RxFilterEffect::kInvert, 1)}},
      {"not a number", RxFloatRect(std::nanf(""), 8, 40, 30), {Effect(RxFilterEffect::kInvert, 1)}},
  };
  for (const Case& c : cases) {
    RefPtr<GraphicsContext> page = Page();
    SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
    rc->GCBeginFilterEffect(c.rect, c.effects);
    ASSERT_TRUE(rc->GetFilterLayer());
    EXPECT_FALSE(rc->GetFilterLayer()->canvas) << c.name;
    EXPECT_FALSE(rc->GetFilterLayer()->shadowLayerOpen) << c.name;
    // The Begin adds its entry even when it does nothing, so that the matching End removes that
    // one and not an entry of the caller's.
    EXPECT_EQ(rc->GetStateDepth(), 2u) << c.name;
    EXPECT_EQ(page->TransparencyLayerDepth(), 0) << c.name;
    DrawContent(*rc);
    rc->GCEndFilterEffect();
    EXPECT_EQ(rc->GetStateDepth(), 1u) << c.name;
    // EXPECT_TRUE on the comparison keeps a failure from printing two strings of 12288 raw bytes.
    EXPECT_TRUE(Bytes(*page) == plain) << c.name;
  }
}

TEST(RxRenderContextCGFilterTest, HostileParametersStayBounded) {
  ScreenScale single(1);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
  struct Case {
    const char* name;
    std::vector<RxFilterEffect> effects;
    // Whether a canvas is expected. A lone drop shadow goes without one even when its numbers are
    // extreme; the other lists must open one, NaN amounts included.
    bool canvas;
  };
  const Case cases[] = {
      {"huge blur", {Blur(1e30f)}, true},
      {"infinite blur", {Blur(inf)}, true},
      {"blur not a number", {Blur(nan)}, true},
      {"negative blur", {Blur(-5)}, true},
      {"amount not a number", {Effect(RxFilterEffect::kBrightness, nan)}, true},
      {"infinite amount", {Effect(RxFilterEffect::kContrast, inf), Effect(RxFilterEffect::kHueRotate, -inf)}, true},
      {"extreme amounts",
       {Effect(RxFilterEffect::kSaturate, 3e38f), Effect(RxFilterEffect::kContrast, -3e38f),
        Effect(RxFilterEffect::kHueRotate, 3e38f), Effect(RxFilterEffect::kBrightness, -3e38f)},
       true},
      {"huge shadow", {DropShadow(1e30f, 1e30f, -1e30f, 0xFF000000u)}, false},
      {"shadow not a number", {DropShadow(nan, nan, inf, 0xFF000000u)}, false},
      {"huge shadow with a colour effect", {DropShadow(inf, -1e38f, 1e38f, 0xFF000000u), Effect(1, 1)}, true},
  };
  for (const Case& c : cases) {
    RefPtr<GraphicsContext> page = Page();
    SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
    rc->GCBeginFilterEffect(kEffectRect, c.effects);
    const RxRenderContextCG::FilterLayer* layer = rc->GetFilterLayer();
    ASSERT_TRUE(layer);
    EXPECT_EQ(static_cast<bool>(layer->canvas), c.canvas) << c.name;
    if (layer->canvas) {
      // Widened before multiplying, so that the product cannot wrap in 32 bits and pass by
      // accident.
      EXPECT_LE(static_cast<uint64_t>(layer->canvas->Width()) * layer->canvas->Height() * 4,
                rc->GetEffectBudget()->GetLimits().maxBytes)
          << c.name;
      // An infinite or NaN outset would make the expanded size non-finite too, so this shows that
      // the parameters were bounded before the geometry was computed.
      EXPECT_TRUE(std::isfinite(layer->expandedWidth) && std::isfinite(layer->expandedHeight)) << c.name;
    }
    DrawContent(*rc);
    rc->GCEndFilterEffect();
    // What the effect took from the budget must be back once it is closed.
    EXPECT_EQ(rc->GetEffectBudget()->GetUsedBytes(), 0u) << c.name;
    EXPECT_EQ(page->TransparencyLayerDepth(), 0) << c.name;
    // Whatever the parameters, colour outside the effect never appears and
    // every pixel stays a valid premultiplied one.
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        Bgra p = PixelAt(*page, x, y);
        // Premultiplied colour can never exceed its alpha. ASSERT stops at the first bad pixel
        // instead of reporting up to 3072 of them.
        ASSERT_TRUE(p.b <= p.a && p.g <= p.a && p.r <= p.a) << c.name << " at " << x << "," << y;
      }
  }
}

TEST(RxRenderContextCGFilterTest, DeepNestingStaysWithinTheEffectBudget) {
  ScreenScale retina(2);
  RefPtr<GraphicsContext> page = Page();
  SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
  const int depth = 3000;
  int canvases = 0;
  for (int i = 0; i < depth; ++i) {
    rc->GCBeginFilterEffect(RxFloatRect(0, 0, kW, kH), {Blur(3), DropShadow(2, 1, 1, 0x80000000u)});
    // A Begin that gets no canvas is still a level of nesting, so the loop goes on and only the
    // count tells the two apart.
    if (rc->GetFilterLayer()->canvas) ++canvases;
    ASSERT_LE(rc->GetEffectBudget()->GetUsedBytes(), rc->GetEffectBudget()->GetLimits().maxBytes);
  }
  // Both bounds matter: zero canvases would mean effects never ran, and 3000 would mean the budget
  // never refused one.
  EXPECT_GT(canvases, 0);
  EXPECT_LT(canvases, depth);
  rc->GCFillRect(RxFloatRect(20, 20, 8, 8), RxColor(0xFF00FF00u), RxColorSpace{});
  // All 3000 levels are still open here, so StopRender has to unwind the ones with a canvas as
  // well as the ones without, and return their bytes.
  rc->StopRender();
  EXPECT_EQ(rc->GetFilterDepth(), 0u);
  EXPECT_EQ(rc->GetStateDepth(), 1u);
  EXPECT_EQ(rc->GetEffectBudget()->GetUsedBytes(), 0u);
  EXPECT_EQ(rc->GetPlatformContext(), page.get());
  EXPECT_EQ(page->TransparencyLayerDepth(), 0);
}

TEST(RxRenderContextCGFilterTest, SurfacesBeyondTheEffectBudgetAreSkippedAndTheContentStillDraws) {
  ScreenScale single(1);
  // One page-sized group or canvas: the page's pixels, four bytes each.
  constexpr uint64_t kSurface = uint64_t{kW} * kH * 4;
  using Begin = std::function<void(RxRenderContextCG&)>;
  // Both kinds of begin share one signature, so the loop below can drive layers and filters alike.
  const Begin layer = [](RxRenderContextCG& rc) { rc.GCBeginTransparencyLayer(1); };
  // The returned function holds its own copy of the list, because the parameter is gone by the
  // time it is called.
  const auto filter = [](std::vector<RxFilterEffect> effects) {
    return [effects](RxRenderContextCG& rc) { rc.GCBeginFilterEffect(RxFloatRect(0, 0, kW, kH), effects); };
  };
  // Each limit pair leaves one bound out of reach, so the other decides. With room for 3.5
  // surfaces, three fit and a fourth would need 4; with exactly two, both fit. An inversion of 0
  // leaves colours alone yet still takes a canvas, unlike type kNone.
  const struct {
    const char* name;
    Begin begin;
    bool isLayer;
    RxEffectBudget::Limits limits;
    uint32_t surfaces;  // opened before the budget refuses
  } cases[] = {
      {"layers, depth", layer, true, {uint64_t{1} << 30, 5}, 5},
      {"layers, bytes", layer, true, {3 * kSurface + kSurface / 2, 64}, 3},
      {"colour filters, depth", filter({Effect(RxFilterEffect::kInvert, 0)}), false, {uint64_t{1} << 30, 4}, 4},
      {"colour filters, bytes", filter({Effect(RxFilterEffect::kInvert, 0)}), false, {2 * kSurface, 64}, 2},
      {"drop shadows, depth", filter({DropShadow(0, 2, 2, 0xFF000000u)}), false, {uint64_t{1} << 30, 4}, 4},
      // Each filter opens a canvas and a shadow layer; the third gets its
      // canvas only.
      {"canvas and shadow, depth",
       filter({Effect(RxFilterEffect::kInvert, 0), DropShadow(0, 2, 2, 0xFF000000u)}),
       false,
       {uint64_t{1} << 30, 5},
       5},
  };
  // More than the largest number of surfaces above, so each case runs into its limit.
  constexpr int kLevels = 20;
  for (const auto& c : cases) {
    RefPtr<GraphicsContext> page = Page();
    // Taken before the render context exists, so that the check at the end covers what the context
    // itself saves.
    const int saves = page->SaveDepth();
    SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
    const SmartPointer<RxEffectBudget>& budget = rc->GetEffectBudget();
    // Set before the first Begin, so that nothing has been charged under other limits.
    budget->SetLimits(c.limits);
    // Made anew for each case, so the count of lines at the end belongs to that case alone.
    testing_support::LogCapture log;
    for (int i = 0; i < kLevels; ++i) {
      c.begin(*rc);
      ASSERT_LE(budget->GetUsedBytes(), c.limits.maxBytes) << c.name;
      ASSERT_LE(budget->GetDepth(), c.limits.maxDepth) << c.name;
    }
    EXPECT_EQ(c.surfaces, budget->GetDepth()) << c.name;
    // Transparency layers sit on the page, so its depth equals the number of surfaces. A filter's
    // surface may be a canvas, which that depth does not count.
    if (c.isLayer) {
      EXPECT_EQ(static_cast<int>(c.surfaces), page->TransparencyLayerDepth()) << c.name;
    }
    // An inverted white, or white in as many layers as were made.
    rc->GCFillRect(RxFloatRect(20, 20, 10, 10), RxColor(0xFFFFFFFFu), RxColorSpace{});
    // Twenty Ends for twenty Begins: a level that the budget refused must be closed as well, or
    // the state depth would not return to 1.
    for (int i = 0; i < kLevels; ++i) c.isLayer ? rc->GCEndTransparencyLayer() : rc->GCEndFilterEffect();
    EXPECT_EQ(1u, rc->GetStateDepth()) << c.name;
    EXPECT_EQ(0u, rc->GetFilterDepth()) << c.name;
    EXPECT_EQ(page.get(), rc->GetPlatformContext()) << c.name;
    EXPECT_EQ(0, page->TransparencyLayerDepth()) << c.name;
    EXPECT_EQ(saves, page->SaveDepth()) << c.name;
    EXPECT_EQ(0u, budget->GetUsedBytes()) << c.name;
    EXPECT_EQ(0u, budget->GetDepth()) << c.name;
    // The peak survives the Ends and shows that the limit was reached but not passed.
    EXPECT_EQ(c.surfaces, budget->GetPeakDepth()) << c.name;
    // Alpha alone is compared: neither the layers nor these filters change it, so opaque white
    // stays opaque however many surfaces were opened.
    EXPECT_EQ(255, PixelAt(*page, 25, 25).a) << c.name;
    size_t lines = 0;
    // Adds one for each line that mentions the budget. A single line is expected although at least
    // fifteen begins in each case found no room.
    for (const std::string& line : log.Lines()) lines += line.find("effect budget") != std::string::npos;
    EXPECT_EQ(1u, lines) << c.name;
  }
}

TEST(RxRenderContextCGFilterTest, ShadowsInsideACanvasFallBelowTheShape) {
  ScreenScale single(1);
  // A shadow set by the trace inside a filter goes down the page as it does
  // outside one, though the canvas's rows run the other way.
  for (bool filtered : {false, true}) {
    RefPtr<GraphicsContext> page = Page();
    SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
    // Opacity 1 changes no pixel, so the same three samples must hold with and without the filter.
    if (filtered) rc->GCBeginFilterEffect(RxFloatRect(0, 0, kW, kH), {Effect(RxFilterEffect::kOpacity, 1)});
    // With no blur the shadow has hard edges, and exact colours can be checked.
    rc->GCSetShadow(RxFloatSize(0, 6), 0, RxColor(0xFF0000FFu), RxColorSpace{}, true);
    rc->GCFillRect(RxFloatRect(10, 10, 10, 4), RxColor(0xFFFF0000u), RxColorSpace{});
    rc->StopRender();
    // The shape covers y 10 to 14 and its shadow y 16 to 20. A shadow thrown the wrong way would
    // cover y 4 to 8, which the sample at y 6 would catch.
    EXPECT_EQ(PixelAt(*page, 15, 12), (Bgra{0, 0, 255, 255})) << filtered;
    EXPECT_EQ(PixelAt(*page, 15, 18), (Bgra{255, 0, 0, 255})) << filtered;
    EXPECT_EQ(PixelAt(*page, 15, 6).a, 0) << filtered;
  }
}

TEST(RxRenderContextCGFilterTest, ShadowsOnAFlippedBottomUpContextFallBelow) {
  ScreenScale single(1);
  // The layout of a view's drawing context: bottom-up rows, flipped CTM.
  RefPtr<GraphicsContext> page = GraphicsContext::CreateBitmap(kW, kH);
  // Translate first, then scale, so that y lands at 48 - y. In the reverse order the content would
  // fall outside the bitmap.
  page->TranslateCTM(0, kH);
  page->ScaleCTM(1, -1);
  SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
  rc->GCSetShadow(RxFloatSize(0, 6), 0, RxColor(0xFF0000FFu), RxColorSpace{}, true);
  rc->GCFillRect(RxFloatRect(10, 10, 10, 4), RxColor(0xFFFF0000u), RxColorSpace{});
  // Same shape and offset as above, 30 further right, but with the shadow coming from a filter;
  // the loop below checks both at the same heights.
  rc->GCBeginFilterEffect(RxFloatRect(30, 0, 30, kH), {DropShadow(0, 0, 6, 0xFF0000FFu)});
  // The shadow set earlier would otherwise still apply, and blue at x 45 could come from it
  // instead of from the filter.
  rc->GCClearShadow();
  rc->GCFillRect(RxFloatRect(40, 10, 10, 4), RxColor(0xFFFF0000u), RxColorSpace{});
  rc->StopRender();
  // Memory rows run top to bottom on screen here.
  for (int x : {15, 45}) {
    EXPECT_EQ(PixelAt(*page, x, 12), (Bgra{0, 0, 255, 255})) << x;
    EXPECT_EQ(PixelAt(*page, x, 18), (Bgra{255, 0, 0, 255})) << x;
    EXPECT_EQ(PixelAt(*page, x, 6).a, 0) << x;
  }
}

TEST(RxRenderContextCGFilterTest, PaintSetBeforeTheBeginCarriesIntoTheCanvas) {
  ScreenScale single(1);
  RefPtr<GraphicsContext> page = Page();
  SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
  // Set on the page, before a canvas exists. The canvas is a separate context, so these values
  // must be carried over for the calls below that name no colour.
  rc->GCSetFillColor(RxColor(0xFF2080C0u), RxColorSpace{});
  rc->GCSetStrokeColor(RxColor(0xFF00FF00u), RxColorSpace{});
  rc->GCSetStrokeThickness(4);
  rc->GCSetAlpha(0.5f);
  rc->GCBeginFilterEffect(RxFloatRect(0, 0, kW, kH), {Effect(RxFilterEffect::kOpacity, 1)});
  rc->GCFillRect(RxFloatRect(4, 4, 10, 10));
  // The line is centred on the edge: with width 4 the left side covers x 28 to 32, which takes in
  // the sample at 30 and leaves the middle empty.
  rc->GCStrokeRect(RxFloatRect(30, 10, 20, 20), 4);
  rc->GCEndFilterEffect();
  // The page's alpha applies once, to the whole result.
  const auto near = [](Bgra a, Bgra b) {
    // Half of 255 is 127.5, so one step of difference is allowed for rounding.
    return std::abs(a.b - b.b) <= 1 && std::abs(a.g - b.g) <= 1 && std::abs(a.r - b.r) <= 1 && std::abs(a.a - b.a) <= 1;
  };
  // 0xFF2080C0 at half alpha, premultiplied: blue C0 becomes 60, green 80 becomes 40, red 20
  // becomes 10 and alpha FF becomes 80. Applied both in the canvas and on the page, alpha would
  // drop to about 40.
  EXPECT_PRED2(near, PixelAt(*page, 8, 8), (Bgra{0x60, 0x40, 0x10, 0x80}));
  EXPECT_PRED2(near, PixelAt(*page, 30, 20), (Bgra{0, 0x80, 0, 0x80}));
  EXPECT_EQ(PixelAt(*page, 40, 20).a, 0);
}
