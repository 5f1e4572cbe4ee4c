#pragma once

// Shared by the grid-tile tests: a grid-tiled view that paints a colour and
// writes down every painting (from the tile-drawing thread), a gate that
// holds one painting until the test lets it go, and the end-of-test checks
// of the thread and the tile totals.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clientlib/BackgroundDrawThread.h"
#include "clientlib/ZRRxGridElement.h"
#include "clientlib/ZRUIView.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Window.h"

namespace talvo {
namespace grid_test {

using platform::Rect;

// One painting as the hook saw it: the tile's frame and the dirty part
// (view coordinates).
struct Paint {
  Rect frame;
  Rect dirty;
  bool operator==(const Paint&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Paint& p) {
  return out << "{" << p.frame.x << "," << p.frame.y << "," << p.frame.width << "," << p.frame.height << " dirty "
             << p.dirty.x << "," << p.dirty.y << "," << p.dirty.width << "," << p.dirty.height << "}";
}

// Holds the painting of one tile (by its frame's origin) until Release.
class PaintGate {
 public:
  explicit PaintGate(platform::Point origin) : m_origin(origin) {}
  // Drawing thread.
  void Hold(const Rect& frame) {
    if (frame.x != m_origin.x || frame.y != m_origin.y) return;
    std::unique_lock<std::mutex> hold(m_mutex);
    m_entered = true;
    m_changed.notify_all();
    m_changed.wait_for(hold, std::chrono::seconds(20), [&] { return m_released; });
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> hold(m_mutex);
    return m_changed.wait_for(hold, std::chrono::seconds(20), [&] { return m_entered; });
  }
  void Release() {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }

 private:
  const platform::Point m_origin;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_entered = false;
  bool m_released = false;
};

// Paints its colour over the dirty part of each tile and writes the
// painting down. Threads: the hook on the tile-drawing thread; the rest on
// the main thread; the record and the gate are guarded by m_lock.
class RecordingGridView : public ZRUIView {
 public:
  static std::shared_ptr<RecordingGridView> Create(const Rect& frame) {
    auto view = platform::Make<RecordingGridView>();
    view->SetFrame(frame);
    return view;
  }

  void DrawElementFrame(const Rect& frame, platform::GraphicsContext& ctx,
                        const std::atomic<bool>* cancel) override {
    const Rect clip = ctx.GetClipBoundingBox();
    std::shared_ptr<PaintGate> gate;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_paints.push_back(Paint{frame, clip.Offset(frame.x, frame.y)});
      gate = m_gate;
    }
    if (gate) gate->Hold(frame);
    if (cancel && cancel->load()) return;
    ctx.SetFillColor(platform::Color::FromArgb(color.load()));
    ctx.FillRect(clip);
  }

  std::vector<Paint> TakePaints() {
    std::lock_guard<std::mutex> hold(m_lock);
    std::vector<Paint> out;
    out.swap(m_paints);
    return out;
  }
  void SetGate(std::shared_ptr<PaintGate> gate) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_gate = std::move(gate);
  }

  std::atomic<uint32_t> color{0xff336699};

 protected:
  RecordingGridView() = default;
  friend struct platform::ObjectAccess;

 private:
  std::mutex m_lock;
  std::vector<Paint> m_paints;
  std::shared_ptr<PaintGate> m_gate;
};

// The element of grid whose frame starts at (x, y).
inline std::shared_ptr<ZRRxGridElement> ElementAt(const ZRRxGridLayer& grid, double x, double y) {
  for (const auto& element : grid.Elements()) {
    if (element->Frame().x == x && element->Frame().y == y) return element;
  }
  return nullptr;
}

// Log lines written while in scope.
class LogCapture {
 public:
  LogCapture() {
    m_previous = platform::SetLogHook([this](std::string_view line) {
      std::lock_guard<std::mutex> hold(m_mutex);
      m_lines.emplace_back(line);
    });
  }
  ~LogCapture() { platform::SetLogHook(m_previous); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_lines;
  }
  size_t Count(const std::string& line) {
    size_t n = 0;
    for (const std::string& l : Lines()) n += l == line;
    return n;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
  platform::LogHook m_previous;
};

// Puts back the process-wide state of the grid tiles: the thread's queues
// drained and released, the budget and the transaction level forgotten.
inline void ResetGridState() {
  BackgroundDrawThread::ResetForTesting();
  ZRUIView::ResetProcessStateForTesting();
}

}  // namespace grid_test
}  // namespace talvo
