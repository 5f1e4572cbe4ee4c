#include "ui/Utility/HLImagePicker.h"

#include "platform/foundation/Environment.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/RunLoop.h"

namespace talvo {

void HLImagePickerHost::Show(const std::shared_ptr<HLImagePicker>& picker, const std::shared_ptr<platform::ui::View>&) {
  // No photo library yet: the pick is cancelled.
  platform::Weak<HLImagePicker> weak = picker->WeakSelf<HLImagePicker>();
  platform::RunLoop::Main().Post([weak] {
    if (auto strong = weak.Lock()) strong->Finish({});
  });
}

std::shared_ptr<HLImagePicker> HLImagePicker::Create() {
  PLATFORM_MAIN_ONLY();
  return platform::Make<HLImagePicker>();
}

void HLImagePicker::ShowInView(const std::shared_ptr<platform::ui::View>& view, Completion completion) {
  PLATFORM_MAIN_ONLY();
  if (m_self) return;
  m_completion = std::move(completion);
  m_image = {};
  m_self = Self<HLImagePicker>();
  platform::Singleton<HLImagePickerHost>::Shared()->Show(m_self, view);
}

void HLImagePicker::Finish(platform::ui::Picture image) {
  PLATFORM_MAIN_ONLY();
  if (!m_self) return;
  auto keep = std::move(m_self);
  m_image = std::move(image);
  Completion completion = std::move(m_completion);
  if (completion) completion(*this);
}

}  // namespace talvo
