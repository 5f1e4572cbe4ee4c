// --kit-demo's choice sheet on a tablet: shown from a bar item, it is a
// popover pointing at the item, without its cancel button (a tap outside
// cancels).

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/foundation/Device.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/AnimationDriver.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/Label.h"
#include "platform/ui/ModalViews.h"
#include "platform/ui/Popover.h"
#include "platform/ui/Window.h"
#include "tools/demo/KitDemo.h"

using platform::Color;
using platform::Rect;
using platform::RefPtr;

// Lays out a bar and a label, opens the sheet from the bar's item, waits for it to appear and
// captures the screen. Returns 1 when there is no image, no popover or the file cannot be written.
int WriteKitDemoSheet(const std::string& path) {
  int code = 0;
  // Saved for the end, since the profile is shared state; the block closes before it is restored,
  // so the views below are gone by then.
  platform::DeviceProfile previous = platform::CurrentDeviceProfile();
  platform::SetDeviceProfile(platform::DeviceProfile::Tablet1x());
  {
    const platform::DeviceProfile profile = platform::CurrentDeviceProfile();
    const double w = profile.displayWidth, h = profile.displayHeight;
    auto window = platform::ui::Window::Create();
    window->MakeMain();
    auto root = platform::ui::View::Create();
    root->SetBackground(Color(0.93, 0.94, 0.96, 1));
    window->SetRootView(root);
    auto bar = platform::ui::Toolbar::Create(Rect(0, 20, w, platform::ui::Toolbar::kHeight));
    bar->SetStyle(platform::ui::BarStyle::kBlackTranslucent);
    auto openIn = platform::ui::BarItem::Title("Open in", platform::ui::BarItem::Style::kBordered);
    bar->SetItems({platform::ui::BarItem::FlexibleSpace(), openIn});
    root->AddChild(bar);
    auto label = platform::ui::Label::Create();
    label->SetText("report.pdf");
    label->SetFrame(Rect(40, 120, w - 80, 40));
    root->AddChild(label);

    auto sheet = platform::ui::ChoiceSheet::Create("Open report.pdf in");
    sheet->AddButton("Document Viewer");
    sheet->AddButton("Print Preview");
    // AddButton returns the new button's index. Marking it as the cancel one lets the call at the
    // end dismiss the sheet by that same index.
    sheet->SetCancelIndex(sheet->AddButton("Cancel"));
    // The view that stands for the item in the bar, so the item must have been set on the bar
    // first. The rectangle passed next is in this view's own coordinates.
    std::shared_ptr<platform::ui::View> anchor = openIn->ShownView();
    sheet->ShowFromRect(anchor->Bounds(), anchor);
    // The popover fades in on the loop's clock.
    platform::RunLoop::Main().RunUntil([] { return platform::ui::AnimationDriver::Shared()->IsIdle(); },
                                       std::chrono::seconds(5));
    // Taken after the wait, or the popover would be caught half faded. The wait lasts 5 seconds at
    // most and its outcome is not looked at, so the capture happens either way.
    RefPtr<platform::Image> image = platform::ui::Compositor::RenderScreen({});
    std::shared_ptr<platform::ui::Popover> popover = sheet->SheetPopover();
    // Indexed by the arrow's value, which is 0, 1, 2, 4 or 8 for the named entries; the gaps are
    // blank. A value of 4 prints "left", and one above 8 falls back to "none".
    const char* arrows[] = {"none", "up", "down", "", "left", "", "", "", "right"};
    // Without a popover the condition fails before WritePng is called, so no file is written in
    // that case.
    if (image && popover && image->WritePng(path)) {
      printf("talvo: wrote a choice sheet on a tablet (%g x %g points) to %s: a popover with arrow %s from the "
             "\"Open in\" item\n",
             w, h, path.c_str(), arrows[popover->Arrow() <= 8 ? popover->Arrow() : 0]);
    } else {
      printf("talvo: could not write the tablet choice sheet to %s%s\n", path.c_str(),
             popover ? "" : " (the sheet shows no popover)");
      code = 1;
    }
    sheet->Dismiss(sheet->CancelIndex());
    window->Hide();
  }
  platform::SetDeviceProfile(previous);
  return code;
}
