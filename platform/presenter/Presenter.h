#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/presenter/DamageTracker.h"
#include "platform/presenter/DesktopText.h"
#include "platform/presenter/InputMapper.h"
#include "platform/presenter/InputRouter.h"
#include "platform/ui/FrameCompositor.h"
#include "platform/ui/ScreenPresenter.h"

struct SDL_Window;
struct _SDL_GameController;
struct SDL_Renderer;
struct SDL_Texture;

namespace platform::presenter {

// The desktop window that stands for the device's screen and touch panel:
// one SDL2 window of the device profile's display (points x zoom) showing
// the composited screen of the application's windows, drawn at the scale the
// drawable's pixels give (HiDPI), with only the damaged parts composited
// (FrameCompositor) and uploaded to its texture; its mouse, wheel, keys and text become the kit's events
// (InputMapper, InputRouter). It never touches views: it sends events and
// reads composited frames. Game controllers are opened as they connect;
// their buttons become the kit's press events. F5 rotates, F6 shakes, F7
// warns of memory, F8
// toggles background and foreground, F9 saves the frame as a PNG in the
// working directory, F10 shows the fingers. Closing the window terminates
// the application. While it lives the kit's clipboard shares the
// desktop's text.
// Main thread only. Owned by whoever runs the application with it; owns
// its SDL objects (SDL's video goes down with it) and dies before the
// application.
class Presenter : public ui::ScreenPresenter {
 public:
  struct Options {
    double zoom = 1;
    std::string title = "Talvo";
  };
  // Null, with why in error, when no display can be opened.
  static std::unique_ptr<Presenter> Create(const Options& options, std::string* error);
  // Whether the environment names a display (DISPLAY or WAYLAND_DISPLAY),
  // or SDL's off-screen driver (SDL_VIDEODRIVER=offscreen, for benches).
  static bool HasDisplay();
  ~Presenter() override;
  Presenter(const Presenter&) = delete;
  Presenter& operator=(const Presenter&) = delete;

  bool Pump() override;
  bool Present() override;
  int InputFd() const override { return m_inputFd; }
  double RefreshRate() const override { return m_refreshRate; }
  bool WantsFrames() const override;
  // Shows a composited frame of the screen (what Present renders): the
  // damage against the frame shown before goes to the texture and the
  // window's buffer, which is presented unless told not to; false when
  // nothing changed.
  bool ShowFrame(const RefPtr<Image>& frame, bool present = true);
  // The same for a frame whose damage the compositor told (device pixels,
  // first row at the top): only those rectangles are uploaded and copied;
  // false when there are none.
  bool ShowFrame(const RefPtr<Image>& frame, const std::vector<IntRect>& damage, bool present = true);

  // The composited scale (drawable pixels per display point).
  double Scale() const { return m_scale; }
  SDL_Window* NativeWindow() const { return m_window; }
  // Where F9 saved its last frame; empty before.
  const std::string& LastSavedFrame() const { return m_lastSaved; }

 private:
  explicit Presenter(const Options& options);
  bool Open(std::string* error);
  // The window's size and drawable decide the display in points, the
  // scale and the texture; the root windows follow the display's size.
  void Measure();
  void Device(DeviceCommand command);
  void OpenController(int deviceIndex);
  void CloseController(int instanceId);
  void SaveFrame();
  void DrawOverlay();
  // Uploads the damage of frame to the texture and the window.
  bool Show(const RefPtr<Image>& frame, std::vector<PixelRect> damage, bool present);

  Options m_options;
  SDL_Window* m_window = nullptr;
  SDL_Renderer* m_renderer = nullptr;
  SDL_Texture* m_texture = nullptr;
  int m_textureWidth = 0, m_textureHeight = 0;
  bool m_software = false;
  int m_inputFd = -1;
  double m_refreshRate = 0;
  double m_scale = 1;
  bool m_wholeFrame = true;  // the next present copies (and shows) all of it
  bool m_overlay = false;
  bool m_overlayShown = false;
  InputMapper m_mapper;
  // The game controllers open (closed with the presenter).
  std::vector<_SDL_GameController*> m_controllers;
  // The modifiers as of the last key event taken from the queue: SDL's own
  // state is already the one after every queued event, so a Ctrl pressed and
  // released around a drag within one refresh would not count.
  uint16_t m_mod = 0;
  InputRouter m_router;
  DamageTracker m_damage;
  ui::FrameCompositor m_frames;
  std::shared_ptr<SdlClipboard> m_clipboard;
  std::string m_lastSaved;
};

}  // namespace platform::presenter
