#pragma once

#include <cstdint>
#include <vector>

#include "base/memory/SmartPointer.h"
#include "graphics/GxBitmap.h"

namespace quorvex {

// The composited frames of an animated image: every frame is a complete
// canvas of the animation's size, with its duration and disposal.
//
// Threads: built by one thread (a decoder), then handed on and only read.
// Ownership: reference-counted through SmartPointer; frames are shared
// bitmaps that may outlive the animation.
class GxAnimation : public SmartObjectBase {
 public:
  enum DisposalMethod {
    kDisposalUnspecified = 0,
    kDisposalKeep = 1,
    kDisposalRestoreBackground = 2,
    kDisposalRestorePrevious = 3,
  };

  struct Frame {
    SmartPointer<GxBitmap> bitmap;
    bool hasTransparency = false;
    int32_t duration = 0;
    DisposalMethod disposal = kDisposalUnspecified;
  };

  GxAnimation(int width, int height) : m_width(width), m_height(height) {}

  // Composites bitmap (may be null) at (x, y) over the canvas the previous
  // frame's disposal leaves. False, with nothing added, when the new canvas
  // cannot be allocated.
  bool AddFrame(int x, int y, const GxBitmap* bitmap, bool hasTransparency, int duration,
                DisposalMethod disposal);
  // The same with the bitmap handed over: a first frame at (0, 0) of the
  // canvas's size becomes the first canvas itself instead of being copied
  // into one. The caller changes the bitmap no more.
  bool AddFrame(int x, int y, SmartPointer<GxBitmap> bitmap, bool hasTransparency, int duration,
                DisposalMethod disposal);

  int GetFrameCount() const { return static_cast<int>(m_frames.size()); }
  SmartPointer<GxBitmap> GetFrame(int index) const;
  int GetDurationOfFrame(int index) const;
  // Disposal and transparency of a frame, for callers that need more than the canvas.
  const Frame* GetFrameInfo(int index) const;

  // 0: none given; -1: forever; n > 0: the count a loop extension gave.
  int GetLoopCount() const { return m_loopCount; }
  void SetLoopCount(int count) { m_loopCount = count == 0 ? -1 : count; }
  void SetBackground(uint32_t color) { m_background = color; }
  uint32_t GetBackground() const { return m_background; }

  int GetWidth() const { return m_width; }
  int GetHeight() const { return m_height; }
  virtual GxSize GetSize() const { return {m_width, m_height}; }
  virtual bool IsAnimation() const { return true; }

 private:
  int m_width;
  int m_height;
  std::vector<Frame> m_frames;
  GxRect m_lastRect;
  int m_loopCount = 0;
  uint32_t m_background = 0;
};

}  // namespace quorvex
