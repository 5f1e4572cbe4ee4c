/*
 * Replays a context's trace into an offscreen bitmap and saves the result as a PNG. Whether a
 * trace exists and how large the content is are sampled together under the shared lock; the
 * drawing then runs in its own BeginDraw/EndDraw bracket, and the file is written once that
 * bracket has closed.
 */
#include "remote/replay/GraphicsContextSnapshot.h"

#include <cairo.h>

#include <algorithm>

#include "platform/graphics/GraphicsContext.h"
#include "remote/context/RxContext.h"

namespace quorvex {

namespace {
constexpr int kMaxSide = 8192;
}  // namespace

bool WriteGraphicsContextPng(RxGraphicsContextCG* context, const std::string& file,
                             GraphicsContextSnapshot* snapshot, std::string* error) {
  GraphicsContextSnapshot found;
  if (context) {
    RxContext::AcquireSharedLock();
    found.hasTrace = static_cast<bool>(context->GetRenderTrace());
    const RxIntSize size = context->GetContentSize();
    RxContext::ReleaseSharedLock();
    // Each side is cut on its own, without scaling: content of 10000 x 500 gives an 8192 x 500
    // bitmap.
    found.width = std::min(size.width, kMaxSide);
    found.height = std::min(size.height, kMaxSide);
  }
  // Copied out before the checks below, so the caller learns what was found even when the call
  // fails; a null context yields the defaults.
  if (snapshot) *snapshot = found;
  auto fail = [error](const char* text) {
    if (error) *error = text;
    return false;
  };
  if (!found.hasTrace) return fail("the graphics context has no render trace");
  if (found.width < 1 || found.height < 1) return fail("the graphics context has no content size");

  platform::RefPtr<platform::GraphicsContext> bitmap = platform::GraphicsContext::CreateBitmap(
      found.width, found.height, platform::PixelFormat::kPremultipliedBGRA, platform::ContextOrigin::kTopDown);
  if (!bitmap) return fail("no memory for the bitmap");
  RxGraphicsContextRemote::DrawInfo info;
  info.sourceRect = RxIntRect(0, 0, found.width, found.height);
  info.destinationRect = info.sourceRect;
  RxContext::BeginDraw();
  context->DrawContext(bitmap.get(), info, nullptr, nullptr);
  RxContext::EndDraw();
  bitmap->Flush();
  if (cairo_surface_write_to_png(bitmap->CairoSurface(), file.c_str()) != CAIRO_STATUS_SUCCESS) {
    return fail("the PNG file could not be written");
  }
  return true;
}

}  // namespace quorvex
