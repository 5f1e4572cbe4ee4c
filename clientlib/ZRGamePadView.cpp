/*
 * Serves the two game-pad panels: maps button codes to key names and turns a controller's presses
 * into the panel's own press and release reports. A press is first translated to a code from 0 to
 * 7, then checked against the panel type, and only then passed to the delegate.
 */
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

// Codes 4 to 7 index the mapped keys from 0, so code 6 reads entry 2, which is "Space" until it is
// remapped.
std::optional<std::string> ZRGamePadView::KeyOfButton(int32_t button) const {
  static const char* const kDirections[] = {"Left", "Up", "Right", "Down"};
  if (button >= 0 && button < 4) return kDirections[button];
  if (button >= 4 && button < 8) return m_mappedKeys[static_cast<size_t>(button - 4)];
  return std::nullopt;
}

// The directions have fixed names, so codes 0 to 3 are ignored here just like codes out of range.
void ZRGamePadView::SetKeyOfButton(int32_t button, std::string key) {
  PLATFORM_MAIN_ONLY();
  if (button >= 4 && button < 8) m_mappedKeys[static_cast<size_t>(button - 4)] = std::move(key);
}

bool ZRGamePadView::TakePress(const platform::ui::Event& event) {
  PLATFORM_MAIN_ONLY();
  using platform::ui::PressButton;
  // Stays -1 for the menu button, which belongs to neither panel and is refused below.
  int32_t button = -1;
  switch (event.Button()) {
    case PressButton::kLeft: button = 0; break;
    case PressButton::kUp: button = 1; break;
    case PressButton::kRight: button = 2; break;
    case PressButton::kDown: button = 3; break;
    case PressButton::kX: button = 4; break;
    case PressButton::kY: button = 5; break;
    case PressButton::kA: button = 6; break;
    case PressButton::kB: button = 7; break;
    case PressButton::kMenu: break;
  }
  // The left panel has the directions, the right one the keys.
  if (button < 0 || (button < 4) != (m_panelType == 0)) return false;
  auto self = Self<ZRGamePadView>();  // the delegate may let go of the panel
  if (auto delegate = Delegate()) {
    // Every phase other than kBegan counts as a release, so a press that ends in another way does
    // not leave the button held.
    if (event.Phase() == platform::ui::PressPhase::kBegan) {
      delegate->OnGamePadViewDidPressButton(*this, button);
    } else {
      delegate->OnGamePadViewDidReleaseButton(*this, button);
    }
  }
  // The press counts as taken even when no delegate is left to hear of it.
  return true;
}

}  // namespace talvo
