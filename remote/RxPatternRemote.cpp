/*
 * Creates the device side of a pattern, updates it from packages and releases it on deletion. The
 * constructor registers both callbacks with the shared runner, so OnPackage and OnDelete run there
 * and need no lock between them. Each accepted package replaces the whole pattern through
 * SetPattern.
 */
#include "remote/RxPatternRemote.h"

#include <memory>

#include "base/PlatformUtil.h"
#include "base/ThreadCheck.h"
#include "remote/RxContext.h"
#include "remote/RxImage.h"
#include "remote/RxPatternCG.h"

namespace quorvex {

void RxPattern::CreateRemote(SmartPointer<RepObject> repObject) {
  if (repObject) new RxPatternCG(std::move(repObject));
}

void RxPattern::OnDelete(SmartPointer<RepObject>) {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  Release();
}

RxPatternRemote::RxPatternRemote(SmartPointer<RepObject> repObject) : RxPattern(std::move(repObject)) {
  const SmartPointer<RepObject>& rep = GetRepObject();
  if (!rep) return;
  TaskRunner* runner = RxContext::SharedTaskRunner();
  rep->SetPackageCallback(this, &RxPatternRemote::OnPackage, runner);
  rep->SetDeleteCallback(static_cast<RxPattern*>(this), &RxPattern::OnDelete, runner);
}

void RxPatternRemote::OnPackage(SmartPointer<RepObject>, BlockStream* package) {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  // Takes ownership first, so every early return below frees the package.
  std::unique_ptr<BlockStream> owned(package);
  if (!owned) return;
  BlockStream::Iterator it = owned->GetIterator();
  uint8_t kind = 0;
  it >> kind;
  if (it.HasParseError() || kind != kSetPattern) return;
  uint32_t imageId = 0;
  bool repeatX = false;
  bool repeatY = false;
  RxTransformationMatrix transform;
  RxTransformationMatrix second;
  it >> imageId >> repeatX >> repeatY >> transform >> second;
  SmartPointer<RxImage> image;
  if (!it.HasParseError()) {
    image = RxContext::Instance()->GetObject<RxImage>(imageId);
    if (!image) {
      DebugStringPrintf("WARNING! deserialize RxObject:%u failed.", imageId);
      it.SetParseError(true);
    }
  }
  if (it.HasParseError()) return;
  // Reached only when all fields were read and the image was found; a bad package leaves the
  // previous pattern as it was, without a clone.
  CreateCloneIfNeed();
  SetPattern(image.get(), repeatX, repeatY, transform, second);
}

}  // namespace quorvex
