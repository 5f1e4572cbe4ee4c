/*
 * Picks the class that stands behind a remote image decoder and keeps its no-cache flag as an
 * attribute of the replicated object; without such an object, setting the flag does nothing.
 */
#include "remote/images/RxImageDecoder.h"

#include <cmath>

#include "remote/images/RxImageDecoderCG.h"

namespace quorvex {

void RxImageDecoder::CreateRemote(SmartPointer<RepObject> repObject) {
  if (repObject) new RxImageDecoderCG(std::move(repObject));
}

bool RxImageDecoder::DoNotCache() const {
  const SmartPointer<RepObject>& rep = GetRepObject();
  if (!rep) return false;
  return rep->GetAttribute(kDoNotCacheAttribute).IsNonZeroNumber();
}

void RxImageDecoder::SetDoNotCache(bool doNotCache) {
  const SmartPointer<RepObject>& rep = GetRepObject();
  if (rep) rep->SetAttribute(kDoNotCacheAttribute, doNotCache);
}

}  // namespace quorvex
