/*
 * Takes the shared clipboard through text, a picture, empty text and a clear, checking that each
 * new item replaces the last and that change count and notifications rise together.
 */
#include "platform/ui/Clipboard.h"

#include <gtest/gtest.h>

#include "platform/foundation/NotificationHub.h"
#include "platform/ui/DrawingContext.h"
#include "tests/platform/ui/UiTest.h"

namespace platform::ui {
namespace {

class ClipboardTest : public UiTest {};

TEST_F(ClipboardTest, OneItemAndACountOfChanges) {
  auto clipboard = Clipboard::General();
  int posted = 0;
  auto owner = std::make_shared<int>();
  // Observing starts before the first write, so posted can match ChangeCount at the end.
  NotificationHub::Default()->Observe(owner, notify::kClipboardChanged, clipboard, [&](const Notification&) { ++posted; });
  EXPECT_EQ(clipboard->ChangeCount(), 0);
  EXPECT_FALSE(clipboard->Text());

  clipboard->SetText("copied");
  EXPECT_EQ(clipboard->Text(), "copied");
  clipboard->SetText("copied");  // the same text still counts
  EXPECT_EQ(clipboard->ChangeCount(), 2);

  auto dc = DrawingContext::Begin(Size{4, 4}, true, 1);
  // Scale 2 differs from the context's 1, so the check below shows the picture's own scale
  // survives.
  Picture picture(dc->TakeImage(), 2);
  clipboard->SetPicture(picture);
  EXPECT_FALSE(clipboard->Text());  // a picture is not text
  EXPECT_EQ(clipboard->GetPicture().Image(), picture.Image());
  EXPECT_EQ(clipboard->GetPicture().Scale(), 2);

  clipboard->SetText("");
  EXPECT_EQ(clipboard->Text(), "");  // empty text is still text
  EXPECT_FALSE(clipboard->HasPicture());
  clipboard->Clear();
  EXPECT_FALSE(clipboard->HasText());
  // Five changes: two equal texts, the picture, the empty text and the clear.
  EXPECT_EQ(clipboard->ChangeCount(), 5);
  EXPECT_EQ(posted, 5);
}

}  // namespace
}  // namespace platform::ui
