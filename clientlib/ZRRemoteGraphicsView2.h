#pragma once

#include <atomic>
#include <memory>

#include "base/thread/Lock.h"
#include "clientlib/ZRGraphicsContextSlot.h"
#include "clientlib/ZRRemoteGraphicsView.h"
#include "clientlib/ZRUIView.h"
#include "remote/replay/RxGraphicsContextCG.h"

namespace talvo {

// Shows one engine frame's remote graphics context like ZRRemoteGraphicsView
// and answers the same messages, but draws through the grid tiles of
// ZRUIView on the tile-drawing thread. The frame view picks it on tablets
// whose screen scale is above 1. It paints also without a render-context
// manager and has no suppression: a flush empties it in place.
//
// Threads: main thread (checked), except DrawElementFrame, which runs on the
// tile-drawing thread (or where the view tree is rendered). The hook takes
// its own reference to the graphics context from its slot and copies the
// delegate under m_lock before the replay.
// Ownership: a kit view, held by its parent and the frame view; from the
// first graphics context it is given it also holds itself, until its client
// is detached (OnGraphicsContextWillDetachClient).
class ZRRemoteGraphicsView2 : public ZRUIView, public ZRRemoteGraphicsViewInterface {
 public:
  static std::shared_ptr<ZRRemoteGraphicsView2> Create(const platform::Rect& frame = {});

  std::shared_ptr<platform::ui::View> AsView() override { return Self<platform::ui::View>(); }
  quorvex::SmartPointer<quorvex::RxGraphicsContextCG> RxGraphicsContext() const override;
  // A context other than the current one is stored; a non-null one makes
  // the view hold itself.
  void SetRxGraphicsContext(quorvex::SmartPointer<quorvex::RxGraphicsContextCG> context) override;
  platform::Weak<ZRRemoteGraphicsViewDelegate> Delegate() const;
  void SetDelegate(platform::Weak<ZRRemoteGraphicsViewDelegate> delegate) override;
  // The grids keep their tile sizes at every zoom.
  void SetZoomScale(double) override {}
  // Empties every tile (flushContent).
  bool FlushContentInPlace() override;
  void SuppressRenderUntilGraphicsContextUpdate() override {}
  bool RenderSuppressed() const override { return false; }
  bool HoldsItself() const { return m_selfRefByRxGraphicsContext != nullptr; }

  void OnGraphicsContextNeedUpdate() override;
  // A rectangle beyond the bounds first grows the frame to its far corner
  // (origin kept, never shrinking) and re-cuts the grids, then is marked.
  void OnGraphicsContextNeedUpdateInRect(const platform::Rect& rect) override;
  void OnGraphicsContextWillDetachClient() override;

  void DrawElementFrame(const platform::Rect& frame, platform::GraphicsContext& ctx,
                        const std::atomic<bool>* cancel) override;
  // The replay of a tile at frame whose dirty part is clip (tile
  // coordinates): the enclosing integer rectangle of clip as destination,
  // moved by the tile's origin as source.
  static quorvex::RxGraphicsContextRemote::DrawInfo TileDrawInfo(const platform::Rect& frame,
                                                                 const platform::Rect& clip);

 protected:
  ZRRemoteGraphicsView2() = default;
  friend struct platform::ObjectAccess;
  void WillDestroy() override;

 private:
  ZRGraphicsContextSlot m_rxGraphicsContext;
  mutable quorvex::Lock m_lock;
  platform::Weak<ZRRemoteGraphicsViewDelegate> m_delegate GUARDED_BY(m_lock);
  // Main thread only. A deliberate cycle while a context may still call.
  std::shared_ptr<ZRRemoteGraphicsView2> m_selfRefByRxGraphicsContext;
};

}  // namespace talvo
