#include "clientlib/ZRGamePadView.h"

#include "platform/foundation/MainThread.h"

namespace talvo {

std::shared_ptr<ZRGamePadView> ZRGamePadView::Create(int32_t panelType) {
  PLATFORM_MAIN_ONLY();
  auto view = platform::Make<ZRGamePadView>();
  view->m_panelType = panelType;
  view->SetFrame(platform::Rect(0, 0, kPanelWidth, kPanelHeight));
  return view;
}

std::optional<std::string> ZRGamePadView::KeyOfButton(int32_t button) const {
  static const char* const kDirections[] = {"Left", "Up", "Right", "Down"};
  if (button >= 0 && button < 4) return kDirections[button];
  if (button >= 4 && button < 8) return m_mappedKeys[static_cast<size_t>(button - 4)];
  return std::nullopt;
}

void ZRGamePadView::SetKeyOfButton(int32_t button, std::string key) {
  PLATFORM_MAIN_ONLY();
  if (button >= 4 && button < 8) m_mappedKeys[static_cast<size_t>(button - 4)] = std::move(key);
}

}  // namespace talvo
