#pragma once

#include <cstdint>

#include "base/memory/SmartPointer.h"
#include "protocol/RepObject.h"
#include "remote/context/RxObject.h"
#include "remote/context/RxValueTypes.h"

namespace quorvex {

// A remote image decoder (type 1006): the encoded bytes of one web image,
// shown by the remote images that name it. Threads, ownership and death as
// RxObject.
class RxImageDecoder : public RxObjectImpl<RxContextType::kImageDecoder> {
 public:
  // Bool attribute: the bytes must not be kept in the disk image cache.
  static constexpr int32_t kDoNotCacheAttribute = 0;

  // The registry's factory for type 1006: makes the platform decoder, which
  // keeps itself alive until the server deletes it.
  static void CreateRemote(SmartPointer<RepObject> repObject);

  virtual void MarkDrawRect(const RxFloatRect&, const RxFloatRect&) {}
  // False without a replicated object.
  virtual bool DoNotCache() const;
  virtual void SetDoNotCache(bool doNotCache);

 protected:
  using RxObjectImpl::RxObjectImpl;
  ~RxImageDecoder() override = default;
};

}  // namespace quorvex
