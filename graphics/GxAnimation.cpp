/*
 * Builds an animation one canvas at a time: each frame after the first starts from a copy of an
 * earlier canvas, chosen by the last frame's disposal, and has its bitmap drawn on top. The
 * rectangle the last frame covered is kept beside the list, because restoring the background
 * clears just that part. The lookups by index share one range check.
 */
#include "graphics/GxAnimation.h"

namespace quorvex {

bool GxAnimation::AddFrame(int x, int y, const GxBitmap* bitmap, bool hasTransparency,
                           int duration, DisposalMethod disposal) {
  SmartPointer<GxBitmap> canvas;
  if (m_frames.empty()) {
    canvas = GxBitmap::Create(m_width, m_height, 0);
    if (!canvas) return false;
    canvas->Fill(m_background);
    if (bitmap) canvas->DrawBitmap(*bitmap, {x, y}, true);
  } else {
    const Frame& last = m_frames.back();
    switch (last.disposal) {
      case kDisposalRestorePrevious: {
        size_t n = m_frames.size();
        canvas = (n >= 2 ? m_frames[n - 2] : last).bitmap->Duplicate();
        break;
      }
      case kDisposalRestoreBackground:
        canvas = last.bitmap->Duplicate();
        // Clears to transparent when the last frame had transparency, otherwise to the background
        // colour. m_lastRect may reach past the canvas; FillRect clips it.
        if (canvas) canvas->FillRect(last.hasTransparency ? 0 : m_background, m_lastRect);
        break;
      default:
        canvas = last.bitmap->Duplicate();
        break;
    }
    if (!canvas) return false;
    // Blending lets transparent pixels show the earlier canvas, whereas the first frame above
    // overwrites the background even with transparent ones.
    if (bitmap) canvas->DrawBitmap(*bitmap, {x, y}, false);
  }
  m_frames.push_back(Frame{canvas, hasTransparency, duration, disposal});
  m_lastRect = bitmap ? GxRect{x, y, bitmap->GetWidth(), bitmap->GetHeight()} : GxRect{};
  return true;
}

bool GxAnimation::AddFrame(int x, int y, SmartPointer<GxBitmap> bitmap, bool hasTransparency, int duration,
                           DisposalMethod disposal) {
  if (!m_frames.empty() || !bitmap || x != 0 || y != 0 || bitmap->GetWidth() != m_width ||
      bitmap->GetHeight() != m_height) {
    return AddFrame(x, y, bitmap.get(), hasTransparency, duration, disposal);
  }
  // What copying it over the background would give: every pixel the
  // bitmap's, opaque only when both are.
  bitmap->SetOpaque(bitmap->IsOpaque() && m_background >= 0xFF000000u);
  m_frames.push_back(Frame{bitmap, hasTransparency, duration, disposal});
  m_lastRect = GxRect{0, 0, m_width, m_height};
  return true;
}

SmartPointer<GxBitmap> GxAnimation::GetFrame(int index) const {
  const Frame* frame = GetFrameInfo(index);
  return frame ? frame->bitmap : nullptr;
}

int GxAnimation::GetDurationOfFrame(int index) const {
  const Frame* frame = GetFrameInfo(index);
  return frame ? frame->duration : 0;
}

const GxAnimation::Frame* GxAnimation::GetFrameInfo(int index) const {
  if (index < 0 || index >= GetFrameCount()) return nullptr;
  // Points into the vector, so a later AddFrame may leave it dangling.
  return &m_frames[index];
}

}  // namespace quorvex
