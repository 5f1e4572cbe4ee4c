#include "platform/gl/YuvRenderer.h"

#include <libyuv/convert_argb.h>

#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/gl/PixelLayer.h"

namespace platform::gl {

namespace {

// Frame buffers come back here when their images die and serve the next
// frames of the same size: fresh memory of a frame's size costs page faults
// worth many conversions. Any thread. Never destroyed (images may die late).
class BufferPool {
 public:
  static BufferPool& Get() {
    static BufferPool* pool = new BufferPool;
    return *pool;
  }
  void* Take(size_t size) {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      for (size_t i = 0; i < m_free.size(); ++i) {
        if (m_free[i].first != size) continue;
        void* p = m_free[i].second;
        m_free.erase(m_free.begin() + static_cast<std::ptrdiff_t>(i));
        return p;
      }
    }
    return std::aligned_alloc(64, (size + 63) / 64 * 64);
  }
  void Give(size_t size, void* p) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_free.size() >= kKept) {
      std::free(m_free.front().second);
      m_free.erase(m_free.begin());
    }
    m_free.push_back({size, p});
  }

 private:
  static constexpr size_t kKept = 4;
  std::mutex m_lock;  // guards m_free
  std::vector<std::pair<size_t, void*>> m_free;
};

}  // namespace

bool YuvRenderer::IsWellFormed(const YuvFrame& f) {
  const int chromaWidth = (f.width + 1) / 2;
  return f.y && f.u && f.v && f.width > 0 && f.height > 0 && f.width <= 16384 && f.height <= 16384 &&
         f.yStride >= f.width && f.uStride >= chromaWidth && f.vStride >= chromaWidth &&
         (!f.a || f.aStride >= f.width);
}

RefPtr<Image> YuvRenderer::Convert(const YuvFrame& f) {
  if (!IsWellFormed(f)) return nullptr;
  const size_t stride = static_cast<size_t>(f.width) * 4;
  const size_t size = stride * static_cast<size_t>(f.height);
  auto* pixels = static_cast<uint8_t*>(BufferPool::Get().Take(size));
  if (!pixels) return nullptr;
  // libyuv's ARGB is B, G, R, A in memory: the images' own order. With an
  // alpha plane the colours are attenuated (premultiplied) as converted.
  const int failed =
      f.a ? libyuv::I420AlphaToARGB(f.y, f.yStride, f.u, f.uStride, f.v, f.vStride, f.a, f.aStride, pixels,
                                    static_cast<int>(stride), f.width, f.height, 1)
          : libyuv::I420ToARGB(f.y, f.yStride, f.u, f.uStride, f.v, f.vStride, pixels, static_cast<int>(stride),
                               f.width, f.height);
  if (failed != 0) {
    BufferPool::Get().Give(size, pixels);
    return nullptr;
  }
  return Image::CreateWithData(pixels, f.width, f.height, stride, PixelFormat::kPremultipliedBGRA,
                               [pixels, size] { BufferPool::Get().Give(size, pixels); });
}

bool YuvRenderer::Render(const YuvFrame& frame, PixelLayer& layer) {
  RefPtr<Image> image = Convert(frame);
  if (!image) return false;
  layer.Present(std::move(image));
  return true;
}

}  // namespace platform::gl
