/*
 * Turns a pattern's tile image, repeat flags and transform into a platform pattern that fills with
 * the image. SetPattern stores the state, GetCGPattern builds a platform pattern from it for a
 * given user space, and PatternDrawCallback paints one cell when the platform asks for it. The
 * first pattern constructed also hands the render contexts the functions through which they reach
 * this code.
 */
#include "remote/replay/RxPatternCG.h"

#include <cmath>
#include <mutex>

#include "remote/replay/RxRenderContextCG.h"

namespace quorvex {

namespace {

// Tells the render contexts how patterns become platform paint, once.
void InstallPatternSupport() {
  // Clones run the constructor too, so it gets here many times; the support is set by the first
  // call alone.
  static std::once_flag once;
  std::call_once(once, [] {
    RxRenderContextCG::PatternSupport support;
    support.getPattern = [](RxPattern* pattern, const RxTransformationMatrix& ctm) {
      auto* cg = dynamic_cast<RxPatternCG*>(pattern);
      return cg ? cg->GetCGPattern(ctm) : nullptr;
    };
    support.pendingTileResource = [](RxPattern* pattern) -> RxDynamicResource* {
      auto* cg = dynamic_cast<RxPatternCG*>(pattern);
      return cg && cg->GetTileImageCG() ? cg->GetTileImageCG()->PendingResource() : nullptr;
    };
    RxRenderContextCG::SetPatternSupport(std::move(support));
  });
}

}  // namespace

RxPatternCG::RxPatternCG(SmartPointer<RepObject> repObject) : RxPatternRemote(std::move(repObject)) {
  InstallPatternSupport();
}

void RxPatternCG::SetPattern(RxImage* image, bool repeatX, bool repeatY, const RxTransformationMatrix& transform,
                             const RxTransformationMatrix&) {
  // An image of another class leaves the tile null, and GetCGPattern then returns no pattern.
  m_tileImage = dynamic_cast<RxImageCG*>(image);
  m_repeatX = repeatX;
  m_repeatY = repeatY;
  m_patternTransform = transform;
  // The tile's data is fetched as soon as the pattern is set.
  if (m_tileImage) m_tileImage->LoadImage();
}

// The clone has no replicated object, so no package reaches it. The tile image is shared, not
// copied. A field added to the class must be copied here as well, or clones lose it.
RxPattern* RxPatternCG::Clone() const {
  auto* clone = new RxPatternCG(nullptr);
  clone->m_tileImage = m_tileImage;
  clone->m_repeatX = m_repeatX;
  clone->m_repeatY = m_repeatY;
  clone->m_patternTransform = m_patternTransform;
  return clone;
}

platform::RefPtr<platform::Pattern> RxPatternCG::GetCGPattern(const RxTransformationMatrix& userSpace) const {
  SmartPointer<RxImageCG> image = m_tileImage;
  if (!image) return nullptr;
  const RxIntSize size = image->GetSize();
  RxTransformationMatrix t = userSpace;
  t.MultLeft(m_patternTransform);
  // The image's top-down space into the platform's bottom-up one.
  t.ScaleNonUniform(1, -1);
  t.Translate(0, -size.height);
  // Keeps the flat part of the 4x4 matrix: two axes and the translation in row 3.
  const platform::AffineTransform matrix(static_cast<float>(t.m[0][0]), static_cast<float>(t.m[0][1]),
                                         static_cast<float>(t.m[1][0]), static_cast<float>(t.m[1][1]),
                                         static_cast<float>(t.m[3][0]), static_cast<float>(t.m[3][1]));
  // A repeating direction steps by the tile's own size, so cells meet without a gap: a 16-wide
  // tile lands at 0, 16, 32.
  const double xStep = m_repeatX ? size.width : kNoRepeatStep;
  const double yStep = m_repeatY ? size.height : kNoRepeatStep;
  // The cell keeps its own reference to the tile image.
  return platform::Pattern::Create(platform::Rect(0, 0, size.width, size.height), matrix, xStep, yStep,
                                   [image](platform::GraphicsContext& cell) {
                                     PatternDrawCallback(image.get(), cell);
                                   });
}

void RxPatternCG::PatternDrawCallback(RxImageCG* image, platform::GraphicsContext& context) {
  if (!image) return;
  // Asked for when the cell is drawn, not when the pattern is made; without an image the cell
  // stays unpainted.
  RetainPtr<platform::Image> cgImage = image->GetCGImage();
  if (!cgImage) return;
  platform::Rect rect(0, 0, cgImage->Width(), cgImage->Height());
  // Edges on whole device pixels of the cell's scale.
  const platform::AffineTransform t = context.GetUserSpaceToDeviceSpaceTransform();
  // Lengths of the transformed axes, so a rotation does not change the scale.
  const double sx = std::sqrt(t.a * t.a + t.b * t.b);
  const double sy = std::sqrt(t.c * t.c + t.d * t.d);
  if (sx > 0 && sy > 0) {
    const double right = std::round(sx * rect.width);
    const double bottom = std::round(sy * rect.height);
    // At scale 1.5 a width of 15 is 22.5 pixels, rounds to 23 and becomes 15.33 units. The minimum
    // of one pixel keeps a strongly reduced tile from vanishing.
    rect = platform::Rect(0, 0, std::max(1.0, right) / sx, std::max(1.0, bottom) / sy);
  }
  context.DrawImage(rect, *cgImage);
}

}  // namespace quorvex
