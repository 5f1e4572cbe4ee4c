#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/memory/SmartPointer.h"
#include "graphics/GxYuvBitmap.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Timer.h"
#include "platform/gl/FrameTicker.h"
#include "platform/gl/PixelLayer.h"
#include "platform/ui/View.h"

namespace platform::gl {
class GlYuvConverter;
}

namespace talvo {

// Whether the application is in the background, from the kit's
// background and foreground notices on the default hub (NO until the first
// of them; a new default hub starts afresh).
// Threads: main thread only (checked). One shared instance, made on first
// use and kept for the process.
class AppState {
 public:
  static AppState& SharedInstance();
  bool InBackground() const;

 private:
  AppState() = default;
  void Bind();
  std::weak_ptr<platform::NotificationHub> m_hub;
  bool m_inBackground = false;
  platform::Observation m_background;
  platform::Observation m_foreground;
};

// Shows the decoded YUV frames of a remote element on a pixel layer: each
// frame handed over is converted at the next draw (every second tick of a
// ticker at the display rate, while the view is in a window) by the GLES2
// converter when it is built and one can be made, else by the CPU renderer;
// with an alpha mask (the Y plane of a second frame of the same size) the
// picture is premultiplied and the view transparent. A frame whose planes
// do not fit its size, or a mask of another size, draws nothing (logged
// once per view).
// Threads: main thread only (checked). Ownership: made by its owner (the
// embedded-object view) with YuvBitmapViewWithFrame and held by it and its
// parent; holds the frames it was given (counted) and its converter, which
// it releases on the main thread when it dies.
class ZRYuvBitmapView : public platform::ui::View {
 public:
  static constexpr double kDisplayRate = 60;
  static constexpr int kGlAttempts = 10;
  static constexpr double kGlRetrySeconds = 0.1;

  // Null, with a warning line, while the application is in the background.
  static std::shared_ptr<ZRYuvBitmapView> YuvBitmapViewWithFrame(const platform::Rect& frame, bool hasTransparency);
  ~ZRYuvBitmapView() override;

  bool OpaqueContent() const { return m_opaque; }
  // A change sets the background (white for opaque, clear for transparent
  // content) and makes the held frame pending again.
  void SetOpaqueContent(bool opaque);
  platform::Size ContentSize() const { return m_contentSize; }
  void SetContentSize(platform::Size size);

  void SetYuvBitmap(quorvex::SmartPointer<quorvex::GxYuvBitmap> frame);
  // Opaque without a mask, transparent with one; drawn at the next draw tick.
  void SetYuvBitmap(quorvex::SmartPointer<quorvex::GxYuvBitmap> frame,
                    quorvex::SmartPointer<quorvex::GxYuvBitmap> alphaMask);
  quorvex::SmartPointer<quorvex::GxYuvBitmap> YuvBitmap() const { return m_yuvBitmap; }
  quorvex::SmartPointer<quorvex::GxYuvBitmap> AlphaMask() const { return m_alphaMask; }
  bool NeedsUpdate() const { return m_needUpdate; }

  // A still picture of what the view shows, trunc(width) x trunc(height)
  // pixels; null for an empty size.
  platform::RefPtr<platform::Image> Snapshot() const;

  enum class DrawPath { kNone, kCpu, kGl };
  // The path that drew the last picture.
  DrawPath LastDrawPath() const { return m_lastPath; }
  const std::shared_ptr<platform::gl::PixelLayer>& PixelLayer() const { return m_pixelLayer; }
  uint64_t FramesDrawn() const { return m_pixelLayer ? m_pixelLayer->FramesPresented() : 0; }

  // Asked before each making of the GL converter: no makes it fail (the
  // CPU path after ten failures). Null: always made where GL is built.
  using GlGate = std::function<bool()>;
  static void SetGlGateForTesting(GlGate gate);
  // Draws a pending frame now, as the next draw tick would.
  void DrawForTesting();

 protected:
  ZRYuvBitmapView() = default;
  friend struct platform::ObjectAccess;
  std::shared_ptr<platform::ui::Layer> MakeLayer() override;
  void DidInit() override;
  void DidMoveToWindow() override;
  void Layout() override;

 private:
  void Init(bool hasTransparency);
  void OnTick();
  void DrawFrame();
  // Makes the GL converter, retrying 100 ms apart; the CPU path after ten
  // failures. True while a GL converter may still come.
  bool AcquireGl();
  void LogOnce(const char* what);

  std::shared_ptr<platform::gl::PixelLayer> m_pixelLayer;
  std::shared_ptr<platform::gl::FrameTicker> m_ticker;
  std::unique_ptr<platform::gl::GlYuvConverter> m_gl;
  int m_glAttempts = 0;
  bool m_glRetryPending = false;
  platform::TimerHandle m_glRetry;
  uint64_t m_ticks = 0;
  bool m_opaque = true;
  bool m_needUpdate = false;
  bool m_loggedBadFrame = false;
  DrawPath m_lastPath = DrawPath::kNone;
  quorvex::SmartPointer<quorvex::GxYuvBitmap> m_yuvBitmap;
  quorvex::SmartPointer<quorvex::GxYuvBitmap> m_alphaMask;
  platform::Size m_contentSize;
};

}  // namespace talvo
