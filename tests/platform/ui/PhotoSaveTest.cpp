/*
 * Saves a small image twice into a redirected pictures directory, with another file occupying the
 * number in between, and checks the names, the pixels and that the other file survives.
 */
#include "platform/ui/PhotoSave.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "platform/ui/DrawingContext.h"
#include "platform/ui/Picture.h"
#include "tests/platform/ui/UiTest.h"

namespace platform::ui {
namespace {

class PhotoSaveTest : public UiTest {};

TEST_F(PhotoSaveTest, SavesNumberedPngsWithoutOverwriting) {
  std::string dir = env.DataRoot() + "/Pictures";
  ASSERT_EQ(setenv("XDG_PICTURES_DIR", dir.c_str(), 1), 0);
  EXPECT_EQ(PicturesDirectory(), dir);
  // Only the top two of four rows are painted, so an image written upside down would be noticed.
  auto dc = DrawingContext::Begin(Size{8, 4}, true, 1);
  dc->Context().SetFillColor(Color(1, 0, 0, 1));
  dc->Context().FillRect(Rect(0, 0, 8, 2));
  RefPtr<Image> image = dc->TakeImage();

  EXPECT_EQ(SavePhoto(*image), dir + "/IMG_0001.png");
  { std::ofstream(dir + "/IMG_0002.png") << "someone else's"; }
  // Number 2 is taken by the file written above, so the save moves on to 3.
  EXPECT_EQ(SavePhoto(*image), dir + "/IMG_0003.png");
  Picture back = Picture::FromPngFile(dir + "/IMG_0003.png");
  ASSERT_TRUE(back);
  EXPECT_EQ(back.Image()->Width(), 8);
  EXPECT_EQ(PixelAt(*back.Image(), 1, 0), 0xffff0000u);  // first row stays on top
  EXPECT_EQ(PixelAt(*back.Image(), 1, 3) & 0x00ffffff, 0u);
  std::ifstream other(dir + "/IMG_0002.png");
  std::string kept;
  std::getline(other, kept);
  EXPECT_EQ(kept, "someone else's");
  // The environment belongs to the whole process, so the variable must not leak into later tests.
  unsetenv("XDG_PICTURES_DIR");
}

}  // namespace
}  // namespace platform::ui
