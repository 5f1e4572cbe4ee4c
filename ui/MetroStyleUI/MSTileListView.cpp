/*
 * Maps an index or a hash to one of a fixed table of opaque tile colours; the hash is reduced to
 * an index first, so both ways end in the same lookup.
 */
#include "ui/MetroStyleUI/MSTileListView.h"

namespace talvo {

namespace {

// Red, green and blue of each tile colour.
constexpr uint8_t kColorSchemeRGB[MSTileListView::kColorSchemeCount][3] = {
    {255, 45, 20},  {188, 33, 3},   {251, 126, 36}, {132, 57, 2},   {255, 153, 32}, {244, 181, 6},
    {151, 213, 4},  {22, 151, 0},   {23, 106, 34},  {0, 193, 66},   {0, 152, 151},  {0, 214, 202},
    {0, 133, 133},  {10, 76, 162},  {27, 161, 234}, {3, 20, 66},    {71, 6, 172},   {176, 64, 252},
    {55, 9, 84},    {112, 0, 172},  {220, 99, 178}, {189, 0, 105},  {70, 4, 50},    {195, 0, 71},
    {244, 120, 54}, {255, 196, 37}, {0, 178, 90},   {0, 175, 219},  {210, 18, 66},  {125, 65, 153},
};

}  // namespace

platform::Color MSTileListView::ColorSchemeAtIndex(int index) {
  // An index below 0 or from 30 up falls back to entry 0 rather than reading outside the table.
  if (index < 0 || index >= kColorSchemeCount) index = 0;
  const uint8_t* rgb = kColorSchemeRGB[index];
  return platform::Color::FromBytes(rgb[0], rgb[1], rgb[2], 255);
}

platform::Color MSTileListView::RandomTileColorByHash(int32_t hash) {
  // The cast comes before the modulo, since a negative remainder would fall back to entry 0: hash
  // -1 becomes 4,294,967,295 and picks entry 15.
  return ColorSchemeAtIndex(static_cast<int>(static_cast<uint32_t>(hash) % kColorSchemeCount));
}

}  // namespace talvo
