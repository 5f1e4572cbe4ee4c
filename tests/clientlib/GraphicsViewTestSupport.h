#pragma once

// Shared by the graphics view tests: render commands written from the wire
// form, a graphics context of a fake session fed with traces, a stand-in for
// the frame view (the graphics view's and the render-context manager's
// delegate) and picture helpers.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/memory/BlockStream.h"
#include "clientlib/ZRRemoteGraphicsView.h"
#include "clientlib/ZRRenderContextManager.h"
#include "platform/foundation/Device.h"
#include "platform/graphics/Image.h"
#include "platform/ui/DrawingContext.h"
#include "remote/context/RxContext.h"
#include "remote/replay/RxGraphicsContextCG.h"
#include "remote/elements/RxRenderLayerRemote.h"
#include "testing/render/RemoteElements.h"
#include "testing/render/RenderCommandEncoder.h"
#include "testing/ui/TestEnvironment.h"
#include "tests/remote/RxTestSupport.h"

namespace talvo {
namespace graphics_view_test {

using Bytes = std::vector<uint8_t>;
using quorvex::RxIntRect;
using quorvex::SmartPointer;
using testing_support::Concat;
using testing_support::FrameRenderCommand;
using testing_support::RenderCommandBody;

constexpr uint32_t kContextId = 71;
constexpr uint32_t kLayerId = 72;

constexpr uint32_t kRed = 0xffff0000;
constexpr uint32_t kBlue = 0xff0000ff;
constexpr uint32_t kGreen = 0xff00ff00;
constexpr uint32_t kWhite = 0xffffffff;

// Render commands, by their kind numbers.
inline Bytes FillRect(float x, float y, float w, float h, uint32_t argb) {
  return FrameRenderCommand(RenderCommandBody(27).FloatRect(x, y, w, h).Color(argb).U8(0));
}
inline Bytes SetFillColor(uint32_t argb) { return FrameRenderCommand(RenderCommandBody(36).Color(argb).U8(0)); }
inline Bytes FillEllipse(float x, float y, float w, float h) {
  return FrameRenderCommand(RenderCommandBody(68).FloatRect(x, y, w, h));
}
inline Bytes SetShadow(float dx, float dy, float blur, uint32_t argb) {
  return FrameRenderCommand(RenderCommandBody(40).FloatSize(dx, dy).F32(blur).Color(argb).U8(0).Bool(false));
}
inline Bytes ClearShadow() { return FrameRenderCommand(RenderCommandBody(9)); }
inline Bytes EnterLayer(uint32_t id, const RxIntRect& r) {
  return FrameRenderCommand(RenderCommandBody(70).U32(id).IntRect(r.x, r.y, r.width, r.height).IntPoint(0, 0));
}
inline Bytes LeaveLayer() { return FrameRenderCommand(RenderCommandBody(71)); }
// The clear-background record of a transparent object: its rectangle and
// the position the page gives it.
inline Bytes ClearObjectBackground(uint32_t id, const platform::Rect& r, int32_t x, int32_t y) {
  return FrameRenderCommand(RenderCommandBody(65)
                                .U32(id)
                                .FloatRect(static_cast<float>(r.x), static_cast<float>(r.y),
                                           static_cast<float>(r.width), static_cast<float>(r.height))
                                .IntPoint(x, y)
                                .Bool(true));
}

// 0xAARRGGBB of a picture's pixel, first row at the top.
inline uint32_t PixelAt(const platform::Image& image, int x, int y) {
  const uint8_t* p = image.Data() + static_cast<size_t>(y) * image.BytesPerRow() + static_cast<size_t>(x) * 4;
  return (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}

// Pixels where some channel differs by more than tolerance.
inline int Differences(const platform::Image& a, const platform::Image& b, int tolerance) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return -1;
  int n = 0;
  for (int y = 0; y < a.Height(); ++y) {
    for (int x = 0; x < a.Width(); ++x) {
      const uint32_t p = PixelAt(a, x, y), q = PixelAt(b, x, y);
      for (int shift = 0; shift < 32; shift += 8) {
        if (std::abs(int((p >> shift) & 255) - int((q >> shift) & 255)) > tolerance) {
          ++n;
          break;
        }
      }
    }
  }
  return n;
}

// The view composited alone at a scale, through its tiles, optionally only
// where clip (view coordinates) says.
inline platform::RefPtr<platform::Image> Composite(platform::ui::View& view, double scale,
                                                   std::optional<platform::Rect> clip = std::nullopt) {
  auto dc = platform::ui::DrawingContext::Begin(view.Bounds().GetSize(), false, scale);
  if (clip) dc->Context().ClipToRect(*clip);
  view.Layer()->RenderInto(dc->Context());
  return dc->TakeImage();
}

// Layer redraw requests as "layer x,y,width,height", from any thread.
class RequestLog {
 public:
  void Add(uint32_t layer, const RxIntRect& clip) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_requests.push_back(std::to_string(layer) + " " + std::to_string(clip.x) + "," + std::to_string(clip.y) + "," +
                         std::to_string(clip.width) + "," + std::to_string(clip.height));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> hold(m_lock);
    std::vector<std::string> out;
    out.swap(m_requests);
    return out;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_requests;
};

// The frame view as the graphics view and the render-context manager see
// it: answers its manager and writes down every layer redraw request (any
// thread) into a log that may outlive it.
class FrameStandIn final : public ZRRemoteGraphicsViewDelegate, public quorvex::ZRRenderContextManagerDelegate {
 public:
  SmartPointer<quorvex::RxRenderContextManager> GetRenderContextManager() override { return manager; }
  void UpdateRenderLayer(SmartPointer<quorvex::RxRenderLayerRemote> layer, const RxIntRect& clip) override {
    log->Add(layer ? layer->ObjectId() : 0, clip);
  }

  SmartPointer<quorvex::RxRenderContextManager> manager;
  std::shared_ptr<RequestLog> log = std::make_shared<RequestLog>();
};

// A frame stand-in with its own render-context manager, as a frame view
// makes one at construction.
inline std::shared_ptr<FrameStandIn> MakeFrameStandIn() {
  auto frame = std::make_shared<FrameStandIn>();
  frame->manager =
      quorvex::ZRRenderContextManager::Create(platform::Weak<quorvex::ZRRenderContextManagerDelegate>(frame)).get();
  return frame;
}

// A bound rendering context over a fake session holding one graphics
// context (kContextId), and the kit's test environment of a device.
class GraphicsViewFixture : public quorvex::RxContextFixture {
 protected:
  explicit GraphicsViewFixture(const platform::DeviceProfile& profile = platform::DeviceProfile::Phone2x())
      : m_env(profile) {}

  void SetUp() override {
    RxContextFixture::SetUp();
    ASSERT_TRUE(m_rep->Announce(kContextId, quorvex::PackValue(static_cast<int>(quorvex::RxContextType::kGraphicsContext))));
    SmartPointer<quorvex::RxGraphicsContextRemote> gc =
        m_context->GetObject<quorvex::RxGraphicsContextRemote>(kContextId);
    ASSERT_TRUE(gc);
    m_gc = static_cast<quorvex::RxGraphicsContextCG*>(gc.get());
  }

  void TearDown() override {
    m_gc = nullptr;
    m_layer = nullptr;
    EXPECT_TRUE(m_rep->RunOnSocketThread([] {}));
    RxContextFixture::TearDown();
    EXPECT_EQ(m_env.TearDown(), "");
  }

  // A new trace (package 1) with its dirty rectangle, applied.
  void SendTrace(const RxIntRect& dirty, const Bytes& commands) {
    quorvex::BlockStream stream;
    stream << static_cast<uint8_t>(1) << dirty;
    Bytes package(stream.GetSize());
    stream.GetIterator().GetData(package.data(), stream.GetSize());
    package.insert(package.end(), commands.begin(), commands.end());
    package.push_back(0);
    ASSERT_TRUE(m_rep->DeliverPackage(kContextId, package));
    ASSERT_TRUE(quorvex::DrainSharedRunner());
  }

  // A separately composited render layer (separation level 1) at rect.
  void MakeLayer(const RxIntRect& rect) {
    ASSERT_TRUE(m_rep->Announce(kLayerId, quorvex::PackValue(static_cast<int>(quorvex::RxContextType::kRenderLayer))));
    quorvex::RxRenderLayerValues values;
    values.rect = rect;
    values.size = quorvex::RxIntSize(rect.width, rect.height);
    values.separationLevel = 1;
    ASSERT_TRUE(m_rep->DeliverPackage(kLayerId, testing_support::element_packages::Layer(values)));
    ASSERT_TRUE(quorvex::DrainSharedRunner());
    SmartPointer<quorvex::RxRenderLayer> layer = m_context->GetObject<quorvex::RxRenderLayer>(kLayerId);
    ASSERT_TRUE(layer);
    m_layer = static_cast<quorvex::RxRenderLayerRemote*>(layer.get());
  }

  // Declared first: torn down last.
  testing_support::ui::TestEnvironment m_env;
  SmartPointer<quorvex::RxGraphicsContextCG> m_gc;
  SmartPointer<quorvex::RxRenderLayerRemote> m_layer;
};

}  // namespace graphics_view_test
}  // namespace talvo
