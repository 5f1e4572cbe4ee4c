/*
 * Shows the kit's frames in an SDL window and feeds the window's input back to the kit. Create
 * opens the window, renderer and clipboard; after that Pump sends SDL's events through m_mapper to
 * m_router, whose hooks call back into this class, while Present and ShowFrame bring changed
 * pixels to the window through Show. The two sides meet in m_wholeFrame, which Measure and the
 * exposed hook set and the next drawn frame clears. Measure also keeps m_scale, the pixels per
 * display point.
 */
#include "platform/presenter/Presenter.h"

// The window system's connection, whose descriptor the run watches.
#define SDL_VIDEO_DRIVER_X11 1
// Both macros must come before SDL_syswm.h, which declares the x11 and wl members used in Open
// only when they are defined.
#define SDL_VIDEO_DRIVER_WAYLAND 1
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <wayland-client-core.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/Application.h"
#include "platform/ui/Clipboard.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/Window.h"

namespace platform::presenter {
namespace {

double NowSeconds() { return static_cast<double>(Clock::NowMicros()) / 1e6; }

// Root windows that covered the old display cover the new one.
void FollowDisplay(const Rect& before, const Rect& after) {
  // A copy of the list, so the loop holds even if SetFrame sets off something that opens or closes
  // a window.
  std::vector<std::shared_ptr<ui::Window>> windows = ui::Application::Shared()->Windows();
  for (const auto& window : windows)
    if (window->Frame() == before) window->SetFrame(after);
}

}  // namespace

// Reads the environment only, so SDL may still fail to start in Open. A variable set to an empty
// string counts as unset, and SDL's offscreen driver passes without either display.
bool Presenter::HasDisplay() {
  const char* x = getenv("DISPLAY");
  const char* wayland = getenv("WAYLAND_DISPLAY");
  const char* driver = getenv("SDL_VIDEODRIVER");
  return (x && *x) || (wayland && *wayland) || (driver && strcmp(driver, "offscreen") == 0);
}

// The hooks capture this, so the object has to stay at one address; Create builds it on the heap.
// No SDL object exists until Open has run.
Presenter::Presenter(const Options& options)
    : m_options(options),
      m_router(InputRouter::Hooks{
          [this](DeviceCommand command) { Device(command); },
          [this] {
            // The touches are cancelled first, so they end before the application is told to
            // terminate.
            m_router.CancelFingers(NowSeconds());
            ui::Application::Shared()->Terminate();
          },
          [this](Size) { Measure(); },
          [this] { m_wholeFrame = true; },
          [this](int deviceIndex) { OpenController(deviceIndex); },
          [this](int instanceId) { CloseController(instanceId); },
      }) {
  // The negated comparison catches NaN along with zero and negative values; Measure divides by the
  // zoom.
  if (!(m_options.zoom > 0) || !std::isfinite(m_options.zoom)) m_options.zoom = 1;
}

std::unique_ptr<Presenter> Presenter::Create(const Options& options, std::string* error) {
  PLATFORM_MAIN_ONLY();
  if (!HasDisplay()) {
    if (error) *error = "no display (DISPLAY and WAYLAND_DISPLAY are unset)";
    return nullptr;
  }
  std::unique_ptr<Presenter> presenter(new Presenter(options));
  // On failure the unique_ptr destroys the half-opened presenter, which is why the destructor
  // tests each handle before releasing it.
  if (!presenter->Open(error)) return nullptr;
  return presenter;
}

// The order counts: hints before SDL's video starts, then the window, then its renderer, and
// Measure once both exist. A failure up to the renderer returns false; the queries after it and
// the controllers may fail and the window still opens.
bool Presenter::Open(std::string* error) {
  // The run handles SIGINT and SIGTERM; a first click into the window is a
  // touch, not only a focus change.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  // Once per process, kept until it ends: quitting SDL's video unloads the
  // window system's libraries with blocks they still hold (the leak checker
  // then reports them), and a program ends with its window anyway.
  static bool videoUp = false;
  if (!videoUp) {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
      if (error) *error = std::string("no display: ") + SDL_GetError();
      return false;
    }
    videoUp = true;
  }
  DeviceProfile profile = CurrentDeviceProfile();
  // Window units are display points times the zoom: a display 390 points wide at zoom 1.5 asks for
  // 585 units.
  int width = static_cast<int>(std::lround(profile.displayWidth * m_options.zoom));
  int height = static_cast<int>(std::lround(profile.displayHeight * m_options.zoom));
  m_window = SDL_CreateWindow(m_options.title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width,
                              height, SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_RESIZABLE);
  // The kit composes its frames on the CPU: the software renderer only
  // copies them. A GL renderer would hold a window-system GL context current
  // on this thread, which the kit's off-screen GL (the YUV converter, on
  // this thread too) cannot share with it.
  if (m_window) m_renderer = SDL_CreateRenderer(m_window, -1, SDL_RENDERER_SOFTWARE);
  if (!m_window || !m_renderer) {
    if (error) *error = std::string("no window: ") + SDL_GetError();
    return false;
  }
  SDL_RendererInfo info;
  // Show reads m_software to decide whether copying only the damage is enough.
  if (SDL_GetRendererInfo(m_renderer, &info) == 0) m_software = (info.flags & SDL_RENDERER_SOFTWARE) != 0;
  SDL_DisplayMode mode;
  if (SDL_GetWindowDisplayMode(m_window, &mode) == 0 && mode.refresh_rate > 0) m_refreshRate = mode.refresh_rate;
  SDL_SysWMinfo wm;
  // SDL checks this version to know which layout of the struct the caller was built with, so it is
  // filled in before the query.
  SDL_VERSION(&wm.version);
  if (SDL_GetWindowWMInfo(m_window, &wm)) {
    // The descriptor still belongs to the window system's connection, and nothing here closes it.
    // Under another driver m_inputFd keeps its earlier value.
    if (wm.subsystem == SDL_SYSWM_X11) m_inputFd = XConnectionNumber(wm.info.x11.display);
    if (wm.subsystem == SDL_SYSWM_WAYLAND) m_inputFd = wl_display_get_fd(wm.info.wl.display);
  }
  // Game controllers: each one connected now, and later, announces itself
  // and is opened then; without them the window still works.
  static bool controllersUp = false;
  if (!controllersUp) {
    // A failure leaves the flag false, so the next presenter opened in this process tries again.
    controllersUp = SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0;
    if (!controllersUp) LogWrite(std::string("presenter: no game controllers: ") + SDL_GetError());
  }
  // The window system may grant another size than the one asked for, so the real one is taken
  // before the first frame.
  Measure();
  m_clipboard = std::make_shared<SdlClipboard>();
  ui::Clipboard::General()->SetDesktop(m_clipboard);
  return true;
}

// Releases dependents first: SDL frees a renderer's textures along with it, so the texture goes
// before the renderer, and the renderer before its window.
Presenter::~Presenter() {
  PLATFORM_MAIN_ONLY();
  if (m_clipboard) {
    if (auto clipboard = Singleton<ui::Clipboard>::IfExists()) clipboard->SetDesktop(nullptr);
  }
  for (SDL_GameController* controller : m_controllers) SDL_GameControllerClose(controller);
  if (m_texture) SDL_DestroyTexture(m_texture);
  if (m_renderer) SDL_DestroyRenderer(m_renderer);
  if (m_window) SDL_DestroyWindow(m_window);
  // SDL's video stays up until the process ends (see Open).
}

// Brings the device profile, m_scale and the mapper in line with the window. At zoom 1.5, a window
// 585 units wide with 1170 output pixels is 390 points wide, so m_scale is 3 and one unit is two
// thirds of a point.
void Presenter::Measure() {
  int units = 0, unitsHigh = 0, pixels = 0, pixelsHigh = 0;
  SDL_GetWindowSize(m_window, &units, &unitsHigh);
  // Without a usable pixel count, one pixel per window unit is assumed.
  if (SDL_GetRendererOutputSize(m_renderer, &pixels, &pixelsHigh) != 0 || pixels <= 0) pixels = units;
  // A window without area changes nothing: the last profile and scale stay, and the division for
  // m_scale never meets a zero width.
  if (units <= 0 || unitsHigh <= 0) return;
  DeviceProfile profile = CurrentDeviceProfile();
  const Rect before(0, 0, profile.displayWidth, profile.displayHeight);
  const Rect after(0, 0, units / m_options.zoom, unitsHigh / m_options.zoom);
  if (after != before) {
    profile.displayWidth = after.width;
    profile.displayHeight = after.height;
    // The profile changes before the windows do, so whatever SetFrame sets off already finds the
    // new size.
    SetDeviceProfile(profile);
    FollowDisplay(before, after);
  }
  m_scale = pixels / after.width;
  m_mapper.SetPointsPerUnit(1 / m_options.zoom);
  m_wholeFrame = true;
}

// An open controller's events arrive through SDL's own devices, not the
// window's connection: the loop keeps refreshing (and pumping) meanwhile.
bool Presenter::WantsFrames() const {
  // The overlay flags differ from a toggle until the next drawn frame, also after switching off,
  // when the old dots still have to be wiped.
  return m_mapper.WaitsForWheelRest() || m_wholeFrame || m_overlay != m_overlayShown || !m_controllers.empty();
}

void Presenter::OpenController(int deviceIndex) {
  if (!SDL_IsGameController(deviceIndex)) return;
  SDL_GameController* controller = SDL_GameControllerOpen(deviceIndex);
  if (!controller) {
    LogWrite(std::string("presenter: a game controller could not be opened: ") + SDL_GetError());
    return;
  }
  // A controller opened before (SDL announces the connected ones again).
  for (SDL_GameController* open : m_controllers) {
    // SDL returns the same pointer for a controller that is already open and counts the opens. The
    // extra one is given back, so each entry stands for one open and a single close releases it.
    if (open == controller) {
      SDL_GameControllerClose(controller);
      return;
    }
  }
  m_controllers.push_back(controller);
}

void Presenter::CloseController(int instanceId) {
  for (auto it = m_controllers.begin(); it != m_controllers.end(); ++it) {
    if (SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(*it)) == instanceId) {
      SDL_GameControllerClose(*it);
      // Erasing invalidates the iterator, so the search returns right here. An id not in the list
      // changes nothing.
      m_controllers.erase(it);
      return;
    }
  }
}

// Returns true when any event came, even one that maps to no action, or when a wheel pan was
// lifted.
bool Presenter::Pump() {
  PLATFORM_MAIN_ONLY();
  bool any = false;
  const double now = NowSeconds();
  SDL_Event event;
  while (SDL_PollEvent(&event)) {
    any = true;
    // Modifiers follow the order of the queue, not the keyboard's present state: if Ctrl down, a
    // click and Ctrl up all wait together, the click still starts a pinch.
    if (event.type == SDL_KEYDOWN || event.type == SDL_KEYUP) m_mod = event.key.keysym.mod;
    for (const InputAction& action : m_mapper.Map(event, now, static_cast<SDL_Keymod>(m_mod)))
      m_router.Route(action, now);
  }
  // With an empty queue Map is not called, so a rested wheel pan is lifted from here.
  for (const InputAction& action : m_mapper.Idle(now)) {
    any = true;
    m_router.Route(action, now);
  }
  return any;
}

bool Presenter::Present() {
  PLATFORM_MAIN_ONLY();
  ui::FrameCompositor::Frame frame = m_frames.RenderScreen({m_scale, true});
  return ShowFrame(frame.image, frame.damage);
}

// For frames that come without a damage list: m_damage supplies one.
bool Presenter::ShowFrame(const RefPtr<Image>& frame, bool present) {
  PLATFORM_MAIN_ONLY();
  if (!frame) return false;
  return Show(frame, m_damage.Update(frame), present);
}

bool Presenter::ShowFrame(const RefPtr<Image>& frame, const std::vector<IntRect>& damage, bool present) {
  PLATFORM_MAIN_ONLY();
  if (!frame) return false;
  // The tracker's last frame is no longer the one on the screen.
  m_damage.Reset();
  std::vector<PixelRect> rects;
  rects.reserve(damage.size());
  for (IntRect r : damage) {
    // Clipping keeps the address Show computes inside the image. Dropping empty rectangles lets
    // Show see from an empty list that nothing changed.
    r.Intersect(IntRect{0, 0, frame->Width(), frame->Height()});
    if (!r.IsEmpty()) rects.push_back({r.x, r.y, r.width, r.height});
  }
  return Show(frame, std::move(rects), present);
}

// Uploads the damage to the texture, then copies from the texture to the window. Returns false
// when nothing needed drawing or no texture could be made, and in both cases leaves m_wholeFrame
// as it stands for the next call.
bool Presenter::Show(const RefPtr<Image>& frame, std::vector<PixelRect> damage, bool present) {
  if (!m_texture || m_textureWidth != frame->Width() || m_textureHeight != frame->Height()) {
    if (m_texture) SDL_DestroyTexture(m_texture);
    m_texture = SDL_CreateTexture(m_renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, frame->Width(),
                                  frame->Height());
    if (!m_texture) {
      LogWrite(std::string("presenter: no texture for the frame: ") + SDL_GetError());
      return false;
    }
    m_textureWidth = frame->Width();
    m_textureHeight = frame->Height();
    // A new texture holds no picture yet, so a partial upload would leave the rest of it
    // undefined.
    m_wholeFrame = true;
  }
  // The overlay's dots are blended into the window and not into the texture, so copying the whole
  // texture wipes the old ones. It needs no full upload, and m_overlayShown adds one such copy
  // after switching off.
  const bool whole = m_wholeFrame || m_overlay || m_overlayShown;
  if (damage.empty() && !whole) return false;
  if (m_wholeFrame) damage.assign(1, PixelRect{0, 0, frame->Width(), frame->Height()});
  const size_t stride = frame->BytesPerRow();
  for (const PixelRect& r : damage) {
    SDL_Rect rect{r.x, r.y, r.width, r.height};
    // Pixels take four bytes and rows may be padded, hence the stride: x 10, y 2 with a stride of
    // 1600 starts at byte 3240.
    SDL_UpdateTexture(m_texture, &rect, frame->Data() + static_cast<size_t>(r.y) * stride + r.x * 4,
                      static_cast<int>(stride));
  }
  // The software renderer draws into the window's own pixels, which keep
  // the last frame: only the damage is copied. Other renderers' buffers do
  // not keep it.
  if (whole || !m_software) {
    SDL_Rect all{0, 0, m_textureWidth, m_textureHeight};
    SDL_RenderCopy(m_renderer, m_texture, &all, &all);
  } else {
    for (const PixelRect& r : damage) {
      SDL_Rect rect{r.x, r.y, r.width, r.height};
      SDL_RenderCopy(m_renderer, m_texture, &rect, &rect);
    }
  }
  if (m_overlay) DrawOverlay();
  if (present) SDL_RenderPresent(m_renderer);
  m_overlayShown = m_overlay;
  m_wholeFrame = false;
  return true;
}

void Presenter::DrawOverlay() {
  SDL_SetRenderDrawBlendMode(m_renderer, SDL_BLENDMODE_BLEND);
  SDL_SetRenderDrawColor(m_renderer, 40, 120, 255, 140);
  const int radius = static_cast<int>(std::lround(18 * m_scale));
  for (const Point& p : m_router.FingerPoints()) {
    const int cx = static_cast<int>(std::lround(p.x * m_scale)), cy = static_cast<int>(std::lround(p.y * m_scale));
    for (int dy = -radius; dy <= radius; ++dy) {
      // Fills a disc row by row, taking half the row's width from the circle: at radius 18, dy 0
      // gives 18, and dy 10 gives the root of 224, cut to 14.
      const int half = static_cast<int>(std::sqrt(static_cast<double>(radius * radius - dy * dy)));
      SDL_RenderDrawLine(m_renderer, cx - half, cy + dy, cx + half, cy + dy);
    }
  }
}

void Presenter::Device(DeviceCommand command) {
  std::shared_ptr<ui::Application> app = ui::Application::Shared();
  switch (command) {
    case DeviceCommand::kRotate: {
      DeviceProfile profile = CurrentDeviceProfile();
      // Width and height trade places: 390 by 844 becomes 844 by 390 at zoom 1.
      SDL_SetWindowSize(m_window, static_cast<int>(std::lround(profile.displayHeight * m_options.zoom)),
                        static_cast<int>(std::lround(profile.displayWidth * m_options.zoom)));
      // Runs at once instead of waiting for SDL's resize event, which calls it again through the
      // resized hook.
      Measure();
      break;
    }
    case DeviceCommand::kShake: {
      ui::Event shake(ui::EventType::kMotion, NowSeconds());
      shake.SetMotion(ui::MotionKind::kShake);
      app->SendEvent(shake);
      break;
    }
    case DeviceCommand::kMemoryWarning:
      app->ReceiveMemoryWarning();
      break;
    case DeviceCommand::kToggleBackground:
      if (app->State() == ui::ApplicationState::kBackground) {
        app->BecomeActive();
      } else {
        app->EnterBackground();
      }
      break;
    case DeviceCommand::kSaveFrame:
      SaveFrame();
      break;
    case DeviceCommand::kToggleOverlay:
      m_overlay = !m_overlay;
      break;
  }
}

void Presenter::SaveFrame() {
  // The next free name, claimed before it is written.
  for (int n = 1; n < 10000; ++n) {
    std::string path = "talvo-frame-" + std::to_string(n) + ".png";
    // O_EXCL makes the open fail when the name exists, so no earlier file is overwritten and two
    // processes cannot claim the same number. Only EEXIST moves on to the next number; other
    // errors end the search.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      break;
    }
    close(fd);
    // Renders the screen anew instead of reading the window back, so the overlay's dots are not in
    // the picture.
    RefPtr<Image> frame = ui::Compositor::RenderScreen({m_scale, true});
    if (frame && frame->WritePng(path)) {
      m_lastSaved = path;
      LogWrite("presenter: saved the frame to " + path);
    } else {
      // Otherwise the claimed file would stay behind without a finished picture and use up its
      // number.
      unlink(path.c_str());
      LogWrite("presenter: could not save the frame to " + path);
    }
    return;
  }
  LogWrite("presenter: found no free name to save the frame under");
}

}  // namespace platform::presenter
