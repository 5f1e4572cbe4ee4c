// The damage between two frames: changed tiles joined into few rectangles,
// bounded in number, and whole frames where nothing can be compared.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/presenter/DamageTracker.h"

namespace platform::presenter {
namespace {

// A pixel position in the frame, counted from the top left; a tile index is the position divided
// by the tile size.
struct Change {
  int x, y;
};

struct DiffCase {
  const char* name;
  int width, height;
  std::vector<Change> changes;  // pixels that differ
  std::vector<PixelRect> expected;
};

// Each case compares two raw buffers through the static Diff, so no tracker state is carried from
// one case to the next.
class DamageDiffTest : public ::testing::TestWithParam<DiffCase> {};

TEST_P(DamageDiffTest, CoversEveryChangedPixelWithFewRectangles) {
  const DiffCase& c = GetParam();
  // Rows padded past the width: padding never counts.
  const size_t stride = static_cast<size_t>(c.width) * 4 + 12;
  // Both frames start out byte for byte equal, so Diff can only find what the next two lines write
  // into b.
  std::vector<uint8_t> a(stride * c.height, 0x55), b = a;
  // The pixels of a row end at width * 4, so this byte lies in the 12 bytes of padding. Counting
  // it would damage the right edge of every case, "Unchanged" included.
  for (size_t y = 0; y < static_cast<size_t>(c.height); ++y) b[y * stride + c.width * 4 + 3] = 0x99;
  // XOR with 0xFF changes the byte whatever it held, but naming the same pixel twice in a case
  // would restore it.
  for (const Change& p : c.changes) b[static_cast<size_t>(p.y) * stride + p.x * 4 + 1] ^= 0xFF;
  std::vector<PixelRect> damage = DamageTracker::Diff(a.data(), stride, b.data(), stride, c.width, c.height);
  EXPECT_EQ(damage, c.expected);
  // Checked apart from the expected list, so a wrong table entry cannot hide an uncovered pixel.
  // Rectangles are half open: x + width is already outside.
  for (const Change& p : c.changes) {
    bool covered = false;
    for (const PixelRect& r : damage)
      covered |= p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height;
    EXPECT_TRUE(covered) << p.x << "," << p.y;
  }
}

// The pixel positions in the table suit a tile of 64: in a 200 by 130 frame, pixel (199,129) lies
// in tile (3,2), whose rectangle is cut to 8 by 2.
constexpr int T = DamageTracker::kTile;

// The expected order matters, since vectors are compared. In "EqualRunsJoinDown" the pixels fall
// in column 1 of rows 0, 1 and 2, giving one rectangle three tiles high. The checkerboard has 20
// changed tiles, no two sharing an edge, over ten columns and four rows: hence the box of 640 by
// 256.
INSTANTIATE_TEST_SUITE_P(
    Table, DamageDiffTest,
    ::testing::Values(
        DiffCase{"Unchanged", 200, 130, {}, {}},
        DiffCase{"OnePixelOneTile", 200, 130, {{70, 10}}, {{T, 0, T, T}}},
        DiffCase{"EdgeTilesAreCutToTheFrame", 200, 130, {{199, 129}}, {{3 * T, 2 * T, 200 - 3 * T, 130 - 2 * T}}},
        DiffCase{"AdjacentTilesJoinAlongTheBand", 200, 130, {{10, 5}, {70, 60}}, {{0, 0, 2 * T, T}}},
        DiffCase{"EqualRunsJoinDown", 200, 200, {{70, 5}, {70, 70}, {100, 150}}, {{T, 0, T, 3 * T}}},
        DiffCase{"ApartChangesStayApart", 300, 300, {{5, 5}, {250, 250}}, {{0, 0, T, T}, {3 * T, 3 * T, T, T}}},
        DiffCase{"FirstAndLastPixelOfARow", 300, 10, {{0, 9}, {299, 9}}, {{0, 0, T, 10}, {4 * T, 0, 300 - 4 * T, 10}}},
        // A checkerboard of changed tiles gives more than the bound: one box.
        DiffCase{"TooManyBecomeTheirBox",
                 640,
                 640,
                 {{0, 0},     {128, 0},   {256, 0},   {384, 0},   {512, 0},   {64, 64},   {192, 64},
                  {320, 64},  {448, 64},  {576, 64},  {0, 128},   {128, 128}, {256, 128}, {384, 128},
                  {512, 128}, {64, 192},  {192, 192}, {320, 192}, {448, 192}, {576, 200}},
                 {{0, 0, 640, 256}}}),
    [](const ::testing::TestParamInfo<DiffCase>& info) { return std::string(info.param.name); });

RefPtr<Image> Solid(int w, int h, uint8_t value) {
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 4, value);
  return Image::CreateCopyOfData(pixels.data(), w, h, static_cast<size_t>(w) * 4, PixelFormat::kPremultipliedBGRA);
}

// The second frame is a new image with equal bytes, so the comparison is by content. The swapped
// size and the Reset each give the whole frame although no byte value changed. The last full
// rectangle comes from a real comparison: all four tiles changed and joined. A null image gives no
// damage.
TEST(DamageTrackerTest, WholeFrameFirstAfterAResizeAndAfterReset) {
  DamageTracker tracker;
  EXPECT_EQ(tracker.Update(Solid(100, 80, 1)), (std::vector<PixelRect>{{0, 0, 100, 80}}));
  EXPECT_EQ(tracker.Update(Solid(100, 80, 1)), std::vector<PixelRect>{});
  EXPECT_EQ(tracker.Update(Solid(80, 100, 1)), (std::vector<PixelRect>{{0, 0, 80, 100}}));
  tracker.Reset();
  EXPECT_EQ(tracker.Update(Solid(80, 100, 1)), (std::vector<PixelRect>{{0, 0, 80, 100}}));
  EXPECT_EQ(tracker.Update(Solid(80, 100, 2)), (std::vector<PixelRect>{{0, 0, 80, 100}}));
  EXPECT_EQ(tracker.Update(nullptr), std::vector<PixelRect>{});
}

}  // namespace
}  // namespace platform::presenter
