/*
 * Creates the pattern for a replicated object and applies the server's packages to it on the
 * context runner, where deletion also arrives.
 */
#include "remote/replay/RxPatternRemote.h"

#include <memory>

#include "base/system/PlatformUtil.h"
#include "base/thread/ThreadCheck.h"
#include "remote/context/RxContext.h"
#include "remote/images/RxImage.h"
#include "remote/context/RxPackageReader.h"
#include "remote/replay/RxPatternCG.h"

namespace quorvex {

void RxPattern::CreateRemote(SmartPointer<RepObject> repObject) {
  // The pointer is not kept: the creation reference holds the object until OnDelete releases it.
  if (repObject) new RxPatternCG(std::move(repObject));
}

void RxPattern::OnDelete(SmartPointer<RepObject>) {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  // May destroy the pattern, so it stays the last statement.
  Release();
}

RxPatternRemote::RxPatternRemote(SmartPointer<RepObject> repObject) : RxPattern(std::move(repObject)) {
  RxReceiveOnContextRunner(GetRepObject(), this, &RxPatternRemote::OnPackage, static_cast<RxPattern*>(this),
                           &RxPatternRemote::OnDelete);
}

void RxPatternRemote::OnPackage(SmartPointer<RepObject>, BlockStream* package) {
  RxPackageReader reader(package);
  uint8_t kind = 0;
  if (!reader.ReadKind(kind) || kind != kSetPattern) return;
  BlockStream::Iterator& it = reader.It();
  uint32_t imageId = 0;
  bool repeatX = false;
  bool repeatY = false;
  RxTransformationMatrix transform;
  RxTransformationMatrix second;
  it >> imageId >> repeatX >> repeatY >> transform >> second;
  // Holds the image until SetPattern has taken it over.
  SmartPointer<RxImage> image;
  if (!it.HasParseError()) {
    image = RxContext::Instance()->GetObject<RxImage>(imageId);
    if (!image) {
      DebugStringPrintf("WARNING! deserialize RxObject:%u failed.", imageId);
      it.SetParseError(true);
    }
  }
  if (it.HasParseError()) return;
  // Has to come after parsing has succeeded and before SetPattern: a clone made later would copy
  // the new state instead of the old.
  CreateCloneIfNeed();
  SetPattern(image.get(), repeatX, repeatY, transform, second);
}

}  // namespace quorvex
