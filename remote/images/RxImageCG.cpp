/*
 * Draws a remote image with the platform's graphics calls according to its kind: a decoder's
 * frame, a server bitmap or a snapshot of a graphics context. PlatformSyncGraphicsContext prepares
 * the snapshot ahead of drawing. DrawImage and DrawPattern both get their picture from
 * TakeImageForDrawing, which can register the destination for a redraw and paint a placeholder
 * when there is none. DrawImage then goes through AdjustSizeAndDraw, whose geometry comes from
 * PlanDraw. m_bitmapLock covers the handover of bitmap and snapshot between threads, while the
 * painter, the icon loader and the loading icon are shared by the whole process.
 */
#include "remote/images/RxImageCG.h"

#include <atomic>
#include <cmath>
#include <mutex>

#include "base/system/PlatformUtil.h"
#include "remote/context/RxContext.h"
#include "remote/context/RxGeometry.h"
#include "remote/replay/RxGraphicsContextCG.h"
#include "remote/replay/RxGraphicsContextRemote.h"
#include "remote/images/RxImageDecoderCG.h"
#include "remote/replay/RxRenderContext.h"
#include "remote/replay/RxRenderContextCG.h"

namespace quorvex {

namespace {

std::atomic<RxImageCG::GraphicsContextPainter> g_painter{nullptr};
std::atomic<RxImageCG::IconLoader> g_iconLoader{nullptr};
// The loading icon, loaded by the first placeholder that finds it.
std::mutex g_iconMutex;
// Created at the first successful load and not deleted afterwards, so no static destructor
// releases the icon while the process exits.
RetainPtr<platform::Image>* g_icon = nullptr;

RetainPtr<platform::Image> LoadIconFromBundle() {
  RetainPtr<platform::Image> icon;
  icon = RxRenderContextCG::LoadImageFromBundle("image_loading.png").get();
  return icon;
}

// The mutex stays locked while the loader runs, so placeholders drawn at the same time load the
// icon once. A loader must therefore not draw a placeholder or call SetLoadingIconLoader: the
// mutex is not recursive.
RetainPtr<platform::Image> LoadingIcon() {
  std::lock_guard<std::mutex> lock(g_iconMutex);
  if (g_icon && *g_icon) return *g_icon;
  RxImageCG::IconLoader loader = g_iconLoader.load(std::memory_order_acquire);
  RetainPtr<platform::Image> icon = loader ? loader() : LoadIconFromBundle();
  // A missing icon is looked for again by the next placeholder.
  if (!icon) return nullptr;
  if (!g_icon) g_icon = new RetainPtr<platform::Image>();
  *g_icon = icon;
  return icon;
}


// Gives the image and its decoder the same conversion path to RxDynamicResource, through
// RxDynamicResourceImpl.
RxDynamicResource* ResourceOf(RxDynamicResourceImpl* impl) { return impl; }

RetainPtr<platform::Image> Retained(const platform::RefPtr<platform::Image>& image) {
  RetainPtr<platform::Image> out;
  out = image.get();
  return out;
}

}  // namespace

void RxImageCG::PaintGraphicsContext(RxGraphicsContextRemote* context, platform::GraphicsContext& canvas,
                                     const RxFloatRect& rect) {
  // A context of another class leaves the canvas as it was.
  auto* cg = dynamic_cast<RxGraphicsContextCG*>(context);
  if (!cg) return;
  // The same rectangle is the part of the content drawn and where it goes.
  RxGraphicsContextRemote::DrawInfo info;
  // The casts cut fractions off toward zero. PlatformSyncGraphicsContext passes whole sizes at
  // origin 0, so nothing is lost for snapshots.
  info.sourceRect = RxIntRect(static_cast<int>(rect.x), static_cast<int>(rect.y), static_cast<int>(rect.width),
                              static_cast<int>(rect.height));
  info.destinationRect = info.sourceRect;
  cg->DrawContext(&canvas, info, nullptr, nullptr);
}

void RxImageCG::SetGraphicsContextPainter(GraphicsContextPainter painter) {
  g_painter.store(painter, std::memory_order_release);
}

void RxImageCG::SetLoadingIconLoader(IconLoader loader) {
  g_iconLoader.store(loader, std::memory_order_release);
  // The new loader is stored before the icon is dropped. A load still running with the old loader
  // holds the mutex, so its icon is cached first and then cleared here, and the next placeholder
  // uses the new loader.
  std::lock_guard<std::mutex> lock(g_iconMutex);
  if (g_icon) *g_icon = nullptr;
}

RxImageCG::RxImageCG(SmartPointer<RepObject> repObject) : RxImageRemote(std::move(repObject)) {
  // Stays null when the image has no decoder or one of another class, which is why each use for
  // the decoded kind tests it first.
  m_decoderCG = dynamic_cast<RxImageDecoderCG*>(GetImageDecoder().get());
}

RxImageCG::~RxImageCG() = default;

// The bitmap and the snapshot are picked up under the lock, but the returned pointer holds its own
// reference, so the caller can go on drawing an image that a later sync replaces.
RetainPtr<platform::Image> RxImageCG::GetCGImage() {
  switch (m_kind) {
    case kKindDecoded:
      return m_decoderCG ? m_decoderCG->GetCGImage() : nullptr;
    case kKindServerBitmap: {
      ScopeLocker locker(m_bitmapLock);
      return m_bitmap ? m_bitmap->GetCGImage() : nullptr;
    }
    case kKindSnapshot: {
      ScopeLocker locker(m_bitmapLock);
      return m_snapshot;
    }
    default:
      return nullptr;
  }
}

RxIntSize RxImageCG::GetSize() const {
  switch (m_kind) {
    case kKindDecoded:
      return m_decoderCG ? m_decoderCG->GetSize() : RxIntSize();
    case kKindServerBitmap:
    case kKindSnapshot: {
      const SmartPointer<RepObject>& rep = GetRepObject();
      return rep ? rep->GetAttribute(kSizeAttribute).As<RxIntSize>() : RxIntSize();
    }
    default:
      return RxIntSize();
  }
}

// A missing snapshot gives null, because it is made by the next PlatformSyncGraphicsContext and
// not by a resource update.
RxDynamicResource* RxImageCG::PendingResource() {
  if (GetCGImage()) return nullptr;
  if (m_kind == kKindServerBitmap) return ResourceOf(this);
  if (m_kind == kKindDecoded && m_decoderCG) return ResourceOf(m_decoderCG);
  return nullptr;
}

RxIntSize RxImageCG::GetCanvasSizeForTesting() const {
  ScopeLocker locker(m_bitmapLock);
  return m_canvas ? RxIntSize(m_canvas->Width(), m_canvas->Height()) : RxIntSize();
}

// Makes the canvas on the first sync that has a valid size and enough budget, then repaints that
// same canvas on later syncs and publishes a new image of it. Each early return leaves the
// previous snapshot, if there is one, in place.
void RxImageCG::PlatformSyncGraphicsContext() {
  RxGraphicsContextRemote* context = GetGraphicsContext().get();
  if (!context) return;
  const RxIntSize size = GetSize();
  const int scale = IsRetinaDisplay() ? 2 : 1;
  if (!m_canvas) {
    // Widened before multiplying, since a large size from the server times 2 could overflow an
    // int.
    const int64_t width = static_cast<int64_t>(size.width) * scale;
    const int64_t height = static_cast<int64_t>(size.height) * scale;
    // Bounded by the bitmap pixel cap before any memory is asked for.
    if (width <= 0 || height <= 0 || !GxBitmap::IsSizeAllowed(width, height)) {
      DebugStringPrintf("WARNING: RxImage [%dx%d] snapshot canvas refused.", size.width, size.height);
      return;
    }
    // The canvas and the snapshot copied out of it, charged to the session
    // for the image's life. A refused canvas is asked for again at the next
    // snapshot but logged once.
    const SmartPointer<GxImageBudget>& budget = RxContext::Instance()->GetImageBudget();
    // Four bytes a pixel, counted twice. An image of 100 x 50 points at scale 2 has 200 x 100
    // pixels and is charged 160000 bytes.
    const uint64_t bytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4 * 2;
    if (!budget->Charge(bytes, &m_canvasCharge)) {
      // exchange returns the earlier value, so only the first refusal in a row gets to the log.
      // The flag also tells TakeImageForDrawing to show a placeholder.
      if (!m_canvasRefused.exchange(true)) {
        DebugStringPrintf("@@ RxImage [%dx%d] snapshot canvas refused by the image memory budget "
                          "(%llu of %llu bytes left).",
                          size.width, size.height, static_cast<unsigned long long>(budget->GetRemaining()),
                          static_cast<unsigned long long>(budget->GetCapacity()));
      }
      return;
    }
    platform::RefPtr<platform::GraphicsContext> canvas =
        platform::GraphicsContext::CreateBitmap(static_cast<int>(width), static_cast<int>(height));
    if (!canvas) {
      // Without a canvas the bytes go back to the budget, and the next sync starts again with a
      // fresh charge.
      m_canvasCharge.Reset();
      return;
    }
    m_canvasRefused = false;
    // Moves the origin to the top-left corner and lets y grow downward, in points. At 50 points
    // and scale 2 the height is 100: y = 0 lands on 100, the top in the bitmap's bottom-up space,
    // and y = 50 lands on 0.
    canvas->TranslateCTM(0, static_cast<double>(height));
    canvas->ScaleCTM(1, -1);
    canvas->ScaleCTM(scale, scale);
    // Needed for readers on other threads. This method is the only writer of m_canvas, so its own
    // reads go without the lock.
    ScopeLocker locker(m_bitmapLock);
    m_canvas = canvas;
  }
  const RxFloatRect rect(0, 0, static_cast<float>(size.width), static_cast<float>(size.height));
  // Loaded once into a local, so a painter replaced by null at this moment cannot turn up between
  // the test and the call.
  if (GraphicsContextPainter painter = g_painter.load(std::memory_order_acquire)) {
    painter(context, *m_canvas, rect);
  } else {
    PaintGraphicsContext(context, *m_canvas, rect);
  }
  RetainPtr<platform::Image> snapshot = Retained(m_canvas->CreateImage());
  // The image is created before the lock is taken, so drawing threads wait only for the pointer to
  // be replaced.
  ScopeLocker locker(m_bitmapLock);
  m_snapshot = snapshot;
}

// Drawing.

RxImageCG::DrawPlan RxImageCG::PlanDraw(const RxIntSize& imageSize, int pixelWidth, int pixelHeight,
                                        const RxFloatRect& source, const RxFloatRect& destination,
                                        platform::InterpolationQuality quality) {
  // Callers must pass an image size and a destination that are not zero, because both are divisors
  // below. AdjustSizeAndDraw returns early for such input.
  DrawPlan plan;
  plan.subImage = platform::Rect(0, 0, pixelWidth, pixelHeight);
  // For a source as large as the image no cut is needed: the whole image is scaled into the
  // destination, however many pixels it has per point.
  if (source.width == imageSize.width && source.height == imageSize.height) {
    plan.drawRect = ToPlatform(destination);
    return plan;
  }
  // Pixels per point, kept fractional: 150 pixels over 100 points give 1.5. From here on x, y,
  // width and height are in pixels.
  const double horizontalDensity = static_cast<double>(pixelWidth) / imageSize.width;
  const double verticalDensity = static_cast<double>(pixelHeight) / imageSize.height;
  const double x = source.x * horizontalDensity;
  const double width = source.width * horizontalDensity;
  const double y = source.y * verticalDensity;
  const double height = source.height * verticalDensity;
  const bool sizeChanges = source.width != destination.width || source.height != destination.height;
  // Resampling at these qualities blends adjacent pixels, so without a cut, pixels from outside
  // the source would show at the destination's edges.
  if ((quality == platform::InterpolationQuality::kDefault || quality == platform::InterpolationQuality::kHigh) &&
      sizeChanges) {
    plan.cut = true;
  } else {
    // Small parts are cut out so that neighbouring pixels stay out of them.
    const double area = static_cast<double>(source.width) * source.height;
    plan.cut = area / (static_cast<double>(imageSize.width) * imageSize.height) < 0.1;
  }
  // Source pixels per destination unit; dividing by it turns pixel distances into destination
  // distances.
  const double horizontalScale = width / destination.width;
  const double verticalScale = height / destination.height;
  if (plan.cut) {
    // A cut needs whole pixels, so it is widened outward and the draw rectangle grows to match.
    // With 2 pixels per point, a source at x 10.25 and 20 wide starts at pixel 20.5 and spans 40:
    // the cut starts at 20 and is 41 wide. Drawn into a destination at 0 and 20 wide, it goes to
    // -0.25 with width 20.5, and the clip removes the excess.
    const double left = x - std::floor(x);
    const double top = y - std::floor(y);
    const double cutWidth = std::ceil(width + left);
    const double cutHeight = std::ceil(height + top);
    plan.subImage = platform::Rect(std::floor(x), std::floor(y), cutWidth, cutHeight);
    // Below the image the sub-image is shorter than asked for.
    const double actualHeight = source.y + source.height > imageSize.height
                                    ? std::max(0.0, std::min(cutHeight, pixelHeight - std::floor(y)))
                                    : cutHeight;
    // With 200 pixels for 100 points, a source at y 90 and 20 high asks for 40 pixels from 180,
    // but only 20 exist. At scale 2 they are drawn 10 high instead of being stretched over 20.
    plan.drawRect = platform::Rect(destination.x - left / horizontalScale, destination.y - top / verticalScale,
                                   cutWidth / horizontalScale, actualHeight / verticalScale);
  } else {
    // Places the whole image so that the source part falls on the destination. For the right half
    // of an image 100 points wide, drawn at its own size to x = 0, the rectangle starts at -50 and
    // is 100 wide; the clip hides the left half.
    plan.drawRect = platform::Rect(destination.x - x / horizontalScale, destination.y - y / verticalScale,
                                   pixelWidth / horizontalScale, pixelHeight / verticalScale);
  }
  return plan;
}

void RxImageCG::AdjustSizeAndDraw(RxRenderContext* context, platform::GraphicsContext& platformContext,
                                  const RxFloatRect& source, const RxFloatRect& destination, RxCompositeOperator op,
                                  const RetainPtr<platform::Image>& image) {
  const RxIntSize size = GetSize();
  if (!image || size.width <= 0 || size.height <= 0 || destination.IsEmpty()) return;
  platformContext.SaveGState();
  // Clipped before the flip below, while the coordinates are still the page's. PlanDraw relies on
  // this clip, since its rectangle may reach past the destination.
  platformContext.ClipToRect(ToPlatform(destination));
  if (context) context->GCSetCompositeOperation(op);
  const DrawPlan plan = PlanDraw(size, image->Width(), image->Height(), source, destination,
                                 platformContext.GetInterpolationQuality());
  platform::RefPtr<platform::Image> cut;
  const platform::Image* drawn = image.get();
  if (plan.cut) {
    cut = image->CreateSubImage(plan.subImage);
    // cut keeps the sub-image alive while drawn points at it. If no sub-image could be made, drawn
    // is null and only the state is restored.
    drawn = cut.get();
  }
  if (drawn) {
    // Upright in the page's top-down space.
    platformContext.ScaleCTM(1, -1);
    platform::Rect rect = plan.drawRect;
    // The flip negates y, so the rectangle's bottom edge becomes its start: y 10 and height 20
    // give -30, which covers 10 to 30 on the page.
    rect.y = -(rect.y + rect.height);
    // Changed after the plan was made, so the decision to cut still follows the quality the
    // context came with. RestoreGState brings that quality back.
    if (RxContext::Instance()->GetImageCompressionMethod() == RxContext::kImageCompressionNoInterpolation) {
      platformContext.SetInterpolationQuality(platform::InterpolationQuality::kNone);
    }
    platformContext.DrawImage(rect, *drawn);
  }
  platformContext.RestoreGState();
}

void RxImageCG::DrawPlaceholder(platform::GraphicsContext& platformContext, const RxFloatRect& rect) {
  if (rect.width < kPlaceholderMinSize || rect.height < kPlaceholderMinSize) return;
  platformContext.SaveGState();
  platformContext.ClipToRect(ToPlatform(rect));
  if (RetainPtr<platform::Image> icon = LoadingIcon()) {
    // The inner save confines the flip to the icon; the frame below is stroked in page
    // coordinates, and is drawn even when no icon could be loaded.
    platformContext.SaveGState();
    platformContext.ScaleCTM(1, -1);
    platformContext.DrawImage(platform::Rect(8, -(8 + 30), 30, 30), *icon);
    platformContext.RestoreGState();
  }
  platformContext.SetStrokeColor(platform::Color(160 / 255.0, 160 / 255.0, 160 / 255.0, 128 / 255.0));
  platformContext.StrokeRectWithWidth(ToPlatform(rect), 1.0);
  platformContext.RestoreGState();
}

void RxImageCG::DrawCompressedMark(platform::GraphicsContext& platformContext, const RxFloatRect& destination) {
  if (m_kind != kKindDecoded || !m_decoderCG || !RxContext::Instance()->DrawMarkOnCompressedImages() ||
      !m_decoderCG->IsCompressed()) {
    return;
  }
  platformContext.SaveGState();
  platformContext.ClipToRect(ToPlatform(destination));
  platformContext.SetFillColor(platform::Color(1, 0, 0, 1));
  // A dot 12 wide, set 20 in from the destination's top-left corner. Because of the clip, a
  // destination 20 or less in width or height shows none of it.
  platformContext.FillEllipseInRect(platform::Rect(destination.x + 20, destination.y + 20, 12, 12));
  platformContext.RestoreGState();
}

bool RxImageCG::TakeImageForDrawing(RxRenderContext* context, platform::GraphicsContext& platformContext,
                                    const RxFloatRect& destination, RetainPtr<platform::Image>& image) {
  switch (m_kind) {
    case kKindServerBitmap: {
      {
        ScopeLocker locker(m_bitmapLock);
        if (m_bitmap) image = m_bitmap->GetCGImage();
      }
      if (image) return true;
      if (context) context->AddDynamicRenderInfo(ResourceOf(this), destination);
      DrawPlaceholder(platformContext, destination);
      return false;
    }
    // No redraw is registered for a missing snapshot, as no resource update would deliver it.
    case kKindSnapshot: {
      {
        ScopeLocker locker(m_bitmapLock);
        image = m_snapshot;
      }
      if (image) return true;
      // Refused memory was logged when it was refused.
      if (m_canvasRefused) {
        DrawPlaceholder(platformContext, destination);
        return false;
      }
      const RxIntSize size = GetSize();
      DebugStringPrintf("WARNING: RxImage [%dx%d] for IMAGE_FROM_GRAPHICS_CONTEXT has no image while drawing.",
                        size.width, size.height);
      return false;
    }
    case kKindDecoded: {
      // Without a decoder there is nothing to wait for.
      if (!m_decoderCG) return false;
      image = m_decoderCG->GetCGImage();
      if (image) return true;
      // Asks for the content, then registers the decoder rather than the image, because it is the
      // decoder's update that brings the frame.
      LoadImage();
      if (context) context->AddDynamicRenderInfo(ResourceOf(m_decoderCG), destination);
      DrawPlaceholder(platformContext, destination);
      return false;
    }
    default:
      return false;
  }
}

bool RxImageCG::DrawImage(RxRenderContext* context, platform::GraphicsContext& platformContext,
                          const RxFloatRect& destination, const RxFloatRect& source, RxColorSpace,
                          RxCompositeOperator op, bool recordAnimations) {
  RetainPtr<platform::Image> image;
  if (!TakeImageForDrawing(context, platformContext, destination, image)) return true;
  const RxIntSize size = GetSize();
  // A source that starts at or beyond the right or bottom edge draws nothing and adds no record.
  // Written as a negation, the test also stops NaN coordinates.
  if (!(source.x < size.width && source.y < size.height)) return true;
  AdjustSizeAndDraw(context, platformContext, source, destination, op, image);
  if (m_kind == kKindServerBitmap) {
    if (recordAnimations && context) context->AddDynamicRenderInfo(ResourceOf(this), destination);
  } else if (m_kind == kKindDecoded && m_decoderCG) {
    if (recordAnimations && context && m_decoderCG->IsAnimation()) {
      context->AddDynamicRenderInfo(ResourceOf(m_decoderCG), destination);
    }
    // Independent of recordAnimations: an image shown from compressed data must be redrawn once
    // the original data arrives, even if it does not animate.
    if (context && m_decoderCG->IsWaitingOriginalData()) {
      context->AddDynamicRenderInfo(ResourceOf(m_decoderCG), destination);
    }
    DrawCompressedMark(platformContext, destination);
  }
  return true;
}

bool RxImageCG::DrawPattern(RxRenderContext* context, platform::GraphicsContext& platformContext,
                            const RxFloatRect& destination, const RxFloatRect& tile,
                            const RxTransformationMatrix& transform, const RxFloatPoint& phase) {
  // A transform that cannot be inverted is handled as a finished draw, before any placeholder or
  // redraw record.
  if (!transform.IsInvertible()) return true;
  RetainPtr<platform::Image> image;
  if (!TakeImageForDrawing(context, platformContext, destination, image)) return true;
  if (m_kind == kKindDecoded && m_decoderCG) {
    if (context && m_decoderCG->IsWaitingOriginalData()) {
      context->AddDynamicRenderInfo(ResourceOf(m_decoderCG), destination);
    }
    DrawCompressedMark(platformContext, destination);
  }
  const RxIntSize size = GetSize();
  platform::RefPtr<platform::Image> cut;
  const platform::Image* drawn = image.get();
  if (!(tile.x == 0 && tile.y == 0 && tile.width == size.width && tile.height == size.height)) {
    // A tile of an image without size draws nothing.
    if (size.width <= 0 || size.height <= 0) return true;
    // Converts the tile from points to pixels. At 200 pixels for 100 points the density is 2, so a
    // tile at x 10 and 20 wide is cut from pixel 20 with a width of 40.
    const unsigned horizontalDensity = static_cast<unsigned>(image->Width()) / static_cast<unsigned>(size.width);
    const unsigned verticalDensity = static_cast<unsigned>(image->Height()) / static_cast<unsigned>(size.height);
    cut = image->CreateSubImage(platform::Rect(tile.x * horizontalDensity, tile.y * verticalDensity,
                                               tile.width * horizontalDensity, tile.height * verticalDensity));
    drawn = cut.get();
  }
  const double width = tile.width * transform.m[0][0];
  const double height = tile.height * transform.m[1][1];
  // Stops a tile without extent, which could not be repeated; negative sizes pass, and NaN does
  // not.
  if (!drawn || !(std::fabs(width) > 0) || !(std::fabs(height) > 0)) return true;
  platformContext.SaveGState();
  platformContext.ClipToRect(ToPlatform(destination));
  platformContext.ScaleCTM(1, -1);
  // The flipped space needs only the sign of phase.y changed. Tiles repeat every height, so
  // starting at -phase.y or at -(phase.y + height) gives the same grid.
  platformContext.DrawTiledImage(platform::Rect(phase.x, -phase.y, width, height), *drawn);
  platformContext.RestoreGState();
  return true;
}

}  // namespace quorvex
