/*
 * Holds the latest YUV frame, with its optional mask, until a display tick turns it into a picture
 * on the view's pixel layer. SetYuvBitmap only stores the frame and sets m_needUpdate; DrawFrame,
 * reached from the ticker, from Layout or from a test, clears that flag and draws. AcquireGl
 * chooses between the GL and CPU renderers and can hold a frame back while its retry timer runs.
 * AppState is asked when a view is created and blocks creation in the background. The flags carry
 * no lock, because the state is used on the main thread.
 */
#include "clientlib/ZRYuvBitmapView.h"

#include <cmath>
#include <utility>

#include "base/system/PlatformUtil.h"
#include "platform/foundation/MainThread.h"
#include "platform/gl/YuvRenderer.h"
#include "platform/ui/DrawingContext.h"
#include "platform/ui/Notify.h"
#if TALVO_HAS_GL_YUV
#include "platform/gl/egl/GlYuvConverter.h"
#else
namespace platform::gl {
// Built without the GLES2 converter: the view never holds one, but its
// owner's destruction still needs the type complete.
class GlYuvConverter {};
}  // namespace platform::gl
#endif

namespace talvo {

using platform::Rect;
using platform::Size;
using quorvex::GxYuvBitmap;
using quorvex::SmartPointer;

// AppState

AppState& AppState::SharedInstance() {
  PLATFORM_MAIN_ONLY();
  // Kept for the process: views ask it whenever they are made.
  static auto* instance = new AppState;
  // Binding on each call is what notices a replaced default hub; InBackground on its own would go
  // on answering from the old one.
  instance->Bind();
  return *instance;
}

void AppState::Bind() {
  // The default hub is the environment's: a new one (a new environment)
  // starts the state afresh.
  auto hub = platform::NotificationHub::Default();
  if (m_hub.lock() == hub) return;
  m_hub = hub;
  m_inBackground = false;
  // The callbacks capture a bare this, which works because the shared instance is never deleted.
  m_background = platform::Observation(
      hub, hub->Observe(nullptr, platform::ui::notify::kApplicationDidEnterBackground, nullptr,
                        [this](const platform::Notification&) { m_inBackground = true; }));
  m_foreground = platform::Observation(
      hub, hub->Observe(nullptr, platform::ui::notify::kApplicationWillEnterForeground, nullptr,
                        [this](const platform::Notification&) { m_inBackground = false; }));
}

bool AppState::InBackground() const {
  PLATFORM_MAIN_ONLY();
  return m_inBackground;
}

// ZRYuvBitmapView

namespace {

ZRYuvBitmapView::GlGate& GlGateSlot() {
  static auto* gate = new ZRYuvBitmapView::GlGate;
  return *gate;
}

std::unique_ptr<platform::gl::GlYuvConverter> MakeGl() {
  // The gate is asked again at each attempt, so one that changes its answer can let a later retry
  // succeed.
  if (GlGateSlot() && !GlGateSlot()()) return nullptr;
#if TALVO_HAS_GL_YUV
  return platform::gl::GlYuvConverter::Create();
#else
  return nullptr;
#endif
}

bool GlBuilt() {
#if TALVO_HAS_GL_YUV
  return true;
#else
  return false;
#endif
}

}  // namespace

void ZRYuvBitmapView::SetGlGateForTesting(GlGate gate) {
  PLATFORM_MAIN_ONLY();
  GlGateSlot() = std::move(gate);
}

std::shared_ptr<ZRYuvBitmapView> ZRYuvBitmapView::YuvBitmapViewWithFrame(const Rect& frame, bool hasTransparency) {
  PLATFORM_MAIN_ONLY();
  if (AppState::SharedInstance().InBackground()) {
    quorvex::DebugStringPrintf("WARNING! Can not create ZRYuvBitmapView instance because app is in background.");
    return nullptr;
  }
  auto view = platform::Make<ZRYuvBitmapView>();
  view->SetFrame(frame);
  view->Init(hasTransparency);
  return view;
}

ZRYuvBitmapView::~ZRYuvBitmapView() {
  // The GL converter is bound to the main thread, where kit views die.
  m_gl.reset();
}

std::shared_ptr<platform::ui::Layer> ZRYuvBitmapView::MakeLayer() {
  m_pixelLayer = platform::gl::PixelLayer::Create();
  return m_pixelLayer;
}

void ZRYuvBitmapView::DidInit() {
  View::DidInit();
  std::weak_ptr<ZRYuvBitmapView> weak = Self<ZRYuvBitmapView>();
  // The callback holds the view weakly, so the ticker that the view owns does not keep the view
  // alive in turn.
  m_ticker = platform::gl::FrameTicker::Create(kDisplayRate, [weak](double) {
    if (auto self = weak.lock()) self->OnTick();
  });
}

void ZRYuvBitmapView::Init(bool hasTransparency) {
  m_opaque = !hasTransparency;
  SetOpaque(m_opaque);
  SetBackground(m_opaque ? platform::Color::White() : platform::Color::Clear());
}

void ZRYuvBitmapView::SetOpaqueContent(bool opaque) {
  PLATFORM_MAIN_ONLY();
  if (opaque == m_opaque) return;
  // Init takes the opposite sense, hasTransparency, and stores its negation, so m_opaque ends up
  // equal to opaque.
  Init(!opaque);
  // The held frame is drawn again, the other way, at the next tick.
  if (m_yuvBitmap) m_needUpdate = true;
}

void ZRYuvBitmapView::SetContentSize(Size size) {
  PLATFORM_MAIN_ONLY();
  if (size == m_contentSize) return;
  m_contentSize = size;
  InvalidateLayout();
}

void ZRYuvBitmapView::SetYuvBitmap(SmartPointer<GxYuvBitmap> frame) { SetYuvBitmap(std::move(frame), nullptr); }

void ZRYuvBitmapView::SetYuvBitmap(SmartPointer<GxYuvBitmap> frame, SmartPointer<GxYuvBitmap> alphaMask) {
  PLATFORM_MAIN_ONLY();
  // This call may mark the old frame as pending, so it runs before m_needUpdate is set for the new
  // one. The flag must also be read from frame before the move empties it. A null frame clears the
  // flag, so nothing is drawn and the layer is left as it is. A second frame set before the next
  // draw replaces the first.
  SetOpaqueContent(!alphaMask);
  m_needUpdate = static_cast<bool>(frame);
  m_yuvBitmap = std::move(frame);
  m_alphaMask = std::move(alphaMask);
}

void ZRYuvBitmapView::DidMoveToWindow() {
  View::DidMoveToWindow();
  if (Window()) {
    m_ticks = 0;
    m_ticker->Start();
  } else {
    m_ticker->Stop();
  }
}

void ZRYuvBitmapView::Layout() {
  View::Layout();
  AcquireGl();
  // A held frame is shown again once the layer is laid out.
  if (m_yuvBitmap && !m_needUpdate && !m_pixelLayer->Frame()) {
    m_needUpdate = true;
    DrawFrame();
  }
}

// True means that a converter exists or a retry is still to come; false sends DrawFrame to the CPU
// renderer. With ten attempts 0.1 s apart, a converter that never appears delays the first picture
// by about 0.9 s, the nine waits between attempts.
bool ZRYuvBitmapView::AcquireGl() {
  if (m_gl) return true;
  if (!GlBuilt() || m_glAttempts >= kGlAttempts) return false;
  // Draw ticks call this too; without this return they would use up the ten attempts long before
  // the timer fires.
  if (m_glRetryPending) return true;
  ++m_glAttempts;
  m_gl = MakeGl();
  if (m_gl) return true;
  if (m_glAttempts >= kGlAttempts) return false;
  quorvex::DebugStringPrintf("ZRYuvBitmapView[%p] retry GLES layer allocation", static_cast<void*>(this));
  m_glRetryPending = true;
  std::weak_ptr<ZRYuvBitmapView> weak = Self<ZRYuvBitmapView>();
  m_glRetry = platform::Timer::Once(kGlRetrySeconds, [weak] {
    auto self = weak.lock();
    if (!self) return;
    // Cleared first, or AcquireGl would return at the pending check without making an attempt.
    self->m_glRetryPending = false;
    self->AcquireGl();
  });
  return true;
}

void ZRYuvBitmapView::OnTick() {
  // Every second refresh of the display.
  if (++m_ticks % 2 != 0) return;
  DrawFrame();
}

void ZRYuvBitmapView::DrawForTesting() { DrawFrame(); }

void ZRYuvBitmapView::LogOnce(const char* what) {
  if (m_loggedBadFrame) return;
  m_loggedBadFrame = true;
  quorvex::DebugStringPrintf("ZRYuvBitmapView[%p] %s: nothing drawn", static_cast<void*>(this), what);
}

void ZRYuvBitmapView::DrawFrame() {
  PLATFORM_MAIN_ONLY();
  if (!m_needUpdate) return;
  // While a GL converter may still come, the frame waits for it.
  if (AcquireGl() && !m_gl) return;
  // Cleared before the checks below, so a frame that is refused is not tried again at each tick.
  m_needUpdate = false;
  if (!m_yuvBitmap) return;
  const GxYuvBitmap& f = *m_yuvBitmap;
  platform::gl::YuvFrame frame{f.yPlane,
                               f.uPlane,
                               f.vPlane,
                               static_cast<int>(f.yStride),
                               static_cast<int>(f.uStride),
                               static_cast<int>(f.vStride),
                               f.width,
                               f.height};
  if (!m_opaque) {
    // Transparent content without a mask has no alpha to draw with, so the layer keeps what it
    // had.
    if (!m_alphaMask) return;
    if (m_alphaMask->width != f.width || m_alphaMask->height != f.height || !m_alphaMask->yPlane ||
        m_alphaMask->yStride > 0x7fffffffUL) {
      LogOnce("alpha mask of another size");
      return;
    }
    frame.a = m_alphaMask->yPlane;
    frame.aStride = static_cast<int>(m_alphaMask->yStride);
  }
  // The strides were narrowed to int above; values beyond the int range are refused here, before
  // either renderer uses them.
  if (f.yStride > 0x7fffffffUL || f.uStride > 0x7fffffffUL || f.vStride > 0x7fffffffUL ||
      !platform::gl::YuvRenderer::IsWellFormed(frame)) {
    LogOnce("malformed frame");
    return;
  }
#if TALVO_HAS_GL_YUV
  // A failed GL render falls through to the CPU with the same frame, and m_lastPath changes only
  // when a render succeeds.
  if (m_gl && m_gl->Render(frame, *m_pixelLayer)) {
    m_lastPath = DrawPath::kGl;
    return;
  }
#endif
  if (platform::gl::YuvRenderer::Render(frame, *m_pixelLayer)) m_lastPath = DrawPath::kCpu;
}

platform::RefPtr<platform::Image> ZRYuvBitmapView::Snapshot() const {
  PLATFORM_MAIN_ONLY();
  // Bounds of 100.7 x 50.2 give a 100 x 50 picture; a side below 1 gives null.
  const double w = std::trunc(Bounds().width), h = std::trunc(Bounds().height);
  if (w < 1 || h < 1) return nullptr;
  auto dc = platform::ui::DrawingContext::Begin(Size{w, h}, false, 1);
  if (m_opaque) {
    dc->Context().SetFillColor(platform::Color::White());
    dc->Context().FillRect(Rect(0, 0, w, h));
  }
  if (const platform::RefPtr<platform::Image>& picture = m_pixelLayer->Frame())
    platform::ui::DrawImageUpright(dc->Context(), Rect(0, 0, w, h), *picture);
  return dc->TakeImage();
}

}  // namespace talvo
