/*
 * Covers gradients from wire bytes to colours and cairo patterns. The first tests fill a gradient
 * info by hand and ask for colours, which exercises the sorting of stops, interpolation and the
 * remembered search position. The fixture tests announce a gradient, deliver packages to it and
 * drain the shared runner before they look at the result. The last test shows that a holder of the
 * earlier state is moved to a clone when a package changes the live gradient.
 */
#include "remote/replay/RxGradient.h"

#include <gtest/gtest.h>

#include <cairo.h>

#include <string>
#include <vector>

#include "testing/Hex.h"
#include "testing/render/RenderCommandEncoder.h"
#include "tests/remote/RxTestSupport.h"

namespace quorvex {
namespace {

using testing_support::HexBytes;
using testing_support::RenderCommandBody;
namespace tagged = testing_support::tagged;

constexpr uint32_t kGradientId = 61;

struct Rgba {
  float r, g, b, a;
};

RxGradientColorStop Stop(float offset, Rgba c) { return RxGradientColorStop{offset, c.r, c.g, c.b, c.a}; }

constexpr Rgba kRed{1, 0, 0, 1};
constexpr Rgba kBlue{0, 0, 1, 1};
constexpr Rgba kA{0.1f, 0.2f, 0.3f, 0.4f};
constexpr Rgba kB{0.5f, 0.6f, 0.7f, 0.8f};
constexpr Rgba kC{0.9f, 0.8f, 0.7f, 0.6f};
constexpr Rgba kD{0.2f, 0.2f, 0.2f, 1.0f};

// Takes the info by non-const reference because a lookup may update state in it, such as
// searchHint.
std::vector<float> ColorAt(RxGradientCGInfo& info, float t) {
  float out[4];
  info.ColorAt(t, out);
  return {out[0], out[1], out[2], out[3]};
}

// The size check must come first, since the four reads below index the vector directly.
void ExpectColor(const std::vector<float>& actual, Rgba expected) {
  ASSERT_EQ(4u, actual.size());
  EXPECT_NEAR(expected.r, actual[0], 1e-6);
  EXPECT_NEAR(expected.g, actual[1], 1e-6);
  EXPECT_NEAR(expected.b, actual[2], 1e-6);
  EXPECT_NEAR(expected.a, actual[3], 1e-6);
}

// Linear interpolation per channel: f = 0 gives x and f = 1 gives y.
Rgba Mix(Rgba x, Rgba y, float f) {
  return {x.r + f * (y.r - x.r), x.g + f * (y.g - x.g), x.b + f * (y.b - x.b), x.a + f * (y.a - x.a)};
}

TEST(RxGradientColors, ColourAtT) {
  struct Case {
    std::string name;
    std::vector<RxGradientColorStop> stops;
    float t;
    Rgba expected;
  };
  // For the case just before equal offsets, t = 0.49 lies between stops 0 and 0.5, so the fraction
  // is 0.49 / 0.5 = 0.98 of the way from kA to kB. At exactly 0.5 the second of the two equal
  // stops wins, which also fixes that sorting must keep their received order.
  const std::vector<Case> cases = {
      {"between two stops", {Stop(0, kRed), Stop(1, kBlue)}, 0.25f, {0.75f, 0, 0.25f, 1}},
      {"received out of order", {Stop(1, kBlue), Stop(0, kRed)}, 0.25f, {0.75f, 0, 0.25f, 1}},
      {"equal offsets: the later one", {Stop(0, kA), Stop(0.5f, kB), Stop(0.5f, kC), Stop(1, kD)}, 0.5f, kC},
      {"just before equal offsets", {Stop(0, kA), Stop(0.5f, kB), Stop(0.5f, kC), Stop(1, kD)}, 0.49f,
       Mix(kA, kB, 0.98f)},
      {"below 0", {Stop(0.2f, kA), Stop(0.8f, kB)}, -1, kA},
      {"above 1", {Stop(0.2f, kA), Stop(0.8f, kB)}, 2, kB},
      {"before the first stop", {Stop(0.2f, kA), Stop(0.8f, kB)}, 0.1f, kA},
      {"after the last stop", {Stop(0.2f, kA), Stop(0.8f, kB)}, 0.9f, kB},
      {"single stop", {Stop(0.3f, kC)}, 0.7f, kC},
      {"no stops", {}, 0.5f, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh info per case keeps the search hint of one case from influencing the next.
    SmartPointer<RxGradientCGInfo> info(new RxGradientCGInfo);
    info->stops = c.stops;
    ExpectColor(ColorAt(*info, c.t), c.expected);
  }
}

TEST(RxGradientColors, SearchContinuesFromTheHintAndRestartsBehindIt) {
  SmartPointer<RxGradientCGInfo> info(new RxGradientCGInfo);
  // The stops are 0.25 apart. For t = 0.8 the segment starts at stop 3 (0.75), the fraction is
  // 0.05 / 0.25 = 0.2, and the hint becomes 3, the index of the segment's lower stop.
  info->stops = {Stop(0, kA), Stop(0.25f, kB), Stop(0.5f, kC), Stop(0.75f, kD), Stop(1, kA)};
  ExpectColor(ColorAt(*info, 0.8f), Mix(kD, kA, 0.2f));
  EXPECT_EQ(3u, info->searchHint);
  // Falling t: the hint is above t, so the search starts over.
  ExpectColor(ColorAt(*info, 0.3f), Mix(kB, kC, 0.2f));
  EXPECT_EQ(1u, info->searchHint);
  // Now t lies above the hinted stop 1 (0.25), so the search can move forward from there to stop
  // 2, with the fraction 0.1 / 0.25 = 0.4.
  ExpectColor(ColorAt(*info, 0.6f), Mix(kC, kD, 0.4f));
  EXPECT_EQ(2u, info->searchHint);
}

class RxGradientTest : public RxContextFixture {
 protected:
  void SetUp() override {
    RxContextFixture::SetUp();
    ASSERT_TRUE(m_rep->Announce(kGradientId, PackValue(static_cast<int>(RxContextType::kGradient))));
    SmartPointer<RxGradient> gradient = m_context->GetObject<RxGradient>(kGradientId);
    ASSERT_TRUE(gradient);
    // GetObject hands back the base type. The cast relies on the context creating an RxGradientCG
    // for the kGradient type.
    m_gradient = static_cast<RxGradientCG*>(gradient.get());
  }

  void TearDown() override {
    // The test's reference goes first, then an empty task makes a round trip through the socket
    // thread before the base fixture is torn down.
    m_gradient = nullptr;
    EXPECT_TRUE(m_rep->RunOnSocketThread([] {}));
    RxContextFixture::TearDown();
  }

  // Draining makes the package's effect visible to the checks that follow. A failed ASSERT in here
  // leaves this helper, not the calling test.
  void Send(const std::vector<uint8_t>& package) {
    ASSERT_TRUE(m_rep->DeliverPackage(kGradientId, package));
    ASSERT_TRUE(DrainSharedRunner());
  }

  // A set-gradient package; stops is one tagged value.
  static std::vector<uint8_t> SetGradient(bool radial, float x0, float y0, float x1, float y1, float r0, float r1,
                                          const std::vector<uint8_t>& stops) {
    // The 0 is the leading byte that selects set-gradient; set-transform packages in the tests
    // below start with 1. The byte after the stops is the spread method, and the matrix comes
    // last, so cutting the end of the package damages the matrix.
    return RenderCommandBody(0)
        .Bool(radial)
        .FloatPoint(x0, y0)
        .FloatPoint(x1, y1)
        .F32(r0)
        .F32(r1)
        .Raw(stops)
        .U8(0)
        .Raw(tagged::Blob(tagged::IdentityMatrix()))
        .Bytes();
  }
  static std::vector<uint8_t> StopBlob(float offset, Rgba c) {
    std::vector<uint8_t> bytes = RenderCommandBody(0).F32(offset).F32(c.r).F32(c.g).F32(c.b).F32(c.a).Bytes();
    // RenderCommandBody begins with a type byte, which a stop does not have. Without it the blob
    // holds five floats, 20 bytes: the offset, then red, green, blue and alpha.
    bytes.erase(bytes.begin());
    return tagged::Blob(bytes);
  }

  // Fetches the info from the gradient on each call, because a later set-gradient package may have
  // replaced it.
  std::vector<float> CurrentColorAt(float t) { return ColorAt(*m_gradient->GetInfo(), t); }

  SmartPointer<RxGradientCG> m_gradient;
};

TEST_F(RxGradientTest, LinearGradientFromItsWireBytes) {
  // Until a set-gradient package arrives there is no shading to draw with.
  EXPECT_FALSE(m_gradient->GetShading());
  // Linear from (0, 0) to (100, 0), stops (0, red) and (1, blue), pad, identity.
  Send(HexBytes("00 00 0e08 00000000 00000000 0e08 0000c842 00000000 00000000 00000000"
                " 0f02 0e14 00000000 0000803f 00000000 00000000 0000803f"
                " 0e14 0000803f 00000000 00000000 0000803f 0000803f 02 0e01 00"));
  ASSERT_TRUE(m_gradient->GetShading());
  const RxGradientCGInfo& info = *m_gradient->GetInfo();
  EXPECT_FALSE(info.radial);
  EXPECT_EQ(100.0f, info.endPoint[0]);
  // The byte 02 that follows the two stops in the package is the spread method, and it turns into
  // cairo's pad extend below.
  EXPECT_EQ(2, info.spreadMethod);
  EXPECT_EQ(2u, info.stops.size());
  ExpectColor(CurrentColorAt(0.25f), {0.75f, 0, 0.25f, 1});

  cairo_pattern_t* pattern = m_gradient->GetShading()->CreateCairoPattern();
  EXPECT_EQ(CAIRO_PATTERN_TYPE_LINEAR, cairo_pattern_get_type(pattern));
  EXPECT_EQ(CAIRO_EXTEND_PAD, cairo_pattern_get_extend(pattern));
  // The caller owns the pattern that CreateCairoPattern returns and has to destroy it.
  cairo_pattern_destroy(pattern);
}

TEST_F(RxGradientTest, RadialGeometryAndTransform) {
  // Of the 16 values, those at 0, 1, 4, 5, 12 and 13 become a, b, c, d, tx and ty of the affine
  // transform: 2, 0, 0, 3, 7 and 8.
  const double m[16] = {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1, 0, 7, 8, 0, 1};
  Send(RenderCommandBody(0)
           .Bool(true)
           .FloatPoint(10, 20)
           .FloatPoint(30, 40)
           .F32(0)
           .F32(50)
           .Raw(tagged::Array({StopBlob(0, kRed), StopBlob(1, kBlue)}))
           .U8(1)
           .Matrix(m)
           .Bytes());
  ASSERT_TRUE(m_gradient->GetShading());
  cairo_pattern_t* pattern = m_gradient->GetShading()->CreateCairoPattern();
  double x0, y0, r0, x1, y1, r1;
  ASSERT_EQ(CAIRO_STATUS_SUCCESS, cairo_pattern_get_radial_circles(pattern, &x0, &y0, &r0, &x1, &y1, &r1));
  EXPECT_EQ((std::vector<double>{10, 20, 0, 30, 40, 50}), (std::vector<double>{x0, y0, r0, x1, y1, r1}));
  cairo_pattern_destroy(pattern);
  const platform::AffineTransform t = m_gradient->GetCGAffineTransform();
  EXPECT_EQ((std::vector<double>{2, 0, 0, 3, 7, 8}), (std::vector<double>{t.a, t.b, t.c, t.d, t.tx, t.ty}));

  // A set-transform package changes nothing on the device.
  const double other[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 99, 99, 0, 1};
  Send(RenderCommandBody(1).Matrix(other).Bytes());
  // The offset is still 7 from the set-gradient package, not the 99 just sent.
  EXPECT_EQ(7, m_gradient->GetCGAffineTransform().tx);
}

TEST_F(RxGradientTest, MalformedStops) {
  // A 16-byte element reads as a transparent black stop at 0.
  std::vector<uint8_t> shortStop = StopBlob(0.5f, kRed);
  shortStop.resize(shortStop.size() - 4);
  // Byte 0 of the blob is its tag and byte 1 its length. The length has to follow the cut from 20
  // to 16, so that the array stays well formed and just the stop has the wrong size.
  shortStop[1] = 16;
  Send(SetGradient(false, 0, 0, 1, 0, 0, 0, tagged::Array({shortStop})));
  ASSERT_EQ(1u, m_gradient->GetInfo()->stops.size());
  EXPECT_EQ(RxGradientColorStop{}, m_gradient->GetInfo()->stops[0]);
  // Not an array: no stops, transparent everywhere.
  Send(SetGradient(false, 0, 0, 1, 0, 0, 0, tagged::Blob(std::vector<uint8_t>(20, 0x3f))));
  EXPECT_TRUE(m_gradient->GetInfo()->stops.empty());
  ExpectColor(CurrentColorAt(0.5f), {0, 0, 0, 0});
}

TEST_F(RxGradientTest, LaterStopsInReverseOrderAreSortedAgain) {
  Send(SetGradient(false, 0, 0, 1, 0, 0, 0, tagged::Array({StopBlob(0, kRed), StopBlob(1, kBlue)})));
  // This lookup puts the first stops in order. The next package must not inherit that sorted
  // state: its stops arrive as 1 then 0, and without a new sort the colour at 0.25 would be wrong.
  ExpectColor(CurrentColorAt(0.25f), {0.75f, 0, 0.25f, 1});
  Send(SetGradient(false, 0, 0, 1, 0, 0, 0, tagged::Array({StopBlob(1, kRed), StopBlob(0, kBlue)})));
  ExpectColor(CurrentColorAt(0.25f), {0.25f, 0, 0.75f, 1});
}

TEST_F(RxGradientTest, ATraceKeepsTheGradientItDrew) {
  Send(SetGradient(false, 0, 0, 1, 0, 0, 0, tagged::Array({StopBlob(0, kRed), StopBlob(1, kBlue)})));
  // Points at the live gradient for now. When a package is about to change the gradient, the
  // pointer is redirected to a clone holding the earlier state.
  RxVersionPointerT<RxGradient> drawn(m_gradient.get());

  // Cut short (the matrix is missing): no clone, nothing applied.
  std::vector<uint8_t> cut = SetGradient(false, 0, 0, 1, 0, 0, 0, tagged::Array({StopBlob(0, kA)}));
  // The identity matrix takes the last three bytes, seen as 0e 01 00 in the wire test above.
  cut.resize(cut.size() - 3);
  Send(cut);
  EXPECT_EQ(m_gradient.get(), drawn.Get());

  Send(SetGradient(false, 0, 0, 1, 0, 0, 0, tagged::Array({StopBlob(0, kA)})));
  ASSERT_NE(m_gradient.get(), drawn.Get());
  auto* clone = static_cast<RxGradientCG*>(drawn.Get());
  EXPECT_TRUE(clone->IsCloneObject());
  EXPECT_EQ(kGradientId, clone->ObjectId());
  ASSERT_TRUE(clone->GetShading());
  // The clone keeps the object id but must have an info of its own, or the new single stop would
  // show through in the old drawing.
  EXPECT_NE(m_gradient->GetInfo().get(), clone->GetInfo().get());
  ExpectColor(ColorAt(*clone->GetInfo(), 0.25f), {0.75f, 0, 0.25f, 1});
  ExpectColor(CurrentColorAt(0.25f), kA);

  // A set-transform package also versions.
  RxVersionPointerT<RxGradient> second(m_gradient.get());
  Send(RenderCommandBody(1).Raw(tagged::Blob(tagged::IdentityMatrix())).Bytes());
  // Versioning happens for this package too, although the transform it carries is not applied.
  EXPECT_NE(m_gradient.get(), second.Get());
}

}  // namespace
}  // namespace quorvex
