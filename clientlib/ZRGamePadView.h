#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Object.h"
#include "platform/ui/Event.h"
#include "platform/ui/View.h"

namespace talvo {

class ZRGamePadView;

// What a game-pad panel reports; every method is optional.
class ZRGamePadViewDelegate {
 public:
  virtual void OnGamePadViewDidPressButton(ZRGamePadView& /*pad*/, int32_t /*button*/) {}
  virtual void OnGamePadViewDidReleaseButton(ZRGamePadView& /*pad*/, int32_t /*button*/) {}
  virtual void OnGamePadViewDidHide(ZRGamePadView& /*pad*/) {}
  virtual void OnGamePadViewWillEnterSettings(ZRGamePadView& /*pad*/) {}
  virtual void OnGamePadViewDidLeaveSettings(ZRGamePadView& /*pad*/) {}

 protected:
  ~ZRGamePadViewDelegate() = default;
};

// An on-screen game-pad panel: type 0 the left panel with the direction
// pad, type 1 the right panel with X, Y, A and B. Button codes 0 to 3 are
// the directions, 4 to 7 the keys the user mapped to X, Y, A and B.
// Least form: the panel at its own size, the weak delegate, the key names
// and a game controller's presses (while shown, the left panel takes the
// controller's direction pad, the right one its X, Y, A and B, and each
// press and release is reported as the panel's own); drawing, touch
// tracking, the settings and the stored key mapping come with the plug-in
// presentation's game pads.
// Threads: main thread only (checked). Held by the view that shows it.
class ZRGamePadView : public platform::ui::View, public platform::ui::PressTarget {
 public:
  // The panel's own size in points.
  static constexpr double kPanelWidth = 160;
  static constexpr double kPanelHeight = 160;

  static std::shared_ptr<ZRGamePadView> Create(int32_t panelType);

  int32_t PanelType() const { return m_panelType; }
  std::shared_ptr<ZRGamePadViewDelegate> Delegate() const { return m_delegate.Lock(); }
  void SetDelegate(platform::Weak<ZRGamePadViewDelegate> delegate) { m_delegate = std::move(delegate); }
  // The key name of a button code; none for codes outside 0 to 7.
  std::optional<std::string> KeyOfButton(int32_t button) const;
  // Maps X, Y, A or B (codes 4 to 7) to a key; other codes change nothing.
  void SetKeyOfButton(int32_t button, std::string key);
  // A controller's press of one of this panel's buttons, reported to the
  // delegate; false for the other panel's buttons.
  bool TakePress(const platform::ui::Event& event) override;

 protected:
  ZRGamePadView() = default;
  friend struct platform::ObjectAccess;

 private:
  int32_t m_panelType = 0;
  platform::Weak<ZRGamePadViewDelegate> m_delegate;
  // The keys of X, Y, A and B.
  std::array<std::string, 4> m_mappedKeys{"X", "Esc", "Space", "Enter"};
};

}  // namespace talvo
