#pragma once

#include <memory>
#include <string>

#include "platform/foundation/Object.h"
#include "platform/graphics/Color.h"
#include "platform/ui/Button.h"
#include "platform/ui/Picture.h"
#include "platform/ui/View.h"

namespace talvo {

// A PNG of the client library's resource bundle "halden_pit" by name
// (without ".png"); empty when missing. Any thread.
platform::ui::Picture HaldenPitPicture(const std::string& name);

// A ring that fills clockwise from the top as its progress (0 to 1) grows;
// nothing is drawn at 0. Ignores touches.
// Threads: main thread only (checked). Held by its parent view.
class ZRCircleProgressView : public platform::ui::View {
 public:
  static std::shared_ptr<ZRCircleProgressView> Create(const platform::Rect& frame);

  float Progress() const { return m_progress; }
  void SetProgress(float progress);
  const platform::Color& RingColor() const { return m_color; }
  void SetRingColor(const platform::Color& color);
  double Width() const { return m_width; }
  void SetWidth(double width);

  void Draw(platform::GraphicsContext& ctx, const platform::Rect& dirty) override;

 protected:
  ZRCircleProgressView() = default;
  friend struct platform::ObjectAccess;

 private:
  float m_progress = 0;
  platform::Color m_color{0, 0.7, 1.0, 0.7};
  double m_width = 5;
};

// The virtual mouse's pointer over a page. Its hot spot is its frame's
// origin: the owner gives it a 0 × 0 frame, and its parts hang outside its
// bounds (the image's top-left corner on the hot spot, the long-press ring
// of 64 × 64 centred on it). The image is the "halden_pit" bundle's
// "mouse_pointer", or "cursor_drag" while dragging. Ignores touches.
// Threads: main thread only (checked). Held by its owner (the page view).
class ZRMousePointerView : public platform::ui::View {
 public:
  static constexpr const char* kPointerImage = "mouse_pointer";
  static constexpr const char* kDragImage = "cursor_drag";

  // The frame (0, 0, 32, 32) until the owner places it.
  static std::shared_ptr<ZRMousePointerView> Create();

  // The hot spot, its frame's origin. Read from the centre for the 0 × 0
  // untransformed frame the owner keeps, which has it there, without
  // working out the frame.
  platform::Point HotSpot() const;
  bool Dragging() const { return m_dragging; }
  void SetDragging(bool dragging);
  float Progress() const { return m_progressView->Progress(); }
  void SetProgress(float progress) { m_progressView->SetProgress(progress); }
  // The name of the image shown ("mouse_pointer" or "cursor_drag").
  const std::string& ImageName() const { return m_imageName; }
  const std::shared_ptr<ZRCircleProgressView>& ProgressView() const { return m_progressView; }
  const std::shared_ptr<platform::ui::ImageView>& ImageView() const { return m_imageView; }

 protected:
  ZRMousePointerView() = default;
  friend struct platform::ObjectAccess;

 private:
  void ShowImage(const char* name);

  std::shared_ptr<ZRCircleProgressView> m_progressView;
  std::shared_ptr<platform::ui::ImageView> m_imageView;
  std::string m_imageName;
  bool m_dragging = false;
};

}  // namespace talvo
