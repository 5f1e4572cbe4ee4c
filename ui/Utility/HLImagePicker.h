#pragma once

#include <functional>
#include <memory>

#include "platform/foundation/Object.h"
#include "platform/ui/Picture.h"
#include "platform/ui/Popover.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"

namespace talvo {

class HLImagePicker;

// The platform's photo library: the page a picker shows. Still to come with
// the kit's photo picker; until then the default host has no page, and the
// pick is cancelled on the next turn of the main loop. Tests set their own
// host (Singleton<HLImagePickerHost>::SetFactory).
// Main thread only. Owned by the kit's Environment.
class HLImagePickerHost {
 public:
  virtual ~HLImagePickerHost() = default;
  // The library's page for the picker, which answers later through
  // picker.Finish; null when there is no library.
  virtual std::shared_ptr<platform::ui::ViewController> LibraryPage(const std::shared_ptr<HLImagePicker>& picker);
};

// One photo pick: the library's page in a popover from the given view on a
// tablet, presented full screen over the main window's root controller on
// a phone. The picker keeps itself alive while shown; when the user picks a
// photo, cancels, or taps outside the popover, it dismisses the page and
// reports once to its completion (Image() empty for a cancel).
// Main thread only (checked). Holds itself while shown.
class HLImagePicker : public platform::Object, public platform::ui::PopoverDelegate {
 public:
  using Completion = std::function<void(HLImagePicker&)>;

  static std::shared_ptr<HLImagePicker> Create();
  void ShowInView(const std::shared_ptr<platform::ui::View>& view, Completion completion);
  // The picked picture; empty after a cancel.
  const platform::ui::Picture& Image() const { return m_image; }
  bool Showing() const { return static_cast<bool>(m_self); }
  // The popover holding the library's page on a tablet, while shown.
  const std::shared_ptr<platform::ui::Popover>& PickerPopover() const { return m_popover; }
  // The library's page, while shown.
  const std::shared_ptr<platform::ui::ViewController>& Page() const { return m_page; }
  // The library's answer: a picture, or an empty one for a cancel. Only the
  // first answer counts.
  void Finish(platform::ui::Picture image);

  void DidDismissByTapOutside(platform::ui::Popover& popover) override;

 protected:
  HLImagePicker() = default;
  friend struct platform::ObjectAccess;

 private:
  // A full-screen presentation: a page answered before it has finished
  // sliding in is dismissed once it has.
  struct Presentation {
    bool shown = false;
    bool finished = false;
  };
  void CancelLater();

  platform::ui::Picture m_image;
  Completion m_completion;
  std::shared_ptr<HLImagePicker> m_self;
  std::shared_ptr<platform::ui::ViewController> m_page;
  std::shared_ptr<platform::ui::Popover> m_popover;
  std::shared_ptr<Presentation> m_presentation;
};

}  // namespace talvo
