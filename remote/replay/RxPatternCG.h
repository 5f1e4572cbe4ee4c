#pragma once

#include "base/memory/SmartPointer.h"
#include "platform/graphics/Pattern.h"
#include "remote/images/RxImageCG.h"
#include "remote/replay/RxPatternRemote.h"

namespace quorvex {

// The platform side of a pattern: keeps the tile image, the repeat flags and
// the pattern transform, and makes the platform pattern that fills with the
// tile image.
//
// Threads: the state changes on the "RxContext" runner; GetCGPattern and the
// pattern's cell drawing run on drawing threads while the runner is parked.
// A clone never changes. Ownership and death as RxPattern; a platform
// pattern keeps its tile image alive.
class RxPatternCG : public RxPatternRemote {
 public:
  // The step of a direction that does not repeat: one cell covers any page.
  static constexpr double kNoRepeatStep = 4194304.0;

  explicit RxPatternCG(SmartPointer<RepObject> repObject);

  void SetPattern(RxImage* image, bool repeatX, bool repeatY, const RxTransformationMatrix& transform,
                  const RxTransformationMatrix& second) override;
  RxPattern* Clone() const override;
  RxImage* GetTileImage() const override { return m_tileImage.get(); }
  RxImageCG* GetTileImageCG() const { return m_tileImage.get(); }
  bool RepeatX() const { return m_repeatX; }
  bool RepeatY() const { return m_repeatY; }
  const RxTransformationMatrix& GetPatternTransform() const { return m_patternTransform; }

  // The platform pattern for a user space given by its transform, in the
  // tile image's points; null without a tile image.
  platform::RefPtr<platform::Pattern> GetCGPattern(const RxTransformationMatrix& userSpace) const;
  // Draws the tile image at its pixel size, rounded to device pixels.
  static void PatternDrawCallback(RxImageCG* image, platform::GraphicsContext& context);

 protected:
  ~RxPatternCG() override = default;

 private:
  SmartPointer<RxImageCG> m_tileImage;
  bool m_repeatX = false;
  bool m_repeatY = false;
  RxTransformationMatrix m_patternTransform;
};

}  // namespace quorvex
