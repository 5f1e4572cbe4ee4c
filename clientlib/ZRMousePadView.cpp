#include "clientlib/ZRMousePadView.h"

#include "platform/foundation/MainThread.h"

namespace talvo {

std::shared_ptr<ZRMousePadView> ZRMousePadView::Create(const platform::Rect& frame) {
  PLATFORM_MAIN_ONLY();
  auto view = platform::Make<ZRMousePadView>();
  view->SetFrame(frame);
  return view;
}

void ZRMousePadView::SetMovingBounds(const platform::Rect& bounds) {
  PLATFORM_MAIN_ONLY();
  m_movingBounds = bounds;
}

std::shared_ptr<ZRMousePointerView> ZRMousePointerView::Create() {
  PLATFORM_MAIN_ONLY();
  return platform::Make<ZRMousePointerView>();
}

}  // namespace talvo
