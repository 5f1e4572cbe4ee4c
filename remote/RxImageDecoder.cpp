/*
 * Creates image decoders for rep objects and exposes their do-not-cache flag, which is an
 * attribute of the rep object and not a member here.
 */
#include "remote/RxImageDecoder.h"

#include <cmath>

#include "remote/RxImageDecoderCG.h"

namespace quorvex {

void RxImageDecoder::CreateRemote(SmartPointer<RepObject> repObject) {
  if (repObject) new RxImageDecoderCG(std::move(repObject));
}

// Without a rep object the flag reads as false; a numeric attribute is true for any non-zero
// value, 0.5 included.
bool RxImageDecoder::DoNotCache() const {
  const SmartPointer<RepObject>& rep = GetRepObject();
  if (!rep) return false;
  const PackValue value = rep->GetAttribute(kDoNotCacheAttribute);
  switch (value.GetType()) {
    case PackValue::TYPE_INT32:
      return value.GetInt32() != 0;
    case PackValue::TYPE_INT64:
      return value.GetInt64() != 0;
    case PackValue::TYPE_DOUBLE:
      return value.GetDouble() != 0;
    default:
      return false;
  }
}

void RxImageDecoder::SetDoNotCache(bool doNotCache) {
  const SmartPointer<RepObject>& rep = GetRepObject();
  if (rep) rep->SetAttribute(kDoNotCacheAttribute, doNotCache);
}

}  // namespace quorvex
