/*
 * Converts between encoded file bytes and pictures, and resamples pictures with cairo. Decoding
 * picks a codec by looking at the contents, then wraps the resulting bitmap's image at the
 * requested scale. Redrawing paints the source into a newly made surface of the target pixel size,
 * leaving the source picture as it was. Failures are reported as an empty picture or string.
 */
#include "ui/Utility/HLImageUtils.h"

#include <cairo.h>

#include <cmath>

#include "base/memory/BlockStream.h"
#include "graphics/GxAnimation.h"
#include "graphics/GxDecoderBmp.h"
#include "graphics/GxDecoderGif.h"
#include "graphics/GxDecoderIco.h"
#include "graphics/GxDecoderJpeg.h"
#include "graphics/GxDecoderPng.h"
#include "graphics/GxDecoderWebP.h"

namespace talvo {

using quorvex::BlockStream;
using quorvex::GxBitmap;
using quorvex::SmartPointer;

namespace {

// Asks each format's Verify in turn, with a fresh iterator each time so that one probe's reading
// does not move the next one's start. The first match decides: if its decoder fails, no other
// format is tried.
SmartPointer<GxBitmap> Decode(std::string_view bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  BlockStream stream;
  // The narrowing to 32 bits loses nothing, because PictureFromBytes has already refused input
  // above 16 MiB.
  stream.PushBack(bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (quorvex::GxDecoderPng::Verify(stream.GetIterator())) {
    return quorvex::GxDecoderPng::Decode(data, bytes.size());
  }
  if (quorvex::GxDecoderJpeg::Verify(stream.GetIterator())) {
    return quorvex::GxDecoderJpeg::Decode(stream.GetIterator());
  }
  if (quorvex::GxDecoderGif::Verify(stream.GetIterator())) {
    SmartPointer<quorvex::GxAnimation> animation = quorvex::GxDecoderGif::Decode(data, bytes.size(), 1);
    // A GIF that decodes to no frames is treated as undecodable.
    if (animation && animation->GetFrameCount() > 0) return animation->GetFrame(0);
    return {};
  }
  if (quorvex::GxDecoderWebP::Verify(stream.GetIterator())) {
    return quorvex::GxDecoderWebP::Decode(stream.GetIterator());
  }
  if (quorvex::GxDecoderBmp::Verify(stream.GetIterator())) {
    return quorvex::GxDecoderBmp::Decode(data, bytes.size());
  }
  if (quorvex::GxDecoderIco::Verify(stream.GetIterator())) {
    return quorvex::GxDecoderIco::Decode(bytes.data(), bytes.size());
  }
  return {};
}

}  // namespace

platform::ui::Picture HLImageUtils::PictureFromBytes(std::string_view bytes, double scale) {
  if (bytes.empty() || bytes.size() > kMaxBytes) return {};
  SmartPointer<GxBitmap> bitmap = Decode(bytes);
  if (!bitmap) return {};
  auto image = bitmap->GetCGImage();
  if (!image) return {};
  return platform::ui::Picture(platform::RefPtr<platform::Image>(image.get()), scale);
}

std::string HLImageUtils::PngData(const platform::ui::Picture& picture) {
  if (!picture) return {};
  return picture.Image()->EncodePng();
}

platform::ui::Picture HLImageUtils::Redrawn(const platform::ui::Picture& picture, double width, double height,
                                            double scale) {
  if (!picture || scale <= 0) return {};
  // Points become whole pixels by rounding: 33.3 points at scale 2 are 66.6, so 67 pixels. A side
  // of 0.2 points at scale 1 rounds to 0, and the result is empty.
  int pixelsWide = static_cast<int>(std::lround(width * scale));
  int pixelsHigh = static_cast<int>(std::lround(height * scale));
  const platform::Image& source = *picture.Image();
  if (pixelsWide <= 0 || pixelsHigh <= 0 || source.Width() <= 0 || source.Height() <= 0) return {};
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixelsWide, pixelsHigh);
  // cairo does not return null on failure but a surface in an error state, which may be passed to
  // cairo_surface_destroy.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return {};
  }
  cairo_t* cr = cairo_create(surface);
  // The factors come from the rounded pixel size, so the source exactly fills the surface: 100
  // pixels into 67 give 0.67. Each axis has its own factor, so a different aspect ratio stretches
  // the picture.
  cairo_scale(cr, static_cast<double>(pixelsWide) / source.Width(), static_cast<double>(pixelsHigh) / source.Height());
  cairo_set_source_surface(cr, source.CairoSurface(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  // Near the border the filter samples beyond the source; padding repeats the edge pixels there,
  // where the default would blend in transparency and fade the rim.
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_paint(cr);
  cairo_destroy(cr);
  // Finishes pending drawing before the pixels are used outside cairo's drawing calls.
  cairo_surface_flush(surface);
  return platform::ui::Picture(platform::Image::AdoptSurface(surface), scale);
}

}  // namespace talvo
