#include "platform/gl/YuvRenderer.h"

#include <libyuv/convert_argb.h>

#include <cstdlib>

#include "platform/gl/PixelLayer.h"

namespace platform::gl {

RefPtr<Image> YuvRenderer::Convert(const YuvFrame& f) {
  const int chromaWidth = (f.width + 1) / 2;
  if (!f.y || !f.u || !f.v || f.width <= 0 || f.height <= 0 || f.width > 16384 || f.height > 16384 ||
      f.yStride < f.width || f.uStride < chromaWidth || f.vStride < chromaWidth)
    return nullptr;
  const size_t stride = static_cast<size_t>(f.width) * 4;
  auto* pixels = static_cast<uint8_t*>(std::malloc(stride * static_cast<size_t>(f.height)));
  if (!pixels) return nullptr;
  // libyuv's ARGB is B, G, R, A in memory: the images' own order.
  if (libyuv::I420ToARGB(f.y, f.yStride, f.u, f.uStride, f.v, f.vStride, pixels, static_cast<int>(stride), f.width,
                         f.height) != 0) {
    std::free(pixels);
    return nullptr;
  }
  return Image::CreateWithData(pixels, f.width, f.height, stride, PixelFormat::kPremultipliedBGRA,
                               [pixels] { std::free(pixels); });
}

bool YuvRenderer::Render(const YuvFrame& frame, PixelLayer& layer) {
  RefPtr<Image> image = Convert(frame);
  if (!image) return false;
  layer.Present(std::move(image));
  return true;
}

}  // namespace platform::gl
