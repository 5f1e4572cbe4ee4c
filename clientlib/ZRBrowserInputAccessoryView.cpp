#include "clientlib/ZRBrowserInputAccessoryView.h"

#include "platform/foundation/MainThread.h"

namespace talvo {

std::shared_ptr<ZRBrowserInputAccessoryView> ZRBrowserInputAccessoryView::Create(const platform::Rect& frame) {
  PLATFORM_MAIN_ONLY();
  auto view = platform::Make<ZRBrowserInputAccessoryView>();
  view->SetFrame(frame);
  return view;
}

}  // namespace talvo
