/*
 * Runs one photo pick at a time, from showing the library's page to a single completion call.
 * ShowInView stores the completion, makes the picker own itself and puts the page in a popover or
 * a full-screen presentation. The page's answer, a tap outside and a failure to show all end in
 * Finish, which takes the page down, clears the pick's state and reports. m_self marks a pick in
 * progress and guards both ends.
 */
#include "ui/Utility/HLImagePicker.h"

#include "platform/foundation/Device.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "ui/Utility/HLPopoverController.h"

namespace talvo {

namespace {

// The controller a full-screen page is presented from: the top of the main
// window's presentation chain, so a page already shown over the root (the
// settings) does not block it.
std::shared_ptr<platform::ui::ViewController> Presenter() {
  auto window = platform::ui::Application::Shared()->MainWindow();
  std::shared_ptr<platform::ui::ViewController> top = window ? window->RootController() : nullptr;
  while (top && top->Presented()) top = top->Presented();
  return top;
}

}  // namespace

std::shared_ptr<platform::ui::ViewController> HLImagePickerHost::LibraryPage(const std::shared_ptr<HLImagePicker>&) {
  return nullptr;
}

std::shared_ptr<HLImagePicker> HLImagePicker::Create() {
  PLATFORM_MAIN_ONLY();
  return platform::Make<HLImagePicker>();
}

void HLImagePicker::ShowInView(const std::shared_ptr<platform::ui::View>& view, Completion completion) {
  PLATFORM_MAIN_ONLY();
  // While a pick is running a second call is ignored, and its completion is never called.
  if (m_self) return;
  m_completion = std::move(completion);
  m_image = {};
  m_self = Self<HLImagePicker>();
  m_page = platform::Singleton<HLImagePickerHost>::Shared()->LibraryPage(m_self);
  if (!m_page) return CancelLater();
  if (platform::CurrentDeviceProfile().idiom == platform::DeviceIdiom::kPad) {
    auto popover = HLPopoverController::Create(m_page);
    popover->SetDelegate(platform::WeakFrom<platform::ui::PopoverDelegate>(m_self));
    m_popover = popover;
    if (!view || !popover->PresentFromRect(view->Bounds(), view, platform::ui::kArrowAny, true)) {
      // Cleared so that Finish does not dismiss a popover that was never shown.
      m_popover.reset();
      CancelLater();
    }
    return;
  }
  auto presenter = Presenter();
  // Shared with the presentation callback, which may run after Finish has released the picker.
  // Whichever of shown and finished is set second triggers the dismissal, so the page is not
  // dismissed in mid-slide.
  auto presentation = std::make_shared<Presentation>();
  m_presentation = presentation;
  platform::Weak<platform::ui::ViewController> page = m_page;
  const bool presented = presenter && presenter->Present(m_page, true, [presentation, page] {
    presentation->shown = true;
    // Answered while still sliding in: it goes now.
    if (presentation->finished) {
      if (auto strong = page.Lock()) strong->Dismiss(true);
    }
  });
  if (!presented) {
    m_presentation.reset();
    CancelLater();
  }
}

void HLImagePicker::CancelLater() {
  // Answered like a cancel by the user: later, never inside ShowInView.
  platform::Weak<HLImagePicker> weak = WeakSelf<HLImagePicker>();
  // m_self keeps the picker alive until this runs. If an answer has already ended the pick, Finish
  // finds m_self null and returns.
  platform::RunLoop::Main().Post([weak] {
    if (auto strong = weak.Lock()) strong->Finish({});
  });
}

void HLImagePicker::Finish(platform::ui::Picture image) {
  PLATFORM_MAIN_ONLY();
  if (!m_self) return;
  // Moving m_self out turns later answers away and makes Showing() false, while keep holds the
  // picker alive until the completion has returned.
  auto keep = std::move(m_self);
  m_image = std::move(image);
  if (std::shared_ptr<platform::ui::Popover> popover = std::move(m_popover)) {
    popover->Dismiss(true);
  } else if (std::shared_ptr<Presentation> presentation = std::move(m_presentation)) {
    presentation->finished = true;
    if (presentation->shown && m_page) m_page->Dismiss(true);
  }
  m_page.reset();
  // Moved to a local after the rest of the pick's state is cleared, so the completion may call
  // ShowInView on this picker again without overwriting the function being run.
  Completion completion = std::move(m_completion);
  if (completion) completion(*this);
}

void HLImagePicker::DidDismissByTapOutside(platform::ui::Popover&) {
  // The popover is gone already: a cancel.
  m_popover.reset();
  // With m_popover already null, Finish skips the dismissal and just cleans up and reports.
  Finish({});
}

}  // namespace talvo
