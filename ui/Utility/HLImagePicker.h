#pragma once

#include <functional>
#include <memory>

#include "platform/foundation/Object.h"
#include "platform/ui/Picture.h"
#include "platform/ui/View.h"

namespace talvo {

class HLImagePicker;

// Where a picker's question goes: the platform's photo library. Still to
// come with the kit's photo picker; until then the default host answers a
// cancel on the next turn of the main loop, and tests set their own host
// (Singleton<HLImagePickerHost>::SetFactory).
// Main thread only. Owned by the kit's Environment.
class HLImagePickerHost {
 public:
  virtual ~HLImagePickerHost() = default;
  // Shows the library for the picker in the view (a popover on a tablet,
  // full screen on a phone); answers later through picker.Finish.
  virtual void Show(const std::shared_ptr<HLImagePicker>& picker, const std::shared_ptr<platform::ui::View>& view);
};

// One photo pick: shown in a view, it keeps itself alive until the user
// picks a photo or cancels, then reports once to its completion.
// Main thread only (checked). Holds itself while shown.
class HLImagePicker : public platform::Object {
 public:
  using Completion = std::function<void(HLImagePicker&)>;

  static std::shared_ptr<HLImagePicker> Create();
  void ShowInView(const std::shared_ptr<platform::ui::View>& view, Completion completion);
  // The picked picture; empty after a cancel.
  const platform::ui::Picture& Image() const { return m_image; }
  bool Showing() const { return static_cast<bool>(m_self); }
  // The host's answer: a picture, or an empty one for a cancel. Only the
  // first answer counts.
  void Finish(platform::ui::Picture image);

 protected:
  HLImagePicker() = default;
  friend struct platform::ObjectAccess;

 private:
  platform::ui::Picture m_image;
  Completion m_completion;
  std::shared_ptr<HLImagePicker> m_self;
};

}  // namespace talvo
